/* libkeloff FLAC family: native FLAC files, one stream. Fixed block size
 * streams take their times from frame numbers; variable block size streams
 * (STREAMINFO minimum and maximum block sizes differ, frames carrying their
 * first sample's number) from sample numbers. Samples of 8 to 32 bits. */
#ifndef KELOFF_FLAC_H
#define KELOFF_FLAC_H

#include "keloff_core.h"

KELOFF_EXTERN_C_BEGIN

#define SFLACFD_TAG 0x464C4344u /* "DCLF" */

/* Text slots of the tag block: title, artist, album, genre, album artist,
 * author, composer, lyricist, date (UTF-8 copies, terminated, the length
 * without the terminator). Numbers: the leading digits of a value, -1 when
 * there are none or they pass INT32_MAX. */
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

/* err: -2 no memory, -4 cannot open, or a read or position callback failed,
 * -5 no "fLaC", -3 no frame (or the last frame cannot be found when it is
 * needed). After create, -8 is the code of a read or position callback that
 * failed: bytes that stop for it are never reported as the end (1). */
KELOFF_API void *sflacfd_create(const keloff_io *io, const int64_t *duration_in, sflacfd_info *info, int32_t *err);
KELOFF_API void sflacfd_delete(void *handle);
KELOFF_API int32_t sflacfd_get_info(void *handle, sflacfd_info *info);
/* The 42 bytes "fLaC", 00 00 00 22 and STREAMINFO. */
KELOFF_API int32_t sflacfd_get_fmt(void *handle, uint8_t *buffer, uint32_t *length);
/* One frame: 0, 1 at the end, -1 bad handle, -4 it does not fit the
 * capacity (not consumed, *length is its size), -7 longer than the maximum
 * frame size (skipped), -3 a last frame cut short by the end of the file:
 * its CRC-16 fails (skipped, *length 0; never delivered). A null buffer
 * reports the next frame's size; the read after it locates nothing again.
 * -8 a callback failed. */
KELOFF_API int32_t sflacfd_get_frm(void *handle, uint8_t *buffer, uint32_t capacity, uint32_t *length,
                                   int64_t *time, int64_t *end_time);
/* Interpolating seek: 0, -1 bad handle, -3 the last frame cannot be found,
 * -8 a callback failed (the reader cannot be positioned or read). */
KELOFF_API int32_t sflacfd_seek(void *handle, const int64_t *target, int64_t *time_out);

/* Helpers of the demuxer over a created handle, working from the reader's
 * current position; -1 for a bad handle.
 * check_flac: steps over an ID3v2 tag and the "fLaC" marker: 0, -5 no marker.
 * parse_meta: walks the metadata blocks: 0, -2 no memory, -3 no STREAMINFO
 *   (a variable block size is read, not refused).
 * find_frm: the next frame, reader left at its start (nothing consumed): 0
 *   with its number (the first sample's number in a variable block size
 *   frame) and length, 1 none, -8 a callback failed.
 * find_prev_frm: the last header that passes the checks in the bytes the
 *   reader holds from here, reader left at it: 0 with its number, -3 none,
 *   -8 a callback failed. */
KELOFF_API int32_t sflacfd_check_flac(void *handle);
KELOFF_API int32_t sflacfd_parse_meta(void *handle);
KELOFF_API int32_t sflacfd_find_frm(void *handle, uint64_t *number, uint32_t *length);
KELOFF_API int32_t sflacfd_find_prev_frm(void *handle, uint64_t *number);

/* The file access layer: the AAC one (keloff_aac.h) opened with mode 18,
 * growable with resize_buf. */
KELOFF_API int32_t sflacf_fal_create(keloff_fal *fal, const keloff_io *io, uint32_t hint);
KELOFF_API void sflacf_fal_delete(keloff_fal *fal);
KELOFF_API int32_t sflacf_fal_resize_buf(keloff_fal *fal, uint32_t need);
KELOFF_API uint32_t sflacf_fal_bytes_peek(keloff_fal *fal);

KELOFF_EXTERN_C_END

#endif
