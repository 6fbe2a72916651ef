// Seeking in fragmented files: through the "tfra" table of "mfra" when the
// track has one, else through the segment index ("sidx"), landing on the
// first sample of a fragment.
#include "core/bsearch.h"
#include "core/checked.h"
#include "formats/mp4/context.h"

namespace kl::mp4 {

namespace {

enum Direction { kForward = 1, kBackward = 2, kNearest = 3 };

// How many "tfra" entries of non-sync samples a seek passes over (each a
// fragment read, up to 16 MiB of header) before it gives up: ten seconds of
// 25 frames a second, a fragment each, as the search without a sync table
// looks at 256 samples.
constexpr uint32_t kKeySearchSteps = 256;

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
Status enter_fragment(Stream &s, uint64_t pos, uint64_t ticks) {
    release_fragment(s.frag);
    if (pos > uint64_t(INT64_MAX)) return Status::end;
    if (!s.file.setpos(int64_t(pos))) return Status::io;
    Status st = get_moof(s);
    if (st != Status::ok) return st;
    s.frag.decode = ticks;
    s.need_position = true;
    return Status::ok;
}

// Audio: the samples of the current run that end at or before the target
// are passed over. Decode times that would pass 2^64 end no sample by the
// target.
void skip_in_run(Stream &s, uint64_t target) {
    Fragment &g = s.frag;
    const Track &t = s.track;
    auto ends_by_target = [&](uint64_t ticks) { return target == UINT64_MAX || conv_time(ticks, t.timescale) <= target; };
    if (!g.samples && g.index < g.count) {
        // Every sample takes the defaults (a run without per-sample fields
        // may claim 2^28 of them in a few bytes): the samples that end by
        // the target are a prefix of the run. k samples end by it when the
        // decode time after them is at or before it.
        const uint64_t d = g.tfhd_flags & 0x08 ? g.def_duration : t.trex[2];
        const uint64_t size = g.tfhd_flags & 0x10 ? g.def_size : t.trex[3];
        const uint64_t left = g.count - g.index;
        std::ptrdiff_t last = last_at_or_before(std::size_t(left) + 1, [&](std::size_t k) -> int32_t {
            uint64_t span, end;
            if (!mul(uint64_t(k), d, &span) || !add(g.decode, span, &end)) return 1;
            return ends_by_target(end) ? 0 : 1;
        });
        const uint64_t n = last > 0 ? uint64_t(last) : 0;
        g.decode += n * d;  // fits: checked by the search
        uint64_t bytes;
        if (!mul(n, size, &bytes) || !add(g.next_pos, bytes, &g.next_pos)) g.next_pos = UINT64_MAX;  // past the data
        g.index += uint32_t(n);
        return;
    }
    while (g.index < g.count) {
        const TrunEntry e = g.samples ? g.samples[g.index] : TrunEntry{};
        uint64_t d = (g.trun_flags & 0x100) ? e.duration : g.tfhd_flags & 0x08 ? g.def_duration : t.trex[2];
        uint32_t size = (g.trun_flags & 0x200) ? e.size : g.tfhd_flags & 0x10 ? g.def_size : t.trex[3];
        uint64_t end;
        if (!add(g.decode, d, &end) || !ends_by_target(end)) break;
        g.decode = end;
        if (!add(g.next_pos, uint64_t(size), &g.next_pos)) g.next_pos = UINT64_MAX;
        ++g.index;
    }
}

// The same across the runs of the fragment.
void skip_to(Stream &s, uint64_t target) {
    Fragment &g = s.frag;
    for (;;) {
        skip_in_run(s, target);
        if (g.index < g.count || !enter_run(s, g.run + 1)) return;
    }
}

// Passes over the first `n` samples of the current run, their decode time
// aside (the caller sets it).
void pass_samples(Stream &s, uint32_t n) {
    Fragment &g = s.frag;
    const Track &t = s.track;
    if (n > g.count - g.index) n = g.count - g.index;
    const uint32_t def = g.tfhd_flags & 0x10 ? g.def_size : t.trex[3];
    uint64_t bytes = 0;
    if (!(g.trun_flags & 0x200)) {
        bytes = uint64_t(n) * def;
    } else {
        for (uint32_t i = 0; i < n; ++i) bytes += g.samples[g.index + i].size;
    }
    g.next_pos = sat_add(g.next_pos, bytes);
    g.index += n;
}

// A "tfra" entry names its sample by run and sample number (1-based) in its
// traf: the stream is placed there. The entry's time is that sample's
// presentation time; its decode time, which frames carry, is the entry's
// time less the sample's composition offset (signed, as when reading), so
// the frames after a seek have the times a read from the start gives them.
void enter_tfra_sample(Stream &s, const TfraEntry &e, uint64_t ticks) {
    Fragment &g = s.frag;
    for (uint32_t k = 1; k < e.trun; ++k) {
        pass_samples(s, g.count);
        if (!enter_run(s, g.run + 1)) break;
    }
    if (e.sample > 1) pass_samples(s, e.sample - 1);
    // An entry at the end of a run (an empty one) names the next run's
    // first sample, which the reading delivers next.
    while (g.index >= g.count && enter_run(s, g.run + 1)) {
    }
    int64_t cto = 0;
    if ((g.trun_flags & 0x800) && g.samples && g.index < g.count) cto = int32_t(g.samples[g.index].cto);
    if (cto > 0)
        ticks = ticks > uint64_t(cto) ? ticks - uint64_t(cto) : 0;
    else
        ticks = sat_add(ticks, uint64_t(-cto));
    g.decode = ticks;
}

// The end of the known segment index entries (100 ns).
uint64_t sidx_end(const Track &t) {
    const SidxEntry &last = t.sidx[t.sidx_count - 1];
    uint64_t end;
    return add(last.start, last.duration, &end) ? end : UINT64_MAX;
}

Status seek_tfra(Stream &s, uint64_t target, int dir) {
    const Track &t = s.track;
    if (target >= t.duration || t.tfra_count == 0) return Status::end;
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
    if (k < 0) return Status::end;
    // Some writers list every fragment, key frame or not (ffmpeg fragmenting
    // each frame): an entry whose video sample is no sync sample is passed
    // over for the one before it (after it, forward), within a bound.
    for (uint32_t step = 0;; ++step) {
        const TfraEntry &e = t.tfra[k];
        uint64_t ticks = mul_div_u64(e.time, t.timescale, ts);
        Status st = enter_fragment(s, e.moof, ticks);
        if (st != Status::ok) return st;
        enter_tfra_sample(s, e, ticks);
        if (t.kind != SMP4FD_VIDEO || (s.frag.index < s.frag.count && fragment_sample_key(s))) break;
        k += dir == kForward ? 1 : -1;
        if (k < 0 || k >= int64_t(t.tfra_count) || step >= kKeySearchSteps) return Status::end;
    }
    if (t.kind == SMP4FD_AUDIO) skip_to(s, target);
    return Status::ok;
}

// Reads the "sidx" box at the end of the known ones, if there is one; one
// that indexes another track is stepped over. *more when the known entries
// reach further than before.
Status more_sidx(Stream &s, bool *more) {
    *more = false;
    Track &t = s.track;
    if (t.sidx_next_pos == 0 || t.sidx_next_pos > uint64_t(INT64_MAX)) return Status::ok;
    const int64_t fsize = s.file.size();
    if (fsize < 0 || !s.file.setpos(int64_t(t.sidx_next_pos))) return Status::io;
    Box b;
    if (read_element(s.file, Form::iso, t.sidx_next_pos, uint64_t(fsize), &b) != Status::ok ||
        b.id != fcc("sidx") || read_full_box(s.file, &b) != Status::ok)
        return s.file.failed() ? Status::io : Status::ok;  // no further index, unless the read failed
    const uint64_t before = t.sidx_next_pos;
    bool appended;
    Status st = stream_sidx(s, s.file, b, &appended);
    if (is_hard_failure(st)) return st;
    if (s.file.failed()) return Status::io;
    if (st != Status::ok) return Status::ok;
    if (!appended) t.sidx_next_pos = b.end;
    *more = t.sidx_next_pos > before;
    return Status::ok;
}

Status seek_sidx(Stream &s, uint64_t target, int dir) {
    Track &t = s.track;
    // Further "sidx" boxes while the target lies beyond the known entries.
    for (int guard = 0; guard < 4096; ++guard) {
        if (t.sidx_count && sidx_end(t) > target) break;
        bool more;
        Status st = more_sidx(s, &more);
        if (st != Status::ok) return st;
        if (!more) break;
    }
    if (t.sidx_count == 0) return Status::end;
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
    if (k < 0) return Status::end;
    const SidxEntry &e = t.sidx[k];
    const uint64_t ticks = e.timescale == t.timescale ? e.start_ticks : mul_div_u64(e.start_ticks, t.timescale, e.timescale);
    Status st = enter_fragment(s, e.offset, ticks);
    // Sound, as through "tfra": on to the sample that holds the time, not
    // the subsegment's first (a segment of audio lasts seconds).
    if (st == Status::ok && t.kind == SMP4FD_AUDIO) skip_to(s, target);
    return st;
}

}  // namespace

Status end_time(Stream &s, uint64_t *end) {
    *end = 0;
    const Track &t = s.track;
    if (t.tfra && t.tfra_count) {
        const TfraEntry &e = t.tfra[t.tfra_count - 1];
        const uint64_t ts = t.tfra_timescale ? t.tfra_timescale : 1;
        const uint64_t ticks = mul_div_u64(e.time, t.timescale, ts);
        Status st = enter_fragment(s, e.moof, ticks);
        if (st != Status::ok) return is_hard_failure(st) ? st : Status::ok;
        enter_tfra_sample(s, e, ticks);
        skip_to(s, UINT64_MAX);  // past every sample of that fragment
        *end = conv_time(s.frag.decode, t.timescale);
        return Status::ok;
    }
    if (t.sidx && t.sidx_count) *end = sidx_end(t);
    return Status::ok;
}

int32_t seek_piff(Stream &s, const uint64_t *time_in, uint64_t *time_out, int32_t mode) {
    const Track &t = s.track;
    uint64_t target = 0;
    int dir = kBackward;
    if (time_in && *time_in == 0) {
        // time 0 restarts in every mode
    } else if (mode == 2) {
        uint64_t now = conv_time(s.frag.decode, t.timescale), back;
        if (!add(conv_time(s.frag.duration, t.timescale), uint64_t(10000), &back)) back = UINT64_MAX;
        target = now > back ? now - back : 0;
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
        // A file without a first fragment of this track leaves the stream
        // empty, as at its open; one that cannot be held in memory or read
        // is the caller's failure.
        if (const Status st0 = start_piff(s); is_hard_failure(st0)) return seek_code(st0);
        if (time_out) *time_out = 0;
        return 0;
    }
    Status st = t.tfra ? seek_tfra(s, target, dir) : seek_sidx(s, target, dir);
    if (st != Status::ok) {
        // As for ordinary streams: reads now report the end (a search may
        // have left a fragment half read), until a seek restarts it.
        release_fragment(s.frag);
        s.need_position = true;
        int64_t size = s.file.size();
        if (size >= 0) s.file.setpos(size);
        return seek_code(st);
    }
    if (time_out) *time_out = conv_time(s.frag.decode, t.timescale);
    return 0;
}

}  // namespace kl::mp4
