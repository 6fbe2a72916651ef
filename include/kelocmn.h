/* libkelocmn: the common media library shared by the container families.
 *
 *   - an MSB-first bit reader over memory (scmn_bsr_*),
 *   - the library-wide media type codes and the FourCC -> media type maps,
 *   - a video key-frame test on compressed frame bytes,
 *   - 32-byte aligned allocation.
 *
 * Compiles as C99 and C++. */
#ifndef KELOCMN_H
#define KELOCMN_H

#include "keloff_core.h"

KELOFF_EXTERN_C_BEGIN

/* ------------------------------------------------------------------------
 * Bit reader
 *
 * Most significant bit first. The caller owns the state (stack or its own
 * context) and keeps the buffer alive while reading. The reader never
 * touches a byte at or past `length`: bits past the end read as 0, and a
 * read or skip that wanted them sets the sticky `overrun` flag. Peeking
 * never sets it.
 *
 * The fields are visible so the state can be embedded; treat them as
 * private and use the functions.
 * ------------------------------------------------------------------------ */
typedef struct scmn_bsr {
    const uint8_t *data; /* buffer start */
    uint64_t cache;      /* next bits, left-aligned; bits below cache_bits are 0 */
    uint32_t length;     /* buffer length in bytes */
    uint32_t next;       /* index of the next byte to move into the cache */
    uint32_t cache_bits; /* bits held in cache, 0..64 */
    uint32_t overrun;    /* non-zero once a read or skip ran past the end */
} scmn_bsr;

/* Starts at the first bit of `buffer`. `reserved` must be 0. A null buffer
 * is taken as an empty one. */
KELOFF_API void scmn_bsr_init(scmn_bsr *reader, const void *buffer, uint32_t byte_length,
                              uint32_t reserved);

/* The next n bits as an unsigned value, first bit most significant; the
 * reader advances by n. n = 0 gives 0. n above 32 advances by n and gives
 * the last 32 of those bits. Missing bits past the end read as 0. */
KELOFF_API uint32_t scmn_bsr_read(scmn_bsr *reader, uint32_t n);

/* The next bit (0 or 1); 0 past the end, so `while (read1(r))` ends. */
KELOFF_API uint32_t scmn_bsr_read1(scmn_bsr *reader);

/* The next n bits (n = 0..31) without advancing, or -1 when fewer than n
 * bits remain (or n > 31). */
KELOFF_API int32_t scmn_bsr_peek(scmn_bsr *reader, uint32_t n);

/* Advances by n bits (any n; past the end sets overrun). */
KELOFF_API void scmn_bsr_skip(scmn_bsr *reader, uint32_t n);

/* Advances to the next byte boundary; no move when already on one. */
KELOFF_API void scmn_bsr_skip_to_align8(scmn_bsr *reader);

/* Bits not yet consumed (0 once past the end). */
KELOFF_API uint64_t scmn_bsr_bits_left(const scmn_bsr *reader);

/* Bits consumed since init (at most 8 x byte_length). */
KELOFF_API uint64_t scmn_bsr_tell(const scmn_bsr *reader);

/* Non-zero when a read or skip has wanted bits past the end. */
KELOFF_API int32_t scmn_bsr_overrun(const scmn_bsr *reader);

/* Exp-Golomb codes (H.264/H.265 ue(v), se(v)). A code with more than 31
 * leading zero bits, or one running past the end, gives 0xFFFFFFFF from
 * read_ue and INT32_MIN from read_se (the reader stands after the bits
 * consumed; overrun tells the second case). */
KELOFF_API uint32_t scmn_bsr_read_ue(scmn_bsr *reader);
KELOFF_API int32_t scmn_bsr_read_se(scmn_bsr *reader);

