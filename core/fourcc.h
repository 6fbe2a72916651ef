// Four-character codes, compared as the little-endian 32-bit value of their
// four bytes as stored.
#pragma once

#include <cstdint>

namespace kl {

constexpr uint32_t fcc(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

constexpr uint32_t fcc_bytes(const uint8_t *b) {
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// Each byte in 'A'..'Z' turned to lower case.
constexpr uint32_t fcc_lower(uint32_t v) {
    uint32_t r = 0;
    for (int i = 0; i < 4; ++i) {
        uint32_t c = (v >> (8 * i)) & 0xFF;
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
        r |= c << (8 * i);
    }
    return r;
}

}  // namespace kl
