// The bit reader against a one-bit-at-a-time model, plus the cases callers
// lean on: wide reads, peek near the end, reading past the end, alignment,
// Exp-Golomb codes.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "kelocmn.h"

namespace {

// Exactly `bytes.size()` bytes on the heap, so ASan sees any read past them.
struct Exact {
    explicit Exact(const std::vector<uint8_t> &bytes)
        : n(uint32_t(bytes.size())), p(new uint8_t[bytes.size() ? bytes.size() : 1]) {
        for (uint32_t i = 0; i < n; ++i) p[i] = bytes[i];
    }
    uint32_t n;
    std::unique_ptr<uint8_t[]> p;
};

// Bit i of the buffer, 0 past its end.
struct Model {
    const std::vector<uint8_t> &b;
    uint64_t pos = 0;
    bool overrun = false;
    uint64_t total() const { return uint64_t(b.size()) * 8; }
    uint32_t bit(uint64_t i) const { return i < total() ? (b[i / 8] >> (7 - i % 8)) & 1 : 0; }
    uint64_t bits(uint32_t n) const {
        uint64_t v = 0;
        for (uint32_t i = 0; i < n; ++i) v = (v << 1) | bit(pos + i);
        return v;
    }
    void advance(uint64_t n) {
        pos += n;
        if (pos > total()) {
            pos = total();
            overrun = true;
        }
    }
};

TEST(BitReader, MatchesBitModelOverRandomOperations) {
    std::mt19937 rng(12345);
    for (uint32_t len = 0; len <= 40; ++len) {
        for (int round = 0; round < 20; ++round) {
            std::vector<uint8_t> data(len);
            for (auto &x : data) x = uint8_t(rng());
            Exact buf(data);
            scmn_bsr r;
            scmn_bsr_init(&r, buf.p.get(), buf.n, 0);
            Model m{data};
            for (int op = 0; op < 60; ++op) {
                uint32_t n = rng() % 33;
                switch (rng() % 6) {
                case 0:
                case 1: {
                    uint64_t want = m.bits(n);
                    m.advance(n);
                    ASSERT_EQ(scmn_bsr_read(&r, n), want) << "len " << len << " op " << op;
                    break;
                }
                case 2: {
                    uint64_t want = m.bits(1);
                    m.advance(1);
                    ASSERT_EQ(scmn_bsr_read1(&r), want);
                    break;
                }
                case 3: {
                    uint32_t k = n % 32;
                    int64_t want = m.total() - m.pos < k ? -1 : int64_t(m.bits(k));
                    ASSERT_EQ(scmn_bsr_peek(&r, k), want);
                    break;
                }
                case 4: {
                    uint32_t k = rng() % 80;
                    m.advance(k);
                    scmn_bsr_skip(&r, k);
                    break;
                }
                case 5:
                    if (m.pos % 8) m.advance(8 - m.pos % 8);
                    scmn_bsr_skip_to_align8(&r);
                    break;
                }
                ASSERT_EQ(scmn_bsr_tell(&r), m.pos);
                ASSERT_EQ(scmn_bsr_bits_left(&r), m.total() - m.pos);
                ASSERT_EQ(scmn_bsr_overrun(&r) != 0, m.overrun);
            }
        }
    }
}

TEST(BitReader, WideReadsAcrossByteBoundaries) {
    // 0xA5 0x5A ... : 23-bit fields straddle bytes at every offset.
    Exact buf({0xA5, 0x5A, 0xC3, 0x3C, 0xF0, 0x0F, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC});
    scmn_bsr r;
    scmn_bsr_init(&r, buf.p.get(), buf.n, 0);
    EXPECT_EQ(scmn_bsr_read(&r, 3), 0x5u);         // 101
    EXPECT_EQ(scmn_bsr_read(&r, 23), 0x156B0Cu);   // 0 0101 0101 1010 1100 0011 00: bits 3..25
    EXPECT_EQ(scmn_bsr_read(&r, 16), 0xF3C0u);
    EXPECT_EQ(scmn_bsr_read(&r, 32), 0x3C48D159u);
    EXPECT_EQ(scmn_bsr_tell(&r), 74u);
    // Wider than 32: advances by all, gives the last 32 bits.
    scmn_bsr_init(&r, buf.p.get(), buf.n, 0);
    EXPECT_EQ(scmn_bsr_read(&r, 40), 0x5AC33CF0u);
    EXPECT_EQ(scmn_bsr_tell(&r), 40u);
}

TEST(BitReader, PeekNearTheEndAndReadsPastIt) {
    Exact buf({0xFF, 0x81});
    scmn_bsr r;
    scmn_bsr_init(&r, buf.p.get(), buf.n, 0);
    scmn_bsr_skip(&r, 5);
    EXPECT_EQ(scmn_bsr_peek(&r, 11), 0x781);  // exactly the bits left
    EXPECT_EQ(scmn_bsr_peek(&r, 12), -1);
    EXPECT_EQ(scmn_bsr_peek(&r, 19), -1);
    EXPECT_EQ(scmn_bsr_peek(&r, 32), -1);  // not representable
    EXPECT_EQ(scmn_bsr_overrun(&r), 0);   // peeking never overruns
    EXPECT_EQ(scmn_bsr_tell(&r), 5u);
    // 11 bits left; ask 16: the real bits come first, zeros after.
    EXPECT_EQ(scmn_bsr_read(&r, 16), 0x781u << 5);
    EXPECT_NE(scmn_bsr_overrun(&r), 0);
    EXPECT_EQ(scmn_bsr_bits_left(&r), 0u);
    EXPECT_EQ(scmn_bsr_tell(&r), 16u);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(scmn_bsr_read1(&r), 0u);  // loops on read1 end
    EXPECT_EQ(scmn_bsr_read(&r, 32), 0u);
}

TEST(BitReader, EmptyAndNullBuffers) {
    scmn_bsr r;
    uint8_t one = 0xFF;
    scmn_bsr_init(&r, nullptr, 100, 0);  // a null buffer has no bytes whatever the length
    EXPECT_EQ(scmn_bsr_bits_left(&r), 0u);
    EXPECT_EQ(scmn_bsr_read(&r, 8), 0u);
    EXPECT_NE(scmn_bsr_overrun(&r), 0);
    scmn_bsr_init(&r, &one, 0, 0);
    EXPECT_EQ(scmn_bsr_peek(&r, 1), -1);
    EXPECT_EQ(scmn_bsr_peek(&r, 0), 0);
    EXPECT_EQ(scmn_bsr_read(&r, 0), 0u);
    EXPECT_EQ(scmn_bsr_overrun(&r), 0);  // zero-bit reads take nothing
    scmn_bsr_skip(&r, 1);
    EXPECT_NE(scmn_bsr_overrun(&r), 0);
}

TEST(BitReader, AlignAndSkip) {
    Exact buf(std::vector<uint8_t>(20, 0x55));
    scmn_bsr r;
    scmn_bsr_init(&r, buf.p.get(), buf.n, 0);
    scmn_bsr_skip_to_align8(&r);  // already aligned: no move
    EXPECT_EQ(scmn_bsr_tell(&r), 0u);
    scmn_bsr_read(&r, 1);
    scmn_bsr_skip_to_align8(&r);
    EXPECT_EQ(scmn_bsr_tell(&r), 8u);
    scmn_bsr_skip_to_align8(&r);
    EXPECT_EQ(scmn_bsr_tell(&r), 8u);
    scmn_bsr_skip(&r, 64);  // a whole cache at once
    EXPECT_EQ(scmn_bsr_tell(&r), 72u);
    scmn_bsr_skip(&r, 85);
    EXPECT_EQ(scmn_bsr_tell(&r), 157u);
    EXPECT_EQ(scmn_bsr_read(&r, 3), 0x5u);  // bits 157..159 of 0x55...: 101
    scmn_bsr_skip(&r, 0xFFFFFFFFu);         // far past the end
    EXPECT_NE(scmn_bsr_overrun(&r), 0);
    EXPECT_EQ(scmn_bsr_tell(&r), 160u);
}

std::vector<uint8_t> pack(const std::string &bits) {
    std::vector<uint8_t> out((bits.size() + 7) / 8);
    for (size_t i = 0; i < bits.size(); ++i)
        if (bits[i] == '1') out[i / 8] |= uint8_t(0x80 >> (i % 8));
    return out;
}

TEST(BitReader, ExpGolomb) {
    struct Case {
        const char *bits;
        uint32_t ue;
        int32_t se;
    } cases[] = {
        {"1", 0, 0},
        {"010", 1, 1},
        {"011", 2, -1},
        {"00100", 3, 2},
        {"00101", 4, -2},
        {"0001000", 7, 4},
        // 31 leading zeros: the largest code.
        {"00000000000000000000000000000001"
         "1111111111111111111111111111111",
         0xFFFFFFFEu, -0x7FFFFFFF},
    };
    for (const auto &c : cases) {
        std::string s = c.bits;
        Exact buf(pack(s));
        scmn_bsr r;
        scmn_bsr_init(&r, buf.p.get(), buf.n, 0);
        EXPECT_EQ(scmn_bsr_read_ue(&r), c.ue) << s;
        EXPECT_EQ(scmn_bsr_tell(&r), s.size()) << s;
        EXPECT_EQ(scmn_bsr_overrun(&r), 0) << s;
        scmn_bsr_init(&r, buf.p.get(), buf.n, 0);
        EXPECT_EQ(scmn_bsr_read_se(&r), c.se) << s;
    }
    scmn_bsr r;
    // 32 zeros: no valid code.
    Exact zeros(std::vector<uint8_t>(6, 0));
    scmn_bsr_init(&r, zeros.p.get(), zeros.n, 0);
    EXPECT_EQ(scmn_bsr_read_ue(&r), 0xFFFFFFFFu);
    scmn_bsr_init(&r, zeros.p.get(), zeros.n, 0);
    EXPECT_EQ(scmn_bsr_read_se(&r), INT32_MIN);
    // Cut off: 0001 then the buffer ends before the 3 value bits.
    Exact cut(pack("00000001"));
    scmn_bsr_init(&r, cut.p.get(), cut.n, 0);
    EXPECT_EQ(scmn_bsr_read_ue(&r), 0xFFFFFFFFu);
    EXPECT_NE(scmn_bsr_overrun(&r), 0);
    // Zeros to the end of the buffer.
    Exact few(std::vector<uint8_t>(2, 0));
    scmn_bsr_init(&r, few.p.get(), few.n, 0);
    EXPECT_EQ(scmn_bsr_read_ue(&r), 0xFFFFFFFFu);
    EXPECT_NE(scmn_bsr_overrun(&r), 0);
    // A code read after an earlier overrun elsewhere is still decoded... there
    // is nothing left after an overrun, so it reports the end again.
    EXPECT_EQ(scmn_bsr_read_ue(&r), 0xFFFFFFFFu);
}

}  // namespace
