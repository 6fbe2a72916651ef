// Codec configuration of each stream from its first tags: the codec tag of
// the tag header's codec id or sound format, the parameter handler of that
// codec (MP3 and AAC headers, H.263, screen video and VP6 picture headers,
// AVC and HEVC decoder configurations), and the stream record.
#include <cstring>

#include "core/alloc.h"
#include "core/checked.h"
#include "core/cursor.h"
#include "core/fourcc.h"
#include "formats/flv/context.h"
#include "core/nal.h"
#include "kelocmn.h"

namespace kl::flv {

namespace {

// Tags of every type count towards this limit in setup_video, so a file with dense audio uses it
// up with fewer video tags looked at.
constexpr int32_t kSetupTags = 100;
// Indexed by the two-bit rate code in bits 3..2 of an audio body's first byte. It gives the
// starting rate only where the codec's own rate is 0, and an MP3 or AAC header can still replace
// it.
constexpr uint32_t kRates[4] = {5512, 11025, 22050, 44100};

// How setup_audio treats the body: copy keeps everything after the first byte as the format, mp3
// looks for a frame header, aac reads a configuration packet, and fail refuses the stream.
enum class AudioHandler : uint8_t { copy, mp3, aac, fail };

struct AudioCodec {
    uint32_t tag;
    AudioHandler handler;
    uint32_t rate;  // fixed by the format, or 0: from the rate code
};

// The position is the key: the high nibble of the body's first byte indexes this table directly,
// so the order must stay and all 16 entries must exist.
const AudioCodec kAudioCodecs[16] = {
    {fcc("lpcm"), AudioHandler::copy, 0},   {fcc("apcm"), AudioHandler::copy, 0},
    {0x55, AudioHandler::mp3, 0},           {fcc("llpc"), AudioHandler::copy, 0},
    {fcc("nm16"), AudioHandler::copy, 16000}, {fcc("nm8,"), AudioHandler::copy, 8000},
    {fcc("nm  "), AudioHandler::copy, 0},   {fcc("alaw"), AudioHandler::copy, 0},
    {fcc("mlaw"), AudioHandler::copy, 0},   {0, AudioHandler::copy, 0},
    {0xFF, AudioHandler::aac, 0},           {fcc("spx,"), AudioHandler::copy, 16000},
    {0, AudioHandler::mp3, 0},              {0, AudioHandler::copy, 0},
    {0x55, AudioHandler::mp3, 8000},        {fcc("dvsp"), AudioHandler::fail, 0},
};

// Indexed by the low nibble of a classic video body's first byte, for ids below 8 only; video_tag
// maps the higher ids itself.
constexpr uint32_t kVideoTags[8] = {fcc("unkn"), fcc("jpeg"), fcc("FLV1"), fcc("scrn"),
                                    fcc("vp6 "), fcc("vp6a"), fcc("scr2"), fcc("h264")};

// A tag body, read whole; bounded by the tag size (at most 16 MiB) and by
// what the file holds (`end`, its size).
Status read_body(const File &f, const sflvd_tag &t, uint64_t end, Owned<uint8_t> *out) {
    // Refusing an empty body here lets the callers read b[0] without a check, and comparing with
    // the file size first keeps a false tag size from causing a large allocation.
    if (t.data_size == 0 || t.position + kHeaderSize + t.data_size > end) return Status::malformed;
    uint8_t *b = static_cast<uint8_t *>(kl::alloc(t.data_size));
    if (!b) return Status::nomem;
    // The buffer is handed to its owner before any read, so the error returns below release it.
    out->reset(b);
    if (!f.setpos(int64_t(t.position) + kHeaderSize)) return Status::io;
    if (!f.read_exact(b, int32_t(t.data_size))) return short_read(f, Status::malformed);
    return Status::ok;
}

// Replaces the stream's format with a private copy of p. The old block is freed and the fields
// cleared first, so a failed allocation leaves an empty format instead of a dangling pointer; p
// must therefore not point into s.format.
Status set_format(sflvd_stream &s, const uint8_t *p, uint32_t n) {
    kl::free(s.format);
    s.format = nullptr;
    s.format_size = 0;
    if (n == 0) return Status::ok;
    s.format = static_cast<uint8_t *>(kl::alloc(n));
    if (!s.format) return Status::nomem;
    std::memcpy(s.format, p, n);
    s.format_size = n;
    return Status::ok;
}

// --- audio ---

struct Mp3Header {
    uint32_t bitrate, rate, channels;
};

// Needs four readable bytes at p. For example FF FB 90 00 gives version 3, layer 3, bitrate index
// 9 and rate index 0: 128000 bits per second, 44100 Hz, two channels.
bool parse_mp3(const uint8_t *p, Mp3Header *h) {
    static const uint16_t kBitrate[2][3][16] = {
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}}};
    static const uint32_t kRate[3] = {44100, 48000, 32000};
    scmn_bsr r;
    scmn_bsr_init(&r, p, 4, 0);
    if (scmn_bsr_read(&r, 11) != 0x7FF) return false;
    uint32_t version = scmn_bsr_read(&r, 2);  // 0: 2.5, 2: 2, 3: 1
    uint32_t layer = 4 - scmn_bsr_read(&r, 2);
    scmn_bsr_skip(&r, 1);
    uint32_t bi = scmn_bsr_read(&r, 4);
    uint32_t si = scmn_bsr_read(&r, 2);
    scmn_bsr_skip(&r, 2);
    uint32_t mode = scmn_bsr_read(&r, 2);
    // These reserved values must go before the lookups, since a rate index of 3 or a layer of 4
    // would read outside the tables.
    if (version == 1 || layer == 4 || si == 3) return false;
    uint32_t rate = kRate[si];
    if (version == 2) rate /= 2;
    if (version == 0) rate /= 4;
    h->rate = rate;
    // Versions 2 and 2.5 share the second table. Bitrate indexes 0 and 15 yield a bitrate of 0 and
    // the header is still accepted.
    h->bitrate = uint32_t(kBitrate[version == 3 ? 0 : 1][layer - 1][bi]) * 1000;
    h->channels = mode == 3 ? 1 : 2;
    return true;
}

