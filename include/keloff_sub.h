/* libkeloff subtitle family: SubRip, SAMI, SSA/ASS, TTML, MicroDVD, MPSub
 * and SubViewer text files. The encoding and the format are found from the
 * content; create builds a time-ordered cue list per stream (one stream per
 * SAMI class or TTML language, else one), and each stream delivers its cues
 * as NUL-terminated UTF-8 (8-bit files pass their bytes through) with start
 * and end times in 100-ns units. Cue text stays in the file and is read on
 * demand.
 *
 * A timing that does not parse to its end (a wrong separator, a missing
 * field, an end before its start, a SubRip line with "-->" that is none) is
 * no cue: the cues around it stay, its text is not shown. Nor is a timing
 * the file ends in (a file cut short). SubRip times without milliseconds or
 * hours still read.
 *
 * TTML: each timed p is an entry whose text is its markup. Timed spans
 * inside it (karaoke) stay in that markup for the renderer, and the entry
 * covers them: the p's own interval, reaching the last span's end when the
 * p gives no end, or, for an untimed p, from its first span to its last.
 * timeContainer="seq" on body, div or p times each child from the end of
 * the one before. */
#ifndef KELOFF_SUB_H
#define KELOFF_SUB_H

#include "keloff_core.h"

KELOFF_EXTERN_C_BEGIN

#define SSUB_TAG 0x48916544u        /* file context, word 0 */
#define SSUBS_TAG 0x48916545u       /* stream context, word 0 */
#define SSUB_MAX_STREAMS 32
#define SSUB_HEAD_SIZE 4096         /* buffer that ssub_get_head fills */

/* Return codes. */
enum {
    SSUB_OK = 0,
    SSUB_END = 1,          /* get_frm: this was the last entry (SAMI, TTML: called after it) */
    SSUB_ERR_ARG = -1,     /* a required pointer is null */
    SSUB_ERR_MEMORY = -2,
    SSUB_ERR_SMALL = -3,   /* MicroDVD: the text does not fit; the cue stays current */
    SSUB_ERR_HANDLE = -4,  /* bad handle or stream index; null I/O record at create */
    SSUB_ERR_FORMAT = -5,  /* format not supported, no header, or duration 0 */
    SSUB_ERR_OPEN = -6     /* the file cannot be opened or read */
};

/* Format codes. */
enum {
    SSUB_FMT_SUBRIP = 3000,
    SSUB_FMT_SAMI = 3001,
    SSUB_FMT_MICRODVD = 3002,
    SSUB_FMT_MPSUB = 3003,
    SSUB_FMT_SUBVIEWER = 3004,
    SSUB_FMT_SSA = 3008,
    SSUB_FMT_TTML = 3009,
    SSUB_FMT_UNSUPPORTED = 3199 /* WebVTT, or nothing recognised */
};

/* File information record (ssub_create). The encoding is the text code of
 * the delivered text: UTF-16 files report 703 since they are delivered as
 * UTF-8; 700 is 8-bit text of an unknown code page, passed through. */
typedef struct ssub_info {
    uint32_t format;
    uint32_t encoding;
    uint32_t streams;
    uint64_t duration; /* the largest start time of any stream's last entry */
} ssub_info;

/* Stream information record. */
typedef struct ssubs_info {
    uint32_t max_text_len; /* bytes of the longest delivered text; a buffer of
                              max_text_len + 1 holds every cue with its NUL */
    uint64_t duration;     /* start time of the stream's last entry */
    char language[4];      /* "und" or a three-letter code, NUL-terminated */
} ssubs_info;

/* hint: points to a 32-bit value; MicroDVD reads it as a 32-bit float frame
 * rate (used until a {1}{1}rate line gives one); may be null. A file that
 * parses but holds no cue gives null with *err 0; duration 0 gives the
 * handle with *err -5. */
KELOFF_API void *ssub_create(const keloff_io *io, const uint32_t *hint, ssub_info *info_out, int32_t *err_out);
KELOFF_API void ssub_delete(void *handle);
KELOFF_API int32_t ssub_get_info(void *handle, uint32_t stream, ssubs_info *info_out);
/* TTML: the head element without its smpte:data image, as UTF-8 (at most
 * SSUB_HEAD_SIZE bytes with a NUL after it). Other formats -5. */
KELOFF_API int32_t ssub_get_head(void *handle, uint8_t *buf, uint32_t *len_out);
/* Runs the detected format's index builder on a context (create does). */
KELOFF_API int32_t ssub_parse_build_idx(void *ctx, const uint32_t *hint);

/* Streams: one handle each (mode 0), opened at the first entry. */
KELOFF_API void *ssubs_open(void *handle, uint32_t stream);
KELOFF_API void ssubs_close(void *stream);
/* Copies the next cue's text, NUL-terminated, cut on a character boundary
 * to capacity - 1 bytes; *len_out its length. A null buffer stores the
 * capacity the next cue needs (text + NUL) without consuming it. 0 more
 * entries follow, 1 this was the last (SAMI, TTML: 0 for the last entry,
 * 1 after it). */
