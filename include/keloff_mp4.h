/* libkeloff MP4 family (MP4/3GP/MOV, plain and fragmented). */
#ifndef KELOFF_MP4_H
#define KELOFF_MP4_H

#include "keloff_core.h"

KELOFF_EXTERN_C_BEGIN

/* compare(key, element, ctx): negative, 0 or positive as the key sorts
 * before, equal to or after the element. */
typedef int32_t (*smp4f_compare_fn)(const void *key, const void *element, void *ctx);

/* Binary search over base[0..count-1], each `size` bytes: a matching
 * element (any one among equals) or null. */
KELOFF_API void *smp4f_bsearch(const void *base, uint32_t count, uint32_t size, const void *key,
                               smp4f_compare_fn compare, void *ctx);

/* ------------------------------------------------------------------------
 * Segmented element list: fixed-size records in 4096-byte blocks that
 * never move; (4096 - sizeof(keloff_mblk_block)) / record_size records per
 * block. The directory (one {block, key of its first record} entry per
 * block) is built once by smp4f_mblk_upd_meta after the last append and is
 * not kept up to date by later appends.
 * ------------------------------------------------------------------------ */
typedef struct smp4f_mblk_dir {
    keloff_mblk_block *block;
    uint32_t key;
} smp4f_mblk_dir;

typedef struct smp4f_mblk {
    uint32_t blocks;
    uint32_t total;
    uint32_t record_size;
    keloff_mblk_block *first;
    keloff_mblk_block *last; /* receives the next record */
    smp4f_mblk_dir *directory;
} smp4f_mblk;

typedef struct smp4f_mblk_iter {
    keloff_mblk_block *block;
    uint32_t index;
    void *record;
} smp4f_mblk_iter;

/* Key of a block's first record, for the directory. */
typedef uint32_t (*smp4f_mblk_key_fn)(const void *record);
/* Receives `size` bytes of records; returns how many it wrote. */
typedef uint32_t (*smp4f_mblk_write_fn)(void *ctx, const void *data, uint32_t size);

KELOFF_API int32_t smp4f_mblk_ctor(smp4f_mblk *list, uint32_t record_size);
KELOFF_API void smp4f_mblk_dtor(smp4f_mblk *list);
/* 0, or -1 when a block cannot be allocated (the list is unchanged). */
KELOFF_API int32_t smp4f_mblk_elem_add(smp4f_mblk *list, const void *record);
/* 0; -1 when a directory exists or cannot be allocated. Fewer than two
 * blocks: nothing is built. */
KELOFF_API int32_t smp4f_mblk_upd_meta(smp4f_mblk *list, smp4f_mblk_key_fn key_fn);
/* `key` points to the uint32_t key the directory is searched with; it is
 * passed unchanged to compare(key, record, block) inside the block found.
 * Without a directory only the first block is searched. */
KELOFF_API void *smp4f_mblk_elem_find(smp4f_mblk *list, const void *key, smp4f_compare_fn compare);
KELOFF_API void *smp4f_mblk_elem_first(smp4f_mblk *list, smp4f_mblk_iter *iter);
KELOFF_API void *smp4f_mblk_elem_next(smp4f_mblk *list, smp4f_mblk_iter *iter);
KELOFF_API void *smp4f_mblk_elem_last(smp4f_mblk *list, smp4f_mblk_iter *iter);
KELOFF_API void *smp4f_mblk_elem_prev(smp4f_mblk *list, smp4f_mblk_iter *iter);
/* Streams each block's records to write_fn; returns the records written,
 * stopping after a block that was not written whole. */
KELOFF_API uint32_t smp4f_mblk_dump(smp4f_mblk *list, smp4f_mblk_write_fn write_fn, void *ctx);
KELOFF_API uint64_t smp4f_mblk_datasize(const smp4f_mblk *list);

/* ------------------------------------------------------------------------
 * Demuxer
 * ------------------------------------------------------------------------ */
#define SMP4FD_TAG 0x4D503446u  /* "F4PM": file context */
#define SMP4FDS_TAG 0x4D503453u /* "S4PM": stream context */
#define SMP4FD_MAX_TRACKS 32
#define SMP4FD_MAX_REGIONS 16

