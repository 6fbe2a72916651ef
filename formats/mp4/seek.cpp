// Seeking an ordinary stream by time in four modes, always to a sync sample:
// from "stss" when the track has one, else by testing the leading bytes of
// up to 256 candidate samples with the common library's key-frame test.
#include <cstring>
#include <initializer_list>

#include "core/bsearch.h"
#include "core/checked.h"
#include "core/nal.h"
#include "kelocmn.h"
#include "formats/mp4/context.h"

namespace kl::mp4 {

namespace {

enum Direction { kForward = 1, kBackward = 2, kNearest = 3 };

constexpr uint32_t kMaxCandidates = 256;
constexpr uint32_t kProbeBytes = 128;

// The last media tick whose time (ticks x 10^7 / timescale, rounded down)
// is not after `time`: a seek to a frame's reported time lands on it.
uint64_t ticks_at(uint64_t time, uint64_t timescale) {
    uint64_t t = mul_div_u64(sat_add(time, 1), timescale, 10000000);
    while (t > 0 && conv_time(t, timescale) > time) --t;
    return t;
}

// A mark every `every` entries bounds the "stts" index whatever the
// table's size; a table of one mark's span or less needs none.
constexpr uint32_t kMaxSttsMarks = 4096;
constexpr uint32_t kMinSttsMarkEvery = 128;  // a table window of 8-byte entries

uint64_t delta0_duration(const Track &t) { return t.stsz.count ? t.duration / t.stsz.count : 0; }

// One pass over "stts" at the first seek of a long table: the sums before
// every stts_mark_every-th entry, as the walks below add them up.
bool stts_marks(Stream &s) {
    const uint32_t n = s.track.stts.count;
    if (s.stts_marks || n <= kMinSttsMarkEvery) return true;
    uint32_t every = n / kMaxSttsMarks + 1;
    if (every < kMinSttsMarkEvery) every = kMinSttsMarkEvery;
    const uint32_t marks = (n - 1) / every + 1;
    SttsMark *m = alloc_array<SttsMark>(marks);
    if (!m) {
        s.seek_nomem = true;
        return false;
    }
    const uint64_t fallback = delta0_duration(s.track);
    SttsMark at = {0, 0, 0};
    for (uint32_t i = 0; i < n; ++i) {
        if (i % every == 0) m[i / every] = at;
        uint32_t e[2];
        if (tbl_read(s.stts, e, i) != 0) {
            kl::free(m);
            return false;
        }
        at.ticks = sat_add(at.ticks, uint64_t(e[0]) * e[1]);
        if (e[1] == 0) at.extra = sat_add(at.extra, sat_mul(e[0], fallback));
        at.first += e[0];
    }
    s.stts_marks = m;
    s.stts_mark_count = marks;
    s.stts_mark_every = every;
    return true;
}

// The last mark whose sums pass `before` (first or ticks) at or before key.
template <class Before>
uint32_t stts_from(const Stream &s, uint64_t key, SttsMark *m, Before before) {
    *m = {0, 0, 0};
    std::ptrdiff_t k = last_at_or_before(s.stts_mark_count, [&](std::size_t i) -> int32_t {
        return before(s.stts_marks[i]) <= key ? 0 : 1;
    });
    if (k <= 0) return 0;
    *m = s.stts_marks[k];
    return uint32_t(k) * s.stts_mark_every;
}

}  // namespace

uint32_t stts_from_sample(const Stream &s, uint64_t sample, SttsMark *m) {
    return stts_from(s, sample, m, [](const SttsMark &x) { return x.first; });
}

namespace {

// Sets the "stts" state (entry, samples left, delta, decode time) for a
// sample; false when the table does not reach it. The walk starts at the
// last mark before the sample.
bool set_stts_state(Stream &s, uint32_t sample) {
    Track &t = s.track;
    if (tbl_seek(s.stts, 0) != 0 || !stts_marks(s)) return false;
    SttsMark m;
    const uint32_t from = stts_from_sample(s, sample, &m);
    uint64_t ticks = m.ticks, extra = m.extra, first = m.first;
    const uint64_t fallback = delta0_duration(t);
    for (uint32_t i = from; i < t.stts.count; ++i) {
        uint32_t e[2];
        if (tbl_read(s.stts, e, i) != 0) return false;
        if (first + e[0] > sample) {
            uint64_t into = sample - first;
            s.next_stts = i + 1;
            s.stts_left = uint32_t(e[0] - into);
            s.stts_delta = e[1];
            s.ticks = sat_add(ticks, into * e[1]);
            s.extra = sat_add(extra, e[1] ? 0 : sat_mul(into, fallback));
            s.sample_duration = e[1] ? 0 : fallback;
            if (s.next_stts < t.stts.count) tbl_seek(s.stts, s.next_stts);
            return true;
        }
        ticks = sat_add(ticks, uint64_t(e[0]) * e[1]);
        if (e[1] == 0) extra = sat_add(extra, sat_mul(e[0], fallback));
        first += e[0];
    }
    return false;
}

// The sample whose decode time span holds `time` (the last one when the
// time is beyond them all), walking from the last mark before the time.
bool time_to_sample(Stream &s, uint64_t time, uint32_t *sample) {
    Track &t = s.track;
    const uint64_t target = ticks_at(time, t.timescale);
    if (t.stsz.count == 0 || tbl_seek(s.stts, 0) != 0 || !stts_marks(s)) return false;
    SttsMark m;
    const uint32_t from = stts_from(s, target, &m, [](const SttsMark &x) { return x.ticks; });
    uint64_t start = m.ticks, first = m.first;
    for (uint32_t i = from; i < t.stts.count; ++i) {
        uint32_t e[2];
        if (tbl_read(s.stts, e, i) != 0) return false;
        uint64_t span = uint64_t(e[0]) * e[1];
        if (target < sat_add(start, span)) {
            uint64_t n = first + (target - start) / (e[1] ? e[1] : 1);
            *sample = n < t.stsz.count ? uint32_t(n) : t.stsz.count - 1;
            return true;
        }
        start = sat_add(start, span);
        first += e[0];
    }
    *sample = t.stsz.count - 1;
    return true;
}

// The chunks of run k (entry k, its successor `nxt`).
uint64_t run_samples(const Stsc &cur, const Stsc &nxt) {
    uint64_t chunks = nxt.first_chunk > cur.first_chunk ? nxt.first_chunk - cur.first_chunk : 0;
    return chunks * cur.samples;
}

// Entry i + 1 of "stsc" as the successor of run i (the last run ends at the
// chunk count); false when the table cannot be read.
bool next_run(Stream &s, uint32_t i, const Stsc &cur, Stsc *nxt) {
    const Track &t = s.track;
    if (i + 1 >= t.stsc.count) {
        *nxt = {t.stco.count, 1, cur.description};
        return true;
    }
    uint32_t e[3];
    if (tbl_read(s.stsc, e, i + 1) != 0) return false;
    *nxt = stsc_entry(e);
    return true;
}

// A mark every `every` runs bounds the run index whatever the table's size.
constexpr uint32_t kMaxRunMarks = 4096;
constexpr uint32_t kMinRunMarkEvery = 16;

// One pass over "stsc" at the first positioning: the samples before every
// run_mark_every-th run.
bool run_marks(Stream &s) {
    if (s.run_marks) return true;
    const uint32_t n = s.track.stsc.count;
    uint32_t every = n / kMaxRunMarks + 1;
    if (every < kMinRunMarkEvery) every = kMinRunMarkEvery;
    const uint32_t marks = (n + every - 1) / every;
    uint64_t *m = alloc_array<uint64_t>(marks);
    if (!m) {
        s.seek_nomem = true;
        return false;
    }
    uint32_t e[3];
    if (tbl_read(s.stsc, e, 0) != 0) {
        kl::free(m);
        return false;
    }
    Stsc cur = stsc_entry(e), nxt;
    uint64_t acc = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (i % every == 0) m[i / every] = acc;
        if (!next_run(s, i, cur, &nxt)) {
            kl::free(m);
            return false;
        }
        acc = sat_add(acc, run_samples(cur, nxt));
        cur = nxt;
    }
    s.run_marks = m;
    s.run_mark_count = marks;
    s.run_mark_every = every;
    return true;
}

// The run holding `sample`: from the last mark at or before it, at most
// run_mark_every runs are read.
bool find_run(Stream &s, uint32_t sample, RunCache &rc) {
    const Track &t = s.track;
    if (t.stsc.count == 0 || !run_marks(s)) return false;
    std::ptrdiff_t k = last_at_or_before(s.run_mark_count, [&](std::size_t i) -> int32_t {
        return s.run_marks[i] <= sample ? 0 : 1;
    });
    if (k < 0) return false;
    uint32_t i = uint32_t(k) * s.run_mark_every;
    uint64_t acc = s.run_marks[k];
    uint32_t e[3];
    if (tbl_read(s.stsc, e, i) != 0) return false;
    Stsc cur = stsc_entry(e), nxt;
    for (; i < t.stsc.count; ++i) {
        if (!next_run(s, i, cur, &nxt)) return false;
        const uint64_t run = run_samples(cur, nxt);
        if (sample < sat_add(acc, run)) {
            rc = {true, cur, nxt, i, i + 2 > t.stsc.count ? t.stsc.count + 1 : i + 2, acc, run};
            return true;
        }
        acc = sat_add(acc, run);
        cur = nxt;
    }
    return false;  // beyond the last run
}

constexpr uint32_t kMaxSizeMarks = 4096;
constexpr uint32_t kMinSizeMarkEvery = 256;

// The sizes of the samples before every size_mark_every-th sample, in one
// pass over "stsz" the first time a chunk holds too many samples to sum.
bool size_marks(Stream &s) {
    if (s.size_marks) return true;
    const uint32_t n = s.stsz.count();
    uint32_t every = n / kMaxSizeMarks + 1;
    if (every < kMinSizeMarkEvery) every = kMinSizeMarkEvery;
    const uint32_t marks = n / every + 1;
    uint64_t *m = alloc_array<uint64_t>(marks);
    if (!m) {
        s.seek_nomem = true;
        return false;
    }
    uint64_t before = 0;
    for (uint32_t k = 0; k < marks; ++k) {
        m[k] = before;
        uint64_t part = 0;
        const uint32_t first = k * every, len = n - first < every ? n - first : every;
        if (len && tbl_sum(s.stsz, first, len, &part) != 0) {
            kl::free(m);
            return false;
        }
        before += part;  // below 2^64: at most 2^32 - 1 sizes below 2^32
    }
    s.size_marks = m;
    s.size_mark_count = marks;
    s.size_mark_every = every;
    return true;
}

// The sizes of the samples before sample x.
bool sizes_before(Stream &s, uint32_t x, uint64_t *out) {
    const uint32_t k = x / s.size_mark_every, first = k * s.size_mark_every;
    if (k >= s.size_mark_count) return false;
    uint64_t part = 0;
    if (x > first && tbl_sum(s.stsz, first, x - first, &part) != 0) return false;
    *out = s.size_marks[k] + part;
    return true;
}

// The sizes of samples first .. first + n - 1: summed in place for a few,
// through the marks for a long chunk.
bool sum_sizes(Stream &s, uint32_t first, uint32_t n, uint64_t *out) {
    if (n <= 2 * kMinSizeMarkEvery) return tbl_sum(s.stsz, first, n, out) == 0;
    uint64_t a = 0, b = 0;
    if (!size_marks(s) || !sizes_before(s, first, &a) || !sizes_before(s, first + n, &b) || b < a) return false;
    *out = b - a;
    return true;
}

// Positions the stream on a sample: its chunk through the "stsc" runs, the
// chunk's offset, and the sizes of the chunk's samples before it.
bool seek_core(Stream &s, uint32_t sample) {
    Track &t = s.track;
    if (sample >= t.stsz.count || tbl_seek(s.stsc, 0) != 0) return false;
    RunCache &rc = s.run_cache;
    // The candidates of one search mostly share the run of the last
    // positioning; any other run is found through the marks.
    if (!(rc.valid && sample >= rc.acc && sample < rc.acc + rc.run) && !find_run(s, sample, rc)) {
        rc.valid = false;
        return false;
    }
    const Stsc cur = rc.cur, nxt = rc.nxt;
    const uint32_t next_index = rc.next_index;
    const uint64_t acc = rc.acc;
    uint64_t into = sample - acc;
    uint32_t chunk = uint32_t(cur.first_chunk + into / cur.samples);
    uint32_t before = uint32_t(into % cur.samples);
    uint32_t o[2];
    if (tbl_seek(s.stco, chunk) != 0 || tbl_read(s.stco, o, chunk) != 0) return false;
    uint64_t pos = t.stco.entry_size == 8 ? uint64_t(o[0]) << 32 | o[1] : o[0];
    if (s.has_stsz) {
        uint32_t first = sample - before;
        uint64_t sizes = 0;
        if (tbl_seek(s.stsz, first) != 0 || !sum_sizes(s, first, before, &sizes)) return false;
        pos += sizes;
        if (tbl_seek(s.stsz, sample) != 0) return false;
    } else {
        pos += uint64_t(t.constant_size) * before;
    }
    s.cur = cur;
    s.nxt = nxt;
    s.next_stsc = next_index;
    s.next_chunk = chunk + 1;
    s.chunk_left = cur.samples - before;
    s.chunk_offset = t.stco.entry_size == 8 ? uint64_t(o[0]) << 32 | o[1] : o[0];
    s.sample = sample;
    s.sample_pos = pos;
    s.description = cur.description;
    s.reseek = true;
    s.need_position = true;
    return true;
}

bool position(Stream &s, uint32_t sample) {
    return set_stts_state(s, sample) && seek_core(s, sample) && ctts_position(s, sample);
}

// The last sync sample at or before `n`, as an index into the table; -1
// when `n` is before the first.
std::ptrdiff_t sync_at_or_before(const Track &t, uint32_t n) {
    const uint32_t *v = t.sync;
    const uint32_t count = t.sync_count;
    return search_index(count, [&](std::size_t k) -> int32_t {
        if (n < v[k]) return -1;
        if (n == v[k] || k + 1 == count) return 0;
        return n < v[k + 1] ? 0 : 1;
    });
}

int64_t sample_time(Stream &s, uint32_t sample) {
    int64_t time = 0;
    return stts_gettime(s, sample, &time) == 0 ? time : -1;
}

bool fail(Stream &s) {
    s.sample = s.track.stsz.count;  // reads now report the end
    s.need_position = true;
    return false;
}

bool seek_stss(Stream &s, uint64_t time, int dir) {
    const Track &t = s.track;
    uint32_t target;
    if (time > t.duration || !time_to_sample(s, time, &target)) return fail(s);
    std::ptrdiff_t i = sync_at_or_before(t, target);
    if (i < 0) return fail(s);
    uint32_t chosen = t.sync[i];
    bool last = uint32_t(i) + 1 == t.sync_count;
    if (dir == kNearest && !last) {
        int64_t a = sample_time(s, t.sync[i]), b = sample_time(s, t.sync[i + 1]);
        int64_t want = int64_t(time);
        if (a >= 0 && b >= 0 && (b - want < 0 ? want - b : b - want) < (want - a < 0 ? a - want : want - a))
            chosen = t.sync[i + 1];
    } else if (dir == kForward) {
        if (last) return fail(s);
        chosen = t.sync[i + 1];
    }
    return position(s, chosen) || fail(s);
}

// A key frame by its leading bytes. AVC/HEVC samples are probed by the
// header byte of each NAL unit (after its length), so a long SEI before the
// picture does not hide it; at most 128 bytes are read in all.
bool is_sync_sample(Stream &s) {
    const uint32_t codec = s.track.codec;
    // Every frame of a sound or text track stands alone, whatever its codec
    // (AC-3, E-AC-3, EVRC, PCM, ... as much as AAC).
    if (s.track.kind == SMP4FD_AUDIO || s.track.kind == SMP4FD_TEXT) return true;
    // Nor does any frame of Motion JPEG (as cameras record it) need another.
    for (uint32_t a : {fcc("sawb"), fcc("samr"), fcc("sqcp"), fcc("mp4a"), kCodecAac, kCodecMp3, fcc("jpeg"),
                       fcc("mjpa"), fcc("mjpb")})
        if (codec == a) return true;
    uint32_t mt = 0;
    for (uint32_t v : {fcc("h264"), fcc("H264"), fcc("s264"), fcc("avc1"), fcc("avc3"), fcc("avcC")})
        if (codec == v) mt = SCMN_MT_AVC;
    if (codec == fcc("mp4v") || codec == fcc("m4s2")) mt = SCMN_MT_MPEG4V;
    if (codec == fcc("h263") || codec == fcc("s263")) mt = SCMN_MT_H263;
    if (mt == 0) return false;
    uint8_t probe[2 * kProbeBytes];
    uint32_t len = 0, budget = kProbeBytes;
    const uint32_t size = s.sample_size, nal = s.track.nal_length_size;
    if (mt == SCMN_MT_AVC && nal >= 1 && nal <= 4) {
        uint32_t at = 0;
        while (at + nal < size && budget >= nal + 1 && len + 5 <= sizeof probe) {
            uint8_t h[5];
            if (!s.file.read_exact(h, int32_t(nal + 1))) break;
            budget -= nal + 1;
            const uint32_t n = nal::length_at(h, nal);
            std::memcpy(probe + len, nal::kStartCode, 4);
            probe[len + 4] = h[nal];
            len += 5;
            uint32_t type = h[nal] & 0x1F;
            if (type >= 1 && type <= 5) break;  // the first picture unit decides
            if (n == 0 || n - 1 > size - at - nal - 1) break;
            if (!s.file.skip(int64_t(n) - 1)) break;
            at += nal + n;
        }
    } else {
        len = size < kProbeBytes ? size : kProbeBytes;
        if (!s.file.read_exact(probe, int32_t(len))) return false;
    }
    return scmn_is_vkeyfrm(mt, probe, len) != 0;
}

bool seek_nostss(Stream &s, uint64_t time) {
    const Track &t = s.track;
    uint32_t target;
    if (time >= t.duration || !time_to_sample(s, time, &target)) return fail(s);
    const uint32_t p = s.sample;
    // The file's flag tells whether its video codecs have a key-frame test:
    // it says nothing of sound and text tracks.
    if (t.index_caps == 0 && t.kind == SMP4FD_VIDEO) return fail(s);
    // Forward of the current sample the search goes back to it, otherwise
    // to the first sample; the bound itself is a candidate too (else a
    // target in the first frames could never be reached).
    const int64_t lowest = p < target ? int64_t(p) : 0;
    uint32_t tried = 0;
    for (int64_t n = target; n >= lowest && tried < kMaxCandidates; --n, ++tried) {
        uint32_t c = uint32_t(n);
        if (!seek_core(s, c) || locate(s) != Status::ok) return fail(s);
        if (is_sync_sample(s)) return position(s, c) || fail(s);
    }
    return fail(s);
}

// Steps to the next or previous sync sample from the current one.
bool seek_keyfrm(Stream &s, int dir) {
    const Track &t = s.track;
    if (!t.sync || t.sync_count == 0) return false;
    const uint32_t n = s.sample, first = t.sync[0], last = t.sync[t.sync_count - 1];
    std::ptrdiff_t i;
    uint32_t to;
    if (dir == kForward) {
        if (n >= t.stsz.count || n >= last || n < first) return false;
        i = sync_at_or_before(t, n);
        if (i < 0) return false;
        to = t.sync[i + 1];
    } else {
        if (n < 1 || n <= first) return false;
        i = sync_at_or_before(t, n);
        if (i <= 0) return false;  // at or before the first sync sample's run
        to = t.sync[i] == n ? t.sync[i - 1] : t.sync[i];
    }
    return position(s, to);
}

}  // namespace

