/* libkeloff FLV family. */
#ifndef KELOFF_FLV_H
#define KELOFF_FLV_H

#include "keloff_core.h"
#include "kelocmn.h"

KELOFF_EXTERN_C_BEGIN

/* ------------------------------------------------------------------------
 * FLV demuxer.
 *
 * sflvd_create opens the file (mode 0), reads the header, finds at most one
 * audio and one video stream, reads the onMetaData script tag and the codec
 * configuration of each stream from its first tags, and closes the handle.
 * Each stream opened with sflvds_open reads through its own handle (mode 6
 * for video, 2 for audio).
 *
 * Frames: AVC (and HEVC) frames are delivered with 00 00 00 01 start codes
 * in place of their length fields; a sequence-header tag met while reading
 * is delivered as a frame holding the parameter sets in that form; AAC
 * frames come without their two header bytes, other audio and video
 * without the one header byte. The AAC and AVC sequence headers that open a
 * stream are its format data (sflvd_get_format), not frames.
 *
 * Beyond the classic codec table this library reads two forms live
 * recorders use for newer codecs:
 *   - codec id 12: HEVC in the AVC packet layout (packet type, composition
 *     time, length-prefixed NAL units; the sequence header is an HEVC
 *     decoder configuration record); codec tag "hvc1".
 *   - the extended video header (bit 7 of the first body byte): frame type
 *     in bits 6..4, packet type in bits 3..0 and a FourCC: "hvc1", "avc1",
 *     "av01", "vp09". Sequence start gives the configuration bytes (HEVC
 *     and AVC as start-code parameter sets, AV1 and VP9 their
 *     configuration record as stored), coded frames (with or without a
 *     composition time) are frames, sequence end and packet types or
 *     FourCCs not known here are stepped over.
 *
 * Sample rates: the 2-bit rate code gives 5512, 11025, 22050 and 44100 Hz,
 * the rates the format defines; Speex is always 16000 Hz, MP3 and AAC take
 * theirs from their own headers. The AAC format data is the stream's
 * AudioSpecificConfig; for PCM, ADPCM, Nellymoser, Speex and MP3 it is the
 * first tag's payload, as stored.
 *
 * Seeking: the onMetaData key-frame index (filepositions, times) serves the
 * video stream; every other seek crawls tag headers from a position
 * estimated by time. time_out is the time of the frame the next
 * sflvds_get_frm delivers.
 * ------------------------------------------------------------------------ */

#define SFLVD_TAG 0x464C5646u  /* "FVLF" */
#define SFLVDS_TAG 0x464C5653u /* "SVLF" */

enum {
    SFLVD_OK = 0,
    SFLVD_END = 1,
    SFLVD_ERR_HANDLE = -1, /* bad handle, argument or state */
    SFLVD_ERR_NO_INDEX = -2,
    SFLVD_ERR_FORMAT = -3,
    SFLVD_ERR_BUFFER = -4, /* buffer too small */
    SFLVD_ERR_MEMORY = -5,
    SFLVD_ERR_OPEN = -6 /* open failure, or a callback failed (create, open, read, seek, index) */
};

/* A read callback that fails (-1) is an I/O failure (-6) wherever the
 * library stops for want of bytes, never the end of a stream (1) or a
 * file cut short (-3 for the tag reader, 1 for the read buffer). Once a
 * read callback has failed on a stream's handle, the stream reports -6
 * where it would otherwise stop at a short read. After a -6 from
 * sflvds_get_frm the frame it was reading stays next: a later call tries
 * it again. A seek that fails leaves reading where it was. */

#define SFLVD_MAX_REGIONS 16

/* File information record (432 bytes where 64-bit fields are 8-aligned). */
typedef struct sflvd_info {
    uint32_t stream_count;
    uint32_t has_audio;
    uint32_t has_video;
    uint32_t tag_type[2];  /* 8 audio, 9 video */
    uint32_t codec_tag[2];
    uint64_t duration;     /* 100 ns */
    uint32_t index_capable; /* always 1 */
    uint32_t region_count;
    keloff_region regions[SFLVD_MAX_REGIONS];
} sflvd_info;

