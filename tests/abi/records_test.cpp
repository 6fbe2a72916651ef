#include <gtest/gtest.h>

#include <cstddef>

#include "keloff_core.h"

extern "C" int keloff_all_headers_c99(void);

namespace {

// The caller I/O record is 17 word-sized slots: 68 bytes on the 32-bit
// target; slot 13 is the path.
static_assert(sizeof(keloff_io) == 17 * sizeof(void *));
static_assert(offsetof(keloff_io, query) == 8 * sizeof(void *));
static_assert(offsetof(keloff_io, path) == 13 * sizeof(void *));
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(keloff_io) == 68);
static_assert(sizeof(keloff_mblk_block) == 12);
static_assert(sizeof(keloff_idx) == 12);
#endif

TEST(Abi, HeadersCompileAsC99) { EXPECT_EQ(keloff_all_headers_c99(), int(sizeof(keloff_io))); }

}  // namespace
