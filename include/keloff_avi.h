/* libkeloff AVI family (AVI 1.0 and OpenDML). */
#ifndef KELOFF_AVI_H
#define KELOFF_AVI_H

#include "keloff_core.h"

KELOFF_EXTERN_C_BEGIN

typedef int32_t (*savid_compare_fn)(const void *key, const void *element, void *arg);

/* Binary search over base[0..count-1]: a matching element or null. */
KELOFF_API void *savid_bsearch(const void *base, uint32_t count, uint32_t elem_size, const void *key,
                               savid_compare_fn compare, void *arg);

/* ------------------------------------------------------------------------
 * Segmented element list (see keloff_mp4.h for the block layout). The AVI
 * flavour keys blocks by the first u64 of their first record and refreshes
 * its directory at the start of every find on a list of two or more blocks.
 * ------------------------------------------------------------------------ */
typedef struct savid_mblk_dir {
    keloff_mblk_block *block;
    uint64_t key;
} savid_mblk_dir;

typedef struct savid_mblk {
    uint32_t blocks;
    uint32_t total;
    uint32_t record_size;
    keloff_mblk_block *first;
    keloff_mblk_block *last;
    savid_mblk_dir *directory;
    uint32_t directory_size; /* entries the directory has room for */
    void *last_record;       /* the record most recently added */
} savid_mblk;

typedef struct savid_mblk_iter {
    keloff_mblk_block *block;
    uint32_t index;
} savid_mblk_iter;

/* Key of a block's first record; null means its first u64. */
typedef uint64_t (*savid_mblk_key_fn)(const void *record);

KELOFF_API int32_t savid_mblk_ctor(savid_mblk *list, uint32_t record_size);
KELOFF_API void savid_mblk_dtor(savid_mblk *list);
/* 0, or -1 when a block cannot be allocated (the list is unchanged). */
KELOFF_API int32_t savid_mblk_elem_add(savid_mblk *list, const void *record);
/* Refreshes every directory entry (growing it to twice the blocks when it
 * is too small); 0, or -1 when it cannot be allocated. */
KELOFF_API int32_t savid_mblk_update(savid_mblk *list, savid_mblk_key_fn key_fn);
/* `key` points to the uint64_t key; compare(key, record, block). */
KELOFF_API void *savid_mblk_elem_find(savid_mblk *list, const void *key, savid_compare_fn compare);
/* Record number n (from 0), or null. */
KELOFF_API void *savid_mblk_elem_nth(savid_mblk *list, uint32_t n);
KELOFF_API void *savid_mblk_elem_first(savid_mblk *list, savid_mblk_iter *iter);
KELOFF_API void *savid_mblk_elem_next(savid_mblk *list, savid_mblk_iter *iter);
KELOFF_API void *savid_mblk_data(keloff_mblk_block *block);
KELOFF_API void *savid_mblk_data_end(keloff_mblk_block *block, uint32_t record_size);
/* Sets *size to 4 + the sum over blocks of (4 + count * record_size).
 * With a null out returns 0; -8 when capacity < *size; else writes the
 * block count, then each block's count and records (native-endian u32s),
 * and returns 0. */
KELOFF_API int32_t savid_mblk_dump(savid_mblk *list, void *out, uint32_t *size, uint32_t capacity);

/* ------------------------------------------------------------------------
 * Demuxer: RIFF "AVI " files with OpenDML ("AVIX" continuations, super and
 * standard indexes). Handles: file contexts tagged "DIVA", streams "SDVA".
 * Return codes: 0 success, 1 end of stream, -2 stream not open (or already
 * open, seek failure), -3 operation not available, -4 open or I/O failure,
 * -6 chunk walk failed, -7 bad handle or argument, -8 buffer too small,
 * -10 no memory.
 * ------------------------------------------------------------------------ */
#define SAVID_TAG 0x41564944u  /* "DIVA" */
#define SAVIDS_TAG 0x41564453u /* "SDVA" */
#define SAVID_MAX_STREAMS 32
#define SAVID_MAX_REGIONS 16

