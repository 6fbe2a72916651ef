// The exported H.264 bit reader: thin adapters over libkelocmn's reader
// (bits past the end read as 0), the leading-zero helpers, RBSP helpers and
// a small MSB-first writer over the same buffer.
#include <cstring>

#include "formats/flv/context.h"
#include "kelocmn.h"
#include "keloff_flv.h"

namespace {

// Reads and writes bits of one caller-supplied byte buffer, most significant bit first. Reading
// advances the reader state held in sflvd_bs, while writing keeps its own bit count, so the two
// positions move independently; sflvd_bs_init must come first and puts both at bit 0. Peeks run on
// a copy of the reader state, which leaves the real position alone. Calls on a null state do
// nothing or return 0.
uint32_t peek_padded(const sflvd_bs *bs, uint32_t n) {
    scmn_bsr copy = bs->reader;
    return scmn_bsr_read(&copy, n);
}

}  // namespace

extern "C" {

KELOFF_API void sflvd_bs_init(sflvd_bs *bs, uint8_t *buf, uint32_t size, int32_t clear_first) {
    if (!bs) return;
    if (!buf) size = 0;
    if (clear_first && buf) std::memset(buf, 0, size);
    bs->start = buf;
    bs->size = size;
    bs->written = 0;
    scmn_bsr_init(&bs->reader, buf, size, 0);
}

KELOFF_API uint32_t sflvd_bs_read(sflvd_bs *bs, uint32_t n) { return bs ? scmn_bsr_read(&bs->reader, n) : 0; }
KELOFF_API uint32_t sflvd_bs_peek(sflvd_bs *bs, uint32_t n) { return bs ? peek_padded(bs, n > 32 ? 32 : n) : 0; }
KELOFF_API uint32_t sflvd_bs_read1(sflvd_bs *bs) { return bs ? scmn_bsr_read1(&bs->reader) : 0; }
KELOFF_API void sflvd_bs_read1_skip(sflvd_bs *bs) {
    if (bs) scmn_bsr_skip(&bs->reader, 1);
}
KELOFF_API void sflvd_bs_skip(sflvd_bs *bs, uint32_t n) {
    if (bs) scmn_bsr_skip(&bs->reader, n);
}
KELOFF_API uint32_t sflvd_bs_peek_max(sflvd_bs *bs) { return bs ? peek_padded(bs, 32) : 0; }

// Leading zeros of a 4-bit value: 4, 3, 2, 2, 1, 1, 1, 1, then 0.
KELOFF_API uint32_t sflvd_bs_clz_in_code(uint32_t nibble) {
    static const uint8_t kClz[16] = {4, 3, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    return kClz[nibble & 15];
}

KELOFF_API uint32_t sflvd_bs_peek_clz(sflvd_bs *bs) {
    if (!bs) return 0;
    // A nibble of four zeros is the only case that lets the count go on. A window starting 0x0001
    // gives 4 + 4 + 4 + 3 = 15; an all-zero window gives 32.
    uint32_t v = peek_padded(bs, 32), n = 0;
    for (int i = 0; i < 8; ++i) {
        uint32_t z = sflvd_bs_clz_in_code(v >> 28);
        n += z;
        if (z < 4) break;
        v <<= 4;
    }
    return n;
}

KELOFF_API uint32_t sflvd_bs_read_ue(sflvd_bs *bs) { return bs ? scmn_bsr_read_ue(&bs->reader) : 0; }
KELOFF_API int32_t sflvd_bs_read_se(sflvd_bs *bs) { return bs ? scmn_bsr_read_se(&bs->reader) : 0; }
KELOFF_API uint32_t sflvd_bs_read_te(sflvd_bs *bs, uint32_t range) {
    if (!bs) return 0;
    if (range > 1) return scmn_bsr_read_ue(&bs->reader);
    // With a range of at most 1 the value is a single inverted bit: 1 reads as 0, 0 as 1.
    return scmn_bsr_read1(&bs->reader) ? 0 : 1;
}

// More data unless only the stop bit and zero bits remain.
KELOFF_API int32_t sflvd_bs_is_more_rbsp_data(sflvd_bs *bs) {
    if (!bs || !bs->start) return 0;
    uint64_t at = scmn_bsr_tell(&bs->reader);
    uint32_t last = bs->size;
    while (last > 0 && bs->start[last - 1] == 0) --last;
    if (last == 0) return 0;
    uint8_t b = bs->start[last - 1];
    uint32_t tz = 0;
    while (!((b >> tz) & 1)) ++tz;
    // For A8 80 00 the zero byte is dropped, last is 2 and tz is 7, so stop is 16 - 1 - 7 = 8: a
    // reader at bit 5 has more data, one at bit 8 has not.
    uint64_t stop = uint64_t(last) * 8 - 1 - tz;  // bit index of the stop bit
    return at < stop ? 1 : 0;
}

KELOFF_API void sflvd_bs_read_rbsp_trailing_bits(sflvd_bs *bs) {
    if (!bs) return;
    scmn_bsr_read1(&bs->reader);
    scmn_bsr_skip_to_align8(&bs->reader);
}

// Offset just after the first 00 00 01, or size when there is none.
KELOFF_API uint32_t sflvd_bs_annexb_to_ebsp(const uint8_t *buf, uint32_t size) {
    if (!buf) return 0;
    for (uint32_t i = 0; i + 3 <= size; ++i)
        if (buf[i] == 0 && buf[i + 1] == 0 && buf[i + 2] == 1) return i + 3;
    return size;
}

KELOFF_API uint32_t sflvd_bs_ebsp_to_rbsp(uint8_t *buf, uint32_t size) {
    return buf ? kl::flv::rbsp_from_ebsp(buf, size, buf) : 0;
}

KELOFF_API void sflvd_bs_write1(sflvd_bs *bs, uint32_t bit) {
    // A full buffer drops the bit and leaves the count as it was, so written never passes size *
    // 8.
    if (!bs || !bs->start || bs->written / 8 >= bs->size) return;
    uint8_t &b = bs->start[bs->written / 8];
    uint32_t shift = 7 - bs->written % 8;
    // Only the addressed bit changes, its neighbours keep their values. With written at 10 this is
    // bit 5 of byte 1.
    b = uint8_t((b & ~(1u << shift)) | ((bit & 1u) << shift));
    ++bs->written;
}

KELOFF_API void sflvd_bs_write(sflvd_bs *bs, uint32_t n, uint32_t value) {
    if (n > 32) n = 32;
    // The highest of the n low bits goes first: n = 3 with value 5 writes 1, 0, 1.
    for (uint32_t i = n; i > 0; --i) sflvd_bs_write1(bs, (value >> (i - 1)) & 1u);
}

KELOFF_API uint32_t sflvd_bs_bytes_written(const sflvd_bs *bs) { return bs ? (bs->written + 7) / 8 : 0; }
KELOFF_API uint64_t sflvd_bs_bits_written(const sflvd_bs *bs) { return bs ? bs->written : 0; }
}
