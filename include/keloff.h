/* libkeloff: one format-independent door to every container family.
 *
 * Beside the family entry points (keloff_mp4.h, keloff_flac.h, ...), which
 * stay as they are, this header opens any file the library reads: it picks
 * the family from the file's content, reports the streams with a codec
 * number and name that do not depend on the container, and reads, seeks and
 * indexes every stream through the same calls.
 *
 *     keloff_file *f = keloff_open("song.flac", &err);
 *     keloff_stream s;
 *     keloff_stream_info(f, 0, &s);
 *     uint8_t *buf = malloc(s.max_frame_size);
 *     keloff_frame fr;
 *     while (keloff_read(f, 0, buf, s.max_frame_size, &fr) == KELOFF_OK) ...
 *     keloff_close(f);
 *
 * Every function returns KELOFF_OK (0), KELOFF_END (1) or a negative
 * KELOFF_E_* code; keloff_family_code() gives the family's own code of the
 * last failure, for reports. A keloff_file is used by one thread at a time.
 * Times are 100-ns units. */
#ifndef KELOFF_H
#define KELOFF_H

#include "keloff_core.h"

KELOFF_EXTERN_C_BEGIN

#define KELOFF_VERSION_MAJOR 0
#define KELOFF_VERSION_MINOR 3
#define KELOFF_VERSION_PATCH 0

/* "0.3.0": the version of the library that is running. */
KELOFF_API const char *keloff_version(void);

/* Codes of this header's functions. */
enum {
    KELOFF_OK = 0,
    KELOFF_END = 1,             /* the stream has no more frames */
    KELOFF_E_ARG = -1,          /* a null or foreign handle, a stream or mode out of range */
    KELOFF_E_NOMEM = -2,        /* an allocation failed */
    KELOFF_E_IO = -3,           /* a callback failed or the file cannot be opened */
    KELOFF_E_FORMAT = -4,       /* no family reads this file (or not the one forced) */
    KELOFF_E_MALFORMED = -5,    /* the file breaks its format where it cannot be read past */
    KELOFF_E_SMALL_BUFFER = -6, /* the frame does not fit: its size is reported, it stays next */
    KELOFF_E_UNSUPPORTED = -7,  /* the family or stream does not do this (index, seek mode) */
    KELOFF_E_NOT_FOUND = -8     /* a seek found no key frame to land on */
};

/* A sentence for a code of this header ("the frame does not fit the
 * buffer"); "unknown code" for others. Never null. */
KELOFF_API const char *keloff_strerror(int32_t code);

/* The operations whose family codes keloff_family_strerror explains: the
 * same number means different things to a family's create, frame read,
 * seek and key-frame table. */
enum {
    KELOFF_OP_OPEN = 0,
    KELOFF_OP_READ = 1,
    KELOFF_OP_SEEK = 2,
    KELOFF_OP_INDEX = 3
};

/* A sentence for the family's own code `code` (keloff_family_code,
 * keloff_open_status.family_code) returned by operation `op` of `format`
 * ("not a QCP file, or its chunks are damaged"); "unknown code" for codes,
 * operations or formats it does not know. Never null. */
KELOFF_API const char *keloff_family_strerror(int32_t format, int32_t op, int32_t code);

/* ---- formats --------------------------------------------------------------- */

enum {
    KELOFF_FORMAT_UNKNOWN = 0,
    KELOFF_FORMAT_QCP = 1,
    KELOFF_FORMAT_MP4 = 2,
    KELOFF_FORMAT_AVI = 3,
    KELOFF_FORMAT_MKV = 4,
    KELOFF_FORMAT_FLV = 5,
    KELOFF_FORMAT_ASF = 6,
    KELOFF_FORMAT_RM = 7,
    KELOFF_FORMAT_AAC = 8,
    KELOFF_FORMAT_FLAC = 9,
    KELOFF_FORMAT_SUBTITLE = 10,
    KELOFF_FORMAT_COUNT = 11
};

/* "qcp", "mp4", "avi", "mkv", "flv", "asf", "rm", "aac", "flac", "sub";
 * null for others. */
KELOFF_API const char *keloff_format_name(int32_t format);
/* What the format covers, for people ("MP4, 3GP, MOV, M4A (plain and
 * fragmented)"); null for others. */
