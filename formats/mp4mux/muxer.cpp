// The MP4 muxer: tracks, frames into chunks, the sample tables in segmented
// element lists, and finishing the file.
#include <cstring>

#include "core/alloc.h"
#include "core/checked.h"
#include "core/fourcc.h"
#include "core/nal.h"
#include "formats/mp4mux/context.h"

namespace kl::mp4mux {

namespace {

namespace mb = kl::mblk;

bool put_u32(File &f, uint32_t v) {
    uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    return write_bytes(f, b, 4);
}

// A record through mblk::add (a new block), out of the frame path.
[[gnu::noinline, gnu::cold]] bool append_block(List &l, const void *rec) { return mb::add(&l, rec) != nullptr; }

// Appends one record of sizeof(T) bytes (the list's record size). While the
// last block has room the record goes straight in, with neither an
// allocation nor the division that finds a block's capacity; a full or
// missing block goes through mblk::add.
template <class T>
bool append(List &l, const T &rec) {
    constexpr uint32_t kRoom = mb::capacity(uint32_t(sizeof(T)));
    keloff_mblk_block *b = l.last;
    if (__builtin_expect(b && b->count < kRoom && l.total != UINT32_MAX && l.record_size == sizeof(T), 1)) {
        std::memcpy(mb::record(b, b->count, uint32_t(sizeof(T))), &rec, sizeof(T));
        ++b->count;
        ++l.total;
        return true;
    }
    return append_block(l, &rec);
}

// Takes back the record the last append added (its block stays, perhaps
// empty, and is reused by the next append).
void drop_last(List &l) {
    if (l.last && l.last->count) --l.last->count, --l.total;
}

void free_desc(smp4fm_desc &d) {
    kl::free(const_cast<uint8_t *>(d.config));
    for (uint32_t i = 0; i < 4; ++i) {
        kl::free(const_cast<uint8_t *>(d.sps[i]));
        kl::free(const_cast<uint8_t *>(d.pps[i]));
    }
    std::memset(&d, 0, sizeof d);
}

const uint8_t *dup(const uint8_t *p, uint32_t n, bool *ok) {
    if (!p || n == 0) return nullptr;
    auto *c = static_cast<uint8_t *>(kl::alloc(n));
    if (!c) {
        *ok = false;
        return nullptr;
    }
    std::memcpy(c, p, n);
    return c;
}

bool copy_desc(smp4fm_desc &dst, const smp4fm_desc &src) {
    dst = src;
    dst.config = nullptr;
    for (uint32_t i = 0; i < 4; ++i) dst.sps[i] = dst.pps[i] = nullptr;
    bool ok = true;
    dst.config = dup(src.config, src.config_len, &ok);
    if (!dst.config) dst.config_len = 0;  // a length without bytes writes no configuration
    for (uint32_t i = 0; i < 4 && i < src.sps_count; ++i) dst.sps[i] = dup(src.sps[i], src.sps_len[i], &ok);
    for (uint32_t i = 0; i < 4 && i < src.pps_count; ++i) dst.pps[i] = dup(src.pps[i], src.pps_len[i], &ok);
    if (!ok) free_desc(dst);
    return ok;
}

bool in(uint32_t v, std::initializer_list<uint32_t> set) {
    for (uint32_t x : set)
        if (v == x) return true;
    return false;
}

// The description checks of smp4fms_open.
bool acceptable(const smp4fm_desc &d) {
    const uint32_t t = d.media_type;
    if (!in(t, {102, 103, 104, 305, 306, 309, 310, 311, 321})) return false;
    if (d.chunk_capacity == 0) return false;
    if (t >= 300) {
        if (d.width < 1 || d.height < 1 || d.depth < 1) return false;
        if (t == 306 && (!d.config || d.config_len < 1 || (d.profile != 102 && d.profile != 103))) return false;
        return true;
    }
    if (d.width < 1 || d.height < 1 || d.depth < 1 || d.frame_rate < 1) return false;
    if (d.frame_rate > UINT32_MAX / 1000) return false;  // the timescale (rate x 1000) is 32 bits
    if (t == 103) return (d.profile == 0 || d.profile == 3) && in(d.level, {10, 20, 30, 40, 50, 60, 70});
    if (t == 104) {
        if (!in(d.profile, {66, 77, 88, 100, 110, 122, 144})) return false;
        if (!in(d.level, {10, 11, 12, 13, 20, 21, 22, 23, 30, 31, 32, 40, 41, 42, 50, 51})) return false;
        if (d.sps_count < 1 || d.sps_count > 4 || d.pps_count < 1 || d.pps_count > 4) return false;
        for (uint32_t i = 0; i < d.sps_count; ++i)
            if (!d.sps[i] || d.sps_len[i] < 1) return false;
        for (uint32_t i = 0; i < d.pps_count; ++i)
            if (!d.pps[i] || d.pps_len[i] < 1) return false;
        return d.sps_len[0] > 7;
    }
    if (t == 102) return d.config && d.config_len >= 1;
    return true;
}

void free_track(Track *t) {
    if (!t) return;
    mb::dtor(&t->sync);
    mb::dtor(&t->offsets);
    mb::dtor(&t->sizes);
    mb::dtor(&t->stsc);
    mb::dtor(&t->stts);
    mb::dtor(&t->ctts);
    free_desc(t->desc);
    kl::free(t->chunk);
    t->tag = 0;
    kl::free(t);
}

// Writes the buffered frames as one chunk: 0, -5 (a table could not grow)
// or -6 (the write failed). On failure the tables are as they were and the
// frames stay buffered.
[[gnu::noinline]] int32_t write_chunk(Track &t) {
    Muxer &m = *t.muxer;
    int64_t pos = m.file.pos();
    if (pos < 0) return SMP4FM_ERR_WRITE;
    uint64_t off = uint64_t(pos);
    const bool new_run = t.chunk_frames != t.run.frames;
    const Run run = {t.chunk_number, t.chunk_frames, 1};
    if (!append(t.offsets, off)) return SMP4FM_ERR_MEMORY;
    if (new_run && !append(t.stsc, run)) {
        drop_last(t.offsets);
        return SMP4FM_ERR_MEMORY;
    }
    if (!write_bytes(m.file, t.chunk, t.used)) {
        drop_last(t.offsets);
        if (new_run) drop_last(t.stsc);
        return SMP4FM_ERR_WRITE;
    }
    if (new_run) t.run = run;
    t.last_chunk_offset = off;
    t.media_bytes += t.used;
    t.used = 0;
    t.chunk_frames = 0;
    ++t.chunk_number;
    return 0;
}

// The bytes the next frame may take without the chunk being written first:
// what is left below the chunk size, or the whole buffer when it is empty.
uint32_t room(const Track &t) {
    if (t.used == 0) return t.capacity;
    return t.used < t.chunk_size ? t.chunk_size - t.used : 0;
}

// Where the first 00 00 00 01 beginning in [from, n - 4] begins, or n. A
// start code is a 01 with three zeros before it. Where the target has
// 16-byte vectors (SSE2, NEON), sixteen places are tested at once on four
// overlapping loads, so the bytes cost a few instructions per sixteen and
// nothing per 00 or 01 byte on the way; elsewhere memchr finds each 01 and
// the three bytes before it are looked at (a call and a mispredicted branch
// per 01, and compressed video has plenty of them).
uint32_t next_start_code(const uint8_t *p, uint32_t from, uint32_t n) {
    if (from > n || n - from < 4) return n;
    const uint8_t *q = p + from + 3, *const end = p + n;  // q: where the 01 of a code beginning at `from` is
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__SSE2__) || defined(__ARM_NEON))
    typedef uint8_t Bytes16 __attribute__((vector_size(16)));
    typedef uint64_t Words2 __attribute__((vector_size(16)));
    // The first place a start code's 01 is looked for among the sixteen at
    // `at`, from lane `first` on (the lanes before it were looked at), or 16.
    auto find = [](const uint8_t *at, uint32_t first) {
        Bytes16 one, z1, z2, z3;
        std::memcpy(&one, at, 16);
        std::memcpy(&z1, at - 1, 16);
        std::memcpy(&z2, at - 2, 16);
        std::memcpy(&z3, at - 3, 16);
        const Bytes16 hit = (Bytes16)((one == 1) & ((z1 | z2 | z3) == 0));
        const Words2 any = (Words2)hit;
        if ((any[0] | any[1]) == 0) return 16u;
        for (uint32_t k = first; k < 16; ++k)
            if (hit[k]) return k;
        return 16u;
    };
    for (; end - q >= 16; q += 16)
        if (uint32_t k = find(q, 0); k < 16) return uint32_t(q - p) + k - 3;
    // The last places: the sixteen that end the frame, when the frame holds
    // them and the three bytes before them.
    if (q < end && n >= 19) {
        const uint8_t *last = end - 16;
        const uint32_t k = find(last, uint32_t(q - last));
        return k < 16 ? uint32_t(last - p) + k - 3 : n;
    }
    for (; q < end; ++q)
        if (q[0] == 1 && q[-1] == 0 && q[-2] == 0 && q[-3] == 0) return uint32_t(q - p) - 3;
#else
    while (q < end) {
        const auto *one = static_cast<const uint8_t *>(std::memchr(q, 1, size_t(end - q)));
        if (!one) break;
        if (one[-1] == 0 && one[-2] == 0 && one[-3] == 0) return uint32_t(one - p) - 3;
        q = one + 1;
    }
#endif
    return n;
}

