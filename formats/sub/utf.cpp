// The exported text helpers of the subtitle family: thin adapters over the
// library's one UTF implementation (core/text.h). UTF-16 units passed as
// uint16_t are in host order; counts are in units of the type given.
#include <cstring>

#include "core/text.h"
#include "keloff_sub.h"

namespace {

using kl::TextForm;

// Converts between UTF-8, UTF-16 and UTF-32 and gives zero-terminated 16-bit and 32-bit strings
// their length calls, the 16-bit ones also compare and copy. The buffer converters have length
// twins that measure the same input without writing, and sizes too large for 32 bits are clamped.
// uint16_t data takes its byte order from host16, which looks at the first byte of a stored 1. A
// null source gives 0 in the converters, while the compare and copy calls need valid pointers.
TextForm host16() {
    const uint16_t one = 1;
    uint8_t first;
    std::memcpy(&first, &one, 1);
    return first ? TextForm::utf16le : TextForm::utf16be;
}

uint32_t clamp32(size_t n) { return n > UINT32_MAX ? UINT32_MAX : uint32_t(n); }

}  // namespace

extern "C" {

KELOFF_API uint32_t ssub_utf16_to_utf8(const uint8_t *src, uint32_t units, uint8_t *dst, uint32_t dst_cap,
                                       int32_t big_endian) {
    if (!src || !dst) return 0;
    return clamp32(kl::text_convert(big_endian ? TextForm::utf16be : TextForm::utf16le, src, size_t(units) * 2,
                                    TextForm::utf8, dst, dst_cap));
}

// Returns 0 for a null source and also when text_size fails, so 0 alone does not mean empty input.
KELOFF_API uint32_t ssub_utf16_to_utf8_length(const uint8_t *src, uint32_t units, int32_t big_endian) {
    size_t n = 0;
    if (!src || !kl::text_size(big_endian ? TextForm::utf16be : TextForm::utf16le, src, size_t(units) * 2,
                               TextForm::utf8, &n))
        return 0;
    return clamp32(n);
}

KELOFF_API uint32_t ssub_utf8_to_utf16(const uint8_t *src, uint32_t n, uint16_t *dst, uint32_t dst_cap) {
    if (!src || !dst) return 0;
    size_t bytes = kl::text_convert(TextForm::utf8, src, n, host16(), reinterpret_cast<uint8_t *>(dst),
                                    size_t(dst_cap) * 2);
    // text_convert counts bytes: 10 bytes written are 5 units.
    return clamp32(bytes / 2);
}

KELOFF_API uint32_t ssub_utf8_to_utf16_length(const uint8_t *src, uint32_t n) {
    size_t size = 0;
    if (!src || !kl::text_size(TextForm::utf8, src, n, host16(), &size)) return 0;
    return clamp32(size / 2);
}

// Empty or null input gives size 0, which tells it from a decoded U+0000.
KELOFF_API uint32_t ssub_utf32_from_utf8_at(const uint8_t *src, uint32_t n, uint32_t *size_out) {
    kl::CodePoint cp = src && n ? kl::next_code_point(TextForm::utf8, src, n) : kl::CodePoint{0, 0, false};
    if (size_out) *size_out = cp.size;
    return cp.value;
}

KELOFF_API uint32_t ssub_utf8_to_utf32(const uint8_t *src, uint32_t n, uint32_t *dst, uint32_t dst_cap) {
    if (!src || !dst) return 0;
    uint32_t out = 0;
    for (uint32_t i = 0; i < n && out < dst_cap;) {
        // The loop advances by cp.size, so next_code_point must take at least one byte.
        kl::CodePoint cp = kl::next_code_point(TextForm::utf8, src + i, n - i);
        dst[out++] = cp.value;
        i += cp.size;
    }
    return out;
}

// Steps exactly as ssub_utf8_to_utf32 does, so the count is the dst_cap that call needs.
KELOFF_API uint32_t ssub_utf8_length(const uint8_t *src, uint32_t n) {
    if (!src) return 0;
    uint32_t count = 0;
    for (uint32_t i = 0; i < n; ++count) i += kl::next_code_point(TextForm::utf8, src + i, n - i).size;
    return count;
}

KELOFF_API uint32_t ssub_utf8_to_utf32_length(const uint8_t *src, uint32_t n) { return ssub_utf8_length(src, n); }

KELOFF_API uint32_t ssub_utf32_to_utf8(const uint32_t *src, uint32_t units, uint8_t *dst, uint32_t dst_cap) {
    if (!src || !dst) return 0;
    uint32_t out = 0;
    for (uint32_t i = 0; i < units; ++i) {
        uint32_t size = kl::encoded_size(TextForm::utf8, src[i]);
        // out never passes dst_cap, so the difference cannot wrap. With a capacity of 5 and 3
        // bytes used, a 3-byte character ends the loop.
        if (size > dst_cap - out) break;  // whole code points only
        out += kl::encode(TextForm::utf8, src[i], dst + out);
    }
    return out;
}

KELOFF_API uint32_t ssub_utf32_to_utf8_length(const uint32_t *src, uint32_t units) {
    if (!src) return 0;
    uint64_t n = 0;
    for (uint32_t i = 0; i < units; ++i) n += kl::encoded_size(TextForm::utf8, src[i]);
    return n > UINT32_MAX ? UINT32_MAX : uint32_t(n);
}

KELOFF_API uint32_t ssub_strnlen16(const uint16_t *s, uint32_t max) {
    uint32_t n = 0;
    while (s && n < max && s[n]) ++n;
    return n;
}
KELOFF_API uint32_t ssub_strlen16(const uint16_t *s) { return ssub_strnlen16(s, UINT32_MAX); }

// Orders by unit value, not by code point: a surrogate such as 0xD83D sorts below 0xFF01.
KELOFF_API int32_t ssub_strncmp16(const uint16_t *a, const uint16_t *b, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
        if (!a[i]) return 0;
    }
    return 0;
}
KELOFF_API int32_t ssub_strcmp16(const uint16_t *a, const uint16_t *b) { return ssub_strncmp16(a, b, UINT32_MAX); }

// Compares the zero-terminated a with n units of b, which needs no terminator. For "abc" against
// "ab" with n = 2 both units match, then a[2] makes the result 1.
KELOFF_API int32_t ssub_strzcmp16(const uint16_t *a, const uint16_t *b, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        if (!a[i]) return -1;  // a is shorter
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    return a[n] ? 1 : 0;
}

// Fills dst with zeros up to n; a src of n or more units leaves dst without a terminator.
KELOFF_API uint16_t *ssub_strncpy16(uint16_t *dst, const uint16_t *src, uint32_t n) {
    uint32_t i = 0;
    for (; i < n && src[i]; ++i) dst[i] = src[i];
    for (; i < n; ++i) dst[i] = 0;
    return dst;
}
// dst needs room for all of src and its terminator.
KELOFF_API uint16_t *ssub_strcpy16(uint16_t *dst, const uint16_t *src) {
    uint32_t i = 0;
    for (; src[i]; ++i) dst[i] = src[i];
    dst[i] = 0;
    return dst;
}

KELOFF_API uint32_t ssub_strnlen32(const uint32_t *s, uint32_t max) {
    uint32_t n = 0;
    while (s && n < max && s[n]) ++n;
    return n;
}
KELOFF_API uint32_t ssub_strlen32(const uint32_t *s) { return ssub_strnlen32(s, UINT32_MAX); }

}  // extern "C"
