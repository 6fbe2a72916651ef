// Streams of ordinary (non-fragmented) files: samples in decode order, one
// per call, located through the four table cursors. Inside a chunk samples
// are read back to back; only a chunk's first sample costs a seek.
#include <algorithm>
#include <cstring>

#include "core/alloc.h"
#include "core/bsearch.h"
#include "core/checked.h"
#include "core/nal.h"
#include "formats/mp4/context.h"

namespace kl::mp4 {

namespace {

// Decode time of the current sample and its end: ticks of the media
// timescale plus the 100-ns durations of samples whose "stts" delta was 0.
// false when either is beyond a signed 64-bit time.
// A frame's end is the next frame's start: the conversion of the last end
// is kept, so frames read in order convert one time each.
uint64_t ticks_hns(Stream &s, uint64_t ticks) {
    if (s.conv_valid && s.conv_ticks == ticks) return s.conv_hns;
    const uint64_t scale = s.track.timescale ? s.track.timescale : 1;  // as conv_time
    const bool forward = s.conv_valid && ticks > s.conv_ticks;
    const uint64_t step = forward ? ticks - s.conv_ticks : 0;
    if (forward && step == s.step_ticks && s.conv_hns <= uint64_t(INT64_MAX)) {
        // floor((t + d) x 10^7 / scale) from floor(t x 10^7 / scale) and
        // floor(d x 10^7 / scale) with their remainders: one carry at most.
        uint64_t q = s.conv_hns + s.step_hns, r = s.conv_rem + s.step_rem;
        if (r >= scale) {
            r -= scale;
            ++q;
        }
        if (q <= uint64_t(INT64_MAX)) {  // both parts are below 2^63: no wrap
            s.conv_ticks = ticks;
            s.conv_hns = q;
            s.conv_rem = r;
            return q;
        }
    }
    // Once the step taken is known, its conversion is kept for the next.
    if (forward && step != s.step_ticks) {
        const uint64_t q = conv_time(step, scale);
        s.step_ticks = q <= uint64_t(INT64_MAX) ? step : 0;
        s.step_hns = q;
        s.step_rem = mul_div_rem(step, 10000000, scale, q);
    }
    s.conv_ticks = ticks;
    s.conv_hns = conv_time(ticks, scale);
    // The remainder holds only for a quotient that did not saturate; a
    // saturated one is never stepped from (it is above 2^63).
    s.conv_rem = mul_div_rem(ticks, 10000000, scale, s.conv_hns);
    s.conv_valid = true;
    return s.conv_hns;
}

bool to_signed(uint64_t hns_time, uint64_t extra, int64_t *out) {
    const uint64_t v = sat_add(hns_time, extra);
    if (v > uint64_t(INT64_MAX)) return false;
    *out = int64_t(v);
    return true;
}

bool sample_span(Stream &s, int64_t *t0, int64_t *t1) {
    if (!to_signed(ticks_hns(s, s.ticks), s.extra, t0)) return false;
    if (s.stts_delta) return to_signed(ticks_hns(s, sat_add(s.ticks, s.stts_delta)), s.extra, t1);
    const uint64_t e = sat_add(uint64_t(*t0), s.sample_duration);
    if (e > uint64_t(INT64_MAX)) return false;
    *t1 = int64_t(e);
    return true;
}

}  // namespace

int32_t stream_start(Stream &s) {
    s.ticks = s.extra = 0;
    s.sample_duration = 0;
    s.next_stsc = s.next_stts = 0;
    s.chunk_left = s.stts_left = 0;
    s.sample = 0;
    s.next_chunk = 0;
    s.sample_pos = 0;
    s.stts_delta = 0;
    tbl_seek(s.stsc, 0);
    tbl_seek(s.stco, 0);
    tbl_seek(s.stts, 0);
    if (s.has_stsz) tbl_seek(s.stsz, 0);
    const uint32_t chunks = s.track.stco.count;
    uint32_t e[3];
    if (tbl_read(s.stsc, e, 0) == 0) {
        s.cur = stsc_entry(e);
        if (tbl_read(s.stsc, e, 1) == 0)
            s.nxt = stsc_entry(e);
        else
            s.nxt = {chunks, 1, s.cur.description};
    } else {
        s.cur = {0, 1, 1};
        s.nxt = {chunks, 1, 1};
    }
    s.next_stsc = 2;
    s.description = s.cur.description;
    s.description_changed = true;
    s.need_position = true;
    s.reseek = false;
    s.next_ctts = s.ctts_left = 0;
    s.ctts_value = 0;
    s.has_cto = false;
    s.has_key = false;
    return 0;
}

bool ctts_locate(Stream &s) {
    while (s.has_ctts && s.ctts_left == 0 && s.next_ctts < s.ctts.count()) {
        uint32_t e[2] = {0, 0};
        if (tbl_read(s.ctts, e, s.next_ctts) != 0) return false;
        ++s.next_ctts;
        s.ctts_left = e[0];
        s.ctts_value = int32_t(e[1]);  // signed in version 1, and read so in version 0 as well
    }
    if (s.ctts_left == 0) s.ctts_value = 0;  // a table shorter than the samples: no offset after it
    return true;
}

namespace {

constexpr uint32_t kCttsMarkEvery = 256;

// One pass over "ctts": the samples before every 256th entry.
bool ctts_marks(Stream &s) {
    if (s.ctts_marks) return true;
    const uint32_t n = s.ctts.count();
    const uint32_t marks = n / kCttsMarkEvery + 1;
    s.ctts_marks = alloc_array<uint32_t>(marks);
    if (!s.ctts_marks) {
        s.seek_nomem = true;
        return false;
    }
    uint64_t before = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (i % kCttsMarkEvery == 0) s.ctts_marks[i / kCttsMarkEvery] = uint32_t(before > UINT32_MAX ? UINT32_MAX : before);
        uint32_t e[2];
        if (tbl_read(s.ctts, e, i) != 0) {
            kl::free(s.ctts_marks);
            s.ctts_marks = nullptr;
            return false;
        }
        before += e[0];
    }
    s.ctts_mark_count = marks;
    if (n % kCttsMarkEvery == 0) s.ctts_marks[marks - 1] = uint32_t(before > UINT32_MAX ? UINT32_MAX : before);
    return true;
}

}  // namespace

