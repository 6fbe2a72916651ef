/* libkeloff Matroska/WebM family.
 *
 * smkvd_create reads the EBML header and the first Segment's top-level
 * elements (following its SeekHead), builds one stream context per kept
 * TrackEntry and fills smkvd_info. Each stream opens its own file handle
 * (mode 6 video, 2 audio, 0 otherwise) and reads its blocks cluster by
 * cluster; seeking uses the Cues when they are usable and otherwise
 * crawls the clusters. Times are 100-ns units. */
#ifndef KELOFF_MKV_H
#define KELOFF_MKV_H

#include "keloff_core.h"

KELOFF_EXTERN_C_BEGIN

#define SMKVD_TAG 0x4D4B5644u  /* "DVKM": file context, word 0 */
#define SMKVDS_TAG 0x4D4B4453u /* "SDKM": stream context, word 1 */
#define SMKVD_MAX_TRACKS 32
#define SMKVD_MAX_SECTIONS 16

/* Track types. */
enum { SMKVD_TRACK_VIDEO = 1, SMKVD_TRACK_AUDIO = 2, SMKVD_TRACK_SUBTITLE = 0x11 };

/* Return codes. */
enum {
    SMKVD_OK = 0,
    SMKVD_END = 1,
    SMKVD_ERR_READ = -1,     /* read error; format buffer too small */
    SMKVD_ERR_NOTOPEN = -2,  /* stream not open; no track kept; bad lacing; crawl gave up */
    SMKVD_ERR_FORMAT = -3,   /* no usable index or cluster; laced NAL block; target not a Cluster */
    SMKVD_ERR_OPEN = -4,     /* open failure, stream already open, temporary buffer */
    SMKVD_ERR_NOMEM = -5,    /* no memory at a seek, a crawl or for a key-frame table */
    SMKVD_ERR_HEADER = -6,   /* header parse failed */
    SMKVD_ERR_HANDLE = -7,   /* bad handle or argument */
    SMKVD_ERR_BUFFER = -8    /* buffer too small; no memory at create */
};

/* Option word bit 0: never synthesise video timestamps from DefaultDuration. */
#define SMKVD_OPT_BLOCK_TIMES 1u

/* File information record, cleared and filled by smkvd_create. track_type
 * holds the TrackType (1, 2 or 0x11; 0 for others). Sections: kind 0 the
 * first Cluster's data, kind 2 the Cues' data. tags: the file's tag block
 * (texts 0 title, 1 artist, 2 album, 3 genre, 6 composer, 7 writer,
 * 8 date; number 0 the year), or null without Info title/date or Tags. */
typedef struct smkvd_info {
    uint32_t track_count;
    uint32_t video_count;
    uint32_t audio_count;
    uint32_t subtitle_count;
    uint32_t track_type[SMKVD_MAX_TRACKS];
    uint32_t codec_tag[SMKVD_MAX_TRACKS];
    uint64_t duration;
    uint32_t index_capability;
    uint32_t section_count;
    keloff_region sections[SMKVD_MAX_SECTIONS];
    const keloff_tags *tags;
    uint32_t reserved;
} smkvd_info;

typedef struct smkvd_vid_info {
    uint32_t track;
    uint32_t codec_tag;
    uint32_t max_frame_size; /* width x height x 3 / 2 */
    uint32_t width;
    uint32_t height;
    uint32_t one;
    uint32_t frame_count;    /* Duration x TimecodeScale / DefaultDuration */
    uint32_t zero;
    uint32_t frame_rate;     /* 1e9 / DefaultDuration */
    uint32_t media_type;
} smkvd_vid_info;

typedef struct smkvd_aud_info {
    uint32_t track;
    uint32_t codec_tag;
    uint32_t zero0;
    uint32_t sample_rate;
    uint32_t bits_per_sample; /* 16 when the file gives none */
    uint32_t channels;
    uint32_t one;
    uint32_t zero1;
    uint32_t media_type;
    char language[4];
    keloff_text name;         /* points into the context */
    uint64_t seek_preroll;    /* ns */
    uint64_t codec_delay;     /* ns */
} smkvd_aud_info;

