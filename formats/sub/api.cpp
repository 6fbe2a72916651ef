// Entry points of the subtitle family: check the tag, validate, call in.
// The one place where internal status becomes the family's return codes.
#include <cmath>
#include <cstring>

#include "core/alloc.h"
#include "formats/sub/context.h"

using kl::Status;
using kl::subt::Ctx;
using kl::subt::Stream;

// Checks handles and arguments at the C boundary, then runs detection, index building, seeking and
// frame delivery on the context or stream behind them. Creation reads the head of the file,
// detects encoding and format, has build_index fill the cue lists and drops the streams left
// without a cue; a failure on the way destroys the context. The per-format entry points share
// build_with and frame_with, which refuse a handle of another format. Streams belong to their
// context: they are opened and closed one by one, but freed only with it.
uint8_t ssub_prev_text[4096];
uint32_t ssub_prev_text_len;

namespace kl::subt {

namespace {

int32_t code_of(Status st) {
    switch (st) {
    case Status::ok: return SSUB_OK;
    case Status::end: return SSUB_END;
    case Status::nomem: return SSUB_ERR_MEMORY;
    case Status::io: return SSUB_ERR_OPEN;
    case Status::malformed: return SSUB_ERR_FORMAT;
    }
    // Reached only by a value outside the cases above, which then counts as a format error.
    return SSUB_ERR_FORMAT;
}

// The stream is closed while its record is still intact, and the head is cleared before the memory
// is given back, because neither can be done afterwards.
void free_stream(Stream *s) {
    close_stream(*s);
    kl::free(s->cues);
    kl::clear_head(s);
    kl::free(s);
}

// Also serves a half-built context: the record starts zeroed, so stream_count covers just the
// streams added so far. Streams go first because each points back at the context through its file
// member.
void destroy(Ctx *c) {
    for (uint32_t i = 0; i < c->stream_count; ++i) free_stream(c->streams[i]);
    kl::clear_head(c);
    kl::free(c);
}

// Streams that received no entry are dropped.
void drop_empty_streams(Ctx &c) {
    // Compacts the array in place and keeps the order: with counts 3, 0, 5 the third stream moves
    // to slot 1 and kept ends at 2. Since kept never passes i, no unread pointer is overwritten.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < c.stream_count; ++i) {
        if (c.streams[i]->count == 0)
            free_stream(c.streams[i]);
        else
            c.streams[kept++] = c.streams[i];
    }
    // The tail still holds pointers that were moved down or freed, so it is nulled.
    for (uint32_t i = kept; i < c.stream_count; ++i) c.streams[i] = nullptr;
    c.stream_count = kept;
}

// In a list closed by finish_display_list the last entry is the empty one that clears the text, so
// its start is the time the display ends.
uint64_t duration_of(const Stream &s) { return s.count ? s.cues[s.count - 1].start : 0; }

void fill_info(const Ctx &c, ssub_info *out) {
    std::memset(out, 0, sizeof *out);
    out->format = c.format;
    // UTF-16 text is converted to UTF-8 for delivery, so the caller is told UTF-8 and not the
    // encoding of the file.
    out->encoding = is_utf16(c.encoding) ? uint32_t(KELOFF_TEXT_UTF8) : c.encoding;
    out->streams = c.stream_count;
    for (uint32_t i = 0; i < c.stream_count; ++i) {
        uint64_t d = duration_of(*c.streams[i]);
        if (d > out->duration) out->duration = d;
    }
}

// The pointer and *err must be read together. A file that parses without any cue gives null with
// SSUB_OK, and a list whose duration is 0 gives a live context with SSUB_ERR_FORMAT, which the
// caller still has to delete.
Ctx *create(const keloff_io *io, const uint32_t *hint, ssub_info *info_out, int32_t *err) {
    if (info_out) std::memset(info_out, 0, sizeof *info_out);
    if (!io || !io->open || !io->read || !io->setpos || !io->getsize) {
        *err = SSUB_ERR_HANDLE;
        return nullptr;
    }
    Ctx *c = kl::alloc_zeroed<Ctx>();
    if (!c) {
        *err = SSUB_ERR_MEMORY;
        return nullptr;
    }
    kl::set_head(c, SSUB_TAG);
    // The callbacks are copied, so the caller's keloff_io record need not outlive this call.
    c->io = *io;
    uint8_t head[kDetectBytes];
    uint32_t n = 0;
    {
        File f;
        if (!f.open(&c->io, KELOFF_OPEN_HEADER)) {
            *err = SSUB_ERR_OPEN;
            destroy(c);
            return nullptr;
        }
        c->size = f.size();
        // Reads the smaller of the file size and kDetectBytes: 500 bytes of a 500-byte file, 2048
        // of a 5000-byte one. A negative size gives 0 here and fails in the next line.
        n = c->size < int64_t(kDetectBytes) ? uint32_t(c->size < 0 ? 0 : c->size) : kDetectBytes;
        bool ok = c->size >= 0 && f.read_exact(head, int32_t(n));
        f.close();
        if (!ok) {
            *err = SSUB_ERR_OPEN;
            destroy(c);
            return nullptr;
        }
    }
    // The last argument is true when the head is the whole file, so that a character cut at the
    // end of the sample is expected only in longer files. Encoding 0 skips format detection and
    // ends as unsupported.
    c->encoding = detect_encoding(head, n, int64_t(n) == c->size);
    c->format = c->encoding ? detect_format(head, n, c->encoding) : uint32_t(SSUB_FMT_UNSUPPORTED);
    if (c->format == SSUB_FMT_UNSUPPORTED) {
        *err = SSUB_ERR_FORMAT;
        destroy(c);
        return nullptr;
    }
    Status st = build_index(*c, hint);
    if (st != Status::ok) {
        *err = code_of(st);
        destroy(c);
        return nullptr;
    }
    // Must come before the info is filled in, so that the reported stream count and the stream
    // numbers callers use cover only streams with cues.
    drop_empty_streams(*c);
    if (c->stream_count == 0) {
        // Parses, holds no cue (MicroDVD cues without a frame rate: refused).
        *err = c->no_frame_rate ? SSUB_ERR_FORMAT : SSUB_OK;
        destroy(c);
        return nullptr;
    }
    ssub_info info;
    fill_info(*c, &info);
    if (info_out) *info_out = info;
    *err = info.duration == 0 ? SSUB_ERR_FORMAT : SSUB_OK;
    return c;
}

// The hint carries the bits of a float, not an integer rate: 0x41C80000 is 25.0, while the integer
// 25 would be a tiny fraction. No hint gives 0.
float fps_of(const uint32_t *hint) {
    if (!hint) return 0;
    float f;
    std::memcpy(&f, hint, sizeof f);
    return f;
}

void stream_info(const Stream &s, ssubs_info *out) {
    std::memset(out, 0, sizeof *out);
    uint64_t bound = s.max_raw;
    // A 16-bit unit takes at most 3 bytes in UTF-8, so 100 raw bytes give 150, plus 3 to cover an
    // odd last byte. A surrogate pair needs 4 bytes and is allowed 6. The sum is kept in 64 bits
    // and clamped below.
    if (is_utf16(s.file->encoding)) bound = bound / 2 * 3 + 3;
    bound *= growth_of(s.format);
    if (bound < 2) bound = 2;  // an empty entry's CR LF
    out->max_text_len = bound > UINT32_MAX - 1 ? UINT32_MAX - 1 : uint32_t(bound);
    out->duration = duration_of(s);
    std::memcpy(out->language, "und", 4);
    const Ctx &c = *s.file;
    for (uint32_t i = 0; i < c.class_count; ++i) {
        if (c.class_id[i] == s.class_id) {
            std::memcpy(out->language, c.class_lang[i], 4);
            // The four bytes copied from the class table need not end in a zero, so the terminator
            // is set here.
            out->language[3] = 0;
            break;
        }
    }
}

}  // namespace

