// Frame reading: one ADTS payload (without its header) or one ADIF raw
// data block per call, with its times; the index grows as reading passes
// the times it has not reached.
#include "formats/aac/context.h"
#include "formats/aac/preparse.h"

namespace kl::aac {

namespace {

// A frame the end of the file cuts: at the read position (where a frame
// ends or a search lands, so where the next frame would start) the sync
// word, then a header that runs past the end or a valid header whose frame
// does. Such a frame is damage the caller sees, never a quiet end: the rest
// of the file is stepped over so that the next read gives the end.
bool cut_frame(Ctx &c) {
    Ring &r = c.fal;
    ring_fill(r);
    uint32_t left = ring_available(r);
    // The sync word with layer 0, as every ADTS header has it.
    if (left < 2 || ring_peek1(r, 0) != 0xFF || (ring_peek1(r, 1) & 0xF6) != 0xF0) return false;
    uint32_t need = 7;
    if (left >= 7) {
        Adts a;
        if (!parse_adts(r, a)) return false;
        need = a.length;
    }
    // Cut only when the end of the file is in the ring before `need` bytes
    // (no position asked of the caller for every frame).
    while (left < need && !r.eof) {
        ring_fill(r);
        if (ring_available(r) == left) break;
        left = ring_available(r);
    }
    if (left >= need || !r.eof || ring_failed(r)) return false;
    static_cast<void>(ring_skip(r, left));
    return true;
}

Status read_adts(Ctx &c, uint8_t *buf, uint32_t capacity, const FrameOut &out) {
    Adts a;
    if (cut_frame(c)) return Status::malformed;
    Status st = next_adts(c, a, nullptr, c.boundary);
    if (st != Status::ok) return st;
    const uint32_t payload = a.length - a.header;
    const int64_t dur = frame_duration(c.info.sample_rate, a);
    if (out.length) *out.length = payload;
    if (out.time) *out.time = c.time;
    if (out.end) *out.end = c.time + dur;
    if (!buf) return Status::ok;
    if (payload >= kMaxFrame) {
        c.boundary = true;
        static_cast<void>(ring_skip(c.fal, a.length));  // skipped whole; the next read finds the end if it was there
        return Status::malformed;
    }
    if (payload > capacity) {  // not consumed: the caller can retry with room
        *out.no_room = true;
        return Status::ok;
    }
    if (ring_skip(c.fal, a.header) != 0) return ring_stop(c.fal);  // a header cut by the end of the file
    const uint32_t got = ring_read(c.fal, buf, payload);
    if (got < payload && ring_failed(c.fal)) return Status::io;  // never a short frame for a failed read
    if (out.length) *out.length = got;
    c.boundary = true;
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

Status read_adif(Ctx &c, uint8_t *buf, uint32_t capacity, const FrameOut &out) {
    uint32_t len = 0;
    // A block the pre-parser cannot size: the end after the last block (no
    // bytes, or a tag there), an error otherwise: a failing callback, no
    // memory, a block cut by the end of the file or bytes that are no block.
    if (const int32_t rc = adif_block(c, &len)) {
        if (rc == 1 || ring_failed(c.fal)) return ring_stop(c.fal);
        if (rc == kPreparseNoMemory) return Status::nomem;
        if (tag_follows(c.fal, 0) || id3v2_at(c.fal, 0)) return Status::end;
        // Nothing after it can be found: the reader to the end of the file.
        const Status st = reposition(c, c.file_size);
        return st == Status::ok ? Status::malformed : st;
    }
    if (out.length) *out.length = len;
    if (!buf) return Status::ok;
    if (len > capacity) {
        *out.no_room = true;
        return Status::ok;
    }
    if (ring_read(c.fal, buf, len) != len) return ring_stop(c.fal);
    const int64_t dur = frame_duration(c.info.sample_rate);
    if (out.time && out.end) {  // both or neither
        *out.time = c.time;
        *out.end = c.time + dur;
    }
    c.time += dur;
    return len ? Status::ok : Status::end;
}

}  // namespace

Status read_frame(Ctx &c, uint8_t *buf, uint32_t capacity, const FrameOut &out) {
    *out.no_room = false;
    return c.info.format == SAACFD_ADTS ? read_adts(c, buf, capacity, out) : read_adif(c, buf, capacity, out);
}

}  // namespace kl::aac
