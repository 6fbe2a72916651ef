// Stream Properties and Extended Stream Properties objects -> stream records
// (audio WAVEFORMATEX, video BITMAPINFOHEADER, codec private data).
#include <cstring>

#include "core/fourcc.h"
#include "formats/asf/context.h"

namespace kl::asf {

namespace {

constexpr uint32_t kWaveFormatEx = 18;
constexpr uint32_t kVideoMin = 11 + 40 - 20;  // width, height, flags, size, then the BITMAPINFOHEADER up to the FourCC
constexpr uint32_t kVideoPrivAt = 51;         // codec data after the 40-byte BITMAPINFOHEADER
constexpr uint16_t kProtectedAudio = 0x5052;
// Error-correction type of audio spread: BFC3CD50-618F-11CF-8BB2-00AA00B4E220.
constexpr uint8_t kAudioSpread[16] = {0x50, 0xCD, 0xC3, 0xBF, 0x8F, 0x61, 0xCF, 0x11,
                                      0x8B, 0xB2, 0x00, 0xAA, 0x00, 0xB4, 0xE2, 0x20};

Status audio(Cursor t, Stream &s, FileCtx &c) {
    uint32_t n = uint32_t(t.size());
    if (n < kWaveFormatEx) return Status::malformed;
    const uint8_t *p = t.here();
    s.kind = SWMFD_KIND_AUDIO;
    s.format_tag = load_u16le(p);
    s.channels = load_u16le(p + 2);
    s.sample_rate = load_u32le(p + 4);
    s.avg_bytes = load_u32le(p + 8);
    s.block_align = load_u16le(p + 12);
    s.bits_per_sample = load_u16le(p + 14);
    uint32_t extra = load_u16le(p + 16);
    if (extra > 0) {
        if (extra > n - kWaveFormatEx) return Status::malformed;
        s.priv = const_cast<uint8_t *>(p + kWaveFormatEx);
        s.priv_size = extra;
        if (s.format_tag == kProtectedAudio) {
            // The underlying codec's tag follows its own extra data.
            if (extra < 3) return Status::malformed;
            s.priv_size = extra - 2;
            s.format_tag = load_u16le(p + kWaveFormatEx + extra - 2);
        }
    }
    c.audio_count++;
    return Status::ok;
}

Status video(Cursor t, Stream &s, FileCtx &c, uint32_t slot) {
    uint32_t n = uint32_t(t.size());
    if (n < kVideoMin) return Status::malformed;
    const uint8_t *p = t.here();
    s.kind = SWMFD_KIND_VIDEO;
    s.width = load_u32le(p);
    s.height = load_u32le(p + 4);
    s.bit_count = load_u16le(p + 25);
    s.fourcc = load_u32le(p + 27);
    if (n > kVideoPrivAt) {
        s.priv = const_cast<uint8_t *>(p + kVideoPrivAt);
        s.priv_size = n - kVideoPrivAt;
        if (s.fourcc == fcc("PRDY")) {
            // Protected video: the underlying FourCC closes the codec data.
            if (s.priv_size < 4) return Status::malformed;
            s.priv_size -= 4;
            s.fourcc = load_u32le(p + n - 4);
        }
    }
    c.video_count++;
    c.index_stream = slot;
    return Status::ok;
}

}  // namespace

void set_spread(Stream &s, const uint8_t *ec_type, Cursor ec) {
    s.spread_block = 0;
    if (s.kind != SWMFD_KIND_AUDIO || !same_guid(ec_type, kAudioSpread)) return;
    // Span (u8), virtual packet length (u16), virtual chunk length (u16);
    // the silence data after them is not needed.
    uint32_t span = ec.u8();
    uint32_t packet = ec.u16le();
    uint32_t chunk = ec.u16le();
    if (!ec.ok()) return;
    // A span of 1 is the stored order. A chunk length of 0 or one that does
    // not divide the virtual packet describes no layout that can be undone:
    // the bytes are delivered as stored, as they were before.
    if (span < 2 || chunk == 0 || packet == 0 || packet % chunk != 0) return;
    s.spread_span = span;
    s.spread_chunk = chunk;
    s.spread_chunks = packet / chunk;
    s.spread_block = span * packet;  // at most 255 x 65535
}

Status parse_strm_prop(Cursor b, FileCtx &c) {
    if (c.stream_count >= kMaxStreams) return Status::malformed;
    const uint8_t *type = b.here();
    if (!b.skip(16 + 16 + 8)) return Status::malformed;  // stream type, error correction type, time offset
    const uint8_t *ec_type = type + 16;
    uint32_t type_len = b.u32le();
    uint32_t ec_len = b.u32le();
    uint16_t flags = b.u16le();
    b.skip(4);
    Cursor t = b.sub(type_len);
    Cursor ec = b.sub(ec_len);
    if (!b.ok()) return Status::malformed;
    uint32_t slot = c.stream_count;
    Stream &s = c.streams[slot];
    s.slot = slot;
    s.number = flags & 0x7F;
    if (flags & 0x8000) c.drm.protected_flag = 1;
    Status st = Status::ok;
    if (same_guid(type, SWMF_GUID_MEDIA_AUDIO))
        st = audio(t, s, c);
    else if (same_guid(type, SWMF_GUID_MEDIA_VIDEO))
        st = video(t, s, c, slot);
    else
        s.kind = same_guid(type, SWMF_GUID_MEDIA_COMMAND) ? SWMFD_KIND_COMMAND : SWMFD_KIND_OTHER;
    if (st != Status::ok) return st;
    set_spread(s, ec_type, ec);
    c.stream_count++;
    return Status::ok;
}

Status parse_ext_strm_prop(Cursor b, FileCtx &c) {
    b.skip(8 + 8);  // start and end time
    uint32_t bitrate = b.u32le();
    b.skip(4 * 5);  // buffer size, initial fullness, the three alternates
    uint32_t max_object = b.u32le();
    b.skip(4);  // flags
    uint16_t number = b.u16le();
    uint16_t language = b.u16le();
    uint64_t frame_time = b.u64le();
    uint16_t names = b.u16le();
    uint16_t systems = b.u16le();
    if (!b.ok()) return Status::malformed;

    // The record described: before any Stream Properties object, the slot
    // in order of appearance; afterwards the one of that stream number, or
    // the last one.
    uint32_t slot;
    if (c.stream_count == 0) {
        slot = c.ext_props_seen;
    } else {
        slot = c.stream_count - 1;
        for (uint32_t i = 0; i < c.stream_count; ++i)
            if (c.streams[i].number == (number & 0x7F)) slot = i;
    }
    c.ext_props_seen++;
    Stream *s = slot < kMaxStreams ? &c.streams[slot] : nullptr;

    for (uint32_t i = 0; i < names; ++i) {
        b.skip(2);
        uint16_t len = b.u16le();
        if (!b.need(len)) return Status::malformed;
        if (s && !s->name.bytes && len > 0) set_utf16_text(s->name, b.here(), len);
        b.skip(len);
    }
    uint32_t after_sample_id = 0;
    bool seen_sample_id = false;
    for (uint32_t i = 0; i < systems; ++i) {
        const uint8_t *g = b.here();
        if (!b.skip(16)) return Status::malformed;
        uint16_t size = b.u16le();
        uint32_t info = b.u32le();
        if (!b.skip(info)) return Status::malformed;
        if (seen_sample_id) after_sample_id += size;
        if (same_guid(g, SWMF_Payload_Extension_Encryption_SampleID)) seen_sample_id = true;
    }
    // An embedded Stream Properties object may follow; the stream it
    // declares is not read (its record comes from the top level only).
    if (s) {
        s->bitrate = bitrate;
        s->max_object_size = max_object;
        s->frame_duration = frame_time > uint64_t(INT64_MAX) ? 0 : int64_t(frame_time);
        s->language_index = language;
        s->ext_after_sample_id = after_sample_id;
    }
    return Status::ok;
}

}  // namespace kl::asf