// Only MicroDVD uses the hint, because its cues need a frame rate to become times.
Status build_index(Ctx &c, const uint32_t *hint) {
    switch (c.format) {
    case SSUB_FMT_SUBRIP: return build_srt(c);
    case SSUB_FMT_SAMI: return build_sami(c);
    case SSUB_FMT_MICRODVD: return build_microdvd(c, fps_of(hint));
    case SSUB_FMT_MPSUB: return build_mpsub(c);
    case SSUB_FMT_SUBVIEWER: return build_subviewer(c);
    case SSUB_FMT_SSA: return build_ssa(c);
    case SSUB_FMT_TTML: return build_ttml(c);
    default: return Status::malformed;
    }
}

}  // namespace kl::subt

namespace {

using namespace kl::subt;

// An exported builder on a context of its format that holds no stream yet.
template <class Fn>
int32_t build_with(void *ctx, uint32_t format, Fn fn) {
    Ctx *c = ctx_of(ctx);
    if (!c) return SSUB_ERR_HANDLE;
    if (c->format != format) return SSUB_ERR_FORMAT;
    // A context with streams counts as built. Running the builder again would add the same cues in
    // further streams.
    if (c->stream_count) return SSUB_OK;
    return code_of(fn(*c));
}

// Results go through locals, so each out pointer may be null, and they are stored even when
// delivery fails. A bad handle or a wrong format leaves them untouched.
template <class Fn>
int32_t frame_with(void *stream, uint32_t format, uint8_t *buf, uint32_t cap, uint32_t *len, uint64_t *start,
                   uint64_t *end, Fn) {
    Stream *s = stream_of(stream);
    if (!s) return SSUB_ERR_HANDLE;
    if (s->format != format) return SSUB_ERR_FORMAT;
    uint32_t l = 0;
    uint64_t t0 = 0, t1 = 0;
    int32_t rc = get_frm_as(*s, format, buf, cap, &l, &t0, &t1);
    if (len) *len = l;
    if (start) *start = t0;
    if (end) *end = t1;
    return rc;
}

}  // namespace

