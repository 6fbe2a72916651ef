/* libkeloff FLV family. */
#ifndef KELOFF_FLV_H
#define KELOFF_FLV_H

#include "keloff_core.h"

KELOFF_EXTERN_C_BEGIN

typedef int32_t (*sflvd_compare_fn)(const void *key, const void *element, void *arg);

/* Binary search over base[0..count-1]: a matching element or null. */
KELOFF_API void *sflvd_bsearch(const void *base, uint32_t count, uint32_t elem_size, const void *key,
                               sflvd_compare_fn compare, void *arg);

/* ------------------------------------------------------------------------
 * Segmented element list (see keloff_mp4.h for the block layout), with u64
 * directory keys built once by sflvd_mblk_upd_meta.
 * ------------------------------------------------------------------------ */
typedef struct sflvd_mblk_dir {
    keloff_mblk_block *block;
    uint64_t key;
} sflvd_mblk_dir;

typedef struct sflvd_mblk {
    uint32_t blocks;
    uint32_t total;
    uint32_t record_size;
    keloff_mblk_block *first;
    keloff_mblk_block *last;
    sflvd_mblk_dir *directory;
} sflvd_mblk;

typedef struct sflvd_mblk_iter {
    keloff_mblk_block *block;
    uint32_t index;
} sflvd_mblk_iter;

typedef uint64_t (*sflvd_mblk_key_fn)(const void *record);

KELOFF_API int32_t sflvd_mblk_ctor(sflvd_mblk *list, uint32_t record_size);
KELOFF_API void sflvd_mblk_dtor(sflvd_mblk *list);
/* 0, or -5 when a block cannot be allocated (the list is unchanged). */
KELOFF_API int32_t sflvd_mblk_elem_add(sflvd_mblk *list, const void *record);
/* 0; -3 when a directory exists, -5 when it cannot be allocated. */
KELOFF_API int32_t sflvd_mblk_upd_meta(sflvd_mblk *list, sflvd_mblk_key_fn key_fn);
/* `key` points to the uint64_t key; compare(key, record, block). */
KELOFF_API void *sflvd_mblk_elem_find(sflvd_mblk *list, const void *key, sflvd_compare_fn compare);
KELOFF_API void *sflvd_mblk_elem_nth(sflvd_mblk *list, uint32_t n);
KELOFF_API void *sflvd_mblk_elem_first(sflvd_mblk *list, sflvd_mblk_iter *iter);
KELOFF_API void *sflvd_mblk_elem_next(sflvd_mblk *list, sflvd_mblk_iter *iter);
KELOFF_API void *sflvd_mblk_data(keloff_mblk_block *block);
KELOFF_API void *sflvd_mblk_data_end(keloff_mblk_block *block, uint32_t record_size);
KELOFF_API uint32_t sflvd_mblk_elem_cnt(const sflvd_mblk *list);

KELOFF_EXTERN_C_END

#endif
