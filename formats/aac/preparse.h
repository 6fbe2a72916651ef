// The raw data block pre-parser and the program config element it shares
// with the ADIF header.
#pragma once

#include <cstdint>

#include "kelocmn.h"

namespace kl::aac {

// 0 with the block's length in bytes and its channel count; -2 no memory,
// -3 more than 6 channels / ms_mask_present 3 / prediction, -5 no channel
// before END or a bad band count, -9 the block runs past `size`.
int32_t preparse(uint32_t sample_rate, const uint8_t *data, uint32_t size, uint32_t *length, uint32_t *channels);

int32_t program_config(scmn_bsr &r, uint32_t *object_type, uint32_t *sf_index, uint32_t *front);

// The standard's sampling frequency index for a (possibly non-standard) rate.
uint32_t frequency_index_for(uint32_t rate);

}  // namespace kl::aac
