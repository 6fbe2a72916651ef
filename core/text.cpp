/*
 * Decodes UTF-8 and UTF-16 into code points one at a time and encodes them back, with the
 * whole-text conversions built on that pair. Errors travel as U+FFFD with the valid flag cleared;
 * the conversions pass the replacement on, while utf8_valid stops at the flag. text_size and
 * text_convert step through the input with the same decoder, so the first counts exactly what the
 * second writes, and text_convert_alloc depends on that. No state is kept between calls, so a
 * sequence split over two inputs counts as cut at the end of the first.
 */
#include "core/text.h"

#include <cstring>

#include "core/alloc.h"
#include "keloff_core.h"

namespace kl {

namespace {

constexpr CodePoint invalid(uint32_t size) { return {kReplacementChar, size, false}; }

bool is_surrogate(uint32_t cp) { return cp >= 0xD800 && cp < 0xE000; }
bool is_scalar(uint32_t cp) { return cp < 0x110000 && !is_surrogate(cp); }

// Reads p[0] unchecked, so n must be at least 1. Only the second byte ever has a range narrower
// than 80..BF, which is why lo and hi are reset after it.
CodePoint next_utf8(const uint8_t *p, size_t n) {
    const uint8_t b = p[0];
    if (b < 0x80) return {b, 1, true};
    uint32_t need, cp;
    uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2, cp = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;       // no overlong forms
        else if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3, cp = b & 0x07;
        if (b == 0xF0) lo = 0x90;       // no overlong forms
        else if (b == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
    } else {
        return invalid(1);  // continuation byte, C0, C1, F5..FF
    }
    // On failure i is the count of bytes accepted so far, and the offending byte is left for the
    // next call: E2 82 41 gives one U+FFFD of size 2, then "A". A good sequence adds 6 bits a
    // byte: E2 82 AC goes 2, 0x82, 0x20AC.
    for (uint32_t i = 1; i <= need; ++i) {
        if (i >= n || p[i] < lo || p[i] > hi) return invalid(i);
        cp = cp << 6 | (p[i] & 0x3F);
        lo = 0x80, hi = 0xBF;
    }
    return {cp, need + 1, true};
}

uint32_t unit16(const uint8_t *p, bool be) { return be ? uint32_t(p[0]) << 8 | p[1] : uint32_t(p[1]) << 8 | p[0]; }

CodePoint next_utf16(const uint8_t *p, size_t n, bool be) {
    if (n < 2) return invalid(uint32_t(n));
    const uint32_t u = unit16(p, be);
    if (!is_surrogate(u)) return {u, 2, true};
    if (u >= 0xDC00 || n < 4) return invalid(2);  // a low surrogate first, or a high one at the end
    const uint32_t l = unit16(p + 2, be);
    if (l < 0xDC00 || l >= 0xE000) return invalid(2);  // the next unit stands on its own
    // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    return {0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00), 4, true};
}

}  // namespace

CodePoint next_code_point(TextForm form, const uint8_t *p, size_t n) {
    // The size is 0 here, so a loop that steps by size must test for remaining input first or it
    // would never end.
    if (n == 0) return invalid(0);
    switch (form) {
        case TextForm::utf8: return next_utf8(p, n);
        case TextForm::utf16le: return next_utf16(p, n, false);
        case TextForm::utf16be: return next_utf16(p, n, true);
    }
    return invalid(1);
}

// The substitution and the thresholds must match encode's: text_convert checks the room with this
// result before encode writes.
uint32_t encoded_size(TextForm form, uint32_t cp) {
    if (!is_scalar(cp)) cp = kReplacementChar;
    if (form != TextForm::utf8) return cp >= 0x10000 ? 4 : 2;
    return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

uint32_t encode(TextForm form, uint32_t cp, uint8_t *out) {
    if (!is_scalar(cp)) cp = kReplacementChar;
    if (form == TextForm::utf8) {
        if (cp < 0x80) {
            out[0] = uint8_t(cp);
            return 1;
        }
        if (cp < 0x800) {
            out[0] = uint8_t(0xC0 | cp >> 6);
            out[1] = uint8_t(0x80 | (cp & 0x3F));
            return 2;
        }
        if (cp < 0x10000) {
            out[0] = uint8_t(0xE0 | cp >> 12);
            out[1] = uint8_t(0x80 | (cp >> 6 & 0x3F));
            out[2] = uint8_t(0x80 | (cp & 0x3F));
            return 3;
        }
        out[0] = uint8_t(0xF0 | cp >> 18);
        out[1] = uint8_t(0x80 | (cp >> 12 & 0x3F));
        out[2] = uint8_t(0x80 | (cp >> 6 & 0x3F));
        out[3] = uint8_t(0x80 | (cp & 0x3F));
        return 4;
    }
    const bool be = form == TextForm::utf16be;
    auto put = [be](uint8_t *o, uint32_t u) {
        o[be ? 0 : 1] = uint8_t(u >> 8);
        o[be ? 1 : 0] = uint8_t(u);
    };
    if (cp < 0x10000) {
        put(out, cp);
        return 2;
    }
    // The inverse of next_utf16: 0x1F600 leaves 0xF600, whose upper 10 bits (0x3D) give D83D and
    // lower 10 bits (0x200) give DE00.
    cp -= 0x10000;
    put(out, 0xD800 + (cp >> 10));
    put(out + 2, 0xDC00 + (cp & 0x3FF));
    return 4;
}

bool utf8_valid(const uint8_t *p, size_t n) {
    for (size_t at = 0; at < n;) {
        if (p[at] < 0x80) {  // the common case without a call
            ++at;
            continue;
        }
        CodePoint c = next_utf8(p + at, n - at);
        if (!c.valid) return false;
        at += c.size;
    }
    return true;
}

// Without a mark the size is 0, so a caller may skip size bytes either way; the form is then only
// a filler.
Bom detect_bom(const uint8_t *p, size_t n) {
    if (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) return {true, TextForm::utf8, 3};
    if (n >= 2 && p[0] == 0xFF && p[1] == 0xFE) return {true, TextForm::utf16le, 2};
    if (n >= 2 && p[0] == 0xFE && p[1] == 0xFF) return {true, TextForm::utf16be, 2};
    return {false, TextForm::utf8, 0};
}

bool text_size(TextForm from, const uint8_t *src, size_t n, TextForm to, size_t *size) {
    size_t total = 0;
    for (size_t at = 0; at < n;) {
        CodePoint c = next_code_point(from, src + at, n - at);
        total += encoded_size(to, c.value);
        // Tested at every step, so total stays within 4 bytes of kTextMax and cannot wrap even a
        // 32-bit size_t.
        if (total > kTextMax) return false;
        at += c.size;
    }
    *size = total;
    return true;
}

size_t text_convert(TextForm from, const uint8_t *src, size_t n, TextForm to, uint8_t *dst, size_t cap,
                    size_t *taken) {
    size_t at = 0, out = 0;
    while (at < n) {
        CodePoint c = next_code_point(from, src + at, n - at);
        const uint32_t need = encoded_size(to, c.value);
        // out never passes cap, so the subtraction cannot wrap. Stopping before at moves leaves
        // *taken at the first unconverted code point, where a caller can resume.
        if (need > cap - out) break;
        out += encode(to, c.value, dst + out);
        at += c.size;
    }
    if (taken) *taken = at;
    return out;
}

Status text_convert_alloc(TextForm from, const uint8_t *src, size_t n, TextForm to, uint8_t **out,
                          uint32_t *length) {
    size_t size;
    if (!text_size(from, src, n, to, &size)) return Status::malformed;
    // Empty input still allocates the two terminator bytes, so success always gives a non-null
    // *out.
    auto *p = static_cast<uint8_t *>(kl::alloc(size + 2));
    if (!p) return Status::nomem;
    size_t written = text_convert(from, src, n, to, p, size);
    p[written] = p[written + 1] = 0;
    *out = p;
    *length = uint32_t(written);
    return Status::ok;
}

bool text_form_of_code(uint32_t code, TextForm *form) {
    switch (code) {
        case KELOFF_TEXT_UTF8: *form = TextForm::utf8; return true;
        case KELOFF_TEXT_UTF16LE: *form = TextForm::utf16le; return true;
        case KELOFF_TEXT_UTF16BE: *form = TextForm::utf16be; return true;
        default: return false;
    }
}

}  // namespace kl