/* ------------------------------------------------------------------------
 * Media type codes: one numbering for every family and the MP4 muxer.
 *
 *   100..199  video          299  no media type (unknown coding)
 *   300..398  audio          400..499  subtitles / timed text
 *   1100      DivX DRM stream
 *
 * Code  Name                 Coding: FourCCs / codec tags mapped to it
 * ---- video ----------------------------------------------------------------
 *  101  MPEG1V               MPEG-1 video: "mpg1" "MPG1" "mp1v" "PIM1"
 *  102  MPEG4V               MPEG-4 Visual (Part 2; DivX 4+, Xvid): "mp4v"
 *                            "MP4V" "m4s2" "M4S2" "DIVX" "divx" "DX50"
 *                            "dx50" "XVID" "xvid" "FMP4" "fmp4" "3IV2" "RMP4"
 *  103  H263                 H.263: "h263" "H263" "s263" "U263"
 *  104  AVC                  H.264/AVC: "avc1" "avc2" "avc3" "avc4" "AVC1"
 *                            "H264" "h264" "X264" "x264" "s264" "avcC" "DAVC"
 *  105  HEVC                 H.265/HEVC: "hvc1" "hev1" "HEVC" "hevc" "H265"
 *                            "h265" "X265" "x265"
 *  106  MPEG2V               MPEG-2 video: "mpg2" "MPG2" "mp2v"
 *  107  VC1                  VC-1 advanced profile: "WVC1" "wvc1" "WMVA" "vc-1"
 *  108  WMV3                 WMV 9 (VC-1 simple/main profile): "WMV3" "wmv3"
 *  109  WMV1                 WMV 7: "WMV1" "wmv1"
 *  110  WMV2                 WMV 8: "WMV2" "wmv2"
 *  111  MSMPEG4V3            MS MPEG-4 v3 (DivX ;-) 3): "DIV3" "div3" "DIV4"
 *                            "div4" "DIV5" "div5" "DIV6" "div6" "MP43" "mp43"
 *                            "AP41" "COL1"
 *  112  MSMPEG4V2            MS MPEG-4 v2: "MP42" "mp42" "DIV2" "div2"
 *  113  MSMPEG4V1            MS MPEG-4 v1: "MPG4" "mpg4"
 *  114  MJPEG                Motion JPEG: "MJPG" "mjpg" "jpeg" "mjpa" "mjpb"
 *  115  VP6                  On2 VP6: "VP60" "VP61" "VP62" "vp60" "vp61" "vp62"
 *  116  VP6F                 VP6 flipped (Flash): "VP6F" "vp6f" "vp6 " "FLV4"
 *  117  VP6A                 VP6 with alpha (Flash): "VP6A" "vp6a"
 *  118  VP8                  "vp08" "VP80" "vp80"
 *  119  VP9                  "vp09" "VP90" "vp90"
 *  120  AV1                  "av01" "AV01"
 *  121  SPARK                Sorenson Spark (H.263 variant): "FLV1" "flv1"
 *  122  SCREEN               Flash screen video: "scrn"
 *  123  SCREEN2              Flash screen video v2: "scr2"
 *  124  RV10                 RealVideo 1: "RV10"
 *  125  RV20                 RealVideo 2: "RV20"
 *  126  RV30                 RealVideo 3: "RV30"
 *  127  RV40                 RealVideo 4: "RV40"
 *  128  THEORA               "THEO" "theo"
 * ---- audio ----------------------------------------------------------------
 *  301  PCM_S                signed integer PCM: WAVE tag 1 (also 8-bit WAVE,
 *                            which is unsigned: the sample size tells),
 *                            "sowt" "twos" "in24" "in32" "lpcm" "llpc"
 *  302  PCM_U                unsigned integer PCM: "raw "
 *  303  PCM_F                float PCM: WAVE tag 3, "fl32" "fl64"
 *  304  ALAW                 G.711 A-law: WAVE tag 6, "alaw"
 *  305  MP3                  MPEG audio layer III: WAVE tag 0x55, ".mp3" "mp3 "
 *  306  AAC                  AAC: WAVE tag 0xFF, 0x1600, 0x706D, "mp4a",
 *                            RealAudio "raac" "racp"
 *  307  MP2                  MPEG audio layers I/II: WAVE tag 0x50
 *  308  AC3                  AC-3: WAVE tag 0x2000, "ac-3" "sac3", "dnet"
 *  309  AMR_NB               AMR narrowband: "samr", WAVE tag 0x57
 *  310  AMR_WB               AMR wideband: "sawb", WAVE tag 0x58
 *  311  QCELP                QCELP-13K: "sqcp" "Qclp"
 *  312  EAC3                 E-AC-3: "ec-3", WAVE tag 0x2002
 *  313  DTS                  DTS: WAVE tag 0x2001, 0x08, "dtsc" "dtsh" "dtsl"
 *                            "dtse"
 *  314  FLAC                 FLAC: tag 0xF1AC, "fLaC"
 *  315  VORBIS               Vorbis: tag 0x2674F, WAVE tags 0x674F 0x6750
 *                            0x6751 0x676F 0x6770 0x6771, 0x566F (ffmpeg's
 *                            AVI files)
 *  316  OPUS                 "Opus"
 *  317  MULAW                G.711 mu-law: WAVE tag 7, "ulaw" "mlaw"
 *  318  ADPCM_IMA            IMA ADPCM: WAVE tag 0x11, "ima4"
 *  319  ADPCM_MS             Microsoft ADPCM: WAVE tag 2
 *  320  ADPCM_SWF            Flash ADPCM: "apcm"
 *  321  EVRC                 EVRC: "sevc"
 *  322  WMA1                 WMA v1: WAVE tag 0x160
 *  323  WMA2                 WMA v2: WAVE tag 0x161
 *  324  WMAPRO               WMA Pro: WAVE tag 0x162
 *  325  WMALOSSLESS          WMA Lossless: WAVE tag 0x163
 *  326  WMAVOICE             WMA Voice: WAVE tag 0x0A
 *  327  COOK                 RealAudio cook: "cook"
 *  328  ATRAC                RealAudio ATRAC3: "atrc"
 *  329  SIPR                 RealAudio sipro: "sipr"
 *  330  RA_28_8              RealAudio 28.8: "28_8"
 *  331  RA_14_4              RealAudio 14.4: "lpcJ"
 *  332  NELLYMOSER           "nm16" "nm8," "nm  ", "NELL"
 *  333  SPEEX                "spx,", WAVE tag 0xA109
 *  334  ALAC                 Apple lossless: "alac"
 *  335  TTA                  True Audio: tag 0x77A1
 *  336  WAVPACK              WavPack: tag 0x5756
 *  299  NONE                 no media type: unknown tags, tag 0, "encv" "enca"
 * ---- subtitles / timed text ----------------------------------------------
 *  401  SUBRIP               SubRip / plain UTF-8 text: "SSRT"
 *  402  SSA                  SubStation Alpha: "SSSA"
 *  403  ASS                  Advanced SubStation Alpha: "SASS"
 *  404  TTML                 "stpp"
 *  405  VOBSUB               DVD bitmap subtitles (no FourCC)
 *  406  PGS                  Blu-ray bitmap subtitles (no FourCC)
 *  407  TX3G                 3GPP timed text: "tx3g"
 *  408  WEBVTT               "wvtt"
 *  409  SAMI                 (no FourCC)
 *  410  MICRODVD             (no FourCC)
 *  411  MPSUB                (no FourCC)
 *  412  SUBVIEWER            (no FourCC)
 * ---- protection ------------------------------------------------------------
 * 1100  DIVX_DRM             the DivX DRM stream of an AVI file: "divx"
 *
 * "Tag" values below 0x10000 are WAVE format tags or family numbers; a
 * FourCC is its four bytes as stored, read as a little-endian u32 ("avc1" is
 * 'a' | 'v' << 8 | 'c' << 16 | '1' << 24). FourCCs are matched exactly (no
 * case folding): each accepted spelling is listed.
 * ------------------------------------------------------------------------ */
