// The named facts a file reports beside its records: copies owned by the
// file, UTF-8, never empty.
#include <cstring>

#include "core/alloc.h"
#include "core/checked.h"
#include "core/text.h"
#include "front/context.h"

namespace kl::front {

namespace {

// Takes ownership of value (NUL-terminated); frees it when the list is full.
void put(keloff_file &f, const char *name, char *value, uint32_t kind) {
    // The text and hex paths build their copy before anyone has looked at the count, so this check
    // keeps the write below within the array.
    if (f.info.property_count >= kMaxProperties) {
        kl::free(value);
        return;
    }
    // Only value is owned: name is stored as the bare pointer and free_properties leaves it alone,
    // so it must stay valid as long as the entry does.
    f.properties[f.info.property_count++] = keloff_property{name, value, kind};
}

}  // namespace

bool add_property_n(keloff_file &f, const char *name, const char *value, size_t n, uint32_t kind) {
    // Nothing to add and a full list both count as success; false is kept for a failed allocation.
    if (!value || n == 0 || f.info.property_count >= kMaxProperties) return true;
    auto *copy = static_cast<char *>(kl::alloc(n + 1));
    if (!copy) return false;
    std::memcpy(copy, value, n);
    copy[n] = 0;
    put(f, name, copy, kind);
    return true;
}

bool add_property(keloff_file &f, const char *name, const char *value, uint32_t kind) {
    return add_property_n(f, name, value, value ? std::strlen(value) : 0, kind);
}

bool add_text_property(keloff_file &f, const char *name, const keloff_text &t, uint32_t kind) {
    if (!t.bytes || t.length == 0) return true;
    size_t n = t.length;
    TextForm form;
    uint8_t *out = nullptr;
    uint32_t len = 0;
    if (text_form_of_code(t.code, &form)) {
        // Stop at a terminator the text carries inside its length.
        const size_t unit = form == TextForm::utf8 ? 1 : 2;
        // Whole units are compared, so the zero half of a 16-bit character does not end the text:
        // 41 00 00 00 is cut at n = 2, not 1. An odd last byte is never tested.
        for (size_t i = 0; i + unit <= n; i += unit)
            if (t.bytes[i] == 0 && (unit == 1 || t.bytes[i + 1] == 0)) {
                n = i;
                break;
            }
        Status st = text_convert_alloc(form, t.bytes, n, TextForm::utf8, &out, &len);
        if (st == Status::nomem) return false;
        // Text that does not convert is left out without failing the caller.
        if (st != Status::ok) return true;
    } else {
        // 8-bit text: each byte its own code point (Latin-1).
        size_t size = 0;
        // Measures with the same stop condition as the encoding loop below, so the two agree: 63
        // 61 66 E9 needs 5 bytes, plus the terminator.
        for (size_t i = 0; i < n && t.bytes[i]; ++i) size += t.bytes[i] < 0x80 ? 1 : 2;
        out = static_cast<uint8_t *>(kl::alloc(size + 1));
        if (!out) return false;
        for (size_t i = 0; i < n && t.bytes[i]; ++i) len += encode(TextForm::utf8, t.bytes[i], out + len);
        out[len] = 0;
    }
    // Text that begins with a terminator ends up here; put never sees the buffer, so it is freed
    // here.
    if (len == 0) {
        kl::free(out);
        return true;
    }
    put(f, name, reinterpret_cast<char *>(out), kind);
    return true;
}

bool add_hex_property(keloff_file &f, const char *name, const uint8_t *p, size_t n) {
    if (!p || n == 0) return true;
    size_t size = 0;
    // A size that would wrap drops the property instead of allocating too little.
    if (!mul(n, size_t(2), &size) || !add(size, size_t(1), &size)) return true;
    auto *out = static_cast<char *>(kl::alloc(size));
    if (!out) return false;
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        // High half first: 0xA5 becomes "a5".
        out[2 * i] = kDigits[p[i] >> 4];
        out[2 * i + 1] = kDigits[p[i] & 15];
    }
    out[2 * n] = 0;
    put(f, name, out, KELOFF_PROPERTY_FILE);
    return true;
}

void free_properties(keloff_file &f) {
    for (uint32_t i = 0; i < f.info.property_count; ++i) kl::free(const_cast<char *>(f.properties[i].value));
    // With the count back at zero, a second call frees nothing twice.
    f.info.property_count = 0;
}

}  // namespace kl::front