bool ctts_position(Stream &s, uint32_t sample) {
    s.next_ctts = s.ctts_left = 0;
    s.ctts_value = 0;
    s.has_cto = false;
    if (!s.has_ctts) return true;
    if (!ctts_marks(s)) return false;
    // The last checkpoint at or before the sample, then at most 256 entries.
    std::ptrdiff_t k = last_at_or_before(s.ctts_mark_count, [&](std::size_t i) -> int32_t {
        return s.ctts_marks[i] <= sample ? 0 : 1;
    });
    if (k < 0) k = 0;
    uint64_t before = s.ctts_marks[k];
    const uint32_t n = s.ctts.count();
    for (uint32_t i = uint32_t(k) * kCttsMarkEvery; i < n; ++i) {
        uint32_t e[2];
        if (tbl_read(s.ctts, e, i) != 0) return false;
        if (before + e[0] > sample) {
            s.next_ctts = i + 1;
            s.ctts_left = uint32_t(before + e[0] - sample);
            s.ctts_value = int32_t(e[1]);
            return true;
        }
        before += e[0];
    }
    s.next_ctts = n;  // past the table: no offset
    return true;
}

namespace {

// The "stts" entry of the current sample, past entries of no samples.
Status stts_next(Stream &s) {
    const Track &t = s.track;
    while (s.stts_left == 0 && s.next_stts < t.stts.count) {
        uint32_t e[2];
        const int32_t rc = tbl_read(s.stts, e, s.next_stts);
        if (rc < 0) return Status::io;
        if (rc != 0) break;
        ++s.next_stts;
        s.stts_left = e[0];
        s.stts_delta = e[1];
    }
    return Status::ok;
}

// The next chunk that holds samples: its "stsc" run and its offset.
Status next_chunk(Stream &s) {
    const Track &t = s.track;
    while (s.chunk_left == 0) {
        if (s.next_chunk >= t.stco.count) return Status::end;
        if (s.next_chunk == s.nxt.first_chunk) {
            s.cur = s.nxt;
            uint32_t e[3];
            const int32_t rc = s.next_stsc < t.stsc.count ? tbl_read(s.stsc, e, s.next_stsc) : 1;
            if (rc < 0) return Status::io;
            if (rc == 0) {
                s.nxt = stsc_entry(e);
                ++s.next_stsc;
            } else {
                s.nxt.first_chunk = t.stco.count;
            }
            if (s.cur.description != s.description) {
                s.description = s.cur.description;
                s.description_changed = true;
            }
        }
        uint32_t o[2] = {0, 0};
        const int32_t rc = t.stco.entry_size == 4 ? tbl_u32(s.stco, s.next_chunk, o) : tbl_read(s.stco, o, s.next_chunk);
        if (rc != 0) return rc < 0 ? Status::io : Status::end;
        ++s.next_chunk;
        s.chunk_offset = t.stco.entry_size == 8 ? uint64_t(o[0]) << 32 | o[1] : o[0];
        s.chunk_left = s.cur.samples;  // a chunk of no samples moves on to the next
        s.sample_pos = s.chunk_offset;
        if (s.chunk_left) s.reseek = true;
    }
    return Status::ok;
}

}  // namespace