typedef struct smkvd_txt_info {
    uint32_t track;
    uint32_t codec_tag;
    uint8_t one;
    uint8_t pad[3];
    uint32_t media_type;
    char language[4];
    keloff_text name;
} smkvd_txt_info;

/* A cluster of the crawl's list: data position and size, and the time of
 * its first block (ns). A file of more than 2^18 clusters lists every k-th
 * one (k a power of two), the crawl walking the clusters between. */
typedef struct smkvds_cluster_node {
    struct smkvds_cluster_node *prev;
    struct smkvds_cluster_node *next;
    uint64_t pos;
    int64_t start;
    uint32_t size;
} smkvds_cluster_node;

/* Cue point record of the file's cue array (CueTime in TimecodeScale
 * units, CueClusterPosition relative to the segment base): one per
 * CueTrackPositions, a CuePoint naming several tracks giving several. */
typedef struct smkvd_cuepoint {
    uint64_t pos;
    uint32_t size;
    uint64_t time;
    uint64_t tp_pos;
    uint32_t tp_size;
    uint32_t track;
    uint64_t cluster_pos;
    uint32_t block_number;
    uint32_t tp_count;
} smkvd_cuepoint;

/* Per-track cue entry. */
typedef struct smkvd_cue_entry {
    uint64_t time;
    uint64_t cluster_pos;
} smkvd_cue_entry;

typedef struct smkvd_cue_list {
    uint32_t count;
    uint32_t capacity;
    smkvd_cue_entry *entries;
} smkvd_cue_list;

/* Element record: start (position of the ID), data position, data size. */
typedef struct smkvd_elem {
    uint64_t start;
    uint64_t pos;
    uint32_t size;
} smkvd_elem;

/* File level. options: pointer to the option word (may be null). */
KELOFF_API void *smkvd_create(const keloff_io *io, const uint32_t *options, smkvd_info *info, int32_t *err);
KELOFF_API void smkvd_delete(void *file);
/* *len: capacity on entry (read only with buf), data size on exit; buf
 * null: size query. 0, -1 when the capacity is too small, -7. */
KELOFF_API int32_t smkvd_get_format(void *file, int32_t track, uint8_t *buf, uint32_t *len);
KELOFF_API int32_t smkvd_get_info_vid(void *file, int32_t track, smkvd_vid_info *out);
KELOFF_API int32_t smkvd_get_info_aud(void *file, int32_t track, smkvd_aud_info *out);
KELOFF_API int32_t smkvd_get_info_txt(void *file, int32_t track, smkvd_txt_info *out);
/* Key-frame table of a video track from the Cues (16-byte entries, frame
 * 0): 0; -3 not video or no usable Cues; -4 the stream is open (the file
 * level) or cannot be opened; -5 no memory; -8 capacity < *bytes. */
KELOFF_API int32_t smkvd_get_idx_table(void *file, int32_t track, keloff_idx *table, uint32_t capacity,
                                       uint32_t *bytes, uint32_t *count);

/* Stream level. */
KELOFF_API void *smkvds_open(void *file, int32_t track, int32_t *err);
KELOFF_API void smkvds_close(void *stream);
KELOFF_API int32_t smkvds_get_frm(void *stream, uint8_t *buf, uint32_t capacity, uint32_t *len, uint64_t *pts,
                                  uint64_t *end);
/* Whether the frame the last smkvds_get_frm reported (delivered, or measured
 * by a size query) is a key frame, as the file says: a SimpleBlock's key
 * flag, a BlockGroup without ReferenceBlock; every lace of a block shares its
 * block's flag, a subtitle track's quiet-stretch frame is one. *key is 1 or
 * 0; SMKVD_ERR_NOTOPEN before any frame (or after a seek, until the next). */
KELOFF_API int32_t smkvds_get_frm_key(void *stream, int32_t *key);
/* The block timestamp (100 ns, the time the file gives the frame: its
 * presentation time) of the frame the last smkvds_get_frm reported; it
 * differs from the frame's time where video times are counted from
 * DefaultDuration (option bit 0 clear). This library's extension; codes as
 * smkvds_get_frm_key. */
