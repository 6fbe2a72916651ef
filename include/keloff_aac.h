/* libkeloff AAC family: ADTS and ADIF files, one stream. */
#ifndef KELOFF_AAC_H
#define KELOFF_AAC_H

#include "keloff_core.h"

KELOFF_EXTERN_C_BEGIN

#define SAACFD_TAG 0x53414344u /* "DCAS" */

enum { SAACFD_ADIF = 0, SAACFD_ADTS = 1 };

typedef struct saacfd_info {
    uint32_t codec;             /* 255 */
    uint32_t format;            /* SAACFD_ADTS or SAACFD_ADIF */
    uint32_t buffer_size;       /* 4608 */
    uint32_t sample_rate;
    uint32_t bits_per_sample;   /* 16 */
    uint32_t channels;          /* ADTS: 8 for configuration 7; ADIF: the channels the program
                                   configuration describes (pairs 2, single and LFE 1) */
    uint32_t seekable;
    uint32_t avg_bytes_per_second;
    uint32_t variable_rate;
    int64_t duration;           /* 100 ns */
} saacfd_info;

/* The input of the pre-parser: the raw data block's bytes. */
typedef struct saacfd_saacd_input {
    const uint8_t *data;
    uint32_t size;
} saacfd_saacd_input;

/* One raw_data_block: 0 with its length in bytes and its channel count;
 * -2 no memory, -3 unsupported (more than 6 channels, ms_mask_present 3,
 * prediction), -5 no channel or a bad band count, -9 the block runs past
 * the bytes given. */
KELOFF_API int32_t saacfd_saacd_pre(uint32_t sample_rate, const saacfd_saacd_input *input, uint32_t *block_length,
                                    uint32_t *channels);

/* duration_in: 0 scan the file, -1 estimate from 1000 frames, -2 none (not
 * seekable), anything else is reported as the duration. err: -1 no memory,
 * -4 cannot open, or a read or position callback failed, -3 no frame found.
 * After create, -7 is the code of a read or position callback that failed:
 * bytes that stop for it are never reported as the end (1). */
KELOFF_API void *saacfd_create(const keloff_io *io, const int64_t *duration_in, saacfd_info *info, int32_t *err);
KELOFF_API void saacfd_delete(void *handle);
/* The 2-byte AudioSpecificConfig: 0 (a null buffer only reports the length
 * 2), -2 bad handle or a capacity without a buffer, -4 a buffer of fewer
 * than 2 bytes (nothing written), -6 a sample rate without an index. */
KELOFF_API int32_t saacfd_get_fmt(void *handle, uint8_t *buffer, uint32_t capacity, uint32_t *length);
/* One frame without its ADTS header (or one ADIF block): 0, 1 at the end,
 * -2 bad handle, -3 an ADTS payload of 4608 bytes or more, -4 the frame
 * does not fit the capacity (not consumed; *length is what it needs),
 * -6 unknown format, -7 a callback failed. A null buffer reports the next
 * frame's size. */
KELOFF_API int32_t saacfd_get_frm(void *handle, uint8_t *buffer, uint32_t capacity, uint32_t *length,
                                  int64_t *time, int64_t *end_time);
/* 0, 1 the end was reached, -2 bad handle or null target, -6 an ADIF block
 * rejected (reader back at the first block, time 0), -7 a callback failed
 * (the reader could not be positioned or read). */
KELOFF_API int32_t saacfd_seek(void *handle, const int64_t *target, int64_t *time_out);
/* Reader to *position, current time *time: 0, -2 bad handle or pointer, -7
 * the position inside the file could not be reached (a callback failed). */
KELOFF_API int32_t saacfd_time_seek(void *handle, const int64_t *time, const int64_t *position);
KELOFF_API int32_t saacfd_frequency_index(uint32_t rate);

/* The fields of an ADTS header. */
typedef struct saacfd_adts {
    uint32_t profile;        /* object type - 1 */
    uint32_t sf_index;
    uint32_t channel_config;
    uint32_t frame_length;   /* header included */
    uint32_t buffer_fullness;
    uint32_t header_size;    /* 7, or 9 with a CRC */
} saacfd_adts;

/* Helpers of the demuxer, over its handle. */
/* Format detection from the start of the file: 1 ADTS, 0 ADIF, -3 none,
 * -7 a callback failed. */
KELOFF_API int32_t saacfd_seek_frm0(void *handle);
/* The next valid ADTS frame from the read position: 0 (reader at it), 1 at
 * the end, -7 a callback failed. */
KELOFF_API int32_t saacfd_seek_frm(void *handle, saacfd_adts *header);
/* The ADTS header at the read position: 0, or -3 when it is not valid. */
KELOFF_API int32_t saacfd_parse_adts(void *handle, saacfd_adts *header);
/* Adds the index entry {time, position}: 0, or -1 when no block could be had. */
KELOFF_API int32_t saacfd_add_idx(void *handle, int64_t time, int64_t position);
/* Copies the information record found at creation. */
KELOFF_API int32_t saacfd_get_info(void *handle, saacfd_info *info);

/* The tags of the ID3v2 tag in front of the first frame, as this library's
 * own extension: null for a bad handle or when the file has none. Text
 * slots: 0 title, 1 artist, 2 album, 3 genre, 4 album artist, 6 composer,
 * 8 date (in the tag's own text code, the length without terminators);
 * numbers as in keloff_core.h (year, track, track total, disc,
 * compilation; -1 unknown); APIC pictures. Valid until saacfd_delete. */
KELOFF_API const keloff_tags *saacfd_get_tags(void *handle);

/* The file access layer (a caller-owned record). create: 0, 1 nothing
 * could be read, -4 open failed, -1 no memory. */
KELOFF_API int32_t saacf_fal_create(keloff_fal *fal, const keloff_io *io, uint32_t hint);
KELOFF_API void saacf_fal_delete(keloff_fal *fal);
KELOFF_API uint8_t saacf_fal_peek1(keloff_fal *fal, uint32_t i);
KELOFF_API uint8_t saacf_fal_read1(keloff_fal *fal);
KELOFF_API uint32_t saacf_fal_peek4(keloff_fal *fal, uint32_t i);
KELOFF_API uint32_t saacf_fal_read4(keloff_fal *fal);
KELOFF_API uint32_t saacf_fal_read(keloff_fal *fal, void *dst, uint32_t n);
KELOFF_API uint32_t saacf_fal_peek(keloff_fal *fal, void *dst, uint32_t n);
KELOFF_API int32_t saacf_fal_skip(keloff_fal *fal, uint32_t n);
KELOFF_API int32_t saacf_fal_getpos(keloff_fal *fal, int64_t *pos);
KELOFF_API int32_t saacf_fal_setpos(keloff_fal *fal, int64_t pos);
KELOFF_API int32_t saacf_fal_setpos_wo_align(keloff_fal *fal, int64_t pos);
KELOFF_API int32_t saacf_fal_getsize(keloff_fal *fal, int64_t *size);

KELOFF_EXTERN_C_END

#endif
