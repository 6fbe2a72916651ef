// The RealVideo frame assembler: the slices of a frame, spread over one or
// more packets (or several frames packed in one), joined into one frame of
// a 20-byte header, a slice table of {1, offset} pairs and the slice data.
#include <cstring>

#include "formats/rm/context.h"

namespace kl::rm {

namespace {

// Packet sub-packet types (the top two bits).
enum : uint32_t { kPartial = 0, kWhole = 1, kLastPart = 2, kMulti = 3 };

void put_be32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// A length or offset: one bit that says 14 bits follow (1) or 30 (0).
uint32_t read_number(scmn_bsr &r) {
    return scmn_bsr_read1(&r) ? scmn_bsr_read(&r, 14) : scmn_bsr_read(&r, 30);
}

struct SubPacket {
    uint32_t type, count, number, length, offset, seq;
    bool broken_up;
    uint32_t data;  // payload offset of the slice data
};

// Parses the sub-packet header at pkt_off; false when it runs past the payload.
bool parse_header(const Stream &s, SubPacket &h) {
    scmn_bsr r;
    scmn_bsr_init(&r, s.pkt + s.pkt_off, s.pkt_len - s.pkt_off, 0);
    h = {};
    h.type = scmn_bsr_read(&r, 2);
    switch (h.type) {
    case kPartial:
    case kLastPart:
        h.count = scmn_bsr_read(&r, 7);
        h.number = scmn_bsr_read(&r, 7);
        h.broken_up = scmn_bsr_read1(&r) != 0;
        h.length = read_number(r);
        scmn_bsr_skip(&r, 1);
        h.offset = read_number(r);
        h.seq = scmn_bsr_read(&r, 8);
        break;
    case kWhole:
        scmn_bsr_skip(&r, 6);
        h.seq = scmn_bsr_read(&r, 8);
        break;
    default:  // several frames: each with its length and time before its data
        scmn_bsr_skip(&r, 6);
        scmn_bsr_skip(&r, 1);
        h.length = read_number(r);
        scmn_bsr_skip(&r, 1);
        h.offset = read_number(r);  // the frame's time (ms)
        h.seq = scmn_bsr_read(&r, 8);
        break;
    }
    if (scmn_bsr_overrun(&r)) return false;
    h.data = s.pkt_off + uint32_t(scmn_bsr_tell(&r) / 8);
    return true;
}

void start_frame(Stream &s, uint32_t time, const SubPacket &h) {
    s.assembling = true;
    s.frame_len = 0;
    s.slices = 0;
    s.broken_up = h.broken_up;
    s.frame_time = time;
    s.frame_flags = s.pkt_flags;
    if (s.seq_seen && h.seq < s.last_seq) s.seq_base += 256;
    s.last_seq = h.seq;
    s.seq_seen = true;
}

// Appends n bytes of slice data as one slice (a broken-up frame stays one).
int32_t add_slice(Stream &s, const uint8_t *p, uint32_t n) {
    if (n > s.frame_cap - s.frame_len) return SRMFD_ERR_NOT_OPEN;
    if (!s.broken_up || s.slices == 0) {
        if (s.slices >= kMaxSlices) return SRMFD_ERR_NOT_OPEN;
        s.slice_off[s.slices++] = s.frame_len;
    }
    std::memcpy(s.frame + kFrameReserve + s.frame_len, p, n);
    s.frame_len += n;
    return 0;
}

// Writes the header and table in front of the slice data.
int32_t finish_frame(Stream &s) {
    s.assembling = false;
    if (s.frame_len == 0) return SRMFD_ERR_INDEX;
    const uint32_t hdr = kFrameHeader + 8 * s.slices;
    uint8_t *base = s.frame + kFrameReserve - hdr;
    const uint32_t total = hdr + s.frame_len;
    put_be32(base, total);
    put_be32(base + 4, s.frame_time);
    const uint32_t number = (s.seq_base + s.last_seq) & 0xFFFF;
    base[8] = uint8_t(number >> 8);
    base[9] = uint8_t(number);
    base[10] = 0;
    base[11] = s.frame_flags;
    put_be32(base + 12, 0);
    put_be32(base + 16, s.slices);
    for (uint32_t i = 0; i < s.slices; ++i) {
        put_be32(base + kFrameHeader + 8 * i, 1);
        put_be32(base + kFrameHeader + 8 * i + 4, s.slice_off[i]);
    }
    int64_t dur = s.video.frame_rate ? int64_t(10000000) * 65536 / s.video.frame_rate : 0;
    s.pend = {true, total, base, int64_t(s.frame_time) * kMsTo100ns, dur, (s.frame_flags & 2) != 0};
    return 0;
}

// A failed frame: its packet is dropped and the next call starts afresh.
int32_t fail(Stream &s, int32_t code) {
    s.assembling = false;
    s.pkt_off = s.pkt_len;
    return code;
}

// Reads the next packet of the stream into the payload buffer.
Status load_packet(Stream &s) {
    Status st = next_packet(s);
    if (st != Status::ok) return st;
    uint32_t n = payload_size(s);
    if (!s.fh.read_exact(s.pkt, int32_t(n))) return Status::io;
    s.pkt_len = n;
    s.pkt_off = 0;
    s.pkt_time = s.packet.timestamp;
    s.pkt_flags = s.packet.flags;
    return Status::ok;
}

}  // namespace

int32_t read_video_frame(Stream &s) {
    // Each pass consumes a sub-packet or a packet, or finishes a frame.
    for (;;) {
        if (s.pkt_off >= s.pkt_len) {
            Status st = load_packet(s);
            if (st == Status::end && s.assembling) return finish_frame(s);  // the file ends inside a frame
            if (st != Status::ok) return reader_code(st);
            if (s.pkt_len == 0) continue;
        }
        SubPacket h;
        if (!parse_header(s, h)) return fail(s, SRMFD_ERR_INDEX);
        const uint32_t avail = s.pkt_len - h.data;
        const uint8_t *data = s.pkt + h.data;
        // A sub-packet that starts another frame completes the one being
        // assembled; it is parsed again at the next call.
        const bool starts = h.type == kWhole || h.type == kMulti || h.number <= 1 || h.seq != s.last_seq;
        if (s.assembling && starts) return finish_frame(s);
        int32_t rc;
        switch (h.type) {
        case kWhole:
            start_frame(s, s.pkt_time, h);
            if ((rc = add_slice(s, data, avail)) != 0) return fail(s, rc);
            s.pkt_off = s.pkt_len;
            return finish_frame(s);
        case kMulti:
            if (h.length > avail) return fail(s, SRMFD_ERR_NOT_OPEN);
            start_frame(s, h.offset, h);
            if ((rc = add_slice(s, data, h.length)) != 0) return fail(s, rc);
            s.pkt_off = h.data + h.length;
            return finish_frame(s);
        case kPartial:
            if (!s.assembling) start_frame(s, s.pkt_time, h);
            if ((rc = add_slice(s, data, avail)) != 0) return fail(s, rc);
            s.pkt_off = s.pkt_len;
            if (h.number >= h.count) return finish_frame(s);
            break;
        default: {  // the last part: its announced length, more frames may follow
            if (!s.assembling) start_frame(s, s.pkt_time, h);
            uint32_t n = h.offset < avail ? h.offset : avail;
            if ((rc = add_slice(s, data, n)) != 0) return fail(s, rc);
            s.pkt_off = h.data + n;
            return finish_frame(s);
        }
        }
    }
}

int32_t packet_format(Stream &s, srmfd_vpkt_header *out, uint8_t *buf) {
    // Empty payloads are passed over, each read advances through the file.
    while (s.pkt_off >= s.pkt_len) {
        Status st = load_packet(s);
        if (st != Status::ok) return reader_code(st);
    }
    SubPacket h;
    if (!parse_header(s, h)) return SRMFD_ERR_INDEX;
    const uint32_t avail = s.pkt_len - h.data;
    uint32_t n = avail;
    if (h.type == kLastPart && h.offset < avail) n = h.offset;
    if (h.type == kMulti) {
        if (h.length > avail) return SRMFD_ERR_NOT_OPEN;
        n = h.length;
    }
    *out = {h.type, h.count, h.number, h.broken_up ? 1u : 0u, h.length, h.offset, h.seq, h.data, n};
    if (buf) std::memcpy(buf, s.pkt + h.data, n);
    return 0;
}

}  // namespace kl::rm