/* The first nine words of a stream record, as sflvd_get_info_vid returns. */
typedef struct sflvd_vid_info {
    uint32_t index;
    uint32_t codec_tag;
    uint32_t max_frame_size; /* width x height x 3 / 2 */
    uint32_t width;
    uint32_t height;
    uint32_t frame_count;    /* framerate x duration of the metadata */
    uint32_t one;
    uint32_t avg_bytes_per_sec;
    uint32_t fps;
} sflvd_vid_info;

/* The first nine words of a stream record, as sflvd_get_info_aud returns. */
typedef struct sflvd_aud_info {
    uint32_t index;
    uint32_t codec_tag;
    uint32_t bytes_per_sec;
    uint32_t sample_rate;
    uint32_t bits_per_sample;
    uint32_t channels;
    uint32_t one;
    uint32_t avg_bytes_per_sec;
    uint32_t bitrate; /* MP3 only, bit/s */
} sflvd_aud_info;

/* A stream record: one per stream in the file context, copied into each
 * open stream. */
typedef struct sflvd_stream {
    uint32_t word[9];   /* sflvd_vid_info or sflvd_aud_info */
    uint32_t codec_tag;
    uint8_t tag_type;   /* 8 audio, 9 video */
    uint64_t duration;  /* 100 ns */
    uint8_t *format;    /* codec configuration bytes, owned by the record's holder */
    uint32_t format_size;
    uint64_t read_start; /* position of the first tag delivered as a frame */
    uint64_t media_start;
    uint64_t media_size;
    uint64_t end_pos;    /* the file size */
    uint32_t nal_length_size;
    uint32_t video_form; /* 0 classic, 1 codec id 12 HEVC, 2 extended header */
} sflvd_stream;

/* A tag header as read by sflvd_tag_read. */
typedef struct sflvd_tag {
    uint8_t type;        /* 8 audio, 9 video, 18 script data */
    uint32_t data_size;
    uint64_t timestamp;  /* 100 ns */
    uint32_t stream_id;
    uint64_t position;   /* of the type byte */
    uint32_t found;      /* set by sflvd_tag_next */
} sflvd_tag;

/* What onMetaData says; numbers as stored (seconds, bytes, ...). */
typedef struct sflvd_metadata {
    uint8_t has_keyframes, has_video, has_metadata, has_cue_points, can_seek_to_end;
    double duration, lasttimestamp, lastkeyframetimestamp, filesize, datasize, videocodecid, width, height,
        framerate, videodatarate, videosize, audiocodecid, audiosize, audiodatarate, audiodelay;
    uint32_t keyframe_count; /* the smaller of the two array counts */
    uint32_t filepositions_count;
    double *filepositions;
    uint32_t times_count;
    double *times;
} sflvd_metadata;

/* The in-memory read buffer: `size` bytes read once from the file. */
typedef struct sflvd_rdbuf {
    uint32_t bit; /* bit offset inside the current byte */
    uint8_t *start;
    uint8_t *cur;
    uint8_t *end;
    uint32_t size;
} sflvd_rdbuf;

/* The H.264 bit reader (over libkelocmn's reader) and its writer half. */
typedef struct sflvd_bs {
    scmn_bsr reader;
    uint8_t *start;
    uint32_t size;
    uint32_t written; /* bits written */
} sflvd_bs;

/* File level. `duration` points to a caller-known duration in 100 ns, or
 * 0 / null: take it from the metadata. */
KELOFF_API void *sflvd_create(const keloff_io *io, const uint64_t *duration, sflvd_info *info, int32_t *err);
KELOFF_API void sflvd_delete(void *handle);
KELOFF_API int32_t sflvd_get_info(void *handle, sflvd_info *info);
/* The texts onMetaData carries (this library's addition): UTF-8 strings
 * "title", "artist", "album", "genre", "author", "composer", and "date" or
 * "creationdate" (whose leading number is also the year). Owned by the
 * context; null for a bad handle. */
KELOFF_API const keloff_tags *sflvd_get_tags(void *handle);
/* What onMetaData said, as read at create (this library's addition). Owned
 * by the context; null for a bad handle. */
