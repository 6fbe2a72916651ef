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

/* The caller I/O record: 17 word-sized slots (68 bytes on 32-bit targets,
 * 136 on 64-bit ones). Slots 0..8 are called, slot 13 is read by the ASF
 * family only; the other slots are copied along untouched, so the caller can
 * keep its own state there (open receives a pointer to the record: the
 * caller's own or the library's copy of it, with the same slot values).
 * keloff_file_io (keloff.h) fills a ready-made record over a file by path;
 * the door's copy of that record alone has slot 16 set (see slot 16).
 *
 * The contract each slot keeps:
 *
 *   0 open(io, mode, hint)   A new, independent handle (non-zero) with its own
 *                            position, starting at byte 0; 0 when the file
 *                            cannot be opened. The library opens several
 *                            handles on one file at once (the file level, one
 *                            per stream, MP4 table cursors: up to four extra
 *                            per MP4 stream), and reads each as if it were
 *                            alone: handles must not share a position. Mode
 *                            and hint only tell which part of the library is
 *                            asking (KELOFF_OPEN_* below); a record may ignore
 *                            them, and must open the same file read-only for
 *                            every mode but KELOFF_OPEN_WRITE. The hint is a
 *                            buffer size the caller may use (4612 for AAC,
 *                            4096 for FLAC), 1 for AVI streams, else 0.
 *   1 close(fh)              Ends the handle; each handle is closed once.
 *   2 read(fh, dst, n)       The bytes read, 0..n (n < 2^31). Fewer than n
 *                            means end of file or failure, 0 that nothing more
 *                            can be read; a negative value is a failure. The
 *                            library never uses bytes past the count returned.
 *   3 write(fh, src, n)      The bytes written (the MP4 muxer only); fewer
 *                            than n is a failure.
 *   4 getpos(fh, &pos)       Stores the position; 0 on success.
 *   5 setpos(fh, &pos)       Moves to an absolute position (0 .. the size; a
 *                            position past the end may be refused); 0 on
 *                            success, else non-zero and the position is
 *                            unspecified.
 *   6 skip(fh, &n)           Moves by n bytes from the position (n may be
 *                            negative); 0 on success, anything else is an I/O
 *                            failure.
 *   7 getsize(fh, &size)     Stores the file's size in bytes; 0 on success.
 *                            The size must not change while the library reads.
 *   8 query(fh, code, &ans)  May be null. Only the ASF family calls it (code
 *                            1, once it met the data object); answering 1
 *                            ends its walk over the top-level objects there
 *                            (a growing or streamed file). Return 0 when ans
 *                            was set.
 *  13 path                   The media file's NUL-terminated path, or null.
 *                            Read by the ASF family only, to open the side-car
 *                            index "<path>.index" read-only through the same
 *                            record; null means no side-car is looked for.
 *  16 user16                 A caller's, like 9-12, 14 and 15, except in the
 *                            record keloff_file_io fills (keloff.h): that
 *                            record uses slot 16 itself (the read buffers its
 *                            handles share under the door) and it must stay
 *                            as filled.
 *
 * Families that re-open the file: ASF, AVI, MP4, Matroska, FLV and the
 * subtitle parsers close the header handle before create returns and open a
 * fresh handle for each stream (mode 2, or 6 for video), so the record must
 * be able to open the file again for as long as the file is open; a pipe or
 * socket that can be read once only suits QCP, AAC and FLAC (single handle),
 * and then only without seeking. All callbacks are called from inside the
 * library's entry points, on the caller's thread.
 *
 * A create whose first open returns 0 fails with the family's open code and
 * calls nothing else; a callback failure later on is the entry point's I/O
 * code (or the family's "malformed" code where a short read cuts an element),
 * never a shorter result that looks complete. */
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

/* Open modes passed in the second argument of slot 0: who is asking. */
enum {
    KELOFF_OPEN_HEADER = 0,   /* a file-level create (all but FLAC and the muxer); MP4 table cursors;
                                 Matroska streams neither audio nor video; ASF audio without video;
                                 the front door's detection and diagnosis */
    KELOFF_OPEN_WRITE = 1,    /* the MP4 muxer's output: create or truncate, written through slot 3 */
    KELOFF_OPEN_STREAM = 2,   /* a stream that is not video (ASF, AVI, FLV, Matroska audio, RealMedia, MP4) */
    KELOFF_OPEN_VIDEO = 6,    /* a video stream (ASF, AVI, FLV, Matroska, MP4 fragmented video) */
    KELOFF_OPEN_INDEX = 10,   /* an AVI index read through a second handle */
    KELOFF_OPEN_BUFFERED = 18 /* the FLAC create (its buffered reader) */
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
