// RealAudio headers: the ".ra" 0xFD header of versions 3, 4 and 5, found as
// the type-specific data of a RealMedia audio stream or at the start of a
// bare RealAudio file.
#include <cstring>

#include "core/alloc.h"
#include "core/cursor.h"
#include "core/fourcc.h"
#include "formats/rm/context.h"

namespace kl::rm {

namespace {

constexpr uint32_t kRaMagic = fcc(".ra\xfd");
constexpr uint32_t kMaxRaHeader = 65536;  // the header size field is read as 16 bits in version 3

// Version 3: 14.4 (lpcJ) only, 20-byte frames of 20 ms at 8 kHz.
Status parse_v3(Cursor &cur, AudioParams &a) {
    cur.seek(6);
    uint32_t header_size = cur.u16be();
    cur.skip(8);
    uint32_t bytes_per_minute = cur.u16be();
    cur.skip(4);
    if (!cur.ok()) return Status::malformed;
    a.header_size = 8 + header_size;
    a.rate = bytes_per_minute ? bytes_per_minute : 60000;  // 8 kbit/s
    for (Blob &b : a.texts) {
        uint32_t n = cur.u8();
        if (!cur.ok() || !cur.need(n)) return Status::malformed;
        b.length = n;
        b.data = const_cast<uint8_t *>(cur.here());  // points into the kept header
        cur.skip(n);
    }
    a.codec = fcc("lpcJ");
    if (cur.pos() + 2 <= a.header_size && cur.remaining() >= 2) {
        cur.u8();
        uint32_t n = cur.u8();
        if (n == 4 && cur.remaining() >= 4) a.codec = fcc_bytes(cur.here());
    }
    a.interleaver = fcc("Int0");
    a.sample_rate = 8000;
    a.sample_size = 16;
    a.channels = 1;
    a.h = 1;
    a.F = 20;
    a.s = 20;
    a.n = 1;
    return Status::ok;
}

// A short string of one length byte: its four characters as a FourCC (0
// when it is not four long).
uint32_t fourcc_str(Cursor &cur) {
    uint32_t n = cur.u8();
    if (!cur.need(n)) return 0;
    uint32_t v = n == 4 ? fcc_bytes(cur.here()) : 0;
    cur.skip(n);
    return v;
}

}  // namespace

Status parse_ra_header(const uint8_t *p, uint32_t len, AudioParams &a, bool bare) {
    std::memset(&a, 0, sizeof a);
    Cursor cur(p, len);
    if (cur.u32le() != kRaMagic) return Status::malformed;
    a.version = cur.u16be();
    if (!cur.ok()) return Status::malformed;
    a.header = p;
    a.header_len = len;
    if (a.version == 3) return parse_v3(cur, a);
    if (a.version != 4 && a.version != 5) return Status::malformed;
    // Version 4 needs more than 72 bytes and ".ra4" at 8; version 5 more
    // than 77 and ".ra5".
    if (len <= (a.version == 4 ? 72u : 77u)) return Status::malformed;
    if (load_u32le(p + 8) != (a.version == 4 ? fcc(".ra4") : fcc(".ra5"))) return Status::malformed;
    cur.seek(18);
    const uint64_t header_size = 16 + uint64_t(cur.u32be());
    if (header_size > UINT32_MAX) return Status::malformed;
    a.header_size = uint32_t(header_size);
    a.flavor = cur.u16be();
    a.coded_frame_size = cur.u32be();
    cur.seek(32);
    a.rate = cur.u32be();
    cur.seek(40);
    a.h = cur.u16be();
    a.F = cur.u16be();
    a.s = cur.u16be();
    if (a.version == 4) {
        cur.seek(48);
        a.sample_rate = cur.u16be();
        cur.seek(52);
        a.sample_size = cur.u16be();
        a.channels = cur.u16be();
        a.interleaver = fourcc_str(cur);
        a.codec = fourcc_str(cur);
        if (!cur.ok()) return Status::malformed;
        // The codec string sits at 62 when both strings are four long.
        a.two_row = cur.u8();
        cur.skip(2);
    } else {
        cur.seek(50);
        a.sample_rate = cur.u16be();
        cur.seek(58);
        a.sample_size = cur.u16be();
        a.channels = cur.u16be();
        a.interleaver = cur.u32le();
        a.codec = cur.u32le();
        a.two_row = cur.u8();
        cur.skip(2);
        a.table_in_header = cur.u8();
    }
    if (!cur.ok()) return Status::malformed;
    if (a.s != 0) a.n = uint32_t(uint64_t(a.F) * a.h / a.s);
    // The table of a version 5 header comes first (two bytes an entry),
    // then the codec data: u32 length and the bytes.
    // In 64 bits: a table of 2^31 entries must not wrap the offset back
    // into the header.
    uint64_t at = cur.pos();
    if (a.table_in_header) at += 2 * uint64_t(a.n);
    if (at + 4 <= len) {
        uint32_t n = load_u32be(p + at);
        if (at + 4 + n <= len) {
            a.config_off = uint32_t(at + 4);
            a.config_len = n;
        }
    }
    // Packet frame size: the payload size, or the coded frame size.
    if (a.F == 0 && a.h <= 1) a.F = a.coded_frame_size;
    (void)bare;
    return Status::ok;
}

Status parse_ra_file(Ctx &c) {
    c.file_kind = SRMFD_KIND_RA;
    c.file_size = c.file.size();
    if (c.file_size < 0) return Status::io;
    uint32_t want = c.file_size < int64_t(kMaxRaHeader) ? uint32_t(c.file_size) : kMaxRaHeader;
    c.ra_header = static_cast<uint8_t *>(kl::alloc(want ? want : 1));
    if (!c.ra_header) return Status::nomem;
    if (!c.file.setpos(0) || !c.file.read_exact(c.ra_header, int32_t(want))) return Status::io;
    Stream &s = c.streams[0];
    Status st = parse_ra_header(c.ra_header, want, s.audio, true);
    if (st != Status::ok) return st;
    // Frames are handed around as packets of a 16-bit length.
    if (s.audio.header_size > want || s.audio.F == 0 || s.audio.F > kPacketBuffer - 13) return Status::malformed;
    s.audio.header_len = s.audio.header_size;
    if (s.audio.config_off + s.audio.config_len > s.audio.header_len) s.audio.config_len = 0;
    c.stream_count = 1;
    // The data runs from the end of the header to the end of the file.
    DataChunk &d = c.data[0];
    d.pos = s.audio.header_size;
    d.first_packet = s.audio.header_size;
    d.end = c.file_size;
    c.data_count = 1;
    for (int i = 0; i < 4; ++i) c.cont[i] = s.audio.texts[i];  // borrowed from the header block
    return Status::ok;
}

}  // namespace kl::rm