extern "C" {

KELOFF_API void *ssub_create(const keloff_io *io, const uint32_t *hint, ssub_info *info_out, int32_t *err_out) {
    int32_t err = 0;
    Ctx *c = create(io, hint, info_out, &err);
    if (err_out) *err_out = err;
    return c ? c->head.self : nullptr;
}

// Stream pointers from ssubs_open die with the context and must not be used after this.
KELOFF_API void ssub_delete(void *handle) {
    if (Ctx *c = ctx_of(handle)) destroy(c);
}

KELOFF_API int32_t ssub_get_info(void *handle, uint32_t stream, ssubs_info *info_out) {
    Ctx *c = ctx_of(handle);
    if (!c || stream >= c->stream_count || !info_out) return SSUB_ERR_HANDLE;
    stream_info(*c->streams[stream], info_out);
    return SSUB_OK;
}

// There is no capacity argument, so the caller has to provide room for the whole head element.
KELOFF_API int32_t ssub_get_head(void *handle, uint8_t *buf, uint32_t *len_out) {
    Ctx *c = ctx_of(handle);
    if (!c || !buf) return SSUB_ERR_HANDLE;
    uint32_t len = 0;
    int32_t rc = c->format == SSUB_FMT_TTML ? get_head(*c, buf, &len) : SSUB_ERR_FORMAT;
    if (len_out) *len_out = len;
    return rc;
}

KELOFF_API int32_t sttmls_get_head(void *ctx, uint8_t *buf, uint32_t *len_out) {
    return ssub_get_head(ctx, buf, len_out);
}

KELOFF_API int32_t ssub_parse_build_idx(void *ctx, const uint32_t *hint) {
    Ctx *c = ctx_of(ctx);
    if (!c) return SSUB_ERR_HANDLE;
    if (c->stream_count) return SSUB_OK;
    return code_of(build_index(*c, hint));
}

KELOFF_API void *ssubs_open(void *handle, uint32_t stream) {
    Ctx *c = ctx_of(handle);
    if (!c || stream >= c->stream_count) return nullptr;
    Stream *s = c->streams[stream];
    // A stream has a single file handle and a single current entry, so it can't serve two users at
    // once.
    if (s->fh.is_open()) return nullptr;  // already open
    if (open_stream(*s) != Status::ok) return nullptr;
    return s;
}

// The stream record and its cues stay with the context, so the stream number remains valid.
KELOFF_API void ssubs_close(void *stream) {
    if (Stream *s = stream_of(stream)) close_stream(*s);
}

KELOFF_API int32_t ssubs_get_frm(void *stream, uint8_t *buf, uint32_t capacity, uint32_t *len_out,
                                 uint64_t *start_out, uint64_t *end_out) {
    Stream *s = stream_of(stream);
    if (!s) return SSUB_ERR_HANDLE;
    return frame_with(stream, s->format, buf, capacity, len_out, start_out, end_out, 0);
}

// The time is in and out: seek replaces it with the start of the entry it settles on.
KELOFF_API int32_t ssubs_seek(void *stream, uint64_t *time) {
    Stream *s = stream_of(stream);
    if (!s || !time) return SSUB_ERR_HANDLE;
    seek(*s, time);
    return SSUB_OK;
}

KELOFF_API int32_t ssubs_get_info(void *stream, ssubs_info *info_out) {
    Stream *s = stream_of(stream);
    if (!s || !info_out) return SSUB_ERR_HANDLE;
    stream_info(*s, info_out);
    return SSUB_OK;
}

KELOFF_API int32_t ssrt_parse_build_idx(void *ctx, const uint32_t *) {
    return build_with(ctx, SSUB_FMT_SUBRIP, build_srt);
}
KELOFF_API int32_t ssmi_parse_build_idx(void *ctx, const uint32_t *) {
    return build_with(ctx, SSUB_FMT_SAMI, build_sami);
}
KELOFF_API int32_t smdsub_parse_build_idx(void *ctx, float fps) {
    // The rate arrives as a real float here, unlike the bit pattern in the hint of
    // ssub_parse_build_idx.
    return build_with(ctx, SSUB_FMT_MICRODVD, [fps](Ctx &c) { return build_microdvd(c, fps); });
}
KELOFF_API int32_t smpsub_parse_build_idx(void *ctx) { return build_with(ctx, SSUB_FMT_MPSUB, build_mpsub); }
KELOFF_API int32_t ssvsub_parse_build_idx(void *ctx) {
    return build_with(ctx, SSUB_FMT_SUBVIEWER, build_subviewer);
}
KELOFF_API int32_t sssa_parse_build_idx(void *ctx) { return build_with(ctx, SSUB_FMT_SSA, build_ssa); }
KELOFF_API int32_t sttml_parse_build_idx(void *ctx, const uint32_t *) {
    return build_with(ctx, SSUB_FMT_TTML, build_ttml);
}

// Each expansion is frame_with tied to one format, so a stream of another format gets
// SSUB_ERR_FORMAT.
#define SUB_FRAME_FN(name, fmt)                                                                       \
    KELOFF_API int32_t name(void *stream, uint8_t *buf, uint32_t capacity, uint32_t *len_out,       \
                            uint64_t *start_out, uint64_t *end_out) {                                 \
        return frame_with(stream, fmt, buf, capacity, len_out, start_out, end_out, 0);              \
    }
SUB_FRAME_FN(ssrts_get_frm, SSUB_FMT_SUBRIP)
SUB_FRAME_FN(ssmis_get_frm, SSUB_FMT_SAMI)
SUB_FRAME_FN(smdsubs_get_frm, SSUB_FMT_MICRODVD)
SUB_FRAME_FN(smpsubs_get_frm, SSUB_FMT_MPSUB)
SUB_FRAME_FN(ssvsubs_get_frm, SSUB_FMT_SUBVIEWER)
SUB_FRAME_FN(sssa_get_frm, SSUB_FMT_SSA)
SUB_FRAME_FN(sttmls_get_frm, SSUB_FMT_TTML)
#undef SUB_FRAME_FN

KELOFF_API int32_t ssub_check_utf8(const uint8_t *bytes, uint32_t n) {
    return bytes && utf8_plausible(bytes, n, false) ? 1 : 0;
}

// Null bytes count as 8-bit text, and 0 means UTF-32. The sample is taken as possibly cut inside a
// character.
KELOFF_API uint32_t ssub_findout_enctype(const uint8_t *bytes, uint32_t n) {
    return bytes ? detect_encoding(bytes, n, false) : uint32_t(KELOFF_TEXT_8BIT);
}

}  // extern "C"