// Start codes to big-endian lengths in place; false when the frame does
// not begin with 00 00 00 01. Each unit runs to the next 00 00 00 01 (or
// the end).
bool to_lengths(uint8_t *p, uint32_t n) {
    if (n < 4 || p[0] || p[1] || p[2] || p[3] != 1) return false;
    for (uint32_t at = 0; at < n;) {
        const uint32_t next = next_start_code(p, at + 4, n);
        const uint32_t len = next - at - 4;
        p[at] = uint8_t(len >> 24);
        p[at + 1] = uint8_t(len >> 16);
        p[at + 2] = uint8_t(len >> 8);
        p[at + 3] = uint8_t(len);
        at = next;
    }
    return true;
}

void put_be32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// A frame time in the track's timescale, to the nearest tick: times that a
// demuxer truncated to 100 ns (a 1024-sample frame at 48 kHz is 213333.3)
// come back to their tick, so equal durations stay one time-to-sample run.
// False when the time has no tick count in 64 bits.
bool ticks(uint64_t time, uint32_t timescale, uint64_t *out) {
    const uint64_t second = 10000000;
    uint64_t whole = 0;
    return kl::mul(time / second, uint64_t(timescale), &whole) &&
           kl::add(whole, ((time % second) * timescale + second / 2) / second, out);
}

