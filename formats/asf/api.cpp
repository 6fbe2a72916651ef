// Entry points of the ASF family: check the tag, validate, call in. The one
// place where the internal status becomes the family's return codes.
#include <cstring>

#include "core/alloc.h"
#include "formats/asf/context.h"

using kl::asf::FileCtx;
using kl::asf::Stream;

namespace {

// Stream records lie inside the file's own heap block, so deleting the file ends its stream
// handles too. All of the records are closed here, opened or not, so close_stream must accept a
// record that was never opened; create relies on this when it drops a half-parsed context.
void destroy(FileCtx *c) {
    for (Stream &s : c->streams) {
        kl::asf::close_stream(s);
        kl::clear_head(&s);
    }
    // Must come after the loop and before the last free: the streams hold pointers back to the
    // file, and both they and the head are part of the block freed at the end.
    kl::asf::free_file(*c);
    kl::clear_head(c);
    kl::free(c);
}

// Only I/O and memory failures keep their own code; every other status, a malformed header for
// instance, becomes a format error.
int32_t create_code(kl::Status st) {
    switch (st) {
    case kl::Status::io: return SWMFD_ERR_IO;
    case kl::Status::nomem: return SWMFD_ERR_MEMORY;
    default: return SWMFD_ERR_FORMAT;
    }
}

FileCtx *create(const keloff_io *io, swmfd_info *info_out, int32_t *err) {
    // Cleared before any check, so a failed create leaves zeros in the caller's record, not old
    // values.
    if (info_out) std::memset(info_out, 0, sizeof *info_out);
    if (!io || !io->open) {
        *err = SWMFD_ERR_ARG;
        return nullptr;
    }
    FileCtx *c = kl::alloc_zeroed<FileCtx>();
    if (!c) {
        *err = SWMFD_ERR_MEMORY;
        return nullptr;
    }
    kl::set_head(c, SWMFD_TAG);
    // The callback table is copied, so the caller's keloff_io struct itself need not outlive this
    // call.
    c->io = *io;
    kl::Status st = kl::asf::parse_header(*c);
    // A header that parses but declares no stream is refused as a format error, so a context
    // handed out has at least one stream.
    if (st != kl::Status::ok || c->stream_count == 0) {
        *err = st == kl::Status::ok ? SWMFD_ERR_FORMAT : create_code(st);
        destroy(c);
        return nullptr;
    }
    kl::asf::fill_info(*c);
    if (info_out) *info_out = c->info;
    *err = SWMFD_OK;
    return c;
}

// An open stream, or null with the code to return.
Stream *open_stream_of(void *handle, int32_t *rc) {
    Stream *s = kl::asf::stream_of(handle);
    if (!s) {
        *rc = SWMFD_ERR_HANDLE;
        return nullptr;
    }
    // A record that resolves but is not open gives the argument code, which tells it apart from a
    // handle that does not resolve.
    if (!s->open) {
        *rc = SWMFD_ERR_ARG;
        return nullptr;
    }
    // rc is left unwritten on success; callers declare it uninitialised and may read it only after
    // a null return.
    return s;
}

}  // namespace

