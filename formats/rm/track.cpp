// MDPR stream headers -> stream records: the "VIDO" video header, the
// RealAudio header of audio streams, the reader each stream gets; the file
// information record.
#include <cstring>

#include "core/cursor.h"
#include "core/fourcc.h"
#include "formats/rm/context.h"
#include "kelocmn.h"

namespace kl::rm {

namespace {

constexpr uint32_t kVido = fcc("VIDO");
constexpr uint32_t kMlti = fcc("MLTI");
constexpr uint32_t kMaxConfig = 256;
constexpr uint64_t kMaxFrame = 1u << 28;  // no RealVideo frame comes near it

bool mime_is(const Blob &m, const char *kind) {
    return m.length >= 5 && std::memcmp(m.data, kind, 5) == 0;
}

// A multi-rate ("MLTI") header: u16 rule count, a u16 sub-stream per rule,
// u16 sub-stream count, then per sub-stream u32 length and its own
// type-specific data. The first sub-stream stands for the stream.
bool first_substream(const uint8_t *p, uint32_t len, const uint8_t **sub, uint32_t *sub_len) {
    Cursor cur(p, len);
    cur.skip(4);
    uint32_t rules = cur.u16be();
    cur.skip(2 * size_t(rules));
    uint32_t subs = cur.u16be();
    uint32_t n = cur.u32be();
    if (!cur.ok() || subs == 0 || !cur.need(n)) return false;
    *sub = cur.here();
    *sub_len = n;
    return true;
}

void setup_video(Ctx &c, Stream &s, const uint8_t *p, uint32_t len) {
    VideoParams &v = s.video;
    if (len >= 4 && load_u32le(p) == kMlti) {
        v.multi_rate = 1;
        if (!first_substream(p, len, &p, &len)) len = 0;
    }
    // Data of 21 bytes or less is no video header.
    if (len <= 21 || load_u32le(p + 4) != kVido) return;
    Cursor cur(p, len);
    cur.skip(8);
    v.codec = cur.u32le();
    v.width = cur.u16be();
    v.height = cur.u16be();
    v.bit_count = cur.u16be();
    v.pad_width = cur.u16be();
    v.pad_height = cur.u16be();
    if (len > 25) v.frame_rate = cur.u32be();
    if (len > 26 && len - 26 <= kMaxConfig) {
        v.config = p + 26;
        v.config_len = len - 26;
    }
    s.kind = SRMFD_VIDEO;
    s.reader = Reader::video;
    // Room for the largest frame: a raw 4:2:0 picture plus a packet's worth,
    // never more than the file holds.
    uint64_t cap = uint64_t(v.width) * v.height * 3 / 2 + kPacketBuffer;
    if (cap > uint64_t(c.file_size)) cap = uint64_t(c.file_size) + 1;
    if (cap > kMaxFrame) cap = kMaxFrame;
    s.frame_cap = uint32_t(cap);
    s.buffer_size = kFrameReserve + s.frame_cap;
}

void setup_audio(Ctx &c, Stream &s, const uint8_t *p, uint32_t len, bool bare) {
    AudioParams &a = s.audio;
    if (!bare) {
        if (len >= 4 && load_u32le(p) == kMlti && !first_substream(p, len, &p, &len)) return;
        if (parse_ra_header(p, len, a, false) != Status::ok) return;
    }
    s.kind = SRMFD_AUDIO;
    s.buffer_size = kPacketBuffer;
    const uint32_t codec = a.codec;
    if (codec == fcc("raac") || codec == fcc("racp")) {
        s.reader = Reader::aac;
        // The codec data is one byte, then the AudioSpecificConfig.
        if (a.config_len >= 1) {
            ++a.config_off;
            --a.config_len;
        }
        return;
    }
    const bool cook = codec == fcc("cook") || codec == fcc("atrc");
    const bool sipr = codec == fcc("sipr");
    if (!cook && !sipr) {
        // Delivered one packet a frame, as stored.
        s.reader = Reader::audio_plain;
        if (bare) s.buffer_size = a.F;
        return;
    }
    s.reader = Reader::audio_block;
    s.reorder = sipr ? Reorder::sipr : Reorder::subpackets;
    s.buffer_size = a.F;
    // A super-block can be no larger than the file.
    uint64_t block = uint64_t(a.h) * a.F;
    bool ok = block != 0 && block <= uint64_t(c.file_size);
    if (sipr) {
        a.n = 96;
        ok = ok && block % 48 == 0;  // 96 blocks of a whole number of 4-bit units
        a.sipr_bits = uint32_t(block * 8 / 96);
    } else {
        ok = ok && a.s != 0 && a.n != 0;
    }
    if (!ok) s.reader = Reader::broken;
}

}  // namespace

Status setup_streams(Ctx &c) {
    for (uint32_t i = 0; i < c.stream_count; ++i) {
        Stream &s = c.streams[i];
        s.word0 = &s;
        s.tag = SRMFDS_TAG;
        s.file = &c;
        s.io = &c.io;
        s.index = i;
        s.kind = SRMFD_OTHER;
        s.reader = Reader::audio_plain;  // anything unread: packets as stored
        s.buffer_size = kPacketBuffer;
        if (c.file_kind == SRMFD_KIND_RA) {
            setup_audio(c, s, nullptr, 0, true);
            continue;
        }
        const Mdpr &m = c.mdpr[i];
        s.stream_number = m.stream_number;
        if (mime_is(m.mime, "video"))
            setup_video(c, s, m.tsd.data, m.tsd.length);
        else if (mime_is(m.mime, "audio"))
            setup_audio(c, s, m.tsd.data, m.tsd.length, false);
    }
    return Status::ok;
}

void fill_info(Ctx &c) {
    srmfd_info &info = c.info;
    std::memset(&info, 0, sizeof info);
    info.file_kind = c.file_kind;
    info.stream_count = c.stream_count;
    uint64_t longest = 0;
    for (uint32_t i = 0; i < c.stream_count; ++i) {
        const Stream &s = c.streams[i];
        info.stream_type[i] = s.kind;
        info.codec_tag[i] = s.kind == SRMFD_VIDEO ? s.video.codec : s.kind == SRMFD_AUDIO ? s.audio.codec : 0;
        if (s.kind == SRMFD_VIDEO)
            ++info.video_count;
        else if (s.kind == SRMFD_AUDIO)
            ++info.audio_count;
        else
            ++info.other_count;
        if (c.mdpr[i].duration > longest) longest = c.mdpr[i].duration;
    }
    uint64_t ms = c.duration_ms ? c.duration_ms : longest;
    if (c.file_kind == SRMFD_KIND_RA && c.stream_count == 1) {
        const AudioParams &a = c.streams[0].audio;
        uint64_t bytes = uint64_t(c.file_size - c.data[0].first_packet);
        if (a.rate) ms = bytes * 60000 / a.rate;
    }
    info.duration = ms * kMsTo100ns;
    // 1: INDX chunks; 2: none, and the video streams' tables come from a
    // scan of the packet headers when asked for.
    info.index_caps = c.indx_count ? 1 : c.file_kind == SRMFD_KIND_RMFF && info.video_count ? 2 : 0;
    for (uint32_t i = 0; i < c.data_count && info.region_count < SRMFD_MAX_REGIONS; ++i) {
        const DataChunk &d = c.data[i];
        info.regions[info.region_count++] = {KELOFF_REGION_MEDIA, uint64_t(d.pos), uint64_t(d.end - d.pos)};
    }
    for (uint32_t i = 0; i < c.indx_count && info.region_count < SRMFD_MAX_REGIONS; ++i) {
        const IndxChunk &x = c.indx[i];
        uint64_t size = x.size > 20 ? x.size : 20 + uint64_t(x.count) * 14;
        info.regions[info.region_count++] = {KELOFF_REGION_INDEX, uint64_t(x.pos), size};
    }
}

void fill_vid(const Stream &s, srmfd_vid_info &out) {
    std::memset(&out, 0, sizeof out);
    const Mdpr &m = s.file->mdpr[s.index];
    const VideoParams &v = s.video;
    out.stream = s.stream_number;
    out.codec = v.codec;
    out.buffer_size = s.buffer_size;
    out.width = v.width;
    out.height = v.height;
    out.bit_count = v.bit_count;
    out.pad_width = v.pad_width;
    out.pad_height = v.pad_height;
    out.frame_rate = v.frame_rate;
    out.media_type = scmn_fcc2mt_vid(v.codec);
    out.avg_bit_rate = m.avg_bit_rate;
    out.max_bit_rate = m.max_bit_rate;
    out.duration_ms = m.duration;
    out.multi_rate = v.multi_rate;
}

void fill_aud(const Stream &s, srmfd_aud_info &out) {
    std::memset(&out, 0, sizeof out);
    const AudioParams &a = s.audio;
    out.stream = s.stream_number;
    out.codec = a.codec;
    out.buffer_size = s.buffer_size;
    out.sample_rate = a.sample_rate;
    out.sample_size = a.sample_size;
    out.channels = a.channels;
    out.media_type = scmn_fcc2mt_aud(a.codec);
    out.interleaver = a.interleaver;
    out.version = a.version;
    out.flavor = a.flavor;
    out.sub_packet_height = a.h;
    out.frame_size = a.F;
    out.sub_packet_size = a.s;
    if (s.file->file_kind == SRMFD_KIND_RMFF) {
        out.avg_bit_rate = s.file->mdpr[s.index].avg_bit_rate;
        out.duration_ms = s.file->mdpr[s.index].duration;
    } else {
        out.avg_bit_rate = uint32_t(uint64_t(a.rate) * 8 / 60);
        out.duration_ms = uint32_t(s.file->info.duration / kMsTo100ns);
    }
}

void get_format(const Stream &s, const uint8_t **p, uint32_t *len) {
    *p = nullptr;
    *len = 0;
    if (s.kind == SRMFD_VIDEO) {
        *p = s.video.config;
        *len = s.video.config_len;
    } else if (s.kind == SRMFD_AUDIO && s.audio.config_len) {
        *p = s.audio.header + s.audio.config_off;
        *len = s.audio.config_len;
    }
}

}  // namespace kl::rm
