// Opening a stream and delivering its cues: the text is read from the file
// on demand, turned into UTF-8 and passed through the format's transform.
#include <cstring>

#include "core/alloc.h"
#include "core/checked.h"
#include "core/text.h"
#include "formats/sub/context.h"

namespace kl::subt {

uint32_t growth_of(uint32_t format) {
    return format == SSUB_FMT_MICRODVD || format == SSUB_FMT_TTML ? 2 : 1;
}

namespace {

// Bytes of UTF-8 that `raw` bytes of the file's text may become.
uint64_t converted_bound(uint32_t encoding, uint64_t raw) {
    return is_utf16(encoding) ? raw / 2 * 3 + 3 : raw;
}

bool display_change(uint32_t format) {
    return format != SSUB_FMT_SSA && format != SSUB_FMT_TTML;
}

// Length of the first n bytes of UTF-8 text cut to at most max bytes
// without splitting a character.
uint32_t cut_utf8(const uint8_t *p, uint32_t n, uint32_t max) {
    if (n <= max) return n;
    uint32_t k = max;
    for (uint32_t back = 0; back < 3 && k > 0 && (p[k] & 0xC0) == 0x80; ++back) --k;
    return k;
}

}  // namespace

Status open_stream(Stream &s) {
    uint64_t raw = s.max_raw ? s.max_raw : 1;
    uint64_t conv = is_utf16(s.file->encoding) ? converted_bound(s.file->encoding, raw) : 0;
    uint64_t out = (conv ? conv : raw) * growth_of(s.format) + 4;
    uint64_t total = raw + conv + out;
    if (total > UINT32_MAX) return Status::nomem;
    s.work = static_cast<uint8_t *>(kl::alloc(size_t(total)));
    if (!s.work) return Status::nomem;
    s.raw_cap = uint32_t(raw);
    s.conv_cap = uint32_t(conv);
    s.out_cap = uint32_t(out);
    if (!s.fh.open(&s.file->io, KELOFF_OPEN_HEADER)) {
        kl::free(s.work);
        s.work = nullptr;
        return Status::io;
    }
    uint64_t zero = 0;
    seek(s, &zero);
    return Status::ok;
}

void close_stream(Stream &s) {
    s.fh.close();
    kl::free(s.work);
    s.work = nullptr;
}

namespace {

// The delivered form of a cue's text in the stream's work area.
Status cue_text(Stream &s, uint32_t format, const Cue &cue, const uint8_t **text, uint32_t *n) {
    static const uint8_t kCrLf[2] = {'\r', '\n'};
    if (cue.len == 0) {
        bool markup = format == SSUB_FMT_SAMI || format == SSUB_FMT_TTML;
        *text = kCrLf;
        *n = markup ? 0 : 2;
        return Status::ok;
    }
    uint32_t len = cue.len <= s.raw_cap ? cue.len : s.raw_cap;
    uint8_t *raw = s.work;
    if (!s.fh.setpos(int64_t(cue.pos)) || !s.fh.read_exact(raw, int32_t(len))) return Status::io;
    const uint8_t *src = raw;
    uint32_t m = len;
    if (is_utf16(s.file->encoding)) {
        TextForm from = s.file->encoding == KELOFF_TEXT_UTF16BE ? TextForm::utf16be : TextForm::utf16le;
        uint8_t *conv = s.work + s.raw_cap;
        m = uint32_t(text_convert(from, raw, len, TextForm::utf8, conv, s.conv_cap));
        src = conv;
    }
    uint8_t *out = s.work + s.raw_cap + s.conv_cap;
    switch (format) {
    case SSUB_FMT_MICRODVD: m = transform_microdvd(src, m, out); break;
    case SSUB_FMT_SUBVIEWER: m = transform_subviewer(src, m, out); break;
    case SSUB_FMT_SSA: m = transform_ssa(src, m, out); break;
    case SSUB_FMT_SAMI: m = transform_sami(src, m, out); break;
    case SSUB_FMT_TTML: m = transform_ttml(src, m, out); break;
    default: std::memcpy(out, src, m); break;
    }
    // Texts padded with NULs, before their line break or at the end.
    uint32_t brk = 0;
    while (brk < 2 && brk < m && (out[m - 1 - brk] == '\n' || out[m - 1 - brk] == '\r')) ++brk;
    uint32_t body = m - brk;
    while (body > 0 && out[body - 1] == 0) --body;
    if (body + brk < m) {
        std::memmove(out + body, out + m - brk, brk);
        m = body + brk;
    }
    *text = out;
    *n = m;
    return Status::ok;
}

}  // namespace

int32_t get_frm_as(Stream &s, uint32_t format, uint8_t *buf, uint32_t cap, uint32_t *len, uint64_t *start,
                   uint64_t *end) {
    *len = 0;
    if (!s.fh.is_open() || !s.work) return SSUB_ERR_HANDLE;
    if (s.count == 0) return SSUB_END;
    if (s.current < 0) {
        // Before a first entry that starts later: an empty text up to it.
        if (!buf) {
            *len = 1;
            return SSUB_OK;
        }
        if (cap == 0) return SSUB_ERR_SMALL;
        std::memset(buf, 0, cap);
        *start = 0;
        *end = s.cues[0].start;
        s.current = 0;
        return SSUB_OK;
    }
    if (uint32_t(s.current) >= s.count) return SSUB_END;
    const Cue &cue = s.cues[s.current];
    const uint8_t *text = nullptr;
    uint32_t n = 0;
    Status st = cue_text(s, format, cue, &text, &n);
    if (st != Status::ok) return SSUB_ERR_OPEN;
    if (!buf) {
        *len = n + 1;  // the capacity this cue needs
        return SSUB_OK;
    }
    if (cap == 0 || (format == SSUB_FMT_MICRODVD && n + 1 > cap)) return SSUB_ERR_SMALL;
    uint32_t keep = s.file->encoding == KELOFF_TEXT_8BIT ? (n < cap ? n : cap - 1) : cut_utf8(text, n, cap - 1);
    std::memset(buf, 0, cap);
    std::memcpy(buf, text, keep);
    *len = keep;
    bool last = uint32_t(s.current) + 1 >= s.count;
    *start = cue.start;
    if (display_change(format))
        *end = last ? cue.start : s.cues[s.current + 1].start;
    else
        *end = cue.end;
    ++s.current;
    if (format == SSUB_FMT_SAMI || format == SSUB_FMT_TTML) return SSUB_OK;
    return last ? SSUB_END : SSUB_OK;
}

int32_t get_frm(Stream &s, uint8_t *buf, uint32_t cap, uint32_t *len, uint64_t *start, uint64_t *end) {
    return get_frm_as(s, s.format, buf, cap, len, start, end);
}

}  // namespace kl::subt
