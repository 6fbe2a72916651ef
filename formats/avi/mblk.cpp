// AVI flavour of the segmented element list: u64 keys, a directory refreshed
// before every find, record by position, block ranges and a flat dump.
#include <cstring>

#include "core/mblk.h"
#include "keloff_avi.h"

namespace mb = kl::mblk;

namespace {

// Default key: the record's leading eight bytes in host byte order. memcpy lets the record sit at
// an unaligned address.
uint64_t first_u64(const void *record) {
    uint64_t k;
    std::memcpy(&k, record, sizeof k);
    return k;
}

// Brings the directory up to the current blocks when there are two or more.
int32_t refresh(savid_mblk *list, savid_mblk_key_fn key_fn) {
    // With fewer than two blocks this succeeds before the record size is checked, and the
    // directory may still be null.
    if (list->blocks < 2) return 0;
    if (list->record_size < sizeof(uint64_t) && !key_fn) return -1;
    if (!list->directory || list->directory_size < list->blocks) {
        uint32_t want = list->blocks;
        // Replacing a directory doubles the room: one of 3 entries facing 4 blocks becomes 8, so
        // the next allocation waits for a ninth block. The bound keeps the doubling from wrapping.
        if (list->directory && want <= UINT32_MAX / 2) want *= 2;
        savid_mblk_dir *dir = mb::dir_alloc<savid_mblk_dir>(want);
        if (!dir) return -1;
        // Freed only once the new allocation has succeeded, so a failure leaves the list with its
        // old directory and size.
        mb::dir_free(list->directory);
        list->directory = dir;
        list->directory_size = want;
    }
    // Runs on every refresh, even when the directory was already large enough.
    mb::dir_fill(list, list->directory, key_fn ? key_fn : first_u64);
    return 0;
}

}  // namespace

extern "C" {

KELOFF_API void *savid_bsearch(const void *base, uint32_t count, uint32_t elem_size, const void *key,
                               savid_compare_fn compare, void *arg) {
    if (!compare) return nullptr;
    return const_cast<void *>(kl::bsearch(base, count, elem_size, key, compare, arg));
}

KELOFF_API int32_t savid_mblk_ctor(savid_mblk *list, uint32_t record_size) {
    if (!list) return -1;
    mb::ctor(list, record_size);
    return 0;
}

KELOFF_API void savid_mblk_dtor(savid_mblk *list) {
    if (list) mb::dtor(list);
}

KELOFF_API int32_t savid_mblk_elem_add(savid_mblk *list, const void *record) {
    if (!list) return -1;
    void *stored = mb::add(list, record);
    if (!stored) return -1;
    // Set only after a successful add; a failed one keeps the previous pointer.
    list->last_record = stored;
    return 0;
}

KELOFF_API int32_t savid_mblk_update(savid_mblk *list, savid_mblk_key_fn key_fn) {
    return list ? refresh(list, key_fn) : -1;
}

KELOFF_API void *savid_mblk_elem_find(savid_mblk *list, const void *key, savid_compare_fn compare) {
    // No key function is passed, so with two or more blocks a record size under 8 gives null.
    if (!list || refresh(list, nullptr) != 0) return nullptr;
    return mb::find<savid_mblk, uint64_t>(list, key, compare);
}

KELOFF_API void *savid_mblk_elem_nth(savid_mblk *list, uint32_t n) {
    if (!list || refresh(list, nullptr) != 0) return nullptr;
    return mb::nth(list, n);
}

KELOFF_API void *savid_mblk_elem_first(savid_mblk *list, savid_mblk_iter *iter) {
    return list && iter ? mb::first(list, iter) : nullptr;
}

KELOFF_API void *savid_mblk_elem_next(savid_mblk *list, savid_mblk_iter *iter) {
    return list && iter ? mb::next(list, iter) : nullptr;
}

KELOFF_API void *savid_mblk_data(keloff_mblk_block *block) { return block ? mb::records(block) : nullptr; }

KELOFF_API void *savid_mblk_data_end(keloff_mblk_block *block, uint32_t record_size) {
    // An index equal to count is one past the last record: an end bound, not a record to read.
    return block ? mb::record(block, block->count, record_size) : nullptr;
}

KELOFF_API int32_t savid_mblk_dump(savid_mblk *list, void *out, uint32_t *size, uint32_t capacity) {
    if (!list || !size) return -1;
    // Summed in 64 bits so large lists do not wrap. Blocks of 3 and 2 records of 16 bytes need 4 +
    // 52 + 36 = 92.
    uint64_t need = 4;
    for (keloff_mblk_block *b = list->first; b; b = b->next)
        need += 4 + uint64_t(b->count) * list->record_size;
    *size = need > UINT32_MAX ? UINT32_MAX : uint32_t(need);
    // A null buffer is a size query; size is also set before the -8 return, so the caller can
    // retry with enough room.
    if (!out) return 0;
    if (need > capacity) return -8;
    auto *p = static_cast<unsigned char *>(out);
    std::memcpy(p, &list->blocks, 4);
    p += 4;
    for (keloff_mblk_block *b = list->first; b; b = b->next) {
        std::memcpy(p, &b->count, 4);
        p += 4;
        std::size_t bytes = std::size_t(b->count) * list->record_size;
        std::memcpy(p, mb::records(b), bytes);
        p += bytes;
    }
    return 0;
}
}