KELOFF_API int32_t smkvds_get_frm_block_time(void *stream, uint64_t *time);
/* Modes 0 at or before, 1 next, 2 previous cue, 3 nearest. 0; 1 no further
 * key position (mode 1); -1 read error; -2 not open, the crawl rejected
 * 1024 video blocks, bad lacing, stripped bytes too long; -3 no usable Cues for mode 2, a cue not on a
 * Cluster, no key position, bad mode; -5 no memory for the cue or cluster
 * list; -7 bad handle. The crawl (without Cues) gives the same codes. */
KELOFF_API int32_t smkvds_seek(void *stream, const uint64_t *time_in, uint64_t *time_out, int32_t mode);
KELOFF_API int32_t smkvds_seek_crawl(void *stream, const uint64_t *time_in, uint64_t *time_out, int32_t forward);
KELOFF_API int32_t smkvds_get_format(void *stream, uint8_t *buf, uint32_t *len);
KELOFF_API int32_t smkvds_get_info_vid(void *stream, smkvd_vid_info *out);
KELOFF_API int32_t smkvds_get_info_aud(void *stream, smkvd_aud_info *out);
KELOFF_API int32_t smkvds_get_info_txt(void *stream, smkvd_txt_info *out);
KELOFF_API int32_t smkvds_get_idx_table(void *stream, keloff_idx *table, uint32_t capacity, uint32_t *bytes,
                                        uint32_t *count);
/* 0 at the end of the chain, -1 read error, -2 no memory, -3 bad cluster. */
KELOFF_API int32_t smkvds_make_cluster_list(void *stream);
/* The last cluster starting at or before time_ns (the first when none). */
KELOFF_API smkvds_cluster_node *smkvds_find_cluster_list(smkvds_cluster_node *head, void *ignored, int64_t time_ns);

/* Header parse over the file context (0 or -1). */
KELOFF_API int32_t smkvd_header_parse(void *file);

/* EBML readers through the I/O record (0 or -1). IDs keep their marker
 * bit; sizes lose it. */
KELOFF_API int32_t smkvd_ebml_get_id_len64(const keloff_io *io, keloff_fh fh, uint32_t *id, uint64_t *size);
KELOFF_API int32_t smkvd_ebml_get_id_len32(const keloff_io *io, keloff_fh fh, uint32_t *id, uint32_t *size);
KELOFF_API int32_t smkvd_ebml_get_len64(const keloff_io *io, keloff_fh fh, uint64_t *size);
KELOFF_API int32_t smkvd_ebml_get_len32(const keloff_io *io, keloff_fh fh, uint32_t *size);
KELOFF_API int32_t smkvd_ebml_get_len32_rel(const keloff_io *io, keloff_fh fh, uint32_t *size, uint32_t *field_length);
/* Header length, or -1 (first byte 0, field too long, not all available). */
KELOFF_API int32_t smkvd_ebml_get_id_len64_buff(const uint8_t *bytes, uint32_t available, uint32_t *id,
                                                uint64_t *size);
/* Leading zero bits of a byte (8 for 0). */
KELOFF_API uint32_t smkvd_get_clz(uint8_t byte);
KELOFF_API uint64_t smkvd_b2v_u64(const uint8_t *bytes, uint32_t n);
KELOFF_API uint32_t smkvd_b2v_u32(const uint8_t *bytes, uint32_t n);
/* Codec tag of a track from its CodecID (stored in the stream too). */
KELOFF_API uint32_t smkvd_media_info(void *file, void *stream, smkvd_info *info, int32_t track);
/* Cue index at or before a time (100 ns) in the file's cues, or -1. */
KELOFF_API int32_t smkvd_get_searchidx(void *file, void *ignored, uint64_t time);
/* The same over a per-track list; mode 3 takes the nearer neighbour. */
KELOFF_API int32_t smkvd_get_searchidx2(void *file, void *ignored, uint64_t time, const smkvd_cue_list *list,
                                        int32_t mode);

KELOFF_EXTERN_C_END

#endif