namespace {

// Locates the current sample: its duration, its chunk and its size. A
// table entry that cannot be read is the file's failure, never the end.
// Frames read in order find most of it in the stream's state and the
// tables' windows, without a call.
[[gnu::always_inline]] inline Status locate_sample(Stream &s) {
    const Track &t = s.track;
    if (s.sample >= t.stsz.count) return Status::end;
    if (s.stts_left == 0)
        if (const Status st = stts_next(s); st != Status::ok) return st;
    if (s.stts_delta != 0) {
        s.sample_duration = 0;  // measured in ticks
    } else {
        if (t.stsz.count == 0) return Status::end;
        s.sample_duration = t.duration / t.stsz.count;
    }
    if (s.chunk_left == 0)
        if (const Status st = next_chunk(s); st != Status::ok) return st;
    if (s.has_stsz) {
        if (const int32_t rc = tbl_u32(s.stsz, s.sample, &s.sample_size); rc != 0)
            return rc < 0 ? Status::io : Status::end;
    }
    // Without a "ctts" the offset stays 0.
    if (s.has_ctts && s.ctts_left == 0 && !ctts_locate(s)) return Status::io;
    if (s.reseek) {
        if (!s.file.setpos(int64_t(s.sample_pos))) return Status::io;
        s.reseek = false;
    }
    return Status::ok;
}

}  // namespace

Status locate(Stream &s) { return locate_sample(s); }

// NAL units with length_size-byte lengths to 00 00 00 01 start codes. With
// a null buf only the converted size is counted. When the output does not
// fit, the rest is counted too, so *out is the size the caller needs (-4).
int32_t nal_convert(Stream &s, uint8_t *buf, uint32_t capacity, uint32_t *out) {
    const int64_t begin = int64_t(s.sample_pos);
    nal::FileSource src{s.file};
    uint64_t produced = 0;
    Status st = nal::length_prefixed_stream(src, s.sample_size, s.track.nal_length_size, buf, capacity, &produced);
    int32_t rc = st == Status::ok ? (buf && produced > capacity ? -4 : 0) : st == Status::io ? -6 : -3;
    if (!buf) {
        // A size query leaves the file at the sample whatever it found, so
        // the read that follows meets the same sample (and the same fault).
        *out = rc == 0 ? (produced > UINT32_MAX ? UINT32_MAX : uint32_t(produced)) : 0;
        return s.file.setpos(begin) ? rc : -6;
    }
    if (rc == -3 || rc == -6) {
        *out = 0;
        s.file.setpos(begin + s.sample_size);  // the sample is skipped
        return rc;
    }
    *out = produced > UINT32_MAX ? UINT32_MAX : uint32_t(produced);
    return rc;
}

namespace {

// The bytes of a sample that a read gave, short of the whole: a read or a
// skip past them fails, as on the file.
struct ReadPart {
    const uint8_t *p;
    uint64_t got, at;
    bool read(uint8_t *dst, uint64_t n) {
        if (n > got - at) return false;
        if (n) std::memcpy(dst, p + at, std::size_t(n));
        at += n;
        return true;
    }
    bool skip(uint64_t n) {
        if (n > got - at) return false;
        at += n;
        return true;
    }
};

}  // namespace