// A composition offset (100 ns) in ticks, toward zero as kl::mul_div
// gives it. Offsets under 2^32 (seven minutes) multiply in 64 bits and
// divide by the constant, which costs a multiplication instead of a
// division; they are every offset a real stream has.
int64_t offset_ticks(int64_t cto, uint32_t timescale) {
    // -(cto + 1) + 1: the size of a negative offset without a wrap (INT64_MIN too).
    const uint64_t magnitude = cto < 0 ? uint64_t(-(cto + 1)) + 1 : uint64_t(cto);
    if (magnitude >> 32) return kl::mul_div(cto, int64_t(timescale), 10000000);
    const int64_t q = int64_t(magnitude * timescale / 10000000);
    return cto < 0 ? -q : q;
}


}  // namespace

}  // namespace kl::mp4mux

using namespace kl::mp4mux;
using kl::fcc;

extern "C" {

KELOFF_API uint64_t smp4fm_time_scale(uint64_t t, uint64_t timescale) { return kl::mul_div_u64(t, timescale, 10000000); }
KELOFF_API uint32_t smp4fm_time_to_millisec(uint64_t t) { return uint32_t(t / 10000); }

KELOFF_API void *smp4fm_create(const keloff_io *io, const smp4fm_options *options, int32_t *err) {
    int32_t local;
    int32_t *e = err ? err : &local;
    *e = SMP4FM_ERR;
    if (!io || !io->open) return nullptr;
    Muxer *m = kl::alloc_zeroed<Muxer>();
    if (!m) return nullptr;
    m->io = *io;
    if (!m->file.open(&m->io, KELOFF_OPEN_WRITE)) {
        kl::free(m);
        return nullptr;
    }
    // "ftyp": isom / 0x200 / mp41 by default.
    uint8_t ftyp[16 + 4 * 8];
    uint32_t n;
    auto be = [](uint8_t *p, uint32_t v) {
        p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
    };
    auto le = [](uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); };
    if (!options || options->custom_ftyp == 0) {
        n = 20;
        be(ftyp, 20);
        std::memcpy(ftyp + 4, "ftypisom", 8);
        be(ftyp + 12, 0x200);
        std::memcpy(ftyp + 16, "mp41", 4);
    } else {
        uint32_t count = options->brand_count > 8 ? 8 : options->brand_count;
        n = 16 + 4 * count;
        be(ftyp, n);
        std::memcpy(ftyp + 4, "ftyp", 4);
        le(ftyp + 8, options->major_brand);
        be(ftyp + 12, options->minor_version);
        for (uint32_t i = 0; i < count; ++i) le(ftyp + 16 + 4 * i, options->brands[i]);
    }
    static const uint8_t wide[8] = {0, 0, 0, 8, 'w', 'i', 'd', 'e'};
    static const uint8_t mdat[8] = {0, 0, 0, 0, 'm', 'd', 'a', 't'};
    bool ok = write_bytes(m->file, ftyp, n) && write_bytes(m->file, wide, 8);
    int64_t at = ok ? m->file.pos() : -1;
    if (at < 0 || !write_bytes(m->file, mdat, 8)) {
        m->file.close();
        kl::free(m);
        return nullptr;
    }
    m->ftyp_size = n;
    m->mdat_pos = uint64_t(at);
    m->data_start = uint64_t(at) + 8;
    m->rotation = options ? options->rotation : 0;
    kl::set_head(m, SMP4FM_TAG);
    *e = 0;
    return m;
}