namespace {

int32_t seek_tables(Stream &s, const uint64_t *time_in, uint64_t *time_out, int32_t mode) {
    if ((mode == 0 || mode == 3) && !time_in) return -1;
    const Track &t = s.track;
    const bool has_sync = t.sync && t.sync_count;
    auto reached = [&](int32_t rc) {
        if (rc == 0 && time_out) {
            int64_t tm = sample_time(s, s.sample);
            *time_out = tm < 0 ? 0 : uint64_t(tm);
        }
        return rc;
    };
    if (!time_in) {  // modes 1 and 2: step from the current sample
        if (!has_sync) return 1;
        return reached(seek_keyfrm(s, mode == 1 ? kForward : kBackward) ? 0 : 1);
    }
    uint64_t time = *time_in;
    int dir = mode == 1 ? kForward : mode == 3 ? (has_sync ? kNearest : kBackward) : kBackward;
    if (mode == 1 && time > t.duration) return -1;
    if (mode != 1 && time > t.duration) time = t.duration;
    if (time > uint64_t(INT64_MAX)) time = uint64_t(INT64_MAX);  // no frame time lies beyond it
    if (mode == 2 || (time == 0 && dir == kBackward)) {
        stream_start(s);
        if (time_out) *time_out = 0;
        return 0;
    }
    bool ok = has_sync ? seek_stss(s, time, dir) : seek_nostss(s, time);
    if (!ok) return -3;
    s.need_position = true;
    return reached(0);
}

// Samples in the tables, then in fragments: a time from the tables' end on
// is sought in the fragments (their index), an earlier one in the tables;
// steps without a time stay in the part being read. A fragment search that
// finds nothing lands, but in mode 1, on the tables' last key frame before
// the time.
//
// Nearest (mode 3) is the tables' rule across both parts: a track without
// a sync table goes back, as in its tables, and from the tables' last key
// frame the first key frame of the fragments is the one after it.
int32_t seek_mixed(Stream &s, const uint64_t *time_in, uint64_t *time_out, int32_t mode) {
    uint64_t ticks;
    if (!table_end(s, &ticks)) return SMP4FD_ERR;
    const Track &t = s.track;
    const bool has_sync = t.sync && t.sync_count;
    if (mode == 3 && !has_sync) mode = 0;
    const uint64_t boundary = conv_time(ticks, t.timescale);
    const bool in_fragments = time_in ? *time_in >= boundary && *time_in > 0 : s.fragmented;
    if (in_fragments) {
        if (!s.fragmented) {
            Status st = enter_fragments(s);
            if (is_hard_failure(st)) return seek_code(st);
        }
        if (s.fragmented) {
            int32_t rc = seek_piff(s, time_in, time_out, mode);
            if (rc == 0 || !time_in || mode == 1 || rc == SMP4FD_ERR_MEMORY) return rc;
        }
    }
    if (s.fragmented) {
        release_fragment(s.frag);
        s.fragmented = false;
        s.reseek = true;
    }
    if (mode == 3 && time_in && *time_in > 0) {
        const int64_t last = sample_time(s, t.sync[t.sync_count - 1]);
        const uint64_t want = *time_in < t.duration ? *time_in : t.duration;
        if (last >= 0 && want >= uint64_t(last) && boundary > want && boundary - want < want - uint64_t(last)) {
            Status st = enter_fragments(s);
            if (is_hard_failure(st)) return seek_code(st);
            if (st == Status::ok) {
                int32_t rc = seek_piff(s, &want, time_out, 1);
                if (rc == 0 || rc == SMP4FD_ERR_MEMORY) return rc;
                release_fragment(s.frag);
                s.fragmented = false;
                s.reseek = true;
            }
        }
    }
    int32_t rc = seek_tables(s, time_in, time_out, mode);
    if (rc == 0 || mode != 1 || !time_in) return rc;
    // No key frame after the time in the tables: the first one after it
    // in the fragments.
    Status st = enter_fragments(s);
    if (st != Status::ok) return seek_code(st);
    return seek_piff(s, time_in, time_out, mode);
}

}  // namespace

int32_t seek(Stream &s, const uint64_t *time_in, uint64_t *time_out, int32_t mode) {
    if (mode < 0 || mode > 3) return -1;
    s.has_cto = s.has_key = false;  // until the frame after the seek
    s.seek_nomem = false;
    int32_t rc = s.track.mixed ? seek_mixed(s, time_in, time_out, mode)
                 : s.fragmented ? seek_piff(s, time_in, time_out, mode)
                                : seek_tables(s, time_in, time_out, mode);
    return s.seek_nomem ? seek_code(Status::nomem) : rc;
}

}  // namespace kl::mp4