KELOFF_API const sflvd_metadata *sflvd_get_metadata(void *handle);
KELOFF_API int32_t sflvd_get_info_vid(void *handle, int32_t stream, sflvd_vid_info *out);
KELOFF_API int32_t sflvd_get_info_aud(void *handle, int32_t stream, sflvd_aud_info *out);
/* *len = size of the format data; buf null: size only. There is no
 * capacity argument: buf must hold the size reported. */
KELOFF_API int32_t sflvd_get_format(void *handle, int32_t stream, uint8_t *buf, uint32_t *len);
KELOFF_API int32_t sflvd_get_idx_table(void *handle, int32_t stream, keloff_idx *table, uint32_t cap, uint32_t *bytes,
                                       uint32_t *count);

/* Stream level. */
KELOFF_API void *sflvds_open(void *handle, int32_t stream, int32_t *err);
KELOFF_API void sflvds_close(void *stream);
/* 0, 1 at the end, -1 bad handle or state, -3 a frame whose NAL units do
 * not fill their tag (the frame is passed; the next call reads on), -4
 * frame larger than cap (the frame is skipped; *len tells its size), -5 no
 * memory (a sequence header frame), -6 a callback failed (*len 0). A null
 * buf asks for the size of the next frame without consuming it. */
KELOFF_API int32_t sflvds_get_frm(void *stream, uint8_t *buf, uint32_t cap, uint32_t *len, uint64_t *pts,
                                  uint64_t *next);
/* This library's addition: 1 when the frame sflvds_get_frm delivered last
 * is a key frame (every audio frame; a video frame by its tag's frame
 * type), 0 when not, -2 before the first frame, -1 for a bad handle. */
KELOFF_API int32_t sflvds_frm_is_key(void *stream);
/* This library's addition: the composition offset (100 ns, presentation
 * time less decode time) of the frame sflvds_get_frm delivered last, from
 * an AVC or HEVC tag (0 for other frames): 0, -2 before the first frame,
 * -1 for a bad handle or a null cto. */
KELOFF_API int32_t sflvds_frm_cto(void *stream, int64_t *cto);
KELOFF_API int32_t sflvds_seek(void *stream, const uint64_t *time_in, uint64_t *time_out, int32_t mode);
KELOFF_API int32_t sflvds_get_format(void *stream, uint8_t *buf, uint32_t *len);
KELOFF_API int32_t sflvds_get_info_vid(void *stream, sflvd_vid_info *out);
KELOFF_API int32_t sflvds_get_info_aud(void *stream, sflvd_aud_info *out);
KELOFF_API int32_t sflvds_get_idx_table(void *stream, keloff_idx *table, uint32_t cap, uint32_t *bytes,
                                        uint32_t *count);

/* Tag reader. sflvd_tag_read: 0, -6 (the position query or a read failed)
 * or -3 (the file ends inside the header). sflvd_tag_next: 0, -1 (no tag
 * of the type before *end or within max_tags), -3 (a header the file cuts
 * short), -6 (a callback failed); on failure the handle moves to *end. */
KELOFF_API int32_t sflvd_tag_read(const keloff_io *io, keloff_fh handle, sflvd_tag *tag);
KELOFF_API int32_t sflvd_tag_next(const keloff_io *io, keloff_fh handle, const uint64_t *start, uint32_t type,
                                  int32_t max_tags, const uint64_t *end, sflvd_tag *tag);

/* onMetaData. 0 also when the script data is broken (the record keeps
 * what was read); -6, -3, -5 when the first tag cannot be read. */
KELOFF_API int32_t sflvd_metadata_init(const keloff_io *io, keloff_fh handle, uint64_t first_tag,
                                       sflvd_metadata *metadata, uint64_t *media_start);
KELOFF_API void sflvd_metadata_deinit(sflvd_metadata *metadata);

/* Codec configuration. */
KELOFF_API int32_t sflvd_sh_init(sflvd_stream *stream, const keloff_io *io, keloff_fh handle, void *ctx,
                                 int32_t index, uint32_t *codec_out);
KELOFF_API void sflvd_sh_upd(sflvd_stream *stream, uint32_t size);
KELOFF_API int32_t sh_video_avc_dec_cfg(sflvd_stream *stream, sflvd_rdbuf *rd, uint8_t *out, uint32_t *out_len,
                                        uint32_t ignored, uint32_t *consumed);

