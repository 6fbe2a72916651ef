// Seeking. A fixed block size stream: the target frame by interpolation
// between frame numbers and byte positions, bounded by the first and the
// last frame, then a short walk to the frame itself. A variable block size
// stream (whose frames carry sample numbers): bisection on the byte range
// by the first sample of the frame found at each probe, then a walk to the
// frame that holds the target sample.
#include "core/checked.h"
#include "formats/flac/context.h"

namespace kl::flac {

namespace {

// The reader to a position the seek computed inside the file.
Status place(Ctx &c, int64_t pos) {
    c.located = false;
    return ring_setpos(c.fal, pos) == 0 ? Status::ok : Status::io;
}

// From the frame at the read position, frames are stepped over while the
// next one still starts at or before `sample` (at most `steps`); the
// reader is left at the last of them, *reached its time. io when a
// callback failed on the way.
Status walk_to(Ctx &c, uint64_t sample, int steps, int64_t *reached) {
    Header h;
    uint32_t len;
    Status st = Status::ok;
    for (int k = 0; k < steps && (st = find_frm(c, h, &len)) == Status::ok; ++k) {
        *reached = sample_time(c, first_sample(c, h));
        if (end_sample(c, h) > sample) return Status::ok;
        c.located = false;
        if (ring_skip(c.fal, len) != 0) {  // the last frame: the reader is at the end, after it
            *reached = sample_time(c, end_sample(c, h));
            return ring_failed(c.fal) ? Status::io : Status::ok;
        }
    }
    return st == Status::io ? st : Status::ok;
}

Status seek_variable(Ctx &c, int64_t target, int64_t last_pos, int64_t *reached) {
    const uint64_t S = uint64_t(mul_div(target, c.info.sample_rate, 10000000));
    // lo: a position whose frame starts at or before S; hi: a position from
    // which the first frame found starts after S (or none is found).
    int64_t lo = c.first_pos, hi = last_pos + 1;
    const int64_t close = int64_t(c.info.max_frame_size) + 1;
    Status st;
    for (int guard = 0; guard < 64 && hi - lo > close; ++guard) {
        const int64_t mid = lo + (hi - lo) / 2;
        if ((st = place(c, mid)) != Status::ok) return st;
        Header h;
        uint32_t len;
        int64_t at;
        if ((st = find_frm(c, h, &len)) != Status::ok) {
            if (st == Status::io) return st;
            hi = mid;
            continue;
        }
        if (ring_getpos(c.fal, &at) != 0) return Status::io;
        if (at < hi && first_sample(c, h) <= S) lo = at;
        else hi = mid;
    }
    if ((st = place(c, lo)) != Status::ok) return st;
    *reached = 0;
    // Between lo and the target lie at most the frames of one maximum frame
    // size, unless the bisection ran out of probes.
    return walk_to(c, S, 1 << 16, reached);
}

}  // namespace

Status seek(Ctx &c, int64_t target, int64_t *reached) {
    if (target < 0) target = 0;
    c.located = false;
    const sflacfd_info &i = c.info;
    if (!i.sample_rate || !i.max_block_size) return Status::end;
    Header last;
    Status st = find_prev_frm(c, last_frame_search_start(c, c.first_pos), last);
    if (st != Status::ok) return st;
    int64_t last_pos;
    if (ring_getpos(c.fal, &last_pos) != 0) return Status::io;
    if (last.variable) return seek_variable(c, target, last_pos, reached);
    // A target beyond the last frame seeks to the last frame.
    int64_t F = mul_div(target, i.sample_rate, 10000000) / i.max_block_size;
    if (F > int64_t(last.number)) F = int64_t(last.number);
    const int64_t B = int64_t(i.avg_bytes_per_second) * i.max_block_size / i.sample_rate;
    int64_t lo_n = 0, lo_pos = c.first_pos, hi_n = int64_t(last.number), hi_pos = c.file_size;
    // Every probe lies between the first and the last frame, so each one
    // finds a frame; products of file values go through 128 bits.
    auto clamp = [&](int64_t p) { return p < c.first_pos ? c.first_pos : p > last_pos ? last_pos : p; };
    int64_t estimate = mul_div(F, B, 1);
    int64_t pos = estimate > last_pos - c.first_pos ? last_pos : c.first_pos + estimate;
    int64_t N = int64_t(last.number), at = last_pos;  // the frame the reader is left at
    // Past the target the probe steps back at least this many bytes per
    // frame too far and one frame more (so it lands before frame F, whose
    // start the walk then reaches), doubled each time it is still past.
    int64_t back = B > 0 ? B : 1;
    for (int guard = 0; guard < 64; ++guard) {
        if ((st = place(c, clamp(pos))) != Status::ok) return st;
        Header h;
        uint32_t len;
        if ((st = find_frm(c, h, &len)) != Status::ok) {
            if (st == Status::io) return st;
            break;
        }
        if (ring_getpos(c.fal, &pos) != 0) return Status::io;
        N = int64_t(h.number), at = pos;
        // At or at most one frame before the target: the walk ends it. A
        // frame after the target is never where a seek lands.
        if (N <= F && F - N < 2) break;
        int64_t step;
        if (N > F) {
            step = N > lo_n ? mul_div(pos - lo_pos, F - N, N - lo_n) : 0;
            if (N < hi_n) hi_n = N, hi_pos = pos;
            const int64_t least = -mul_div(back, N - F + 1, 1);
            if (step > least) step = least;
            if (back < (int64_t(1) << 40)) back *= 2;
        } else {
            step = hi_n > N ? mul_div(hi_pos - pos, F - N, hi_n - N) : 0;
            if (N > lo_n) lo_n = N, lo_pos = pos;
        }
        if (step == 0 || (N > F && pos == c.first_pos)) break;
        pos += step;
    }
    if (N > F) {
        // Still past the target: from the last frame seen before it.
        N = lo_n;
        at = lo_pos;
    }
    if ((st = place(c, at)) != Status::ok) return st;
    *reached = sample_time(c, uint64_t(N) * i.max_block_size);
    if (N < F) {
        const int64_t steps = F - N + 1;
        return walk_to(c, uint64_t(F) * i.max_block_size, steps > (1 << 16) ? 1 << 16 : int(steps), reached);
    }
    return Status::ok;
}

}  // namespace kl::flac