KELOFF_API void *smp4fms_open(void *muxer, const smp4fm_desc *d) {
    Muxer *m = muxer_of(muxer);
    if (!m || !d || m->finished || m->track_count >= SMP4FM_MAX_TRACKS || !acceptable(*d)) return nullptr;
    Track *t = kl::alloc_zeroed<Track>();
    if (!t) return nullptr;
    t->muxer = m;
    t->chunk = static_cast<uint8_t *>(kl::alloc(d->chunk_capacity));
    if (!t->chunk || !copy_desc(t->desc, *d)) {
        free_track(t);
        return nullptr;
    }
    t->capacity = t->chunk_size = d->chunk_capacity;
    const bool video = d->media_type < 300;
    t->timescale = video ? d->frame_rate * 1000 : d->width;
    t->handler = video ? fcc("vide") : fcc("soun");
    t->sample = t->chunk_number = 1;
    t->run = {1, 0, 1};
    mb::ctor(&t->sync, 4);
    mb::ctor(&t->offsets, 8);
    mb::ctor(&t->sizes, 4);
    mb::ctor(&t->stsc, 12);
    mb::ctor(&t->stts, 8);
    mb::ctor(&t->ctts, 8);
    t->index = m->track_count;
    t->track_id = m->track_count + 1;
    t->tag = SMP4FMS_TAG;
    m->tracks[m->track_count++] = t;
    return t;
}

