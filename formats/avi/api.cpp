// Entry points of the AVI family: check the tag, validate, call in.
#include <cstring>

#include "core/alloc.h"
#include "formats/avi/context.h"

using namespace kl::avi;

namespace {

// Checks io, then mode, then memory, so with several faults the first of these gives the code.
// info_out is cleared before any check and filled only at the very end, so after a failure the
// caller holds zeros rather than a half-parsed record.
Ctx *create(const keloff_io *io, const uint32_t *mode, savid_info *info_out, int32_t *err) {
    if (info_out) std::memset(info_out, 0, sizeof *info_out);
    // Without an open slot nothing can be opened: the open failure.
    if (!io || !io->open) {
        *err = SAVID_ERR_IO;
        return nullptr;
    }
    if (!mode) {
        *err = SAVID_ERR_HANDLE;
        return nullptr;
    }
    Ctx *c = kl::alloc_zeroed<Ctx>();
    if (!c) {
        *err = SAVID_ERR_MEMORY;
        return nullptr;
    }
    kl::set_head(c, SAVID_TAG);
    // The callbacks are copied into the context, and the file below is opened through that copy,
    // so the caller's keloff_io need not outlive this call.
    c->io = *io;
    // Modes past 2 are read as 1: no index is trusted that was not asked for.
    c->index_mode = *mode <= SAVID_INDEX_SEEK_ONLY ? *mode : uint32_t(SAVID_INDEX_NONE);
    kl::File f;
    if (!f.open(&c->io, KELOFF_OPEN_HEADER)) {
        *err = SAVID_ERR_IO;
        destroy(c);
        return nullptr;
    }
    int32_t rc = header_parse(*c, f);
    // create_finish works on what header_parse left in the context, so it runs only after a parse
    // that returned 0.
    if (rc == 0) rc = create_finish(*c, f);
    // A read that failed on the way leaves the walk short: the file's
    // streams or index may be missing, so the caller is told.
    if (f.failed() && rc != SAVID_ERR_MEMORY) rc = SAVID_ERR_IO;
    // The file was opened through c->io, so it is closed before destroy can take the context away
    // on the failure path.
    f.close();
    if (rc != 0) {
        *err = rc;
        destroy(c);
        return nullptr;
    }
    if (info_out) *info_out = c->info;
    *err = 0;
    return c;
}

// Shared lookup of the typed info getters. A bad handle, an index out of range and a stream of
// another type all give null, which those getters report as SAVID_ERR_HANDLE. fill_record runs on
// each successful lookup, so the getters copy the record only after it has been brought up to
// date.
Stream *stream_at(void *handle, uint32_t n, uint32_t type) {
    Ctx *c = ctx_of(handle);
    if (!c || n >= c->stream_count || c->streams[n]->type != type) return nullptr;
    fill_record(*c, *c->streams[n]);
    return c->streams[n];
}

// Gives the codec data behind the fixed header of the format chunk: 18 bytes for audio, 40 for
// video. Other types, and chunks no longer than the header, give length 0 and still succeed. There
// is no capacity argument, so buf must hold the whole length; a call with a null buf reports it
// first.
int32_t format_of(const Stream &s, uint8_t *buf, uint32_t *len) {
    uint32_t head = s.type == SAVID_TYPE_AUDIO ? 18 : s.type == SAVID_TYPE_VIDEO ? 40 : UINT32_MAX;
    uint32_t n = head != UINT32_MAX && s.strf_size > head ? s.strf_size - head : 0;
    // A wave format says how many bytes follow it (cbSize); what is beyond
    // is the chunk's padding.
    if (s.type == SAVID_TYPE_AUDIO && n) {
        // n above 0 means the chunk is longer than 18 bytes, so bytes 16 and 17 can be read. With
        // a 30-byte chunk n starts at 12: a cbSize of 10 cuts it to 10, while a cbSize of 22
        // leaves it at 12, the bytes really there.
        uint32_t cb = uint32_t(s.strf[16]) | uint32_t(s.strf[17]) << 8;
        if (cb < n) n = cb;
    }
    *len = n;
    if (buf && n) std::memcpy(buf, s.strf + head, n);
    return 0;
}

// An open stream, or null with the code to return.
Stream *open_of(void *stream, int32_t *rc) {
    Stream *s = stream_of(stream);
    if (!s) {
        *rc = SAVID_ERR_HANDLE;
        return nullptr;
    }
    // A valid record that is not open gets its own code, so callers can tell it from a bad handle.
    if (!s->opened) {
        *rc = SAVID_ERR_NOT_OPEN;
        return nullptr;
    }
    return s;
}

// Copies the key frame table of a video stream. It needs an index to work from: either the file is
// marked odml or it has an idx1 position, and the stream's strategy must not be kNoidx.
int32_t idx_table(Stream &s, keloff_idx *buf, uint32_t cap, uint32_t *bytes_out, uint32_t *count_out) {
    if (s.type != SAVID_TYPE_VIDEO) return SAVID_ERR_UNAVAILABLE;
    if (!s.file->odml && s.file->idx1_pos == 0) return SAVID_ERR_UNAVAILABLE;
    if (s.indx.strategy == kNoidx) return SAVID_ERR_UNAVAILABLE;
    // The table is built on the first request and kept on the stream for later ones. It is stored
    // only after key_table succeeds, so a failed build leaves s.table null and the next call tries
    // again.
    if (!s.table) {
        keloff_idx *t = nullptr;
        uint32_t n = 0;
        kl::Status st = key_table(s, &t, &n);
        if (st == kl::Status::nomem) return SAVID_ERR_MEMORY;
        if (st == kl::Status::io) return SAVID_ERR_IO;
        if (st != kl::Status::ok) return SAVID_ERR_NOT_OPEN;
        s.table = t;
        s.table_count = n;
    }
    uint64_t bytes = uint64_t(s.table_count) * sizeof(keloff_idx);
    // Count and size are set before the buffer is looked at, so a call with a null or too small
    // buffer still tells the caller how much to allocate.
    if (count_out) *count_out = s.table_count;
    if (bytes_out) *bytes_out = bytes > UINT32_MAX ? UINT32_MAX : uint32_t(bytes);
    if (!buf) return 0;
    // The comparison uses the 64-bit size, not the clamped value in bytes_out, so a table past 4
    // GB cannot pass as fitting.
    if (cap < bytes) return SAVID_ERR_BUFFER;
    std::memcpy(buf, s.table, std::size_t(bytes));
    return 0;
}

int32_t avg_interval(Stream &s, uint64_t *out) {
    if (s.type != SAVID_TYPE_VIDEO) return SAVID_ERR_UNAVAILABLE;
    if (!s.file->odml && s.file->idx1_pos == 0) return SAVID_ERR_UNAVAILABLE;
    if (s.indx.strategy == kNoidx) return SAVID_ERR_UNAVAILABLE;
    // Without odml the idx1 chunk must be exactly 16 bytes per counted entry: 100 entries need a
    // size of 1600, and 1608 is refused with SAVID_ERR_NOT_OPEN.
    if (!s.file->odml && uint64_t(s.file->idx1_count) * 16 != s.file->idx1_size) return SAVID_ERR_NOT_OPEN;
    kl::Status st = key_interval(s, out);
    if (st == kl::Status::nomem) return SAVID_ERR_MEMORY;
    if (st == kl::Status::io) return SAVID_ERR_IO;
    if (st != kl::Status::ok) return SAVID_ERR_NOT_OPEN;
    return 0;
}

// Appends n bytes and moves the caller's pointer past them. It checks no bounds, so the dump
// functions compare the full size with cap before their first put.
void put(uint8_t *&p, const void *v, std::size_t n) {
    std::memcpy(p, v, n);
    p += n;
}

}  // namespace

