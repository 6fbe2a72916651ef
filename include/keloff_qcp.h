/* libkeloff QCP family: RIFF/QLCM files holding QCELP-13K or EVRC packets.
 * A single stream read through the file handle; every packet is 20 ms. */
#ifndef KELOFF_QCP_H
#define KELOFF_QCP_H

#include "keloff_core.h"

KELOFF_EXTERN_C_BEGIN

#define SQCPFD_TAG 0x51435046u /* "FPCQ" */

/* Return codes. */
enum {
    SQCPFD_OK = 0,
    SQCPFD_END = 1,
    SQCPFD_ERR_HANDLE = -1,
    SQCPFD_ERR_MEMORY = -2,
    SQCPFD_ERR_IO = -4,
    SQCPFD_ERR_FORMAT = -5,
    SQCPFD_ERR_CODEC = -6
};

typedef struct sqcpfd_info {
    uint32_t codec;          /* "sqcp" QCELP-13K or "evrc", as a little-endian fourcc */
    uint64_t riff_size;      /* RIFF chunk size from the file header */
    uint8_t major_version;   /* fmt chunk */
    uint8_t minor_version;
    uint16_t sample_size;    /* bits per sample */
    uint16_t has_fmt;        /* 1 when a fmt chunk was read */
    uint16_t has_offs;       /* 1 when an offset table exists (read or built) */
    uint16_t sample_rate;
    uint16_t avg_bps;
    uint16_t packet_size;
    uint16_t block_size;
    uint32_t variable_rate;  /* vrat chunk flag */
    uint32_t num_rates;      /* fmt chunk */
    uint8_t rate_size[8];    /* payload bytes per rate byte value */
    uint32_t packets;        /* from vrat, or counted when the table is built */
    int64_t duration;        /* 100-ns units */
} sqcpfd_info;

/* duration_in: a caller-known duration (100 ns) reported instead of the
 * computed one when non-zero; may be null. */
KELOFF_API void *sqcpfd_create(const keloff_io *io, const int64_t *duration_in,
                               sqcpfd_info *info_out, int32_t *err_out);
KELOFF_API void sqcpfd_delete(void *handle);
KELOFF_API int32_t sqcpfd_get_info(void *handle, sqcpfd_info *info_out);
/* Delivers as many whole packets as fit; time_out is the time of the first
 * packet delivered, next_time_out the time of a packet that did not fit. */
KELOFF_API int32_t sqcpfd_get_frm(void *handle, uint8_t *buffer, int32_t capacity,
                                  int32_t *length_out, int64_t *time_out,
                                  int64_t *next_time_out);
KELOFF_API int32_t sqcpfd_seek(void *handle, const int64_t *target_in, int64_t *time_out);

/* Internal helpers, exported under the family prefix. Each chunk reader is
 * called with the context once the four-byte chunk id has been read. */
KELOFF_API int32_t sqcpfd_check_qcp(void *ctx);
KELOFF_API int32_t sqcpfd_parse_meta(void *ctx);
KELOFF_API int32_t sqcpfd_parse_meta_FMT(void *ctx);
KELOFF_API int32_t sqcpfd_parse_meta_VRAT(void *ctx);
KELOFF_API int32_t sqcpfd_parse_meta_OFFS(void *ctx);
KELOFF_API int32_t sqcpfd_parse_meta_CNFG(void *ctx);
KELOFF_API int32_t sqcpfd_parse_meta_TEXT(void *ctx);
KELOFF_API int32_t sqcpfd_parse_meta_DATA(void *ctx);
KELOFF_API int32_t sqcpfd_parse_meta_LABL(void *ctx);
KELOFF_API int32_t sqcpfd_make_OFFS(void *ctx);
KELOFF_API int32_t sqcpfd_build_OFFS(void *ctx);

KELOFF_EXTERN_C_END

#endif
