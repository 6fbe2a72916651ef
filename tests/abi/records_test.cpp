#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

#include "keloff_core.h"

extern "C" int keloff_all_headers_c99(void);

namespace {

// The caller I/O record is 17 word-sized slots; slot 13 is the path.
static_assert(sizeof(keloff_io) == 17 * sizeof(void *));
static_assert(offsetof(keloff_io, query) == 8 * sizeof(void *));
static_assert(offsetof(keloff_io, path) == 13 * sizeof(void *));

// The shared records as each target ABI lays them out. On i386 a 64-bit
// field is 4-aligned inside a struct; on 32-bit ARM (EABI), arm64 and
// x86-64 it is 8-aligned, so a record that ends in one grows to a multiple
// of 8 there. Callers size buffers by these numbers (an index table of n
// entries is n * sizeof(keloff_idx) bytes), so each is checked per ABI.
struct Layout {
    size_t io, text, picture, tags, region, region_offset, idx, idx_time, mblk_block, fal;
};
#if defined(__x86_64__) || defined(__aarch64__)
constexpr Layout kAbi{136, 24, 16, 496, 24, 8, 16, 8, 24, 168};
#elif defined(__i386__)
constexpr Layout kAbi{68, 16, 12, 360, 20, 4, 12, 4, 12, 92};
#elif defined(__arm__)
constexpr Layout kAbi{68, 16, 12, 360, 24, 8, 16, 8, 12, 92};
#else
#error "add this target's record layouts"
#endif
static_assert(sizeof(keloff_io) == kAbi.io);
static_assert(sizeof(keloff_text) == kAbi.text);
static_assert(sizeof(keloff_picture) == kAbi.picture);
static_assert(sizeof(keloff_tags) == kAbi.tags);
static_assert(sizeof(keloff_region) == kAbi.region && offsetof(keloff_region, offset) == kAbi.region_offset);
static_assert(sizeof(keloff_idx) == kAbi.idx && offsetof(keloff_idx, time) == kAbi.idx_time);
static_assert(sizeof(keloff_mblk_block) == kAbi.mblk_block);
static_assert(sizeof(keloff_fal) == kAbi.fal);

// Bytes stay bytes whatever the sign of plain char (unsigned on ARM).
TEST(Abi, TextBytesAreUnsigned) {
    keloff_text t{};
    static_assert(std::is_same_v<decltype(t.bytes), const uint8_t *>);
    keloff_picture p{};
    static_assert(std::is_same_v<decltype(p.bytes), const uint8_t *>);
    SUCCEED();
}

TEST(Abi, HeadersCompileAsC99) { EXPECT_EQ(keloff_all_headers_c99(), int(sizeof(keloff_io))); }

}  // namespace