KELOFF_API const char *keloff_format_description(int32_t format);
/* The format of that name, or KELOFF_FORMAT_UNKNOWN. */
KELOFF_API int32_t keloff_format_named(const char *name);
/* Non-zero when this build reads the format. */
KELOFF_API int32_t keloff_format_readable(int32_t format);

/* The format of a file from its first bytes (4096 are enough; fewer are
 * fine) and, as a tie-breaker for formats without a signature, its
 * extension without the dot (any case; may be null). A signature wins over
 * an extension; KELOFF_FORMAT_UNKNOWN when neither tells. */
KELOFF_API int32_t keloff_detect(const uint8_t *head, size_t size, const char *extension);
/* The same over a file read through the record (open mode 0, closed
 * again): an ID3v2 tag of any length in front of AAC or FLAC is stepped
 * over. KELOFF_FORMAT_UNKNOWN also when the file cannot be opened. */
KELOFF_API int32_t keloff_detect_io(const keloff_io *io, const char *extension);

/* ---- codecs ---------------------------------------------------------------- */

enum {
    KELOFF_CODEC_UNKNOWN = 0,
    /* video */
    KELOFF_CODEC_H264 = 1,
    KELOFF_CODEC_HEVC = 2,
    KELOFF_CODEC_MPEG4 = 3, /* MPEG-4 Part 2 (also DivX, Xvid) */
    KELOFF_CODEC_H263 = 4,
    KELOFF_CODEC_VC1 = 5,
    KELOFF_CODEC_WMV = 6,   /* WMV 1, 2, 3 */
    KELOFF_CODEC_VP6 = 7,
    KELOFF_CODEC_VP8 = 8,
    KELOFF_CODEC_VP9 = 9,
    KELOFF_CODEC_AV1 = 10,
    KELOFF_CODEC_MJPEG = 11,
    KELOFF_CODEC_SORENSON = 12, /* Sorenson H.263 (FLV1) */
    KELOFF_CODEC_REALVIDEO = 13,
    KELOFF_CODEC_MPEG2 = 14,
    KELOFF_CODEC_VVC = 15,
    /* audio */
    KELOFF_CODEC_AAC = 100,
    KELOFF_CODEC_MP3 = 101,
    KELOFF_CODEC_MP2 = 102,
    KELOFF_CODEC_AC3 = 103,
    KELOFF_CODEC_EAC3 = 104,
    KELOFF_CODEC_FLAC = 105,
    KELOFF_CODEC_VORBIS = 106,
    KELOFF_CODEC_OPUS = 107,
    KELOFF_CODEC_AMR_NB = 108,
    KELOFF_CODEC_AMR_WB = 109,
    KELOFF_CODEC_QCELP = 110,
    KELOFF_CODEC_EVRC = 111,
    KELOFF_CODEC_PCM = 112,
    KELOFF_CODEC_WMA = 113,
    KELOFF_CODEC_REALAUDIO = 114,
    KELOFF_CODEC_NELLYMOSER = 115,
    KELOFF_CODEC_SPEEX = 116,
    KELOFF_CODEC_ADPCM = 117,
    KELOFF_CODEC_ALAC = 118,
    KELOFF_CODEC_AC4 = 119,
    KELOFF_CODEC_MPEGH = 120,  /* MPEG-H 3D Audio */
    /* text */
    KELOFF_CODEC_TIMED_TEXT = 200, /* 3GPP timed text (tx3g) */
    KELOFF_CODEC_SUBRIP = 201,
    KELOFF_CODEC_ASS = 202,
    KELOFF_CODEC_TEXT = 203,       /* other plain or styled text */
    KELOFF_CODEC_SAMI = 204,
    KELOFF_CODEC_TTML = 205,
    KELOFF_CODEC_MICRODVD = 206,
    KELOFF_CODEC_MPSUB = 207,
    KELOFF_CODEC_SUBVIEWER = 208,
    KELOFF_CODEC_WEBVTT = 209
};

/* "h264", "hevc", "aac", "mp3", "flac", "ac3", ...; "unknown" for others. */
KELOFF_API const char *keloff_codec_name(int32_t codec);

/* ---- files ------------------------------------------------------------------ */