struct Asc {
    uint32_t object, rate, channels;
};

// Reads the start of an AudioSpecificConfig. For example 12 10 splits into 00010 0100 0010: object
// 2, rate index 4 (44100 Hz) and two channels.
bool parse_asc(const uint8_t *p, uint32_t n, Asc *a) {
    static const uint32_t kAacRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                           22050, 16000, 12000, 11025, 8000,  7350};
    static const uint32_t kChannels[8] = {0, 1, 2, 3, 4, 5, 6, 8};
    scmn_bsr r;
    scmn_bsr_init(&r, p, n, 0);
    a->object = scmn_bsr_read(&r, 5);
    // Object type 31 is an escape: six more bits follow and count from 32.
    if (a->object == 31) a->object = 32 + scmn_bsr_read(&r, 6);
    uint32_t fi = scmn_bsr_read(&r, 4);
    // Index 15 means that the rate itself follows in 24 bits. Indexes 13 and 14 give 0, which
    // makes setup_audio keep the rate it already has.
    if (fi == 15)
        a->rate = scmn_bsr_read(&r, 24);
    else
        a->rate = fi < 13 ? kAacRates[fi] : 0;
    uint32_t cc = scmn_bsr_read(&r, 4);
    a->channels = cc < 8 ? kChannels[cc] : 1;
    // The reads above are not checked one by one; this single test refuses a configuration that
    // was too short, including an empty one.
    return !scmn_bsr_overrun(&r);
}

