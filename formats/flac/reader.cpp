// Frame reading: one frame per call with its times from the frame number.
#include "formats/flac/context.h"

namespace kl::flac {

Status read_frame(Ctx &c, uint8_t *buf, uint32_t capacity, Frame &f) {
    f = {};
    Header h;
    uint32_t len;
    Status st = find_frm(c, h, &len);
    if (st != Status::ok) return st;
    f.length = len;
    f.time = sample_time(c, first_sample(c, h));
    f.end = sample_time(c, end_sample(c, h));
    if (!buf) return Status::ok;
    if (h.damaged || len > c.info.max_frame_size) {
        // Skipped whole: at the end of the file the next read reports the end.
        (h.damaged ? f.damaged : f.too_long) = true;
        c.located = false;
        static_cast<void>(ring_skip(c.fal, len));
        return Status::ok;
    }
    if (len > capacity) {  // not consumed
        f.no_room = true;
        return Status::ok;
    }
    c.located = false;
    f.length = ring_read(c.fal, buf, len);  // 0: nothing was left to read of it
    if (f.length < len && ring_failed(c.fal)) return Status::io;  // never a short frame for a failed read
    return Status::ok;
}

}  // namespace kl::flac
