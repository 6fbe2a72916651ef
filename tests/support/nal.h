// NAL unit forms in tests: start-code frames back in the form the files
// store and other tools hash.
#pragma once

#include <cstdint>
#include <vector>

namespace kt {

// Start-code frames (00 00 00 01 before each NAL unit) back in the form
// with 4-byte big-endian lengths; bytes before the first start code are
// left out.
std::vector<uint8_t> length_prefixed(const uint8_t *frame, uint32_t size);

}  // namespace kt