namespace {

// nal_read_whole's sample that did not arrive whole.
[[gnu::noinline]] int32_t nal_read_part(Stream &s, uint8_t *dst, int32_t got) {
    const uint32_t n = s.sample_size;
    // What the conversion meets first in the bytes there are decides, as
    // when the units are read one by one.
    ReadPart part{dst, uint64_t(got), 0};
    uint64_t produced = 0;
    const Status st = nal::length_prefixed_stream(part, n, s.track.nal_length_size, nullptr, 0, &produced);
    s.file.setpos(int64_t(s.sample_pos) + n);  // the sample is passed over
    return st == Status::malformed ? -3 : -6;
}

}  // namespace

int32_t nal_read_whole(Stream &s, uint8_t *dst) {
    const uint32_t n = s.sample_size;
    const int32_t got = n > INT32_MAX ? 0 : s.file.read(dst, int32_t(n));
    return uint32_t(got) == n ? 0 : nal_read_part(s, dst, got);
}

int32_t nal_in_place(Stream &s, uint8_t *buf, uint32_t room, uint32_t *out) {
    std::size_t produced = 0;
    const uint32_t ls = s.track.nal_length_size;
    // With 4-byte lengths each start code takes its length's place and no
    // unit moves: one pass (the output never passes the input).
    const Status st = ls == 4 ? nal::length4_in_place(buf, s.sample_size, &produced)
                              : nal::length_prefixed_in_place(buf, s.sample_size, room, ls, &produced);
    if (st != Status::ok) {
        *out = 0;
        return -3;
    }
    *out = produced > UINT32_MAX ? UINT32_MAX : uint32_t(produced);
    return produced > room ? -4 : 0;
}

int32_t nal_check_stored(const Stream &s, const uint8_t *sample) {
    const uint32_t ls = s.track.nal_length_size;
    if (!s.nal_stored || ls < 1 || ls > 4) return 0;
    std::size_t produced = 0;
    const Status st = ls == 4 ? nal::length4_check(sample, s.sample_size)
                              : nal::length_prefixed(sample, s.sample_size, ls, nullptr, 0, &produced);
    return st == Status::ok ? 0 : -3;
}

}  // namespace kl::mp4

extern "C" KELOFF_API int32_t smp4fd_h264_frm_read(const keloff_io *io, keloff_fh file, uint8_t *buf, uint32_t size,
                                                   uint32_t capacity, uint32_t length_size, uint32_t *out) {
    if (!io || !out) return SMP4FD_ERR;
    *out = 0;
    kl::File f{io, file};
    const int64_t begin = f.pos();
    if (begin < 0) return SMP4FD_ERR_OPEN;
    kl::nal::FileSource src{f};
    uint64_t produced = 0;
    kl::Status st = kl::nal::length_prefixed_stream(src, size, length_size, buf, capacity, &produced);
    int32_t rc = st == kl::Status::ok ? (buf && produced > capacity ? SMP4FD_ERR_BUFFER : 0)
                 : st == kl::Status::io ? SMP4FD_ERR_OPEN
                                        : SMP4FD_ERR_NAL;
    const int64_t back = buf || rc != 0 ? begin + int64_t(size) : begin;
    if (!f.setpos(back) && rc == 0) rc = SMP4FD_ERR_OPEN;
    if (rc == 0 || rc == SMP4FD_ERR_BUFFER) *out = produced > UINT32_MAX ? UINT32_MAX : uint32_t(produced);
    return rc;
}

