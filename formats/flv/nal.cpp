// Decoder configuration records (avcC, hvcC) to start-code parameter sets.
// Kept in this one file until the library's shared NAL forms take it over.
#include <cstring>

#include "core/cursor.h"
#include "formats/flv/nal.h"

namespace kl::flv {

namespace {

// Turns decoder configuration records and length-prefixed NAL units into start-code form, and
// strips emulation-prevention bytes. The two record converters walk their input with a
// bounds-checked cursor and pass each unit to emit, which only counts when there is no output, so
// a caller can measure first and then convert into a buffer of that size. For stream data
// annexb_size gives the final size and lengths_to_annexb then converts in place.
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

void emit(uint8_t *out, uint32_t *at, const uint8_t *unit, uint32_t n) {
    if (out) {
        std::memcpy(out + *at, kStartCode, 4);
        std::memcpy(out + *at + 4, unit, n);
    }
    *at += 4 + n;
}

}  // namespace

Status avcc_to_annexb(const uint8_t *rec, uint32_t size, uint8_t *out, uint32_t *out_len, uint32_t *nal_length_size,
                      const uint8_t **first_sps, uint32_t *first_sps_size, uint32_t *consumed) {
    Cursor c(rec, size);
    c.skip(4);
    uint8_t b4 = c.u8();
    // The low two bits hold the length size less one, so 0 to 3 become 1 to 4.
    if (!c.ok()) return Status::malformed;
    *nal_length_size = (b4 & 3u) + 1;
    uint32_t at = 0;
    if (first_sps) *first_sps = nullptr;
    for (int kind = 0; kind < 2; ++kind) {
        // The first pass takes the SPS count from the low five bits (0xE1 means 1), the second
        // takes the PPS count from a whole byte.
        uint32_t count = kind == 0 ? c.u8() & 0x1Fu : c.u8();
        if (!c.ok()) return Status::malformed;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t n = c.u16be();
            if (!c.ok() || n > 0x7FFF || !c.need(n)) return Status::malformed;
            if (kind == 0 && i == 0 && first_sps) {
                *first_sps = c.here();
                *first_sps_size = n;
            }
            emit(out, &at, c.here(), n);
            c.skip(n);
        }
    }
    *out_len = at;
    if (consumed) *consumed = uint32_t(c.pos());
    return Status::ok;
}

Status hvcc_to_annexb(const uint8_t *rec, uint32_t size, uint8_t *out, uint32_t *out_len, uint32_t *nal_length_size) {
    Cursor c(rec, size);
    c.skip(21);
    uint8_t b21 = c.u8();
    uint32_t arrays = c.u8();
    if (!c.ok()) return Status::malformed;
    *nal_length_size = (b21 & 3u) + 1;
    uint32_t at = 0;
    for (uint32_t a = 0; a < arrays; ++a) {
        c.skip(1);  // completeness and NAL unit type
        uint32_t count = c.u16be();
        if (!c.ok()) return Status::malformed;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t n = c.u16be();
            if (!c.ok() || !c.need(n)) return Status::malformed;
            emit(out, &at, c.here(), n);
            c.skip(n);
        }
    }
    *out_len = at;
    return Status::ok;
}

uint32_t rbsp_from_ebsp(const uint8_t *in, uint32_t n, uint8_t *out) {
    uint32_t w = 0, zeros = 0;
    for (uint32_t i = 0; i < n; ++i) {
        // The zero count restarts after a dropped byte, so 00 00 03 00 00 03 becomes 00 00 00 00.
        // Since w never passes i, working in place is possible.
        if (zeros >= 2 && in[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = in[i] == 0 ? zeros + 1 : 0;
        out[w++] = in[i];
    }
    return w;
}

uint32_t annexb_size(const uint8_t *in, uint32_t n, uint32_t length_size) {
    Cursor c(in, n);
    uint32_t out = 0;
    while (c.remaining() >= length_size) {
        uint32_t len = 0;
        for (uint32_t i = 0; i < length_size; ++i) len = len << 8 | c.u8();
        // With 2-byte lengths, 00 02 AA BB 00 05 CC counts 4 + 2, then 4 + 1 because the length 5
        // is cut to the one byte left: 11 in all.
        if (len > c.remaining()) len = uint32_t(c.remaining());
        c.skip(len);
        out += 4 + len;
    }
    return out + uint32_t(c.remaining());
}

uint32_t lengths_to_annexb(uint8_t *buf, uint32_t in_off, uint32_t n, uint32_t length_size) {
    // The input lies at buf[in_off, in_off + n); the output, never longer
    // than in_off + n and never ahead of the unread input, starts at buf.
    uint32_t r = in_off, end = in_off + n, w = 0;
    while (end - r >= length_size) {
        uint32_t len = 0;
        for (uint32_t i = 0; i < length_size; ++i) len = len << 8 | buf[r + i];
        r += length_size;
        if (len > end - r) len = end - r;
        // The length field must be read before this, as the start code may overwrite it. Starting
        // the input at in_off leaves room for the growth of 4 - length_size bytes per unit.
        std::memcpy(buf + w, kStartCode, 4);
        w += 4;
        // Source and destination can overlap, hence memmove.
        std::memmove(buf + w, buf + r, len);
        w += len;
        r += len;
    }
    // Bytes too few for a length field are kept as they are.
    std::memmove(buf + w, buf + r, end - r);
    return w + (end - r);
}

}  // namespace kl::flv