namespace {

int32_t put_frame(Track *t, const uint8_t *data, uint32_t size, const uint64_t *time, int32_t key, int64_t cto) {
    if (!t || t->muxer->finished || (!data && size)) return SMP4FM_ERR_HANDLE;
    if (!time) return SMP4FM_ERR;
    // The composition offset in ticks, as a "ctts" entry holds it.
    const int64_t cto_ticks = cto ? offset_ticks(cto, t->timescale) : 0;
    if (cto_ticks < INT32_MIN || cto_ticks > INT32_MAX) return SMP4FM_ERR;
    if (size > t->capacity) return SMP4FM_ERR_SIZE;
    // A frame the caller read into the free part of the chunk buffer
    // (smp4fms_frm_buffer) is taken where it lies; the buffer was made room
    // for it then, so the chunk is not written now.
    uint8_t *dst = t->chunk + t->used;
    const bool in_place = data == dst && size;
    if (in_place && size > t->capacity - t->used) return SMP4FM_ERR_SIZE;
    // AVC: a start-code frame begins with one; a frame in length form has
    // whole length fields (checked before anything of the track changes).
    const bool avc = t->desc.media_type == 104;
    // In length form the lengths are walked as a reader walks them: a frame
    // whose last length field has no byte after it is refused (a reader
    // refuses it as cut short), as is an empty one (no unit at all, as a
    // start-code frame without its first start code); a length that runs
    // past the frame's end is cut to it, which is how a reader takes it and
    // how that last unit would be written from start-code form.
    std::size_t overlong = size;
    if (avc && t->nal_lengths) {
        if (size == 0 || kl::nal::length4_check(data, size, &overlong) != kl::Status::ok) return SMP4FM_ERR;
    } else if (avc && (size < 4 || data[0] || data[1] || data[2] || data[3] != 1)) {
        return SMP4FM_ERR;
    }
    if (!in_place && size > room(*t)) {
        int32_t rc = write_chunk(*t);
        if (rc != 0) return rc;
        dst = t->chunk;
    }
    // The table appends come first and are taken back together, so a frame
    // refused with -5 leaves the track as it was and later frames still
    // line up with the tables. Deltas come from the times converted one by
    // one, so they never drift.
    // A time with no tick count, a step longer than a time-to-sample delta
    // holds, or a duration past 64 bits is refused like a missing time:
    // wrapped, it would corrupt the tables of every frame after it.
    uint64_t now = 0, step = 0, duration = t->duration;
    if (!ticks(*time, t->timescale, &now)) return SMP4FM_ERR;
    if (t->frames >= 1) {
        step = *time > t->prev_time ? *time - t->prev_time : 0;
        if (now > t->prev_ticks && now - t->prev_ticks > UINT32_MAX) return SMP4FM_ERR;
        if (!kl::add(duration, step, &duration)) return SMP4FM_ERR;
    }
    Tts tts = t->tts;
    bool run_ended = false;
    if (t->frames >= 1) {
        uint32_t delta = now > t->prev_ticks ? uint32_t(now - t->prev_ticks) : 0;
        if (t->frames == 1) {
            tts = {1, delta};
        } else if (delta == tts.delta) {
            ++tts.count;
        } else {
            if (!append(t->stts, t->tts)) return SMP4FM_ERR_MEMORY;
            run_ended = true;
            tts = {1, delta};
        }
    }
    const bool sync = key && t->handler == fcc("vide");
    if (sync && !append(t->sync, t->sample)) {
        if (run_ended) drop_last(t->stts);
        return SMP4FM_ERR_MEMORY;
    }
    if (!append(t->sizes, size)) {
        if (sync) drop_last(t->sync);
        if (run_ended) drop_last(t->stts);
        return SMP4FM_ERR_MEMORY;
    }
    // Composition offsets: nothing is kept until a frame has one.
    Cts cts = t->cts;
    if (t->has_cts || cto_ticks != 0) {
        if (!t->has_cts) cts = {t->frames, 0};
        if (cts.offset == int32_t(cto_ticks)) {
            ++cts.count;
        } else {
            if (cts.count && !append(t->ctts, cts)) {
                drop_last(t->sizes);
                if (sync) drop_last(t->sync);
                if (run_ended) drop_last(t->stts);
                return SMP4FM_ERR_MEMORY;
            }
            cts = {1, int32_t(cto_ticks)};
        }
        t->has_cts = true;
        t->cts = cts;
        if (cto_ticks < 0) t->cts_negative = true;
    }
    ++t->chunk_frames;
    if (size && !in_place) std::memmove(dst, data, size);
    if (avc && !t->nal_lengths) to_lengths(dst, size);
    if (overlong < size) put_be32(dst + overlong, uint32_t(size - overlong - 4));
    t->used += size;
    t->tts = tts;
    if (t->frames >= 1) {
        t->last_dt = step;
        t->duration = duration;
    }
    t->window_bytes += size;
    if (*time >= t->window_end) {
        if (t->window_bytes > t->largest_window) t->largest_window = t->window_bytes;
        t->window_bytes = 0;
        t->window_end = kl::sat_add(*time, 10000000);
    }
    if (size > t->largest_frame) t->largest_frame = size;
    t->total_bytes += size;
    t->last_size = size;
    ++t->sample;
    ++t->frames;
    t->prev_time = *time;
    t->prev_ticks = now;
    return 0;
}

}  // namespace

