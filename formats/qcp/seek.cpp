// Seeking through the offset table, then packet by packet to the target.
#include "formats/qcp/context.h"

namespace kl::qcp {

Status seek(Ctx &c, int64_t target, int64_t *time_out) {
    if (target < 0) return Status::ok;
    int64_t index = 0;
    int64_t step_time = int64_t(c.offs_step) * 1000000;  // 64-bit: no wrap for large steps
    if (step_time > 0 && c.offs_count > 0) {
        index = target / step_time;
        if (index >= int64_t(c.offs_count)) index = int64_t(c.offs_count) - 1;
    }
    int64_t pos = c.data_start;
    if (index >= 1) pos += c.offs_table[index - 1];
    if (!c.file.setpos(pos)) return Status::io;
    int64_t time = index * step_time;  // not above the target
    uint64_t frame = uint64_t(index) * c.offs_step * kPacketsPerStep;
    c.current_frame = frame > UINT32_MAX ? UINT32_MAX : uint32_t(frame);
    *time_out = time;
    if (index < 1) return Status::ok;

    // Each round reads a byte; the walk stops at the last packet, at the
    // target, at the duration or where the data ends.
    while (time < target && time < c.info.duration && c.current_frame < c.info.packets) {
        uint8_t rate;
        if (!c.file.read_u8(&rate)) break;
        int size = payload_size(c, rate);
        if (size < 0) {
            c.file.setpos(c.file.pos() - 1);
            return Status::io;
        }
        if (!c.file.skip(size)) return Status::io;
        time += kPacketTime;
        ++c.current_frame;
        *time_out = time;
    }
    return Status::ok;
}

}  // namespace kl::qcp