typedef struct keloff_file keloff_file;

/* Fills *io with a ready-made I/O record over the file at `path`: each open
 * gets its own descriptor; mode 1 creates or truncates the file for
 * writing (unbuffered), every other mode opens it read-only with read
 * buffers of 64 KiB. The record points at `path`, which must outlive it
 * (slot 13). It keeps slot 16 for itself: keloff_file_io sets it to 0, and
 * a caller leaves it so. Each handle opened through this record as filled
 * has a buffer of its own; the handles one file of the door opens
 * (keloff_open, or keloff_open_io / keloff_open_ex given this record) share
 * up to 16 buffers between them, never more than they are handles, so that
 * bytes one stream read serve the others and an interleaved file is read
 * from the system about once. The door's file is used by one thread at a
 * time, so the shared buffers take no lock. A failed read returns -1, never
 * a short count. KELOFF_OK, or KELOFF_E_ARG for a null argument. */
KELOFF_API int32_t keloff_file_io(keloff_io *io, const char *path);

/* Opens the file at `path` with keloff_file_io, the format detected from its
 * content (the extension breaks ties). Null on failure, with the code in
 * *err when err is not null. */
KELOFF_API keloff_file *keloff_open(const char *path, int32_t *err);
/* The same through the caller's I/O record, which must outlive the file.
 * format: KELOFF_FORMAT_UNKNOWN to detect from the content (read through
 * the record), else the family to use. */
KELOFF_API keloff_file *keloff_open_io(const keloff_io *io, int32_t format, int32_t *err);
/* What a failed open knows beyond its code. */
typedef struct keloff_open_status {
    int32_t code;        /* KELOFF_OK or the KELOFF_E_* code */
    int32_t format;      /* the format detected or forced; KELOFF_FORMAT_UNKNOWN when none */
    int32_t family_code; /* the family's create code (KELOFF_OP_OPEN); 0 when the family did not fail */
} keloff_open_status;

/* Choices a family's create takes; a zeroed record (or null) gives the
 * defaults. */
typedef struct keloff_options {
    uint32_t avi_index_mode; /* AVI: 0 the whole legacy or OpenDML index, 1 none (the first movi
                                list is scanned), 2 the index for seeking only */
    float subtitle_fps;      /* MicroDVD: the frame rate until the file gives one; 0 none */
    uint32_t reserved[6];    /* zero */
} keloff_options;

/* keloff_open_io with the whole story: `extension` (without the dot, may be
 * null) breaks detection ties, `options` (may be null) reach the family's
 * create, and *status (when not null) is filled on success and failure
 * alike. */
KELOFF_API keloff_file *keloff_open_ex(const keloff_io *io, int32_t format, const char *extension,
                                       const keloff_options *options, keloff_open_status *status);
/* What is wrong with a file's structure, in a reader's terms, as a sentence
 * in text (capacity bytes, always terminated): "the file is empty"; for MP4
 * which top-level box runs past the end of the file ("the file is
 * truncated: box \"mdat\" at offset 2045 needs 28945 bytes, the file ends
 * 13000 bytes into it"). Meant for reports after a failed open or read.
 * KELOFF_OK with the sentence, KELOFF_END when it finds nothing to say,
 * KELOFF_E_IO when the file cannot be opened, KELOFF_E_ARG. */
KELOFF_API int32_t keloff_diagnose(const keloff_io *io, int32_t format, char *text, uint32_t capacity);
/* Closes every stream and frees everything; null is ignored. */
KELOFF_API void keloff_close(keloff_file *file);

/* The family's own code behind the failure of the last read, seek or index
 * call on this file, 0 when that call did not fail in the family (see
 * keloff_family_strerror). */
KELOFF_API int32_t keloff_family_code(const keloff_file *file);

typedef struct keloff_info {
    int32_t format;          /* KELOFF_FORMAT_* */
    uint32_t stream_count;
    int64_t duration;        /* 100 ns; -1 unknown */
    uint32_t region_count;   /* keloff_regions */
    uint32_t seekable;       /* keloff_seek works on some stream */
    uint32_t seek_modes;     /* bit m: the family's seek tells KELOFF_SEEK_ mode m apart; 0: it takes no mode */
    uint32_t key_index;      /* the family exports key-frame tables (see keloff_stream.keys) */
    uint32_t property_count; /* keloff_property_at */
} keloff_info;

