// NAL unit forms of AVC and HEVC video.
//
// Decoder configuration records (avcC, hvcC) carry the parameter sets with
// 16-bit lengths; a decoder wants them as a byte stream, each unit after a
// 00 00 00 01 start code. Frames carry their NAL units after big-endian
// lengths of 1 to 4 bytes; they too become start-code units. Every length is
// checked against what remains before it is used.
//
// Each conversion has a size query: with a null output only the size the
// output needs is computed, so a caller allocates exactly once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/io.h"
#include "core/status.h"

namespace kl::nal {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

// The NAL unit types of the HEVC parameter sets.
constexpr uint32_t kHevcVps = 32, kHevcSps = 33, kHevcPps = 34;

// Big-endian length of `size` (1..4) bytes.
inline uint32_t length_at(const uint8_t *p, uint32_t size) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < size; ++i) v = v << 8 | p[i];
    return v;
}

// ---- decoder configuration records -----------------------------------------

// How an AVCDecoderConfigurationRecord is read. The record: 4 bytes
// (version, profile, compatibility, level), lengthSizeMinusOne in the low 2
// bits of byte 4, the SPS count in the low bits of byte 5 (sps_count_mask),
// the SPS, a PPS count byte (pps_count_mask), the PPS; each unit a u16
// big-endian length and its bytes.
struct AvcRules {
    uint8_t sps_count_mask = 0x1F;
    uint8_t pps_count_mask = 0xFF;
    uint32_t max_per_kind = UINT32_MAX;  // units kept of each kind; the others are read past
    uint32_t max_unit = 0xFFFF;          // a longer unit makes the record malformed
    bool pps_optional = false;           // a record that ends after its SPS is whole
};

// How an HEVCDecoderConfigurationRecord is read from its lengthSizeMinusOne
// byte (byte 21 of the record) on: that byte, the array count, then each
// array: type byte (low 6 bits the NAL type), u16 unit count, units with u16
// lengths.
struct HevcRules {
    // Only VPS, SPS and PPS units, written in that order (all VPS first,
    // whatever order the arrays come in); otherwise every unit in record order.
    bool parameter_sets_only = true;
    bool skip_empty = false;  // units of length 0 are left out
    // A record cut short inside an array ends the output with what came
    // before instead of making the record malformed.
    bool cut_ends = false;
};

// Where the record's units go: with out null only `size` is computed; with
// out, the units are written while they fit in cap (size > cap: the output
// did not fit and nothing of it may be used).
struct Output {
    uint8_t *out = nullptr;
    std::size_t cap = 0;
    std::size_t size = 0;          // bytes the start-code form takes
    uint32_t length_size = 0;      // NAL length size of the frames (1..4)
    std::size_t consumed = 0;      // record bytes read
};

// ok, or malformed (a count or length runs past the record, a unit over the
// rules' bound, an output of 2 GiB or more).
Status avc_config(const uint8_t *rec, std::size_t n, const AvcRules &rules, Output &o);
// `rec` points at the lengthSizeMinusOne byte.
Status hevc_config(const uint8_t *rec, std::size_t n, const HevcRules &rules, Output &o);

// Both passes at once: the start-code form in a new block of exactly its
// size (kl::alloc; at least one byte is allocated so an empty form is not
// null). ok with *out set, malformed (nothing made), or nomem.
Status avc_config_alloc(const uint8_t *rec, std::size_t n, const AvcRules &rules, uint8_t **out,
                        std::size_t *size, uint32_t *length_size);
Status hevc_config_alloc(const uint8_t *rec, std::size_t n, const HevcRules &rules, uint8_t **out,
                         std::size_t *size, uint32_t *length_size);

// ---- length-prefixed units ---------------------------------------------------

