// Video key-frame test on the leading bytes of a compressed frame. Every
// parser here reads through bounds checks (index tests or the bit reader);
// nothing past `length` is touched.
#include <cstdint>

#include "kelocmn.h"

namespace {

struct Bytes {
    const uint8_t *p;
    uint32_t n;
};

// Index just past the next 00 00 01 at or after `from`, or n when none.
uint32_t next_start_code(Bytes b, uint32_t from) {
    uint32_t i = from;
    while (b.n >= 3 && i <= b.n - 3) {
        if (b.p[i + 2] > 1) {
            i += 3;
        } else if (b.p[i + 2] == 1 && b.p[i] == 0 && b.p[i + 1] == 0) {
            return i + 3;
        } else {
            ++i;
        }
    }
    return b.n;
}

// Leading zero bytes before the first 01, when the data opens with a start
// code (at least two zeros); 0 otherwise.
uint32_t start_code_zeros(Bytes b) {
    uint32_t z = 0;
    while (z < b.n && b.p[z] == 0) ++z;
    return z >= 2 && z < b.n && b.p[z] == 1 ? z : 0;
}

// A NAL unit's verdict: -1 not a picture unit (look further), 0 a non-key
// picture, 1 a key picture.
using NalClass = int (*)(uint8_t header);
// Whether the bytes at `h` (`n` of them) can open a NAL unit of the coding.
using NalHeaderOk = bool (*)(const uint8_t *h, uint32_t n);

int avc_class(uint8_t h) {
    if (h & 0x80) return -1;  // forbidden_zero_bit: not a unit we can judge
    uint32_t type = h & 0x1F;
    if (type >= 1 && type <= 5) return type == 5;
    return -1;
}

// forbidden_zero_bit clear, a type other than 0, and the nal_ref_idc rules:
// never 0 for IDR slices and parameter sets, always 0 for SEI, access unit
// delimiters, end of sequence / stream and filler data.
bool avc_header_ok(const uint8_t *h, uint32_t n) {
    if (n < 1 || (h[0] & 0x80)) return false;
    uint32_t type = h[0] & 0x1F, ref = (h[0] >> 5) & 3;
    if (type == 0) return false;
    if (type == 5 || type == 7 || type == 8) return ref != 0;
    if (type == 6 || (type >= 9 && type <= 12)) return ref == 0;
    return true;
}

int hevc_class(uint8_t h) {
    if (h & 0x80) return -1;
    uint32_t type = (h >> 1) & 0x3F;
    if (type < 32) return type >= 16 && type <= 23;
    return -1;
}

// forbidden_zero_bit clear, nuh_layer_id 0 and nuh_temporal_id_plus1 not 0.
bool hevc_header_ok(const uint8_t *h, uint32_t n) {
    if (n < 2 || (h[0] & 0x80)) return false;
    uint32_t layer = uint32_t(h[0] & 1) << 5 | h[1] >> 3;
    return layer == 0 && (h[1] & 7) != 0;
}

// A 4-byte length of 256..511 (00 00 01 xx) looks like a 3-byte start code
// at byte 0. The data is taken as length-prefixed when byte 4 opens a
// well-formed NAL unit and the bytes that length covers hold no 00 00 00..02:
// emulation prevention keeps those out of every NAL unit, while start-code
// data has its next start code there (after a short first unit) or, after
// a slice header byte, a byte 4 that is no NAL header (first_mb_in_slice 0,
// first_slice_segment_in_pic_flag 1).
bool reads_as_length_prefixed(Bytes b, NalHeaderOk ok) {
    if (b.n < 5 || !ok(b.p + 4, b.n - 4)) return false;
    uint32_t end = 4 + (0x100u | b.p[3]);
    if (end > b.n) end = b.n;
    for (uint32_t i = 4; i + 2 < end; ++i)
        if (b.p[i] == 0 && b.p[i + 1] == 0 && b.p[i + 2] <= 2) return false;
    return true;
}

// The first picture NAL unit decides. Start-code form when the data opens
// with one, else 4-byte big-endian length prefixes.
int nal_key(Bytes b, NalClass cls, NalHeaderOk ok) {
    uint32_t zeros = start_code_zeros(b);
    if (zeros > 2 || (zeros == 2 && !reads_as_length_prefixed(b, ok))) {
        for (uint32_t at = next_start_code(b, 0); at < b.n; at = next_start_code(b, at)) {
            int v = cls(b.p[at]);
            if (v >= 0) return v;
        }
        return 0;
    }
    uint32_t at = 0;
    while (b.n - at > 4) {
        uint32_t len = uint32_t(b.p[at]) << 24 | uint32_t(b.p[at + 1]) << 16 |
                       uint32_t(b.p[at + 2]) << 8 | b.p[at + 3];
        if (len == 0 || (b.p[at + 4] & 0x80)) return 0;  // not a length-prefixed unit
        int v = cls(b.p[at + 4]);
        if (v >= 0) return v;
        if (len > b.n - at - 4) return 0;  // the next unit is beyond the data
        at += 4 + len;
    }
    return 0;
}

// H.263 picture header from byte 0.
int h263_key(Bytes b) {
    scmn_bsr r;
    scmn_bsr_init(&r, b.p, b.n, 0);
    if (scmn_bsr_read(&r, 22) != 0x20) return 0;  // picture start code
    scmn_bsr_skip(&r, 8);                          // temporal reference
    if (scmn_bsr_read(&r, 2) != 2) return 0;       // PTYPE bits 1..2: "1", "0"
    scmn_bsr_skip(&r, 3);                          // split screen, camera, freeze
    uint32_t format = scmn_bsr_read(&r, 3);
    int key;
    if (format == 0) {
        return 0;  // forbidden
    } else if (format != 7) {
        key = scmn_bsr_read1(&r) == 0;  // picture coding type: 0 INTRA
    } else {
        uint32_t ufep = scmn_bsr_read(&r, 3);
        if (ufep == 1)
            scmn_bsr_skip(&r, 18);  // OPPTYPE
        else if (ufep != 0)
            return 0;
        key = scmn_bsr_read(&r, 3) == 0;  // MPPTYPE picture type code: 000 I
    }
    return key && !scmn_bsr_overrun(&r);
}

// Sorenson Spark picture header from byte 0.
int spark_key(Bytes b) {
    scmn_bsr r;
    scmn_bsr_init(&r, b.p, b.n, 0);
    if (scmn_bsr_read(&r, 17) != 1) return 0;  // picture start code
    if (scmn_bsr_read(&r, 5) > 1) return 0;    // version 0 or 1
    scmn_bsr_skip(&r, 8);                      // temporal reference
    uint32_t size = scmn_bsr_read(&r, 3);
    if (size == 0)
        scmn_bsr_skip(&r, 16);  // 8-bit width and height
    else if (size == 1)
        scmn_bsr_skip(&r, 32);  // 16-bit width and height
    uint32_t type = scmn_bsr_read(&r, 2);
    return type == 0 && !scmn_bsr_overrun(&r);
}

bool h263_start(Bytes b) { return b.n >= 3 && b.p[0] == 0 && b.p[1] == 0 && (b.p[2] & 0xFC) == 0x80; }

int mpeg4v_key(Bytes b) {
    for (uint32_t at = next_start_code(b, 0); at < b.n; at = next_start_code(b, at)) {
        if (b.p[at] != 0xB6) continue;  // VOS, VO, VOL, GOV, user data
        if (b.n - at < 2) return 0;
        return (b.p[at + 1] >> 6) == 0;  // vop_coding_type: 0 I
    }
    return h263_start(b) ? h263_key(b) : 0;  // short video header
}

int mpeg12_key(Bytes b) {
    for (uint32_t at = next_start_code(b, 0); at < b.n; at = next_start_code(b, at)) {
        if (b.p[at] != 0x00) continue;  // sequence, GOP, extension, user data
        if (b.n - at < 3) return 0;
        return ((b.p[at + 2] >> 3) & 7) == 1;  // after temporal_reference (10 bits)
    }
    return 0;
}

int vc1_key(Bytes b) {
    for (uint32_t at = next_start_code(b, 0); at < b.n; at = next_start_code(b, at)) {
        uint8_t code = b.p[at];
        if (code == 0x0F || code == 0x0E) return 1;  // sequence header, entry point
        if (code >= 0x0B && code <= 0x0D) return 0;  // slice, field or frame first
    }
    return 0;
}

int vp8_key(Bytes b) {
    return b.n >= 6 && (b.p[0] & 1) == 0 && b.p[3] == 0x9D && b.p[4] == 0x01 && b.p[5] == 0x2A;
}

int vp9_key(Bytes b) {
    scmn_bsr r;
    scmn_bsr_init(&r, b.p, b.n, 0);
    if (scmn_bsr_read(&r, 2) != 2) return 0;  // frame_marker
    uint32_t profile = scmn_bsr_read1(&r);
    profile |= scmn_bsr_read1(&r) << 1;
    if (profile == 3) scmn_bsr_skip(&r, 1);  // reserved_zero
    if (scmn_bsr_read1(&r)) return 0;        // show_existing_frame
    if (scmn_bsr_read1(&r)) return 0;        // frame_type 1: non-key
    scmn_bsr_skip(&r, 2);                    // show_frame, error_resilient_mode
    return scmn_bsr_read(&r, 24) == 0x498342 && !scmn_bsr_overrun(&r);
}

int av1_key(Bytes b) {
    bool reduced_still = false;
    uint32_t at = 0;
    while (at < b.n) {
        uint8_t h = b.p[at];
        if (h & 0x80) return 0;  // obu_forbidden_bit
        uint32_t type = (h >> 3) & 0x0F;
        bool has_ext = (h >> 2) & 1, has_size = (h >> 1) & 1;
        uint32_t pos = at + 1 + (has_ext ? 1 : 0);
        if (pos > b.n) return 0;
        uint64_t size = b.n - pos;  // without a size field: to the end
        if (has_size) {
            size = 0;
            uint32_t i = 0;
            for (;; ++i) {
                if (i == 8 || pos >= b.n) return 0;  // leb128 cut off or too long
                uint8_t byte = b.p[pos++];
                size |= uint64_t(byte & 0x7F) << (7 * i);
                if (!(byte & 0x80)) break;
            }
        }
        uint64_t left = b.n - pos;
        uint64_t avail = size < left ? size : left;  // payload bytes at hand
        if (type == 1 && avail >= 1) {
            reduced_still = (b.p[pos] >> 3) & 1;  // after seq_profile, still_picture
        } else if (type == 3 || type == 6) {      // frame header, frame
            if (reduced_still) return 1;
            if (avail < 1) return 0;
            uint8_t first = b.p[pos];
            if (first & 0x80) return 0;      // show_existing_frame
            return ((first >> 5) & 3) == 0;  // frame_type KEY_FRAME
        }
        if (!has_size || size > left) return 0;
        at = pos + uint32_t(size);
    }
    return 0;
}

// VP6 frame header at `offset`: frame mode bit 0 is an intra frame.
int vp6_key(Bytes b, uint32_t offset) { return b.n > offset && (b.p[offset] & 0x80) == 0; }

}  // namespace

