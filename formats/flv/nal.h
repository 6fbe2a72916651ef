// NAL unit forms the FLV family needs (see nal.cpp).
#pragma once

#include <cstdint>

#include "core/status.h"

namespace kl::flv {

// avcC -> every SPS and PPS after 00 00 00 01; out null measures. The first
// SPS (inside `rec`) is handed back for the picture size.
Status avcc_to_annexb(const uint8_t *rec, uint32_t size, uint8_t *out, uint32_t *out_len, uint32_t *nal_length_size,
                      const uint8_t **first_sps, uint32_t *first_sps_size, uint32_t *consumed = nullptr);
// hvcC -> every parameter set of its arrays after 00 00 00 01.
Status hvcc_to_annexb(const uint8_t *rec, uint32_t size, uint8_t *out, uint32_t *out_len, uint32_t *nal_length_size);
// Emulation-prevention bytes removed; out may be in; returns the length.
uint32_t rbsp_from_ebsp(const uint8_t *in, uint32_t n, uint8_t *out);
// Size of length-prefixed units in start-code form (a length is clamped to
// what is left; a tail too short for a length field is kept as it is).
uint32_t annexb_size(const uint8_t *in, uint32_t n, uint32_t length_size);
// The conversion in place: input at buf + in_off, output from buf. The
// caller sized buf by annexb_size (in_off = that size - n when it grows).
uint32_t lengths_to_annexb(uint8_t *buf, uint32_t in_off, uint32_t n, uint32_t length_size);

}  // namespace kl::flv
