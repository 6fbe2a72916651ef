// Packet delivery: as many whole packets as fit, each as stored (rate byte,
// then payload).
#include "formats/qcp/context.h"

namespace kl::qcp {

Status get_frm(Ctx &c, uint8_t *buffer, int32_t capacity, int32_t *length_out, int64_t *time_out,
               int64_t *next_time_out) {
    *length_out = 0;
    if (capacity <= 0) return Status::ok;
    if (c.current_frame >= c.info.packets) return Status::end;

    int32_t length = 0;
    for (;;) {
        uint8_t rate;
        if (!c.file.read_u8(&rate)) break;
        int size = payload_size(c, rate);
        if (size < 0 || length + size >= capacity) {
            // The byte starts the next call: the packet does not fit, or the
            // byte is no rate at all (the data is damaged there).
            // Without the step back the next call would take a payload byte
            // for a rate byte.
            int64_t pos = c.file.pos();
            if (pos < 1 || !c.file.setpos(pos - 1)) return Status::io;
            if (size < 0) return length > 0 ? Status::ok : Status::io;
            if (next_time_out) *next_time_out = int64_t(c.current_frame) * kPacketTime;
            return Status::ok;
        }
        int32_t got = c.file.read(buffer + length + 1, size);
        if (got != size) {
            // A packet cut short (end of file or a failed read) is never
            // data: the whole packets before it are delivered, and the call
            // that starts on it fails. The position goes back to its rate
            // byte so that a read that failed once can be retried.
            int64_t pos = c.file.pos();
            if (pos >= 1 + got && c.file.setpos(pos - 1 - got) && length > 0) return Status::ok;
            *length_out = 0;
            return Status::io;
        }
        if (length == 0 && time_out) *time_out = int64_t(c.current_frame) * kPacketTime;
        buffer[length] = rate;
        length += 1 + size;
        *length_out = length;
        ++c.current_frame;
        if (length >= capacity || c.current_frame >= c.info.packets) return Status::ok;
    }
    if (length > 0) return Status::ok;
    return c.current_frame >= c.info.packets ? Status::end : Status::io;
}

}  // namespace kl::qcp
