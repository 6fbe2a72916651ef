// Encoding and format detection from the first bytes of a file.
#include <cstring>

#include "core/text.h"
#include "formats/sub/context.h"

namespace kl::subt {

// UTF-8 check of a window of the first bytes: the start of the window may
// fall inside a character and, unless the window is the whole file, the end
// may cut one, so both are skipped.
bool utf8_plausible(const uint8_t *p, uint32_t n, bool whole) {
    if (n < 5 && !whole) return true;
    uint32_t i = n / 10, end = whole ? n : n - 5;
    for (uint32_t k = 0; k < 3 && i < end && (p[i] & 0xC0) == 0x80; ++k) ++i;
    while (i < end) {
        uint8_t b = p[i];
        uint32_t follow;
        if (b < 0x80) follow = 0;
        else if (b >= 0xC2 && b <= 0xDF) follow = 1;
        else if (b >= 0xE0 && b <= 0xEF) follow = 2;
        else if (b >= 0xF0 && b <= 0xF4) follow = 3;
        else return false;
        if (i + follow >= end) return true;  // cut by the window's end
        for (uint32_t k = 1; k <= follow; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return false;
        i += follow + 1;
    }
    return true;
}

uint32_t detect_encoding(const uint8_t *p, uint32_t n, bool whole) {
    if (n >= 4 && p[0] == 0xFF && p[1] == 0xFE && p[2] == 0 && p[3] == 0) return 0;  // UTF-32LE
    if (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0xFE && p[3] == 0xFF) return 0;  // UTF-32BE
    Bom bom = detect_bom(p, n);
    if (bom.found) {
        if (bom.form == TextForm::utf16le) return KELOFF_TEXT_UTF16LE;
        if (bom.form == TextForm::utf16be) return KELOFF_TEXT_UTF16BE;
        return KELOFF_TEXT_UTF8;
    }
    return utf8_plausible(p, n, whole) ? KELOFF_TEXT_UTF8 : KELOFF_TEXT_8BIT;
}

namespace {

// The characters of `s` at p + i, each w bytes apart (in UTF-16 files the
// other byte of each unit must be 0); upper-case letters of s also match
// their lower-case form when ci.
bool spelled(const uint8_t *p, uint32_t n, uint32_t i, uint32_t w, bool le, const char *s, bool ci = false) {
    uint32_t len = uint32_t(std::strlen(s));
    if (uint64_t(i) + uint64_t(len) * w > n) return false;
    for (uint32_t k = 0; k < len; ++k) {
        const uint8_t *q = p + i + k * w;
        uint8_t c = w == 2 ? (le ? q[0] : q[1]) : q[0];
        if (w == 2 && (le ? q[1] : q[0]) != 0) return false;
        if (ci && c >= 'a' && c <= 'z') c = uint8_t(c - 32);
        if (c != uint8_t(s[k])) return false;
    }
    return true;
}

bool digit_at(const uint8_t *p, uint32_t n, uint32_t i, uint32_t w, bool le) {
    if (uint64_t(i) + w > n) return false;
    const uint8_t *q = p + i;
    uint8_t c = w == 2 ? (le ? q[0] : q[1]) : q[0];
    if (w == 2 && (le ? q[1] : q[0]) != 0) return false;
    return c >= '0' && c <= '9';
}

}  // namespace

uint32_t detect_format(const uint8_t *p, uint32_t n, uint32_t encoding) {
    uint32_t w = is_utf16(encoding) ? 2 : 1;
    bool le = encoding == KELOFF_TEXT_UTF16LE;
    // In UTF-16 files the characters stand on even offsets.
    uint32_t step = w;
    for (uint32_t i = 0; i < 10 * w; i += step)
        if (spelled(p, n, i, w, le, "WEBVTT")) return SSUB_FMT_UNSUPPORTED;
    bool xml = false;
    for (uint32_t i = 0; i < n; i += step) {
        if (spelled(p, n, i, w, le, "-->")) return SSUB_FMT_SUBRIP;
        if (spelled(p, n, i, w, le, "{") && (digit_at(p, n, i + w, w, le) || spelled(p, n, i + w, w, le, "}")))
            return SSUB_FMT_MICRODVD;
        if (spelled(p, n, i, w, le, "xml")) xml = true;
        if (xml && spelled(p, n, i, w, le, "<tt")) return SSUB_FMT_TTML;
        if (spelled(p, n, i, w, le, "<SA", true) || spelled(p, n, i, w, le, "<SY", true)) return SSUB_FMT_SAMI;
        if (spelled(p, n, i, w, le, "[IN")) return SSUB_FMT_SUBVIEWER;
        if (spelled(p, n, i, w, le, "[Scr")) return SSUB_FMT_SSA;
        if (spelled(p, n, i, w, le, "FOR")) return SSUB_FMT_MPSUB;
    }
    return SSUB_FMT_UNSUPPORTED;
}

}  // namespace kl::subt
