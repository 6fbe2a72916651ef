// A small FLAC writer for fixtures no Debian encoder writes (32-bit
// samples, variable block sizes): "fLaC", STREAMINFO, then frames of
// verbatim subframes (independent channels) with their CRC-8 and CRC-16.
// The CRCs are computed bit by bit here, apart from the library's tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kt {

struct FlacStream {
    uint32_t rate = 44100;
    uint32_t channels = 2;
    uint32_t bits = 16;        // 8, 12, 16, 20, 24 or 32
    bool variable = false;     // frames carry sample numbers (blocking-strategy bit)
    bool rate_in_header = true;  // the rate's code in each header (else 0: from STREAMINFO)
};

struct FlacFrame {
    uint64_t first_sample;
    uint32_t samples;
    std::vector<uint8_t> bytes;
};

namespace flacw {

inline uint8_t crc8(const std::vector<uint8_t> &b, std::size_t from, std::size_t to) {
    uint32_t c = 0;
    for (std::size_t i = from; i < to; ++i) {
        c ^= b[i];
        for (int k = 0; k < 8; ++k) c = (c & 0x80) ? ((c << 1) ^ 0x07) & 0xFF : (c << 1) & 0xFF;
    }
    return uint8_t(c);
}

inline uint16_t crc16(const std::vector<uint8_t> &b, std::size_t from, std::size_t to) {
    uint32_t c = 0;
    for (std::size_t i = from; i < to; ++i) {
        c ^= uint32_t(b[i]) << 8;
        for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? ((c << 1) ^ 0x8005) & 0xFFFF : (c << 1) & 0xFFFF;
    }
    return uint16_t(c);
}

struct BitWriter {
    std::vector<uint8_t> &out;
    uint64_t acc = 0;
    int n = 0;
    void put(uint64_t v, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            acc = acc << 1 | ((v >> i) & 1);
            if (++n == 8) {
                out.push_back(uint8_t(acc));
                acc = 0;
                n = 0;
            }
        }
    }
    void align() {
        while (n) put(0, 1);
    }
};

// The coded number: up to 36 bits in 1 to 7 bytes.
inline void put_number(std::vector<uint8_t> &out, uint64_t v) {
    if (v < 0x80) {
        out.push_back(uint8_t(v));
        return;
    }
    int extra = 1;
    while (extra < 6 && v >= (uint64_t(1) << (6 * extra + 6 - extra))) ++extra;
    const uint8_t lead = uint8_t(0xFF00 >> (extra + 1));
    out.push_back(uint8_t(lead | (extra == 6 ? 0 : v >> (6 * extra))));
    for (int i = extra - 1; i >= 0; --i) out.push_back(uint8_t(0x80 | ((v >> (6 * i)) & 0x3F)));
}

inline uint32_t rate_code(uint32_t rate) {
    const uint32_t rates[] = {0, 88200, 176400, 192000, 8000, 16000, 22050, 24000, 32000, 44100, 48000, 96000};
    for (uint32_t i = 1; i < 12; ++i)
        if (rates[i] == rate) return i;
    return 0;
}

inline uint32_t size_code(uint32_t bits) {
    switch (bits) {
        case 8: return 1;
        case 12: return 2;
        case 16: return 4;
        case 20: return 5;
        case 24: return 6;
        case 32: return 7;
        default: return 0;
    }
}

}  // namespace flacw

// One frame of `samples` samples per channel (1..65536) starting at sample
// `first`, frame number `index` for a fixed block size stream; the sample
// values come from `seed`.
inline FlacFrame flac_frame(const FlacStream &s, uint64_t index, uint64_t first, uint32_t samples, uint32_t seed) {
    FlacFrame f{first, samples, {}};
    std::vector<uint8_t> &b = f.bytes;
    b.push_back(0xFF);
    b.push_back(s.variable ? 0xF9 : 0xF8);
    const uint32_t bs_code = samples <= 256 ? 6 : 7;
    const uint32_t rc = s.rate_in_header ? flacw::rate_code(s.rate) : 0;
    b.push_back(uint8_t(bs_code << 4 | rc));
    b.push_back(uint8_t((s.channels - 1) << 4 | flacw::size_code(s.bits) << 1));
    flacw::put_number(b, s.variable ? first : index);
    if (bs_code == 6) b.push_back(uint8_t(samples - 1));
    else b.push_back(uint8_t((samples - 1) >> 8)), b.push_back(uint8_t(samples - 1));
    b.push_back(flacw::crc8(b, 0, b.size()));
    flacw::BitWriter w{b};
    uint32_t x = seed * 2654435761u + 1;
    for (uint32_t ch = 0; ch < s.channels; ++ch) {
        w.put(0x02, 8);  // verbatim, no wasted bits
        for (uint32_t i = 0; i < samples; ++i) {
            x = x * 1103515245u + 12345u;
            w.put(x >> (32 - s.bits), int(s.bits));
        }
    }
    w.align();
    const uint16_t crc = flacw::crc16(b, 0, b.size());
    b.push_back(uint8_t(crc >> 8));
    b.push_back(uint8_t(crc));
    return f;
}

// Frames of the given block sizes, numbered (or sample-numbered) in order.
inline std::vector<FlacFrame> flac_frames(const FlacStream &s, const std::vector<uint32_t> &blocks) {
    std::vector<FlacFrame> out;
    uint64_t first = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        out.push_back(flac_frame(s, i, first, blocks[i], uint32_t(i)));
        first += blocks[i];
    }
    return out;
}

// "fLaC", STREAMINFO (as the last metadata block) and the frames. The block
// and frame sizes are the frames' own; `total` 0 leaves the total unknown.
inline std::vector<uint8_t> flac_file(const FlacStream &s, const std::vector<FlacFrame> &frames, bool total = true) {
    uint32_t min_b = 65535, max_b = 0, min_f = 0xFFFFFF, max_f = 0;
    uint64_t samples = 0;
    for (const FlacFrame &f : frames) {
        min_b = f.samples < min_b ? f.samples : min_b;
        max_b = f.samples > max_b ? f.samples : max_b;
        const uint32_t n = uint32_t(f.bytes.size());
        min_f = n < min_f ? n : min_f;
        max_f = n > max_f ? n : max_f;
        samples += f.samples;
    }
    if (!s.variable) min_b = max_b;  // fixed: the last frame may be shorter
    std::vector<uint8_t> out = {'f', 'L', 'a', 'C', 0x80, 0, 0, 34};
    flacw::BitWriter w{out};
    w.put(min_b, 16);
    w.put(max_b, 16);
    w.put(min_f, 24);
    w.put(max_f, 24);
    w.put(s.rate, 20);
    w.put(s.channels - 1, 3);
    w.put(s.bits - 1, 5);
    w.put(total ? samples : 0, 36);
    for (int i = 0; i < 16; ++i) w.put(0, 8);  // MD5 not computed
    for (const FlacFrame &f : frames) out.insert(out.end(), f.bytes.begin(), f.bytes.end());
    return out;
}

}  // namespace kt