extern "C" {

KELOFF_API int32_t scmn_is_vkeyfrm(uint32_t media_type, const void *data, uint32_t length) {
    if (!data || length == 0) return 0;
    Bytes b{static_cast<const uint8_t *>(data), length};
    switch (media_type) {
    case SCMN_MT_AVC: return nal_key(b, avc_class, avc_header_ok);
    case SCMN_MT_HEVC: return nal_key(b, hevc_class, hevc_header_ok);
    case SCMN_MT_MPEG4V: return mpeg4v_key(b);
    case SCMN_MT_H263: return h263_key(b);
    case SCMN_MT_SPARK: return spark_key(b);
    case SCMN_MT_MPEG1V:
    case SCMN_MT_MPEG2V: return mpeg12_key(b);
    case SCMN_MT_VC1: return vc1_key(b);
    case SCMN_MT_VP8: return vp8_key(b);
    case SCMN_MT_VP9: return vp9_key(b);
    case SCMN_MT_AV1: return av1_key(b);
    case SCMN_MT_VP6: return vp6_key(b, 0);
    case SCMN_MT_VP6F: return vp6_key(b, 1);
    case SCMN_MT_VP6A: return vp6_key(b, 4);
    case SCMN_MT_THEORA: return (b.p[0] & 0xC0) == 0;
    case SCMN_MT_MSMPEG4V3: return (b.p[0] >> 6) == 0;
    case SCMN_MT_MJPEG: return 1;
    default: break;
    }
    // Audio and timed text: every frame stands alone.
    return media_type > SCMN_MT_NONE && media_type < 500;
}
}
