// Segmented element list: fixed-size records appended into 4096-byte blocks
// chained both ways, so stored records never move. The MP4, AVI and FLV
// exports are thin adapters over this one implementation; they differ only
// in key width, head extras, directory upkeep and return codes.
//
// A list head is any struct that begins with the six common fields
//     uint32_t blocks, total, record_size;
//     keloff_mblk_block *first, *last;
//     Entry *directory;
// where Entry is {keloff_mblk_block *block; Key key;}.
//
// The directory is one allocation: a hidden 8-byte header holding the number
// of entries filled, then the entries; the head points at the entries. The
// count keeps a directory that was built before later appends (it is not kept
// up to date in every flavour) from being read past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/alloc.h"
#include "core/bsearch.h"
#include "core/checked.h"
#include "keloff_core.h"

namespace kl::mblk {

constexpr uint32_t kHeaderSize = uint32_t(sizeof(keloff_mblk_block));

// Records that fit after the block header; 0 for a record size of 0 or one
// larger than a block.
constexpr uint32_t capacity(uint32_t record_size) {
    return record_size == 0 ? 0 : (KELOFF_MBLK_BLOCK_SIZE - kHeaderSize) / record_size;
}

inline unsigned char *records(keloff_mblk_block *b) { return reinterpret_cast<unsigned char *>(b) + kHeaderSize; }
inline unsigned char *record(keloff_mblk_block *b, uint32_t i, uint32_t record_size) {
    return records(b) + std::size_t(i) * record_size;
}

// ---- directory storage --------------------------------------------------

struct DirHeader {
    uint32_t entries;
    uint32_t pad;
};

template <class Entry>
Entry *dir_alloc(uint32_t n) {
    std::size_t bytes;
    if (!kl::mul(std::size_t(n), sizeof(Entry), &bytes) || !kl::add(bytes, sizeof(DirHeader), &bytes))
        return nullptr;
    auto *h = static_cast<DirHeader *>(kl::alloc(bytes));
    if (!h) return nullptr;
    h->entries = 0;
    h->pad = 0;
    return reinterpret_cast<Entry *>(h + 1);
}

template <class Entry>
DirHeader *dir_header(Entry *dir) {
    return dir ? reinterpret_cast<DirHeader *>(dir) - 1 : nullptr;
}

template <class Entry>
uint32_t dir_entries(Entry *dir) {
    return dir ? dir_header(dir)->entries : 0;
}

template <class Entry>
void dir_free(Entry *dir) {
    kl::free(dir_header(dir));
}

// Fills dir (room for list->blocks entries) in chain order; key_of(record)
// gives the key of a block's first record.
template <class Head, class Entry, class KeyOf>
void dir_fill(Head *list, Entry *dir, KeyOf key_of) {
    uint32_t n = 0;
    for (keloff_mblk_block *b = list->first; b && n < list->blocks; b = b->next, ++n) {
        dir[n].block = b;
        dir[n].key = key_of(records(b));
    }
    dir_header(dir)->entries = n;
}

// ---- lifecycle ----------------------------------------------------------

template <class Head>
void ctor(Head *list, uint32_t record_size) {
    std::memset(static_cast<void *>(list), 0, sizeof(Head));
    list->record_size = record_size;
}

template <class Head>
void dtor(Head *list) {
    keloff_mblk_block *b = list->first;
    // Bounded by the block count as well, so a damaged chain cannot cycle.
    for (uint32_t n = 0; b && n < list->blocks; ++n) {
        keloff_mblk_block *next = b->next;
        kl::free(b);
        b = next;
    }
    dir_free(list->directory);
    std::memset(static_cast<void *>(list), 0, sizeof(Head));
}

// Copies one record in; returns where it now lives, or null when a block is
// needed and cannot be allocated (the list is then unchanged).
template <class Head>
void *add(Head *list, const void *rec) {
    uint32_t cap = capacity(list->record_size);
    if (cap == 0 || !rec || list->total == UINT32_MAX) return nullptr;
    keloff_mblk_block *b = list->last;
    if (!b || b->count >= cap) {
        auto *fresh = static_cast<keloff_mblk_block *>(kl::alloc(KELOFF_MBLK_BLOCK_SIZE));
        if (!fresh) return nullptr;
        std::memset(fresh, 0, kHeaderSize);
        fresh->prev = b;
        if (b)
            b->next = fresh;
        else
            list->first = fresh;
        list->last = fresh;
        ++list->blocks;
        b = fresh;
    }
    void *dst = record(b, b->count, list->record_size);
    std::memcpy(dst, rec, list->record_size);
    ++b->count;
    ++list->total;
    return dst;
}

// ---- search -------------------------------------------------------------

// The records of one block; compare gets the block as its context.
inline void *find_in_block(keloff_mblk_block *b, uint32_t record_size, const void *key, CompareFn compare) {
    if (!b || !compare) return nullptr;
    return const_cast<void *>(kl::bsearch(records(b), b->count, record_size, key, compare, b));
}

// The block whose first key is the greatest one not above `key`, or null
// when the key is below the first block's first key. A key equal to the
// next block's first key moves on to that block: stopping in the earlier
// one would miss a record that opens a block.
template <class Entry, class Key>
keloff_mblk_block *dir_find(Entry *dir, Key key) {
    uint32_t n = dir_entries(dir);
    std::ptrdiff_t i = kl::search_index(n, [&](std::size_t k) -> int32_t {
        if (key < dir[k].key) return -1;
        if (k + 1 == n) return 0;
        return key >= dir[k + 1].key ? 1 : 0;
    });
    return i < 0 ? nullptr : dir[i].block;
}

// Two-level find: through the directory when the list has several blocks
// and one exists, else in the first block only.
template <class Head, class Key>
void *find(Head *list, const void *key, CompareFn compare) {
    if (!key) return nullptr;
    keloff_mblk_block *b = list->first;
    if (list->blocks > 1 && list->directory) {
        Key k;
        std::memcpy(&k, key, sizeof k);
        b = dir_find(list->directory, k);
        if (!b) return nullptr;
    }
    return find_in_block(b, list->record_size, key, compare);
}

// Record number n: block n / (records in the first block), through the
// directory (which must cover the list when it has several blocks).
template <class Head>
void *nth(Head *list, uint32_t n) {
    if (n > list->total || !list->first || list->first->count == 0) return nullptr;
    uint32_t per_block = list->first->count;
    uint32_t bi = n / per_block, ri = n % per_block;
    keloff_mblk_block *b;
    if (bi == 0) {
        b = list->first;
    } else {
        if (bi >= dir_entries(list->directory)) return nullptr;
        b = list->directory[bi].block;
    }
    return ri < b->count ? record(b, ri, list->record_size) : nullptr;
}

// ---- iteration ----------------------------------------------------------

template <class Head, class Iter>
void *first(Head *list, Iter *it) {
    if (list->total == 0 || !list->first || list->first->count == 0) return nullptr;
    it->block = list->first;
    it->index = 0;
    return records(list->first);
}

// Steps forward; at the end zeroes the iterator and returns null.
template <class Head, class Iter>
void *next(Head *list, Iter *it) {
    keloff_mblk_block *b = it->block;
    if (!b) return nullptr;
    uint32_t i = it->index + 1;
    if (i >= b->count) {
        b = b->next;
        i = 0;
    }
    if (!b || b->count == 0) {
        std::memset(static_cast<void *>(it), 0, sizeof(Iter));
        return nullptr;
    }
    it->block = b;
    it->index = i;
    return record(b, i, list->record_size);
}

template <class Head, class Iter>
void *last(Head *list, Iter *it) {
    if (list->total == 0 || !list->last || list->last->count == 0) {
        it->block = nullptr;
        it->index = 0;
        return nullptr;
    }
    it->block = list->last;
    it->index = list->last->count - 1;
    return record(list->last, it->index, list->record_size);
}

// Steps back; at the first record of the first block returns null and
// leaves the iterator as it was.
template <class Head, class Iter>
void *prev(Head *list, Iter *it) {
    keloff_mblk_block *b = it->block;
    if (!b) return nullptr;
    if (it->index > 0) {
        --it->index;
        return record(b, it->index, list->record_size);
    }
    keloff_mblk_block *p = b->prev;
    if (!p || p->count == 0) return nullptr;
    it->block = p;
    it->index = p->count - 1;
    return record(p, it->index, list->record_size);
}

}  // namespace kl::mblk
