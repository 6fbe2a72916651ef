// Helpers every family's tag reader shares: the ID3v1 genre names and the
// image format of a picture by its first bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kl {

constexpr uint32_t kGenreCount = 148;

// The ID3v1 genre list with its Winamp extensions as stored (0 "Blues" to
// 147 "Synthpop"); null beyond it.
const char *genre_name(uint32_t index);

// KELOFF_IMAGE_JPEG / _BMP / _PNG by the leading bytes, else _OTHER.
uint32_t image_format(const uint8_t *p, size_t n);

}  // namespace kl