// The one converter of length-prefixed units, over a source of n bytes:
// each unit's length (length_size bytes, big-endian) is read, clamped to
// what is left, replaced by a start code, and the unit copied to out (or
// skipped on the source when out is null or the output has stopped
// fitting). *produced is the size of the whole converted form either way,
// so produced > cap says the output did not fit (and what it needs).
//
// ok; malformed: a length field with no byte after it (produced counts the
// units before it), or a length size outside 1..4; io: the source failed.
//
// A source has bool read(uint8_t *dst, uint64_t n) and bool skip(uint64_t n).
// Inlined: it runs once per frame, so the frame readers pay only for its loop.
template <class Source>
[[gnu::always_inline]] inline Status length_prefixed_stream(Source &src, uint64_t n, uint32_t length_size,
                                                            uint8_t *out, uint64_t cap, uint64_t *produced) {
    *produced = 0;
    if (length_size < 1 || length_size > 4) return Status::malformed;
    uint64_t remaining = n, made = 0;
    bool writing = out != nullptr;
    Status st = Status::ok;
    while (remaining > 0) {
        if (remaining <= length_size) {
            st = Status::malformed;
            break;
        }
        uint8_t l[4];
        if (!src.read(l, length_size)) {
            st = Status::io;
            break;
        }
        remaining -= length_size;
        uint64_t len = length_at(l, length_size);
        if (len > remaining) len = remaining;
        if (writing && (made + 4 + len > cap)) writing = false;  // go on counting only
        if (writing) {
            for (int i = 0; i < 4; ++i) out[made + uint64_t(i)] = kStartCode[i];
            if (!src.read(out + made + 4, len)) {
                st = Status::io;
                break;
            }
        } else if (!src.skip(len)) {
            st = Status::io;
            break;
        }
        made += 4 + len;
        remaining -= len;
    }
    *produced = made;
    return st;
}

// Sources.
struct MemorySource {
    const uint8_t *at;
    // The output may overlap the bytes not yet read (in-place conversion).
    bool read(uint8_t *dst, uint64_t n) {
        if (n && dst != at) std::memmove(dst, at, std::size_t(n));  // in place with 4-byte lengths: no move
        at += n;
        return true;
    }
    bool skip(uint64_t n) {
        at += n;
        return true;
    }
};

struct FileSource {
    const File &file;
    // One read per unit: a unit over 2 GiB cannot be read and fails.
    bool read(uint8_t *dst, uint64_t n) { return n == 0 || (n <= INT32_MAX && file.read_exact(dst, int32_t(n))); }
    bool skip(uint64_t n) { return n <= INT64_MAX && file.skip(int64_t(n)); }
};

// Bytes held apart (a header-stripping prefix) in front of another source:
// n for the conversion counts both.
template <class Inner>
struct PrefixSource {
    const uint8_t *prefix;
    uint64_t prefix_left;
    Inner &inner;
    bool read(uint8_t *dst, uint64_t n) {
        uint64_t k = n < prefix_left ? n : prefix_left;
        if (k) std::memcpy(dst, prefix, std::size_t(k));
        prefix += k;
        prefix_left -= k;
        return k == n || inner.read(dst + k, n - k);
    }
    bool skip(uint64_t n) {
        uint64_t k = n < prefix_left ? n : prefix_left;
        prefix += k;
        prefix_left -= k;
        return k == n || inner.skip(n - k);
    }
};

// From memory into a separate buffer (out null: size query).
Status length_prefixed(const uint8_t *src, std::size_t n, uint32_t length_size, uint8_t *out, std::size_t cap,
                       std::size_t *produced);

// In place with 4-byte lengths: each length becomes a start code where it
// stands, no unit moves and the output is n bytes. As length_prefixed: a
// length past what is left is cut to it; malformed when a length field is
// cut short (*produced counts the units before it).
inline Status length4_in_place(uint8_t *buf, std::size_t n, std::size_t *produced) {
    std::size_t at = 0;
    while (at < n) {
        if (n - at <= 4) {
            *produced = at;
            return Status::malformed;
        }
        const std::size_t len = length_at(buf + at, 4), left = n - at - 4;
        std::memcpy(buf + at, kStartCode, 4);
        at += 4 + (len < left ? len : left);
    }
    *produced = n;
    return Status::ok;
}

// The same walk without a write: ok, or malformed where length4_in_place
// would refuse the units (a length field cut short). With `overlong`, where
// the length field that runs past the end is (only the last unit's can; n
// when none does), so a writer can cut it to what is left.
inline Status length4_check(const uint8_t *buf, std::size_t n, std::size_t *overlong = nullptr) {
    std::size_t at = 0;
    if (overlong) *overlong = n;
    while (at < n) {
        if (n - at <= 4) return Status::malformed;
        const std::size_t len = length_at(buf + at, 4), left = n - at - 4;
        if (len > left && overlong) *overlong = at;
        at += 4 + (len < left ? len : left);
    }
    return Status::ok;
}

// In place: buf holds n bytes of length-prefixed units and has room for cap.
// *produced is the converted size; when it is over cap, buf is unchanged.
// Shorter lengths than 4 make the output longer, so the units are first moved
// to the end of the room they need and then converted front to back.
Status length_prefixed_in_place(uint8_t *buf, std::size_t n, std::size_t cap, uint32_t length_size,
                                std::size_t *produced);

}  // namespace kl::nal
