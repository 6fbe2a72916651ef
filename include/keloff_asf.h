/* libkeloff ASF family: WMA / WMV / ASF files. The header objects are read
 * once at create; every stream reads the data packets through its own
 * handle. Content-protection data is handed out as stored, never decrypted.
 * Audio stored spread for error concealment (span above 1) is delivered in
 * its original order; a stream declared inside an Extended Stream Properties
 * object (not listed in the header itself) is a stream like the others, in
 * the order its declaration appears.
 * The one file the library opens itself is the side-car index: the caller's
 * path (slot 13) followed by ".index", opened read-only. */
#ifndef KELOFF_ASF_H
#define KELOFF_ASF_H

#include "keloff_core.h"

KELOFF_EXTERN_C_BEGIN

#define SWMFD_TAG 0x574D4644u  /* "DFMW" */
#define SWMFDS_TAG 0x574D4653u /* "SFMW" */

#define SWMFD_MAX_STREAMS 32
#define SWMFD_MAX_REGIONS 16
#define SWMFDS_MAX_FRAGMENTS 256

/* Return codes (file and stream level). */
enum {
    SWMFD_OK = 0,
    SWMFD_END = 1,
    SWMFD_ERR_ARG = -1,      /* bad argument, stream not open, no index entry */
    SWMFD_ERR_INDEX = -2,    /* no usable index */
    SWMFD_ERR_IO = -3,       /* open failure or short read */
    SWMFD_ERR_FORMAT = -4,   /* malformed header or packet */
    SWMFD_ERR_HANDLE = -5,   /* bad handle (also a stream already open) */
    SWMFD_ERR_CAPACITY = -6, /* frame or table larger than the capacity */
    SWMFD_ERR_MEMORY = -7
};

/* Stream kinds. */
enum { SWMFD_KIND_OTHER = 0, SWMFD_KIND_AUDIO = 1, SWMFD_KIND_VIDEO = 2, SWMFD_KIND_COMMAND = 3 };

/* Flags of swmfd_drm. */
enum {
    SWMFD_DRM_CONTENT_ENCRYPTION = 1,
    SWMFD_DRM_EXTENDED_CONTENT_ENCRYPTION = 2,
    SWMFD_DRM_PROTECTION_SYSTEM_ID = 4
};

/* Object and identifier GUIDs, as their 16 stored bytes. */
KELOFF_API extern const uint8_t SWMF_GUID_HDR[16];
KELOFF_API extern const uint8_t SWMF_GUID_DATA[16];
KELOFF_API extern const uint8_t SWMF_GUID_SIMPLE_INDEX[16];
KELOFF_API extern const uint8_t SWMF_GUID_FILE_PROP[16];
KELOFF_API extern const uint8_t SWMF_GUID_STRM_PROP[16];
KELOFF_API extern const uint8_t SWMF_GUID_HDR_EXTENSION[16];
KELOFF_API extern const uint8_t SWMF_GUID_CONTENT_DSC[16];
KELOFF_API extern const uint8_t SWMF_GUID_EXTENDED_CONTENT_DSC[16];
KELOFF_API extern const uint8_t SWMF_GUID_CODEC_LIST[16];
KELOFF_API extern const uint8_t SWMF_GUID_STRM_BITRATE_PROP[16];
KELOFF_API extern const uint8_t SWMF_GUID_CONTENT_ENCRYPTION[16];
KELOFF_API extern const uint8_t SWMF_GUID_EXTENDED_CONTENT_ENCRYPTION[16];
KELOFF_API extern const uint8_t SWMF_GUID_PROTECTION_SYSTEM_IDENTIFIER[16];
KELOFF_API extern const uint8_t SWMF_GUID_SYSTEM_ID_PLAYREADY[16];
KELOFF_API extern const uint8_t SWMF_GUID_EXT_STRM_PROP[16];
KELOFF_API extern const uint8_t SWMF_GUID_LANGUAGE_LIST[16];
KELOFF_API extern const uint8_t SWMF_GUID_METADATA[16];
KELOFF_API extern const uint8_t SWMF_GUID_METADATA_LIB[16];
KELOFF_API extern const uint8_t SWMF_Payload_Extension_Encryption_SampleID[16];
KELOFF_API extern const uint8_t SWMF_GUID_MEDIA_AUDIO[16];
KELOFF_API extern const uint8_t SWMF_GUID_MEDIA_VIDEO[16];
KELOFF_API extern const uint8_t SWMF_GUID_MEDIA_COMMAND[16];

/* Metadata: text slots 0 title, 1 author, 2 album title, 3 genre, 4 album
 * artist, 5 original lyricist, 6 composer, 7 writer, 8 original release
 * (UTF-16LE, code 701); numbers 0 year, 1 track number, 2 track total (never
 * set), 3 part of set, 4 compilation (never set); WM/Picture entries. */
typedef keloff_tags swmfd_meta;

/* Bytes held by the context. */
typedef struct swmfd_bytes {
    uint32_t length;
    const uint8_t *bytes;
} swmfd_bytes;

/* Content-protection data as stored in the file. */
typedef struct swmfd_drm {
    uint32_t flags;                /* SWMFD_DRM_* of the objects seen */
    swmfd_bytes secret;            /* Content Encryption */
    swmfd_bytes key_id;
    swmfd_bytes license_url;
    swmfd_bytes extended_data;     /* Extended Content Encryption */
    swmfd_bytes system_data;       /* Protection System Identifier */
    uint32_t protected_flag;       /* 1 */
    uint8_t system_id[16];         /* the Protection System Identifier's system ID */
    uint32_t system_version;
} swmfd_drm;