extern "C" {

KELOFF_API void *swmfd_create(const keloff_io *io, const void *, swmfd_info *info_out, int32_t *err_out) {
    int32_t err = 0;
    FileCtx *c = create(io, info_out, &err);
    if (err_out) *err_out = err;
    return c ? c->head.self : nullptr;
}

KELOFF_API void swmfd_delete(void *handle) {
    if (FileCtx *c = kl::asf::file_of(handle)) destroy(c);
}

KELOFF_API int32_t swmfd_get_info_vid(void *handle, uint32_t slot, swmfd_vid_info *out) {
    FileCtx *c = kl::asf::file_of(handle);
    return c ? kl::asf::vid_info(*c, slot, out) : SWMFD_ERR_HANDLE;
}

KELOFF_API int32_t swmfd_get_info_aud(void *handle, uint32_t slot, swmfd_aud_info *out) {
    FileCtx *c = kl::asf::file_of(handle);
    return c ? kl::asf::aud_info(*c, slot, out) : SWMFD_ERR_HANDLE;
}

KELOFF_API int32_t swmfd_get_format(void *handle, uint32_t slot, uint8_t *buffer, uint32_t *length_out) {
    FileCtx *c = kl::asf::file_of(handle);
    return c ? kl::asf::get_format(*c, slot, buffer, length_out) : SWMFD_ERR_HANDLE;
}

// The handle returned points into the file's block, so it is valid no longer than the file handle.
KELOFF_API void *swmfds_open(void *file, uint32_t slot, int32_t *err_out) {
    FileCtx *c = kl::asf::file_of(file);
    Stream *s = nullptr;
    int32_t rc = c ? kl::asf::open_stream(*c, slot, &s) : SWMFD_ERR_HANDLE;
    if (err_out) *err_out = rc;
    return rc == SWMFD_OK ? s : nullptr;
}

KELOFF_API void swmfds_close(void *stream) {
    if (Stream *s = kl::asf::stream_of(stream)) kl::asf::close_stream(*s);
}

KELOFF_API int32_t swmfds_get_frm(void *stream, uint8_t *buffer, uint32_t capacity, uint32_t *length_out,
                                  int64_t *time_out, int64_t *time2_out, swmfds_frm_info *frm_info) {
    int32_t rc;
    Stream *s = open_stream_of(stream, &rc);
    if (!s) return rc;
    return kl::asf::get_frm(*s, buffer, capacity, length_out, time_out, time2_out, frm_info);
}

KELOFF_API int32_t swmfds_frm_is_key(void *stream) {
    int32_t rc;
    Stream *s = open_stream_of(stream, &rc);
    if (!s) return rc;
    // frame_key is -1 until a frame has been delivered, which gives the index error; after that
    // the result is 1 for a key frame and 0 for any other.
    return s->frame_key < 0 ? int32_t(SWMFD_ERR_INDEX) : int32_t(s->frame_key);
}

KELOFF_API int32_t swmfds_seek(void *stream, const int64_t *target_in, int64_t *time_out, int32_t mode) {
    Stream *s = kl::asf::stream_of(stream);
    // A missing time_out counts as a handle error and is tested before the open state, which is
    // why open_stream_of is not used here.
    if (!s || !time_out) return SWMFD_ERR_HANDLE;
    if (!s->open || mode < 0 || mode > 3) return SWMFD_ERR_ARG;
    return kl::asf::seek(*s, target_in, time_out, mode);
}

KELOFF_API int32_t swmfds_time_seek(void *stream, const int64_t *time_in, int64_t *time_out,
                                    const int64_t *position_in) {
    int32_t rc;
    Stream *s = open_stream_of(stream, &rc);
    if (!s) return rc;
    // Both inputs are dereferenced below, so null is refused here, while time_out is passed on as
    // given.
    if (!time_in || !position_in) return SWMFD_ERR_ARG;
    return kl::asf::time_seek(*s, *time_in, time_out, *position_in);
}

KELOFF_API int32_t swmfds_get_format(void *stream, uint8_t *buffer, uint32_t *length_out) {
    int32_t rc;
    Stream *s = open_stream_of(stream, &rc);
    return s ? kl::asf::get_format(*s->file, s->slot, buffer, length_out) : rc;
}

KELOFF_API int32_t swmfds_get_info_vid(void *stream, swmfd_vid_info *out) {
    int32_t rc;
    Stream *s = open_stream_of(stream, &rc);
    return s ? kl::asf::vid_info(*s->file, s->slot, out) : rc;
}

KELOFF_API int32_t swmfds_get_info_aud(void *stream, swmfd_aud_info *out) {
    int32_t rc;
    Stream *s = open_stream_of(stream, &rc);
    return s ? kl::asf::aud_info(*s->file, s->slot, out) : rc;
}

KELOFF_API int32_t swmfds_get_idx_table(void *stream, keloff_idx *buffer, uint32_t capacity, uint32_t *bytes_out,
                                        uint32_t *count_out) {
    int32_t rc;
    Stream *s = open_stream_of(stream, &rc);
    return s ? kl::asf::idx_table(*s, buffer, capacity, bytes_out, count_out) : rc;
}

KELOFF_API int32_t swmfd_get_idx_table(void *file, uint32_t slot, keloff_idx *buffer, uint32_t capacity,
                                       uint32_t *bytes_out, uint32_t *count_out) {
    FileCtx *c = kl::asf::file_of(file);
    if (!c || slot >= c->stream_count) return SWMFD_ERR_HANDLE;
    const Stream &rec = c->streams[slot];
    if (rec.kind != SWMFD_KIND_VIDEO || !c->index_flag) return SWMFD_ERR_INDEX;
    // Each slot has a single record, so a stream the caller already has open is used as it is and
    // stays open. Only one opened below for this call is closed again, since closing the caller's
    // would end its handle.
    if (rec.open) return kl::asf::idx_table(c->streams[slot], buffer, capacity, bytes_out, count_out);
    int32_t rc = 0;
    void *s = swmfds_open(file, slot, &rc);
    if (!s) return rc;
    rc = kl::asf::idx_table(*static_cast<Stream *>(s), buffer, capacity, bytes_out, count_out);
    swmfds_close(s);
    return rc;
}

KELOFF_API int32_t swmfd_index_search_timestamp(void *index_stream, int32_t, int64_t target) {
    // A stream record of an open file context, opened or not.
    if (!index_stream) return -1;
    const Stream *s = static_cast<const Stream *>(index_stream);
    uint32_t tag;
    // The tag is compared directly because self is set only when a stream is opened, and unopened
    // records are accepted here.
    std::memcpy(&tag, s, sizeof tag);
    if (tag != SWMFDS_TAG || !kl::asf::file_of(s->file)) return -1;
    return kl::asf::index_search(*s, target);
}

// Gives 1 for equal and 0 for different or null input, so unlike memcmp a zero does not mean a
// match.
KELOFF_API int32_t swmf_cmp_guid(const uint8_t *a, const uint8_t *b) {
    return a && b && kl::asf::same_guid(a, b) ? 1 : 0;
}
}
