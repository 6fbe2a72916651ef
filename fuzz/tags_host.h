// A small MP4 file with a tag block, opened for each input, so that the tag
// parsers that take caller bytes can be driven through their entry points.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "keloff_mp4.h"
#include "tests/support/memio.h"

namespace fuzz {

inline const std::vector<uint8_t> &host_file() {
    static const std::vector<uint8_t> bytes = [] {
        std::ifstream in(KELOFF_TEST_DATA "/mp4/tagged.m4a", std::ios::binary);
        std::vector<uint8_t> v((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (v.empty()) std::abort();  // the target would test nothing
        return v;
    }();
    return bytes;
}

// Reads every byte the tag block points at, so that a text or picture that
// points outside its bytes is caught.
inline uint32_t touch(const keloff_tags *t) {
    if (!t) return 0;
    uint32_t sum = 0;
    for (const keloff_text &x : t->text)
        for (uint32_t i = 0; x.bytes && i < x.length; ++i) sum += x.bytes[i];
    for (uint32_t p = 0; p < t->picture_count && p < KELOFF_TAG_PICTURES; ++p)
        for (uint32_t i = 0; t->picture[p].bytes && i < t->picture[p].size; ++i) sum += t->picture[p].bytes[i];
    if (t->picture_count > KELOFF_TAG_PICTURES) __builtin_trap();
    return sum;
}

}  // namespace fuzz