/* Stream kinds of smp4fd_info.stream_type. */
enum { SMP4FD_OTHER = 0, SMP4FD_AUDIO = 1, SMP4FD_VIDEO = 2, SMP4FD_TEXT = 3 };

/* The PIFF protection header as the information record points to it. */
typedef struct smp4fd_protection {
    uint32_t size;
    uint8_t *data;
} smp4fd_protection;

typedef struct smp4fd_info {
    uint32_t stream_count;
    uint32_t video_count;
    uint32_t audio_count;
    uint32_t text_count;
    uint32_t stream_type[SMP4FD_MAX_TRACKS]; /* SMP4FD_VIDEO, _AUDIO, _TEXT, _OTHER */
    uint32_t codec_tag[SMP4FD_MAX_TRACKS];   /* FourCC, or 255 (AAC) / 85 (MP3) */
    uint64_t duration;                       /* 100 ns; 0 when unknown (no header states it
                                              * and no fragment index or "mehd" gives it) */
    uint32_t index_caps;                     /* 1: every video track can seek by key frame */
    smp4fd_protection *protection;           /* PIFF protection header, or null */
    uint32_t region_count;
    keloff_region regions[SMP4FD_MAX_REGIONS]; /* kind 2 "stbl" of a track, 0 "mdat" */
    keloff_tags *tags;                         /* the tag block when there is metadata, else null */
    uint32_t fragment_kind;                    /* 0 none, 1 PIFF, 2 DASH */
} smp4fd_info;

/* Per-track information records (smp4fd_get_info_vid/aud/txt). */
typedef struct smp4fd_vid_info {
    uint32_t track;
    uint32_t codec;
    uint32_t buffer_size;   /* bytes a frame plus configuration may need */
    uint32_t width;
    uint32_t height;
    uint32_t frame_count;
    uint32_t depth;
    uint32_t has_sync_table;
    uint32_t avg_bytes_per_second;
    uint32_t frames_per_second;
    uint32_t media_type;    /* SCMN_MT_* */
    uint32_t rotation;      /* 0, 90, 180, 270 */
} smp4fd_vid_info;

typedef struct smp4fd_aud_info {
    uint32_t track;
    uint32_t codec;
    uint32_t buffer_size;
    uint32_t sample_rate;
    uint32_t bits_per_sample;
    uint32_t channels;
    uint32_t one;           /* always 1 */
    uint32_t avg_bytes_per_second;
    uint32_t audio_object_type; /* AAC only, else 0 */
    uint32_t media_type;
    char language[4];       /* ISO 639-2/T and a NUL */
    uint32_t name_code;     /* 703: name is UTF-8 */
    uint32_t name_length;   /* including the NUL */
    const char *name;
    uint32_t reserved;
} smp4fd_aud_info;

typedef struct smp4fd_txt_info {
    uint32_t track;
    uint32_t codec;
    uint32_t one;
    uint32_t media_type;
    char language[4];
    uint32_t name_code;
    uint32_t name_length;
    const char *name;
    uint32_t reserved;
} smp4fd_txt_info;

/* Codes of the demuxer. */
enum {
    SMP4FD_OK = 0,
    SMP4FD_END = 1,
    SMP4FD_ERR = -1,         /* bad handle or argument, read failure */
    SMP4FD_ERR_WALK = -2,    /* create: the box walk failed; open: bad track */
    SMP4FD_ERR_NAL = -3,     /* a NAL length field with nothing after it */
    SMP4FD_ERR_BUFFER = -4,  /* the frame does not fit (it is consumed) */
    SMP4FD_ERR_MEMORY = -5,
    SMP4FD_ERR_OPEN = -6     /* create: the file cannot be opened; reading: a read or position
                              * callback failed */
};

/* Opens, walks and closes the file; streams open their own handles later.
 * `option` is ignored. *err: 0, -6, -5 or -2. */