typedef struct swmfd_info {
    uint32_t stream_count;
    uint32_t video_count;
    uint32_t audio_count;
    uint32_t kind[SWMFD_MAX_STREAMS];   /* SWMFD_KIND_* */
    uint32_t codec[SWMFD_MAX_STREAMS];  /* audio format tag, video FourCC, 0 */
    int64_t duration;                   /* play duration - preroll, 100 ns */
    uint32_t index_caps;                /* 1 */
    const swmfd_meta *meta;             /* null without metadata */
    uint32_t region_count;
    keloff_region region[SWMFD_MAX_REGIONS];
    const swmfd_drm *drm;               /* null when not protected */
} swmfd_info;

typedef struct swmfd_vid_info {
    uint32_t slot;
    uint32_t fourcc;
    uint32_t max_object_size;
    uint32_t width;
    uint32_t height;
    uint32_t reserved;
    uint32_t bit_count;
    uint32_t index_flag;
    uint32_t byte_rate;      /* data bitrate / 8 */
    uint32_t fps;            /* rounded; 0 when unknown */
} swmfd_vid_info;

typedef struct swmfd_aud_info {
    uint32_t slot;
    uint32_t format_tag;
    uint32_t buffer_size;
    uint32_t sample_rate;
    uint32_t bits_per_sample;
    uint32_t channels;
    uint32_t avg_bytes_per_sec;
    uint32_t block_align;
    int64_t duration;
    uint32_t index_flag;
    uint32_t language;       /* three ASCII letters and a NUL, as bytes */
    keloff_text name;        /* stream name, UTF-16LE */
} swmfd_aud_info;

/* Optional last argument of swmfds_get_frm: the payload fragments of the
 * frame. A frame of more fragments than the list holds is delivered whole;
 * count stops at SWMFDS_MAX_FRAGMENTS and the last size then covers every
 * further fragment, so the sizes still add up to the frame's length. */
typedef struct swmfds_frm_info {
    uint32_t count;
    uint32_t size[SWMFDS_MAX_FRAGMENTS];
    uint32_t sample_id_length;  /* 8 or 0 */
    uint8_t sample_id[20];
} swmfds_frm_info;

/* File level. `option` is ignored. */
KELOFF_API void *swmfd_create(const keloff_io *io, const void *option, swmfd_info *info_out,
                              int32_t *err_out);
KELOFF_API void swmfd_delete(void *file);
KELOFF_API int32_t swmfd_get_info_vid(void *file, uint32_t slot, swmfd_vid_info *out);
KELOFF_API int32_t swmfd_get_info_aud(void *file, uint32_t slot, swmfd_aud_info *out);
/* Stores the codec private data size; copies the data first when buffer is
 * not null (ask with a null buffer first: there is no capacity). */
KELOFF_API int32_t swmfd_get_format(void *file, uint32_t slot, uint8_t *buffer, uint32_t *length_out);
/* capacity in bytes; records of 16 bytes. */
KELOFF_API int32_t swmfd_get_idx_table(void *file, uint32_t slot, keloff_idx *buffer, uint32_t capacity,
                                       uint32_t *bytes_out, uint32_t *count_out);

/* Stream level. */
KELOFF_API void *swmfds_open(void *file, uint32_t slot, int32_t *err_out);
KELOFF_API void swmfds_close(void *stream);
/* A null buffer reports the size of the next frame without consuming it. */
KELOFF_API int32_t swmfds_get_frm(void *stream, uint8_t *buffer, uint32_t capacity, uint32_t *length_out,
                                  int64_t *time_out, int64_t *time2_out, swmfds_frm_info *frm_info);
/* This library's addition: 1 when the frame swmfds_get_frm delivered last
 * is a key frame (its first payload's key-frame bit; every audio frame), 0
 * when not, -2 before the first frame, or the code of a bad or closed
 * stream. */
KELOFF_API int32_t swmfds_frm_is_key(void *stream);
KELOFF_API int32_t swmfds_seek(void *stream, const int64_t *target_in, int64_t *time_out, int32_t mode);
KELOFF_API int32_t swmfds_time_seek(void *stream, const int64_t *time_in, int64_t *time_out,
                                    const int64_t *position_in);
KELOFF_API int32_t swmfds_get_format(void *stream, uint8_t *buffer, uint32_t *length_out);
KELOFF_API int32_t swmfds_get_info_vid(void *stream, swmfd_vid_info *out);
KELOFF_API int32_t swmfds_get_info_aud(void *stream, swmfd_aud_info *out);
KELOFF_API int32_t swmfds_get_idx_table(void *stream, keloff_idx *buffer, uint32_t capacity, uint32_t *bytes_out,
                                        uint32_t *count_out);

/* Helpers, exported under the family prefix. */
/* The largest index entry whose time is not above target, or -1. */
KELOFF_API int32_t swmfd_index_search_timestamp(void *index_stream, int32_t ignored, int64_t target);
/* 1 when the two stored GUIDs are equal, else 0. */
KELOFF_API int32_t swmf_cmp_guid(const uint8_t *a, const uint8_t *b);

KELOFF_EXTERN_C_END

#endif
