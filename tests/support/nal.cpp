/*
 * Finds the four-byte start codes first, then copies each unit up to the next code behind its
 * big-endian length.
 */
#include "tests/support/nal.h"

#include <cstddef>

namespace kt {

std::vector<uint8_t> length_prefixed(const uint8_t *f, uint32_t n) {
    std::vector<uint8_t> out;
    std::vector<uint32_t> at;
    for (uint32_t i = 0; i + 4 <= n; ++i)
        if (f[i] == 0 && f[i + 1] == 0 && f[i + 2] == 0 && f[i + 3] == 1) at.push_back(i);
    for (std::size_t k = 0; k < at.size(); ++k) {
        // With codes at 0 and 10, the first unit is bytes 4 to 9, length 6.
        uint32_t b = at[k] + 4, e = k + 1 < at.size() ? at[k + 1] : n, len = e - b;
        out.insert(out.end(), {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)});
        out.insert(out.end(), f + b, f + e);
    }
    return out;
}

}  // namespace kt