// Takes its values from the body's first byte, then lets the codec's handler correct them. For
// example 0xAF is format 10 (AAC), rate code 3 (44100 Hz), 16 bits, two channels. The stream's
// words are written only after the handler has succeeded.
Status setup_audio(Ctx &c, const File &f, sflvd_stream &s, const sflvd_tag &t) {
    Owned<uint8_t> body;
    Status st = read_body(f, t, c.file_size, &body);
    if (st != Status::ok) return st;
    uint32_t n = t.data_size;
    const uint8_t *b = body.get();
    uint32_t fmt = b[0] >> 4;
    const AudioCodec &codec = kAudioCodecs[fmt];
    uint32_t rate = codec.rate ? codec.rate : kRates[(b[0] >> 2) & 3];
    uint32_t bits = ((b[0] >> 1) & 1) ? 16 : 8;
    uint32_t channels = (b[0] & 1) ? 2 : 1;
    uint32_t bitrate = 0;
    switch (codec.handler) {
    case AudioHandler::fail: return Status::malformed;
    case AudioHandler::copy:
        st = set_format(s, b + 1, n - 1);
        break;
    case AudioHandler::mp3: {
        // Looks for the eleven set bits of a frame sync after the codec byte. Only the first match
        // is tried: if parse_mp3 refuses it, the stream is malformed. The i + 4 > n test below
        // guarantees the four bytes parse_mp3 reads.
        uint32_t i = 1;
        while (i + 1 < n && !(b[i] == 0xFF && (b[i + 1] & 0xE0) == 0xE0)) ++i;
        Mp3Header h;
        if (i + 4 > n || !parse_mp3(b + i, &h)) return Status::malformed;
        // Format 14 has a fixed 8000 Hz in the table, which wins over the frame header; the other
        // MP3 entries take the header's rate.
        if (!codec.rate) rate = h.rate;
        channels = h.channels;
        bitrate = h.bitrate;
        st = set_format(s, b + i, n - i);
        break;
    }
    case AudioHandler::aac: {
        // The second byte is the AAC packet type: 0 for a configuration, 1 for a raw frame. With a
        // raw frame first, no format is stored and the values from the first byte stand.
        if (n < 2 || b[1] > 1) return Status::malformed;
        if (b[1] == 0) {
            Asc a;
            if (!parse_asc(b + 2, n - 2, &a)) return Status::malformed;
            if (a.rate) rate = a.rate;
            channels = a.channels;
            // The AudioSpecificConfig is the stream's configuration; the
            // frames start after this tag.
            st = set_format(s, b + 2, n - 2);
            s.read_start = uint64_t(after(t));
        }
        break;
    }
    }
    if (st != Status::ok) return st;
    s.word[1] = codec.tag;
    // Words 2 and 7 are bytes per second, so 128000 bits per second is stored as 16000. Only the
    // MP3 handler sets a bitrate; for the others these words and word 8 are 0.
    s.word[2] = bitrate / 8;
    s.word[3] = rate;
    s.word[4] = bits;
    s.word[5] = channels;
    s.word[6] = 1;
    s.word[7] = bitrate / 8;
    s.word[8] = bitrate;
    s.codec_tag = codec.tag;
    return Status::ok;
}

// --- video ---

struct Size {
    // A zero in either field means that the size is unknown, and setup_video then takes both from
    // the metadata.
    uint32_t w = 0, h = 0;
};

bool parse_h263(const uint8_t *p, uint32_t n, sflvd_h263 *out) {
    scmn_bsr r;
    scmn_bsr_init(&r, p, n, 0);
    // Clearing first matters for size code 7, which no branch below handles: width and height stay
    // 0 while the header is still accepted.
    std::memset(out, 0, sizeof *out);
    if (scmn_bsr_read(&r, 17) != 1) return false;
    out->version = scmn_bsr_read(&r, 5);
    if (out->version > 1) return false;
    out->temporal_reference = scmn_bsr_read(&r, 8);
    uint32_t size = scmn_bsr_read(&r, 3);
    static const uint16_t kSizes[5][2] = {{352, 288}, {176, 144}, {128, 96}, {320, 240}, {160, 120}};
    if (size == 0) {
        out->width = scmn_bsr_read(&r, 8);
        out->height = scmn_bsr_read(&r, 8);
    } else if (size == 1) {
        out->width = scmn_bsr_read(&r, 16);
        out->height = scmn_bsr_read(&r, 16);
    } else if (size < 7) {
        // Codes 2 to 6 select the fixed sizes, so code 2 is entry 0, 352x288.
        out->width = kSizes[size - 2][0];
        out->height = kSizes[size - 2][1];
    }
    out->picture_type = scmn_bsr_read(&r, 2);
    out->deblocking = scmn_bsr_read(&r, 1);
    out->quantizer = scmn_bsr_read(&r, 5);
    while (scmn_bsr_read1(&r)) scmn_bsr_skip(&r, 8);  // extra information
    return !scmn_bsr_overrun(&r);
}

