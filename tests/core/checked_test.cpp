/*
 * Checks the overflow-aware integer helpers at the edges of their types. Scaling is expected to
 * keep the full product and saturate when the quotient does not fit or the divisor is 0, while the
 * add and multiply helpers report failure through their return value.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "core/checked.h"

namespace {

struct MulDivCase {
    uint64_t a, b, d, expect;
};

// Both the compiler's 128-bit path and the portable one give the same
// answers, including products far beyond 64 bits.
TEST(MulDiv, UnsignedPathsAgree) {
    // In the 44100 row the product exceeds 64 bits, so the expected value reduces 10000000/44100
    // to 100000/441 and scales quotient and remainder separately, which stays exact.
    const MulDivCase cases[] = {
        {0, 5, 7, 0},
        {90000, 10000000, 90000, 10000000},
        {UINT64_MAX, 10000000, 10000000, UINT64_MAX},
        {UINT64_MAX, 2, 4, UINT64_MAX / 2},
        {0xFFFFFFFFFFFFull, 10000000, 44100, 0xFFFFFFFFFFFFull / 441 * 100000 + (0xFFFFFFFFFFFFull % 441) * 100000 / 441},
        {1ull << 40, 1ull << 40, 1ull << 30, 1ull << 50},
        {7, 3, 0, UINT64_MAX},
        {1ull << 63, 4, 1, UINT64_MAX},  // quotient needs 65 bits
    };
    for (const auto &c : cases) {
        EXPECT_EQ(kl::mul_div_u64(c.a, c.b, c.d), c.expect) << c.a << "*" << c.b << "/" << c.d;
        EXPECT_EQ(kl::mul_div_u64_portable(c.a, c.b, c.d), c.expect) << c.a << "*" << c.b << "/" << c.d;
    }
}

TEST(MulDiv, SignedTruncatesAndSaturates) {
    EXPECT_EQ(kl::to_hns(3, 1000), 30000);
    EXPECT_EQ(kl::to_hns(-3, 1000), -30000);
    EXPECT_EQ(kl::mul_div(-7, 1, 2), -3);
    EXPECT_EQ(kl::mul_div(INT64_MAX, 10000000, 1), INT64_MAX);
    EXPECT_EQ(kl::mul_div(INT64_MIN, 10000000, 1), INT64_MIN);
    // The magnitude 2^63 has no positive int64_t, yet this result is exact, not saturated.
    EXPECT_EQ(kl::mul_div(INT64_MIN, 1, 1), INT64_MIN);
    EXPECT_EQ(kl::mul_div(5, 5, 0), INT64_MAX);
    EXPECT_EQ(kl::mul_div(5, 10, -5), -10);
}

TEST(Checked, AddMulRange) {
    int64_t r;
    EXPECT_FALSE(kl::add(INT64_MAX, 1, &r));
    EXPECT_TRUE(kl::add(int64_t(1), uint32_t(0xFFFFFFFF), &r));
    EXPECT_EQ(r, 0x100000000ll);
    uint32_t u;
    EXPECT_FALSE(kl::mul(0x10000u, 0x10000u, &u));
    // 10 + 5 ends exactly at the limit, which is allowed.
    EXPECT_TRUE(kl::range_within(10, 5, 15));
    EXPECT_FALSE(kl::range_within(10, 6, 15));
    EXPECT_FALSE(kl::range_within(-1, 1, 15));
    // Adding these two would overflow, so the check must not form the sum directly.
    EXPECT_FALSE(kl::range_within(INT64_MAX, INT64_MAX, INT64_MAX - 1));
}

}  // namespace