KELOFF_API int32_t ssubs_get_frm(void *stream, uint8_t *buf, uint32_t capacity, uint32_t *len_out,
                                 uint64_t *start_out, uint64_t *end_out);
/* time: in, the target (100 ns); out, the start of the entry made current. */
KELOFF_API int32_t ssubs_seek(void *stream, uint64_t *time);
KELOFF_API int32_t ssubs_get_info(void *stream, ssubs_info *info_out);

/* Per-format index builders (on a file context whose format and encoding
 * are set) and frame functions (on a stream of that format). */
KELOFF_API int32_t ssrt_parse_build_idx(void *ctx, const uint32_t *hint);
KELOFF_API int32_t ssmi_parse_build_idx(void *ctx, const uint32_t *hint);
KELOFF_API int32_t smdsub_parse_build_idx(void *ctx, float fps);
KELOFF_API int32_t smpsub_parse_build_idx(void *ctx);
KELOFF_API int32_t ssvsub_parse_build_idx(void *ctx);
KELOFF_API int32_t sssa_parse_build_idx(void *ctx);
KELOFF_API int32_t sttml_parse_build_idx(void *ctx, const uint32_t *hint);
KELOFF_API int32_t ssrts_get_frm(void *stream, uint8_t *buf, uint32_t capacity, uint32_t *len_out,
                                 uint64_t *start_out, uint64_t *end_out);
KELOFF_API int32_t ssmis_get_frm(void *stream, uint8_t *buf, uint32_t capacity, uint32_t *len_out,
                                 uint64_t *start_out, uint64_t *end_out);
KELOFF_API int32_t smdsubs_get_frm(void *stream, uint8_t *buf, uint32_t capacity, uint32_t *len_out,
                                   uint64_t *start_out, uint64_t *end_out);
KELOFF_API int32_t smpsubs_get_frm(void *stream, uint8_t *buf, uint32_t capacity, uint32_t *len_out,
                                   uint64_t *start_out, uint64_t *end_out);
KELOFF_API int32_t ssvsubs_get_frm(void *stream, uint8_t *buf, uint32_t capacity, uint32_t *len_out,
                                   uint64_t *start_out, uint64_t *end_out);
KELOFF_API int32_t sssa_get_frm(void *stream, uint8_t *buf, uint32_t capacity, uint32_t *len_out,
                                uint64_t *start_out, uint64_t *end_out);
KELOFF_API int32_t sttmls_get_frm(void *stream, uint8_t *buf, uint32_t capacity, uint32_t *len_out,
                                  uint64_t *start_out, uint64_t *end_out);
KELOFF_API int32_t sttmls_get_head(void *ctx, uint8_t *buf, uint32_t *len_out);

/* The character reader the index builders scan with, over the caller's
 * open handle. In UTF-16 files (encoding 701, 702) a character is one
 * 16-bit unit in the file's byte order, so the ASCII characters that carry
 * a subtitle file's structure read alike in every encoding; elsewhere a
 * character is a byte. The record is the caller's storage; init allocates
 * the buffer (at least 16 bytes, 256 with room for lookahead), deinit
 * frees it and leaves the handle open. */
typedef struct ssub_buf {
    uint64_t opaque[12];
} ssub_buf;
KELOFF_API int32_t ssub_buf_init(const keloff_io *io, keloff_fh handle, ssub_buf *rd, uint32_t capacity,
                                 uint32_t encoding);                      /* 0, -1 bad argument, -2 */
KELOFF_API void ssub_buf_deinit(ssub_buf *rd);
KELOFF_API void ssub_buf_reset(ssub_buf *rd);                             /* after the handle moved */
KELOFF_API uint32_t ssub_buf_fread(ssub_buf *rd, uint32_t n);             /* bytes read */
KELOFF_API int32_t ssub_buf_skip(ssub_buf *rd, uint64_t n);               /* 1, or 0 at the end */
KELOFF_API int32_t ssub_buf_get_ch(ssub_buf *rd, uint32_t *c);            /* 0, or 1 at the end */
KELOFF_API int32_t ssub_buf_peek_ch(ssub_buf *rd, uint32_t *c);           /* 0, or 1 at the end */
KELOFF_API int64_t ssub_buf_search(ssub_buf *rd, uint32_t c);             /* byte offset, or -1 */
KELOFF_API int64_t ssub_buf_skip_ch(ssub_buf *rd, uint32_t c);            /* bytes through c, or -1 */
KELOFF_API int64_t ssub_buf_skip_ch_ex(ssub_buf *rd, uint32_t c, uint32_t stop, int32_t limit, int32_t exact);
KELOFF_API int32_t ssub_buf_meet_ch(ssub_buf *rd, uint32_t c);            /* 0, or 1 at the end */
KELOFF_API int32_t ssub_buf_skip_str(ssub_buf *rd, const char *s);        /* 1 past it, 0 absent */
/* A decimal number at the cursor (the first non-digit stays); 1 at the end
 * of the file. At most 18 digits count. */
KELOFF_API uint64_t ssub_read_num(ssub_buf *rd);
/* Up to 9 characters of digits and '.', as a decimal number; 1.0 at the end. */
KELOFF_API double ssub_read_num_f(ssub_buf *rd);

