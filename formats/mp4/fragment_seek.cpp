// Seeking in fragmented files: through the "tfra" table of "mfra" when the
// track has one, else through the segment index ("sidx"), landing on the
// first sample of a fragment.
#include "core/checked.h"
#include "formats/mp4/context.h"

namespace kl::mp4 {

namespace {

enum Direction { kForward = 1, kBackward = 2, kNearest = 3 };

uint64_t distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

// Of the candidate before the target and the one at or after it, by
// direction; -1 when there is none. `at` is the first index whose time is
// at or after the target (count when none), `exact` when it is equal.
int64_t choose(uint64_t target, int dir, int64_t before, int64_t at, bool exact, uint64_t t_before, uint64_t t_at) {
    if (exact) return at;
    if (dir == kForward) return at;  // -1 when none
    if (at < 0) return before;        // every candidate is before the target
    if (before < 0) return at;
    if (dir == kBackward) return before;
    return distance(t_at, target) <= distance(target, t_before) ? at : before;  // a tie goes to the later
}

// Reads the fragment at `pos` as the stream's current one, its first
// sample at `ticks` (media timescale).
bool enter_fragment(Stream &s, uint64_t pos, uint64_t ticks) {
    release_fragment(s.frag);
    if (!s.file.setpos(int64_t(pos)) || get_moof(s) != 0) return false;
    s.frag.decode = ticks;
    s.need_position = true;
    return true;
}

// Audio: the samples that end at or before the target are passed over.
void skip_to(Stream &s, uint64_t target) {
    Fragment &g = s.frag;
    const Track &t = s.track;
    if (!g.samples && g.index < g.count) {
        // Every sample takes the defaults (a run without per-sample fields
        // may claim 2^28 of them in a few bytes): the samples that end by
        // the target are a prefix of the run, found by bisection.
        const uint64_t d = g.tfhd_flags & 0x08 ? g.def_duration : t.trex[2];
        const uint64_t size = g.tfhd_flags & 0x10 ? g.def_size : t.trex[3];
        uint64_t lo = 0, hi = g.count - g.index;
        if (target == UINT64_MAX) lo = hi;
        while (lo < hi) {
            uint64_t mid = lo + (hi - lo + 1) / 2;
            if (conv_time(g.decode + mid * d, t.timescale) <= target)
                lo = mid;
            else
                hi = mid - 1;
        }
        g.decode += lo * d;
        g.next_pos += lo * size;
        g.index += uint32_t(lo);
        return;
    }
    while (g.index < g.count) {
        const TrunEntry e = g.samples ? g.samples[g.index] : TrunEntry{};
        uint64_t d = (g.trun_flags & 0x100) ? e.duration : g.tfhd_flags & 0x08 ? g.def_duration : t.trex[2];
        uint32_t size = (g.trun_flags & 0x200) ? e.size : g.tfhd_flags & 0x10 ? g.def_size : t.trex[3];
        if (target != UINT64_MAX && conv_time(g.decode + d, t.timescale) > target) break;
        g.decode += d;
        g.next_pos += size;
        ++g.index;
    }
}

bool seek_tfra(Stream &s, uint64_t target, int dir) {
    const Track &t = s.track;
    if (target >= t.duration || t.tfra_count == 0) return false;
    const uint64_t ts = t.tfra_timescale ? t.tfra_timescale : 1;
    int64_t at = -1, before = -1;
    for (uint32_t i = 0; i < t.tfra_count; ++i) {
        if (conv_time(t.tfra[i].time, ts) >= target) {
            at = i;
            break;
        }
        before = i;
    }
    bool exact = at >= 0 && conv_time(t.tfra[at].time, ts) == target;
    if (dir == kBackward && !exact && before < 0) before = 0;  // nothing before: the first entry
    int64_t k = choose(target, dir, before, at, exact, before >= 0 ? conv_time(t.tfra[before].time, ts) : 0,
                       at >= 0 ? conv_time(t.tfra[at].time, ts) : 0);
    if (k < 0) return false;
    const TfraEntry &e = t.tfra[k];
    uint64_t ticks = mul_div_u64(e.time, t.timescale, ts);
    if (!enter_fragment(s, e.moof, ticks)) return false;
    if (t.kind == SMP4FD_AUDIO) skip_to(s, target);
    return true;
}

// Reads the "sidx" box at the end of the known ones, if there is one; one
// that indexes another track is stepped over.
bool more_sidx(Stream &s) {
    Track &t = s.track;
    if (t.sidx_next_pos == 0) return false;
    uint8_t h[8];
    if (!s.file.setpos(int64_t(t.sidx_next_pos)) || !s.file.read_exact(h, 8)) return false;
    if (load_u32le(h + 4) != fcc("sidx")) return false;
    Box b{};
    b.start = t.sidx_next_pos;
    b.size = load_u32be(h);
    b.header = 12;
    if (b.size < 12 || !kl::add(b.start, b.size, &b.end)) return false;
    int64_t fsize = s.file.size();
    b.limit = fsize >= 0 && b.end > uint64_t(fsize) ? uint64_t(fsize) : b.end;
    uint8_t vf[4];
    if (!s.file.read_exact(vf, 4)) return false;
    b.version = vf[0];
    uint64_t before = t.sidx_next_pos;
    int32_t rc = stream_sidx(s, s.file, b);
    if (rc < 0) return false;
    if (rc == 1) t.sidx_next_pos = b.end;
    return t.sidx_next_pos > before;
}

bool seek_sidx(Stream &s, uint64_t target, int dir) {
    Track &t = s.track;
    // Further "sidx" boxes while the target lies beyond the known entries.
    for (int guard = 0; guard < 4096; ++guard) {
        if (t.sidx_count && t.sidx[t.sidx_count - 1].start + t.sidx[t.sidx_count - 1].duration > target) break;
        if (!more_sidx(s)) break;
    }
    if (t.sidx_count == 0) return false;
    // Subsegments that start with a SAP of type 1 or 2 - or of type 0, which
    // announces a SAP without saying its type (what ffmpeg writes).
    auto candidate = [&](uint32_t i) {
        uint32_t type = (t.sidx[i].sap >> 28) & 7;
        return (t.sidx[i].sap >> 31) && type <= 2;
    };
    int64_t at = -1, before = -1;
    for (uint32_t i = 0; i < t.sidx_count; ++i) {
        if (!candidate(i)) continue;
        if (t.sidx[i].start >= target) {
            at = i;
            break;
        }
        before = i;
    }
    bool exact = at >= 0 && t.sidx[at].start == target;
    int64_t k = choose(target, dir, before, at, exact, before >= 0 ? t.sidx[before].start : 0,
                       at >= 0 ? t.sidx[at].start : 0);
    if (k < 0) return false;
    const SidxEntry &e = t.sidx[k];
    return enter_fragment(s, e.offset, mul_div_u64(e.start, t.timescale, 10000000));
}

}  // namespace

uint64_t end_time(Stream &s) {
    const Track &t = s.track;
    if (t.tfra && t.tfra_count) {
        const TfraEntry &e = t.tfra[t.tfra_count - 1];
        const uint64_t ts = t.tfra_timescale ? t.tfra_timescale : 1;
        if (!enter_fragment(s, e.moof, mul_div_u64(e.time, t.timescale, ts))) return 0;
        skip_to(s, UINT64_MAX);  // past every sample of that fragment
        return conv_time(s.frag.decode, t.timescale);
    }
    if (t.sidx && t.sidx_count) return t.sidx[t.sidx_count - 1].start + t.sidx[t.sidx_count - 1].duration;
    return 0;
}

int32_t seek_piff(Stream &s, const uint64_t *time_in, uint64_t *time_out, int32_t mode) {
    const Track &t = s.track;
    uint64_t target = 0;
    int dir = kBackward;
    if (time_in && *time_in == 0) {
        // time 0 restarts in every mode
    } else if (mode == 2) {
        uint64_t now = conv_time(s.frag.decode, t.timescale), d = conv_time(s.frag.duration, t.timescale);
        target = now > d + 10000 ? now - d - 10000 : 0;
        dir = kBackward;
    } else {
        if (!time_in) return -1;
        target = *time_in;
        if (mode == 0) {
            target = target < t.duration ? target : t.duration;
            dir = kBackward;
        } else if (mode == 1) {
            dir = kForward;
        } else {
            if (!t.sync || t.sync_count == 0) return -2;
            target = target < t.duration ? target : t.duration;
            dir = kNearest;
        }
    }
    if (target == 0 && dir != kForward) {
        start_piff(s);
        if (time_out) *time_out = 0;
        return 0;
    }
    bool ok = t.tfra ? seek_tfra(s, target, dir) : seek_sidx(s, target, dir);
    if (!ok) {
        // As for ordinary streams: reads now report the end (a search may
        // have left a fragment half read), until a seek restarts it.
        release_fragment(s.frag);
        s.need_position = true;
        int64_t size = s.file.size();
        if (size >= 0) s.file.setpos(size);
        return -3;
    }
    if (time_out) *time_out = conv_time(s.frag.decode, t.timescale);
    return 0;
}

}  // namespace kl::mp4
