// Heap accounting for the benchmarks: the process's malloc family is
// interposed (glibc) to keep the bytes allocated now and their high-water
// mark. Off under the sanitizers, which bring their own allocator.
#pragma once

#include <cstddef>

namespace kb {

bool heap_counted();
size_t heap_now();
size_t heap_peak();
// Sets the high-water mark to what is allocated now, and returns that.
size_t heap_reset_peak();

}  // namespace kb
