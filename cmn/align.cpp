// 32-byte aligned blocks. Under the test allocation hook each block is cut
// from a larger hook allocation whose address is kept just before it, so
// tests can fail and count these allocations like the library's own.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cmn/alloc_hook.h"
#include "kelocmn.h"

namespace kl {
AllocHook *g_cmn_alloc_hook = nullptr;
}

namespace {
constexpr size_t kAlign = 32;
}

extern "C" {

KELOFF_API void *scmn_malloc_align32(size_t size) {
    if (size == 0) size = 1;
    if (size > SIZE_MAX - 2 * kAlign) return nullptr;
    if (kl::AllocHook *h = kl::g_cmn_alloc_hook) {
        auto *raw = static_cast<unsigned char *>(h->alloc(size + kAlign + sizeof(void *), h->user));
        if (!raw) return nullptr;
        uintptr_t at = (reinterpret_cast<uintptr_t>(raw) + sizeof(void *) + kAlign - 1) & ~uintptr_t(kAlign - 1);
        auto *p = reinterpret_cast<unsigned char *>(at);
        std::memcpy(p - sizeof(void *), &raw, sizeof raw);
        return p;
    }
    return std::aligned_alloc(kAlign, (size + kAlign - 1) & ~(kAlign - 1));
}

KELOFF_API void scmn_mfree_align32(void *block) {
    if (!block) return;
    if (kl::AllocHook *h = kl::g_cmn_alloc_hook) {
        void *raw;
        std::memcpy(&raw, static_cast<unsigned char *>(block) - sizeof(void *), sizeof raw);
        h->free(raw, h->user);
        return;
    }
    std::free(block);
}
}
