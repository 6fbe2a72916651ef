// Frame reading: one ADTS payload (without its header) or one ADIF raw
// data block per call, with its times; the index grows as reading passes
// the times it has not reached.
#include "formats/aac/context.h"

namespace kl::aac {

namespace {

Status read_adts(Ctx &c, uint8_t *buf, uint32_t capacity, Frame &f) {
    Adts a;
    Status st = next_adts(c, a);
    if (st != Status::ok) return st;
    const uint32_t payload = a.length - a.header;
    const int64_t dur = frame_duration(c.info.sample_rate);
    f.length = payload;
    f.time = c.time;
    f.end = c.time + dur;
    f.times = true;
    if (!buf) return Status::ok;
    if (payload >= kMaxFrame) {
        static_cast<void>(ring_skip(c.fal, a.length));  // skipped whole; the next read finds the end if it was there
        return Status::malformed;
    }
    if (payload > capacity) {  // not consumed: the caller can retry with room
        f.no_room = true;
        return Status::ok;
    }
    if (ring_skip(c.fal, a.header) != 0) return Status::end;  // a header cut by the end of the file
    f.length = ring_read(c.fal, buf, payload);
    const int64_t start = c.time;
    c.time += dur;
    if (start >= c.next_index_time && !c.no_extend) {
        // The index only stops growing when the position or memory is
        // lacking: seeking past it estimates instead.
        int64_t pos;
        if (ring_getpos(c.fal, &pos) == 0) static_cast<void>(index_add(c, c.time, pos));
    }
    return Status::ok;
}

Status read_adif(Ctx &c, uint8_t *buf, uint32_t capacity, Frame &f) {
    uint32_t len = 0;
    if (adif_block(c, &len) != 0) return Status::end;
    f.length = len;
    if (!buf) return Status::ok;
    if (len > capacity) {
        f.no_room = true;
        return Status::ok;
    }
    if (ring_read(c.fal, buf, len) != len) return Status::end;
    const int64_t dur = frame_duration(c.info.sample_rate);
    f.time = c.time;
    f.end = c.time + dur;
    f.times = true;
    c.time += dur;
    return len ? Status::ok : Status::end;
}

}  // namespace

Status read_frame(Ctx &c, uint8_t *buf, uint32_t capacity, Frame &f) {
    f = {};
    return c.info.format == SAACFD_ADTS ? read_adts(c, buf, capacity, f) : read_adif(c, buf, capacity, f);
}

}  // namespace kl::aac
