// FourCC / codec tag -> media type tables, one per kind, sorted by tag at
// compile time so the rows can stay grouped by coding.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/fourcc.h"
#include "kelocmn.h"

namespace cmn {

// One tag and the media type it maps to. The tag is the whole search key, compared as a plain
// 32-bit number, so letter case and trailing spaces count.
struct MtRow {
    uint32_t tag;
    uint32_t type;
};

// Takes the array by value and returns the sorted copy, so the rows as written stay untouched.
// Only tags are compared, and std::sort gives no order among equal ones; strictly_ascending then
// refuses such a table.
template <std::size_t N>
constexpr std::array<MtRow, N> sorted(std::array<MtRow, N> rows) {
    std::sort(rows.begin(), rows.end(), [](const MtRow &a, const MtRow &b) { return a.tag < b.tag; });
    return rows;
}

// Strictly ascending tags: sorted and no tag listed twice.
template <std::size_t N>
constexpr bool strictly_ascending(const std::array<MtRow, N> &rows) {
    // Starts at 1 because each step looks back at row i - 1. A table with a single row, such as
    // kDrm, passes without any comparison.
    for (std::size_t i = 1; i < N; ++i)
        if (rows[i - 1].tag >= rows[i].tag) return false;
    return true;
}

using kl::fcc;

// Rows may be added at any position, since kVideo is sorted from them, but each spelling needs its
// own row: "H264" and "h264" are two tags. Tags that look alike can belong to different codings:
// "mp4v" is MPEG4V, "mpg4" is MSMPEG4V1, "MP42" is MSMPEG4V2 and "MP43" is MSMPEG4V3. The three
// VP6 types must stay apart too, because scmn_is_vkeyfrm looks for the frame header at byte 0 for
// VP6, byte 1 for VP6F and byte 4 for VP6A; a tag in the wrong group would have the wrong byte
// tested.
inline constexpr MtRow kVideoRows[] = {
    {fcc("mpg1"), SCMN_MT_MPEG1V}, {fcc("MPG1"), SCMN_MT_MPEG1V}, {fcc("mp1v"), SCMN_MT_MPEG1V},
    {fcc("PIM1"), SCMN_MT_MPEG1V},

    {fcc("mp4v"), SCMN_MT_MPEG4V}, {fcc("MP4V"), SCMN_MT_MPEG4V}, {fcc("m4s2"), SCMN_MT_MPEG4V},
    {fcc("M4S2"), SCMN_MT_MPEG4V}, {fcc("DIVX"), SCMN_MT_MPEG4V}, {fcc("divx"), SCMN_MT_MPEG4V},
    {fcc("DX50"), SCMN_MT_MPEG4V}, {fcc("dx50"), SCMN_MT_MPEG4V}, {fcc("XVID"), SCMN_MT_MPEG4V},
    {fcc("xvid"), SCMN_MT_MPEG4V}, {fcc("FMP4"), SCMN_MT_MPEG4V}, {fcc("fmp4"), SCMN_MT_MPEG4V},
    {fcc("3IV2"), SCMN_MT_MPEG4V}, {fcc("RMP4"), SCMN_MT_MPEG4V},

    {fcc("h263"), SCMN_MT_H263}, {fcc("H263"), SCMN_MT_H263}, {fcc("s263"), SCMN_MT_H263},
    {fcc("U263"), SCMN_MT_H263},

    {fcc("avc1"), SCMN_MT_AVC}, {fcc("avc2"), SCMN_MT_AVC}, {fcc("avc3"), SCMN_MT_AVC},
    {fcc("avc4"), SCMN_MT_AVC}, {fcc("AVC1"), SCMN_MT_AVC}, {fcc("H264"), SCMN_MT_AVC},
    {fcc("h264"), SCMN_MT_AVC}, {fcc("X264"), SCMN_MT_AVC}, {fcc("x264"), SCMN_MT_AVC},
    {fcc("s264"), SCMN_MT_AVC}, {fcc("avcC"), SCMN_MT_AVC}, {fcc("DAVC"), SCMN_MT_AVC},

    {fcc("hvc1"), SCMN_MT_HEVC}, {fcc("hev1"), SCMN_MT_HEVC}, {fcc("HEVC"), SCMN_MT_HEVC},
    {fcc("hevc"), SCMN_MT_HEVC}, {fcc("H265"), SCMN_MT_HEVC}, {fcc("h265"), SCMN_MT_HEVC},
    {fcc("X265"), SCMN_MT_HEVC}, {fcc("x265"), SCMN_MT_HEVC},

    {fcc("mpg2"), SCMN_MT_MPEG2V}, {fcc("MPG2"), SCMN_MT_MPEG2V}, {fcc("mp2v"), SCMN_MT_MPEG2V},

    {fcc("WVC1"), SCMN_MT_VC1}, {fcc("wvc1"), SCMN_MT_VC1}, {fcc("WMVA"), SCMN_MT_VC1},
    {fcc("vc-1"), SCMN_MT_VC1},

    {fcc("WMV3"), SCMN_MT_WMV3}, {fcc("wmv3"), SCMN_MT_WMV3},
    {fcc("WMV1"), SCMN_MT_WMV1}, {fcc("wmv1"), SCMN_MT_WMV1},
    {fcc("WMV2"), SCMN_MT_WMV2}, {fcc("wmv2"), SCMN_MT_WMV2},

    {fcc("DIV3"), SCMN_MT_MSMPEG4V3}, {fcc("div3"), SCMN_MT_MSMPEG4V3},
    {fcc("DIV4"), SCMN_MT_MSMPEG4V3}, {fcc("div4"), SCMN_MT_MSMPEG4V3},
    {fcc("DIV5"), SCMN_MT_MSMPEG4V3}, {fcc("div5"), SCMN_MT_MSMPEG4V3},
    {fcc("DIV6"), SCMN_MT_MSMPEG4V3}, {fcc("div6"), SCMN_MT_MSMPEG4V3},
    {fcc("MP43"), SCMN_MT_MSMPEG4V3}, {fcc("mp43"), SCMN_MT_MSMPEG4V3},
    {fcc("AP41"), SCMN_MT_MSMPEG4V3}, {fcc("COL1"), SCMN_MT_MSMPEG4V3},

    {fcc("MP42"), SCMN_MT_MSMPEG4V2}, {fcc("mp42"), SCMN_MT_MSMPEG4V2},
    {fcc("DIV2"), SCMN_MT_MSMPEG4V2}, {fcc("div2"), SCMN_MT_MSMPEG4V2},
    {fcc("MPG4"), SCMN_MT_MSMPEG4V1}, {fcc("mpg4"), SCMN_MT_MSMPEG4V1},

    {fcc("MJPG"), SCMN_MT_MJPEG}, {fcc("mjpg"), SCMN_MT_MJPEG}, {fcc("jpeg"), SCMN_MT_MJPEG},
    {fcc("mjpa"), SCMN_MT_MJPEG}, {fcc("mjpb"), SCMN_MT_MJPEG},

    {fcc("VP60"), SCMN_MT_VP6}, {fcc("VP61"), SCMN_MT_VP6}, {fcc("VP62"), SCMN_MT_VP6},
    {fcc("vp60"), SCMN_MT_VP6}, {fcc("vp61"), SCMN_MT_VP6}, {fcc("vp62"), SCMN_MT_VP6},
    {fcc("VP6F"), SCMN_MT_VP6F}, {fcc("vp6f"), SCMN_MT_VP6F}, {fcc("vp6 "), SCMN_MT_VP6F},
    {fcc("FLV4"), SCMN_MT_VP6F},
    {fcc("VP6A"), SCMN_MT_VP6A}, {fcc("vp6a"), SCMN_MT_VP6A},

    {fcc("vp08"), SCMN_MT_VP8}, {fcc("VP80"), SCMN_MT_VP8}, {fcc("vp80"), SCMN_MT_VP8},
    {fcc("vp09"), SCMN_MT_VP9}, {fcc("VP90"), SCMN_MT_VP9}, {fcc("vp90"), SCMN_MT_VP9},
    {fcc("av01"), SCMN_MT_AV1}, {fcc("AV01"), SCMN_MT_AV1},

    {fcc("FLV1"), SCMN_MT_SPARK}, {fcc("flv1"), SCMN_MT_SPARK},
    {fcc("scrn"), SCMN_MT_SCREEN}, {fcc("scr2"), SCMN_MT_SCREEN2},

    {fcc("RV10"), SCMN_MT_RV10}, {fcc("RV20"), SCMN_MT_RV20}, {fcc("RV30"), SCMN_MT_RV30},
    {fcc("RV40"), SCMN_MT_RV40},

    {fcc("THEO"), SCMN_MT_THEORA}, {fcc("theo"), SCMN_MT_THEORA},
};

// Mixes FourCCs with plain numeric codec tags, which share one key space and are sorted together.
// Neighbouring numbers need not be related: 0x160 to 0x163 give four different types, while 0x2001
// and 0x08 both give DTS, so each number is listed singly instead of being tested as a range. The
// spaces in "raw ", "mp3 " and "nm  " are part of the tag, and a caller's value must contain them
// to match.
inline constexpr MtRow kAudioRows[] = {
    {1, SCMN_MT_PCM_S}, {fcc("sowt"), SCMN_MT_PCM_S}, {fcc("twos"), SCMN_MT_PCM_S},
    {fcc("in24"), SCMN_MT_PCM_S}, {fcc("in32"), SCMN_MT_PCM_S}, {fcc("lpcm"), SCMN_MT_PCM_S},
    {fcc("llpc"), SCMN_MT_PCM_S},
    {fcc("raw "), SCMN_MT_PCM_U},
    {3, SCMN_MT_PCM_F}, {fcc("fl32"), SCMN_MT_PCM_F}, {fcc("fl64"), SCMN_MT_PCM_F},
    {6, SCMN_MT_ALAW}, {fcc("alaw"), SCMN_MT_ALAW},
    {7, SCMN_MT_MULAW}, {fcc("ulaw"), SCMN_MT_MULAW}, {fcc("mlaw"), SCMN_MT_MULAW},

    {0x55, SCMN_MT_MP3}, {fcc(".mp3"), SCMN_MT_MP3}, {fcc("mp3 "), SCMN_MT_MP3},
    {0x50, SCMN_MT_MP2},
    {0xFF, SCMN_MT_AAC}, {0x1600, SCMN_MT_AAC}, {0x706D, SCMN_MT_AAC}, {fcc("mp4a"), SCMN_MT_AAC},
    {fcc("raac"), SCMN_MT_AAC}, {fcc("racp"), SCMN_MT_AAC}, {fcc("RAAC"), SCMN_MT_AAC},
    {fcc("RACP"), SCMN_MT_AAC},

    {0x2000, SCMN_MT_AC3}, {fcc("ac-3"), SCMN_MT_AC3}, {fcc("sac3"), SCMN_MT_AC3},
    {fcc("dnet"), SCMN_MT_AC3},
    {fcc("ec-3"), SCMN_MT_EAC3},
    {0x2001, SCMN_MT_DTS}, {0x08, SCMN_MT_DTS}, {fcc("dtsc"), SCMN_MT_DTS},
    {fcc("dtsh"), SCMN_MT_DTS}, {fcc("dtsl"), SCMN_MT_DTS}, {fcc("dtse"), SCMN_MT_DTS},

    {fcc("samr"), SCMN_MT_AMR_NB}, {0x57, SCMN_MT_AMR_NB},
    {fcc("sawb"), SCMN_MT_AMR_WB}, {0x58, SCMN_MT_AMR_WB},
    {fcc("sqcp"), SCMN_MT_QCELP}, {fcc("Qclp"), SCMN_MT_QCELP},
    {fcc("sevc"), SCMN_MT_EVRC},

    {0xF1AC, SCMN_MT_FLAC}, {fcc("fLaC"), SCMN_MT_FLAC},
    {0x2674F, SCMN_MT_VORBIS}, {0x674F, SCMN_MT_VORBIS}, {0x6750, SCMN_MT_VORBIS},
    {0x6751, SCMN_MT_VORBIS}, {0x676F, SCMN_MT_VORBIS}, {0x6770, SCMN_MT_VORBIS},
    {0x6771, SCMN_MT_VORBIS}, {0x566F, SCMN_MT_VORBIS},
    {fcc("Opus"), SCMN_MT_OPUS},

    {0x11, SCMN_MT_ADPCM_IMA}, {fcc("ima4"), SCMN_MT_ADPCM_IMA},
    {0x02, SCMN_MT_ADPCM_MS},
    {fcc("apcm"), SCMN_MT_ADPCM_SWF},

    {0x160, SCMN_MT_WMA1}, {0x161, SCMN_MT_WMA2}, {0x162, SCMN_MT_WMAPRO},
    {0x163, SCMN_MT_WMALOSSLESS}, {0x0A, SCMN_MT_WMAVOICE},

    {fcc("cook"), SCMN_MT_COOK}, {fcc("COOK"), SCMN_MT_COOK},
    {fcc("atrc"), SCMN_MT_ATRAC}, {fcc("ATRC"), SCMN_MT_ATRAC},
    {fcc("sipr"), SCMN_MT_SIPR}, {fcc("SIPR"), SCMN_MT_SIPR},
    {fcc("28_8"), SCMN_MT_RA_28_8},
    {fcc("lpcJ"), SCMN_MT_RA_14_4}, {fcc("14_4"), SCMN_MT_RA_14_4},

    {fcc("nm16"), SCMN_MT_NELLYMOSER}, {fcc("nm8,"), SCMN_MT_NELLYMOSER},
    {fcc("nm  "), SCMN_MT_NELLYMOSER}, {fcc("NELL"), SCMN_MT_NELLYMOSER},
    {fcc("spx,"), SCMN_MT_SPEEX}, {0xA109, SCMN_MT_SPEEX},
    {fcc("alac"), SCMN_MT_ALAC},
    {0x77A1, SCMN_MT_TTA},
    {0x5756, SCMN_MT_WAVPACK},
};

// Each text format has one spelling here, so the same letters in another case find no row and the
// lookup returns SCMN_MT_NONE.
inline constexpr MtRow kTextRows[] = {
    {fcc("SSRT"), SCMN_MT_SUBRIP},
    {fcc("SSSA"), SCMN_MT_SSA},
    {fcc("SASS"), SCMN_MT_ASS},
    {fcc("stpp"), SCMN_MT_TTML},
    {fcc("tx3g"), SCMN_MT_TX3G},
    {fcc("wvtt"), SCMN_MT_WEBVTT},
};

// "divx" is also a row of kVideoRows with another type. That is allowed because duplicates are
// checked within one table only, and the caller picks the meaning by choosing the lookup function.
inline constexpr MtRow kDrmRows[] = {
    {fcc("divx"), SCMN_MT_DIVX_DRM},
};

// std::to_array takes the row count from the initializer, so adding a row needs no size to be
// updated. As the results are constexpr, the sorting is done by the compiler and nothing has to be
// set up before the first lookup. Code that searches must use these sorted arrays and not the Rows
// arrays, whose order is by coding.
inline constexpr auto kVideo = sorted(std::to_array(kVideoRows));
inline constexpr auto kAudio = sorted(std::to_array(kAudioRows));
inline constexpr auto kText = sorted(std::to_array(kTextRows));
inline constexpr auto kDrm = sorted(std::to_array(kDrmRows));

// The binary search may return any one of several equal tags, so a tag listed under two types
// would give a result that depends on the table's size and layout. Adding "mpg4" to the MPEG4V
// group as well, for example, stops the build here.
static_assert(strictly_ascending(kVideo), "a video tag is listed twice");
static_assert(strictly_ascending(kAudio), "an audio tag is listed twice");
static_assert(strictly_ascending(kText), "a text tag is listed twice");
// The same tag in two different tables passes these checks; scmn_fcc2mt settles that case by its
// search order.
static_assert(strictly_ascending(kDrm), "a DRM tag is listed twice");

}  // namespace cmn