KELOFF_API int32_t keloff_get_info(const keloff_file *file, keloff_info *info);

/* ---- streams ------------------------------------------------------------------ */

/* How a stream's key frames are known (keloff_stream.keys). */
enum {
    KELOFF_KEYS_TABLE = 0,      /* a key-frame table: keloff_index gives it */
    KELOFF_KEYS_ALL = 1,        /* every frame is a key frame; there is no table */
    KELOFF_KEYS_FRAGMENTED = 2, /* the frames are in fragments, which carry no table */
    KELOFF_KEYS_NONE = 3        /* the container keeps no table for this stream */
};

enum {
    KELOFF_FRAME_KEY = 1,          /* a key frame (random access point) */
    KELOFF_FRAME_KEY_UNKNOWN = 2,  /* the container does not tell */
    KELOFF_FRAME_PTS = 4           /* pts is the container's composition time */
};

typedef struct keloff_stream {
    uint32_t index;
    uint32_t kind;            /* KELOFF_KIND_AUDIO / _VIDEO / _TEXT / _OTHER */
    int32_t codec;            /* KELOFF_CODEC_* */
    uint32_t codec_tag;       /* the family's codec tag (FourCC, WAVE tag, family number) */
    const uint8_t *config;    /* codec configuration bytes, owned by the file; null when none */
    uint32_t config_size;
    uint32_t max_frame_size;  /* a buffer this size holds every frame; 0 when not known */
    int64_t duration;         /* 100 ns; -1 unknown */
    int64_t frame_count;      /* -1 unknown */
    uint32_t width, height;   /* video */
    uint32_t frame_rate_num;  /* video; 0 unknown */
    uint32_t frame_rate_den;
    int32_t rotation;         /* video: 0, 90, 180, 270 */
    uint32_t sample_rate;     /* audio */
    uint32_t channels;        /* audio */
    uint32_t bits_per_sample; /* uncompressed audio only; 0 otherwise */
    uint32_t bit_rate;        /* average bits per second; 0 unknown */
    int32_t profile;          /* AVC/HEVC profile_idc, AAC audio object type; -1 unknown */
    int32_t level;            /* AVC/HEVC level_idc; -1 unknown */
    uint32_t encrypted;       /* 1 when the stream's samples are protected */
    char language[4];         /* ISO 639-2 and a NUL; "" unknown */
    uint32_t keys;            /* KELOFF_KEYS_* */
    /* Protection, where the container names it (MP4 "schm" and "tenc"). */
    uint32_t encryption_scheme; /* FourCC read like codec_tag ("cenc", "cbcs", "piff"); 0 unknown */
    uint32_t has_key_id;      /* 1: key_id is the stream's default key ID */
    uint8_t key_id[16];
    /* Where presentation starts (MP4 edit lists): frames are delivered from
     * the first, and a player trims or delays them by these. */
    int64_t media_start;      /* 100 ns: decode-side media time shown first (encoder priming); 0 none */
    int64_t start_delay;      /* 100 ns: the stream starts this late (an initial empty edit); 0 none */
} keloff_stream;

KELOFF_API int32_t keloff_stream_info(keloff_file *file, uint32_t stream, keloff_stream *out);

typedef struct keloff_frame {
    uint32_t size;   /* bytes delivered, or needed (KELOFF_E_SMALL_BUFFER) */
    uint32_t flags;  /* KELOFF_FRAME_* */
    int64_t time;    /* decode time */
    int64_t end;     /* time of the frame's end (decode time + duration); -1 unknown */
    int64_t pts;     /* presentation (composition) time with KELOFF_FRAME_PTS, from the
                      * container's composition offsets (may be negative) or, for Matroska
                      * video, the block's own time where it differs from `time`; else the
                      * decode time */
} keloff_frame;

/* The next frame of `stream` into buf (capacity bytes). KELOFF_OK with the
 * frame; KELOFF_END at the stream's end; KELOFF_E_SMALL_BUFFER with
 * frame->size set when it does not fit: the frame stays the next one (a
 * null buf with capacity 0 asks for its size). */
