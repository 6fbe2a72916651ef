// The raw data block pre-parser and the program config element it shares
// with the ADIF header.
#pragma once

#include <cstdint>

#include "formats/aac/bits.h"

namespace kl::aac {

// The pre-parser's results (also those of saacfd_saacd_pre).
constexpr int32_t kPreparseNoMemory = -2;
constexpr int32_t kPreparseUnsupported = -3;  // more than 6 channels, ms_mask_present 3, prediction
constexpr int32_t kPreparseBad = -5;          // no channel before END, a bad band count
constexpr int32_t kPreparseShort = -9;        // the block runs past the bytes given

// 0 with the block's length in bytes and its channel count, or one of the
// codes above.
int32_t preparse(uint32_t sample_rate, const uint8_t *data, uint32_t size, uint32_t *length, uint32_t *channels);

int32_t program_config(BlockBits &r, uint32_t *object_type, uint32_t *sf_index, uint32_t *channels);

// The standard's sampling frequency index for a (possibly non-standard) rate.
uint32_t frequency_index_for(uint32_t rate);

}  // namespace kl::aac
