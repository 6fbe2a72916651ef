/*
 * Computes a * b / d without losing the high half of the product, saturating when the quotient
 * does not fit. The signed mul_div works on magnitudes through mul_div_u64 and puts the sign back
 * at the end. mul_div_u64 divides directly when both factors are below 2^32 and otherwise uses the
 * compiler's 128-bit type or the portable long division.
 */
#include "core/checked.h"

namespace kl {

uint64_t mul_div_u64_portable(uint64_t a, uint64_t b, uint64_t d) {
    if (d == 0) return UINT64_MAX;
    // 64 x 64 -> 128 from 32-bit halves.
    uint64_t a_lo = a & 0xFFFFFFFFu, a_hi = a >> 32;
    uint64_t b_lo = b & 0xFFFFFFFFu, b_hi = b >> 32;
    uint64_t ll = a_lo * b_lo, lh = a_lo * b_hi, hl = a_hi * b_lo, hh = a_hi * b_hi;
    uint64_t mid = (ll >> 32) + (lh & 0xFFFFFFFFu) + (hl & 0xFFFFFFFFu);
    uint64_t lo = (ll & 0xFFFFFFFFu) | (mid << 32);
    uint64_t hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
    if (hi >= d) return UINT64_MAX;  // quotient needs more than 64 bits
    // Restoring division of hi:lo by d, one bit at a time; hi < d throughout.
    uint64_t q = 0;
    for (int i = 63; i >= 0; --i) {
        bool carry = (hi >> 63) != 0;
        hi = (hi << 1) | (lo >> 63);
        lo <<= 1;
        q <<= 1;
        // A carry means the shifted remainder is at least 2^64 and so above d; the wrapping
        // subtraction still leaves the right value, below d.
        if (carry || hi >= d) {
            hi -= d;
            q |= 1;
        }
    }
    return q;
}

uint64_t mul_div_u64(uint64_t a, uint64_t b, uint64_t d) {
    if (d != 0 && ((a | b) >> 32) == 0) return a * b / d;  // the product fits in 64 bits
#ifdef __SIZEOF_INT128__
    if (d == 0) return UINT64_MAX;
    unsigned __int128 q = static_cast<unsigned __int128>(a) * b / d;
    return q > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(q);
#else
    return mul_div_u64_portable(a, b, d);
#endif
}

// Negating as unsigned keeps INT64_MIN defined: it gives 2^63, which int64_t cannot hold.
static uint64_t magnitude(int64_t v) {
    return v < 0 ? uint64_t(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

int64_t mul_div(int64_t a, int64_t b, int64_t d) {
    bool negative = (a < 0) != (b < 0);
    if (d < 0) negative = !negative;
    // A zero factor returns 0 even when d is 0; only a nonzero product saturates there.
    if (a == 0 || b == 0) return 0;
    uint64_t q = mul_div_u64(magnitude(a), magnitude(b), magnitude(d));
    if (negative) return q >= uint64_t(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(q);
    return q > uint64_t(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(q);
}

}  // namespace kl
