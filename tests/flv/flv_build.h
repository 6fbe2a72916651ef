// A small FLV writer for tests: header, tags with their PreviousTagSize,
// AMF0 onMetaData, AVC/HEVC configuration records and SPS bit strings. It
// also writes what ffmpeg 5.1 cannot: codec id 12 HEVC and the extended
// video header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "keloff_flv.h"
#include "tests/support/build.h"

namespace kt::flv {

inline Bytes header(uint8_t flags) { return Bytes().str("FLV").u8(1).u8(flags).be32(9).be32(0); }

inline Bytes tag(uint8_t type, uint32_t ms, const Bytes &body) {
    Bytes b;
    b.u8(type).be24(uint32_t(body.size())).be24(ms & 0xFFFFFF).u8(ms >> 24).be24(0).raw(body);
    return b.be32(uint32_t(11 + body.size()));
}

inline Bytes amf_name(const std::string &n) { return Bytes().be16(uint32_t(n.size())).str(n); }
inline Bytes amf_number(double d) {
    uint64_t bits;
    static_assert(sizeof bits == sizeof d, "");
    __builtin_memcpy(&bits, &d, 8);
    return Bytes().u8(0).be64(bits);
}
inline Bytes amf_numbers(const std::vector<double> &v) {
    Bytes b;
    b.u8(10).be32(uint32_t(v.size()));
    for (double d : v) b.raw(amf_number(d));
    return b;
}
// onMetaData with the given properties (name + value bytes).
inline Bytes on_metadata(const std::vector<std::pair<std::string, Bytes>> &props) {
    Bytes b;
    b.u8(2).raw(amf_name("onMetaData")).u8(8).be32(uint32_t(props.size()));
    for (const auto &p : props) b.raw(amf_name(p.first)).raw(p.second);
    return b.raw({0, 0, 9});
}

// MSB-first bit string with Exp-Golomb codes.
class Bits {
public:
    Bits &put(uint32_t n, uint32_t v) {
        for (uint32_t i = n; i-- > 0;) bits_.push_back((v >> i) & 1);
        return *this;
    }
    Bits &ue(uint32_t v) {
        uint32_t x = v + 1, n = 0;
        while ((x >> n) > 1) ++n;
        put(n, 0);
        return put(n + 1, x);
    }
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out((bits_.size() + 8) / 8, 0);
        size_t i = 0;
        for (; i < bits_.size(); ++i)
            if (bits_[i]) out[i / 8] |= uint8_t(0x80 >> (i % 8));
        out[i / 8] |= uint8_t(0x80 >> (i % 8));  // stop bit
        return out;
    }

private:
    std::vector<uint8_t> bits_;
};

// A baseline SPS of (w_mbs x h_map) macroblocks.
inline std::vector<uint8_t> sps(uint32_t w_mbs, uint32_t h_map, bool frame_mbs_only) {
    Bits b;
    b.put(8, 66).put(8, 0).put(8, 30).ue(0).ue(0).ue(2).ue(1).put(1, 0).ue(w_mbs - 1).ue(h_map - 1);
    b.put(1, frame_mbs_only ? 1 : 0);
    if (!frame_mbs_only) b.put(1, 0);
    b.put(1, 1).put(1, 0).put(1, 0);
    std::vector<uint8_t> out = {0x67};
    for (uint8_t x : b.bytes()) out.push_back(x);
    return out;
}

inline Bytes avcc(const std::vector<std::vector<uint8_t>> &sps_list, const std::vector<std::vector<uint8_t>> &pps,
                  uint32_t length_size = 4) {
    Bytes b;
    b.raw({1, 66, 0, 30}).u8(0xFC | (length_size - 1)).u8(0xE0 | uint32_t(sps_list.size()));
    for (const auto &s : sps_list) b.be16(uint32_t(s.size())).raw(s);
    b.u8(uint32_t(pps.size()));
    for (const auto &p : pps) b.be16(uint32_t(p.size())).raw(p);
    return b;
}

// hvcC with one VPS, SPS and PPS array.
inline Bytes hvcc(const std::vector<uint8_t> &vps, const std::vector<uint8_t> &s, const std::vector<uint8_t> &pps) {
    Bytes b;
    b.u8(1).fill(20, 0).u8(0xF0 | 3).u8(3);
    b.u8(32).be16(1).be16(uint32_t(vps.size())).raw(vps);
    b.u8(33).be16(1).be16(uint32_t(s.size())).raw(s);
    b.u8(34).be16(1).be16(uint32_t(pps.size())).raw(pps);
    return b;
}

}  // namespace kt::flv
