// Entry points of the QCP family: check the tag, validate, call in.
#include <cstring>

#include "core/alloc.h"
#include "core/log.h"
#include "formats/qcp/context.h"

using kl::Status;
using kl::qcp::Ctx;
using kl::qcp::ctx_of;

namespace {

// The one place internal status becomes the family's codes. Whatever did
// not succeed after a read callback failed is an I/O error: the walk, the
// packet scan or the packets stopped for it, not for the end of the file.
int32_t code_of(const Ctx &c, Status s) {
    if (s != Status::ok && s != Status::nomem && c.file.failed()) return SQCPFD_ERR_IO;
    switch (s) {
    case Status::ok: return SQCPFD_OK;
    case Status::end: return SQCPFD_END;
    case Status::nomem: return SQCPFD_ERR_MEMORY;
    case Status::io: return SQCPFD_ERR_IO;
    case Status::malformed: break;
    }
    return c.unknown_codec ? SQCPFD_ERR_CODEC : SQCPFD_ERR_FORMAT;
}

void destroy(Ctx *c) {
    c->file.close();
    kl::free(c->offs_table);
    kl::clear_head(c);
    kl::free(c);
}

Ctx *create(const keloff_io *io, const int64_t *duration_in, sqcpfd_info *info_out, int32_t *err) {
    if (info_out) std::memset(info_out, 0, sizeof *info_out);
    Ctx *c = kl::alloc_zeroed<Ctx>();
    if (!c) {
        kl::log_cannot_create_context();
        *err = SQCPFD_ERR_MEMORY;
        return nullptr;
    }
    kl::set_head(c, SQCPFD_TAG);
    if (!io || !io->open) {
        *err = SQCPFD_ERR_IO;
        destroy(c);
        return nullptr;
    }
    c->io = *io;
    if (!c->file.open(&c->io, KELOFF_OPEN_HEADER)) {
        *err = SQCPFD_ERR_IO;
        destroy(c);
        return nullptr;
    }
    Status rc = kl::qcp::check_qcp(*c);
    if (rc == Status::ok) rc = kl::qcp::parse_meta(*c);
    if (rc == Status::ok && !c->info.has_offs) {
        // A table that cannot be built leaves seeking at the first packet;
        // only a lack of memory fails the create.
        Status built = kl::qcp::make_offs(*c);
        if (built == Status::nomem) rc = built;
    }
    // Chunks or packets that stopped for a failing read would open a file
    // with fewer packets than it holds.
    if (rc == Status::ok && c->file.failed()) rc = Status::io;
    if (rc != Status::ok) {
        *err = code_of(*c, rc);
        destroy(c);
        return nullptr;
    }
    int64_t given = duration_in ? *duration_in : 0;
    c->info.duration = given != 0 ? given : int64_t(c->info.packets) * kl::qcp::kPacketTime;
    if (!c->file.setpos(c->data_start)) {
        *err = SQCPFD_ERR_IO;
        destroy(c);
        return nullptr;
    }
    if (info_out) *info_out = c->info;
    *err = SQCPFD_OK;
    return c;
}

// The exported helpers take the context itself.
template <class Fn>
int32_t with_ctx(void *ctx, Fn fn) {
    Ctx *c = ctx_of(ctx);
    if (!c) return SQCPFD_ERR_HANDLE;
    c->unknown_codec = false;
    c->file.failed_ = false;
    Status rc = fn(*c);
    if (rc == Status::ok && c->file.failed()) rc = Status::io;  // stopped by a failing read
    return code_of(*c, rc);
}

// A chunk reader from the chunk's size field on (a short read ends quietly).
template <Status (*Read)(Ctx &, uint32_t)>
Status from_size(Ctx &c) {
    uint32_t size;
    if (!c.file.read_u32le(&size)) return Status::ok;
    return Read(c, size);
}

}  // namespace

extern "C" {

KELOFF_API void *sqcpfd_create(const keloff_io *io, const int64_t *duration_in, sqcpfd_info *info_out,
                               int32_t *err_out) {
    int32_t err = 0;
    Ctx *c = create(io, duration_in, info_out, &err);
    if (err_out) *err_out = err;
    return c ? c->head.self : nullptr;
}

KELOFF_API void sqcpfd_delete(void *handle) {
    if (Ctx *c = ctx_of(handle)) destroy(c);
}

KELOFF_API int32_t sqcpfd_get_info(void *handle, sqcpfd_info *info_out) {
    Ctx *c = ctx_of(handle);
    if (!c || !info_out) return SQCPFD_ERR_HANDLE;
    *info_out = c->info;
    return SQCPFD_OK;
}

KELOFF_API int32_t sqcpfd_get_frm(void *handle, uint8_t *buffer, int32_t capacity, int32_t *length_out,
                                  int64_t *time_out, int64_t *next_time_out) {
    Ctx *c = ctx_of(handle);
    if (!c) return SQCPFD_ERR_HANDLE;
    int32_t length = 0;
    if (!buffer && capacity > 0) {
        if (length_out) *length_out = 0;
        return SQCPFD_ERR_HANDLE;
    }
    c->file.failed_ = false;  // a failure of an earlier call is not this one's
    Status rc = kl::qcp::get_frm(*c, buffer, capacity, &length, time_out, next_time_out);
    if (length_out) *length_out = length;
    return code_of(*c, rc);
}

KELOFF_API int32_t sqcpfd_seek(void *handle, const int64_t *target_in, int64_t *time_out) {
    Ctx *c = ctx_of(handle);
    if (!c || !target_in) return SQCPFD_ERR_HANDLE;
    int64_t ignored = 0;
    c->file.failed_ = false;
    Status rc = kl::qcp::seek(*c, *target_in, time_out ? time_out : &ignored);
    // A walk stopped by a failing read has not reached the target.
    if (rc == Status::ok && c->file.failed()) rc = Status::io;
    return code_of(*c, rc);
}

KELOFF_API int32_t sqcpfd_check_qcp(void *ctx) { return with_ctx(ctx, kl::qcp::check_qcp); }
KELOFF_API int32_t sqcpfd_parse_meta(void *ctx) { return with_ctx(ctx, kl::qcp::parse_meta); }
KELOFF_API int32_t sqcpfd_parse_meta_FMT(void *ctx) { return with_ctx(ctx, from_size<kl::qcp::parse_fmt>); }
KELOFF_API int32_t sqcpfd_parse_meta_VRAT(void *ctx) { return with_ctx(ctx, from_size<kl::qcp::parse_vrat>); }
KELOFF_API int32_t sqcpfd_parse_meta_OFFS(void *ctx) { return with_ctx(ctx, from_size<kl::qcp::parse_offs>); }
KELOFF_API int32_t sqcpfd_parse_meta_CNFG(void *ctx) { return with_ctx(ctx, from_size<kl::qcp::parse_cnfg>); }
KELOFF_API int32_t sqcpfd_parse_meta_TEXT(void *ctx) { return with_ctx(ctx, from_size<kl::qcp::parse_text>); }
KELOFF_API int32_t sqcpfd_parse_meta_DATA(void *ctx) { return with_ctx(ctx, from_size<kl::qcp::parse_data>); }
KELOFF_API int32_t sqcpfd_parse_meta_LABL(void *ctx) { return with_ctx(ctx, from_size<kl::qcp::parse_labl>); }
KELOFF_API int32_t sqcpfd_make_OFFS(void *ctx) { return with_ctx(ctx, kl::qcp::make_offs); }
KELOFF_API int32_t sqcpfd_build_OFFS(void *ctx) { return with_ctx(ctx, kl::qcp::build_offs); }
}
