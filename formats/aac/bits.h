// The bit reader of the raw data block pre-parser and the ADIF header:
// most significant bit first over bytes in memory, inline, because the
// pre-parser reads a field or a codeword every few bits and cannot afford a
// call into the common library for each. Same rules as that reader: no
// byte at or past the end is touched, bits past the end read as 0, and a
// read or skip that wanted them sets the sticky overrun flag.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "core/cursor.h"

namespace kl::aac {

class BlockBits {
public:
    BlockBits() = default;
    BlockBits(const uint8_t *p, uint32_t size) : p_(p), size_(p ? size : 0) {}

    // The next n (0..25) bits without consuming them, zeros past the end.
    uint32_t peek(uint32_t n) const {
        if (n == 0) return 0;
        const uint64_t byte = pos_ >> 3;
        uint32_t w = 0;
        if (byte + 4 <= size_) {
            w = load_u32be(p_ + byte);
        } else {
            for (uint64_t i = 0; i < 4; ++i) w = w << 8 | (byte + i < size_ ? p_[byte + i] : 0u);
        }
        return (w << (pos_ & 7)) >> (32 - n);
    }
    // The position never goes back, so having passed the end is sticky.
    void skip(uint64_t n) { pos_ += n; }
    // n = 0..32.
    uint32_t read(uint32_t n) {
        if (n > 25) {
            const uint32_t hi = read(n - 16);
            return hi << 16 | read(16);
        }
        const uint32_t v = peek(n);
        skip(n);
        return v;
    }
    uint32_t read1() { return read(1); }
    void align() {
        if (pos_ & 7) skip(8 - (pos_ & 7));
    }
    // The next 64 bits from bit `at`, left-aligned, zeros past the end: at
    // least 57 of them are the file's (or zeros) for a caller to consume
    // from a register before asking again.
    uint64_t window(uint64_t at) const {
        const uint64_t byte = at >> 3;
        uint64_t v = 0;
        if (byte + 8 <= size_) {
            std::memcpy(&v, p_ + byte, 8);  // one load and a byte swap
            if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
        } else {
            for (uint64_t i = 0; i < 8; ++i) v = v << 8 | (byte + i < size_ ? p_[byte + i] : 0u);
        }
        return v << (at & 7);
    }
    uint64_t position() const { return pos_; }
    void set_position(uint64_t at) { pos_ = at; }  // forward only: the overrun rule holds
    uint64_t tell() const { return pos_ < uint64_t(size_) * 8 ? pos_ : uint64_t(size_) * 8; }
    bool overrun() const { return pos_ > uint64_t(size_) * 8; }

private:
    const uint8_t *p_ = nullptr;
    uint32_t size_ = 0;
    uint64_t pos_ = 0;
};

}  // namespace kl::aac
