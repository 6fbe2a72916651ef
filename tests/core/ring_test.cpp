// The ring-buffer file access layer (through the AAC adapters): contents at
// every position, refills aligned to 4096-byte file boundaries, skips and
// setpos inside and outside the buffer, the ends.
#include <gtest/gtest.h>

#include <vector>

#include "keloff_aac.h"
#include "tests/support/memio.h"

namespace {

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + (i >> 8));
    return v;
}

TEST(Ring, ReadsEverythingWithAlignedRefills) {
    auto data = pattern(50000);
    kt::MemIo mem(data);
    keloff_fal fal;
    ASSERT_EQ(saacf_fal_create(&fal, mem.io(), 4612), 0);
    EXPECT_EQ(fal.size, 16384u);
    std::vector<uint8_t> got(data.size());
    size_t at = 0;
    for (uint32_t n : {1u, 3u, 4096u, 5000u, 7u, 20000u, 100000u}) {
        uint32_t r = saacf_fal_read(&fal, got.data() + at, n);
        at += r;
        if (r < n) break;
    }
    EXPECT_EQ(at, data.size());
    EXPECT_EQ(got, data);
    // Every read after the first one ends on a 4096-byte file boundary
    // (or at the end of the file).
    int64_t pos = 0;
    for (const auto &c : mem.calls) {
        if (c.slot != kt::READ || c.b <= 0) continue;
        pos += c.b;
        EXPECT_TRUE(pos % 4096 == 0 || pos == int64_t(data.size())) << pos;
    }
    EXPECT_EQ(saacf_fal_read1(&fal), 0);
    EXPECT_EQ(saacf_fal_read4(&fal), 0u);
    saacf_fal_delete(&fal);
    EXPECT_EQ(mem.open_handles(), 0);
}

TEST(Ring, SkipSetposAndPeeks) {
    auto data = pattern(100000);
    kt::MemIo mem(data);
    keloff_fal fal;
    ASSERT_EQ(saacf_fal_create(&fal, mem.io(), 4612), 0);
    auto at = [&](int64_t p) {
        int64_t pos = -1;
        EXPECT_EQ(saacf_fal_getpos(&fal, &pos), 0);
        EXPECT_EQ(pos, p);
        EXPECT_EQ(saacf_fal_peek1(&fal, 0), data[size_t(p)]) << p;
        uint32_t want = uint32_t(data[size_t(p)]) << 24 | data[size_t(p) + 1] << 16 | data[size_t(p) + 2] << 8 |
                        data[size_t(p) + 3];
        EXPECT_EQ(saacf_fal_peek4(&fal, 0), want) << p;
    };
    at(0);
    EXPECT_EQ(saacf_fal_skip(&fal, 100), 0);  // inside the buffer
    at(100);
    EXPECT_EQ(saacf_fal_skip(&fal, 30000), 0);  // beyond it: an aligned reload
    at(30100);
    EXPECT_EQ(saacf_fal_setpos(&fal, 77777), 0);
    at(77777);
    EXPECT_EQ(saacf_fal_setpos(&fal, 77000), 0);
    at(77000);
    EXPECT_EQ(saacf_fal_setpos_wo_align(&fal, 12345), 0);
    at(12345);
    // Peeks beyond what is buffered give 0, also for indexes near the top
    // of the range (where index + size would wrap).
    for (uint32_t i : {100000u, 0xFFFFFFFFu, 0xFFFFFFFDu}) {
        EXPECT_EQ(saacf_fal_peek1(&fal, i), 0u) << i;
        EXPECT_EQ(saacf_fal_peek4(&fal, i), 0u) << i;
    }
    // The next refill after an unaligned reload lands on a boundary again.
    std::vector<uint8_t> buf(10000);
    EXPECT_EQ(saacf_fal_read(&fal, buf.data(), 10000), 10000u);
    EXPECT_EQ(std::vector<uint8_t>(data.begin() + 12345, data.begin() + 22345), buf);
    EXPECT_EQ(saacf_fal_setpos(&fal, 200000), 1);  // beyond the file
    EXPECT_EQ(saacf_fal_read1(&fal), 0);
    EXPECT_EQ(saacf_fal_setpos(&fal, 99998), 0);
    EXPECT_EQ(saacf_fal_peek4(&fal, 0), 0u);  // fewer than 4 bytes left
    EXPECT_EQ(saacf_fal_skip(&fal, 5), 1);
    saacf_fal_delete(&fal);
}

TEST(Ring, OpenAndMemoryFailures) {
    kt::MemIo mem(pattern(10));
    mem.fail_open_at = 1;
    keloff_fal fal;
    EXPECT_EQ(saacf_fal_create(&fal, mem.io(), 0), -4);
    kt::MemIo empty;
    EXPECT_EQ(saacf_fal_create(&fal, empty.io(), 0), 1);  // nothing could be read
    saacf_fal_delete(&fal);
    EXPECT_EQ(empty.open_handles(), 0);
}

}  // namespace