KELOFF_API int32_t smp4fms_put_frm(void *track, const uint8_t *data, uint32_t size, const uint64_t *time, int32_t key) {
    return put_frame(track_of(track), data, size, time, key, 0);
}

KELOFF_API int32_t smp4fms_put_frm_cto(void *track, const uint8_t *data, uint32_t size, const uint64_t *time,
                                       int32_t key, int64_t cto) {
    return put_frame(track_of(track), data, size, time, key, cto);
}

KELOFF_API int32_t smp4fms_set_edit(void *track, int64_t media_start, int64_t delay) {
    Track *t = track_of(track);
    if (!t || t->muxer->finished) return SMP4FM_ERR_HANDLE;
    if (media_start < 0 || delay < 0) return SMP4FM_ERR;
    // Both end up as 32-bit fields (movie milliseconds, media ticks). The
    // media time is rounded up to a tick: a time read from a file in 100 ns
    // (rounded down from its ticks) gives those ticks back.
    uint64_t product;
    if (!kl::mul(uint64_t(media_start), uint64_t(t->timescale), &product)) return SMP4FM_ERR;
    const uint64_t ticks = product / 10000000 + (product % 10000000 ? 1 : 0);
    if (uint64_t(delay) / 10000 > UINT32_MAX || ticks > INT32_MAX) return SMP4FM_ERR;
    t->edit_media_ticks = uint32_t(ticks);
    t->edit_media_start = uint64_t(media_start);
    t->edit_delay = uint64_t(delay);
    return SMP4FM_OK;
}

KELOFF_API int32_t smp4fms_set_chunk_size(void *track, uint32_t bytes) {
    Track *t = track_of(track);
    if (!t || t->muxer->finished) return SMP4FM_ERR_HANDLE;
    t->chunk_size = bytes == 0 || bytes > t->capacity ? t->capacity : bytes;
    return SMP4FM_OK;
}

KELOFF_API int32_t smp4fms_set_nal_lengths(void *track, uint32_t length_size) {
    Track *t = track_of(track);
    if (!t || t->muxer->finished) return SMP4FM_ERR_HANDLE;
    if (t->desc.media_type != 104 || (length_size != 0 && length_size != 4) || t->frames != 0) return SMP4FM_ERR;
    t->nal_lengths = length_size;
    return SMP4FM_OK;
}

KELOFF_API int32_t smp4fms_frm_buffer(void *track, uint32_t need, uint8_t **at, uint32_t *free_bytes) {
    Track *t = track_of(track);
    if (!t || t->muxer->finished) return SMP4FM_ERR_HANDLE;
    if (!at || !free_bytes) return SMP4FM_ERR;
    if (need > t->capacity) return SMP4FM_ERR_SIZE;
    uint32_t n = room(*t);
    if (need > n) {
        int32_t rc = write_chunk(*t);
        if (rc != 0) return rc;
        n = t->capacity;
    }
    *at = t->chunk + t->used;
    *free_bytes = n;
    return SMP4FM_OK;
}

KELOFF_API void smp4fms_close(void *) {}

