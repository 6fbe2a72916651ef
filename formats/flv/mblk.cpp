// FLV flavour of the segmented element list: u64 directory keys built once,
// record by position, block ranges, record count; -5 / -3 failure codes.
#include "core/mblk.h"
#include "keloff_flv.h"

namespace mb = kl::mblk;

extern "C" {

// Exports the shared list templates of kl::mblk as C functions, adding null checks and this
// family's return codes. A list is constructed, filled by adding records, and may then get one
// directory of block keys through sflvd_mblk_upd_meta; lookups by key, by number or by iterator
// work on the same list until the destructor is called.
KELOFF_API void *sflvd_bsearch(const void *base, uint32_t count, uint32_t elem_size, const void *key,
                               sflvd_compare_fn compare, void *arg) {
    if (!compare) return nullptr;
    return const_cast<void *>(kl::bsearch(base, count, elem_size, key, compare, arg));
}

KELOFF_API int32_t sflvd_mblk_ctor(sflvd_mblk *list, uint32_t record_size) {
    if (!list) return -5;
    mb::ctor(list, record_size);
    return 0;
}

KELOFF_API void sflvd_mblk_dtor(sflvd_mblk *list) {
    if (list) mb::dtor(list);
}

KELOFF_API int32_t sflvd_mblk_elem_add(sflvd_mblk *list, const void *record) {
    return list && mb::add(list, record) ? 0 : -5;
}

KELOFF_API int32_t sflvd_mblk_upd_meta(sflvd_mblk *list, sflvd_mblk_key_fn key_fn) {
    if (!list || !key_fn) return -5;
    // A directory is built once per list; a second request is refused and the existing one stays
    // in place.
    if (list->directory) return -3;
    // With fewer than two blocks there is nothing to choose between, so this succeeds without a
    // directory.
    if (list->blocks < 2) return 0;
    sflvd_mblk_dir *dir = mb::dir_alloc<sflvd_mblk_dir>(list->blocks);
    if (!dir) return -5;
    mb::dir_fill(list, dir, key_fn);
    // Attached only after it has been filled.
    list->directory = dir;
    return 0;
}

KELOFF_API void *sflvd_mblk_elem_find(sflvd_mblk *list, const void *key, sflvd_compare_fn compare) {
    return list ? mb::find<sflvd_mblk, uint64_t>(list, key, compare) : nullptr;
}

KELOFF_API void *sflvd_mblk_elem_nth(sflvd_mblk *list, uint32_t n) { return list ? mb::nth(list, n) : nullptr; }

KELOFF_API void *sflvd_mblk_elem_first(sflvd_mblk *list, sflvd_mblk_iter *iter) {
    return list && iter ? mb::first(list, iter) : nullptr;
}

KELOFF_API void *sflvd_mblk_elem_next(sflvd_mblk *list, sflvd_mblk_iter *iter) {
    return list && iter ? mb::next(list, iter) : nullptr;
}

KELOFF_API void *sflvd_mblk_data(keloff_mblk_block *block) { return block ? mb::records(block) : nullptr; }

KELOFF_API void *sflvd_mblk_data_end(keloff_mblk_block *block, uint32_t record_size) {
    // The record numbered count is one past the last, so this pointer is an end mark and must not
    // be read.
    return block ? mb::record(block, block->count, record_size) : nullptr;
}

KELOFF_API uint32_t sflvd_mblk_elem_cnt(const sflvd_mblk *list) { return list ? list->total : 0; }
}
