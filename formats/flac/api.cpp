// Entry points of the FLAC family: check the tag, validate, call in, and
// turn the internal status into the family's codes (here and nowhere else).
#include <cstring>

#include "core/alloc.h"
#include "formats/flac/context.h"

using kl::Status;
using kl::flac::Ctx;
using kl::flac::ctx_of;
using kl::flac::Refusal;

namespace {

// The family's code for a failing read or position callback after create.
constexpr int32_t kIoFailed = -8;

// create and parse_meta: -2 no memory, -4 a callback failed (the file
// cannot be read), -5 no "fLaC", -3 no stream otherwise.
int32_t create_code(const Ctx &c, Status s) {
    switch (s) {
        case Status::ok: return 0;
        case Status::nomem: return -2;
        case Status::io: return -4;
        default:
            if (c.refusal == Refusal::no_marker) return -5;
            return -3;
    }
}

void destroy(Ctx *c) {
    c->tags.release();
    kl::free(c->id3);
    kl::ring_delete(c->fal);
    kl::clear_head(c);
    kl::free(c);
}

}  // namespace

extern "C" {

KELOFF_API void *sflacfd_create(const keloff_io *io, const int64_t *duration_in, sflacfd_info *info, int32_t *err) {
    int32_t local;
    int32_t *e = err ? err : &local;
    if (info) std::memset(info, 0, sizeof *info);
    Ctx *c = kl::alloc_zeroed<Ctx>();
    if (!c) {
        *e = -2;
        return nullptr;
    }
    kl::set_head(c, SFLACFD_TAG);
    int32_t rc = kl::ring_create(c->fal, io, KELOFF_OPEN_BUFFERED, kl::flac::kRingHint, kl::kRingPiece);
    if (rc == -4 || rc == -1) {  // the ring's own codes: open failed, no memory
        destroy(c);
        *e = rc == -4 ? -4 : -2;
        return nullptr;
    }
    rc = create_code(*c, kl::flac::open_stream(*c, duration_in ? *duration_in : 0));
    if (rc != 0) {
        destroy(c);
        *e = rc;
        return nullptr;
    }
    if (info) *info = c->info;
    *e = 0;
    return c;
}

KELOFF_API void sflacfd_delete(void *handle) {
    if (Ctx *c = ctx_of(handle)) destroy(c);
}

KELOFF_API int32_t sflacfd_get_info(void *handle, sflacfd_info *info) {
    Ctx *c = ctx_of(handle);
    if (!c || !info) return -1;
    *info = c->info;
    return 0;
}

KELOFF_API int32_t sflacfd_get_fmt(void *handle, uint8_t *buffer, uint32_t *length) {
    Ctx *c = ctx_of(handle);
    if (!c) return -1;
    if (length) *length = kl::flac::kFmtSize;
    if (buffer) std::memcpy(buffer, c->streaminfo, kl::flac::kFmtSize);
    return 0;
}

// -7 a frame longer than the maximum frame size (skipped), -3 the last
// frame cut short by the end of the file (its CRC-16 fails; skipped), -4
// one that does not fit (not consumed), -8 a callback failed, 1 the end.
KELOFF_API int32_t sflacfd_get_frm(void *handle, uint8_t *buffer, uint32_t capacity, uint32_t *length,
                                   int64_t *time, int64_t *end_time) {
    Ctx *c = ctx_of(handle);
    if (!c) return -1;
    if (length) *length = 0;
    kl::flac::Frame f;
    const Status s = kl::flac::read_frame(*c, buffer, capacity, f);
    if (s != Status::ok) return s == Status::io ? kIoFailed : 1;
    if (length) *length = f.length;
    if (time) *time = f.time;
    if (end_time) *end_time = f.end;
    if (f.too_long) return -7;
    if (f.damaged) {  // never delivered as a good frame
        if (length) *length = 0;
        return -3;
    }
    if (f.no_room) return -4;
    return f.length ? 0 : 1;  // nothing could be read of a frame that was found: the end
}

// -3 the last frame cannot be located, -8 a callback failed.
KELOFF_API int32_t sflacfd_seek(void *handle, const int64_t *target, int64_t *time_out) {
    Ctx *c = ctx_of(handle);
    if (!c || !target) return -1;
    int64_t reached = 0;
    const Status s = kl::flac::seek(*c, *target, &reached);
    if (s != Status::ok) return s == Status::io ? kIoFailed : -3;
    if (time_out) *time_out = reached;
    return 0;
}

KELOFF_API int32_t sflacfd_check_flac(void *handle) {
    Ctx *c = ctx_of(handle);
    if (!c) return -1;
    c->located = false;
    return create_code(*c, kl::flac::check_flac(*c));
}

KELOFF_API int32_t sflacfd_parse_meta(void *handle) {
    Ctx *c = ctx_of(handle);
    if (!c) return -1;
    c->located = false;
    return create_code(*c, kl::flac::parse_meta(*c));
}

KELOFF_API int32_t sflacfd_find_frm(void *handle, uint64_t *number, uint32_t *length) {
    Ctx *c = ctx_of(handle);
    if (!c) return -1;
    kl::flac::Header h;
    uint32_t len = 0;
    const Status s = kl::flac::find_frm(*c, h, &len);
    if (s != Status::ok) return s == Status::io ? kIoFailed : 1;
    if (number) *number = h.number;
    if (length) *length = len;
    return 0;
}

KELOFF_API int32_t sflacfd_find_prev_frm(void *handle, uint64_t *number) {
    Ctx *c = ctx_of(handle);
    if (!c) return -1;
    int64_t from;
    kl::flac::Header h;
    if (kl::ring_getpos(c->fal, &from) != 0) return kIoFailed;
    const Status s = kl::flac::find_prev_frm(*c, from, h);
    if (s != Status::ok) return s == Status::io ? kIoFailed : -3;
    if (number) *number = h.number;
    return 0;
}

KELOFF_API int32_t sflacf_fal_create(keloff_fal *fal, const keloff_io *io, uint32_t hint) {
    if (!fal) return -2;
    int32_t rc = kl::ring_create(*fal, io, KELOFF_OPEN_BUFFERED, hint, kl::kRingPiece);
    return rc == -1 ? -2 : rc;
}
KELOFF_API void sflacf_fal_delete(keloff_fal *fal) {
    if (fal) kl::ring_delete(*fal);
}
KELOFF_API int32_t sflacf_fal_resize_buf(keloff_fal *fal, uint32_t need) {
    return fal ? kl::ring_resize(*fal, need) : -1;
}
KELOFF_API uint32_t sflacf_fal_bytes_peek(keloff_fal *fal) { return fal ? kl::ring_bytes_peek(*fal) : 0; }
}
