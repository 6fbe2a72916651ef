// A stream of an AVI file: its clock, open and close, frame delivery and the
// four seek modes.
#include <cstring>

#include "core/alloc.h"
#include "core/checked.h"
#include "core/cursor.h"
#include "formats/avi/context.h"

namespace kl::avi {

namespace {

constexpr uint32_t kScanSeekChunks = 502;

int32_t code_of(Status st) {
    switch (st) {
    case Status::ok: return 0;
    case Status::end:
    case Status::malformed: return 1;
    case Status::io: return SAVID_ERR_IO;
    case Status::nomem: return SAVID_ERR_MEMORY;
    }
    return SAVID_ERR_IO;
}

bool odml_positioned(const Stream &s) { return s.file->odml && s.file->index_mode != SAVID_INDEX_FULL; }

void clock_set(Stream &s, uint64_t units) {
    s.play.units = units;
    s.play.start = s.play.next = units_time(s, units);
}

}  // namespace

void clock_init(const Stream &s, FrmTime &t) {
    t = FrmTime{};
    bool audio = s.strh.type == fcc("auds");
    if (audio && s.strf_size >= 12) t.bytes_per_sec = load_u32le(s.strf + 8);
    t.per_chunk = !audio || (s.strh.sample_size == 0 && s.strh.scale > 1);
    t.frame_dur = s.strh.rate ? float(s.strh.scale) * 1e7f / float(s.strh.rate)
                              : float(s.file->avih[kUsecPerFrame]) * 10.0f;
}

// An empty video chunk is a dropped frame and takes its time; an empty
// audio chunk holds no samples and takes none.
uint64_t units_of(const Stream &s, uint32_t chunk_size) {
    if (s.play.per_chunk || !s.play.bytes_per_sec) return s.type == SAVID_TYPE_AUDIO && chunk_size == 0 ? 0 : 1;
    return chunk_size;
}

namespace {

// The time of `units` chunks or bytes after a stream start `start` (in the
// stream's scale / rate units): one conversion, so the sum is exact.
uint64_t clock_time(const Stream &s, uint64_t units, uint64_t start) {
    if (s.play.per_chunk || !s.play.bytes_per_sec) {
        if (s.strh.rate) return mul_div_u64(sat_add(units, start), uint64_t(s.strh.scale) * uint64_t(kSecond), s.strh.rate);
        return sat_mul(sat_add(units, start), uint64_t(s.file->avih[kUsecPerFrame]) * 10);
    }
    // Samples of sample_size bytes, each scale / rate seconds long: exact
    // where nAvgBytesPerSec is rounded (ADPCM blocks).
    if (s.strh.sample_size && s.strh.rate)
        return mul_div_u64(sat_add(units, sat_mul(start, s.strh.sample_size)), uint64_t(s.strh.scale) * uint64_t(kSecond),
                           uint64_t(s.strh.sample_size) * s.strh.rate);
    uint64_t t = mul_div_u64(units, uint64_t(kSecond), s.play.bytes_per_sec);
    if (start && s.strh.rate) t = sat_add(t, mul_div_u64(start, uint64_t(s.strh.scale) * uint64_t(kSecond), s.strh.rate));
    return t;
}

}  // namespace

// The stream's clock begins at its strh start (a stream that starts after
// the others: audio delayed against the video).
uint64_t units_time(const Stream &s, uint64_t units) { return clock_time(s, units, s.strh.start); }

uint64_t units_span(const Stream &s, uint64_t units) { return clock_time(s, units, 0); }

void clock_advance(const Stream &s, FrmTime &t, uint32_t chunk_size) {
    t.start = units_time(s, t.units);
    t.units += units_of(s, chunk_size);
    t.next = units_time(s, t.units);
}

Stream *open_stream(Ctx &c, uint32_t n, int32_t *err) {
    Stream &s = *c.streams[n];
    if (s.opened) {
        *err = SAVID_ERR_NOT_OPEN;
        return nullptr;
    }
    clock_init(s, s.play);
    if (s.type == SAVID_TYPE_AUDIO && s.media_type == 306) s.play.per_chunk = 1;
    s.need_next = 1;
    s.latest_end = 0;
    s.scan_flag = 0;
    if (!s.fh.open(&c.io, s.type == SAVID_TYPE_VIDEO ? KELOFF_OPEN_VIDEO : KELOFF_OPEN_STREAM, 1)) {
        *err = SAVID_ERR_IO;
        return nullptr;
    }
    Status st = index_open(s);
    if (st == Status::ok) st = s.indx.ops->build(s);
    if (st != Status::ok) {
        *err = st == Status::nomem ? SAVID_ERR_MEMORY : SAVID_ERR_IO;
        index_close(s);
        s.fh.close();
        return nullptr;
    }
    if (s.indx.duration > c.info.duration) c.info.duration = s.indx.duration;
    set_head(&s, SAVIDS_TAG);
    s.opened = 1;
    *err = 0;
    return &s;
}

void close_stream(Stream &s) {
    index_close(s);
    s.fh.close();
    s.opened = 0;
    kl::free(s.table);
    s.table = nullptr;
    s.table_count = 0;
    // The record keeps its tag: a closed stream answers "not open".
}

int32_t get_frm(Stream &s, uint8_t *buf, uint32_t cap, uint32_t *len, int64_t *start, int64_t *end) {
    s.scan_flag = 0;
    *len = 0;
    // A stream without chunk ids (neither audio, video nor DRM) holds no
    // frames: nothing is read to find that out.
    if (s.ids.count == 0) return 1;
    if (s.need_next) {
        s.need_next = 0;
        // Once an index has run out the stream goes on scanning, until a
        // seek puts it back on the index.
        Status st = s.indx.fallback_on ? Status::end : s.indx.ops->next(s, &s.cur);
        if (st != Status::ok && !is_hard_failure(st) && s.indx.kind <= 1) st = scan_next(s, &s.cur);
        // A walk that stopped after a read callback failed on one of the
        // stream's handles has not seen the end of the stream.
        if (st == Status::end && (s.fh.failed() || s.indx.ifh.failed())) st = Status::io;
        if (st != Status::ok) {
            s.need_next = 1;
            return code_of(st);
        }
    }
    uint32_t size = s.cur.size;
    if (!buf) {
        *len = size;
        if (start) *start = 0;
        if (end) *end = 0;
        return 0;
    }
    s.need_next = 1;
    int32_t rc = 0;
    uint64_t skip = 0;
    if (size > 0) {
        uint64_t padded = uint64_t(size) + (size & 1);
        if (!odml_positioned(s)) {
            MoviSeg *m = segment_of(s, uint64_t(s.cur_data));
            if (m && uint64_t(s.cur_data) + padded > m->end) padded = m->end - uint64_t(s.cur_data);
        }
        if (cap >= size) {
            if (padded < size || uint64_t(s.cur_data) + size > s.file_size) {
                // Cut off by the end of its movi list or of the file.
                return 1;
            }
            if (!s.fh.read_exact(buf, int32_t(size))) return SAVID_ERR_IO;
            skip = padded - size;
        } else {
            rc = SAVID_ERR_BUFFER;
            if (padded < 1) {
                *len = size;
                return rc;
            }
            skip = padded;
        }
        // A skip that fails is an I/O failure, not the stream's end.
        if (skip && !odml_positioned(s) && !s.fh.skip(int64_t(skip))) return SAVID_ERR_IO;
        if (rc == SAVID_ERR_BUFFER && odml_positioned(s)) {
            // Nothing to skip: the next chunk is positioned by the index.
        }
    }
    clock_advance(s, s.play, size);
    if (start) *start = int64_t(s.play.start);
    if (end) *end = int64_t(s.play.next);
    if (s.play.next > s.latest_end) s.latest_end = s.play.next;
    uint32_t padded = padded_size32(size);
    if (padded > s.max_chunk) s.max_chunk = padded;
    *len = size;
    return rc;
}

namespace {

// Mode 1 without an index: scan for the next key frame, leaving it pending.
int32_t scan_seek(Stream &s, const int64_t *in, int64_t *out) {
    s.scan_flag = 1;
    for (uint32_t i = 0; i < kScanSeekChunks; ++i) {
        savid_chunk_hdr h;
        Status st = s.indx.ops->next(s, &h);
        if (st != Status::ok) {
            s.scan_flag = 0;
            return is_hard_failure(st) ? code_of(st) : SAVID_ERR_UNAVAILABLE;
        }
        uint64_t before = s.play.units;
        uint64_t t = units_time(s, before);
        if (s.indx.key_hint && (!in || int64_t(t) >= *in)) {
            s.cur = h;
            s.need_next = 0;
            clock_set(s, before);
            if (out) *out = int64_t(t);
            return 0;
        }
        s.play.units += units_of(s, h.size);
    }
    s.scan_flag = 0;
    return SAVID_ERR_UNAVAILABLE;
}

int32_t rewind(Stream &s, int64_t *out) {
    if (s.indx.ops->build(s) != Status::ok) return SAVID_ERR_NOT_OPEN;
    clock_set(s, 0);
    if (out) *out = int64_t(s.play.start);
    return 0;
}

// A failed seek is -2; a failed callback or running out of memory on the
// way says so.
int32_t done(Stream &s, Status st, int64_t result, int64_t *out) {
    if (st == Status::nomem) return SAVID_ERR_MEMORY;
    if (st == Status::io) return SAVID_ERR_IO;
    if (st != Status::ok) return SAVID_ERR_NOT_OPEN;
    (void)result;
    if (out) *out = int64_t(s.play.start);
    return 0;
}

}  // namespace

int32_t seek(Stream &s, const int64_t *in, int64_t *out, int32_t mode) {
    s.need_next = 1;
    if (mode < 0 || mode > 3) return SAVID_ERR_NOT_OPEN;
    const Ops &o = *s.indx.ops;
    int64_t r = 0;
    Status st;
    switch (mode) {
    case 0:
        if (!in) return SAVID_ERR_HANDLE;
        if (!o.seek) return SAVID_ERR_UNAVAILABLE;
        if (*in == 0) return rewind(s, out);
        return done(s, o.seek(s, *in < 0 ? 0 : *in, &r), r, out);
    case 1:
        if (s.indx.strategy == kNoidx) return scan_seek(s, in, out);
        if (!o.seek_next) return SAVID_ERR_UNAVAILABLE;
        if (in) {
            st = o.seek(s, *in < 0 ? 0 : *in, &r);
            if (st != Status::ok) return done(s, st, 0, out);
            int64_t t = *in;
            if ((s.type == SAVID_TYPE_VIDEO || s.type == SAVID_TYPE_DRM) &&
                s.file->index_mode != SAVID_INDEX_SEEK_ONLY)
                t = int64_t(s.play.next) + 1;
            return done(s, o.seek_next(s, t, &r), r, out);
        }
        if (!s.play.per_chunk) return SAVID_ERR_HANDLE;
        return done(s, o.seek_next(s, int64_t(s.play.next), &r), r, out);
    case 2: {
        if (!o.seek_prev) return SAVID_ERR_UNAVAILABLE;
        int64_t t;
        if (in) {
            t = *in;
        } else {
            if (s.play.units == 0) return SAVID_ERR_NOT_OPEN;
            t = int64_t(s.play.start) - 1;
        }
        return done(s, o.seek_prev(s, t, &r), r, out);
    }
    default: {
        if (!in) return SAVID_ERR_HANDLE;
        if (!o.seek) return SAVID_ERR_UNAVAILABLE;
        if (*in == 0) return rewind(s, out);
        int64_t t = *in < 0 ? 0 : *in;
        int64_t a = 0;
        st = o.seek(s, t, &a);
        if (st != Status::ok) return done(s, st, 0, out);
        if (!o.seek_next) return done(s, Status::ok, a, out);
        // Remember where A left the stream, to come back to it.
        WalkPos keep = s.indx.play;
        FrmTime clock = s.play;
        int64_t b = 0;
        st = o.seek_next(s, t, &b);
        if (st != Status::ok || t - a < b - t) {
            s.indx.play = keep;
            s.indx.fallback_on = false;
            s.play = clock;
            if (is_hard_failure(st)) return done(s, st, 0, out);
        }
        return done(s, Status::ok, 0, out);
    }
    }
}

}  // namespace kl::avi
