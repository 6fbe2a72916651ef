// RealAudio super-blocks: h packets of F bytes gathered, their times
// interpolated, their sub-packets reordered through the interleave table
// ("cook", "atrc": sub-packets of s bytes; "sipr": 96 blocks, in 4-bit units
// when a block is not a whole number of bytes), then handed out one
// packet-sized frame a call.
#include <cstring>

#include "core/alloc.h"
#include "core/cursor.h"
#include "formats/rm/context.h"

namespace kl::rm {

namespace {

constexpr uint32_t kSequentialLen = 100;

// Both orders are worked out at compile time, so sipr streams can share one read-only table
// instead of allocating their own.
struct Tables {
    uint32_t sequential[kSequentialLen];
    uint32_t voice[96];
};

constexpr Tables make_tables() {
    Tables t{};
    for (uint32_t i = 0; i < kSequentialLen; ++i) t.sequential[i] = i;
    // The "sipr" order: 38 pairs of blocks trade places, the other 20 stay.
    constexpr uint8_t pairs[38][2] = {
        {0, 63},  {1, 22},  {2, 44},  {3, 90},  {5, 81},  {7, 31},  {8, 86},  {9, 58},  {10, 36}, {12, 68},
        {13, 39}, {14, 73}, {15, 53}, {16, 69}, {17, 57}, {19, 88}, {20, 34}, {21, 71}, {24, 46}, {25, 94},
        {26, 54}, {28, 75}, {29, 50}, {32, 70}, {33, 92}, {35, 74}, {38, 85}, {40, 56}, {42, 87}, {43, 65},
        {45, 59}, {48, 79}, {49, 93}, {51, 89}, {55, 95}, {61, 76}, {67, 83}, {77, 80}};
    for (uint32_t i = 0; i < 96; ++i) t.voice[i] = i;
    // Each pair is written in both directions, so the order is its own inverse: voice[0] is 63 and
    // voice[63] is 0. Blocks named in no pair, such as 4, keep the identity set above.
    for (const auto &p : pairs) {
        t.voice[p[0]] = p[1];
        t.voice[p[1]] = p[0];
    }
    return t;
}

constexpr Tables kTables = make_tables();

// Quadratic, but evaluated only by the compiler. An index repeated among the pairs would leave
// some value hit zero times or twice and stop the build.
constexpr bool is_permutation(const uint32_t *t, uint32_t n) {
    for (uint32_t v = 0; v < n; ++v) {
        uint32_t hits = 0;
        for (uint32_t i = 0; i < n; ++i) hits += t[i] == v;
        if (hits != 1) return false;
    }
    return true;
}
static_assert(is_permutation(kTables.voice, 96), "the sipr order moves every block exactly once");

// Even indices are the low half of a byte, odd ones the high half. set_nibble keeps the other
// half, so neighbouring blocks can share a byte.
uint8_t nibble(const uint8_t *p, uint32_t i) { return (i & 1) ? p[i >> 1] >> 4 : p[i >> 1] & 0x0F; }
void set_nibble(uint8_t *p, uint32_t i, uint8_t v) {
    p[i >> 1] = (i & 1) ? uint8_t((p[i >> 1] & 0x0F) | v << 4) : uint8_t((p[i >> 1] & 0xF0) | v);
}

// Gathers rather than scatters: output slot i takes input slot table[i]. Source and destination
// are separate buffers because the copy is not done in place.
void reorder(Stream &s) {
    const AudioParams &a = s.audio;
    if (s.reorder == Reorder::sipr) {
        const uint32_t bits = a.sipr_bits;
        if (bits % 8 == 0) {
            const uint32_t n = bits / 8;
            for (uint32_t i = 0; i < 96; ++i) std::memcpy(s.out_block + i * n, s.in_block + s.table[i] * n, n);
        } else {
            // With 300 bits a block is 75 nibbles, so block 1 starts at nibble 75, the high half
            // of byte 37, where memcpy could not begin.
            const uint32_t u = bits / 4;
            for (uint32_t i = 0; i < 96; ++i)
                for (uint32_t k = 0; k < u; ++k) set_nibble(s.out_block, i * u + k, nibble(s.in_block, s.table[i] * u + k));
        }
        return;
    }
    for (uint32_t i = 0; i < a.n; ++i)
        std::memcpy(s.out_block + size_t(i) * a.s, s.in_block + size_t(s.table[i]) * a.s, a.s);
}

}  // namespace

const uint32_t *sequential_table() { return kTables.sequential; }
const uint32_t *voice_table() { return kTables.voice; }

// Returns 0, -1 for parameters that cannot work, or -8 when allocation fails. The cap on n keeps
// its four-byte entries below 4 GiB.
int32_t build_interleave_table(Stream &s) {
    const AudioParams &a = s.audio;
    if (uint64_t(a.h) * a.F == 0 || a.n == 0 || a.n > 0x3FFFFFFE) return -1;
    if (s.reorder == Reorder::sipr) {
        s.table = kTables.voice;
        return 0;
    }
    // Keeps the n sub-packets that reorder copies within the h * F bytes one block gathers.
    if (uint64_t(a.n) * a.s > uint64_t(a.h) * a.F) return -1;
    uint32_t *t = kl::alloc_array<uint32_t>(a.n);
    if (!t) return -8;
    if (a.table_in_header) {
        // Two big-endian bytes an entry from offset 74; every entry must name
        // a sub-packet of the block.
        const uint64_t need = 74 + 2 * uint64_t(a.n);
        bool ok = a.header_len >= need;
        for (uint32_t i = 0; ok && i < a.n; ++i) {
            t[i] = load_u16be(a.header + 74 + 2 * i);
            ok = t[i] < a.n;
        }
        if (!ok) {
            kl::free(t);
            return -1;
        }
    } else if (a.h == 1 || !a.two_row) {
        // The identity order is copied from a table of 100 entries, so a larger n would read past
        // it.
        if (a.n > kSequentialLen) {
            kl::free(t);
            return -1;
        }
        std::memcpy(t, kTables.sequential, a.n * sizeof *t);
    } else {
        // Two rows: for each column the even rows, then the odd ones.
        const uint32_t c = a.F / a.s;
        uint32_t i = 0;
        // Sub-packet k + c * row is column k of that row. With h = 4, c = 2 and n = 8 the table is
        // 0, 4, 2, 6, 1, 5, 3, 7. Too few sub-packets to reach n is refused below.
        for (uint32_t k = 0; k < c && i < a.n; ++k)
            for (uint32_t start = 0; start < 2; ++start)
                for (uint32_t row = start; row < a.h && i < a.n; row += 2) t[i++] = k + c * row;
        if (i != a.n) {
            kl::free(t);
            return -1;
        }
    }
    // Only an allocated table is recorded as owned; the sipr branch leaves this field alone
    // because its table is static.
    s.table_owned = t;
    s.table = t;
    return 0;
}

int32_t read_audio_block(Stream &s) {
    const AudioParams &a = s.audio;
    const bool bare = s.file->file_kind == SRMFD_KIND_RA;
    // Refills once all h frames are handed out. An error returns before delivered is reset, so the
    // next call starts gathering again at row 0.
    if (s.delivered >= a.h) {
        for (uint32_t i = 0; i < a.h; ++i) {
            Status st = next_packet(s);
            if (st != Status::ok) return reader_code(st);
            uint32_t n = bare ? s.packet.length - 12u : payload_size(s);
            // Rows are stored F bytes apart, so a packet of another size cannot take a place in
            // the block.
            if (n != a.F) return SRMFD_ERR_NOT_OPEN;
            if (!s.fh.read_exact(s.in_block + size_t(i) * a.F, int32_t(n))) return SRMFD_ERR_IO;
            s.times[i] = s.packet.timestamp;
        }
        s.frame_dur_ms = 0;
        // The rate is bytes a minute: F = 600 at 120000 gives 2000 bytes a second and 300 ms a
        // frame. A rate below 60 leaves the duration 0.
        uint32_t per_second = a.rate / 60;
        if (per_second) s.frame_dur_ms = uint32_t(uint64_t(a.F) * 1000 / per_second);
        // Equal first and last times mean the packets share one stamp, so times are spread by
        // frame duration: 5000, 5300, 5600 at 300 ms. Otherwise the packets' own times stand.
        if (a.h > 1 && s.times[0] == s.times[a.h - 1] && a.rate != 0)
            for (uint32_t i = 1; i < a.h; ++i) s.times[i] = uint32_t(s.times[0] + uint64_t(i) * s.frame_dur_ms);
        reorder(s);
        s.delivered = 0;
    }
    const uint32_t i = s.delivered++;
    // The frame points into out_block without a copy, so it holds only until a later call refills
    // the block. The last field is true just for a block's first frame.
    s.pend = {true, a.F, s.out_block + size_t(i) * a.F, int64_t(s.times[i]) * kMsTo100ns,
              int64_t(s.frame_dur_ms) * kMsTo100ns, i == 0};
    return 0;
}

}  // namespace kl::rm
