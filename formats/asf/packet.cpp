// Data packets: packet header (error correction data, length types),
// payloads (single and multiple, replicated data, compressed sub-payloads)
// and the assembly of media objects into frames. A stream reads packets
// whole into its one packet buffer; nothing is allocated per frame.
#include <cstring>

#include "core/alloc.h"
#include "core/checked.h"
#include "formats/asf/context.h"

namespace kl::asf {

namespace {

constexpr uint32_t kSyncPackets = 1u << 14;  // packets a key-frame search reads before it gives up

// A field of 0, 1, 2 or 4 bytes as its two-bit length type says.
uint32_t field(Cursor &k, uint32_t type) {
    switch (type & 3) {
    case 1: return k.u8();
    case 2: return k.u16le();
    case 3: return k.u32le();
    default: return 0;
    }
}


// The payload-data end of the loaded packet.
uint32_t data_limit(const Stream &s) { return s.ph.length - s.ph.padding; }



// Reads the packet at the handle's position; end when the position is
// outside the Data object.


void add_fragment(swmfds_frm_info *info, uint32_t size) {
    if (!info) return;
    if (info->count < SWMFDS_MAX_FRAGMENTS)
        info->size[info->count++] = size;
    else
        info->size[SWMFDS_MAX_FRAGMENTS - 1] += size;  // the list is full: the last entry covers the rest
}

// True when the media object of `size` bytes is stored spread: a whole
// number of blocks (one block per object as a rule; each block of a
// longer one is put back in order on its own).
bool spread_object(const Stream &s, uint32_t size) {
    return s.spread_block != 0 && size != 0 && size % s.spread_block == 0;
}

// Copies n stored bytes found at offset `at` of a spread media object into
// `object` (the object's first byte) at their places in the original order.
// Inside a block, stored chunk j is chunk j % chunks of virtual packet
// j / chunks, and chunk r of virtual packet v was the block's chunk
// r x span + v. Every byte lands inside the block that holds it.
void copy_spread(const Stream &s, uint8_t *object, uint32_t at, const uint8_t *src, uint32_t n) {
    const uint32_t chunk = s.spread_chunk;
    while (n > 0) {
        uint32_t block = at - at % s.spread_block;
        uint32_t x = at - block;
        uint32_t j = x / chunk, within = x % chunk;
        uint32_t k = (j % s.spread_chunks) * s.spread_span + j / s.spread_chunks;
        uint32_t take = chunk - within < n ? chunk - within : n;
        std::memcpy(object + block + k * chunk + within, src, take);
        at += take;
        src += take;
        n -= take;
    }
}

}  // namespace

bool is_sync_point(const Stream &s) {
    if (s.pl.stream != s.number) return false;
    if (s.pl.compressed) return true;
    return (s.pl.key || s.kind == SWMFD_KIND_AUDIO) && s.pl.object_offset == 0;
}

Status load_packet(Stream &s) {
    const FileCtx &c = *s.file;
    int64_t pos = s.fh.pos();
    if (pos < 0) return Status::io;
    if (pos < c.first_packet || pos >= c.data_end) return Status::end;
    if (!s.fh.read_exact(s.packet, int32_t(s.packet_size))) return Status::io;
    Status st = parse_packet_header(s.packet, s.packet_size, s.packet_size, s.ph);
    if (st != Status::ok) return st;
    s.loaded = true;
    s.packet_pos = pos;
    s.packets_read++;
    s.payload_index = 0;
    s.payload_at = s.ph.payloads_at;
    s.sub_at = 0;
    s.sub_index = 0;
    return Status::ok;
}

void next_payload(Stream &s) {
    s.payload_index++;
    s.payload_at = s.pl.next_at;
    s.sub_at = 0;
    s.sub_index = 0;
}

bool more_payloads(const Stream &s) {
    return s.payload_index < s.ph.payload_count && s.payload_at < data_limit(s);
}

int32_t code_of(Status st) {
    switch (st) {
    case Status::ok: return SWMFD_OK;
    case Status::end: return SWMFD_END;
    case Status::io: return SWMFD_ERR_IO;
    case Status::nomem: return SWMFD_ERR_MEMORY;
    default: return SWMFD_ERR_FORMAT;
    }
}

int64_t minus_preroll(const FileCtx &c, int64_t t) {
    int64_t p = int64_t(c.preroll);
    return t > p ? t - p : 0;
}

int64_t packet_bytes(const FileCtx &c) {
    if (c.min_packet != c.max_packet && c.total_packets > 0) return (c.data_end - c.first_packet) / c.total_packets;
    return c.max_packet;
}

Status parse_packet_header(const uint8_t *p, uint32_t avail, uint32_t size, PacketHeader &ph) {
    Cursor k(p, avail < size ? avail : size);
    uint8_t flags = k.u8();
    if (flags & 0x80) {
        // Error correction data: two bytes, no opaque data, no length type.
        if ((flags & 0x0F) != 2 || (flags & 0x10) || (flags & 0x60)) return Status::malformed;
        k.skip(2);
        flags = k.u8();
    }
    ph.prop_flags = k.u8();
    ph.multiple = flags & 1;
    uint32_t length = field(k, flags >> 5);
    ph.sequence = field(k, flags >> 1);
    ph.padding = field(k, flags >> 3);
    ph.send_time = k.u32le();
    ph.duration = k.u16le();
    if (ph.multiple) {
        uint8_t b = k.u8();
        ph.payload_count = b & 0x3F;
        ph.payload_len_type = b >> 6;
    } else {
        ph.payload_count = 1;
        ph.payload_len_type = 0;
    }
    if (!k.ok()) return Status::malformed;
    ph.payloads_at = uint32_t(k.pos());
    ph.length = ((flags >> 5) & 3) ? length : size;
    if (ph.length > size || ph.length < ph.payloads_at || ph.padding > ph.length - ph.payloads_at)
        return Status::malformed;
    return Status::ok;
}

Status parse_payload(Stream &s) {
    const FileCtx &c = *s.file;
    uint32_t limit = data_limit(s);
    if (s.payload_at >= limit) return Status::malformed;
    Cursor k(s.packet + s.payload_at, limit - s.payload_at);
    Payload &pl = s.pl;
    uint8_t b = k.u8();
    pl.key = b >> 7;
    pl.stream = b & 0x7F;
    uint8_t pf = s.ph.prop_flags;
    pl.object_number = field(k, pf >> 4);
    pl.object_offset = field(k, pf >> 2);
    uint32_t rep = field(k, pf);
    pl.compressed = rep == 1;
    pl.sample_id_at = 0;
    pl.delta = 0;
    if (!k.need(rep)) return Status::malformed;  // replicated data longer than the packet
    if (rep >= 8) {
        const uint8_t *r = k.here();
        pl.object_size = load_u32le(r);
        pl.pts = int64_t(load_u32le(r + 4)) * kMsTo100ns;
        if ((c.drm.flags & SWMFD_DRM_PROTECTION_SYSTEM_ID) && rep >= 16 + s.ext_after_sample_id)
            pl.sample_id_at = s.payload_at + uint32_t(k.pos()) + rep - s.ext_after_sample_id - 8;
    } else if (rep == 1) {
        pl.pts = int64_t(pl.object_offset) * kMsTo100ns;
        pl.delta = int64_t(k.u8()) * kMsTo100ns;
        pl.object_size = 0;
        pl.object_offset = 0;
    } else if (rep == 0) {
        pl.pts = int64_t(s.ph.send_time) * kMsTo100ns;
    } else {
        return Status::malformed;  // too short for the object size and time
    }
    if (rep != 1) k.skip(rep);
    uint32_t length;
    if (s.ph.multiple && (s.ph.payload_len_type & 3))
        length = field(k, s.ph.payload_len_type);
    else
        length = uint32_t(k.remaining());
    if (!k.ok() || length > k.remaining()) return Status::malformed;  // payload runs past the packet
    pl.data_at = s.payload_at + uint32_t(k.pos());
    pl.length = length;
    pl.next_at = pl.data_at + length;
    if (rep == 0) pl.object_size = length;
    return Status::ok;
}

bool set_position(Stream &s, int64_t pos) {
    s.loaded = false;
    s.sub_at = 0;
    s.sub_index = 0;
    return s.fh.setpos(pos);
}

int32_t get_frm(Stream &s, uint8_t *buffer, uint32_t capacity, uint32_t *length_out, int64_t *time_out,
                int64_t *time2_out, swmfds_frm_info *info) {
    const FileCtx &c = *s.file;
    if (info) std::memset(info, 0, sizeof *info);
    if (s.packet_size == 0 || s.packet_size > c.max_packet) return SWMFD_ERR_CAPACITY;
    uint32_t assembled = 0, object_size = 0, object_number = 0;
    int64_t pts = 0;
    bool key = false;  // the media object's first payload says so
    for (;;) {
        if (!s.loaded) {
            Status st = load_packet(s);
            if (st != Status::ok) return code_of(st);
        }
        if (!more_payloads(s)) {
            s.loaded = false;
            continue;
        }
        Status st = parse_payload(s);
        if (st != Status::ok) return code_of(st);
        const Payload &pl = s.pl;
        if (pl.stream != s.number) {
            next_payload(s);
            continue;
        }
        if (pl.compressed) {
            uint32_t end = pl.data_at + pl.length;
            if (s.sub_at == 0) s.sub_at = pl.data_at;
            if (s.sub_at >= end) {
                next_payload(s);
                continue;
            }
            uint32_t n = s.packet[s.sub_at];
            if (n + 1 > end - s.sub_at) return SWMFD_ERR_FORMAT;
            int64_t t = minus_preroll(c, pl.pts + int64_t(s.sub_index) * pl.delta);
            if (time_out) *time_out = t;
            if (time2_out) *time2_out = t + s.frame_duration;
            if (length_out) *length_out = n;
            if (!buffer) return SWMFD_OK;
            if (n > capacity) return SWMFD_ERR_CAPACITY;
            std::memcpy(buffer, s.packet + s.sub_at + 1, n);
            s.frame_key = pl.key || s.kind == SWMFD_KIND_AUDIO ? 1 : 0;
            add_fragment(info, n);
            s.sub_at += n + 1;
            s.sub_index++;
            return SWMFD_OK;
        }
        if (assembled > 0 && (pl.object_number != object_number || pl.object_offset != assembled)) {
            // A fragment went missing: the frame being assembled is dropped.
            assembled = 0;
            if (info) info->count = 0;
        }
        if (assembled == 0) {
            if (pl.object_offset != 0) {  // the rest of a media object whose start is not here
                next_payload(s);
                continue;
            }
            object_size = pl.object_size;
            object_number = pl.object_number;
            pts = pl.pts;
            key = pl.key || s.kind == SWMFD_KIND_AUDIO;
            if (!buffer) {
                if (length_out) *length_out = object_size;
                int64_t t = minus_preroll(c, pts);
                if (time_out) *time_out = t;
                if (time2_out) *time2_out = t + s.frame_duration;
                return SWMFD_OK;
            }
            if (object_size > capacity) return SWMFD_ERR_CAPACITY;
            if (info && pl.sample_id_at) {
                info->sample_id_length = 8;
                std::memcpy(info->sample_id, s.packet + pl.sample_id_at, 8);
            }
        }
        if (pl.length > object_size - assembled) return SWMFD_ERR_CAPACITY;  // fragments beyond the object
        if (spread_object(s, object_size))
            copy_spread(s, buffer, assembled, s.packet + pl.data_at, pl.length);
        else
            std::memcpy(buffer + assembled, s.packet + pl.data_at, pl.length);
        assembled += pl.length;
        add_fragment(info, pl.length);
        next_payload(s);
        if (assembled == object_size) {
            s.frame_key = key ? 1 : 0;
            int64_t t = minus_preroll(c, pts);
            if (time_out) *time_out = t;
            if (time2_out) *time2_out = t + s.frame_duration;
            if (length_out) *length_out = assembled;
            return SWMFD_OK;
        }
    }
}

int32_t sync_keyframe(Stream &s, int64_t *time_out) {
    if (s.packet_size == 0 || s.packet_size > s.file->max_packet) return SWMFD_ERR_CAPACITY;
    for (uint32_t n = 0; n < kSyncPackets;) {
        if (!s.loaded) {
            Status st = load_packet(s);
            if (st != Status::ok) return code_of(st);
            ++n;
        }
        while (more_payloads(s)) {
            Status st = parse_payload(s);
            if (st != Status::ok) return code_of(st);
            if (is_sync_point(s)) {
                s.sub_at = 0;
                s.sub_index = 0;
                if (time_out) *time_out = minus_preroll(*s.file, s.pl.pts);
                return SWMFD_OK;
            }
            next_payload(s);
        }
        s.loaded = false;
    }
    return SWMFD_ERR_INDEX;
}

int32_t open_stream(FileCtx &c, uint32_t slot, Stream **out) {
    if (slot >= c.stream_count) return SWMFD_ERR_ARG;
    Stream &s = c.streams[slot];
    if (s.open) return SWMFD_ERR_HANDLE;
    int32_t mode = s.kind == SWMFD_KIND_VIDEO ? KELOFF_OPEN_VIDEO
                   : s.kind == SWMFD_KIND_AUDIO && c.video_count == 0 ? KELOFF_OPEN_HEADER
                                                                       : KELOFF_OPEN_STREAM;
    File fh;
    if (!fh.open(&c.io, mode)) return SWMFD_ERR_IO;
    uint8_t head[24];
    if (!fh.read_exact(head, sizeof head) || !same_guid(head, SWMF_GUID_HDR)) {
        fh.close();
        return SWMFD_ERR_FORMAT;
    }
    if (!fh.setpos(c.first_packet)) {
        fh.close();
        return SWMFD_ERR_IO;
    }
    uint8_t *packet = static_cast<uint8_t *>(kl::alloc(c.max_packet));
    if (!packet) {
        fh.close();
        return SWMFD_ERR_MEMORY;
    }
    s.head.tag = SWMFDS_TAG;
    s.head.self = &s;
    s.file = &c;
    s.io = &c.io;
    s.fh = fh;
    s.packet = packet;
    int64_t size = packet_bytes(c);
    s.packet_size = size > 0 && size <= int64_t(c.max_packet) ? uint32_t(size) : 0;
    s.loaded = false;
    s.sub_at = 0;
    s.sub_index = 0;
    s.packets_read = 0;
    s.cursor = 0;
    s.frame_key = -1;
    s.open = true;
    if (c.index_fix_pending && slot == c.index_stream && !fix_index_times(s)) {
        close_stream(s);
        return SWMFD_ERR_IO;
    }
    *out = &s;
    return SWMFD_OK;
}

void close_stream(Stream &s) {
    if (!s.open) return;
    s.fh.close();
    kl::free(s.packet);
    s.packet = nullptr;
    s.open = false;
    s.loaded = false;
    s.head.self = nullptr;
}

}  // namespace kl::asf