enum {
    SCMN_MT_MPEG1V = 101,
    SCMN_MT_MPEG4V = 102,
    SCMN_MT_H263 = 103,
    SCMN_MT_AVC = 104,
    SCMN_MT_HEVC = 105,
    SCMN_MT_MPEG2V = 106,
    SCMN_MT_VC1 = 107,
    SCMN_MT_WMV3 = 108,
    SCMN_MT_WMV1 = 109,
    SCMN_MT_WMV2 = 110,
    SCMN_MT_MSMPEG4V3 = 111,
    SCMN_MT_MSMPEG4V2 = 112,
    SCMN_MT_MSMPEG4V1 = 113,
    SCMN_MT_MJPEG = 114,
    SCMN_MT_VP6 = 115,
    SCMN_MT_VP6F = 116,
    SCMN_MT_VP6A = 117,
    SCMN_MT_VP8 = 118,
    SCMN_MT_VP9 = 119,
    SCMN_MT_AV1 = 120,
    SCMN_MT_SPARK = 121,
    SCMN_MT_SCREEN = 122,
    SCMN_MT_SCREEN2 = 123,
    SCMN_MT_RV10 = 124,
    SCMN_MT_RV20 = 125,
    SCMN_MT_RV30 = 126,
    SCMN_MT_RV40 = 127,
    SCMN_MT_THEORA = 128,

