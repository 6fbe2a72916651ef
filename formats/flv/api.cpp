// Entry points of the FLV family: check the tag, validate, call in. The one
// place where the internal status becomes the family's return codes.
#include <cstring>

#include "core/alloc.h"
#include "core/checked.h"
#include "core/cursor.h"
#include "formats/flv/context.h"

using kl::Status;
using kl::flv::Ctx;
using kl::flv::Stream;

namespace {

constexpr int64_t kTailScan = 8192;  // bytes before the end searched for the last times

// Also runs on a half built context: create calls it for each failure after the allocation, and
// the zeroed memory stands in for the members not set yet. Streams opened from the context are not
// closed here; each one needs its own sflvds_close.
void destroy(Ctx *c) {
    for (sflvd_stream &s : c->streams) kl::free(s.format);
    kl::flv::clear_metadata(&c->meta);
    c->tags.release();
    kl::clear_head(c);
    kl::free(c);
}

// Only for failures of create's parse and stream setup. Status::end never gets here, since create
// handles it itself in both places, so the default stands for malformed data.
int32_t create_code(Status st) {
    switch (st) {
    case Status::nomem: return SFLVD_ERR_MEMORY;
    case Status::io: return SFLVD_ERR_OPEN;
    default: return SFLVD_ERR_FORMAT;
    }
}

// Streams are numbered in the order they are added, and a type already present is ignored. Callers
// pass only the audio or video type; anything that is not audio would count as video in the flags.
void add_stream(Ctx &c, uint8_t type) {
    for (uint32_t i = 0; i < c.stream_count; ++i)
        if (c.streams[i].tag_type == type) return;
    if (c.stream_count >= 2) return;
    c.streams[c.stream_count++].tag_type = type;
    (type == kl::flv::kAudio ? c.has_audio : c.has_video) = 1;
}

// The latest timestamp among the tags near the end of the file: from the
// last tag (found through the last PreviousTagSize when it agrees with the
// header it points at, else by resynchronising) and the ones before it in
// the same window, since the last tag may be a sequence end stamped earlier.
Status last_timestamp(const kl::File &f, int64_t size, int64_t floor, uint64_t *ts) {
    *ts = 0;
    // The window never reaches back before the first tag. With floor 13, a file of 5000 bytes is
    // scanned from 13 and one of 100000 bytes from 91808.
    int64_t from = size - kTailScan < floor ? floor : size - kTailScan;
    sflvd_tag t;
    Status st = kl::flv::scan_tag(f, from, size, &t);
    // The smallest tag takes 15 bytes (an 11 byte header and its 4 byte PreviousTagSize), so 8192
    // / 15 + 1 = 547 rounds cover a window full of empty tags and still bound the walk.
    for (int n = 0; st == Status::ok && n < int(kTailScan / 15) + 1; ++n) {
        // Script data (type 18) does not count towards the time. The maximum is kept, not the last
        // value, because timestamps near the end need not rise.
        if (t.type != 18 && t.timestamp > *ts) *ts = t.timestamp;
        st = kl::flv::read_tag_at(f, kl::flv::after(t), &t);
    }
    // Running out of tags or meeting a broken one is the normal end of the walk, and *ts keeps the
    // maximum so far (0 if no tag counted). Only a failed callback is passed on.
    return st == Status::io ? st : Status::ok;
}

// Reads the nine header bytes in sequence: three of signature, one of version, then the flags and
// the big-endian data offset. Fills first_tag and the declared streams, with only their types set;
// create configures them later.
Status parse(Ctx &c, const kl::File &f) {
    uint8_t sig[3];
    if (!f.read_exact(sig, 3)) return kl::flv::short_read(f);  // a file shorter than it: -1
    if (std::memcmp(sig, "FLV", 3) != 0) return Status::malformed;
    uint8_t h[6];
    // The version is read alone, so an unsupported one is reported as malformed even if the rest
    // of the header is absent. From here on a short read counts as io, unlike one in the
    // signature.
    if (!f.read_exact(h, 1)) return Status::io;
    if (h[0] != 1) return Status::malformed;
    if (!f.read_exact(h, 5)) return Status::io;
    uint8_t flags = h[0];
    uint32_t data_offset = kl::load_u32be(h + 1);
    // The four bytes are the PreviousTagSize that precedes the first tag: the usual offset of 9
    // gives 13. Widening before the addition keeps an offset near the 32-bit maximum from
    // wrapping.
    c.first_tag = uint64_t(data_offset) + 4;
    // Audio is added first, so it becomes stream 0 whenever both flags are set.
    if (flags & 4) add_stream(c, kl::flv::kAudio);
    if (flags & 1) add_stream(c, kl::flv::kVideo);
    if (c.stream_count == 0) {
        // No flags: the tags tell, within the window a declared stream's
        // first tag is looked for in (ten bytes that are no tag type, each
        // moving the look on by one, end it).
        int64_t p = 13;
        const int64_t end = p + int64_t(kl::flv::kFirstTagWindow);
        // Misses add up over the whole scan; a known tag in between does not reset them. The scan
        // also stops as soon as both types have been seen.
        for (int misses = 0; misses < 10 && c.stream_count < 2 && p < end;) {
            sflvd_tag t;
            Status st = kl::flv::read_tag_at(f, p, &t);
            if (st == Status::io) return st;
            // A tag that cannot be read ends the look without an error; the streams found so far
            // stand, possibly none.
            if (st != Status::ok) break;
            bool known = t.type == 8 || t.type == 9 || t.type == 18;
            if (t.type == 8 || t.type == 9) add_stream(c, t.type);
            if (!known) ++misses;
            p = known ? kl::flv::after(t) : p + 1;
        }
    }
    return Status::ok;
}

// Builds the context in stages: header, metadata, duration, stream setup, then the public info.
// The file opened here serves only this parse and is closed on each way out; every Stream later
// opens its own through the copied io.
Ctx *create(const keloff_io *io, const uint64_t *duration, sflvd_info *info, int32_t *err) {
    // Cleared before any check, so a failed create leaves zeros in it; it is filled only at the
    // very end.
    if (info) std::memset(info, 0, sizeof *info);
    if (!io || !io->open) {
        *err = SFLVD_ERR_OPEN;
        return nullptr;
    }
    kl::File f;
    if (!f.open(io, KELOFF_OPEN_HEADER)) {
        *err = SFLVD_ERR_OPEN;
        return nullptr;
    }
    Ctx *c = kl::alloc_zeroed<Ctx>();
    if (!c) {
        f.close();
        *err = SFLVD_ERR_MEMORY;
        return nullptr;
    }
    // The callback table is copied because open_stream uses it long after this call has returned.
    // The caller's struct may go, but the callbacks must stay valid.
    c->io = *io;
    // Has to come before the first possible fail, since destroy releases the tags.
    c->tags.init();
    // A null pointer and a given 0 mean the same: the duration is not known and is worked out
    // below.
    c->given_duration = duration ? *duration : 0;
    auto fail = [&](int32_t code) -> Ctx * {
        f.close();
        destroy(c);
        *err = code;
        return nullptr;
    };
    Status st = parse(*c, f);
    // Only the signature read can yield end here, when the file is too short to hold it.
    if (st == Status::end) return fail(SFLVD_ERR_HANDLE);
    if (st != Status::ok) return fail(create_code(st));
    // With neither stream in the file the result is null while the code is SFLVD_OK, so a caller
    // has to test the pointer and not just the code.
    if (c->stream_count == 0) return fail(SFLVD_OK);

    // The size first: it bounds what the metadata parse reads.
    int64_t size = f.size();
    if (size < 0) return fail(SFLVD_ERR_OPEN);
    c->file_size = uint64_t(size);
    // Malformed metadata is not fatal: only lack of memory and a failed callback stop the open,
    // and the duration then comes from one of the other sources.
    st = kl::flv::load_metadata(f, c->first_tag, c->file_size, &c->meta, &c->media_start, &c->tags);
    if (st == Status::nomem) return fail(SFLVD_ERR_MEMORY);
    if (st == Status::io) return fail(SFLVD_ERR_OPEN);
    // Keeps the subtraction below from wrapping: a start of 1200 in a file of 1000 bytes becomes
    // 1000, with a media size of 0.
    if (c->media_start > c->file_size) c->media_start = c->file_size;
    c->media_size = c->file_size - c->media_start;
    c->info.regions[0] = keloff_region{KELOFF_REGION_MEDIA, c->media_start, c->media_size};
    c->info.region_count = 1;

    // Duration: the caller's, else onMetaData's, else the last tag's time.
    double secs = c->meta.duration;
    // Durations are in units of 100 ns, so 12.5 seconds in the metadata become 125000000. A zero,
    // negative or NaN value fails the comparison and leads to the tail scan, whose timestamps are
    // taken over unscaled.
    if (c->given_duration)
        c->duration = c->given_duration;
    else if (secs > 0)
        c->duration = kl::flv::to_u64(secs * 10000000.0);
    else {
        uint64_t ts = 0;
        if (last_timestamp(f, size, int64_t(c->first_tag), &ts) == Status::io) return fail(SFLVD_ERR_OPEN);
        c->duration = ts;
    }

    // Each declared stream's configuration; a stream the flags declare but
    // whose tags never come is dropped while another remains.
    uint32_t kept = 0;
    // The configurations are built aside, so the declared types in c->streams stay readable while
    // a dropped stream lets the next one move up.
    sflvd_stream found[2];
    std::memset(found, 0, sizeof found);
    for (uint32_t i = 0; i < c->stream_count; ++i) {
        sflvd_stream &s = found[kept];
        s.tag_type = c->streams[i].tag_type;
        uint32_t codec = 0;
        // Gets the index the stream will have after dropping, not its declared one: if audio is
        // dropped, video is set up as stream 0.
        st = kl::flv::setup_stream(*c, s, f, int32_t(kept), &codec);
        if (st == Status::end) {
            // The slot is reused by the next declared stream, so whatever the setup left in it
            // must be released and cleared first.
            kl::free(s.format);
            std::memset(&s, 0, sizeof s);
            continue;
        }
        if (st != Status::ok) {
            // These buffers are not yet in c->streams, where destroy would find them, so they are
            // freed here.
            for (sflvd_stream &k : found) kl::free(k.format);
            return fail(create_code(st));
        }
        ++kept;
    }
    std::memset(c->streams, 0, sizeof c->streams);
    c->has_audio = c->has_video = 0;
    for (uint32_t i = 0; i < kept; ++i) {
        // The copy hands the format buffer over to the context; from here on destroy frees it, and
        // found must not.
        c->streams[i] = found[i];
        (found[i].tag_type == kl::flv::kAudio ? c->has_audio : c->has_video) = 1;
    }
    c->stream_count = kept;
    if (kept == 0) return fail(SFLVD_ERR_FORMAT);
    for (uint32_t i = 0; i < kept; ++i) {
        sflvd_stream &s = c->streams[i];
        // A stream's duration is raised to that of the file but never lowered, so it may stay
        // longer than the one reported in info.
        if (s.duration < c->duration) s.duration = c->duration;
        c->info.tag_type[i] = s.tag_type;
        c->info.codec_tag[i] = s.codec_tag;
    }
    c->info.stream_count = kept;
    c->info.has_audio = c->has_audio;
    c->info.has_video = c->has_video;
    c->info.duration = c->duration;
    c->info.index_capable = 1;
    f.close();
    // The tag goes on last, once no step that can fail remains.
    kl::set_head(c, SFLVD_TAG);
    if (info) *info = c->info;
    *err = SFLVD_OK;
    return c;
}

// Makes an independent reader on one stream, with its own file, keyframe index and format copy.
// The index must already be checked against stream_count. The result belongs to the caller and
// ends in close_stream.
Stream *open_stream(Ctx &c, int32_t index, int32_t *err) {
    Stream *s = kl::alloc_zeroed<Stream>();
    if (!s) {
        *err = SFLVD_ERR_MEMORY;
        return nullptr;
    }
    s->owner = &c;
    s->index = index;
    s->io = c.io;
    // Constructed before fail can run, since fail destroys it.
    sflvd_mblk_ctor(&s->keyframes, sizeof(kl::flv::KeyEntry));
    auto fail = [&](int32_t code) -> Stream * {
        s->file.close();
        sflvd_mblk_dtor(&s->keyframes);
        kl::free(s->rec.format);
        kl::free(s);
        *err = code;
        return nullptr;
    };
    const sflvd_stream &rec = c.streams[index];
    if (!s->file.open(&s->io, rec.tag_type == kl::flv::kVideo ? KELOFF_OPEN_VIDEO : KELOFF_OPEN_STREAM))
        return fail(SFLVD_ERR_OPEN);
    s->rec = rec;
    // The struct copy shares the context's format buffer. The pointer is cleared until a private
    // copy exists; otherwise fail or close_stream would free memory the context still owns.
    s->rec.format = nullptr;
    Status st = kl::flv::build_index(*s);
    if (st != Status::ok) return fail(st == Status::io ? SFLVD_ERR_OPEN : SFLVD_ERR_MEMORY);
    if (rec.format_size) {
        s->rec.format = static_cast<uint8_t *>(kl::alloc(rec.format_size));
        if (!s->rec.format) return fail(SFLVD_ERR_MEMORY);
        std::memcpy(s->rec.format, rec.format, rec.format_size);
    }
    if (kl::flv::restart(*s) != Status::ok) return fail(SFLVD_ERR_OPEN);
    // The value sflvds_frm_is_key gives right after opening.
    s->last_key = -2;
    kl::set_head(s, SFLVDS_TAG);
    *err = SFLVD_OK;
    return s;
}

// Releases only what open_stream made; the context and its format buffer are untouched. The head
// is cleared before the memory goes.
void close_stream(Stream *s) {
    sflvd_mblk_dtor(&s->keyframes);
    kl::free(s->rec.format);
    s->file.close();
    kl::clear_head(s);
    kl::free(s);
}

// *len is output only and is written even when an error follows. The buffer's size is not asked
// for, so a caller first passes a null buf to learn the length and then supplies at least that
// many bytes.
int32_t copy_format(const sflvd_stream &r, uint8_t *buf, uint32_t *len) {
    if (len) *len = r.format_size;
    if (!buf) return SFLVD_OK;
    // Pointer and size must agree: a buffer without a length, or a length without a buffer, is
    // refused before the copy.
    if ((r.format && r.format_size < 1) || (!r.format && r.format_size)) return SFLVD_ERR_FORMAT;
    if (r.format_size) std::memcpy(buf, r.format, r.format_size);
    return SFLVD_OK;
}

const sflvd_stream *stream_rec(void *handle, int32_t stream) {
    Ctx *c = kl::flv::ctx_of(handle);
    // The sign is tested before the cast, which would turn -1 into 4294967295.
    if (!c || stream < 0 || uint32_t(stream) >= c->stream_count) return nullptr;
    return &c->streams[stream];
}

}  // namespace

