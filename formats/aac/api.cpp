// Entry points of the AAC family: check the tag, validate, call in, and
// turn the internal status into the family's codes (here and nowhere else).
#include <cstring>

#include "core/alloc.h"
#include "formats/aac/context.h"
#include "formats/aac/preparse.h"
#include "formats/aac/tables.h"

using kl::Status;
using kl::aac::Ctx;
using kl::aac::ctx_of;

namespace {

// The family's code for a failing read or position callback after create.
constexpr int32_t kIoFailed = -7;

// create: -1 no memory, -4 a callback failed (the file cannot be read),
// -3 no frame.
int32_t create_code(Status s) {
    switch (s) {
        case Status::ok: return 0;
        case Status::nomem: return -1;
        case Status::io: return -4;
        default: return -3;
    }
}

// seek: 1 the end was reached, -6 an ADIF block rejected, -7 a callback
// failed.
int32_t seek_code(Status s) {
    switch (s) {
        case Status::ok: return 0;
        case Status::end: return 1;
        case Status::io: return kIoFailed;
        default: return -6;
    }
}

// get_frm: 1 the end, -3 an ADTS payload too long (skipped), -7 a callback
// failed, -6 otherwise.
int32_t frame_code(Status s) {
    switch (s) {
        case Status::ok: return 0;
        case Status::end: return 1;
        case Status::malformed: return -3;
        case Status::io: return kIoFailed;
        default: return -6;
    }
}

// The tags go before the ID3 bytes because their pictures point into that buffer. The ring goes
// while the context that holds it still exists, and the head is cleared last, just before the
// memory is given back.
void destroy(Ctx *c) {
    c->tags.release();
    kl::free(c->id3);
    kl::aac::index_free(*c);
    kl::ring_delete(c->fal);
    kl::clear_head(c);
    kl::free(c);
}

// A null out is allowed, so callers can search or parse without wanting the fields. The count of
// raw data blocks in a is not part of the public header.
void to_public(const kl::aac::Adts &a, saacfd_adts *out) {
    if (out) *out = {a.profile, a.sf_index, a.channel_config, a.length, a.fullness, a.header};
}

}  // namespace

