// The index (one entry per 5 s of frames, in time order) and seeking by
// time: from the index entry at or before the target, or, beyond what the
// index covers, from the position the target's share of the file gives.
#include <cstring>

#include "core/alloc.h"
#include "core/bsearch.h"
#include "core/checked.h"
#include "formats/aac/context.h"

namespace kl::aac {

Status index_add(Ctx &c, int64_t time, int64_t pos) {
    if (c.index_count == c.index_capacity) {
        uint32_t cap;
        if (!c.index_capacity) cap = kIndexFirst;
        else if (!mul(c.index_capacity, 2u, &cap)) return Status::nomem;
        auto *grown = alloc_array<IndexEntry>(cap);
        if (!grown) return Status::nomem;
        if (c.index_count) std::memcpy(grown, c.index, sizeof(IndexEntry) * c.index_count);
        kl::free(c.index);
        c.index = grown;
        c.index_capacity = cap;
    }
    c.index[c.index_count++] = {time, pos};
    c.next_index_time += kIndexStep;
    return Status::ok;
}

void index_free(Ctx &c) {
    kl::free(c.index);
    c.index = nullptr;
    c.index_count = c.index_capacity = 0;
}

namespace {

// After a reload that gave nothing: at or past the end the reader is simply
// empty; inside the file, or wherever a callback failed, it is an error.
bool reload_failed(const Ctx &c, int64_t pos) {
    // (An unknown size makes every reload look failed: it is not taken for one.)
    return (ring_failed(c.fal) && c.file_size > 0) || (pos >= 0 && pos < c.file_size);
}

}  // namespace

Status reposition(Ctx &c, int64_t pos) {
    c.boundary = false;
    if (ring_setpos(c.fal, pos) == 0) return Status::ok;
    return reload_failed(c, pos) ? Status::io : Status::ok;
}

Status place(Ctx &c, int64_t time, int64_t pos) {
    c.boundary = false;
    if (ring_setpos_wo_align(c.fal, pos) != 0 && reload_failed(c, pos)) return Status::io;
    c.time = time;
    return Status::ok;
}

namespace {

// Beyond the index: the target's share of the file, from the first frame.
Status seek_estimated(Ctx &c, int64_t target, int64_t *reached) {
    // A target at or beyond the duration lands beyond the data (and the
    // product never overflows: it is taken in 128 bits).
    const int64_t at = mul_div(target, c.file_size, c.info.duration);
    int64_t pos;
    if (at >= c.file_size || !add(at, c.index[0].pos, &pos)) pos = c.file_size;
    Status st = reposition(c, pos);
    if (st != Status::ok) return st;
    Adts a;
    if ((st = next_adts(c, a)) != Status::ok) return st;
    c.boundary = true;  // at the frame found
    c.time = target;
    *reached = target;
    c.no_extend = true;
    return Status::ok;
}

Status seek_adts(Ctx &c, int64_t target, int64_t *reached) {
    if (target > c.next_index_time && c.info.duration > 0) return seek_estimated(c, target, reached);
    c.no_extend = false;
    std::ptrdiff_t i = last_at_or_before(c.index_count, [&](size_t k) { return c.index[k].time > target ? 1 : 0; });
    if (i < 0) i = 0;  // before the first entry (time 0): the first frame
    const IndexEntry e = c.index[i];
    // The object type as the first frame says: detection found it at
    // create, and the file has not changed (scanning again from the start
    // cost every seek the whole of what precedes the first frame).
    c.aot_minus1 = c.first_aot_minus1;
    Status st = reposition(c, e.pos);
    if (st != Status::ok) return st;
    const int64_t dur = frame_duration(c.info.sample_rate);
    int64_t t = e.time;
    Adts a;
    // An index entry is a frame start, and so is each step after a frame.
    while ((st = next_adts(c, a, nullptr, true)) == Status::ok) {
        c.boundary = true;
        const int64_t d = dur * int64_t(a.blocks);
        if (t + d > target) break;  // this frame holds the target
        t += d;
        if (ring_skip(c.fal, a.length) != 0) {
            st = ring_stop(c.fal);
            break;
        }
    }
    if (st == Status::io) return st;
    c.time = t;
    *reached = t;
    return Status::ok;
}

Status seek_adif(Ctx &c, int64_t target, int64_t *reached) {
    if (c.time >= target) {
        Status st = reposition(c, c.adif_start);
        if (st != Status::ok) return st;
        c.time = 0;
        if (target <= 0) {
            *reached = 0;
            return Status::ok;
        }
    }
    const int64_t dur = frame_duration(c.info.sample_rate);
    while (c.time < target) {
        uint32_t len = 0;
        int32_t rc = adif_block(c, &len);
        if (rc == 1 || (rc != 0 && ring_failed(c.fal))) return ring_stop(c.fal);
        if (rc != 0) {
            c.time = 0;
            *reached = 0;
            Status st = reposition(c, c.adif_start);
            return st == Status::ok ? Status::malformed : st;
        }
        if (ring_skip(c.fal, len) != 0) return ring_stop(c.fal);
        c.time += dur;
    }
    *reached = c.time;
    return Status::ok;
}

}  // namespace

Status seek(Ctx &c, int64_t target, int64_t *reached) {
    if (target < 0) target = 0;  // before the first frame: the start
    return c.info.format == SAACFD_ADTS ? seek_adts(c, target, reached) : seek_adif(c, target, reached);
}

}  // namespace kl::aac