// Each 12-bit dimension follows four bits that are skipped, and v2 has one more byte in front. For
// example 12 80 11 E0 without v2 gives 0x280 by 0x1E0, 640x480. On failure sz is left as it was.
bool parse_screen(const uint8_t *p, uint32_t n, bool v2, Size *sz) {
    scmn_bsr r;
    scmn_bsr_init(&r, p, n, 0);
    if (v2) scmn_bsr_skip(&r, 8);
    scmn_bsr_skip(&r, 4);
    uint32_t w = scmn_bsr_read(&r, 12);
    scmn_bsr_skip(&r, 4);
    uint32_t h = scmn_bsr_read(&r, 12);
    if (scmn_bsr_overrun(&r) || !w || !h) return false;
    sz->w = w;
    sz->h = h;
    return true;
}

// The coded size counts 16-pixel macroblocks, and the two leading nibbles say how many pixels to
// take off. For example 40 columns and 23 rows with adjustments 0 and 8 give 640x360. With alpha,
// three more bytes come before the frame header.
bool parse_vp6(const uint8_t *p, uint32_t n, bool alpha, Size *sz) {
    scmn_bsr r;
    scmn_bsr_init(&r, p, n, 0);
    uint32_t hadj = scmn_bsr_read(&r, 4);
    uint32_t vadj = scmn_bsr_read(&r, 4);
    if (alpha) scmn_bsr_skip(&r, 24);
    if (scmn_bsr_read(&r, 1) != 0) return false;  // an inter frame holds no size
    scmn_bsr_skip(&r, 6);
    uint32_t marker = scmn_bsr_read(&r, 1);
    scmn_bsr_skip(&r, 5);
    uint32_t version2 = scmn_bsr_read(&r, 2);
    scmn_bsr_skip(&r, 1);
    // This 16-bit field is present only under these conditions; skipping it wrongly would shift
    // the rows and columns read below.
    if (marker == 1 || version2 == 0) scmn_bsr_skip(&r, 16);
    scmn_bsr_skip(&r, 16);  // macroblock rows and columns
    uint32_t rows = scmn_bsr_read(&r, 8);
    uint32_t cols = scmn_bsr_read(&r, 8);
    if (scmn_bsr_overrun(&r)) return false;
    // Signed arithmetic lets an adjustment larger than the picture go negative and be refused,
    // where unsigned values would wrap to a huge size.
    int64_t w = 16 * int64_t(cols) - hadj, h = 16 * int64_t(rows) - vadj;
    if (w <= 0 || h <= 0) return false;
    sz->w = uint32_t(w);
    sz->h = uint32_t(h);
    return true;
}

