/* libkeloff AVI family (AVI 1.0 and OpenDML). */
#ifndef KELOFF_AVI_H
#define KELOFF_AVI_H

#include "keloff_core.h"

KELOFF_EXTERN_C_BEGIN

typedef int32_t (*savid_compare_fn)(const void *key, const void *element, void *arg);

/* Binary search over base[0..count-1]: a matching element or null. */
KELOFF_API void *savid_bsearch(const void *base, uint32_t count, uint32_t elem_size, const void *key,
                               savid_compare_fn compare, void *arg);

/* ------------------------------------------------------------------------
 * Segmented element list (see keloff_mp4.h for the block layout). The AVI
 * flavour keys blocks by the first u64 of their first record and refreshes
 * its directory at the start of every find on a list of two or more blocks.
 * ------------------------------------------------------------------------ */
typedef struct savid_mblk_dir {
    keloff_mblk_block *block;
    uint64_t key;
} savid_mblk_dir;

typedef struct savid_mblk {
    uint32_t blocks;
    uint32_t total;
    uint32_t record_size;
    keloff_mblk_block *first;
    keloff_mblk_block *last;
    savid_mblk_dir *directory;
    uint32_t directory_size; /* entries the directory has room for */
    void *last_record;       /* the record most recently added */
} savid_mblk;

typedef struct savid_mblk_iter {
    keloff_mblk_block *block;
    uint32_t index;
} savid_mblk_iter;

/* Key of a block's first record; null means its first u64. */
typedef uint64_t (*savid_mblk_key_fn)(const void *record);

KELOFF_API int32_t savid_mblk_ctor(savid_mblk *list, uint32_t record_size);
KELOFF_API void savid_mblk_dtor(savid_mblk *list);
/* 0, or -1 when a block cannot be allocated (the list is unchanged). */
KELOFF_API int32_t savid_mblk_elem_add(savid_mblk *list, const void *record);
/* Refreshes every directory entry (growing it to twice the blocks when it
 * is too small); 0, or -1 when it cannot be allocated. */
KELOFF_API int32_t savid_mblk_update(savid_mblk *list, savid_mblk_key_fn key_fn);
/* `key` points to the uint64_t key; compare(key, record, block). */
KELOFF_API void *savid_mblk_elem_find(savid_mblk *list, const void *key, savid_compare_fn compare);
/* Record number n (from 0), or null. */
KELOFF_API void *savid_mblk_elem_nth(savid_mblk *list, uint32_t n);
KELOFF_API void *savid_mblk_elem_first(savid_mblk *list, savid_mblk_iter *iter);
KELOFF_API void *savid_mblk_elem_next(savid_mblk *list, savid_mblk_iter *iter);
KELOFF_API void *savid_mblk_data(keloff_mblk_block *block);
KELOFF_API void *savid_mblk_data_end(keloff_mblk_block *block, uint32_t record_size);
/* Sets *size to 4 + the sum over blocks of (4 + count * record_size).
 * With a null out returns 0; -8 when capacity < *size; else writes the
 * block count, then each block's count and records (native-endian u32s),
 * and returns 0. */
KELOFF_API int32_t savid_mblk_dump(savid_mblk *list, void *out, uint32_t *size, uint32_t capacity);

KELOFF_EXTERN_C_END

#endif
