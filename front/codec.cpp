// Codec numbers and names that do not depend on the container, from the
// families' codec tags; profile and level from the codec configuration.
#include <cstring>
#include <iterator>

#include "core/alloc.h"
#include "core/fourcc.h"
#include "front/context.h"

namespace kl::front {

namespace {

// Translates the tags that containers store into one set of codec numbers, names those numbers,
// and manages each stream's codec configuration. codec_of searches the FourCC table and then,
// where it applies, the WAVE table. take_config and keep_config store the configuration bytes in
// the file object and point the stream at them. describe_config later reads those bytes for
// profile and level, so the configuration must be in place before it runs.
struct Name {
    int32_t codec;
    const char *name;
};

// Searched from the top by codec_name, so the order does not matter as long as a codec has one
// row. A codec left out is reported as "unknown".
const Name kNames[] = {
    {KELOFF_CODEC_H264, "h264"},       {KELOFF_CODEC_HEVC, "hevc"},          {KELOFF_CODEC_MPEG4, "mpeg4"},
    {KELOFF_CODEC_H263, "h263"},       {KELOFF_CODEC_VC1, "vc1"},            {KELOFF_CODEC_WMV, "wmv"},
    {KELOFF_CODEC_VP6, "vp6"},         {KELOFF_CODEC_VP8, "vp8"},            {KELOFF_CODEC_VP9, "vp9"},
    {KELOFF_CODEC_AV1, "av1"},         {KELOFF_CODEC_MJPEG, "mjpeg"},        {KELOFF_CODEC_SORENSON, "flv1"},
    {KELOFF_CODEC_REALVIDEO, "rv"},    {KELOFF_CODEC_MPEG2, "mpeg2video"},   {KELOFF_CODEC_AAC, "aac"},
    {KELOFF_CODEC_MP3, "mp3"},         {KELOFF_CODEC_MP2, "mp2"},            {KELOFF_CODEC_AC3, "ac3"},
    {KELOFF_CODEC_EAC3, "eac3"},       {KELOFF_CODEC_FLAC, "flac"},          {KELOFF_CODEC_VORBIS, "vorbis"},
    {KELOFF_CODEC_OPUS, "opus"},       {KELOFF_CODEC_AMR_NB, "amr_nb"},      {KELOFF_CODEC_AMR_WB, "amr_wb"},
    {KELOFF_CODEC_QCELP, "qcelp"},     {KELOFF_CODEC_EVRC, "evrc"},          {KELOFF_CODEC_PCM, "pcm"},
    {KELOFF_CODEC_WMA, "wma"},         {KELOFF_CODEC_REALAUDIO, "ra"},       {KELOFF_CODEC_NELLYMOSER, "nellymoser"},
    {KELOFF_CODEC_SPEEX, "speex"},     {KELOFF_CODEC_ADPCM, "adpcm"},        {KELOFF_CODEC_ALAC, "alac"},
    {KELOFF_CODEC_TIMED_TEXT, "mov_text"}, {KELOFF_CODEC_SUBRIP, "subrip"}, {KELOFF_CODEC_ASS, "ass"},
    {KELOFF_CODEC_VVC, "vvc"},         {KELOFF_CODEC_AC4, "ac4"},            {KELOFF_CODEC_MPEGH, "mpegh_3d_audio"},
    {KELOFF_CODEC_WEBVTT, "webvtt"},   {KELOFF_CODEC_TEXT, "text"},       {KELOFF_CODEC_SAMI, "sami"},         {KELOFF_CODEC_TTML, "ttml"},
    {KELOFF_CODEC_MICRODVD, "microdvd"}, {KELOFF_CODEC_MPSUB, "mpsub"},   {KELOFF_CODEC_SUBVIEWER, "subviewer"},
};

// One row of either tag table. Several tags may lead to the same codec, but for a repeated tag
// only the first row counts.
struct ByTag {
    uint32_t tag;
    int32_t codec;
};

// FourCCs as stored (sample entries, BITMAPINFOHEADER compression, ...).
const ByTag kFourccs[] = {
    {fcc("avc1"), KELOFF_CODEC_H264}, {fcc("avc3"), KELOFF_CODEC_H264}, {fcc("H264"), KELOFF_CODEC_H264},
    {fcc("h264"), KELOFF_CODEC_H264}, {fcc("X264"), KELOFF_CODEC_H264}, {fcc("x264"), KELOFF_CODEC_H264},
    {fcc("hvc1"), KELOFF_CODEC_HEVC}, {fcc("hev1"), KELOFF_CODEC_HEVC}, {fcc("HEVC"), KELOFF_CODEC_HEVC},
    {fcc("mp4v"), KELOFF_CODEC_MPEG4}, {fcc("divx"), KELOFF_CODEC_MPEG4}, {fcc("DIVX"), KELOFF_CODEC_MPEG4},
    {fcc("DX50"), KELOFF_CODEC_MPEG4}, {fcc("XVID"), KELOFF_CODEC_MPEG4}, {fcc("xvid"), KELOFF_CODEC_MPEG4},
    {fcc("FMP4"), KELOFF_CODEC_MPEG4}, {fcc("MP4V"), KELOFF_CODEC_MPEG4}, {fcc("m4s2"), KELOFF_CODEC_MPEG4}, {fcc("s263"), KELOFF_CODEC_H263},
    {fcc("h263"), KELOFF_CODEC_H263}, {fcc("H263"), KELOFF_CODEC_H263}, {fcc("vc-1"), KELOFF_CODEC_VC1},
    {fcc("dvc1"), KELOFF_CODEC_VC1}, {fcc("WVC1"), KELOFF_CODEC_VC1}, {fcc("WMV1"), KELOFF_CODEC_WMV},
    {fcc("WMV2"), KELOFF_CODEC_WMV}, {fcc("WMV3"), KELOFF_CODEC_WMV}, {fcc("VP60"), KELOFF_CODEC_VP6},
    {fcc("VP61"), KELOFF_CODEC_VP6}, {fcc("VP6F"), KELOFF_CODEC_VP6}, {fcc("VP80"), KELOFF_CODEC_VP8},
    {fcc("VP90"), KELOFF_CODEC_VP9}, {fcc("av01"), KELOFF_CODEC_AV1}, {fcc("AV01"), KELOFF_CODEC_AV1},
    {fcc("MJPG"), KELOFF_CODEC_MJPEG}, {fcc("mjpa"), KELOFF_CODEC_MJPEG}, {fcc("jpeg"), KELOFF_CODEC_MJPEG},
    {fcc("FLV1"), KELOFF_CODEC_SORENSON}, {fcc("RV10"), KELOFF_CODEC_REALVIDEO}, {fcc("RV20"), KELOFF_CODEC_REALVIDEO},
    {fcc("RV30"), KELOFF_CODEC_REALVIDEO}, {fcc("RV40"), KELOFF_CODEC_REALVIDEO}, {fcc("mp2v"), KELOFF_CODEC_MPEG2},
    {fcc("mp4a"), KELOFF_CODEC_AAC},  {fcc("ac-3"), KELOFF_CODEC_AC3},  {fcc("ec-3"), KELOFF_CODEC_EAC3},
    {fcc("fLaC"), KELOFF_CODEC_FLAC}, {fcc("Opus"), KELOFF_CODEC_OPUS}, {fcc("samr"), KELOFF_CODEC_AMR_NB},
    {fcc("sawb"), KELOFF_CODEC_AMR_WB}, {fcc("sqcp"), KELOFF_CODEC_QCELP}, {fcc("Qclp"), KELOFF_CODEC_QCELP},
    {fcc("evrc"), KELOFF_CODEC_EVRC}, {fcc("sevc"), KELOFF_CODEC_EVRC}, {fcc("wma "), KELOFF_CODEC_WMA},
    {fcc("sowt"), KELOFF_CODEC_PCM},  {fcc("twos"), KELOFF_CODEC_PCM},  {fcc("lpcm"), KELOFF_CODEC_PCM},
    {fcc("ipcm"), KELOFF_CODEC_PCM},  {fcc("fpcm"), KELOFF_CODEC_PCM},  {fcc("dav1"), KELOFF_CODEC_AV1},
    {fcc("vvc1"), KELOFF_CODEC_VVC},  {fcc("vvi1"), KELOFF_CODEC_VVC},  {fcc("ac-4"), KELOFF_CODEC_AC4},
    {fcc("mha1"), KELOFF_CODEC_MPEGH}, {fcc("mhm1"), KELOFF_CODEC_MPEGH}, {fcc("wvtt"), KELOFF_CODEC_WEBVTT},
    {fcc("stpp"), KELOFF_CODEC_TTML},
    {fcc("alac"), KELOFF_CODEC_ALAC}, {fcc("tx3g"), KELOFF_CODEC_TIMED_TEXT}, {fcc("text"), KELOFF_CODEC_TEXT},
    {fcc("cook"), KELOFF_CODEC_REALAUDIO}, {fcc("sipr"), KELOFF_CODEC_REALAUDIO}, {fcc("atrc"), KELOFF_CODEC_REALAUDIO},
    {fcc("dnet"), KELOFF_CODEC_AC3},  {fcc("AVC1"), KELOFF_CODEC_H264}, {fcc("SSRT"), KELOFF_CODEC_SUBRIP},
    {fcc("SSSA"), KELOFF_CODEC_ASS},  {fcc("SASS"), KELOFF_CODEC_ASS},
    // FLV's codec tags.
    {fcc("vp6 "), KELOFF_CODEC_VP6},  {fcc("vp6a"), KELOFF_CODEC_VP6},  {fcc("vp09"), KELOFF_CODEC_VP9},
    {fcc("llpc"), KELOFF_CODEC_PCM},  {fcc("apcm"), KELOFF_CODEC_ADPCM}, {fcc("nm16"), KELOFF_CODEC_NELLYMOSER},
    {fcc("nm8,"), KELOFF_CODEC_NELLYMOSER}, {fcc("nm  "), KELOFF_CODEC_NELLYMOSER}, {fcc("spx,"), KELOFF_CODEC_SPEEX},
};

// WAVE format tags (audio of AVI, ASF, MP4's AAC and MP3 numbers, the
// families' own small numbers).
const ByTag kWaveTags[] = {
    {0x0001, KELOFF_CODEC_PCM},  {0x0002, KELOFF_CODEC_ADPCM}, {0x0011, KELOFF_CODEC_ADPCM},
    {0x0050, KELOFF_CODEC_MP2},  {0x0055, KELOFF_CODEC_MP3},   {0x00FF, KELOFF_CODEC_AAC},
    {0x0160, KELOFF_CODEC_WMA},  {0x0161, KELOFF_CODEC_WMA},   {0x0162, KELOFF_CODEC_WMA},
    {0x0163, KELOFF_CODEC_WMA},  {0x1610, KELOFF_CODEC_AAC},   {0x2000, KELOFF_CODEC_AC3},
    {0x706D, KELOFF_CODEC_AAC},  {0x566F, KELOFF_CODEC_VORBIS}, {0xF1AC, KELOFF_CODEC_FLAC},
    {0x2674F, KELOFF_CODEC_VORBIS},  // Matroska's A_VORBIS number
    {0xFFFE, KELOFF_CODEC_PCM},
};

int32_t find(const ByTag *rows, size_t n, uint32_t tag) {
    for (size_t i = 0; i < n; ++i)
        if (rows[i].tag == tag) return rows[i].codec;
    return KELOFF_CODEC_UNKNOWN;
}

// Up to `want` bytes of a NAL unit's payload after its header, without the
// emulation prevention bytes (00 00 03 -> 00 00).
size_t rbsp(const uint8_t *p, size_t n, uint8_t *out, size_t want) {
    // `zeros` counts the zero bytes just before the current one. For 00 00 03 01 the 03 is dropped
    // and the count starts afresh, giving 00 00 01. Dropped bytes do not count towards `want`, and
    // a short result tells the caller that the data ran out.
    size_t got = 0, zeros = 0;
    for (size_t i = 0; i < n && got < want; ++i) {
        if (zeros >= 2 && p[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = p[i] == 0 ? zeros + 1 : 0;
        out[got++] = p[i];
    }
    return got;
}

// The first NAL unit of `type` in start-code form, or null.
const uint8_t *find_nal(const uint8_t *p, size_t n, bool hevc, uint32_t type, size_t *len) {
    // The bound keeps the byte after the start code readable. A four-byte start code needs no case
    // of its own: in 00 00 00 01 the match simply comes one byte later.
    for (size_t i = 0; i + 3 < n; ++i) {
        if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
        size_t at = i + 3;
        // H.264 keeps the type in the low five bits, so 0x67 gives 7. HEVC keeps it in the six
        // bits above the lowest, so 0x42 gives 33.
        uint32_t t = hevc ? (p[at] >> 1) & 0x3F : p[at] & 0x1F;
        if (t != type) continue;
        // The unit runs to the next 00 00 01 or 00 00 00, or to the end of the data. The length
        // includes the NAL header, which callers skip themselves.
        size_t end = at;
        while (end + 2 < n && !(p[end] == 0 && p[end + 1] == 0 && (p[end + 2] == 1 || p[end + 2] == 0))) ++end;
        *len = (end + 2 < n ? end : n) - at;
        return p + at;
    }
    return nullptr;
}

}  // namespace

int32_t codec_of(int32_t format, uint32_t kind, uint32_t tag) {
    // These two formats settle the codec by themselves, so the tag is not consulted.
    if (format == KELOFF_FORMAT_FLAC) return KELOFF_CODEC_FLAC;
    if (format == KELOFF_FORMAT_AAC) return KELOFF_CODEC_AAC;
    // A nonzero result counts as found. FourCCs go first because they are full 32-bit values that
    // small WAVE numbers do not collide with.
    if (int32_t c = find(kFourccs, std::size(kFourccs), tag)) return c;
    // Video and text streams reach the WAVE table only with tags of 16 bits or fewer. The Vorbis
    // number 0x2674F is larger, so it is found only for audio.
    if (kind == KELOFF_KIND_AUDIO || tag <= 0xFFFF) return find(kWaveTags, std::size(kWaveTags), tag);
    return KELOFF_CODEC_UNKNOWN;
}

const char *codec_name(int32_t codec) {
    for (const Name &n : kNames)
        if (n.codec == codec) return n.name;
    return "unknown";
}

void describe_config(keloff_stream &s) {
    // Cleared first, so a missing, short or unknown configuration ends as -1 and not as an older
    // value.
    s.profile = s.level = -1;
    const uint8_t *p = s.config;
    const size_t n = s.config_size;
    if (!p || n == 0) return;
    uint8_t b[16];
    size_t len = 0;
    switch (s.codec) {
    case KELOFF_CODEC_H264:
        // A first byte of 1 marks the record form, since start-code data begins with zero. Profile
        // and level are its second and fourth bytes: 01 64 00 28 gives profile 100 and level 40.
        if (p[0] == 1 && n >= 4) {  // a decoder configuration record
            s.profile = p[1];
            s.level = p[3];
        } else if (const uint8_t *sps = find_nal(p, n, false, 7, &len)) {
            // Skips the one-byte NAL header. The three bytes wanted are profile, constraint flags
            // and level, and emulation prevention has to be removed before their positions can be
            // relied on.
            if (rbsp(sps + 1, len - 1, b, 3) == 3) {
                s.profile = b[0];
                s.level = b[2];
            }
        }
        break;
    case KELOFF_CODEC_HEVC:
        // The record's fixed part is 23 bytes long. The low five bits of byte 1 are the profile,
        // below the profile space and tier bits, and byte 12 is the level.
        if (p[0] == 1 && n >= 23) {
            s.profile = p[1] & 0x1F;
            s.level = p[12];
        } else if (const uint8_t *sps = find_nal(p, n, true, 33, &len)) {
            // After the 2-byte header: the ids byte, then profile_tier_level
            // (profile byte, 4 compatibility bytes, 6 constraint bytes, level).
            if (len > 2 && rbsp(sps + 2, len - 2, b, 13) == 13) {
                s.profile = b[1] & 0x1F;
                s.level = b[12];
            }
        }
        break;
    case KELOFF_CODEC_AAC: {
        uint32_t type = p[0] >> 3;
        // The object type is five bits, with 31 as an escape to six more bits added to 32. 0x12
        // gives type 2 directly; F9 40 gives 31, then 8 + 2, so 42.
        if (type == 31 && n >= 2) type = 32 + ((uint32_t(p[0] & 7) << 3) | p[1] >> 5);
        s.profile = int32_t(type);
        break;
    }
    default: break;
    }
}

bool keep_config(keloff_file &f, keloff_stream &s, const uint8_t *p, uint32_t n) {
    kl::free(f.config[s.index]);
    f.config[s.index] = nullptr;
    s.config = nullptr;
    s.config_size = 0;
    if (!p || n == 0) return true;
    auto *copy = static_cast<uint8_t *>(kl::alloc(n));
    if (!copy) return false;
    std::memcpy(copy, p, n);
    f.config[s.index] = copy;
    s.config = copy;
    s.config_size = n;
    return true;
}

// Asks the family for the size, then for the bytes. Only a failed allocation is an error: a stream
// without a usable configuration still opens, and family_rc carries the second query's code for
// callers who care. If the first query fails, family_rc stays 0.
int32_t take_config(keloff_file &f, keloff_stream &s, ConfigQuery query, int32_t *family_rc) {
    if (family_rc) *family_rc = 0;
    uint32_t size = 0;
    if (query(f.family, s.index, nullptr, &size) != 0 || size == 0) return KELOFF_OK;
    auto *bytes = static_cast<uint8_t *>(kl::alloc(size));
    if (!bytes) return KELOFF_E_NOMEM;
    uint32_t got = size;
    const int32_t rc = query(f.family, s.index, bytes, &got);
    if (family_rc) *family_rc = rc;
    // A length beyond the allocated size is refused, because s.config_size would then reach past
    // the buffer. What was stored earlier remains untouched on this path.
    if (rc != 0 || got == 0 || got > size) {
        kl::free(bytes);
        return KELOFF_OK;
    }
    keep_config(f, s, nullptr, 0);  // what an earlier call kept goes
    // The buffer changes owner here without another copy; release frees it through f.config.
    f.config[s.index] = bytes;
    s.config = bytes;
    s.config_size = got;
    return KELOFF_OK;
}

}  // namespace kl::front