enum {
    SAVID_OK = 0,
    SAVID_END = 1,
    SAVID_ERR_GENERIC = -1,
    SAVID_ERR_NOT_OPEN = -2,
    SAVID_ERR_UNAVAILABLE = -3,
    SAVID_ERR_IO = -4,
    SAVID_ERR_WALK = -6,
    SAVID_ERR_HANDLE = -7,
    SAVID_ERR_BUFFER = -8,
    SAVID_ERR_MEMORY = -10
};

/* Index modes of savid_create (a larger value is taken as 1). */
enum { SAVID_INDEX_FULL = 0, SAVID_INDEX_NONE = 1, SAVID_INDEX_SEEK_ONLY = 2 };

/* Stream types. */
enum { SAVID_TYPE_OTHER = 0, SAVID_TYPE_AUDIO = 1, SAVID_TYPE_VIDEO = 2, SAVID_TYPE_DRM = 3 };

typedef keloff_region savid_region;

typedef struct savid_info {
    uint32_t stream_count;
    uint32_t video_count;
    uint32_t audio_count;
    uint32_t drm_count;
    uint32_t stream_type[SAVID_MAX_STREAMS];
    uint32_t codec_tag[SAVID_MAX_STREAMS];
    uint64_t duration;   /* 100 ns */
    uint32_t index_caps; /* 3 with an index in use, else 1 */
    uint32_t region_count;
    savid_region regions[SAVID_MAX_REGIONS];
    keloff_tags *tags; /* INFO tags (0 title, 1 artist, 3 genre, 8 date), or null */
    uint32_t reserved;
} savid_info;

typedef struct savid_vid_info {
    uint32_t stream;
    uint32_t codec_tag;
    uint32_t buffer_size;
    uint32_t width;
    uint32_t height;
    uint32_t total_frames;
    uint32_t index_caps;
    uint32_t avg_bytes_per_sec; /* estimated; 0 when unknown */
    uint32_t fps;
    uint32_t media_type;
} savid_vid_info;

typedef struct savid_aud_info {
    uint32_t stream;
    uint32_t codec_tag;
    uint32_t buffer_size;
    uint32_t sample_rate;
    uint32_t bits_per_sample;
    uint32_t channels;
    uint32_t index_caps;
    uint32_t avg_bytes_per_sec;
    uint32_t media_type;
    uint8_t language[4]; /* "und" */
    keloff_text name;    /* strn */
} savid_aud_info;

typedef struct savid_drm_info {
    uint32_t stream;
    uint32_t codec_tag; /* "divx" */
    uint32_t buffer_size;
    uint32_t index_caps;
    uint32_t video_stream;
    uint32_t total_frames;
    uint32_t media_type;
} savid_drm_info;

/* A chunk header as handed to chunk handlers: the id (a LIST's list type),
 * the size (of a LIST: less the 4 bytes of its type), rounded up to even. */
typedef struct savid_chunk_hdr {
    uint32_t id;
    uint32_t size;
} savid_chunk_hdr;

typedef int32_t (*savid_chunk_fn)(const keloff_io *io, keloff_fh fh, void *ctx, const savid_chunk_hdr *hdr);

typedef struct savid_chunk_handler {
    uint32_t id;
    savid_chunk_fn handler;
} savid_chunk_handler;

/* Up to four chunk ids of one stream ("00dc", "00db", "01wb", "02dd"). */
typedef struct savid_chunk_ids {
    uint32_t id[4];
    uint32_t count;
} savid_chunk_ids;

/* File level. mode_ptr points to the index mode (0 full, 1 none, 2 seek-only). */
KELOFF_API void *savid_create(const keloff_io *io, const uint32_t *mode_ptr, savid_info *info_out, int32_t *err_out);
KELOFF_API void savid_delete(void *handle);
KELOFF_API int32_t savid_get_info(void *handle, savid_info *info_out);
KELOFF_API int32_t savid_get_info_vid(void *handle, uint32_t stream, savid_vid_info *out);
KELOFF_API int32_t savid_get_info_aud(void *handle, uint32_t stream, savid_aud_info *out);
KELOFF_API int32_t savid_get_info_drm(void *handle, uint32_t stream, savid_drm_info *out);
/* Codec bytes after the wave format (18) or bitmap (40) header. */
KELOFF_API int32_t savid_get_format(void *handle, uint32_t stream, uint8_t *buf, uint32_t *len_out);
/* The first video stream's strd bytes after their first 8. */
KELOFF_API int32_t savid_get_strd(void *handle, uint8_t *buf, uint32_t *len_out);
/* Snapshot of the context (flag must be non-zero); -8 when cap is short. */
/* The file record's fixed part; its information record is written with a
 * null tag pointer (a dump holds values, never an address of this process). */