    SCMN_MT_NONE = 299,

    SCMN_MT_PCM_S = 301,
    SCMN_MT_PCM_U = 302,
    SCMN_MT_PCM_F = 303,
    SCMN_MT_ALAW = 304,
    SCMN_MT_MP3 = 305,
    SCMN_MT_AAC = 306,
    SCMN_MT_MP2 = 307,
    SCMN_MT_AC3 = 308,
    SCMN_MT_AMR_NB = 309,
    SCMN_MT_AMR_WB = 310,
    SCMN_MT_QCELP = 311,
    SCMN_MT_EAC3 = 312,
    SCMN_MT_DTS = 313,
    SCMN_MT_FLAC = 314,
    SCMN_MT_VORBIS = 315,
    SCMN_MT_OPUS = 316,
    SCMN_MT_MULAW = 317,
    SCMN_MT_ADPCM_IMA = 318,
    SCMN_MT_ADPCM_MS = 319,
    SCMN_MT_ADPCM_SWF = 320,
    SCMN_MT_EVRC = 321,
    SCMN_MT_WMA1 = 322,
    SCMN_MT_WMA2 = 323,
    SCMN_MT_WMAPRO = 324,
    SCMN_MT_WMALOSSLESS = 325,
    SCMN_MT_WMAVOICE = 326,
    SCMN_MT_COOK = 327,
    SCMN_MT_ATRAC = 328,
    SCMN_MT_SIPR = 329,
    SCMN_MT_RA_28_8 = 330,
    SCMN_MT_RA_14_4 = 331,
    SCMN_MT_NELLYMOSER = 332,
    SCMN_MT_SPEEX = 333,
    SCMN_MT_ALAC = 334,
    SCMN_MT_TTA = 335,
    SCMN_MT_WAVPACK = 336,

    SCMN_MT_SUBRIP = 401,
    SCMN_MT_SSA = 402,
    SCMN_MT_ASS = 403,
    SCMN_MT_TTML = 404,
    SCMN_MT_VOBSUB = 405,
    SCMN_MT_PGS = 406,
    SCMN_MT_TX3G = 407,
    SCMN_MT_WEBVTT = 408,
    SCMN_MT_SAMI = 409,
    SCMN_MT_MICRODVD = 410,
    SCMN_MT_MPSUB = 411,
    SCMN_MT_SUBVIEWER = 412,

    SCMN_MT_DIVX_DRM = 1100
};

/* FourCC or codec tag -> media type code, SCMN_MT_NONE (299) when unknown.
 * The _vid/_aud/_sub/_drm forms look only at their kind's table; the plain
 * form looks at video, then audio, then subtitles, then DRM (so "divx" is
 * MPEG-4 Visual there and the DRM stream only through scmn_fcc2mt_drm). */
KELOFF_API uint32_t scmn_fcc2mt(uint32_t fourcc);
KELOFF_API uint32_t scmn_fcc2mt_vid(uint32_t fourcc);
KELOFF_API uint32_t scmn_fcc2mt_aud(uint32_t fourcc);
KELOFF_API uint32_t scmn_fcc2mt_sub(uint32_t fourcc);
KELOFF_API uint32_t scmn_fcc2mt_drm(uint32_t fourcc);

