// Arbitrary bytes through the raw data block pre-parser at an arbitrary
// sample rate (taken from the first bytes); it must never read past them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "keloff_aac.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    uint32_t rate = uint32_t(data[0]) << 16 | uint32_t(data[1]) << 8 | data[2];
    // An exact-size copy, so a read past the end is caught.
    std::vector<uint8_t> block(data + 3, data + size);
    saacfd_saacd_input in{block.empty() ? nullptr : block.data(), uint32_t(block.size())};
    uint32_t len = 0, ch = 0;
    if (saacfd_saacd_pre(rate, &in, &len, &ch) == 0 && len > block.size()) __builtin_trap();
    return 0;
}
