// 32-byte aligned blocks.
#include <cstdint>
#include <cstdlib>

#include "kelocmn.h"

extern "C" {

KELOFF_API void *scmn_malloc_align32(size_t size) {
    if (size == 0) size = 1;
    if (size > SIZE_MAX - 31) return nullptr;
    return std::aligned_alloc(32, (size + 31) & ~size_t(31));
}

KELOFF_API void scmn_mfree_align32(void *block) { std::free(block); }
}