/* ------------------------------------------------------------------------
 * Key-frame test: non-zero when the `length` bytes at `data` (the start of
 * one compressed frame of `media_type`) are a key frame, else 0. Only the
 * leading bytes are needed (callers pass 5 to 256); never reads past
 * `length`. Null data or length 0 gives 0.
 *
 *  AVC   Annex B (00 00 01 / 00 00 00 01 start codes) when the data starts
 *        with a start code (leading zero bytes allowed); otherwise NAL units
 *        with 4-byte big-endian length prefixes. Data opening with exactly
 *        00 00 01 is read as a first length of 256..511 instead when byte 4
 *        is a well-formed NAL header and no 00 00 00..02 follows within
 *        that length (no NAL unit holds one). The first VCL NAL unit
 *        (types 1..5) decides: type 5 (IDR) is a key frame. Units before it
 *        (AUD, SPS, PPS, SEI, ...) are stepped over. "00 00 00 01" plus one
 *        NAL header byte is enough.
 *  HEVC  The same framing; the first VCL NAL unit (types 0..31) decides:
 *        IRAP types 16..23 (BLA, IDR, CRA) are key frames.
 *  MPEG4V  The first VOP (00 00 01 B6) decides: vop_coding_type 0 (I) is a
 *        key frame; VOS/VO/VOL/GOV headers before it are stepped over. A
 *        frame in the short-video-header form (H.263 picture start code,
 *        no VOP start code) is judged as H.263.
 *  H263  Picture start code (22 bits 0000 0000 0000 0000 1000 00) at byte
 *        0, then PTYPE: picture coding type INTRA; with PLUSPTYPE, the
 *        MPPTYPE picture type code 000 (I). EI pictures are not key frames.
 *  SPARK Sorenson picture header (17-bit start code, version 0 or 1):
 *        picture type 0 (intra).
 *  MPEG1V, MPEG2V  The first picture header (00 00 01 00) decides:
 *        picture_coding_type 1 (I).
 *  VC1   A sequence header (00 00 01 0F) or entry point (00 00 01 0E) in
 *        the data: a random access point.
 *  VP8   Frame tag bit 0 clear and the key-frame start code 9D 01 2A.
 *  VP9   Uncompressed header: frame_marker 2, not show_existing_frame,
 *        frame_type 0 (key) and the sync code 49 83 42. In a superframe
 *        the first frame decides.
 *  AV1   OBUs (low-overhead format): the first frame or frame header OBU
 *        decides: frame_type KEY_FRAME; every frame when a sequence header
 *        in the data sets reduced_still_picture_header; a
 *        show_existing_frame header is not a key frame.
 *  VP6   Byte 0 is the frame header: frame mode bit (bit 7) clear. VP6F
 *        data starts with the one-byte Flash adjustment and VP6A with it and
 *        the 24-bit alpha offset, as in a Flash video tag body, so their
 *        frame header is at byte 1 and byte 4.
 *  THEORA  A data packet (bit 7 of byte 0 clear) with frame type bit 6
 *        clear (intra).
 *  MSMPEG4V3  Picture type (the first 2 bits) 0: intra.
 *  MJPEG  Every frame (intra-only coding).
 *  Audio and subtitle codes: every frame (each is a sync point).
 *  Any other code (WMV1/2/3, MSMPEG4V1/2, screen video, RealVideo, none):
 *        0; the bitstream does not tell without stream headers, so the
 *        container's own key-frame flags must be used.
 * ------------------------------------------------------------------------ */
KELOFF_API int32_t scmn_is_vkeyfrm(uint32_t media_type, const void *data, uint32_t length);

/* ------------------------------------------------------------------------
 * Memory
 * ------------------------------------------------------------------------ */

/* A block of `size` bytes aligned to 32 bytes, or null. */
KELOFF_API void *scmn_malloc_align32(size_t size);
/* Releases a block of scmn_malloc_align32 (null is ignored). */
KELOFF_API void scmn_mfree_align32(void *block);

KELOFF_EXTERN_C_END

#endif