KELOFF_API void *smp4fd_create(const keloff_io *io, const void *option, smp4fd_info *info, int32_t *err);
KELOFF_API void smp4fd_delete(void *file);

KELOFF_API int32_t smp4fd_get_info_vid(void *file, int32_t track, smp4fd_vid_info *out);
KELOFF_API int32_t smp4fd_get_info_aud(void *file, int32_t track, smp4fd_aud_info *out);
KELOFF_API int32_t smp4fd_get_info_txt(void *file, int32_t track, smp4fd_txt_info *out);
/* *size = configuration length + stereo SEI length; with a buffer, both
 * are copied into it (size it with a first call with a null buffer). */
KELOFF_API int32_t smp4fd_get_format(void *file, int32_t track, uint8_t *buf, uint32_t *size);
/* Key-frame index records, one per sync sample. 0; -2 not video or no sync
 * table; -4 capacity < *bytes; -1 bad handle. A null buf gives sizes only. */
KELOFF_API int32_t smp4fd_get_idx_table(void *file, int32_t track, keloff_idx *buf, uint32_t capacity,
                                        uint32_t *bytes, uint32_t *count);

/* A stream over one track, with its own handles. *err: 0, -5 or -2. */
KELOFF_API void *smp4fds_open(void *file, int32_t track, int32_t *err);
KELOFF_API void smp4fds_close(void *stream);
/* One sample in decode order. 0, 1 end, -4 too small (consumed, *size is
 * what it needed), -1 bad handle or the sample's bytes are not in the file,
 * -3 a bad NAL length (the sample is passed over), -6 a read or position
 * callback failed (never reported as the end; a sample whose NAL units were
 * being converted is passed over, any other stays next).
 * A null buf reports the size of the next frame without consuming it. */
KELOFF_API int32_t smp4fds_get_frm(void *stream, uint8_t *buf, uint32_t capacity, uint32_t *size,
                                   int64_t *time, int64_t *end_time);
/* This library's extension: smp4fds_get_frm, but a frame that does not fit
 * stays next: -4 with *size (and the times) of the frame, which the next
 * call delivers; a null buf asks for the size the same way. So one call
 * reads a frame that fits: AVC/HEVC samples are read whole and their NAL
 * lengths turned into start codes in the buffer (their lengths are read
 * ahead only for a buffer smaller than the sample as stored). Other results
 * as smp4fds_get_frm (a bad NAL length: -3, the sample passed over). */
KELOFF_API int32_t smp4fds_get_frm_keep(void *stream, uint8_t *buf, uint32_t capacity, uint32_t *size,
                                        int64_t *time, int64_t *end_time);
/* This library's extension: with `stored` non-zero, the AVC/HEVC samples
 * smp4fds_get_frm and smp4fds_get_frm_keep deliver from the next call on
 * are as the file stores them: each NAL unit after its big-endian length
 * of *length_size (1..4) bytes, not after a start code; 0 turns the
 * conversion back on. A sample whose last length field is cut short is
 * still -3 (passed over), as the conversion would refuse it; other
 * lengths are not changed. 0 (*length_size set when not null); -1 bad
 * handle; -2 the track has no NAL lengths, or its samples are protected
 * (their subsample maps describe the converted form). */
KELOFF_API int32_t smp4fds_set_nal_stored(void *stream, int32_t stored, uint32_t *length_size);
KELOFF_API int32_t smp4fds_get_info_vid(void *stream, smp4fd_vid_info *out);
KELOFF_API int32_t smp4fds_get_info_aud(void *stream, smp4fd_aud_info *out);
KELOFF_API int32_t smp4fds_get_info_txt(void *stream, smp4fd_txt_info *out);
KELOFF_API int32_t smp4fds_get_format(void *stream, uint8_t *buf, uint32_t *size);
KELOFF_API int32_t smp4fds_get_idx_table(void *stream, keloff_idx *buf, uint32_t capacity, uint32_t *bytes,
                                         uint32_t *count);