KELOFF_API int32_t smp4fm_status(void *muxer, uint64_t *size) {
    Muxer *m = muxer_of(muxer);
    if (!m || !size || m->finished) return -1;
    uint64_t media = 0;
    bool any = false;
    for (uint32_t i = 0; i < m->track_count; ++i) {
        media += m->tracks[i]->media_bytes + m->tracks[i]->used;
        any |= m->tracks[i]->frames > 0;
    }
    // "ftyp", "wide" (or the large "mdat" header that takes its place), the
    // "mdat" header, the media, and "moov" with the entries that finishing
    // adds; a file without frames is left without "moov".
    *size = m->ftyp_size + 8 + 8 + media + (any ? moov_size(*m) : 0);
    return 0;
}

namespace {

// Finishes the file: the last time-to-sample and composition runs, the
// buffered chunks, "moov", the "mdat" size. 0, or the code of the first
// failure, where finishing stopped: -2 no track holds a frame (nothing is
// written), -5 a table could not grow, -6 a write failed.
int32_t finish(Muxer &m) {
    bool any = false;
    for (uint32_t i = 0; i < m.track_count; ++i) any |= m.tracks[i]->frames > 0;
    if (!any) return SMP4FM_ERR;
    int32_t rc = 0;
    for (uint32_t i = 0; rc == 0 && i < m.track_count; ++i) {
        Track &t = *m.tracks[i];
        // The last frame takes the duration of the one before it. A track
        // without frames keeps empty tables; a chunk of empty frames is
        // still a chunk.
        if (t.frames > 0) {
            ++t.tts.count;
            t.duration = kl::sat_add(t.duration, t.last_dt);  // the durations then add up to the tables'
            if (!append(t.stts, t.tts)) rc = SMP4FM_ERR_MEMORY;
            if (rc == 0 && t.has_cts && t.cts.count) {
                if (!append(t.ctts, t.cts)) rc = SMP4FM_ERR_MEMORY;
                t.cts.count = 0;  // now in the list
            }
        }
        if (rc == 0 && t.chunk_frames != 0) rc = write_chunk(t);
        if (t.duration >= m.duration) {  // the longest track sets the movie's duration and timescale
            m.duration = t.duration;
            m.timescale = t.timescale;
        }
        uint64_t seconds = t.duration / 10000000;
        t.avg_bitrate = seconds ? uint32_t(t.total_bytes * 8 / seconds) : 0;
        t.max_bitrate = uint32_t(t.largest_window * 8);
        t.buffer_size = t.largest_frame;
    }
    if (rc == 0) rc = write_moov(m);
    if (rc != 0) return rc;
    uint64_t media = 0;
    for (uint32_t i = 0; i < m.track_count; ++i) media += m.tracks[i]->media_bytes;
    uint64_t total = media + 8;
    if (total <= 0xFFFFFFFFu)
        return m.file.setpos(int64_t(m.mdat_pos)) && put_u32(m.file, uint32_t(total)) ? 0 : SMP4FM_ERR_WRITE;
    if (m.mdat_pos <= 8) return SMP4FM_ERR_WRITE;  // no room before the header for the large one
    // The 16-byte header takes the place of "wide" and the 8-byte one.
    uint8_t h[16] = {0, 0, 0, 1, 'm', 'd', 'a', 't'};
    uint64_t big = media + 16;
    for (int k = 0; k < 8; ++k) h[8 + k] = uint8_t(big >> (56 - 8 * k));
    return m.file.setpos(int64_t(m.mdat_pos - 8)) && write_bytes(m.file, h, 16) ? 0 : SMP4FM_ERR_WRITE;
}

}  // namespace

KELOFF_API int32_t smp4fm_finish(void *muxer) {
    Muxer *m = muxer_of(muxer);
    if (!m) return SMP4FM_ERR_HANDLE;
    if (!m->finished) {
        m->finish_rc = finish(*m);
        m->finished = true;
    }
    return m->finish_rc;
}

KELOFF_API void smp4fm_delete(void *muxer) {
    Muxer *m = muxer_of(muxer);
    if (!m) return;
    // A file that cannot be finished keeps what was written
    // (smp4fm_finish tells how finishing went).
    if (!m->finished) (void)finish(*m);
    for (uint32_t i = 0; i < m->track_count; ++i) free_track(m->tracks[i]);
    m->file.close();
    kl::clear_head(m);
    kl::free(m);
}
}
