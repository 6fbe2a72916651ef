/*
 * Sends each request to g_alloc_hook when it is set and to the C heap otherwise, so a block must
 * be freed under the same hook setting it was allocated with.
 */
#include "core/alloc.h"

#include <cstdlib>
#include <cstring>

namespace kl {

AllocHook *g_alloc_hook = nullptr;

void *alloc(std::size_t size) {
    if (size == 0) size = 1;
    if (g_alloc_hook) return g_alloc_hook->alloc(size, g_alloc_hook->user);
    return std::malloc(size);
}

void *calloc(std::size_t count, std::size_t size) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    std::size_t bytes = count * size;
    void *p = alloc(bytes);
    // A zero-byte request still gets one byte from alloc, and that byte is cleared too.
    if (p) std::memset(p, 0, bytes == 0 ? 1 : bytes);
    return p;
}

void free(void *block) {
    if (!block) return;
    if (g_alloc_hook) {
        g_alloc_hook->free(block, g_alloc_hook->user);
        return;
    }
    std::free(block);
}

}  // namespace kl