/* Seeks to a sync sample; the next get_frm returns it. time_in (100 ns) may
 * be null for modes 1 and 2 (step to the next / previous sync sample).
 * Modes: 0 at or before, 1 after, 2 restart (with a time) or back one,
 * 3 nearest. 0 done (*time_out = the sample's decode time), 1 no sync
 * sample to step to, -1 bad handle/mode/time, -3 the search failed (the
 * stream is then at its end; a mode 2 seek with a time restarts it). */
KELOFF_API int32_t smp4fds_seek(void *stream, const uint64_t *time_in, uint64_t *time_out, int32_t mode);
/* Decode time (100 ns) of sample n (0-based). */
KELOFF_API int32_t smp4fds_stts_gettime(void *stream, uint32_t sample, int64_t *time);
/* Extension of this library: the composition offset of the frame the last
 * smp4fds_get_frm delivered (code 0), in 100 ns: its presentation time is
 * the decode time plus *offset, which may be negative (the "ctts" entry, or
 * the fragment's "trun" entry; signed 32-bit ticks in either version).
 * 0 done; 1 the track has no composition offsets (so far, for fragments:
 * every presentation time is the decode time), *offset = 0; -1 bad handle
 * or argument, or no frame delivered since the open or the last seek.
 * Samples past a "ctts" shorter than the track have offset 0. */
KELOFF_API int32_t smp4fds_get_cto(void *stream, int64_t *offset);

/* This library's extension: the number of samples of a track, those in its
 * sample tables and, when fragments follow (or hold every sample), those
 * in every fragment, from their headers: smp4fd_create counts them as its
 * walk passes each "moof" (so this reads nothing, unless that walk stopped
 * before the end of the file: the fragments are then walked again). 0; -1
 * bad handle, track or argument; -2 a fragment header larger than 16 MiB;
 * -5 no memory; -6 a read or position callback failed. */
KELOFF_API int32_t smp4fd_get_frame_count(void *file, int32_t track, uint64_t *count);

/* This library's extension: the key flag of the frame just delivered by
 * smp4fds_get_frm: *key 1 for a sync sample, else 0. From the sync table
 * for samples in the tables (every sample without one); in fragments from
 * the sample's flags (per sample, the run's first-sample flags, the
 * fragment's default, the track's "trex" default) and "sdtp" where it
 * says whether the sample depends on others. 0; 1 when it cannot be told
 * (nothing delivered since the open or a seek, or a sync table out of
 * order); -1 bad handle or argument. */
KELOFF_API int32_t smp4fds_get_key(void *stream, int32_t *key);

/* This library's extension: where a track's presentation starts, from its
 * edit list ("elst"). Frames are still delivered from the first sample. */
typedef struct smp4fd_edit {
    int64_t media_start; /* 100 ns: media time of the first edit that shows media (frames
                          * before it are not presented: encoder priming, a cut); 0 none */
    int64_t delay;       /* 100 ns: initial empty edits (the track starts this late) */
} smp4fd_edit;
/* 0 with *out; 1 when the track has no edit that shows media (*out zero);
 * -1 bad handle, track or argument. */
KELOFF_API int32_t smp4fd_get_edit(void *file, int32_t track, smp4fd_edit *out);

/* This library's extension: a protected track's scheme and default key. */
typedef struct smp4fd_encryption {
    uint32_t scheme;         /* "schm" scheme type as a FourCC read little-endian like codec
                              * tags ("cenc", "cbcs", "cens", "cbc1", "piff"); 0 when not given */
    uint32_t scheme_version; /* as stored (0x00010000 is version 1.0) */
    uint32_t has_key;        /* 1: "tenc" (or the PIFF track encryption box) gave the fields below */
    uint32_t iv_size;        /* default per-sample IV size in bytes (0: a constant IV) */
    uint8_t key_id[16];      /* default key ID */
} smp4fd_encryption;
/* 0 with *out; 1 when the track is not protected (*out zero); -1 bad
 * handle, track or argument. */
KELOFF_API int32_t smp4fd_get_encryption(void *file, int32_t track, smp4fd_encryption *out);

/* Byte-order helpers: reverse 2, 4 or 8 bytes in place; _with_i reverses a
 * field of 2, 3 or 4 bytes and leaves other widths; _buf_ every element. */
