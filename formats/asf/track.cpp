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
    // The index belongs to the last video stream the header lists; one
    // declared inside an Extended Stream Properties object takes it only
    // when the header lists none.
    if (!s.hidden || !c.listed_video) c.index_stream = slot;
    if (!s.hidden) c.listed_video = true;
    return Status::ok;
}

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

// A stream record from a Stream Properties object's body, in the next slot.
// hidden: the object sits inside an Extended Stream Properties object.
Status read_stream(Cursor b, FileCtx &c, bool hidden) {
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
    s.hidden = hidden;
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

// The stream of a number, or null.
Stream *stream_numbered(FileCtx &c, uint32_t number) {
    for (uint32_t i = 0; i < c.stream_count; ++i)
        if (c.streams[i].number == number) return &c.streams[i];
    return nullptr;
}

void apply_ext(const ExtProps &e, Stream &s) {
    if (!s.name.bytes && e.name_length > 0) set_utf16_text(s.name, e.name, e.name_length);
    s.bitrate = e.bitrate;
    s.max_object_size = e.max_object;
    s.frame_duration = e.frame_time > uint64_t(INT64_MAX) ? 0 : int64_t(e.frame_time);
    s.language_index = e.language;
    s.ext_after_sample_id = e.after_sample_id;
}

// A stream declared inside an Extended Stream Properties object: a stream
// of its own unless the header already holds its number. One that cannot
// be read, or a 33rd stream, is left out: such files opened without their
// hidden streams before.
Status hidden_stream(Cursor spo, const ExtProps &e, FileCtx &c) {
    Cursor k = spo;
    k.skip(16);
    uint64_t size = k.u64le();
    if (!k.ok() || size < 24 || size - 24 > k.remaining()) return Status::ok;
    Cursor body = k.sub(std::size_t(size - 24));
    Cursor f = body;
    f.skip(48);
    uint32_t number = f.u16le() & 0x7F;
    if (!f.ok()) return Status::ok;
    if (Stream *s = stream_numbered(c, number)) {
        apply_ext(e, *s);
        return Status::ok;
    }
    if (c.stream_count >= kMaxStreams) return Status::ok;
    uint32_t slot = c.stream_count;
    uint32_t audio = c.audio_count, video = c.video_count, index = c.index_stream;
    if (read_stream(body, c, true) != Status::ok) {
        c.streams[slot] = Stream{};
        c.audio_count = audio;
        c.video_count = video;
        c.index_stream = index;
        return Status::ok;
    }
    apply_ext(e, c.streams[slot]);
    return Status::ok;
}

}  // namespace

Status parse_strm_prop(Cursor b, FileCtx &c) {
    c.listed_stream_seen = true;
    // The stream was declared inside an Extended Stream Properties object
    // already: that record stands.
    Cursor k = b;
    k.skip(48);
    uint32_t number = k.u16le() & 0x7F;
    if (k.ok()) {
        const Stream *s = stream_numbered(c, number);
        if (s && s->hidden) return Status::ok;
    }
    return read_stream(b, c, false);
}

Status parse_ext_strm_prop(Cursor b, FileCtx &c) {
    ExtProps e{};
    b.skip(8 + 8);  // start and end time
    e.bitrate = b.u32le();
    b.skip(4 * 5);  // buffer size, initial fullness, the three alternates
    e.max_object = b.u32le();
    b.skip(4);  // flags
    e.number = b.u16le() & 0x7F;
    e.language = b.u16le();
    e.frame_time = b.u64le();
    uint16_t names = b.u16le();
    uint16_t systems = b.u16le();
    if (!b.ok()) return Status::malformed;
    // Stream names: the first that is not empty is kept.
    for (uint32_t i = 0; i < names; ++i) {
        b.skip(2);
        uint16_t len = b.u16le();
        if (!b.need(len)) return Status::malformed;
        if (!e.name && len > 0) {
            e.name = b.here();
            e.name_length = len;
        }
        b.skip(len);
    }
    bool seen_sample_id = false;
    for (uint32_t i = 0; i < systems; ++i) {
        const uint8_t *g = b.here();
        if (!b.skip(16)) return Status::malformed;
        uint16_t size = b.u16le();
        uint32_t info = b.u32le();
        if (!b.skip(info)) return Status::malformed;
        if (seen_sample_id) e.after_sample_id += size;
        if (same_guid(g, SWMF_Payload_Extension_Encryption_SampleID)) seen_sample_id = true;
    }
    // A Stream Properties object may close it: the stream it declares is
    // not listed in the header itself.
    if (b.remaining() >= 24 && same_guid(b.here(), SWMF_GUID_STRM_PROP)) return hidden_stream(b, e, c);

    // The stream described is the one of that number. Before the header has
    // listed any stream, the numbers are matched once the walk is done (the
    // listed streams may come later); one matching no stream then describes
    // the listed stream in its order of appearance. Afterwards, one matching
    // no stream describes the last record.
    uint32_t k = c.ext_props_seen++;
    if (!c.listed_stream_seen) {
        if (k < kMaxStreams) c.pending_ext[c.pending_ext_count++] = e;
        return Status::ok;
    }
    Stream *s = stream_numbered(c, e.number);
    if (!s && c.stream_count > 0) s = &c.streams[c.stream_count - 1];
    if (s) apply_ext(e, *s);
    return Status::ok;
}

void resolve_ext_props(FileCtx &c) {
    for (uint32_t k = 0; k < c.pending_ext_count; ++k) {
        const ExtProps &e = c.pending_ext[k];
        Stream *s = stream_numbered(c, e.number);
        // Else the k-th listed stream.
        for (uint32_t i = 0, n = 0; !s && i < c.stream_count; ++i)
            if (!c.streams[i].hidden && n++ == k) s = &c.streams[i];
        if (s) apply_ext(e, *s);
    }
}

}  // namespace kl::asf
