// The exported in-memory read buffer (filled once from the file, then read
// big-endian with bounds checks), the byte-order helpers and the allocation
// accounting table. Bit reads go through libkelocmn's reader.
#include <atomic>
#include <cstring>

#include "core/alloc.h"
#include "core/checked.h"
#include "core/io.h"
#include "kelocmn.h"
#include "keloff_flv.h"

namespace {

// Serves big-endian reads from a memory block filled from a file, converts byte order in place,
// and keeps an allocation table for the process. sflvd_rdbuf_init must succeed before a buffer
// yields data; after that cur and bit together form the position, which bit reads advance by bits
// and byte reads first round up to a whole byte. The buffer memory stays the caller's. The
// allocation calls share g_stat, which they touch only while holding g_lock.
uint32_t left(const sflvd_rdbuf *rd) { return rd && rd->cur && rd->end > rd->cur ? uint32_t(rd->end - rd->cur) : 0; }

// Byte reads start at a whole byte: a partly read byte is passed.
void align(sflvd_rdbuf *rd) {
    if (rd->bit) {
        rd->bit = 0;
        if (rd->cur < rd->end) ++rd->cur;
    }
}

int64_t be(sflvd_rdbuf *rd, uint32_t n) {
    if (!rd) return -1;
    align(rd);
    // The alignment above has already happened, so a failed read can still move past a partly read
    // byte.
    if (left(rd) < n) return -1;
    uint64_t v = 0;
    for (uint32_t i = 0; i < n; ++i) v = v << 8 | rd->cur[i];
    rd->cur += n;
    // With at most four bytes read, the value is never negative and cannot be confused with -1; 01
    // 02 03 gives 0x010203.
    return int64_t(v);
}

// Allocation accounting: one table for the process, behind a spin lock.
constexpr int kSlots = 512;
// A null p marks the slot as free. The values a, b and c are stored just as the caller gave them.
struct MemSlot {
    void *p;
    uint32_t size, a, b, c, seq;
};
// The fields bytes and live cover recorded blocks only; refs counts the init calls not yet matched
// by a deinit.
struct MemStat {
    MemSlot slot[kSlots];
    uint64_t bytes;
    uint32_t live;
    uint32_t seq;
    uint32_t refs;
};
MemStat g_stat;
std::atomic_flag g_lock = ATOMIC_FLAG_INIT;

// Holds the spin lock for the length of a scope. It is not recursive: taking it again in the same
// thread would spin forever.
class Lock {
public:
    Lock() {
        while (g_lock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~Lock() { g_lock.clear(std::memory_order_release); }
};

// Big-endian bytes in memory -> the value in host order, in place.
template <class T>
void from_be(T *v, uint32_t nbytes) {
    if (!v) return;
    // Working from a copy gives the same result on any host order. With nbytes 3 in a 32-bit value
    // the fourth byte in memory is ignored and the top byte of the result is 0.
    uint8_t b[sizeof(T)];
    std::memcpy(b, v, sizeof b);
    T r = 0;
    for (uint32_t i = 0; i < nbytes; ++i) r = T(r << 8 | b[i]);
    *v = r;
}

}  // namespace

extern "C" {

KELOFF_API int32_t sflvd_rdbuf_init(sflvd_rdbuf *rd, uint8_t *buf, uint32_t size, const keloff_io *io,
                                    keloff_fh handle, int32_t clear) {
    if (!rd) return 1;
    if (clear) std::memset(rd, 0, sizeof *rd);
    // The size limit comes from read_exact, which is given a signed 32-bit count. Failures from
    // here on clear rd, so later reads find nothing left.
    if (!buf || !io || !io->read || size > 0x7FFFFFFF) {
        std::memset(rd, 0, sizeof *rd);
        return 1;
    }
    kl::File f{io, handle};
    if (!f.read_exact(buf, int32_t(size))) {
        std::memset(rd, 0, sizeof *rd);
        return f.failed() ? SFLVD_ERR_OPEN : 1;  // a failed read is not a short file
    }
    rd->bit = 0;
    rd->start = rd->cur = buf;
    rd->end = buf + size;
    rd->size = size;
    return 0;
}

KELOFF_API void sflvd_rdbuf_deinit(sflvd_rdbuf *) {}

KELOFF_API int32_t sflvd_rdbuf_read(sflvd_rdbuf *rd, void *dst, int32_t n) {
    if (!rd || n < 0) return -1;
    align(rd);
    if (left(rd) < uint32_t(n)) return -1;
    // A null dst skips n bytes.
    if (dst && n) std::memcpy(dst, rd->cur, size_t(n));
    rd->cur += n;
    return 0;
}

KELOFF_API int32_t sflvd_rdbuf_byte(sflvd_rdbuf *rd) { return int32_t(be(rd, 1)); }
KELOFF_API int32_t sflvd_rdbuf_int16(sflvd_rdbuf *rd) { return int32_t(be(rd, 2)); }
KELOFF_API int32_t sflvd_rdbuf_int24(sflvd_rdbuf *rd) { return int32_t(be(rd, 3)); }
KELOFF_API int64_t sflvd_rdbuf_int32(sflvd_rdbuf *rd) { return be(rd, 4); }

KELOFF_API int32_t sflvd_rdbuf_bits(sflvd_rdbuf *rd, uint32_t n, uint32_t *out) {
    if (!rd || n > 32) return -1;
    // Bits already used in the current byte are taken off: two bytes left with bit at 3 leave 13.
    uint64_t have = uint64_t(left(rd)) * 8 - (left(rd) ? rd->bit : 0);
    if (n > have) return -1;
    scmn_bsr r;
    scmn_bsr_init(&r, rd->cur, left(rd), 0);
    scmn_bsr_skip(&r, rd->bit);
    uint32_t v = scmn_bsr_read(&r, n);
    uint64_t at = scmn_bsr_tell(&r);
    // The reader started at the current byte, so its position splits into whole bytes and a rest:
    // bit 3 plus 7 bits read is 10, which moves cur by 1 and sets bit to 2.
    rd->cur += at / 8;
    rd->bit = uint32_t(at % 8);
    if (out) *out = v;
    return 0;
}

KELOFF_API void sflvd_rdbuf_rewind(sflvd_rdbuf *rd, int32_t n) {
    if (!rd || !rd->start) return;
    rd->bit = 0;
    // A count below 1, or one reaching back before the start, rewinds to the start.
    if (n < 1 || rd->cur - rd->start < n)
        rd->cur = rd->start;
    else
        rd->cur -= n;
}

KELOFF_API int32_t sflvd_rdbuf_ecma_str(sflvd_rdbuf *rd, uint8_t *dst, uint32_t *len, uint32_t max) {
    if (!rd) return -1;
    // Saved because be moves the position even when the string then proves too long; on failure
    // the caller can try again from the same place.
    uint8_t *mark = rd->cur;
    uint32_t mark_bit = rd->bit;
    int64_t n = be(rd, 2);
    if (n < 0 || uint32_t(n) > max || left(rd) < uint32_t(n)) {
        rd->cur = mark;
        rd->bit = mark_bit;
        return -1;
    }
    if (dst && n) std::memcpy(dst, rd->cur, size_t(n));
    rd->cur += n;
    if (len) *len = uint32_t(n);
    return 0;
}

KELOFF_API int32_t sflvd_rdbuf_eob(const sflvd_rdbuf *rd) { return left(rd) == 0; }
KELOFF_API uint8_t *sflvd_rdbuf_cur(const sflvd_rdbuf *rd) { return left(rd) ? rd->cur : nullptr; }
KELOFF_API uint32_t sflvd_rdbuf_remained(const sflvd_rdbuf *rd) { return left(rd); }

KELOFF_API void sflv_conv_reverse(void *buf, uint32_t n) {
    if (!buf) return;
    uint8_t *p = static_cast<uint8_t *>(buf);
    // Swaps from both ends inwards; the middle byte of an odd count stays put.
    for (uint32_t i = 0; i < n / 2; ++i) {
        uint8_t t = p[i];
        p[i] = p[n - 1 - i];
        p[n - 1 - i] = t;
    }
}
KELOFF_API void sflv_conv(void *buf, uint32_t n) { sflv_conv_reverse(buf, n); }

KELOFF_API void sflv_conv_u16(uint16_t *v) { from_be(v, 2); }
KELOFF_API void sflv_conv_u24(uint32_t *v) { from_be(v, 3); }
KELOFF_API void sflv_conv_u32(uint32_t *v) { from_be(v, 4); }
KELOFF_API void sflv_conv_u64(uint64_t *v) { from_be(v, 8); }
KELOFF_API void sflv_conv_buf_u16(uint16_t *v, uint32_t count) {
    for (uint32_t i = 0; v && i < count; ++i) from_be(v + i, 2);
}
KELOFF_API void sflv_conv_buf_u32(uint32_t *v, uint32_t count) {
    for (uint32_t i = 0; v && i < count; ++i) from_be(v + i, 4);
}
KELOFF_API void sflv_conv_buf_u64(uint64_t *v, uint32_t count) {
    for (uint32_t i = 0; v && i < count; ++i) from_be(v + i, 8);
}
// Converts t, counted in units of 1/scale second, to 100 ns units: 1500 at scale 1000 becomes
// 15000000.
KELOFF_API uint64_t sflv_conv_time(uint64_t t, uint64_t scale) { return kl::mul_div_u64(t, 10000000, scale); }

KELOFF_API void sflv_memstat_init(void) {
    Lock l;
    // Only the first of nested init calls clears the table.
    if (g_stat.refs++ == 0) {
        std::memset(g_stat.slot, 0, sizeof g_stat.slot);
        g_stat.bytes = 0;
        g_stat.live = 0;
        g_stat.seq = 0;
    }
}

KELOFF_API void *sflv_malloc_ext(uint32_t size, uint32_t a, uint32_t b, uint32_t c) {
    // A request for 0 bytes still allocates one, so null means failure; the table records the size
    // as 0.
    void *p = kl::alloc(size ? size : 1);
    if (!p) return nullptr;
    Lock l;
    for (MemSlot &s : g_stat.slot) {
        if (s.p) continue;
        s = MemSlot{p, size, a, b, c, g_stat.seq};
        g_stat.bytes += size;
        ++g_stat.live;
        break;
    }
    ++g_stat.seq;  // a full table still allocates, unrecorded
    return p;
}

KELOFF_API void sflv_mfree_ext(void *p) {
    if (!p) return;
    {
        // The lock covers just the table update and is released before the block is freed. A
        // pointer not found in the table is freed all the same.
        Lock l;
        for (MemSlot &s : g_stat.slot) {
            if (s.p != p) continue;
            g_stat.bytes -= s.size;
            --g_stat.live;
            s = MemSlot{};
            break;
        }
    }
    kl::free(p);
}

KELOFF_API void sflv_memstat_deinit(void) {
    Lock l;
    // Only the last matching deinit goes on, and it frees the blocks still recorded, so their
    // pointers must not be used afterwards. Blocks that found no slot are not touched.
    if (g_stat.refs == 0 || --g_stat.refs != 0) return;
    for (MemSlot &s : g_stat.slot) {
        if (s.p) kl::free(s.p);
        s = MemSlot{};
    }
    g_stat.bytes = 0;
    g_stat.live = 0;
}

KELOFF_API void sflv_memstat_totals(uint64_t *bytes, uint32_t *blocks) {
    Lock l;
    if (bytes) *bytes = g_stat.bytes;
    if (blocks) *blocks = g_stat.live;
}
}
