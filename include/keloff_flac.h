/* libkeloff FLAC family: native FLAC files of a fixed block size, one stream. */
#ifndef KELOFF_FLAC_H
#define KELOFF_FLAC_H

#include "keloff_core.h"

KELOFF_EXTERN_C_BEGIN

#define SFLACFD_TAG 0x464C4344u /* "DCLF" */

/* Text slots of the tag block: title, artist, album, genre, album artist,
 * author, composer, lyricist, date (UTF-8, NUL-terminated copies). */
typedef struct sflacfd_info {
    uint32_t codec;            /* 0xF1AC */
    uint32_t max_frame_size;
    uint32_t sample_rate;
    uint32_t bits_per_sample;
    uint32_t channels;
    uint32_t seekable;
    uint32_t avg_bytes_per_second;
    uint64_t total_samples;
    uint32_t min_block_size;
    uint32_t max_block_size;
    uint32_t min_frame_size;
    int64_t duration;          /* 100 ns */
    keloff_tags *tags;         /* once a VORBIS_COMMENT or PICTURE block was read */
} sflacfd_info;

/* err: -2 no memory, -4 cannot open, -5 no "fLaC", -6 variable block size,
 * -3 no frame (or the last frame cannot be found when it is needed). */
KELOFF_API void *sflacfd_create(const keloff_io *io, const int64_t *duration_in, sflacfd_info *info, int32_t *err);
KELOFF_API void sflacfd_delete(void *handle);
KELOFF_API int32_t sflacfd_get_info(void *handle, sflacfd_info *info);
/* The 42 bytes "fLaC", 00 00 00 22 and STREAMINFO. */
KELOFF_API int32_t sflacfd_get_fmt(void *handle, uint8_t *buffer, uint32_t *length);
/* One frame: 0, 1 at the end, -1 bad handle, -4 it does not fit the
 * capacity (not consumed, *length is its size), -7 longer than the maximum
 * frame size (skipped). A null buffer reports the next frame's size. */
KELOFF_API int32_t sflacfd_get_frm(void *handle, uint8_t *buffer, uint32_t capacity, uint32_t *length,
                                   int64_t *time, int64_t *end_time);
/* Interpolating seek: 0, -1 bad handle, -3 the last frame cannot be found. */
KELOFF_API int32_t sflacfd_seek(void *handle, const int64_t *target, int64_t *time_out);

/* The file access layer: the AAC one (keloff_aac.h) opened with mode 18,
 * growable with resize_buf. */
KELOFF_API int32_t sflacf_fal_create(keloff_fal *fal, const keloff_io *io, uint32_t hint);
KELOFF_API void sflacf_fal_delete(keloff_fal *fal);
KELOFF_API int32_t sflacf_fal_resize_buf(keloff_fal *fal, uint32_t need);
KELOFF_API uint32_t sflacf_fal_bytes_peek(keloff_fal *fal);

KELOFF_EXTERN_C_END

#endif