typedef struct sflvd_h263 {
    uint32_t width;
    uint32_t height;
    uint32_t version;
    uint32_t temporal_reference;
    uint32_t picture_type;
    uint32_t deblocking;
    uint32_t quantizer;
} sflvd_h263;
KELOFF_API int32_t sflvd_h263_read(sflvd_rdbuf *rd, sflvd_h263 *out);

/* Read buffer. sflvd_rdbuf_init: 0, 1 when the file holds fewer than
 * size bytes, -6 when the read callback fails (the record is cleared on
 * both). */
KELOFF_API int32_t sflvd_rdbuf_init(sflvd_rdbuf *rd, uint8_t *buf, uint32_t size, const keloff_io *io,
                                    keloff_fh handle, int32_t clear);
KELOFF_API void sflvd_rdbuf_deinit(sflvd_rdbuf *rd);
KELOFF_API int32_t sflvd_rdbuf_read(sflvd_rdbuf *rd, void *dst, int32_t n);
KELOFF_API int32_t sflvd_rdbuf_byte(sflvd_rdbuf *rd);
KELOFF_API int32_t sflvd_rdbuf_int16(sflvd_rdbuf *rd);
KELOFF_API int32_t sflvd_rdbuf_int24(sflvd_rdbuf *rd);
KELOFF_API int64_t sflvd_rdbuf_int32(sflvd_rdbuf *rd);
KELOFF_API int32_t sflvd_rdbuf_bits(sflvd_rdbuf *rd, uint32_t n, uint32_t *out);
KELOFF_API void sflvd_rdbuf_rewind(sflvd_rdbuf *rd, int32_t n);
KELOFF_API int32_t sflvd_rdbuf_ecma_str(sflvd_rdbuf *rd, uint8_t *dst, uint32_t *len, uint32_t max);
KELOFF_API int32_t sflvd_rdbuf_eob(const sflvd_rdbuf *rd);
KELOFF_API uint8_t *sflvd_rdbuf_cur(const sflvd_rdbuf *rd);
KELOFF_API uint32_t sflvd_rdbuf_remained(const sflvd_rdbuf *rd);

/* Byte order. */
KELOFF_API void sflv_conv_reverse(void *buf, uint32_t n);
KELOFF_API void sflv_conv(void *buf, uint32_t n);
KELOFF_API void sflv_conv_u16(uint16_t *v);
KELOFF_API void sflv_conv_u24(uint32_t *v);
KELOFF_API void sflv_conv_u32(uint32_t *v);
KELOFF_API void sflv_conv_u64(uint64_t *v);
KELOFF_API void sflv_conv_buf_u16(uint16_t *v, uint32_t count);
KELOFF_API void sflv_conv_buf_u32(uint32_t *v, uint32_t count);
KELOFF_API void sflv_conv_buf_u64(uint64_t *v, uint32_t count);
KELOFF_API uint64_t sflv_conv_time(uint64_t t, uint64_t scale);

/* Allocation accounting (not used by the demuxer; one table for the whole
 * process, guarded by a lock). */
KELOFF_API void sflv_memstat_init(void);
KELOFF_API void *sflv_malloc_ext(uint32_t size, uint32_t a, uint32_t b, uint32_t c);
KELOFF_API void sflv_mfree_ext(void *p);
KELOFF_API void sflv_memstat_deinit(void);
/* Bytes and blocks recorded live now. */
KELOFF_API void sflv_memstat_totals(uint64_t *bytes, uint32_t *blocks);

