// The library's one binary search: lo = 0, hi = count - 1, mid = (lo + hi) / 2,
// a negative comparison moves hi below mid, a positive one moves lo above it.
// Among equal elements any one may be returned.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kl {

// Index of an element whose probe(i) is 0, or -1. probe(i) < 0 when the key
// sorts before element i.
template <class Probe>
std::ptrdiff_t search_index(std::size_t count, Probe probe) {
    std::ptrdiff_t lo = 0, hi = std::ptrdiff_t(count) - 1;
    while (lo <= hi) {
        std::ptrdiff_t mid = (lo + hi) / 2;
        int32_t r = probe(std::size_t(mid));
        if (r == 0) return mid;
        if (r < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return -1;
}

// Index of the last element whose probe(i) <= 0 ("at or before" the key),
// or -1 when the key sorts before every element. probe(i) > 0 when element
// i sorts after the key; the elements must be in non-decreasing order.
// Among equal elements the last one is returned.
template <class Probe>
std::ptrdiff_t last_at_or_before(std::size_t count, Probe probe) {
    std::size_t lo = 0, hi = count;  // answer in [lo - 1, hi - 1]
    while (lo < hi) {
        std::size_t mid = lo + (hi - lo) / 2;
        if (probe(mid) <= 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return std::ptrdiff_t(lo) - 1;
}

using CompareFn = int32_t (*)(const void *key, const void *element, void *ctx);

// Over an untyped array of `count` elements of `size` bytes.
inline const void *bsearch(const void *base, uint32_t count, uint32_t size, const void *key,
                           CompareFn compare, void *ctx) {
    if (!base) return nullptr;
    const unsigned char *b = static_cast<const unsigned char *>(base);
    std::ptrdiff_t i =
        search_index(count, [&](std::size_t k) { return compare(key, b + k * size, ctx); });
    return i < 0 ? nullptr : b + std::size_t(i) * size;
}

// Over a typed table; cmp(key, element) < 0 when the key sorts first.
template <class T, class K, class Cmp>
const T *find_sorted(const T *base, std::size_t count, const K &key, Cmp cmp) {
    std::ptrdiff_t i = search_index(count, [&](std::size_t k) { return int32_t(cmp(key, base[k])); });
    return i < 0 ? nullptr : base + i;
}

}  // namespace kl
