// Bounds-checked reading of bytes held in memory. A read past the end sets a
// sticky failure flag and yields 0; nothing outside [data, data + size) is
// ever touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kl {

class Cursor {
public:
    Cursor() = default;
    Cursor(const uint8_t *data, std::size_t size) : data_(data), size_(data ? size : 0) {}

    bool ok() const { return ok_; }
    std::size_t pos() const { return pos_; }
    std::size_t size() const { return size_; }
    std::size_t remaining() const { return size_ - pos_; }
    const uint8_t *here() const { return data_ + pos_; }

    // True when n more bytes can be read; otherwise marks failure.
    bool need(std::size_t n) {
        if (!ok_ || n > remaining()) {
            ok_ = false;
            return false;
        }
        return true;
    }
    bool skip(std::size_t n) {
        if (!need(n)) return false;
        pos_ += n;
        return true;
    }
    bool seek(std::size_t p) {
        if (!ok_ || p > size_) {
            ok_ = false;
            return false;
        }
        pos_ = p;
        return true;
    }
    bool bytes(void *dst, std::size_t n) {
        if (!need(n)) return false;
        if (n) std::memcpy(dst, data_ + pos_, n);
        pos_ += n;
        return true;
    }
    // A sub-cursor over the next n bytes (empty and failed when they are not there).
    Cursor sub(std::size_t n) {
        if (!need(n)) return Cursor(nullptr, 0).failed();
        Cursor c(data_ + pos_, n);
        pos_ += n;
        return c;
    }

    uint8_t u8() { return uint8_t(get(1, false)); }
    uint16_t u16be() { return uint16_t(get(2, true)); }
    uint16_t u16le() { return uint16_t(get(2, false)); }
    uint32_t u24be() { return uint32_t(get(3, true)); }
    uint32_t u24le() { return uint32_t(get(3, false)); }
    uint32_t u32be() { return uint32_t(get(4, true)); }
    uint32_t u32le() { return uint32_t(get(4, false)); }
    uint64_t u64be() { return get(8, true); }
    uint64_t u64le() { return get(8, false); }

private:
    Cursor failed() {
        ok_ = false;
        return *this;
    }
    uint64_t get(std::size_t n, bool big_endian) {
        if (!need(n)) return 0;
        uint64_t v = 0;
        const uint8_t *p = data_ + pos_;
        for (std::size_t i = 0; i < n; ++i) v |= uint64_t(p[big_endian ? i : n - 1 - i]) << (8 * (n - 1 - i));
        pos_ += n;
        return v;
    }

    const uint8_t *data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// Plain loads from a buffer the caller has already bounds-checked.
inline uint16_t load_u16le(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
inline uint16_t load_u16be(const uint8_t *p) { return uint16_t(p[1] | p[0] << 8); }
inline uint32_t load_u32le(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint32_t load_u32be(const uint8_t *p) {
    return uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
}

}  // namespace kl
