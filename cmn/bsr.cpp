// MSB-first bit reader over memory with a 64-bit cache.
//
// The cache holds the next `cache_bits` bits left-aligned, with zeros below
// them, so a read past the end simply takes those zeros. Bytes are moved in
// eight at a time while eight remain, then one by one; nothing at or past
// `length` is ever loaded.
#include <bit>
#include <climits>
#include <cstdint>

#include "kelocmn.h"

namespace {

inline uint64_t load_be64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

// Tops the cache up to at least 57 bits while bytes remain.
inline void refill(scmn_bsr *r) {
    if (r->cache_bits > 56) return;
    uint32_t avail = r->length - r->next;
    if (avail >= 8) {
        uint32_t take = (64 - r->cache_bits) >> 3;  // 1..8 whole bytes fit
        uint64_t v = load_be64(r->data + r->next);
        if (take < 8) v &= ~(~uint64_t(0) >> (take * 8));
        r->cache |= v >> r->cache_bits;
        r->cache_bits += take * 8;
        r->next += take;
        return;
    }
    while (r->cache_bits <= 56 && r->next < r->length) {
        r->cache |= uint64_t(r->data[r->next++]) << (56 - r->cache_bits);
        r->cache_bits += 8;
    }
}

// Takes n (1..32) bits; the cache must have been refilled.
inline uint32_t take(scmn_bsr *r, uint32_t n) {
    uint32_t v = uint32_t(r->cache >> (64 - n));
    if (n <= r->cache_bits) {
        r->cache <<= n;
        r->cache_bits -= n;
    } else {  // ran past the end: the missing bits were the zeros below
        r->cache = 0;
        r->cache_bits = 0;
        r->overrun = 1;
    }
    return v;
}

}  // namespace

extern "C" {

KELOFF_API void scmn_bsr_init(scmn_bsr *reader, const void *buffer, uint32_t byte_length,
                              uint32_t reserved) {
    (void)reserved;
    if (!reader) return;
    reader->data = static_cast<const uint8_t *>(buffer);
    reader->length = buffer ? byte_length : 0;
    reader->next = 0;
    reader->cache = 0;
    reader->cache_bits = 0;
    reader->overrun = 0;
}

KELOFF_API uint32_t scmn_bsr_read(scmn_bsr *reader, uint32_t n) {
    if (n == 0) return 0;
    if (n > 32) {
        scmn_bsr_skip(reader, n - 32);
        n = 32;
    }
    refill(reader);
    return take(reader, n);
}

KELOFF_API uint32_t scmn_bsr_read1(scmn_bsr *reader) {
    if (reader->cache_bits == 0) {
        refill(reader);
        if (reader->cache_bits == 0) {
            reader->overrun = 1;
            return 0;
        }
    }
    uint32_t v = uint32_t(reader->cache >> 63);
    reader->cache <<= 1;
    --reader->cache_bits;
    return v;
}

KELOFF_API int32_t scmn_bsr_peek(scmn_bsr *reader, uint32_t n) {
    if (n == 0) return 0;
    if (n > 31) return -1;
    refill(reader);
    if (reader->cache_bits < n) return -1;
    return int32_t(reader->cache >> (64 - n));
}

KELOFF_API void scmn_bsr_skip(scmn_bsr *reader, uint32_t n) {
    if (n <= reader->cache_bits) {
        // n may be 64 only when the cache is full; a 64-bit shift is undefined.
        reader->cache = n < 64 ? reader->cache << n : 0;
        reader->cache_bits -= n;
        return;
    }
    n -= reader->cache_bits;
    reader->cache = 0;
    reader->cache_bits = 0;
    uint32_t bytes = n >> 3;
    if (bytes > reader->length - reader->next) {
        reader->next = reader->length;
        reader->overrun = 1;
        return;
    }
    reader->next += bytes;
    n &= 7;
    if (n) {
        refill(reader);
        take(reader, n);
    }
}

KELOFF_API void scmn_bsr_skip_to_align8(scmn_bsr *reader) {
    // `next` counts whole bytes, so the position is on a boundary exactly when
    // the cache holds whole bytes.
    uint32_t odd = reader->cache_bits & 7;
    reader->cache <<= odd;
    reader->cache_bits -= odd;
}

KELOFF_API uint64_t scmn_bsr_bits_left(const scmn_bsr *reader) {
    return uint64_t(reader->length - reader->next) * 8 + reader->cache_bits;
}

KELOFF_API uint64_t scmn_bsr_tell(const scmn_bsr *reader) {
    return uint64_t(reader->next) * 8 - reader->cache_bits;
}

KELOFF_API int32_t scmn_bsr_overrun(const scmn_bsr *reader) { return reader->overrun ? 1 : 0; }

KELOFF_API uint32_t scmn_bsr_read_ue(scmn_bsr *reader) {
    uint32_t zeros = 0;
    while (zeros < 32) {
        refill(reader);
        if (reader->cache_bits == 0) {
            reader->overrun = 1;
            return UINT32_MAX;
        }
        if (reader->cache >> 63) break;
        // Count a run of zeros inside the cache at once.
        uint32_t run = uint32_t(std::countl_zero(reader->cache));
        if (run > reader->cache_bits) run = reader->cache_bits;
        if (run > 32 - zeros) run = 32 - zeros;
        scmn_bsr_skip(reader, run);
        zeros += run;
    }
    if (zeros > 31) return UINT32_MAX;
    if (scmn_bsr_bits_left(reader) < zeros + 1) {  // the code is cut off
        scmn_bsr_skip(reader, zeros + 1);
        return UINT32_MAX;
    }
    scmn_bsr_skip(reader, 1);  // the marker bit
    uint32_t tail = scmn_bsr_read(reader, zeros);
    return uint32_t((uint64_t(1) << zeros) - 1 + tail);
}

KELOFF_API int32_t scmn_bsr_read_se(scmn_bsr *reader) {
    uint32_t k = scmn_bsr_read_ue(reader);
    if (k == UINT32_MAX) return INT32_MIN;
    // k = 2^32 - 2 at most: (k + 1) / 2 fits in int32.
    int32_t magnitude = int32_t((uint64_t(k) + 1) / 2);
    return (k & 1) ? magnitude : -magnitude;
}
}
