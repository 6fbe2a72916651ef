// Bytes this process has read through read-family system calls so far
// (/proc/self/io "rchar", page-cache hits included), or -1 where the kernel
// does not say. Shared by the file I/O record's tests and the benchmarks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kt {

inline int64_t bytes_read_by_process() {
    std::FILE *f = std::fopen("/proc/self/io", "r");
    if (!f) return -1;
    char line[128];
    int64_t v = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "rchar:", 6) == 0) v = std::atoll(line + 6);
    std::fclose(f);
    return v;
}

}  // namespace kt
