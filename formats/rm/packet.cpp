// Stream open and close, the packet cursor across DATA chunks, frame
// delivery, and the readers that hand out packets as they are: plain audio
// packets and the AAC units a packet carries.
#include <cstring>

#include "core/alloc.h"
#include "core/cursor.h"
#include "formats/rm/context.h"

namespace kl::rm {

namespace {

template <class T>
void release(T *&p) {
    kl::free(p);
    p = nullptr;
}

void free_buffers(Stream &s) {
    release(s.in_block);
    release(s.out_block);
    release(s.times);
    release(s.pkt);
    release(s.frame);
    release(s.table_owned);
    release(s.idx);
    release(s.crawl);
    s.table = nullptr;
}

// Reads the payload of the packet just found into the packet buffer.
int32_t read_payload(Stream &s, uint32_t n) {
    if (n > kPacketBuffer) return SRMFD_ERR_NOT_OPEN;
    if (!s.fh.read_exact(s.pkt, int32_t(n))) return SRMFD_ERR_IO;
    s.pkt_len = n;
    s.pkt_off = 0;
    s.pkt_time = s.packet.timestamp;
    s.pkt_flags = s.packet.flags;
    return 0;
}

}  // namespace

uint32_t payload_size(const Stream &s) {
    uint32_t hdr = s.packet.version == 1 ? 13u : 12u;
    return s.packet.length > hdr ? s.packet.length - hdr : 0;
}

int32_t reader_code(Status st) {
    switch (st) {
    case Status::ok: return 0;
    case Status::end: return SRMFD_END;
    case Status::malformed: return SRMFD_ERR_PACKET;
    case Status::io: return SRMFD_ERR_IO;
    case Status::nomem: return SRMFD_ERR_MEMORY;
    }
    return SRMFD_ERR_PACKET;
}

void rewind(Stream &s) {
    const Ctx &c = *s.file;
    s.data_idx = 0;
    s.packet_pos = c.data[0].first_packet;
    s.packets_seen = 0;
    std::memset(&s.packet, 0, sizeof s.packet);
    s.pend.ready = false;
    s.delivered = s.audio.h;  // no super-block pending
    s.pkt_len = s.pkt_off = 0;
    s.assembling = false;
    s.frame_len = 0;
    s.slices = 0;
    s.units_left = 0;
}

// Finds the next packet of the stream; the handle then stands at its payload.
Status next_packet(Stream &s) {
    const Ctx &c = *s.file;
    if (c.file_kind == SRMFD_KIND_RA) {
        // A bare file: frames of F bytes from the end of the header on.
        const int64_t end = c.data[0].end;
        if (s.packet_pos >= end) return Status::end;
        // A frame cut by the end of the file is a broken file, never a short
        // frame; the position stays, so the error repeats.
        if (end - s.packet_pos < int64_t(s.audio.F)) return Status::malformed;
        const int64_t n = s.audio.F;
        if (!s.fh.setpos(s.packet_pos)) return Status::io;
        uint64_t bytes = uint64_t(s.packet_pos - c.data[0].first_packet);
        s.packet = {};
        s.packet.length = uint16_t(n + 12);
        s.packet.timestamp = s.audio.rate ? uint32_t(bytes * 60000 / s.audio.rate) : 0;
        s.packet.flags = 2;
        s.packet_pos += n;
        ++s.packets_seen;
        return Status::ok;
    }
    // Every pass advances the position by a whole packet or moves to the
    // next DATA chunk, so the loop ends.
    for (;;) {
        const DataChunk &d = c.data[s.data_idx];
        if (s.packet_pos < d.first_packet) s.packet_pos = d.first_packet;
        if (s.packet_pos <= d.end - 12) {
            uint8_t h[13];
            if (!s.fh.setpos(s.packet_pos) || !s.fh.read_exact(h, 12)) return Status::io;
            Packet &p = s.packet;
            p.version = load_u16be(h);
            p.length = load_u16be(h + 2);
            p.stream_number = load_u16be(h + 4);
            p.timestamp = load_u32be(h + 6);
            p.group = h[10];
            p.flags = h[11];
            p.extra = 0;
            if (p.version > 1 || p.length < (p.version == 1 ? 13 : 12)) return Status::malformed;
            if (p.version == 1) {
                if (!s.fh.read_exact(h + 12, 1)) return Status::io;
                p.extra = h[12];
            }
            s.packet_pos += p.length;
            if (p.stream_number == s.stream_number) return Status::ok;
            continue;
        }
        if (s.data_idx + 1 >= c.data_count) return Status::end;
        ++s.data_idx;
        if (c.data[s.data_idx].first_packet >= s.packet_pos) s.packet_pos = c.data[s.data_idx].first_packet;
    }
}

int32_t open_stream(Ctx &c, uint32_t index, Stream **out) {
    Stream &s = c.streams[index];
    if (s.opened) return SRMFD_ERR_IO;
    if (!s.fh.open(&c.io, KELOFF_OPEN_STREAM)) return SRMFD_ERR_IO;
    bool ok = true;
    if (s.reader == Reader::video) {
        s.pkt = static_cast<uint8_t *>(kl::alloc(kPacketBuffer));
        s.frame = static_cast<uint8_t *>(kl::alloc(size_t(kFrameReserve) + s.frame_cap));
        ok = s.pkt && s.frame;
    } else if (s.reader == Reader::audio_block) {
        size_t block = size_t(s.audio.h) * s.audio.F;
        s.in_block = static_cast<uint8_t *>(kl::alloc(block));
        s.out_block = static_cast<uint8_t *>(kl::alloc(block));
        s.times = kl::alloc_array<uint32_t>(s.audio.h);
        ok = s.in_block && s.out_block && s.times;
        if (ok) {
            int32_t rc = build_interleave_table(s);
            if (rc == -8) ok = false;
            if (rc == -1) s.reader = Reader::broken;
        }
    } else if (s.reader != Reader::broken) {
        s.pkt = static_cast<uint8_t *>(kl::alloc(kPacketBuffer));
        ok = s.pkt != nullptr;
    }
    if (!ok) {
        free_buffers(s);
        s.fh.close();
        return SRMFD_ERR_MEMORY;
    }
    rewind(s);
    s.idx_loaded = s.idx_tried = false;
    s.idx_count = s.idx_cur = 0;
    s.last_seek = 0;
    s.crawl_cur = s.crawl_end = -1;
    s.seq_seen = false;
    s.seq_base = s.last_seq = 0;
    s.opened = true;
    *out = &s;
    return 0;
}

void close_stream(Stream &s) {
    if (!s.opened) return;
    // A table that failed to build is tried again at the next open; its
    // block buffers show the stream passed the checks at create. A stream
    // refused there (a super-block larger than the file, ...) stays refused.
    const bool retry = s.reader == Reader::broken && s.in_block;
    free_buffers(s);
    if (retry) s.reader = Reader::audio_block;
    s.idx_loaded = s.idx_tried = false;
    s.fh.close();
    s.opened = false;
}

int32_t read_audio_plain(Stream &s) {
    Status st = next_packet(s);
    if (st != Status::ok) return reader_code(st);
    uint32_t n = s.file->file_kind == SRMFD_KIND_RA ? s.packet.length - 12u : payload_size(s);
    int32_t rc = read_payload(s, n);
    if (rc != 0) return rc;
    s.pend = {true, n, s.pkt, int64_t(s.pkt_time) * kMsTo100ns, 0, (s.pkt_flags & 2) != 0};
    return 0;
}

int32_t read_aac_units(Stream &s) {
    // Packets whose table announces no unit are stepped over.
    while (s.units_left == 0) {
        Status st = next_packet(s);
        if (st != Status::ok) return reader_code(st);
        int32_t rc = read_payload(s, payload_size(s));
        if (rc != 0) return rc;
        scmn_bsr_init(&s.unit_sizes, s.pkt, s.pkt_len, 0);
        uint32_t bits = scmn_bsr_read(&s.unit_sizes, 16);
        uint32_t table_end = 2 + (bits + 7) / 8;
        if (s.pkt_len < 2 || table_end > s.pkt_len) return SRMFD_ERR_NOT_OPEN;
        s.units_left = bits / 16;
        s.unit_data = table_end;
    }
    uint32_t size = scmn_bsr_read(&s.unit_sizes, 16);
    --s.units_left;
    if (size > s.pkt_len - s.unit_data) {
        s.units_left = 0;
        return SRMFD_ERR_NOT_OPEN;
    }
    s.pend = {true, size, s.pkt + s.unit_data, int64_t(s.pkt_time) * kMsTo100ns, 0, true};
    s.unit_data += size;
    return 0;
}

int32_t read_one(Stream &s, Reader kind, srmfd_frame *frame, uint8_t *buf) {
    if (s.reader != kind) return SRMFD_ERR_PACKET;
    if (!s.pend.ready) {
        int32_t rc = kind == Reader::video ? read_video_frame(s)
                     : kind == Reader::aac ? read_aac_units(s)
                                           : read_audio_block(s);
        if (rc != 0) return rc;
    }
    const Pending &p = s.pend;
    frame->size = p.size;
    frame->time = p.start;
    frame->duration = p.duration;
    frame->key = p.key ? 1 : 0;
    if (!buf) return 0;
    if (p.size > frame->capacity) return SRMFD_ERR_NOT_OPEN;  // kept for a larger buffer
    s.pend.ready = false;
    std::memcpy(buf, p.data, p.size);
    return 0;
}

int32_t get_frm(Stream &s, uint8_t *buf, uint32_t cap, uint32_t *len, int64_t *start, int64_t *end) {
    *len = 0;
    if (!s.pend.ready) {
        int32_t rc;
        switch (s.reader) {
        case Reader::video: rc = read_video_frame(s); break;
        case Reader::audio_block: rc = read_audio_block(s); break;
        case Reader::aac: rc = read_aac_units(s); break;
        case Reader::broken: rc = SRMFD_ERR_NOT_OPEN; break;
        default: rc = read_audio_plain(s); break;
        }
        if (rc != 0) return rc;
    }
    Pending &p = s.pend;
    *len = p.size;
    if (start) *start = p.start;
    if (end) *end = p.start + p.duration;
    if (p.size < 1) {
        p.ready = false;
        return SRMFD_ERR_PACKET;
    }
    if (!buf) return 0;
    // A frame that does not fit stays the next one, its size reported.
    if (p.size > cap) return SRMFD_ERR_MEMORY;
    p.ready = false;
    std::memcpy(buf, p.data, p.size);
    return 0;
}

}  // namespace kl::rm
