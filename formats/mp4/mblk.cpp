// MP4 flavour of the segmented element list: u32 directory keys built once,
// backward iteration, streaming dump, -1 on failure.
#include "core/mblk.h"

#include "keloff_mp4.h"

namespace mb = kl::mblk;

namespace {

// The MP4 iterator also carries the current record.
void *at(smp4f_mblk_iter *it, void *rec) {
    it->record = rec;
    return rec;
}

}  // namespace

extern "C" {

KELOFF_API void *smp4f_bsearch(const void *base, uint32_t count, uint32_t size, const void *key,
                               smp4f_compare_fn compare, void *ctx) {
    // Without a comparison function the result is the same null as for a key that is not found.
    if (!compare) return nullptr;
    return const_cast<void *>(kl::bsearch(base, count, size, key, compare, ctx));
}

KELOFF_API int32_t smp4f_mblk_ctor(smp4f_mblk *list, uint32_t record_size) {
    if (!list) return -1;
    mb::ctor(list, record_size);
    return 0;
}

KELOFF_API void smp4f_mblk_dtor(smp4f_mblk *list) {
    if (list) mb::dtor(list);
}

KELOFF_API int32_t smp4f_mblk_elem_add(smp4f_mblk *list, const void *record) {
    return list && mb::add(list, record) ? 0 : -1;
}

KELOFF_API int32_t smp4f_mblk_upd_meta(smp4f_mblk *list, smp4f_mblk_key_fn key_fn) {
    // A list that already has a directory is refused, so the existing one is neither replaced nor
    // leaked.
    if (!list || !key_fn || list->directory) return -1;
    // With fewer than two blocks there is nothing to choose between: the call succeeds and the
    // directory stays null, so a later call can still build it.
    if (list->blocks < 2) return 0;
    smp4f_mblk_dir *dir = mb::dir_alloc<smp4f_mblk_dir>(list->blocks);
    if (!dir) return -1;
    mb::dir_fill(list, dir, key_fn);
    // Attached only once it is filled; a failed allocation leaves the list as it was.
    list->directory = dir;
    return 0;
}

KELOFF_API void *smp4f_mblk_elem_find(smp4f_mblk *list, const void *key, smp4f_compare_fn compare) {
    return list ? mb::find<smp4f_mblk, uint32_t>(list, key, compare) : nullptr;
}

KELOFF_API void *smp4f_mblk_elem_first(smp4f_mblk *list, smp4f_mblk_iter *iter) {
    if (!list || !iter) return nullptr;
    void *rec = mb::first(list, iter);
    return rec ? at(iter, rec) : nullptr;
}

KELOFF_API void *smp4f_mblk_elem_next(smp4f_mblk *list, smp4f_mblk_iter *iter) {
    if (!list || !iter) return nullptr;
    void *rec = mb::next(list, iter);
    return rec ? at(iter, rec) : nullptr;  // the end zeroed the whole iterator
}

KELOFF_API void *smp4f_mblk_elem_last(smp4f_mblk *list, smp4f_mblk_iter *iter) {
    if (!list || !iter) return nullptr;
    // Unlike the other iteration calls, this one stores the result even when it is null, so the
    // iterator's record is overwritten in every case.
    return at(iter, mb::last(list, iter));
}

KELOFF_API void *smp4f_mblk_elem_prev(smp4f_mblk *list, smp4f_mblk_iter *iter) {
    if (!list || !iter) return nullptr;
    void *rec = mb::prev(list, iter);
    return rec ? at(iter, rec) : nullptr;
}

// Returns whole records written, not bytes. A zero record size is turned away because the count
// divides by it.
KELOFF_API uint32_t smp4f_mblk_dump(smp4f_mblk *list, smp4f_mblk_write_fn write_fn, void *ctx) {
    if (!list || !write_fn || list->record_size == 0) return 0;
    uint32_t written = 0;
    keloff_mblk_block *b = list->first;
    for (uint32_t n = 0; b && n < list->blocks; ++n, b = b->next) {
        uint32_t bytes = b->count * list->record_size;  // at most one block
        uint32_t done = write_fn(ctx, mb::records(b), bytes);
        // A callback that claims more than it was given counts as having taken the whole block.
        if (done > bytes) done = bytes;
        // With 12-byte records, a callback that takes 30 of 48 bytes adds 2 to the count, and the
        // short write then ends the dump.
        written += done / list->record_size;
        if (done < bytes) break;
    }
    return written;
}

KELOFF_API uint64_t smp4f_mblk_datasize(const smp4f_mblk *list) {
    // Widened before multiplying: 300 million records of 16 bytes make 4.8 billion, more than 32
    // bits hold.
    return list ? uint64_t(list->total) * list->record_size : 0;
}
}
