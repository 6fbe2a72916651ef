/*
 * Places its own malloc family in front of glibc's, forwards to the __libc_ entry points and
 * tracks usable block sizes in two process-wide atomics. A benchmark calls heap_reset_peak, runs
 * its work, then reads heap_peak.
 */
#include "bench/support/heap.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
#define KB_NO_HEAP_COUNT 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__GLIBC__)
// __GLIBC__ is defined by the library headers, so this test has to come after an include.
#define KB_NO_HEAP_COUNT 1
#endif

namespace {
std::atomic<size_t> g_now{0}, g_peak{0};

#ifndef KB_NO_HEAP_COUNT
void *counted(void *p) {
    if (p) {
        // Counts the usable size, not the requested one, because free gets only a pointer and must
        // subtract the same amount.
        size_t now = g_now.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
        size_t peak = g_peak.load(std::memory_order_relaxed);
        // A failed exchange reloads peak, so the loop ends once this thread has stored its value
        // or another has stored one at least as high.
        while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
        }
    }
    return p;
}
void uncount(void *p) {
    if (p) g_now.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
}
#endif
}  // namespace

#ifndef KB_NO_HEAP_COUNT
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);

void *malloc(size_t n) { return counted(__libc_malloc(n)); }
void *calloc(size_t n, size_t m) { return counted(__libc_calloc(n, m)); }
void free(void *p) {
    // The size must be read while the block is still allocated.
    uncount(p);
    __libc_free(p);
}
void *realloc(void *p, size_t n) {
    uncount(p);
    void *q = __libc_realloc(p, n);
    if (!q && n && p) counted(p);  // the old block stays
    return counted(q);
}
void *memalign(size_t a, size_t n) { return counted(__libc_memalign(a, n)); }
void *aligned_alloc(size_t a, size_t n) { return counted(__libc_memalign(a, n)); }
int posix_memalign(void **out, size_t a, size_t n) {
    // Rejects alignments that are not powers of two: 24 & 23 is 16, while 64 & 63 is 0.
    if (a < sizeof(void *) || (a & (a - 1))) return EINVAL;
    void *p = __libc_memalign(a, n);
    if (!p) return ENOMEM;
    *out = counted(p);
    return 0;
}
}
#endif

namespace kb {

#ifdef KB_NO_HEAP_COUNT
bool heap_counted() { return false; }
#else
bool heap_counted() { return true; }
#endif
size_t heap_now() { return g_now.load(); }
size_t heap_peak() { return g_peak.load(); }
size_t heap_reset_peak() {
    size_t now = g_now.load();
    g_peak.store(now);
    return now;
}

}  // namespace kb
