/* libkeloff RealMedia family: RealMedia files (".RMF" chunks: PROP, MDPR,
 * CONT, DATA, INDX) and bare RealAudio files (".ra" 0xFD, versions 3, 4
 * and 5). Packets carry millisecond times, delivered in 100-ns units.
 * RealVideo frames come out assembled (header, slice table, slice data);
 * RealAudio super-blocks come out de-interleaved, one packet-sized frame a
 * call; AAC ("raac", "racp") one access unit a call. Other audio codecs
 * ("dnet" AC-3 among them, still byte-swapped as stored) one packet a call. */
#ifndef KELOFF_RM_H
#define KELOFF_RM_H

#include "keloff_core.h"
#include "kelocmn.h"

KELOFF_EXTERN_C_BEGIN

#define SRMFD_TAG 0x524D4644u  /* "DFMR": file context (word 0) */
#define SRMFDS_TAG 0x4D4B4453u /* "SDKM": stream record (word 1) */
#define SRMFD_MAX_STREAMS 32
#define SRMFD_MAX_DATA 32
#define SRMFD_MAX_INDX 32
#define SRMFD_MAX_REGIONS 16

/* File kinds of srmfd_info.file_kind. */
enum { SRMFD_KIND_RMFF = 1, SRMFD_KIND_RA = 2 };

/* Return codes. */
enum {
    SRMFD_OK = 0,
    SRMFD_END = 1,
    SRMFD_ERR_PACKET = -1,    /* a packet cannot be read, an empty frame */
    SRMFD_ERR_NOT_OPEN = -2,  /* stream not open; create: malformed file (chunk of size 0, ...);
                                 packet readers: a malformed packet or a frame that does not fit */
    SRMFD_ERR_INDEX = -3,     /* no usable index, bad seek mode, key-frame scan exhausted,
                                 index of a stream that is not video; a video packet header
                                 that cannot be parsed */
    SRMFD_ERR_IO = -4,        /* open or read failure, stream already open */
    SRMFD_ERR_HANDLE = -7,    /* bad handle, tag or argument, wrong stream kind */
    SRMFD_ERR_MEMORY = -8     /* no memory; the frame is larger than the caller's buffer */
};

/* Stream kinds of srmfd_info.stream_type. */
enum { SRMFD_OTHER = 0, SRMFD_AUDIO = 1, SRMFD_VIDEO = 2 };

/* The CONT texts (or those of a version 3 RealAudio header), 8-bit text as
 * stored and without terminator, kept by the context: the title and the
 * author in the tag block's title and author slots (0 and 5), the
 * copyright and the comment, which have no slot there, beside it. */
typedef struct srmfd_info {
    uint32_t stream_count;
    uint32_t video_count;
    uint32_t audio_count;
    uint32_t other_count;
    uint32_t stream_type[SRMFD_MAX_STREAMS]; /* SRMFD_VIDEO, _AUDIO, _OTHER */
    uint32_t codec_tag[SRMFD_MAX_STREAMS];   /* FourCC as stored ("RV40", "cook"), 0 when none */
    uint64_t duration;                       /* 100 ns (PROP, else the longest stream) */
    uint32_t index_caps;                     /* 1: the file has INDX chunks; 2: it has none,
                                                and video streams' key-frame tables come from a
                                                scan of the packet headers (srmfd_get_idx_table);
                                                0: no table (no video stream) */
    keloff_tags *tags;                       /* title and author, or null when there are none */
    keloff_text copyright;                   /* bytes null when absent */
    keloff_text comment;
    uint32_t region_count;
    keloff_region regions[SRMFD_MAX_REGIONS]; /* kind 0 a DATA chunk, 2 an INDX chunk */
    uint32_t file_kind;                      /* SRMFD_KIND_RMFF or _RA */
} srmfd_info;

typedef struct srmfd_vid_info {
    uint32_t stream;          /* MDPR stream number */
    uint32_t codec;           /* FourCC from the "VIDO" header */
    uint32_t buffer_size;     /* bytes the largest assembled frame may need */
    uint32_t width;
    uint32_t height;
    uint32_t bit_count;
    uint32_t pad_width;
    uint32_t pad_height;
    uint32_t frame_rate;      /* 16.16 fixed point, 0 when absent */
    uint32_t media_type;      /* SCMN_MT_* */
    uint32_t avg_bit_rate;
    uint32_t max_bit_rate;
    uint32_t duration_ms;
    uint32_t multi_rate;      /* 1: the type-specific data was "MLTI" (see below) */
} srmfd_vid_info;