/* H.264 bit reader (bits past the end read as 0) and writer. */
KELOFF_API void sflvd_bs_init(sflvd_bs *bs, uint8_t *buf, uint32_t size, int32_t clear_first);
KELOFF_API uint32_t sflvd_bs_read(sflvd_bs *bs, uint32_t n);
KELOFF_API uint32_t sflvd_bs_peek(sflvd_bs *bs, uint32_t n);
KELOFF_API uint32_t sflvd_bs_read1(sflvd_bs *bs);
KELOFF_API void sflvd_bs_read1_skip(sflvd_bs *bs);
KELOFF_API void sflvd_bs_skip(sflvd_bs *bs, uint32_t n);
KELOFF_API uint32_t sflvd_bs_peek_max(sflvd_bs *bs);
KELOFF_API uint32_t sflvd_bs_peek_clz(sflvd_bs *bs);
KELOFF_API uint32_t sflvd_bs_clz_in_code(uint32_t nibble);
KELOFF_API uint32_t sflvd_bs_read_ue(sflvd_bs *bs);
KELOFF_API int32_t sflvd_bs_read_se(sflvd_bs *bs);
KELOFF_API uint32_t sflvd_bs_read_te(sflvd_bs *bs, uint32_t range);
KELOFF_API int32_t sflvd_bs_is_more_rbsp_data(sflvd_bs *bs);
KELOFF_API void sflvd_bs_read_rbsp_trailing_bits(sflvd_bs *bs);
KELOFF_API uint32_t sflvd_bs_annexb_to_ebsp(const uint8_t *buf, uint32_t size);
KELOFF_API uint32_t sflvd_bs_ebsp_to_rbsp(uint8_t *buf, uint32_t size);
KELOFF_API void sflvd_bs_write(sflvd_bs *bs, uint32_t n, uint32_t value);
KELOFF_API void sflvd_bs_write1(sflvd_bs *bs, uint32_t bit);
KELOFF_API uint32_t sflvd_bs_bytes_written(const sflvd_bs *bs);
KELOFF_API uint64_t sflvd_bs_bits_written(const sflvd_bs *bs);


typedef int32_t (*sflvd_compare_fn)(const void *key, const void *element, void *arg);

/* Binary search over base[0..count-1]: a matching element or null. */
KELOFF_API void *sflvd_bsearch(const void *base, uint32_t count, uint32_t elem_size, const void *key,
                               sflvd_compare_fn compare, void *arg);

/* ------------------------------------------------------------------------
 * Segmented element list (see keloff_mp4.h for the block layout), with u64
 * directory keys built once by sflvd_mblk_upd_meta.
 * ------------------------------------------------------------------------ */
typedef struct sflvd_mblk_dir {
    keloff_mblk_block *block;
    uint64_t key;
} sflvd_mblk_dir;

typedef struct sflvd_mblk {
    uint32_t blocks;
    uint32_t total;
    uint32_t record_size;
    keloff_mblk_block *first;
    keloff_mblk_block *last;
    sflvd_mblk_dir *directory;
} sflvd_mblk;

typedef struct sflvd_mblk_iter {
    keloff_mblk_block *block;
    uint32_t index;
} sflvd_mblk_iter;

typedef uint64_t (*sflvd_mblk_key_fn)(const void *record);

KELOFF_API int32_t sflvd_mblk_ctor(sflvd_mblk *list, uint32_t record_size);
KELOFF_API void sflvd_mblk_dtor(sflvd_mblk *list);
/* 0, or -5 when a block cannot be allocated (the list is unchanged). */
KELOFF_API int32_t sflvd_mblk_elem_add(sflvd_mblk *list, const void *record);
/* 0; -3 when a directory exists, -5 when it cannot be allocated. */
KELOFF_API int32_t sflvd_mblk_upd_meta(sflvd_mblk *list, sflvd_mblk_key_fn key_fn);
/* `key` points to the uint64_t key; compare(key, record, block). */
KELOFF_API void *sflvd_mblk_elem_find(sflvd_mblk *list, const void *key, sflvd_compare_fn compare);
KELOFF_API void *sflvd_mblk_elem_nth(sflvd_mblk *list, uint32_t n);
KELOFF_API void *sflvd_mblk_elem_first(sflvd_mblk *list, sflvd_mblk_iter *iter);
KELOFF_API void *sflvd_mblk_elem_next(sflvd_mblk *list, sflvd_mblk_iter *iter);
KELOFF_API void *sflvd_mblk_data(keloff_mblk_block *block);
KELOFF_API void *sflvd_mblk_data_end(keloff_mblk_block *block, uint32_t record_size);
KELOFF_API uint32_t sflvd_mblk_elem_cnt(const sflvd_mblk *list);

KELOFF_EXTERN_C_END

#endif
