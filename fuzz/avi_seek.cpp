// Bytes -> the AVI seeks in index modes 0 and 2 (the full and the seek-only
// index; a file without one is scanned). Reading to the end is fuzz/avi.cpp's,
// seeking with no index asked for fuzz/avi_scan.cpp's.
#include "fuzz/avi_seek.h"

// Besides, the key-frame table kept for a stream must change nothing of what
// it gives (kept_digest).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    for (uint32_t mode : {0u, 2u})
        if (kept_digest(data, size, mode, false) != kept_digest(data, size, mode, true)) __builtin_trap();
    return seek_in_modes(data, size, {0u, 2u});
}