KELOFF_API int32_t keloff_read(keloff_file *file, uint32_t stream, uint8_t *buf, uint32_t capacity,
                               keloff_frame *frame);

/* The forms H.264 and HEVC frames are handed over in (keloff_set_nal_form). */
enum {
    KELOFF_NAL_START_CODES = 0, /* each NAL unit after 00 00 00 01 (the default) */
    KELOFF_NAL_LENGTH4 = 1      /* each NAL unit after its size in 4 big-endian bytes */
};

/* This library's extension: the form the H.264/HEVC frames of `stream`
 * come in from the next keloff_read on, seeks included, until it is set
 * again. KELOFF_NAL_START_CODES is the default. KELOFF_NAL_LENGTH4 hands
 * each frame over as the container stores it, without a conversion (MP4
 * with 4-byte NAL lengths, plain or fragmented): a frame is then never
 * larger than stored (keloff_stream.max_frame_size still holds), and one
 * whose last length field is cut short is still that frame's
 * KELOFF_E_MALFORMED (the next read goes on). The configuration bytes
 * (keloff_stream.config) do not change. KELOFF_OK;
 * KELOFF_E_UNSUPPORTED when the stream is not H.264/HEVC or its container
 * does not store that form (other NAL length sizes, start-code containers
 * such as AVI, protected samples), the form staying as it was; KELOFF_E_ARG
 * for a bad file, stream or form; KELOFF_E_NOMEM, KELOFF_E_IO,
 * KELOFF_E_MALFORMED when the stream's reader, opened here if no call has
 * opened it yet, cannot be opened. */
KELOFF_API int32_t keloff_set_nal_form(keloff_file *file, uint32_t stream, uint32_t form);

/* Moves `stream` to a key frame near `time` (KELOFF_SEEK_* modes; families
 * that take no mode treat every mode as KELOFF_SEEK_AT_OR_BEFORE). *reached
 * is the time of the frame read next. */
KELOFF_API int32_t keloff_seek(keloff_file *file, uint32_t stream, int64_t time, int32_t mode, int64_t *reached);

/* The key-frame table of `stream`: *count entries (frame number, time); with
 * a null buf or too small a capacity (in entries) only *count is set and
 * KELOFF_E_SMALL_BUFFER returned for a non-null buf. KELOFF_E_UNSUPPORTED
 * when the stream has no table (every frame a key frame, audio, fragments). */
KELOFF_API int32_t keloff_index(keloff_file *file, uint32_t stream, keloff_idx *buf, uint32_t capacity,
                                uint32_t *count);

/* ---- tags and regions ------------------------------------------------------ */

/* The file's tag block (owned by the file), or null when it has none. */
KELOFF_API const keloff_tags *keloff_tags_of(const keloff_file *file);
/* The name of text slot i (0..8) for this file's family ("title", "artist",
 * "album", "genre", "album_artist", "author", "composer", "writer",
 * "lyricist", "date"), or null when the family leaves the slot unused. */
KELOFF_API const char *keloff_tag_name(const keloff_file *file, uint32_t slot);

/* The name of number slot i (0..4): "year", "track", "track_total",
 * "disc", "compilation", or the family's own word for it; null out of range. */
KELOFF_API const char *keloff_tag_number_name(const keloff_file *file, uint32_t slot);

/* Facts a family reports beyond the records above, each a name and a
 * UTF-8 value (never empty), both owned by the file: "fragment_kind",
 * "protection_header" (hex), "location", "capture_fps", "copyright", ...
 * Kind KELOFF_PROPERTY_TAG marks a tag the tag block has no slot for. */
enum {
    KELOFF_PROPERTY_FILE = 0,
    KELOFF_PROPERTY_TAG = 1
};

typedef struct keloff_property {
    const char *name;
    const char *value;
    uint32_t kind;
} keloff_property;

/* Property i (0..property_count - 1). */
KELOFF_API int32_t keloff_property_at(const keloff_file *file, uint32_t i, keloff_property *out);

/* Region i (0..region_count - 1): kind KELOFF_REGION_*, offset, size. */
KELOFF_API int32_t keloff_region_at(const keloff_file *file, uint32_t i, keloff_region *out);

KELOFF_EXTERN_C_END

#endif