typedef struct srmfd_aud_info {
    uint32_t stream;
    uint32_t codec;           /* codec FourCC from the RealAudio header */
    uint32_t buffer_size;     /* bytes the largest frame may need */
    uint32_t sample_rate;
    uint32_t sample_size;
    uint32_t channels;
    uint32_t media_type;
    uint32_t interleaver;     /* FourCC: "Int4", "genr", "sipr", "vbrf", ... */
    uint32_t version;         /* RealAudio header version 3, 4 or 5 */
    uint32_t flavor;
    uint32_t sub_packet_height; /* packets per super-block */
    uint32_t frame_size;        /* payload bytes of one packet */
    uint32_t sub_packet_size;
    uint32_t avg_bit_rate;
    uint32_t duration_ms;
} srmfd_aud_info;

/* ---- file level ---------------------------------------------------------- */

/* option is ignored. *err: 0, -4 open or read failure, -8 no memory, -2 not
 * a RealMedia / RealAudio file or a malformed one. */
KELOFF_API void *srmfd_create(const keloff_io *io, const void *option, srmfd_info *info_out, int32_t *err_out);
KELOFF_API void srmfd_delete(void *handle);
/* Codec configuration bytes: with a null buf only *len_out; else *len_out
 * bytes are copied (the caller sizes buf with a first call). Video: the
 * bytes after the 26-byte "VIDO" header (none when more than 256); audio:
 * the codec data after the RealAudio header (cook, atrc, sipr), for "raac"
 * and "racp" the AudioSpecificConfig it carries after its first byte. */
KELOFF_API int32_t srmfd_get_format(void *handle, int32_t stream, uint8_t *buf, uint32_t *len_out);
KELOFF_API int32_t srmfd_get_info_vid(void *handle, int32_t stream, srmfd_vid_info *out);
KELOFF_API int32_t srmfd_get_info_aud(void *handle, int32_t stream, srmfd_aud_info *out);
/* Key-frame index of a video stream: from its INDX chunk when the file has a
 * usable one, otherwise (RealMedia files) the key packets that start a frame,
 * found by one scan of the packet headers at the first request (it reads
 * about the DATA chunks' bytes once; the table is kept until delete, and the
 * stream's seeks choose their point from it from then on). Frame numbers are
 * not known: 0. 0; -3 not video, or no table (no key packet, a damaged packet
 * chain, more than 2^20 entries); -4 I/O; -8 no memory, or capacity <
 * *bytes_out. A null buf gives the sizes only. */
KELOFF_API int32_t srmfd_get_idx_table(void *handle, int32_t stream, keloff_idx *buf, uint32_t capacity,
                                       uint32_t *bytes_out, uint32_t *count_out);
/* Points the tag block at the CONT texts; 0 or -7. */
KELOFF_API int32_t srmfd_get_tags(void *handle);

/* ---- stream level ---------------------------------------------------------- */

/* *err: 0, -7 bad stream number, -4 already open or the open slot failed,
 * -8 no memory for the stream's buffers. */
KELOFF_API void *srmfds_open(void *handle, int32_t stream, int32_t *err_out);
KELOFF_API void srmfds_close(void *stream);
/* The next frame: 0, 1 end, -8 larger than cap (the frame is kept for a
 * larger buffer; *len_out tells its size), -1 empty frame or packet read
 * failure, -2 not open or malformed, -3 bad video packet header, -4 short
 * read, -7 bad handle or null len_out. A null buf reports the size only. */
KELOFF_API int32_t srmfds_get_frm(void *stream, uint8_t *buf, uint32_t cap, uint32_t *len_out, int64_t *start_out,
                                  int64_t *end_out);
/* Modes 0 at or before, 1 next key frame, 2 previous, 3 nearest (ties to
 * the earlier). time_in may be null for modes 1 and 2. Through the
 * stream's INDX chunk when the file has a usable one; otherwise by a
 * bounded crawl over the packets (landing on key packets; a RealVideo
 * frame's first packet), or, once the video stream's key-frame table was
 * taken (srmfd_get_idx_table), by choosing from it without reading; for
 * bare RealAudio by the frames' constant
 * rate (whole super-blocks). Mode 2 steps back from the key frame last
 * sought; mode 1 without a time on video without an index scans on from
 * the read position. 0 (*time_out the key frame's time), 1 no further key
 * frame, -2 not open, -3 bad mode / no key frame within reach / scan
 * exhausted, -4 I/O, -7 bad handle, -8 no memory. */
KELOFF_API int32_t srmfds_seek(void *stream, const int64_t *time_in, int64_t *time_out, int32_t mode);
KELOFF_API int32_t srmfds_get_format(void *stream, uint8_t *buf, uint32_t *len_out);
KELOFF_API int32_t srmfds_get_info_vid(void *stream, srmfd_vid_info *out);
KELOFF_API int32_t srmfds_get_info_aud(void *stream, srmfd_aud_info *out);
KELOFF_API int32_t srmfds_get_idx_table(void *stream, keloff_idx *buf, uint32_t capacity, uint32_t *bytes_out,
                                        uint32_t *count_out);

/* ---- helpers ------------------------------------------------------------- */

/* Byte order: a big-endian field swapped in place to host order. */
KELOFF_API void srmfd_conv_u16(void *p);
KELOFF_API void srmfd_conv_u32(void *p);

