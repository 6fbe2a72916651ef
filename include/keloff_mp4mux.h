/* libkeloff MP4 muxer: up to 8 tracks of H.263, AVC, MPEG-4 Visual, AAC,
 * MP3, EVRC, QCELP, AMR-NB and AMR-WB written front to back through the
 * caller I/O record ("ftyp", "wide", "mdat" with the media in chunks, then
 * "moov" at the end). The file is complete only after smp4fm_delete. */
#ifndef KELOFF_MP4MUX_H
#define KELOFF_MP4MUX_H

#include "keloff_core.h"

KELOFF_EXTERN_C_BEGIN

#define SMP4FM_TAG 0x4D50344Du  /* "M4PM": muxer */
#define SMP4FMS_TAG 0x4D503453u /* "S4PM": track, after its index word */
#define SMP4FM_MAX_TRACKS 8

/* Codes. */
enum {
    SMP4FM_OK = 0,
    SMP4FM_ERR_HANDLE = -1,
    SMP4FM_ERR = -2,        /* create failed; put_frm: null time, a malformed AVC frame */
    SMP4FM_ERR_SIZE = -4,   /* frame larger than the chunk buffer */
    SMP4FM_ERR_MEMORY = -5, /* a sample list could not grow */
    SMP4FM_ERR_WRITE = -6   /* a chunk could not be written */
};

/* Options of smp4fm_create (may be null: the default "ftyp" isom/mp41). */
typedef struct smp4fm_options {
    uint32_t custom_ftyp;      /* 0: the default "ftyp" */
    uint32_t major_brand;      /* FourCC as stored */
    uint32_t minor_version;
    uint32_t brands[8];        /* compatible brands */
    uint32_t brand_count;
    uint32_t rotation;         /* 0, 90, 180, 270: the video tracks' matrix */
} smp4fm_options;

/* Stream description (the words of the description record, by name).
 * Video: width, height, depth >= 1, frame_rate >= 1 (timescale = frame rate
 * x 1000). Audio: sample_rate, sample_bits, channels >= 1 (timescale =
 * sample rate). AVC: 1..4 SPS and 1..4 PPS, each beginning with a 4-byte
 * start code and the NAL header byte. MPEG-4 Visual and AAC: config. */
typedef struct smp4fm_desc {
    uint32_t media_type;     /* SCMN_MT_*: 102, 103, 104, 305, 306, 309, 310, 311, 321 */
    uint32_t profile;        /* AVC, H.263 profile; AAC: codec sub-type 102 or 103 */
    uint32_t level;          /* AVC, H.263 */
    uint32_t chunk_capacity; /* chunk buffer bytes; also the largest frame accepted */
    uint32_t width;          /* video width; audio: sample rate */
    uint32_t height;         /* video height; audio: bits per sample */
    uint32_t depth;          /* video depth; audio: channels */
    uint32_t frame_rate;     /* video */
    const uint8_t *config;   /* MPEG-4 Visual / AAC decoder specific info */
    uint32_t config_len;
    uint32_t sps_count;
    uint32_t sps_len[4];
    const uint8_t *sps[4];
    uint32_t pps_count;
    uint32_t pps_len[4];
    const uint8_t *pps[4];
} smp4fm_desc;

/* Opens the file through slot 0 with mode 1. *err: 0 or -2. */
KELOFF_API void *smp4fm_create(const keloff_io *io, const smp4fm_options *options, int32_t *err);
/* A track handle, or null when the description is refused. */
KELOFF_API void *smp4fms_open(void *muxer, const smp4fm_desc *description);
/* time: the frame's time in 100 ns; key: non-zero for a sync frame. AVC
 * frames come in start-code form (beginning with 00 00 00 01; -2 when one
 * does not), or in length form after smp4fms_set_nal_lengths. */
KELOFF_API int32_t smp4fms_put_frm(void *track, const uint8_t *data, uint32_t size, const uint64_t *time,
                                   int32_t key);
/* Extension of this library: smp4fms_put_frm with the frame's composition
 * offset `cto` (100 ns: presentation time minus decode time, may be
 * negative). Once a frame of the track has a non-zero offset, the track is
 * written with a "ctts" (version 1 when an offset is negative, else 0);
 * frames given through smp4fms_put_frm have offset 0. Codes as
 * smp4fms_put_frm; -2 also for an offset beyond 32-bit ticks. */
KELOFF_API int32_t smp4fms_put_frm_cto(void *track, const uint8_t *data, uint32_t size, const uint64_t *time,
                                       int32_t key, int64_t cto);