// The list's values are not kept, but its length in bits is known only by decoding it. Once next
// becomes 0 no more deltas are stored: a first delta of -8 gives (8 - 8 + 256) % 256 = 0, and the
// remaining entries read nothing.
bool skip_scaling_list(scmn_bsr &r, int size) {
    int32_t last = 8, next = 8;
    for (int j = 0; j < size; ++j) {
        if (next != 0) {
            int32_t delta = scmn_bsr_read_se(&r);
            if (delta < -128 || delta > 127) return false;
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
    return true;
}

// Picture size from an SPS NAL unit (with its header byte).
bool parse_sps(const uint8_t *nal, uint32_t n, Size *sz) {
    if (n < 2 || (nal[0] & 0x1F) != 7) return false;
    // n bytes are enough, because rbsp_from_ebsp never writes more bytes than it reads.
    Owned<uint8_t> rbsp(static_cast<uint8_t *>(kl::alloc(n)));
    if (!rbsp) return false;
    uint32_t len = rbsp_from_ebsp(nal + 1, n - 1, rbsp.get());
    scmn_bsr r;
    scmn_bsr_init(&r, rbsp.get(), len, 0);
    uint32_t profile = scmn_bsr_read(&r, 8);
    scmn_bsr_skip(&r, 16);
    scmn_bsr_read_ue(&r);  // seq_parameter_set_id
    // Profiles outside the list below do not store a chroma format; 4:2:0 is implied, and the
    // cropping units rely on this value.
    uint32_t chroma = 1;
    switch (profile) {
    // Only these profiles carry the chroma, bit depth and scaling fields. A profile wrongly left
    // out or added would misalign every field that follows.
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135: {
        chroma = scmn_bsr_read_ue(&r);
        if (chroma > 3) return false;
        if (chroma == 3) scmn_bsr_skip(&r, 1);
        scmn_bsr_read_ue(&r);
        scmn_bsr_read_ue(&r);
        scmn_bsr_skip(&r, 1);
        if (scmn_bsr_read1(&r)) {
            // The first six lists have 16 entries and the rest 64; 4:4:4 has four more of the
            // large ones.
            int lists = chroma != 3 ? 8 : 12;
            for (int i = 0; i < lists; ++i)
                if (scmn_bsr_read1(&r) && !skip_scaling_list(r, i < 6 ? 16 : 64)) return false;
        }
        break;
    }
    default: break;
    }
    scmn_bsr_read_ue(&r);  // log2_max_frame_num_minus4
    uint32_t poc = scmn_bsr_read_ue(&r);
    if (poc == 0) {
        scmn_bsr_read_ue(&r);
    } else if (poc == 1) {
        scmn_bsr_skip(&r, 1);
        scmn_bsr_read_se(&r);
        scmn_bsr_read_se(&r);
        uint32_t cycle = scmn_bsr_read_ue(&r);
        // Bounds the loop below, whose count comes straight from the file.
        if (cycle > 255) return false;
        for (uint32_t i = 0; i < cycle; ++i) scmn_bsr_read_se(&r);
    }
    scmn_bsr_read_ue(&r);  // max_num_ref_frames
    scmn_bsr_skip(&r, 1);
    uint32_t wmbs = scmn_bsr_read_ue(&r);
    uint32_t hmap = scmn_bsr_read_ue(&r);
    uint32_t frame_mbs_only = scmn_bsr_read1(&r);
    if (!frame_mbs_only) scmn_bsr_skip(&r, 1);
    scmn_bsr_skip(&r, 1);
    uint32_t crop[4] = {0, 0, 0, 0};
    if (scmn_bsr_read1(&r))
        for (uint32_t &v : crop) v = scmn_bsr_read_ue(&r);
    if (scmn_bsr_overrun(&r) || wmbs > 4096 || hmap > 4096) return false;
    static const int64_t kUnitX[4] = {1, 2, 2, 1}, kUnitY[4] = {1, 2, 1, 1};
    // Without frame_mbs_only a map unit covers two macroblock rows, so height and vertical
    // cropping double. For example wmbs 119, hmap 67, frame_mbs_only 1 and a bottom crop of 4 in
    // 4:2:0 give 1920 by 16 * 68 - 2 * 4 = 1080.
    int64_t fm = 2 - int64_t(frame_mbs_only);
    int64_t w = 16 * (int64_t(wmbs) + 1) - kUnitX[chroma] * (int64_t(crop[0]) + crop[1]);
    int64_t h = 16 * fm * (int64_t(hmap) + 1) - kUnitY[chroma] * fm * (int64_t(crop[2]) + crop[3]);
    if (w <= 0 || h <= 0) return false;
    sz->w = uint32_t(w);
    sz->h = uint32_t(h);
    return true;
}

// Picture size from an HEVC SPS NAL unit (with its 2-byte header).
bool parse_hevc_sps(const uint8_t *nal, uint32_t n, Size *sz) {
    if (n < 3 || ((nal[0] >> 1) & 0x3F) != 33) return false;
    Owned<uint8_t> rbsp(static_cast<uint8_t *>(kl::alloc(n)));
    if (!rbsp) return false;
    uint32_t len = rbsp_from_ebsp(nal + 2, n - 2, rbsp.get());
    scmn_bsr r;
    scmn_bsr_init(&r, rbsp.get(), len, 0);
    scmn_bsr_skip(&r, 4);
    uint32_t sub_layers = scmn_bsr_read(&r, 3);
    scmn_bsr_skip(&r, 1);
    scmn_bsr_skip(&r, 96);  // general profile, tier and level
    uint32_t present[8] = {0};
    for (uint32_t i = 0; i < sub_layers; ++i) present[i] = scmn_bsr_read(&r, 2);
    // When there are sub-layers, the flag pairs are padded to eight: two sub-layers leave 12 bits
    // to skip.
    if (sub_layers > 0) scmn_bsr_skip(&r, 2 * (8 - sub_layers));
    for (uint32_t i = 0; i < sub_layers; ++i) {
        // Bit 1 of the pair announces 88 bits of profile data and bit 0 an 8-bit level; both must
        // be skipped to reach the size.
        if (present[i] & 2) scmn_bsr_skip(&r, 88);
        if (present[i] & 1) scmn_bsr_skip(&r, 8);
    }
    scmn_bsr_read_ue(&r);  // sps_seq_parameter_set_id
    uint32_t chroma = scmn_bsr_read_ue(&r);
    if (chroma > 3) return false;
    if (chroma == 3 && scmn_bsr_read1(&r)) chroma = 0;  // separate colour planes
    uint32_t w = scmn_bsr_read_ue(&r), h = scmn_bsr_read_ue(&r);
    uint32_t win[4] = {0, 0, 0, 0};
    if (scmn_bsr_read1(&r))
        for (uint32_t &v : win) v = scmn_bsr_read_ue(&r);
    if (scmn_bsr_overrun(&r) || w == 0 || h == 0 || w > 65536 || h > 65536) return false;
    // Cropping offsets count chroma samples, so in 4:2:0 each stands for two pixels both ways:
    // 1088 lines with a bottom offset of 4 become 1080.
    int64_t sub_w = chroma == 1 || chroma == 2 ? 2 : 1, sub_h = chroma == 1 ? 2 : 1;
    int64_t cw = int64_t(w) - sub_w * (int64_t(win[0]) + win[1]), ch = int64_t(h) - sub_h * (int64_t(win[2]) + win[3]);
    if (cw <= 0 || ch <= 0) return false;
    sz->w = uint32_t(cw);
    sz->h = uint32_t(ch);
    return true;
}

// The first HEVC SPS among start-code units.
bool hevc_size(const uint8_t *p, uint32_t n, Size *sz) {
    // Only four-byte start codes are recognised. A unit runs to the next one, or to the end of the
    // data for the last unit.
    for (uint32_t i = 0; i + 4 <= n; ++i) {
        if (p[i] || p[i + 1] || p[i + 2] || p[i + 3] != 1) continue;
        uint32_t b = i + 4, e = b;
        while (e + 4 <= n && !(p[e] == 0 && p[e + 1] == 0 && p[e + 2] == 0 && p[e + 3] == 1)) ++e;
        if (e + 4 > n) e = n;
        // The first SPS decides: if it cannot be parsed, later ones are not tried.
        if (e > b + 1 && ((p[b] >> 1) & 0x3F) == 33) return parse_hevc_sps(p + b, e - b, sz);
        // The loop's increment then lands exactly on the next start code.
        i = e - 1;
    }
    return false;
}

// What one video tag told the set-up walk.
enum class Walk { more, done };

// Converts in two passes: the first, without a buffer, only measures, and the second fills the
// allocated block and reads the size. The stream's old format is freed only after the second pass
// succeeds, and s then owns the new block.
Status video_config(sflvd_stream &s, uint32_t form, const uint8_t *rec, uint32_t n, Size *sz) {
    uint32_t len = 0;
    Status st = config_to_annexb(form, rec, n, nullptr, &len, &s.nal_length_size, nullptr, nullptr);
    if (st != Status::ok) return st;
    uint8_t *out = len ? static_cast<uint8_t *>(kl::alloc(len)) : nullptr;
    if (len && !out) return Status::nomem;
    if (!out) return Status::ok;
    st = config_to_annexb(form, rec, n, out, &len, &s.nal_length_size, &sz->w, &sz->h);
    if (st != Status::ok) {
        kl::free(out);
        return st;
    }
    kl::free(s.format);
    s.format = out;
    s.format_size = len;
    return Status::ok;
}

// One video tag of the set-up walk.
Status video_tag(sflvd_stream &s, const sflvd_tag &t, const uint8_t *b, uint32_t n, Size *sz, Walk *walk) {
    *walk = Walk::done;
    // Reading the first byte needs n of at least 1, which setup_video ensures by passing over
    // empty tags.
    if (b[0] & 0x80) {
        // Extended header: packet type, FourCC, then the packet.
        if (n < 5) return Status::malformed;
        uint32_t tag = fcc_bytes(b + 1);
        uint32_t type = b[0] & 0x0F;
        s.codec_tag = s.word[1] = tag;
        s.video_form = 2;
        // Only these two have a configuration record made of NAL units to convert; other codecs
        // keep theirs byte for byte.
        bool nal = tag == fcc("hvc1") || tag == fcc("avc1");
        if (type == 0) {
            s.read_start = uint64_t(after(t));
            if (nal) return video_config(s, tag == fcc("hvc1") ? 1 : 0, b + 5, n - 5, sz);
            return set_format(s, b + 5, n - 5);
        }
        if (type == 2) return Status::ok;
        // Frames met before the configuration are passed over: reading starts after them and the
        // walk goes on.
        if (type == 1 || type == 3) s.read_start = uint64_t(after(t));
        *walk = Walk::more;
        return Status::ok;
    }
    uint32_t id = b[0] & 0x0F;
    uint32_t tag = id < 8 ? kVideoTags[id] : id == 12 ? fcc("hvc1") : fcc("unkn");
    s.codec_tag = s.word[1] = tag;
    const uint8_t *p = b + 1;
    uint32_t m = n - 1;
    switch (id) {
    case 2: {
        sflvd_h263 h;
        // A header that does not parse is no error here: the size stays 0 and the metadata's is
        // used.
        if (parse_h263(p, m, &h)) sz->w = h.width, sz->h = h.height;
        return Status::ok;
    }
    case 3:
    case 6: parse_screen(p, m, id == 6, sz); return Status::ok;
    case 4:
    case 5: parse_vp6(p, m, id == 5, sz); return Status::ok;
    case 7:
    case 12: {
        s.video_form = id == 12 ? 1 : 0;
        s.read_start = uint64_t(after(t));
        // Four bytes, the packet type and a three-byte time offset, precede the record. Type 0 is
        // the configuration, type 1 a frame that keeps the walk going, and others end it.
        if (m < 4) return Status::ok;
        if (p[0] == 0) return video_config(s, s.video_form, p + 4, m - 4, sz);
        if (p[0] == 1) *walk = Walk::more;
        return Status::ok;
    }
    default: return set_format(s, p, m);
    }
}

// Walks forward from the first video tag until video_tag reports that it is done, passing over
// other types and empty tags, then fills the record from the picture size and the metadata.
Status setup_video(Ctx &c, const File &f, sflvd_stream &s, const sflvd_tag &first) {
    Size sz;
    sflvd_tag t = first;
    int64_t end = int64_t(c.file_size);
    for (int32_t i = 0; i < kSetupTags; ++i) {
        if (t.type == kVideo && t.data_size > 0) {
            Owned<uint8_t> body;
            Status st = read_body(f, t, c.file_size, &body);
            if (st != Status::ok) return st;
            Walk w;
            st = video_tag(s, t, body.get(), t.data_size, &sz, &w);
            // Only lack of memory and I/O errors fail the stream at this point. A malformed
            // configuration just ends the walk, and the metadata may still supply the size.
            if (st == Status::nomem || st == Status::io) return st;
            if (st != Status::ok || w == Walk::done) break;
        }
        Status st = read_tag_at(f, after(t), &t);
        if (st == Status::io) return st;
        if (st != Status::ok || int64_t(t.position) >= end) break;
    }
    const sflvd_metadata &m = c.meta;
    uint32_t fps = to_u32(m.framerate);
    uint32_t frames = to_u32(m.framerate * m.duration);
    if (!sz.w || !sz.h) {
        sz.w = to_u32(m.width);
        sz.h = to_u32(m.height);
    }
    // Twelve bits per pixel, computed in 64 bits and clamped when stored: 1920x1080 gives 3110400.
    uint64_t largest = uint64_t(sz.w) * sz.h * 3 / 2;
    // AV1 and VP9 configuration records hold no picture size: without
    // onMetaData's the size stays unknown (0) rather than refusing the file.
    bool sizeless = s.video_form == 2 && s.codec_tag != fcc("hvc1") && s.codec_tag != fcc("avc1");
    if (largest == 0 && !sizeless) return Status::malformed;
    s.word[2] = largest > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(largest);
    s.word[3] = sz.w;
    s.word[4] = sz.h;
    s.word[5] = frames;
    s.word[6] = 1;
    // Average bytes per frame times frames per second: 3000000 bytes in 1500 frames at 25 gives
    // 50000. The test avoids a division by zero.
    s.word[7] = frames ? to_u32(m.videosize / frames * fps) : 0;
    s.word[8] = fps;
    return Status::ok;
}

}  // namespace

// With a null out this only measures. Otherwise *out_len is the buffer's capacity on entry and the
// length written on return. Form 1 is HEVC, anything else AVC. When width is given with a buffer,
// height must be given too.
Status config_to_annexb(uint32_t form, const uint8_t *rec, uint32_t size, uint8_t *out, uint32_t *out_len,
                        uint32_t *nal_length_size, uint32_t *width, uint32_t *height, uint32_t *consumed) {
    nal::Output o;
    o.out = out;
    o.cap = out ? *out_len : 0;
    Status st;
    if (form == 1) {
        // The record's fixed part ends at its lengthSizeMinusOne byte (21).
        if (size < 22) return Status::malformed;
        st = nal::hevc_config(rec + 21, size - 21, nal::HevcRules{}, o);
        // Parsing began at byte 21, so that offset is added back to count from the start of the
        // record.
        o.consumed += 21;
    } else {
        st = nal::avc_config(rec, size, nal::AvcRules{}, o);
    }
    if (st != Status::ok || o.size > 0x7FFFFFFF) return Status::malformed;
    *out_len = uint32_t(o.size);
    *nal_length_size = o.length_size;
    if (consumed) *consumed = uint32_t(o.consumed);
    if (!out || !width) return Status::ok;
    if (form == 1) {
        // The size is a hint here: a record whose SPS says none still opens
        // when onMetaData gives one.
        Size hs;
        if (hevc_size(out, *out_len, &hs)) {
            *width = hs.w;
            *height = hs.h;
        }
        return Status::ok;
    }
    // The picture size from the first SPS, which the record holds at byte 8.
    Cursor c(rec, size);
    // Byte 5 holds the SPS count in its low five bits and bytes 6 and 7 the first one's length.
    c.skip(5);
    uint32_t sps_count = c.u8() & 0x1Fu;
    uint32_t n = c.u16be();
    Size sz;
    // The order counts: the length is checked against the record and against zero before the
    // unit's first byte is read.
    if (!c.ok() || sps_count == 0 || !c.need(n) || n == 0 || c.here()[0] != 0x67 || !parse_sps(c.here(), n, &sz))
        return Status::malformed;
    *width = sz.w;
    *height = sz.h;
    return Status::ok;
}

// Drops the 03 byte that follows two zeros, so 00 00 03 01 becomes 00 00 01. The output needs room
// for up to n bytes.
uint32_t rbsp_from_ebsp(const uint8_t *in, uint32_t n, uint8_t *out) {
    uint32_t w = 0, zeros = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (zeros >= 2 && in[i] == 3) {
            // The count restarts after a dropped byte, so in 00 00 03 00 00 03 both are removed.
            zeros = 0;
            continue;
        }
        zeros = in[i] == 0 ? zeros + 1 : 0;
        out[w++] = in[i];
    }
    return w;
}