extern "C" {

KELOFF_API void *savid_create(const keloff_io *io, const uint32_t *mode_ptr, savid_info *info_out,
                              int32_t *err_out) {
    int32_t err = 0;
    Ctx *c = create(io, mode_ptr, info_out, &err);
    if (err_out) *err_out = err;
    // The handle given out is the head's self value; the other file-level calls turn it back into
    // a context with ctx_of.
    return c ? c->head.self : nullptr;
}

KELOFF_API void savid_delete(void *handle) {
    if (Ctx *c = ctx_of(handle)) destroy(c);
}

KELOFF_API int32_t savid_get_info(void *handle, savid_info *info_out) {
    Ctx *c = ctx_of(handle);
    if (!c) return SAVID_ERR_HANDLE;
    // An opened stream may know a longer duration than the header gave. The larger value is
    // written into the context itself, so it only grows here and stays for later calls, even when
    // info_out is null.
    for (uint32_t i = 0; i < c->stream_count; ++i) {
        const Stream &s = *c->streams[i];
        if (s.opened && s.indx.duration > c->info.duration) c->info.duration = s.indx.duration;
    }
    if (info_out) *info_out = c->info;
    return 0;
}

KELOFF_API int32_t savid_get_info_vid(void *handle, uint32_t stream, savid_vid_info *out) {
    Stream *s = stream_at(handle, stream, SAVID_TYPE_VIDEO);
    if (!s || !out) return SAVID_ERR_HANDLE;
    *out = s->vid;
    return 0;
}

KELOFF_API int32_t savid_get_info_aud(void *handle, uint32_t stream, savid_aud_info *out) {
    Stream *s = stream_at(handle, stream, SAVID_TYPE_AUDIO);
    if (!s || !out) return SAVID_ERR_HANDLE;
    *out = s->aud;
    return 0;
}

KELOFF_API int32_t savid_get_info_drm(void *handle, uint32_t stream, savid_drm_info *out) {
    Stream *s = stream_at(handle, stream, SAVID_TYPE_DRM);
    if (!s || !out) return SAVID_ERR_HANDLE;
    *out = s->drm;
    return 0;
}

// Works by index for a stream of any type, open or not; types other than audio and video succeed
// with length 0.
KELOFF_API int32_t savid_get_format(void *handle, uint32_t stream, uint8_t *buf, uint32_t *len_out) {
    Ctx *c = ctx_of(handle);
    if (!c || stream >= c->stream_count || !len_out) return SAVID_ERR_HANDLE;
    return format_of(*c->streams[stream], buf, len_out);
}

KELOFF_API int32_t savid_get_strd(void *handle, uint8_t *buf, uint32_t *len_out) {
    Ctx *c = ctx_of(handle);
    if (!c || !len_out) return SAVID_ERR_HANDLE;
    *len_out = 0;
    for (uint32_t i = 0; i < c->stream_count; ++i) {
        const Stream &s = *c->streams[i];
        if (s.type != SAVID_TYPE_VIDEO || !s.strd) continue;
        // The first video stream with a strd decides the result, and its leading 8 bytes are left
        // out: 20 stored bytes give 12, and 8 or fewer give 0 without trying another stream. If no
        // stream qualifies, the length stays 0 and the call still succeeds.
        uint32_t n = s.strd_size > 8 ? s.strd_size - 8 : 0;
        *len_out = n;
        if (buf && n) std::memcpy(buf, s.strd + 8, n);
        break;
    }
    return 0;
}

KELOFF_API int32_t savid_dump(void *handle, uint8_t *buf, uint32_t flag, uint32_t cap) {
    Ctx *c = ctx_of(handle);
    if (!c || flag == 0) return SAVID_ERR_HANDLE;
    if (!buf) return 0;
    // The terms must add up to the puts below; 12 + 4 covers the four words of w. With two movi
    // segments the total is 144 bytes plus sizeof(savid_info). A field added to the dump must be
    // added here too.
    uint64_t need = 4 + sizeof(savid_info) + 56 + 16 + 8 + 12 + 4 + 16ull * c->movi_count + 8 + 4;
    if (cap < need) return SAVID_ERR_BUFFER;
    uint8_t *p = buf;
    uint32_t tag = SAVID_TAG;
    put(p, &tag, 4);
    savid_info info;  // without the tag block's address (see savids_dump)
    std::memcpy(&info, &c->info, sizeof info);
    info.tags = nullptr;
    put(p, &info, sizeof info);
    put(p, c->avih, 56);
    uint32_t counts[4] = {c->stream_count, c->video_count, c->audio_count, c->drm_count};
    put(p, counts, 16);
    put(p, &c->idx1_pos, 8);
    uint32_t w[4] = {c->idx1_size, c->idx1_count, c->odml, c->movi_count};
    put(p, w, 16);
    // The first segment is embedded in the context, so m is never null at the start; the
    // movi_count test keeps an empty list from writing that record. The size check counts
    // movi_count segments while the loop follows next, so the two must agree.
    for (MoviSeg *m = &c->movi; m && c->movi_count; m = m->next) {
        put(p, &m->start, 8);
        put(p, &m->end, 8);
    }
    put(p, &c->movi_end, 8);
    put(p, &c->idx1_absolute, 4);
    return 0;
}

namespace {

// A file-level call's stream that could not be opened: -2, except for want
// of memory or a failing read, which keep their codes.
int32_t temporary_open_failure(int32_t err) {
    return err == SAVID_ERR_MEMORY || err == SAVID_ERR_IO ? err : SAVID_ERR_NOT_OPEN;
}

}  // namespace

KELOFF_API int32_t savid_get_idx_table(void *handle, uint32_t stream, keloff_idx *buf, uint32_t cap,
                                       uint32_t *bytes_out, uint32_t *count_out) {
    Ctx *c = ctx_of(handle);
    if (!c || stream >= c->stream_count) return SAVID_ERR_HANDLE;
    if (c->streams[stream]->type != SAVID_TYPE_VIDEO) return SAVID_ERR_UNAVAILABLE;
    // A stream the caller already has open is used as it is and stays open. Otherwise it is opened
    // just for this call and closed again below; the entries are copied into buf before that, so
    // the result does not depend on the open stream.
    if (c->streams[stream]->opened) return idx_table(*c->streams[stream], buf, cap, bytes_out, count_out);
    int32_t err = 0;
    Stream *s = open_stream(*c, stream, &err);
    if (!s) return temporary_open_failure(err);
    int32_t rc = idx_table(*s, buf, cap, bytes_out, count_out);
    close_stream(*s);
    return rc;
}

KELOFF_API int32_t savid_get_keyfrm_avg_interval(void *handle, uint32_t stream, uint64_t *out) {
    Ctx *c = ctx_of(handle);
    // out is checked here because avg_interval passes it on without a test of its own.
    if (!c || stream >= c->stream_count || !out) return SAVID_ERR_HANDLE;
    if (c->streams[stream]->type != SAVID_TYPE_VIDEO) return SAVID_ERR_UNAVAILABLE;
    if (c->streams[stream]->opened) return avg_interval(*c->streams[stream], out);
    int32_t err = 0;
    Stream *s = open_stream(*c, stream, &err);
    if (!s) return temporary_open_failure(err);
    int32_t rc = avg_interval(*s, out);
    close_stream(*s);
    return rc;
}

KELOFF_API int32_t savid_fcc_belongs_to_strm(uint32_t id, const savid_chunk_ids *ids) {
    return ids && belongs(id, *ids) ? 1 : 0;
}

KELOFF_API void savid_fcc_vid_from_drm(savid_chunk_ids *ids, const char *digits) {
    if (!ids || !digits) return;
    // The two digits fill the low 16 bits and the shifts clear those bits in the constants,
    // keeping only the suffix. For "01", d is 0x3130 and the ids become 01db and 01dc. digits must
    // have two readable bytes; no terminator is needed.
    uint32_t d = uint32_t(uint8_t(digits[0])) | uint32_t(uint8_t(digits[1])) << 8;
    *ids = {};
    ids->id[0] = d | kl::fcc("00db") >> 16 << 16;
    ids->id[1] = d | kl::fcc("00dc") >> 16 << 16;
    ids->count = 2;
}

KELOFF_API int32_t savid_array_find(uint32_t value, const uint32_t *array, uint32_t n) {
    if (!array) return -1;
    // The first match wins when the value occurs twice; an empty array gives -1, like a null one.
    for (uint32_t i = 0; i < n; ++i)
        if (array[i] == value) return int32_t(i);
    return -1;
}

KELOFF_API void savid_print_fourcc(uint32_t) {}

KELOFF_API void *savids_open(void *handle, uint32_t stream, int32_t *err_out) {
    Ctx *c = ctx_of(handle);
    if (!c || stream >= c->stream_count) {
        if (err_out) *err_out = SAVID_ERR_HANDLE;
        return nullptr;
    }
    int32_t err = 0;
    Stream *s = open_stream(*c, stream, &err);
    if (err_out) *err_out = err;
    return s;
}

KELOFF_API void savids_close(void *stream) {
    Stream *s = stream_of(stream);
    if (s && s->opened) close_stream(*s);
}

KELOFF_API int32_t savids_get_frm(void *stream, uint8_t *buf, uint32_t cap, uint32_t *len_out, int64_t *start_out,
                                  int64_t *end_out) {
    int32_t rc = 0;
    Stream *s = open_of(stream, &rc);
    if (!s) return rc;
    // The stream is checked before the arguments, so a closed stream reports SAVID_ERR_NOT_OPEN
    // even when len_out is null too.
    if (!len_out) return SAVID_ERR_HANDLE;
    return get_frm(*s, buf, cap, len_out, start_out, end_out);
}

KELOFF_API int32_t savids_seek(void *stream, const int64_t *time_in, int64_t *time_out, int32_t mode) {
    int32_t rc = 0;
    Stream *s = open_of(stream, &rc);
    if (!s) return rc;
    return seek(*s, time_in, time_out, mode);
}

KELOFF_API int32_t savids_get_format(void *stream, uint8_t *buf, uint32_t *len_out) {
    int32_t rc = 0;
    Stream *s = open_of(stream, &rc);
    if (!s) return rc;
    if (!len_out) return SAVID_ERR_HANDLE;
    return format_of(*s, buf, len_out);
}

KELOFF_API int32_t savids_get_info_vid(void *stream, savid_vid_info *out) {
    int32_t rc = 0;
    Stream *s = open_of(stream, &rc);
    if (!s) return rc;
    // Goes through the file-level getter with the owning context and the stream's index, so the
    // type check and the record refresh are shared. A stream of another type, or a null out, gives
    // SAVID_ERR_HANDLE.
    return savid_get_info_vid(s->file, s->index, out);
}

KELOFF_API int32_t savids_get_info_aud(void *stream, savid_aud_info *out) {
    int32_t rc = 0;
    Stream *s = open_of(stream, &rc);
    if (!s) return rc;
    return savid_get_info_aud(s->file, s->index, out);
}

KELOFF_API int32_t savids_get_info_drm(void *stream, savid_drm_info *out) {
    int32_t rc = 0;
    Stream *s = open_of(stream, &rc);
    if (!s) return rc;
    return savid_get_info_drm(s->file, s->index, out);
}

KELOFF_API int32_t savids_get_idx_table(void *stream, keloff_idx *buf, uint32_t cap, uint32_t *bytes_out,
                                        uint32_t *count_out) {
    int32_t rc = 0;
    Stream *s = open_of(stream, &rc);
    if (!s) return rc;
    return idx_table(*s, buf, cap, bytes_out, count_out);
}

KELOFF_API int32_t savids_get_keyfrm_avg_interval(void *stream, uint64_t *out) {
    int32_t rc = 0;
    Stream *s = open_of(stream, &rc);
    if (!s) return rc;
    if (!out) return SAVID_ERR_HANDLE;
    return avg_interval(*s, out);
}

KELOFF_API int32_t savids_dump(void *stream, uint8_t *buf, uint32_t *len_out, uint32_t cap) {
    int32_t rc = 0;
    Stream *s = open_of(stream, &rc);
    if (!s) return rc;
    if (!len_out) return SAVID_ERR_HANDLE;
    uint32_t tail = 0;
    // A first pass without a buffer only asks for the size of the index part, which is needed
    // before the total can be checked.
    index_dump(*s, nullptr, &tail, 0);
    uint64_t fixed = 4 + sizeof(FrmTime) + 56 + sizeof(keloff_text) + 4 + s->strf_size + 4 + s->strd_size +
                     sizeof(savid_chunk_ids) + sizeof(savid_vid_info) + sizeof(savid_aud_info) +
                     sizeof(savid_drm_info) + 8 + 4;
    uint64_t need = fixed + tail;
    *len_out = need > UINT32_MAX ? UINT32_MAX : uint32_t(need);
    // The needed length is already set here, so a null or too small buffer serves as a size query.
    if (!buf) return 0;
    if (cap < need) return SAVID_ERR_BUFFER;
    uint8_t *p = buf;
    uint32_t tag = SAVIDS_TAG;
    put(p, &tag, 4);
    put(p, &s->play, sizeof s->play);
    put(p, &s->strh, 56);
    // Text records go out with their values but without their addresses
    // (which mean nothing outside this process and differ from run to run).
    keloff_text name;
    std::memcpy(&name, &s->name, sizeof name);
    // Only the local copy loses its address; the stream's own record must keep pointing at its
    // text.
    name.bytes = nullptr;
    put(p, &name, sizeof name);
    put(p, &s->strf_size, 4);
    // An empty chunk may have no data pointer, and memcpy must not be given a null one even for 0
    // bytes.
    if (s->strf_size) put(p, s->strf, s->strf_size);
    put(p, &s->strd_size, 4);
    if (s->strd_size) put(p, s->strd, s->strd_size);
    put(p, &s->ids, sizeof s->ids);
    put(p, &s->vid, sizeof s->vid);
    savid_aud_info aud;
    std::memcpy(&aud, &s->aud, sizeof aud);
    aud.name.bytes = nullptr;
    put(p, &aud, sizeof aud);
    put(p, &s->drm, sizeof s->drm);
    put(p, &s->duration, 8);
    put(p, &s->fps, 4);
    // cap was checked against fixed + tail, so the subtraction cannot wrap. What remains after the
    // fixed part is the room for the index, written directly behind it at p.
    return index_dump(*s, p, &tail, uint32_t(cap - fixed));
}
}
