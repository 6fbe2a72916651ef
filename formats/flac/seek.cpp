// Seeking: the target frame by interpolation between frame numbers and
// byte positions, bounded by the first and the last frame, then a short
// walk to the frame itself.
#include "core/checked.h"
#include "formats/flac/context.h"

namespace kl::flac {

namespace {

// The reader to a position the seek computed inside the file.
Status place(Ctx &c, int64_t pos) { return ring_setpos(c.fal, pos) == 0 ? Status::ok : Status::io; }

}  // namespace

Status seek(Ctx &c, int64_t target, int64_t *reached) {
    if (target < 0) target = 0;
    const sflacfd_info &i = c.info;
    if (!i.sample_rate || !i.max_block_size) return Status::end;
    Header last;
    Status st = find_prev_frm(c, last_frame_search_start(c, c.first_pos), last);
    if (st != Status::ok) return st;
    int64_t last_pos;
    if (ring_getpos(c.fal, &last_pos) != 0) return Status::io;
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
    for (int guard = 0; guard < 64; ++guard) {
        if ((st = place(c, clamp(pos))) != Status::ok) return st;
        Header h;
        uint32_t len;
        if (find_frm(c, h, &len) != Status::ok) break;
        if (ring_getpos(c.fal, &pos) != 0) return Status::io;
        N = int64_t(h.number), at = pos;
        if ((F > N ? F - N : N - F) < 2) break;
        int64_t step;
        if (N >= F) {
            step = N > lo_n ? mul_div(pos - lo_pos, F - N, N - lo_n) : 0;
            if (N < hi_n) hi_n = N, hi_pos = pos;
        } else {
            step = hi_n > N ? mul_div(hi_pos - pos, F - N, hi_n - N) : 0;
            if (N > lo_n) lo_n = N, lo_pos = pos;
        }
        if (step == 0) break;
        pos += step;
    }
    if ((st = place(c, at)) != Status::ok) return st;
    // Walk the last frames to the target frame (the interpolation stops
    // within two frames of it).
    for (int k = 0; k < 4 && N < F; ++k) {
        Header h;
        uint32_t len;
        if (find_frm(c, h, &len) != Status::ok) break;
        N = int64_t(h.number);
        if (N >= F) break;
        const bool file_ends = ring_skip(c.fal, len) != 0;  // the reader is then at the end, after it
        N = int64_t(h.number) + 1;
        if (file_ends) break;
    }
    *reached = frame_time(c, uint64_t(N));
    return Status::ok;
}

}  // namespace kl::flac
