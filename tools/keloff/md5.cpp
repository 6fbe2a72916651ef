/*
 * Computes an MD5 digest over data fed in pieces. Input gathers in a 64-byte buffer, and each full
 * buffer is folded into the four state words by the compression step. Asking for the hex text pads
 * through the same path and so changes the state: do it once, after the last input.
 */
#include "md5.h"

#include <cmath>
#include <cstring>

namespace tool {

namespace {

constexpr uint32_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// K[i] = floor(|sin(i + 1)| * 2^32), as the RFC defines them.
struct Constants {
    uint32_t k[64];
    Constants() {
        for (int i = 0; i < 64; ++i) k[i] = uint32_t(std::floor(std::fabs(std::sin(double(i + 1))) * 4294967296.0));
    }
};
const Constants kK;

// Valid for c from 1 to 31, as a shift by 32 is undefined; kShift stays within 4 to 23.
uint32_t rotl(uint32_t x, uint32_t c) { return (x << c) | (x >> (32 - c)); }

}  // namespace

Md5::Md5() : s_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476} {}

void Md5::block(const uint8_t *p) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = uint32_t(p[4 * i]) | uint32_t(p[4 * i + 1]) << 8 | uint32_t(p[4 * i + 2]) << 16 |
               uint32_t(p[4 * i + 3]) << 24;
    uint32_t a = s_[0], b = s_[1], c = s_[2], d = s_[3];
    for (uint32_t i = 0; i < 64; ++i) {
        uint32_t f, g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            // Step 5 is odd, so the round reads all 16 words once: 1, 6, 11, 0 and so on.
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + kK.k[i] + m[g], kShift[i]);
        a = t;
    }
    s_[0] += a;
    s_[1] += b;
    s_[2] += c;
    s_[3] += d;
}

void Md5::update(const void *data, size_t size) {
    const auto *p = static_cast<const uint8_t *>(data);
    bytes_ += size;
    while (size > 0) {
        size_t take = 64 - fill_ < size ? 64 - fill_ : size;
        std::memcpy(buf_ + fill_, p, take);
        fill_ += take;
        p += take;
        size -= take;
        if (fill_ == 64) {
            block(buf_);
            fill_ = 0;
        }
    }
}

std::string Md5::hex() {
    // Taken before padding, because update() counts the padding bytes too.
    uint64_t bits = bytes_ * 8;
    uint8_t pad = 0x80;
    update(&pad, 1);
    // Zeros leave 8 bytes for the length: 55 input bytes need none, while 56 need 7 to end the
    // block and 56 more.
    uint8_t zero = 0;
    while (fill_ != 56) update(&zero, 1);
    uint8_t len[8];
    for (int i = 0; i < 8; ++i) len[i] = uint8_t(bits >> (8 * i));
    update(len, 8);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint32_t w : s_)
        for (int i = 0; i < 4; ++i) {
            // Low byte first: 0x67452301 prints as 01234567.
            uint8_t byte = uint8_t(w >> (8 * i));
            out += digits[byte >> 4];
            out += digits[byte & 15];
        }
    return out;
}

std::string md5_hex(const void *data, size_t size) {
    Md5 m;
    m.update(data, size);
    return m.hex();
}

}  // namespace tool