/* Chunk header as read: id (compared as a little-endian u32 of its four
 * characters) and size in host order (8-byte header included). */
typedef struct srmfd_chunk {
    uint32_t id;
    uint32_t size;
} srmfd_chunk;
/* Reads the 8-byte header at the handle's position: 0 or -1. */
KELOFF_API int32_t srmfd_get_chunk(const keloff_io *io, keloff_fh fh, srmfd_chunk *header);

typedef int32_t (*srmf_compare_fn)(const void *key, const void *element, void *arg);
KELOFF_API void *srmf_bsearch(const void *base, uint32_t count, uint32_t elem_size, const void *key,
                              srmf_compare_fn compare, void *arg);

/* The chunk handler table (6 entries sorted by id) and the list of the 7
 * known leading ids (".ra" 0xFD, ".RMF", "PROP", "MDPR", "CONT", "DATA",
 * "INDX"). */
typedef struct srmfd_handler_entry {
    uint32_t id;
    void (*handler)(void); /* internal signature */
} srmfd_handler_entry;
KELOFF_API const srmfd_handler_entry *srmfd_handlers(void);
KELOFF_API uint32_t srmfd_handlers_cnt(void);
KELOFF_API const uint32_t *srmfd_handlers_type(void);
KELOFF_API uint32_t srmfd_handlers_type_cnt(void);

/* Index entry of a stream whose key frame is at or before time (100 ns),
 * or -1 when none (no INDX entry before it, no usable INDX chunk, a stream
 * not open); -4 when the index could not be read, -8 when it could not be
 * kept for memory. The second argument is ignored. The index is loaded on
 * first use. */
KELOFF_API int32_t srmfd_get_searchidx(void *stream, uint32_t ignored, int64_t time);

/* The two built-in interleave tables: the identity 0..99 and the 96-entry
 * "sipr" permutation. */
KELOFF_API const uint32_t *srmf_ra_sequencial(void);
KELOFF_API const uint32_t *srmf_ra_voice_interleave(void);

/* The packet readers one frame at a time (the stream's own reader only:
 * -1 for a stream read otherwise). capacity is the caller's; a null buf
 * reports the frame without consuming it. 0, 1 end, -2 malformed, or
 * larger than capacity (then frame->size tells its size and the frame
 * stays the next one), -3 a RealVideo header that cannot be read, -4 short
 * read. */
typedef struct srmfd_frame {
    uint32_t capacity; /* in: bytes buf holds */
    uint32_t size;     /* out */
    int64_t time;      /* 100 ns */
    int64_t duration;  /* 100 ns, 0 when unknown */
    uint32_t key;
} srmfd_frame;
KELOFF_API int32_t srmfd_read_audio_block(void *stream, srmfd_frame *frame, uint8_t *buf);
KELOFF_API int32_t srmfd_read_video_frame(void *stream, srmfd_frame *frame, uint8_t *buf);
KELOFF_API int32_t srmfd_read_aac_units(void *stream, srmfd_frame *frame, uint8_t *buf);
/* Builds the interleave table of an open cook/atrc/sipr stream again: 0,
 * -1 the geometry allows none (the stream then reads -2), -8 no memory. */
KELOFF_API int32_t srmfd_build_interleave_table(void *stream);

/* The header of the next RealVideo sub-packet of an open video stream, not
 * consumed; with buf (data_size bytes), its slice data. 0, 1 end, -3 the
 * header runs past the payload, -2 a multi-frame length past it. */
typedef struct srmfd_vpkt_header {
    uint32_t type;          /* 0 part of a frame, 1 whole frame, 2 last part, 3 several frames */
    uint32_t slice_count;
    uint32_t slice_number;
    uint32_t broken_up;
    uint32_t length;        /* frame length (type 3: this frame's) */
    uint32_t offset;        /* slice offset (type 2: this part's length; type 3: the time in ms) */
    uint32_t seq;
    uint32_t data_offset;   /* in the packet payload */
    uint32_t data_size;
} srmfd_vpkt_header;
KELOFF_API int32_t srmfd_packet_format(void *stream, srmfd_vpkt_header *header_out, uint8_t *buf);

/* Bit reader over packet payloads (most significant bit first). */
typedef struct srmfd_bs {
    scmn_bsr reader;
} srmfd_bs;
KELOFF_API void srmfd_bs_init(srmfd_bs *bs, const void *data, uint32_t size);
KELOFF_API uint32_t srmfd_bs_read(srmfd_bs *bs, uint32_t nbits);
KELOFF_API void srmfd_bs_skip(srmfd_bs *bs, uint32_t nbits);
KELOFF_API void srmfd_bs_skip_to_byte_align(srmfd_bs *bs);
KELOFF_API void srmfd_bs_flush(srmfd_bs *bs);

KELOFF_EXTERN_C_END

#endif