/* SAMI markup to display text (dst holds n + 1 bytes): 1 when it stopped at
 * a SAMI, HEAD or BODY tag, else 0. TTML: the p element's markup with CR LF
 * line breaks (dst holds 2n + 1 bytes): 1 when it stopped at a div, body or
 * tt tag. Both NUL-terminate dst and store the length in *len. */
KELOFF_API int32_t ssmi_parse_get_script(const uint8_t *src, uint8_t *dst, uint32_t n, uint32_t *len);
KELOFF_API int32_t sttml_parse_get_script(const uint8_t *src, uint8_t *dst, uint32_t n, uint32_t *len);
/* SSA time h:mm:ss.cc at the cursor: 0 with *time (100 ns), -5 on a wrong
 * separator, 1 at the end of the file. */
KELOFF_API int32_t sssa_read_time(ssub_buf *rd, uint64_t *time);
/* Moves the reader just past the next "Dialogue:" (case-sensitive): 0, or
 * 1 at the end of the file. */
KELOFF_API int32_t ssub_moveToDialogue(ssub_buf *rd);
/* Consumes space, tab, CR, LF and NUL; the next other character (not
 * consumed), or -1 at the end of the file. */
KELOFF_API int32_t sssa_skip_space(ssub_buf *rd);

/* Encoding detection over the first bytes of a file: 701 / 702 for a
 * UTF-16 byte order mark, 703 for a UTF-8 mark or bytes that
 * ssub_check_utf8 accepts, else 700. UTF-32 marks give 0 (not read).
 * These helpers and the two objects below carry the family prefix: bare
 * names such as check_utf8 or utf16_to_utf8 would interpose on other
 * libraries' symbols of the same name in the process. */
KELOFF_API int32_t ssub_check_utf8(const uint8_t *bytes, uint32_t n);
KELOFF_API uint32_t ssub_findout_enctype(const uint8_t *bytes, uint32_t n);

/* Text conversion between UTF-8, UTF-16 (src bytes in the byte order
 * given; uint16_t units in host order) and UTF-32: whole code points,
 * never past dst_cap units of the destination; each returns the units
 * written (the _length forms: the units the whole conversion needs).
 * Ill-formed input becomes U+FFFD. The UTF-16 source of ssub_utf16_to_utf8
 * is `units` 16-bit units. */
KELOFF_API uint32_t ssub_utf16_to_utf8(const uint8_t *src, uint32_t units, uint8_t *dst, uint32_t dst_cap,
                                       int32_t big_endian);
KELOFF_API uint32_t ssub_utf16_to_utf8_length(const uint8_t *src, uint32_t units, int32_t big_endian);
KELOFF_API uint32_t ssub_utf8_to_utf16(const uint8_t *src, uint32_t n, uint16_t *dst, uint32_t dst_cap);
KELOFF_API uint32_t ssub_utf8_to_utf16_length(const uint8_t *src, uint32_t n);
KELOFF_API uint32_t ssub_utf8_to_utf32(const uint8_t *src, uint32_t n, uint32_t *dst, uint32_t dst_cap);
KELOFF_API uint32_t ssub_utf8_to_utf32_length(const uint8_t *src, uint32_t n);
KELOFF_API uint32_t ssub_utf32_to_utf8(const uint32_t *src, uint32_t units, uint8_t *dst, uint32_t dst_cap);
KELOFF_API uint32_t ssub_utf32_to_utf8_length(const uint32_t *src, uint32_t units);
/* The code point at src (n bytes of UTF-8); *size_out the bytes it takes. */
KELOFF_API uint32_t ssub_utf32_from_utf8_at(const uint8_t *src, uint32_t n, uint32_t *size_out);
/* Code points in n bytes of UTF-8. */
KELOFF_API uint32_t ssub_utf8_length(const uint8_t *src, uint32_t n);
KELOFF_API uint32_t ssub_strlen16(const uint16_t *s);
KELOFF_API uint32_t ssub_strnlen16(const uint16_t *s, uint32_t max);
KELOFF_API int32_t ssub_strcmp16(const uint16_t *a, const uint16_t *b);
KELOFF_API int32_t ssub_strncmp16(const uint16_t *a, const uint16_t *b, uint32_t n);
/* a (NUL-terminated) against the first n units of b, which need no NUL. */
KELOFF_API int32_t ssub_strzcmp16(const uint16_t *a, const uint16_t *b, uint32_t n);
KELOFF_API uint16_t *ssub_strcpy16(uint16_t *dst, const uint16_t *src);
KELOFF_API uint16_t *ssub_strncpy16(uint16_t *dst, const uint16_t *src, uint32_t n);
KELOFF_API uint32_t ssub_strlen32(const uint32_t *s);
KELOFF_API uint32_t ssub_strnlen32(const uint32_t *s, uint32_t max);

/* Kept for callers that link to them; the library does not use them in
 * reading (the SSA index build leaves the length at 0). */
KELOFF_API extern uint8_t ssub_prev_text[4096];
KELOFF_API extern uint32_t ssub_prev_text_len;

KELOFF_EXTERN_C_END

#endif