namespace kl::mp4 {

namespace {

int32_t sample_data(Stream &s, uint8_t *buf, uint32_t capacity, uint32_t *size, int64_t *time, int64_t *end) {
    // A time that cannot be given ends the stream here, before any byte is
    // read: every later sample lies after it.
    int64_t t0, t1;
    if (!sample_span(s, &t0, &t1)) return SMP4FD_ERR;
    int32_t rc = 0;
    uint32_t produced = s.sample_size;
    if (converts_nal(s)) {
        // Converted, a sample is never smaller than stored: with room for
        // it as stored it is read whole, else its lengths are read first.
        if (buf && s.sample_size <= capacity && s.sample_size <= INT32_MAX) {
            rc = nal_read_whole(s, buf);
            produced = 0;
            if (rc == 0) rc = nal_in_place(s, buf, capacity, &produced);
        } else {
            rc = nal_convert(s, buf, capacity, &produced);
        }
    } else if (buf) {
        if (s.sample_size <= capacity) {
            // Bytes missing, or a read callback that failed (-6): the
            // sample stays next either way.
            if (!s.file.read_exact(buf, int32_t(s.sample_size)))
                rc = s.file.failed() ? SMP4FD_ERR_OPEN : -1;
            else
                rc = nal_check_stored(s, buf);  // -3: passed over, as the conversion would
        } else {
            rc = s.file.skip(s.sample_size) ? -4 : -1;
        }
    }
    if (size) *size = produced;
    if (time) *time = t0;
    if (end) *end = t1;
    return rc;
}

// Whether the current sample is in the (rising) sync table: from the
// entry the last sample left off at, which frames read in order pass one
// at a time; found by bisection after a jump.
bool in_sync_table(Stream &s) {
    const uint32_t *v = s.track.sync, n = s.track.sync_count, x = s.sample;
    uint32_t &k = s.sync_next;  // kept as the first entry not below x
    const bool step = k < n && v[k] < x && (k + 1 == n || v[k + 1] >= x);
    if (k > n || (k > 0 && v[k - 1] >= x) || (k < n && v[k] < x && !step))
        k = uint32_t(std::lower_bound(v, v + n, x) - v);
    else if (step)
        ++k;
    return k < n && v[k] == x;
}

bool advance(Stream &s) {
    if (s.has_stsz && s.sample >= s.track.stsz.count) return false;
    if (s.chunk_left) --s.chunk_left;
    if (s.stts_left) --s.stts_left;
    if (s.ctts_left) --s.ctts_left;
    if (s.stts_delta)
        s.ticks = sat_add(s.ticks, s.stts_delta);
    else
        s.extra = sat_add(s.extra, s.sample_duration);
    ++s.sample;
    s.sample_pos += s.sample_size;
    s.description_changed = false;
    return true;
}

void release_stream(Stream *s) {
    tbl_close(s->stsc);
    tbl_close(s->stco);
    tbl_close(s->stts);
    tbl_close(s->stsz);
    tbl_close(s->ctts);
    kl::free(s->ctts_marks);
    kl::free(s->run_marks);
    kl::free(s->size_marks);
    kl::free(s->stts_marks);
    s->file.close();
    release_fragment(s->frag);
    release(s->track);
    clear_head(s);
    kl::free(s);
}

}  // namespace

Stream *new_stream(Ctx &c, uint32_t track, int32_t *err) {
    *err = SMP4FD_ERR_WALK;
    if (track >= c.track_count || c.tracks[track].timescale < 1) return nullptr;
    Stream *s = alloc_zeroed<Stream>();
    if (!s) {
        *err = SMP4FD_ERR_MEMORY;
        return nullptr;
    }
    set_head(s, SMP4FDS_TAG);
    s->io = c.io;
    s->file_ctx = &c;
    if (!copy_track(s->track, c.tracks[track])) {
        *err = SMP4FD_ERR_MEMORY;
        release_stream(s);
        return nullptr;
    }
    s->nal_convert = s->track.nal_length_size >= 1 && s->track.nal_length_size <= 4;
    return s;
}

Stream *open_stream(Ctx &c, uint32_t track, int32_t *err) {
    *err = SMP4FD_ERR_WALK;
    if (track >= c.track_count || c.tracks[track].stsc.pos == 0) return nullptr;
    if (c.fragmented) return open_piff(c, track, err);
    Stream *s = new_stream(c, track, err);
    if (!s) return nullptr;
    Track &t = s->track;
    s->has_stsz = t.constant_size == 0;
    if (!s->has_stsz) s->sample_size = t.constant_size;
    int32_t mode = c.fragmented && t.kind == SMP4FD_VIDEO ? KELOFF_OPEN_VIDEO : KELOFF_OPEN_STREAM;
    if (!s->file.open(&s->io, mode) || tbl_open(s->stco, &s->io, t.stco) != 0 ||
        tbl_open(s->stsc, &s->io, t.stsc) != 0 || tbl_open(s->stts, &s->io, t.stts) != 0 ||
        (s->has_stsz && tbl_open(s->stsz, &s->io, t.stsz) != 0) ||
        (t.ctts.count && tbl_open(s->ctts, &s->io, t.ctts) != 0)) {
        release_stream(s);
        return nullptr;
    }
    s->has_ctts = t.ctts.count > 0;
    s->sync_sorted = !t.sync || std::is_sorted(t.sync, t.sync + t.sync_count);
    stream_start(*s);
    *err = 0;
    return s;
}

void close_stream(Stream *s) { release_stream(s); }

bool table_end(Stream &s, uint64_t *ticks) {
    if (!s.table_end_known) {
        const Track &t = s.track;
        uint64_t sum = 0;
        for (uint32_t i = 0; i < t.stts.count; ++i) {
            uint32_t e[2];
            if (tbl_read(s.stts, e, i) != 0) return false;
            sum = sat_add(sum, uint64_t(e[0]) * e[1]);
        }
        if (s.next_stts < t.stts.count) tbl_seek(s.stts, s.next_stts);
        s.table_end = sum;
        s.table_end_known = true;
    }
    *ticks = s.table_end;
    return true;
}

Status enter_fragments(Stream &s) {
    uint64_t ticks;
    if (!table_end(s, &ticks)) return Status::io;
    Status st = start_piff(s);
    if (st != Status::ok) return st;
    s.frag.decode = ticks;
    s.fragmented = true;
    return Status::ok;
}

int32_t get_frm(Stream &s, uint8_t *buf, uint32_t capacity, uint32_t *size, int64_t *time, int64_t *end, bool keep) {
    if (s.fragmented) return get_frm_piff(s, buf, capacity, size, time, end, keep);
    if (size) *size = 0;
    if (s.need_position) {
        const Status found = locate_sample(s);
        if (found != Status::ok) {
            s.need_position = true;
            if (found != Status::end) return read_code(found);
            // Past the tables' last sample the fragments follow.
            if (s.track.mixed && s.sample >= s.track.stsz.count) {
                Status st = enter_fragments(s);
                if (st != Status::ok) return read_code(st);
                return get_frm_piff(s, buf, capacity, size, time, end, keep);
            }
            return SMP4FD_END;
        }
        s.need_position = false;
    }
    const bool plain = !converts_nal(s);
    if (keep && (!buf || s.sample_size > capacity)) {
        // A sample that cannot fit as stored cannot fit converted either:
        // its size is learned as a size query does, and it stays next. One
        // with a bad NAL length is passed over as a read would.
        int32_t rc = sample_data(s, nullptr, 0, size, time, end);
        if (rc == 0) return -4;
        if (rc == -3 && !advance(s)) rc = SMP4FD_END;
        s.reseek = true;
        s.need_position = true;
        return rc;
    }
    int32_t rc = sample_data(s, buf, capacity, size, time, end);
    if (!buf) return rc;  // size query: the next call reads the same sample
    if (keep && rc == -4) {
        // Its NAL units grew past the room: read again from its start.
        s.reseek = true;
        s.need_position = true;
        return rc;
    }
    if (rc == 0) {
        s.has_cto = true;
        s.cto = cto_hns(s, s.ctts_value);
        // Every sample is a sync sample without a sync table.
        const Track &t = s.track;
        s.has_key = !t.sync || s.sync_sorted;
        s.key = !t.sync || (s.sync_sorted && in_sync_table(s));
    }
    // A sample the NAL conversion could not use (-3, -6) is skipped like
    // one that did not fit: the file is already past it, so the state
    // moves on too. After a failed plain read (-1, or -6 when the read
    // callback failed) the same sample is located again.
    if (rc == 0 || rc == -4 || rc == -3 || (rc == -6 && !plain)) {
        if (!advance(s)) {
            s.need_position = true;
            return SMP4FD_END;
        }
    } else {
        s.reseek = true;
    }
    s.need_position = true;
    return rc;
}

// Walks the "stts" entries with the stream's own cursor, from the first or
// from the last checkpoint before the sample once a seek has made them, and
// puts it back where the stream was.
int32_t stts_gettime(Stream &s, uint32_t sample, int64_t *time) {
    Track &t = s.track;
    if (t.stts.count == 0 || tbl_seek(s.stts, 0) != 0) return -1;
    SttsMark m;
    const uint32_t from = stts_from_sample(s, sample, &m);
    uint64_t ticks = m.ticks, first = m.first;
    int32_t rc = -1;
    for (uint32_t i = from; i < t.stts.count; ++i) {
        uint32_t e[2];
        if (tbl_read(s.stts, e, i) != 0) break;
        if (first + e[0] > sample) {
            uint32_t delta = e[1] ? e[1] : 1;
            ticks = sat_add(ticks, (sample - first) * uint64_t(delta));
            rc = 0;
            break;
        }
        ticks = sat_add(ticks, uint64_t(e[0]) * e[1]);
        first += e[0];
    }
    if (s.next_stts < t.stts.count) tbl_seek(s.stts, s.next_stts);
    int64_t tm = 0;
    if (rc == 0 && !hns(ticks, t.timescale, 0, &tm)) rc = -1;
    if (rc == 0 && time) *time = tm;
    return rc;
}

namespace {

// Decode times of samples asked for in ascending order: one forward pass
// over "stts" through the stream's cursor. -1 for a sample the table does
// not reach.
struct SyncTimes {
    Stream &s;
    uint64_t ticks = 0, first = 0;
    uint32_t entry = 0, n = 0, delta = 0;
    bool have = false;

