// Byte builders: a fixture field by field, readable where it is used.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace kt {

class Bytes {
public:
    Bytes() = default;
    Bytes(std::initializer_list<uint8_t> b) : v_(b) {}

    Bytes &u8(uint32_t x) { return raw({uint8_t(x)}); }
    Bytes &le16(uint32_t x) { return put(x, 2, false); }
    Bytes &le24(uint32_t x) { return put(x, 3, false); }
    Bytes &le32(uint32_t x) { return put(x, 4, false); }
    Bytes &le64(uint64_t x) { return put(x, 8, false); }
    Bytes &be16(uint32_t x) { return put(x, 2, true); }
    Bytes &be24(uint32_t x) { return put(x, 3, true); }
    Bytes &be32(uint32_t x) { return put(x, 4, true); }
    Bytes &be64(uint64_t x) { return put(x, 8, true); }
    Bytes &str(const std::string &s) {
        v_.insert(v_.end(), s.begin(), s.end());
        return *this;
    }
    Bytes &raw(std::initializer_list<uint8_t> b) {
        v_.insert(v_.end(), b);
        return *this;
    }
    Bytes &raw(const std::vector<uint8_t> &b) {
        v_.insert(v_.end(), b.begin(), b.end());
        return *this;
    }
    Bytes &raw(const Bytes &b) { return raw(b.v_); }
    Bytes &fill(std::size_t n, uint8_t value = 0) {
        v_.insert(v_.end(), n, value);
        return *this;
    }
    // RIFF chunk: id, little-endian size, body, and a pad byte when the body is odd.
    Bytes &chunk(const std::string &id, const Bytes &body, bool pad = true) {
        str(id).le32(uint32_t(body.size())).raw(body);
        if (pad && (body.size() & 1)) u8(0);
        return *this;
    }
    // ISO box: big-endian size, type, body.
    Bytes &box(const std::string &type, const Bytes &body) {
        return be32(uint32_t(8 + body.size())).str(type).raw(body);
    }

    std::size_t size() const { return v_.size(); }
    const std::vector<uint8_t> &vec() const { return v_; }
    operator const std::vector<uint8_t> &() const { return v_; }
    uint8_t *data() { return v_.data(); }
    // Overwrites a little-endian 32-bit field in place.
    Bytes &patch_le32(std::size_t at, uint32_t x) {
        for (int i = 0; i < 4; ++i) v_[at + i] = uint8_t(x >> (8 * i));
        return *this;
    }

private:
    Bytes &put(uint64_t x, int n, bool big_endian) {
        for (int i = 0; i < n; ++i) v_.push_back(uint8_t(x >> (8 * (big_endian ? n - 1 - i : i))));
        return *this;
    }
    std::vector<uint8_t> v_;
};

// An ID3v2 tag of the given version (2, 3 or 4: version 4 sizes synchsafe)
// with frames {id, content} in order.
inline Bytes id3v2_tag(uint8_t version, const std::vector<std::pair<std::string, Bytes>> &frames) {
    auto synchsafe = [](Bytes &b, uint32_t n) { b.u8((n >> 21) & 0x7F).u8((n >> 14) & 0x7F).u8((n >> 7) & 0x7F).u8(n & 0x7F); };
    Bytes body;
    for (const auto &frame : frames) {
        const uint32_t n = uint32_t(frame.second.size());
        body.str(frame.first);
        if (version == 2) {
            body.be24(n);
        } else {
            if (version == 4) synchsafe(body, n);
            else body.be32(n);
            body.be16(0);
        }
        body.raw(frame.second);
    }
    Bytes tag;
    tag.str("ID3").u8(version).u8(0).u8(0);
    synchsafe(tag, uint32_t(body.size()));
    return tag.raw(body);
}

}  // namespace kt
