/* libkeloff: records and conventions shared by every container family.
 *
 * All file access goes through a caller I/O record of 17 word-sized slots.
 * Times are signed 64-bit counts of 100-ns units; positions and sizes are
 * signed 64-bit byte counts. Entry points return int (0 success, 1 end of
 * data, negative failure) or a handle (null on failure, code through the
 * optional last argument). */
#ifndef KELOFF_CORE_H
#define KELOFF_CORE_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define KELOFF_API __declspec(dllexport)
#else
#define KELOFF_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define KELOFF_EXTERN_C_BEGIN extern "C" {
#define KELOFF_EXTERN_C_END }
#else
#define KELOFF_EXTERN_C_BEGIN
#define KELOFF_EXTERN_C_END
#endif

KELOFF_EXTERN_C_BEGIN

/* An opaque file handle produced by the caller's open slot; 0 means failure. */
typedef uintptr_t keloff_fh;

typedef struct keloff_io keloff_io;

/* The caller I/O record. Slots 0..8 are called, slot 13 is read by the ASF
 * family only, the other slots are copied along untouched so the caller can
 * keep its own state there (open receives a pointer to the record). */
struct keloff_io {
    keloff_fh (*open)(const keloff_io *io, int32_t mode, uintptr_t hint); /* 0 */
    void (*close)(keloff_fh fh);                                          /* 1 */
    int32_t (*read)(keloff_fh fh, void *dst, int32_t count);              /* 2 */
    int32_t (*write)(keloff_fh fh, const void *src, int32_t count);       /* 3 */
    int32_t (*getpos)(keloff_fh fh, int64_t *pos);                        /* 4 */
    int32_t (*setpos)(keloff_fh fh, const int64_t *pos);                  /* 5 */
    int32_t (*skip)(keloff_fh fh, const int64_t *count);                  /* 6 */
    int32_t (*getsize)(keloff_fh fh, int64_t *size);                      /* 7 */
    int32_t (*query)(keloff_fh fh, int32_t code, int32_t *answer);        /* 8, may be null */
    uintptr_t user9, user10, user11, user12;                              /* 9..12 */
    const char *path;                                                     /* 13 */
    uintptr_t user14, user15, user16;                                     /* 14..16 */
};

/* Open modes passed in the second argument of slot 0. */
enum {
    KELOFF_OPEN_HEADER = 0,
    KELOFF_OPEN_WRITE = 1,
    KELOFF_OPEN_STREAM = 2,
    KELOFF_OPEN_VIDEO = 6,
    KELOFF_OPEN_INDEX = 10,
    KELOFF_OPEN_BUFFERED = 18
};

/* Seek modes of the multi-stream families. */
enum {
    KELOFF_SEEK_AT_OR_BEFORE = 0,
    KELOFF_SEEK_NEXT = 1,
    KELOFF_SEEK_PREVIOUS = 2,
    KELOFF_SEEK_NEAREST = 3
};

/* Text codes of a text entry. */
enum {
    KELOFF_TEXT_8BIT = 700,
    KELOFF_TEXT_UTF16LE = 701,
    KELOFF_TEXT_UTF16BE = 702,
    KELOFF_TEXT_UTF8 = 703
};

/* Image formats of a picture entry. */
enum {
    KELOFF_IMAGE_BMP = 500,
    KELOFF_IMAGE_JPEG = 501,
    KELOFF_IMAGE_GIF = 502,
    KELOFF_IMAGE_PNG = 503,
    KELOFF_IMAGE_OTHER = 699
};

/* Stream kinds in the file information records. */
enum {
    KELOFF_KIND_OTHER = 0,
    KELOFF_KIND_AUDIO = 1,
    KELOFF_KIND_VIDEO = 2,
    KELOFF_KIND_TEXT = 3
};

/* Region kinds. */
enum {
    KELOFF_REGION_MEDIA = 0,
    KELOFF_REGION_HEADER = 1,
    KELOFF_REGION_INDEX = 2
};

/* Text entry: length counts the text's own bytes, no terminator. Texts the
 * library copies are followed by two zero bytes (not counted), so every
 * form is terminated for readers that stop at a terminator. */
typedef struct keloff_text {
    uint32_t code;
    uint32_t length;
    const uint8_t *bytes;
    uint32_t reserved;
} keloff_text;

typedef struct keloff_picture {
    const uint8_t *bytes;
    uint32_t size;
    uint32_t format;
} keloff_picture;

#define KELOFF_TAG_TEXTS 9
#define KELOFF_TAG_NUMBERS 5
#define KELOFF_TAG_PICTURES 16

/* Tag block. Numbers start at -1 (year, track number, track total, disc
 * number, compilation); each family gives the meaning of the text slots. */
typedef struct keloff_tags {
    keloff_text text[KELOFF_TAG_TEXTS];
    int32_t number[KELOFF_TAG_NUMBERS];
    uint32_t picture_count;
    keloff_picture picture[KELOFF_TAG_PICTURES];
} keloff_tags;

/* A byte region of the file: kind 0 media data, 1 header, 2 index. */
typedef struct keloff_region {
    uint32_t kind;
    uint64_t offset;
    uint64_t size;
} keloff_region;

/* Key-frame index record of every get_idx_table. */
typedef struct keloff_idx {
    uint32_t frame;
    int64_t time;
} keloff_idx;

/* Block of a segmented element list: a 4096-byte allocation whose records
 * follow this header, packed. */
#define KELOFF_MBLK_BLOCK_SIZE 4096
typedef struct keloff_mblk_block {
    struct keloff_mblk_block *next;
    struct keloff_mblk_block *prev;
    uint32_t count;
} keloff_mblk_block;

/* The file access layer of the AAC and FLAC families: a ring buffer over
 * the caller I/O record (rd == wr: empty; size a power of two). */
typedef struct keloff_fal {
    keloff_io io;
    keloff_fh handle;
    uint8_t *buffer;
    uint32_t rd;
    uint32_t wr;
    uint32_t size;
    uint32_t eof;
} keloff_fal;

KELOFF_EXTERN_C_END

#endif