KELOFF_API void smp4f_conv_u16(void *p);
KELOFF_API void smp4f_conv_u32(void *p);
KELOFF_API void smp4f_conv_u64(void *p);
KELOFF_API void smp4f_conv_u32_with_i(void *p, uint32_t width);
KELOFF_API void smp4f_conv_buf_u16(void *p, uint32_t count);
KELOFF_API void smp4f_conv_buf_u32(void *p, uint32_t count);
KELOFF_API void smp4f_conv_buf_u64(void *p, uint32_t count);
/* value x 10,000,000 / timescale with a 128-bit intermediate (saturating). */
KELOFF_API uint64_t smp4f_conv_time(uint64_t value, uint64_t timescale);

/* The box handler table (66 entries, sorted by the little-endian type) and
 * the container list (10 types). */
typedef struct smp4fd_handler_entry {
    uint32_t type;
    uint32_t full_box;
    uint32_t skip_rest;
    void (*handler)(void); /* internal signature; null: the box is only descended into */
} smp4fd_handler_entry;
KELOFF_API const smp4fd_handler_entry *smp4fd_handlers(void);
KELOFF_API uint32_t smp4fd_handlers_cnt(void);
KELOFF_API const uint32_t *smp4fd_handlers_containr_fcc(void);
KELOFF_API uint32_t smp4fd_handlers_containr_fcc_cnt(void);
KELOFF_API int32_t smp4fd_search_fcc(uint32_t type, const uint32_t *list, uint32_t count);

/* A sample table read through its own file handle and a window of 1 KiB
 * (the stream's "stts", "stsc", "stco"/"co64", "stsz", "ctts" readers):
 * `count` entries of `entry_size` bytes (4 to 1024, a multiple of 4) from
 * file offset `pos`. The cursor record is the caller's; its contents are
 * the library's. */
typedef struct smp4fds_tbl_desc {
    uint32_t count;
    uint64_t pos;
    uint32_t entry_size;
} smp4fds_tbl_desc;
typedef struct smp4fds_tbl_cursor {
    uint64_t opaque[168];
} smp4fds_tbl_cursor;
/* 0, -1 (the handle cannot be opened, the first window cannot be read, a
 * bad entry size or argument). */
KELOFF_API int32_t smp4fds_tbl_open(smp4fds_tbl_cursor *cursor, const keloff_io *io,
                                    const smp4fds_tbl_desc *descriptor);
/* 0 when entry n exists, else -1 (reads in any order are correct). */
KELOFF_API int32_t smp4fds_tbl_seek(smp4fds_tbl_cursor *cursor, uint32_t n);
/* Entry n as host-order u32 words (entry_size / 4 of them): 0, 1 no entry
 * n, -1 a failed read. */
KELOFF_API int32_t smp4fds_tbl_read(smp4fds_tbl_cursor *cursor, uint32_t *out, uint32_t n);
KELOFF_API void smp4fds_tbl_close(smp4fds_tbl_cursor *cursor);

/* The sample of `size` bytes at the file position with its NAL lengths
 * (length_size 1..4 bytes) turned into 00 00 00 01 start codes, into buf
 * (a null buf only counts). 0 (*out bytes; the position at the sample's
 * end, or back at its start when only counting); -3 a length field with
 * nothing after it or a bad length size, -6 a short read or failed seek
 * (*out 0, the position at the sample's end: it is skipped); -4 the output
 * exceeds capacity (with a buffer; *out the bytes it needs, the position at
 * the sample's end). */
KELOFF_API int32_t smp4fd_h264_frm_read(const keloff_io *io, keloff_fh file, uint8_t *buf, uint32_t size,
                                        uint32_t capacity, uint32_t length_size, uint32_t *out);

/* In-memory reader over a box payload: payloads of up to 512 bytes live in
 * the inline buffer, longer ones in a heap block of exactly their size. */
typedef struct smp4fd_rdbuf {
    uint32_t bit;         /* bit offset within the current byte, 0..7 */
    uint8_t *data;
    uint8_t *cursor;
    uint8_t *end;
    uint8_t inline_buf[512];
    uint32_t capacity;
} smp4fd_rdbuf;