    int64_t at(uint32_t want) {
        const Track &t = s.track;
        for (;;) {
            if (!have) {
                uint32_t e[2];
                if (entry >= t.stts.count || tbl_read(s.stts, e, entry) != 0) return -1;
                n = e[0];
                delta = e[1];
                have = true;
            }
            if (first + n > want) {
                int64_t tm;
                return hns(sat_add(ticks, (want - first) * uint64_t(delta ? delta : 1)), t.timescale, 0, &tm) ? tm
                                                                                                             : -1;
            }
            ticks = sat_add(ticks, uint64_t(n) * delta);
            first += n;
            ++entry;
            have = false;
        }
    }
};

}  // namespace

int32_t idx_table(Stream &s, keloff_idx *buf, uint32_t capacity, uint32_t *bytes, uint32_t *count) {
    Track &t = s.track;
    if (t.kind != SMP4FD_VIDEO || !t.sync || t.sync_count == 0) return -2;
    uint64_t need = uint64_t(t.sync_count) * sizeof(keloff_idx);
    if (need > UINT32_MAX) return -2;
    if (bytes) *bytes = uint32_t(need);
    if (count) *count = t.sync_count;
    if (!buf) return 0;
    if (capacity < need) return -4;
    if (tbl_seek(s.stts, 0) != 0) return -1;
    const uint32_t n = t.sync_count;
    SyncTimes times{s};
    if (std::is_sorted(t.sync, t.sync + n)) {
        for (uint32_t i = 0; i < n; ++i) buf[i] = {t.sync[i], times.at(t.sync[i])};
    } else {
        // Out of order: the entries are sorted by sample number in the
        // caller's buffer (each carrying its position in the table), timed
        // in one pass, and put back in table order, so the cost stays
        // n log n whatever the order is.
        for (uint32_t i = 0; i < n; ++i) buf[i] = {t.sync[i], int64_t(i)};
        std::sort(buf, buf + n, [](const keloff_idx &a, const keloff_idx &b) { return a.frame < b.frame; });
        for (uint32_t k = 0; k < n; ++k) {
            const uint32_t position = uint32_t(buf[k].time);
            buf[k].time = times.at(buf[k].frame);
            buf[k].frame = position;
        }
        std::sort(buf, buf + n, [](const keloff_idx &a, const keloff_idx &b) { return a.frame < b.frame; });
        for (uint32_t i = 0; i < n; ++i) buf[i].frame = t.sync[i];
    }
    if (s.next_stts < t.stts.count) tbl_seek(s.stts, s.next_stts);
    return 0;
}

}  // namespace kl::mp4
