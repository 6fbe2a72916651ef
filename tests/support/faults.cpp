/*
 * Counts the library's allocations, follows their bytes and makes a chosen one fail. Constructing
 * an AllocFaults points both library hooks at one shared record, and destroying it clears both, so
 * two instances must not overlap. A block must be freed while its instance lives, because its
 * pointer lies 16 bytes inside the one malloc gave.
 */
#include "tests/support/faults.h"

#include <cstdlib>
#include <cstring>

#include "cmn/alloc_hook.h"
#include "core/alloc.h"

namespace kt {

namespace {
// Each block carries its size in front so the counters can follow the bytes.
constexpr std::size_t kFront = 16;
kl::AllocHook g_hook;
}  // namespace

AllocFaults::AllocFaults(int fail_at) : fail_at_(fail_at) {
    g_hook = {hook_alloc, hook_free, this};
    kl::g_alloc_hook = &g_hook;
    kl::g_cmn_alloc_hook = &g_hook;  // libkelocmn's allocations count and fail too
}

AllocFaults::~AllocFaults() {
    kl::g_alloc_hook = nullptr;
    kl::g_cmn_alloc_hook = nullptr;
}

void *AllocFaults::hook_alloc(std::size_t size, void *user) {
    auto *f = static_cast<AllocFaults *>(user);
    ++f->allocations_;
    // The count is already at least 1 here, so a fail_at of 0 injects nothing.
    if (f->allocations_ == f->fail_at_) {
        f->failed_ = true;
        return nullptr;
    }
    if (size > SIZE_MAX - kFront) return nullptr;
    auto *p = static_cast<unsigned char *>(std::malloc(size + kFront));
    if (!p) return nullptr;
    std::memcpy(p, &size, sizeof size);
    ++f->live_;
    f->bytes_ += size;
    if (f->bytes_ > f->peak_) f->peak_ = f->bytes_;
    return p + kFront;
}

void AllocFaults::hook_free(void *block, void *user) {
    auto *f = static_cast<AllocFaults *>(user);
    auto *p = static_cast<unsigned char *>(block) - kFront;
    std::size_t size;
    std::memcpy(&size, p, sizeof size);
    --f->live_;
    f->bytes_ -= size;
    std::free(p);
}

int for_each_alloc_failure(const std::function<void()> &scenario,
                           const std::function<void(int, const AllocFaults &)> &check) {
    for (int k = 1; k < 100000; ++k) {
        AllocFaults faults(k);
        scenario();
        check(k, faults);
        // A scenario with three allocations fails at k = 1, 2 and 3; at k = 4 nothing fails and 3
        // is returned.
        if (!faults.failed()) return faults.allocations();
    }
    return -1;
}

}  // namespace kt