extern "C" {

KELOFF_API int32_t saacfd_saacd_pre(uint32_t sample_rate, const saacfd_saacd_input *input, uint32_t *block_length,
                                    uint32_t *channels) {
    // A null data pointer is accepted only together with size 0; with any other size the call
    // answers as for a block that is cut short, before the pointer could be read.
    if (!input || (!input->data && input->size)) return kl::aac::kPreparseShort;
    return kl::aac::preparse(sample_rate, input->data, input->size, block_length, channels);
}

KELOFF_API int32_t saacfd_seek_frm0(void *handle) {
    Ctx *c = ctx_of(handle);
    if (!c) return -2;
    uint32_t format;
    const Status s = kl::aac::detect_format(*c, &format);
    // The format is read only on success, since nothing sets it here beforehand. A success returns
    // the format value itself, so callers must compare it with the SAACFD constants and not test
    // for 0.
    return s == Status::ok ? int32_t(format) : s == Status::io ? kIoFailed : -3;
}

KELOFF_API int32_t saacfd_seek_frm(void *handle, saacfd_adts *header) {
    Ctx *c = ctx_of(handle);
    if (!c) return -2;
    kl::aac::Adts a{};
    // On success the reader stands at the frame and has not consumed it, so the caller still has
    // to read or step over it to get further.
    const Status s = kl::aac::next_adts(*c, a);
    if (s != Status::ok) return s == Status::io ? kIoFailed : 1;
    to_public(a, header);
    return 0;
}

KELOFF_API int32_t saacfd_parse_adts(void *handle, saacfd_adts *header) {
    Ctx *c = ctx_of(handle);
    if (!c) return -2;
    kl::aac::Adts a{};
    // Looks only at the current read position and does no searching; bytes that are no valid
    // header give -3 and leave the caller's header untouched.
    if (!kl::aac::parse_adts(c->fal, a)) return -3;
    to_public(a, header);
    return 0;
}

KELOFF_API int32_t saacfd_add_idx(void *handle, int64_t time, int64_t position) {
    Ctx *c = ctx_of(handle);
    if (!c) return -2;
    return kl::aac::index_add(*c, time, position) == Status::ok ? 0 : -1;
}

KELOFF_API int32_t saacfd_get_info(void *handle, saacfd_info *info) {
    Ctx *c = ctx_of(handle);
    if (!c || !info) return -2;
    *info = c->info;
    return 0;
}

KELOFF_API const keloff_tags *saacfd_get_tags(void *handle) {
    Ctx *c = ctx_of(handle);
    // The pointer leads into the context itself, so it must not be used after saacfd_delete. A
    // file without tags and a bad handle both give null.
    return c && c->tags.any() ? &c->tags : nullptr;
}

KELOFF_API int32_t saacfd_frequency_index(uint32_t rate) {
    for (int32_t i = 0; i < 13; ++i)
        if (kl::aac::kSampleRates[i] == rate) return i;
    return -1;
}

KELOFF_API void *saacfd_create(const keloff_io *io, const int64_t *duration_in, saacfd_info *info, int32_t *err) {
    int32_t local;
    int32_t *e = err ? err : &local;
    // Cleared before anything can fail, so after each error return the caller sees zeros and not
    // stale fields.
    if (info) std::memset(info, 0, sizeof *info);
    Ctx *c = kl::alloc_zeroed<Ctx>();
    if (!c) {
        *e = -1;
        return nullptr;
    }
    kl::set_head(c, SAACFD_TAG);
    c->aot_minus1 = kl::aac::kAacLc;
    int32_t rc = kl::ring_create(c->fal, io, KELOFF_OPEN_HEADER, kl::aac::kHint, kl::kRingPiece);
    if (rc == -4 || rc == -1) {  // the ring's own codes: open failed, no memory
        // A plain free is enough here: the context was zero-filled and holds nothing yet except
        // the head and the object type.
        kl::free(c);
        *e = rc;
        return nullptr;
    }
    rc = create_code(kl::aac::analyse(*c, duration_in ? *duration_in : 0));
    if (rc != 0) {
        // From here on the ring exists and the analysis may have filled the index and the tags, so
        // the full teardown is needed.
        destroy(c);
        *e = rc;
        return nullptr;
    }
    if (info) *info = c->info;
    *e = 0;
    return c;
}

KELOFF_API void saacfd_delete(void *handle) {
    if (Ctx *c = ctx_of(handle)) destroy(c);
}

KELOFF_API int32_t saacfd_get_fmt(void *handle, uint8_t *buffer, uint32_t capacity, uint32_t *length) {
    Ctx *c = ctx_of(handle);
    if (!c || (capacity && !buffer)) return -2;
    int32_t index = saacfd_frequency_index(c->info.sample_rate);
    if (index < 0) {
        if (length) *length = 0;
        return -6;
    }
    // Set before the buffer is looked at, so a call with a null buffer and capacity 0 serves as a
    // size query.
    if (length) *length = 2;
    if (!buffer) return 0;
    if (capacity < 2) return -4;  // does not fit: nothing written
    // Packs the two-byte AudioSpecificConfig: 5 bits of object type, 4 of rate index, 4 of channel
    // configuration, 3 zero bits. The rate index straddles the bytes. With aot_minus1 1, index 4
    // and 2 channels the bytes are 0x12 0x10.
    buffer[0] = uint8_t((c->aot_minus1 + 1) << 3 | uint32_t(index) >> 1);
    buffer[1] = uint8_t((uint32_t(index) & 1) << 7 | (c->asc_channels & 0xF) << 3);
    return 0;
}

KELOFF_API int32_t saacfd_get_frm(void *handle, uint8_t *buffer, uint32_t capacity, uint32_t *length,
                                  int64_t *time, int64_t *end_time) {
    Ctx *c = ctx_of(handle);
    if (!c) return -2;
    if (length) *length = 0;
    if (c->info.format != SAACFD_ADTS && c->info.format != SAACFD_ADIF) return -6;
    bool no_room;
    const Status s = kl::aac::read_frame(*c, buffer, capacity, {length, time, end_time, &no_room});
    // A buffer that is too small comes back as ok plus this flag, so it must be tested before the
    // status is translated. The frame is not consumed and the call can be repeated with more room.
    if (s == Status::ok && no_room) return -4;
    return frame_code(s);
}

KELOFF_API int32_t saacfd_seek(void *handle, const int64_t *target, int64_t *time_out) {
    Ctx *c = ctx_of(handle);
    if (!c || !target) return -2;
    int64_t reached = 0;
    const Status s = kl::aac::seek(*c, *target, &reached);
    // The ADIF reset after a rejected block reports time 0 with its failure.
    if (time_out && (s == Status::ok || (s == Status::malformed && c->info.format == SAACFD_ADIF)))
        *time_out = reached;
    return seek_code(s);
}

KELOFF_API int32_t saacfd_time_seek(void *handle, const int64_t *time, const int64_t *position) {
    Ctx *c = ctx_of(handle);
    if (!c || !time || !position) return -2;
    // Time and position are taken as a pair from the caller's own bookkeeping; later frames are
    // timed from this value.
    return kl::aac::place(*c, *time, *position) == Status::ok ? 0 : kIoFailed;
}
}