KELOFF_API int32_t savid_dump(void *handle, uint8_t *buf, uint32_t flag, uint32_t cap);
/* File-level forms: the stream is opened for the call and closed again; -2
 * when it cannot be opened, except for want of memory (-10) or a failing
 * read (-4), which keep their codes. */
KELOFF_API int32_t savid_get_idx_table(void *handle, uint32_t stream, keloff_idx *buf, uint32_t cap,
                                       uint32_t *bytes_out, uint32_t *count_out);
KELOFF_API int32_t savid_get_keyfrm_avg_interval(void *handle, uint32_t stream, uint64_t *out);

/* 1 when id is a stream chunk id ("NNdc", "NNwb", ..., "ixNN"): the stream
 * number NN may be 00 to 99. */
KELOFF_API int32_t savi_is_known_fourcc(uint32_t id);
/* 0 when the chunk of the given size at the current position lies wholly
 * within the file (the position is restored), else -1. */
KELOFF_API int32_t savi_check_file_read(const keloff_io *io, keloff_fh fh, uint32_t size_lo, uint32_t size_hi);
/* The chunk walk over a sorted handler table: 1 at the end of the file or
 * when a handler stops it, negative on failure. ctx is handed to handlers. */
KELOFF_API int32_t savid_riff_parse(const keloff_io *io, keloff_fh fh, const savid_chunk_handler *table,
                                    uint32_t count, void *ctx);
/* Skips chunks not in the table and returns the first listed chunk's
 * handler result; 1 at the end of the file. */
KELOFF_API int32_t savids_riff_parse_avix(const keloff_io *io, keloff_fh fh, const savid_chunk_handler *table,
                                          uint32_t count, void *arg);
KELOFF_API int32_t savid_fcc_belongs_to_strm(uint32_t id, const savid_chunk_ids *ids);
/* Fills ids with "<digits>db" and "<digits>dc" (count 2). */
KELOFF_API void savid_fcc_vid_from_drm(savid_chunk_ids *ids, const char *digits);
KELOFF_API int32_t savid_array_find(uint32_t value, const uint32_t *array, uint32_t n);
KELOFF_API void savid_print_fourcc(uint32_t id);

/* Stream level. */
KELOFF_API void *savids_open(void *handle, uint32_t stream, int32_t *err_out);
KELOFF_API void savids_close(void *stream);
/* Next frame: 0, 1 at the end, -4 I/O, -8 when cap is below the size (the
 * frame is dropped, its size still reported). A null buf asks for the size
 * of the next frame without consuming it. */
KELOFF_API int32_t savids_get_frm(void *stream, uint8_t *buf, uint32_t cap, uint32_t *len_out, int64_t *start_out,
                                  int64_t *end_out);
KELOFF_API int32_t savids_seek(void *stream, const int64_t *time_in, int64_t *time_out, int32_t mode);
KELOFF_API int32_t savids_get_format(void *stream, uint8_t *buf, uint32_t *len_out);
KELOFF_API int32_t savids_get_info_vid(void *stream, savid_vid_info *out);
KELOFF_API int32_t savids_get_info_aud(void *stream, savid_aud_info *out);
KELOFF_API int32_t savids_get_info_drm(void *stream, savid_drm_info *out);
KELOFF_API int32_t savids_get_idx_table(void *stream, keloff_idx *buf, uint32_t cap, uint32_t *bytes_out,
                                        uint32_t *count_out);
KELOFF_API int32_t savids_get_keyfrm_avg_interval(void *stream, uint64_t *out);
/* The stream record's fixed part, then its index's; text records (the
 * stream's and the audio record's name) are written with a null text
 * pointer: a dump holds values, never an address of this process. */
KELOFF_API int32_t savids_dump(void *stream, uint8_t *buf, uint32_t *len_out, uint32_t cap);

KELOFF_EXTERN_C_END

#endif
