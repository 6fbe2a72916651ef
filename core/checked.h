// Overflow-checked arithmetic for offsets, sizes and counts read from files,
// and the 128-bit intermediate used by every time-base conversion.
#pragma once

#include <cstdint>
#include <type_traits>

namespace kl {

// r = a + b; false (and r unspecified) on overflow of R.
template <class A, class B, class R>
constexpr bool add(A a, B b, R *r) {
    return !__builtin_add_overflow(a, b, r);
}
template <class A, class B, class R>
constexpr bool sub(A a, B b, R *r) {
    return !__builtin_sub_overflow(a, b, r);
}
template <class A, class B, class R>
constexpr bool mul(A a, B b, R *r) {
    return !__builtin_mul_overflow(a, b, r);
}

// Sums and products of file values that saturate: a result past 2^64
// stays at the top, where a later check refuses it instead of wrapping.
constexpr uint64_t sat_add(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    return add(a, b, &r) ? r : UINT64_MAX;
}
constexpr uint64_t sat_mul(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    return mul(a, b, &r) ? r : UINT64_MAX;
}

// True when [offset, offset + length) lies inside [0, limit).
constexpr bool range_within(int64_t offset, int64_t length, int64_t limit) {
    if (offset < 0 || length < 0 || offset > limit) return false;
    return length <= limit - offset;
}

// Unsigned a * b / d with a 128-bit intermediate, rounded down. d == 0 or a
// quotient beyond 64 bits saturates to UINT64_MAX.
uint64_t mul_div_u64(uint64_t a, uint64_t b, uint64_t d);
// The same without the compiler's 128-bit type; used where it is missing
// and exposed so that both paths are tested everywhere.
uint64_t mul_div_u64_portable(uint64_t a, uint64_t b, uint64_t d);
// The remainder of a * b / d given q, the exact quotient (below 2^64): a * b
// - q * d, computed modulo 2^64, where the true value (below d) lies.
inline uint64_t mul_div_rem(uint64_t a, uint64_t b, uint64_t d, uint64_t q) {
    uint64_t ab, qd, r;
    __builtin_mul_overflow(a, b, &ab);  // the wrapped products: their difference is exact
    __builtin_mul_overflow(q, d, &qd);
    __builtin_sub_overflow(ab, qd, &r);
    return r;
}

// Signed a * b / d, truncated toward zero, saturating to INT64_MIN/MAX when
// the quotient does not fit or d == 0 (sign of a * b).
int64_t mul_div(int64_t a, int64_t b, int64_t d);

// A count of units at `timescale` per second in 100-ns units.
inline int64_t to_hns(int64_t value, int64_t timescale) { return mul_div(value, 10000000, timescale); }

}  // namespace kl
