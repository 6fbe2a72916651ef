/* libkeloff MP4 family (MP4/3GP/MOV, plain and fragmented). */
#ifndef KELOFF_MP4_H
#define KELOFF_MP4_H

#include "keloff_core.h"

KELOFF_EXTERN_C_BEGIN

/* compare(key, element, ctx): negative, 0 or positive as the key sorts
 * before, equal to or after the element. */
typedef int32_t (*smp4f_compare_fn)(const void *key, const void *element, void *ctx);

/* Binary search over base[0..count-1], each `size` bytes: a matching
 * element (any one among equals) or null. */
KELOFF_API void *smp4f_bsearch(const void *base, uint32_t count, uint32_t size, const void *key,
                               smp4f_compare_fn compare, void *ctx);

/* ------------------------------------------------------------------------
 * Segmented element list: fixed-size records in 4096-byte blocks that
 * never move; (4096 - sizeof(keloff_mblk_block)) / record_size records per
 * block. The directory (one {block, key of its first record} entry per
 * block) is built once by smp4f_mblk_upd_meta after the last append and is
 * not kept up to date by later appends.
 * ------------------------------------------------------------------------ */
typedef struct smp4f_mblk_dir {
    keloff_mblk_block *block;
    uint32_t key;
} smp4f_mblk_dir;

typedef struct smp4f_mblk {
    uint32_t blocks;
    uint32_t total;
    uint32_t record_size;
    keloff_mblk_block *first;
    keloff_mblk_block *last; /* receives the next record */
    smp4f_mblk_dir *directory;
} smp4f_mblk;

typedef struct smp4f_mblk_iter {
    keloff_mblk_block *block;
    uint32_t index;
    void *record;
} smp4f_mblk_iter;

/* Key of a block's first record, for the directory. */
typedef uint32_t (*smp4f_mblk_key_fn)(const void *record);
/* Receives `size` bytes of records; returns how many it wrote. */
typedef uint32_t (*smp4f_mblk_write_fn)(void *ctx, const void *data, uint32_t size);

KELOFF_API int32_t smp4f_mblk_ctor(smp4f_mblk *list, uint32_t record_size);
KELOFF_API void smp4f_mblk_dtor(smp4f_mblk *list);
/* 0, or -1 when a block cannot be allocated (the list is unchanged). */
KELOFF_API int32_t smp4f_mblk_elem_add(smp4f_mblk *list, const void *record);
/* 0; -1 when a directory exists or cannot be allocated. Fewer than two
 * blocks: nothing is built. */
KELOFF_API int32_t smp4f_mblk_upd_meta(smp4f_mblk *list, smp4f_mblk_key_fn key_fn);
/* `key` points to the uint32_t key the directory is searched with; it is
 * passed unchanged to compare(key, record, block) inside the block found.
 * Without a directory only the first block is searched. */
KELOFF_API void *smp4f_mblk_elem_find(smp4f_mblk *list, const void *key, smp4f_compare_fn compare);
KELOFF_API void *smp4f_mblk_elem_first(smp4f_mblk *list, smp4f_mblk_iter *iter);
KELOFF_API void *smp4f_mblk_elem_next(smp4f_mblk *list, smp4f_mblk_iter *iter);
KELOFF_API void *smp4f_mblk_elem_last(smp4f_mblk *list, smp4f_mblk_iter *iter);
KELOFF_API void *smp4f_mblk_elem_prev(smp4f_mblk *list, smp4f_mblk_iter *iter);
/* Streams each block's records to write_fn; returns the records written,
 * stopping after a block that was not written whole. */
KELOFF_API uint32_t smp4f_mblk_dump(smp4f_mblk *list, smp4f_mblk_write_fn write_fn, void *ctx);
KELOFF_API uint64_t smp4f_mblk_datasize(const smp4f_mblk *list);

KELOFF_EXTERN_C_END

#endif