extern "C" {

KELOFF_API void *sflvd_create(const keloff_io *io, const uint64_t *duration, sflvd_info *info, int32_t *err) {
    int32_t e = 0;
    Ctx *c = create(io, duration, info, &e);
    if (err) *err = e;
    return c ? c->head.self : nullptr;
}

// The pointer leads into the context itself and is valid only until sflvd_delete.
KELOFF_API const keloff_tags *sflvd_get_tags(void *handle) {
    Ctx *c = kl::flv::ctx_of(handle);
    return c ? &c->tags : nullptr;
}

KELOFF_API const sflvd_metadata *sflvd_get_metadata(void *handle) {
    Ctx *c = kl::flv::ctx_of(handle);
    return c ? &c->meta : nullptr;
}

KELOFF_API void sflvd_delete(void *handle) {
    if (Ctx *c = kl::flv::ctx_of(handle)) destroy(c);
}

KELOFF_API int32_t sflvd_get_info(void *handle, sflvd_info *info) {
    Ctx *c = kl::flv::ctx_of(handle);
    if (!c || !info) return SFLVD_ERR_HANDLE;
    *info = c->info;
    return SFLVD_OK;
}

KELOFF_API int32_t sflvd_get_info_vid(void *handle, int32_t stream, sflvd_vid_info *out) {
    const sflvd_stream *r = stream_rec(handle, stream);
    if (!r || !out) return SFLVD_ERR_HANDLE;
    // The record's words are copied as the requested struct without looking at tag_type, so the
    // caller picks the video or audio form by the stream's type.
    std::memcpy(out, r->word, sizeof *out);
    return SFLVD_OK;
}

KELOFF_API int32_t sflvd_get_info_aud(void *handle, int32_t stream, sflvd_aud_info *out) {
    const sflvd_stream *r = stream_rec(handle, stream);
    if (!r || !out) return SFLVD_ERR_HANDLE;
    std::memcpy(out, r->word, sizeof *out);
    return SFLVD_OK;
}

KELOFF_API int32_t sflvd_get_format(void *handle, int32_t stream, uint8_t *buf, uint32_t *len) {
    const sflvd_stream *r = stream_rec(handle, stream);
    if (!r) return SFLVD_ERR_HANDLE;
    return copy_format(*r, buf, len);
}

KELOFF_API int32_t sflvd_get_idx_table(void *handle, int32_t stream, keloff_idx *table, uint32_t cap, uint32_t *bytes,
                                       uint32_t *count) {
    Ctx *c = kl::flv::ctx_of(handle);
    const sflvd_stream *r = stream_rec(handle, stream);
    if (!c || !r) return SFLVD_ERR_HANDLE;
    if (r->tag_type != kl::flv::kVideo) return SFLVD_ERR_NO_INDEX;
    int32_t err = 0;
    // A temporary stream is opened just to get its index, so each call opens the file and builds
    // the index again. With a stream already open, sflvds_get_idx_table spares that.
    Stream *s = open_stream(*c, stream, &err);
    if (!s) return err;
    int32_t rc = kl::flv::idx_table(*s, table, cap, bytes, count);
    close_stream(s);
    return rc;
}

KELOFF_API void *sflvds_open(void *handle, int32_t stream, int32_t *err) {
    Ctx *c = kl::flv::ctx_of(handle);
    if (!c || stream < 0 || uint32_t(stream) >= c->stream_count) return nullptr;
    int32_t e = 0;
    Stream *s = open_stream(*c, stream, &e);
    if (err) *err = e;
    return s;
}

KELOFF_API void sflvds_close(void *stream) {
    if (Stream *s = kl::flv::stream_of(stream)) close_stream(s);
}

KELOFF_API int32_t sflvds_get_frm(void *stream, uint8_t *buf, uint32_t cap, uint32_t *len, uint64_t *pts,
                                  uint64_t *next) {
    Stream *s = kl::flv::stream_of(stream);
    if (!s) return SFLVD_ERR_HANDLE;
    // Collected locally so that len may be null; otherwise it is written whatever the return code,
    // 0 if no length was set.
    uint32_t n = 0;
    int32_t rc = kl::flv::get_frm(*s, buf, cap, &n, pts, next);
    if (len) *len = n;
    return rc;
}

KELOFF_API int32_t sflvds_frm_is_key(void *stream) {
    Stream *s = kl::flv::stream_of(stream);
    if (!s) return SFLVD_ERR_HANDLE;
    return s->last_key;
}

KELOFF_API int32_t sflvds_seek(void *stream, const uint64_t *time_in, uint64_t *time_out, int32_t mode) {
    Stream *s = kl::flv::stream_of(stream);
    if (!s || mode < 0 || mode > 3) return SFLVD_ERR_HANDLE;
    uint64_t ignored = 0;
    // The caller may leave out time_out; the seek still gets a place to write the time it reached.
    return kl::flv::seek(*s, time_in, time_out ? time_out : &ignored, mode);
}

KELOFF_API int32_t sflvds_get_format(void *stream, uint8_t *buf, uint32_t *len) {
    Stream *s = kl::flv::stream_of(stream);
    if (!s) return SFLVD_ERR_HANDLE;
    return copy_format(s->rec, buf, len);
}

KELOFF_API int32_t sflvds_get_info_vid(void *stream, sflvd_vid_info *out) {
    Stream *s = kl::flv::stream_of(stream);
    if (!s || !out) return SFLVD_ERR_HANDLE;
    std::memcpy(out, s->rec.word, sizeof *out);
    return SFLVD_OK;
}

KELOFF_API int32_t sflvds_get_info_aud(void *stream, sflvd_aud_info *out) {
    Stream *s = kl::flv::stream_of(stream);
    if (!s || !out) return SFLVD_ERR_HANDLE;
    std::memcpy(out, s->rec.word, sizeof *out);
    return SFLVD_OK;
}

KELOFF_API int32_t sflvds_get_idx_table(void *stream, keloff_idx *table, uint32_t cap, uint32_t *bytes,
                                        uint32_t *count) {
    Stream *s = kl::flv::stream_of(stream);
    if (!s) return SFLVD_ERR_HANDLE;
    return kl::flv::idx_table(*s, table, cap, bytes, count);
}

KELOFF_API int32_t sflvd_tag_read(const keloff_io *io, keloff_fh handle, sflvd_tag *tag) {
    if (!io || !tag) return SFLVD_ERR_HANDLE;
    kl::File f{io, handle};
    // The tag is read at the handle's current position, so the caller places the handle
    // beforehand.
    int64_t p = f.pos();
    if (p < 0) return SFLVD_ERR_OPEN;
    Status st = kl::flv::read_tag_at(f, p, tag);
    return st == Status::ok ? SFLVD_OK : st == Status::io ? SFLVD_ERR_OPEN : SFLVD_ERR_FORMAT;
}

KELOFF_API int32_t sflvd_tag_next(const keloff_io *io, keloff_fh handle, const uint64_t *start, uint32_t type,
                                  int32_t max_tags, const uint64_t *end, sflvd_tag *tag) {
    // The signed test refuses an end of 0 as well as one too large for a signed 64-bit position.
    if (!io || !start || !end || !tag || int64_t(*end) < 1) return SFLVD_ERR_HANDLE;
    kl::File f{io, handle};
    bool cut = false;
    Status st = kl::flv::next_tag(f, int64_t(*start), uint8_t(type), max_tags, int64_t(*end), tag, &cut);
    if (st == Status::ok) return SFLVD_OK;
    // After any failure the handle is moved to *end. The result of that move is ignored; the code
    // returned is that of the search.
    f.setpos(int64_t(*end));
    // As the tag read says: -6 for a failed callback, -3 for a header the
    // file cuts short; -1 when no tag of the type comes before *end.
    if (st == Status::io) return SFLVD_ERR_OPEN;
    return cut || st == Status::malformed ? SFLVD_ERR_FORMAT : SFLVD_ERR_HANDLE;
}

KELOFF_API int32_t sflvd_metadata_init(const keloff_io *io, keloff_fh handle, uint64_t first_tag,
                                       sflvd_metadata *metadata, uint64_t *media_start) {
    if (!io || !metadata) return SFLVD_ERR_HANDLE;
    uint64_t ms = 0;
    kl::File f{io, handle};
    int64_t size = f.size();
    if (size < 0) return SFLVD_ERR_OPEN;
    Status st = kl::flv::load_metadata(f, first_tag, uint64_t(size), metadata, &ms);
    // Written on failure too, as 0 if the load did not get as far as setting it.
    if (media_start) *media_start = ms;
    switch (st) {
    case Status::ok: return SFLVD_OK;
    case Status::io: return SFLVD_ERR_OPEN;
    case Status::nomem: return SFLVD_ERR_MEMORY;
    default: return SFLVD_ERR_FORMAT;
    }
}

KELOFF_API void sflvd_metadata_deinit(sflvd_metadata *metadata) {
    // Releases what the metadata holds, not the struct, which stays the caller's.
    if (metadata) kl::flv::clear_metadata(metadata);
}

KELOFF_API int32_t sflvd_sh_init(sflvd_stream *stream, const keloff_io *io, keloff_fh handle, void *ctx, int32_t index,
                                 uint32_t *codec_out) {
    Ctx *c = kl::flv::ctx_of(ctx);
    if (!stream || !io || !c || index < 0 || index > 1) return SFLVD_ERR_HANDLE;
    Status st = kl::flv::setup_stream(*c, *stream, kl::File{io, handle}, index, codec_out);
    // Every failure other than a failed callback becomes SFLVD_ERR_HANDLE, lack of memory
    // included, unlike in sflvd_create.
    return st == Status::ok ? SFLVD_OK : st == Status::io ? SFLVD_ERR_OPEN : SFLVD_ERR_HANDLE;
}

KELOFF_API void sflvd_sh_upd(sflvd_stream *stream, uint32_t size) {
    // A running maximum: sizes 300, 900 and 500 in turn leave 900, if it started lower.
    if (stream && stream->word[2] < size) stream->word[2] = size;
}

KELOFF_API int32_t sh_video_avc_dec_cfg(sflvd_stream *stream, sflvd_rdbuf *rd, uint8_t *out, uint32_t *out_len,
                                        uint32_t, uint32_t *consumed) {
    if (!stream || !rd || !out_len || !rd->cur || rd->cur > rd->end) return SFLVD_ERR_HANDLE;
    uint32_t n = uint32_t(rd->end - rd->cur), used = 0, w = 0, h = 0;
    // Without an output buffer the dimensions are not requested either, and word[3] and word[4]
    // keep their values. out_len is required in both cases.
    Status st = kl::flv::config_to_annexb(0, rd->cur, n, out, out_len, &stream->nal_length_size, out ? &w : nullptr,
                                          out ? &h : nullptr, &used);
    if (st != Status::ok) return SFLVD_ERR_HANDLE;
    if (out) {
        stream->word[3] = w;
        stream->word[4] = h;
    }
    if (consumed) *consumed = used;
    return SFLVD_OK;
}

KELOFF_API int32_t sflvd_h263_read(sflvd_rdbuf *rd, sflvd_h263 *out) { return kl::flv::h263_read(rd, out); }
}