// The caller must have set s.tag_type, which selects both the tag searched for and the set-up
// function.
Status setup_stream(Ctx &c, sflvd_stream &s, const File &f, int32_t index, uint32_t *codec_out) {
    s.word[0] = uint32_t(index);
    s.duration = c.duration;
    s.media_start = c.media_start;
    s.media_size = c.media_size;
    s.end_pos = c.file_size;
    s.read_start = c.media_start;
    sflvd_tag t;
    uint64_t window = c.file_size;
    // Limits the search, so that a file lacking this stream is not walked to its end. The
    // subtraction comes after the order test, so it cannot wrap.
    if (c.first_tag < c.file_size && c.file_size - c.first_tag > kFirstTagWindow) window = c.first_tag + kFirstTagWindow;
    Status st = next_tag(f, int64_t(c.first_tag), s.tag_type, 0, int64_t(window), &t);
    if (st != Status::ok) return st == Status::io ? st : Status::end;  // no tag of this stream
    // Must come before the set-up functions, which may move read_start further, past configuration
    // tags.
    if (s.read_start < c.first_tag) s.read_start = c.first_tag;
    st = s.tag_type == kAudio ? setup_audio(c, f, s, t) : setup_video(c, f, s, t);
    if (st != Status::ok) return st;
    if (codec_out) *codec_out = s.codec_tag;
    return Status::ok;
}

// Exported view of the H.263 header reader over a read buffer.
int32_t h263_read(sflvd_rdbuf *rd, sflvd_h263 *out) {
    // Returns 0 on success and -1 otherwise. The buffer's position is not advanced, and out may be
    // partly filled when the header is refused.
    if (!rd || !out || !rd->cur || rd->cur >= rd->end) return -1;
    return parse_h263(rd->cur, uint32_t(rd->end - rd->cur), out) ? 0 : -1;
}

}  // namespace kl::flv