/* Reads size bytes from the file: 0, -5 no memory, 1 short read (the record
 * is left cleared). clear: zero the record first. */
KELOFF_API int32_t smp4fd_rdbuf_init(smp4fd_rdbuf *buf, uint32_t size, const keloff_io *io, keloff_fh file,
                                     int32_t clear);
KELOFF_API int32_t smp4fd_rdbuf_meminit(smp4fd_rdbuf *buf, uint32_t size, const void *data);
KELOFF_API void smp4fd_rdbuf_deinit(smp4fd_rdbuf *buf);
KELOFF_API int32_t smp4fd_rdbuf_eob(const smp4fd_rdbuf *buf);
/* -1 when fewer than n bytes remain; a null dest only skips. */
KELOFF_API int32_t smp4fd_rdbuf_read(smp4fd_rdbuf *buf, void *dest, uint32_t n);
/* Big-endian values, -1 at the end. */
KELOFF_API int32_t smp4fd_rdbuf_byte(smp4fd_rdbuf *buf);
KELOFF_API int32_t smp4fd_rdbuf_int16(smp4fd_rdbuf *buf);
KELOFF_API int32_t smp4fd_rdbuf_int24(smp4fd_rdbuf *buf);
KELOFF_API int64_t smp4fd_rdbuf_int32(smp4fd_rdbuf *buf);
/* n (1..32) bits, most significant first, from the bit offset; -1 when they
 * run past the end. The cursor stays on the byte holding the next bit. */
KELOFF_API int32_t smp4fd_rdbuf_bits(smp4fd_rdbuf *buf, uint32_t n, uint32_t *out);

/* ------------------------------------------------------------------------
 * Metadata tags. Text slots of keloff_tags: 0 title, 1 artist, 2 album,
 * 3 genre, 4 album artist, 5 unused, 6 composer, 7 writer, 8 creation date
 * ("YYYY MM DD" from "mvhd"). Texts are copies followed by two zero
 * bytes that their length does not count. Numbers: year, track number,
 * track total, disc number, compilation (-1 when absent).
 * ------------------------------------------------------------------------ */

/* Vendor recording tags of an "smta" box. */
typedef struct smp4fd_qortag {
    uint32_t swtr;
    uint32_t saut;
    uint64_t scid;
    uint32_t saut_low;      /* the "saut" list's last entry below 256 */
    uint32_t saut_high_low; /* low byte of the last entry whose high byte is 1 */
    uint32_t srfr;
    uint64_t sclk;
    uint64_t creation_ms;   /* "mvhd" creation time, ms since 1970 */
} smp4fd_qortag;

KELOFF_API int32_t smp4fd_get_tags(void *file);
KELOFF_API int32_t smp4fd_parse_id3v2(void *file, const uint8_t *data, uint32_t size);
KELOFF_API int32_t smp4fd_get_qortags(void *file, const uint8_t *data, uint32_t size);
KELOFF_API int32_t smp4fd_get_info_qortag(void *file, smp4fd_qortag *out);
/* *size = the kept "udta" payload size; with a buffer, the payload. */
KELOFF_API int32_t smp4fd_get_udta(void *file, uint8_t *buf, uint32_t *size);
/* The "com.android.capture.fps" value (32-bit float bits, host order) and
 * the "\xA9xyz" location text; -1 when the file has none. */
KELOFF_API int32_t smp4fd_get_capture_fps(void *file, uint32_t *raw_float);
KELOFF_API int32_t smp4fd_get_location(void *file, keloff_text *out);
/* Seconds since 1904 as "%Y %m %d" (UTC) in 32 bytes (unchanged when the
 * time cannot be converted), and as milliseconds since 1970. */
KELOFF_API void smp4f_conv_date(uint64_t seconds_since_1904, char out[32]);
KELOFF_API uint64_t smp4f_conv_date_1970utc(uint64_t seconds_since_1904);

KELOFF_EXTERN_C_END

#endif