/* Extension of this library: where the track's presentation starts, written
 * as an edit list ("elst"): `media_start` (100 ns) is the media time shown
 * first (encoder priming, the first presentation time of B-frame video),
 * `delay` (100 ns) an initial empty edit. Both 0 (the default): no edit
 * list. 0; -1 bad handle; -2 a negative value or one past the 32-bit
 * fields. May be called until the file is finished. */
KELOFF_API int32_t smp4fms_set_edit(void *track, int64_t media_start, int64_t delay);
/* Extension of this library: the track's chunks end at about `bytes`: a
 * frame that would take the buffered chunk past it is put after the chunk
 * is written (a frame larger than `bytes`, up to the chunk buffer
 * capacity, makes a chunk of its own). The media is then written in writes
 * of about that size, interleaved at that grain, and only that much of the
 * buffer is ever used. 0 or a size above the capacity: the capacity (the
 * default: a chunk ends when the next frame does not fit in the buffer).
 * 0; -1 bad handle. */
KELOFF_API int32_t smp4fms_set_chunk_size(void *track, uint32_t bytes);
/* Extension of this library: the form the AVC track's frames come in.
 * 0 (the default): start-code form, each NAL unit after 00 00 00 01 (the
 * start codes become lengths here). 4: each NAL unit after its size in 4
 * big-endian bytes, as the file stores them (and as keloff_set_nal_form's
 * KELOFF_NAL_LENGTH4 hands them over): written as given, without a search
 * for start codes, in place (smp4fms_frm_buffer) or copied, through
 * smp4fms_put_frm and smp4fms_put_frm_cto alike. The lengths are walked
 * first, as a reader walks them, so that no broken sample is written: a
 * frame whose last length field has no byte after it (cut short, or an
 * empty frame: no unit at all) is refused with -2 and nothing of the track
 * changes, as a start-code frame that does not begin with a start code is;
 * a length running past the frame's end is cut to it (the last unit runs
 * to the end, as readers and the start-code form take it). Both forms
 * write the same file for the same units, but where a unit itself holds
 * 00 00 00 01 (which AVC's emulation prevention rules out): start-code form
 * takes it for two units. 0; -1 bad handle; -2 a size other than 0 and 4, a
 * track that is not AVC, or a track that has taken a frame already. */
KELOFF_API int32_t smp4fms_set_nal_lengths(void *track, uint32_t length_size);
/* Extension of this library: where the track's next frame can be made in
 * place. Writes the buffered chunk out first when fewer than `need` bytes
 * may follow it (as smp4fms_put_frm would for a frame of that size), then
 * sets *at to the free part of the chunk buffer and *free_bytes to the
 * bytes the next frame may take there (at least `need`; 0 when the chunk is
 * at its size and `need` is 0). A frame made at *at, at most *free_bytes
 * long, and given to smp4fms_put_frm or smp4fms_put_frm_cto with data ==
 * *at is taken where it lies, without a copy (AVC start codes become
 * lengths there). *at stays valid until the next call on the track.
 * 0; -1 bad handle; -2 null at or free_bytes; -4 need above the chunk
 * buffer capacity; -5, -6 the chunk write failed as in smp4fms_put_frm. */
KELOFF_API int32_t smp4fms_frm_buffer(void *track, uint32_t need, uint8_t **at, uint32_t *free_bytes);
KELOFF_API void smp4fms_close(void *track);
/* *size = the bytes the file would have if it were finished now. */
KELOFF_API int32_t smp4fm_status(void *muxer, uint64_t *size);
/* Extension of this library: finishes the file now ("moov", the "mdat"
 * size) and says how it went: 0; -1 bad handle; -2 no track holds a frame
 * (nothing is written: the file is no MP4 file); -5 a table could not grow;
 * -6 a write failed (the file is not complete). Later calls give the same
 * code; afterwards the muxer takes nothing more (-1 from the track
 * functions, null from smp4fms_open, -1 from smp4fm_status) and
 * smp4fm_delete only closes the file and frees. */
KELOFF_API int32_t smp4fm_finish(void *muxer);
/* Finishes the file ("moov", the "mdat" size) unless smp4fm_finish has,
 * closes it, frees all. */
KELOFF_API void smp4fm_delete(void *muxer);
KELOFF_API uint64_t smp4fm_time_scale(uint64_t t, uint64_t timescale);
KELOFF_API uint32_t smp4fm_time_to_millisec(uint64_t t);

KELOFF_EXTERN_C_END

#endif
