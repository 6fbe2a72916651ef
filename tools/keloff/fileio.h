// The tool's caller I/O record over files: each open gets its own handle
// with a user-space buffer, so the library's small reads cost one system
// call per refill, not one each.
#pragma once

#include <cstdint>
#include <string>

#include "keloff_core.h"

namespace tool {

// An I/O record whose open slot opens `path` (slot 13): read-only for every
// mode but 1, which creates or truncates it for writing. The record keeps
// a pointer to `path`, which must outlive it.
keloff_io file_io(const std::string &path);

// Counters over every handle of this process, for the tool's own checks.
struct IoStats {
    uint64_t opens = 0;
    uint64_t syscalls = 0;  // read/write/lseek system calls
    uint64_t bytes_read = 0;
};
const IoStats &io_stats();

}  // namespace tool
