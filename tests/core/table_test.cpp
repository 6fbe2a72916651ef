#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/table.h"
#include "tests/support/build.h"
#include "tests/support/memio.h"

namespace {

using kl::Status;

// A file of 32 header bytes and then `count` 12-byte entries (entry i holds
// i, 2i, 3i little-endian).
std::vector<uint8_t> file_with_table(uint32_t count) {
    kt::Bytes b;
    b.fill(32, 0xCC);
    for (uint32_t i = 0; i < count; ++i) b.le32(i).le32(2 * i).le32(3 * i);
    return b.vec();
}

uint32_t le32(const uint8_t *p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); }

int reads(const kt::MemIo &m) { return m.count(kt::READ); }

TEST(TableReader, InOrderOneReadPerWindowAnyOrderCorrect) {
    kt::MemIo mem(file_with_table(300));
    kl::TableReader<1024> t;  // 85 entries a window
    ASSERT_EQ(t.open(mem.io(), 2, {300, 32, 12}), Status::ok);
    EXPECT_EQ(mem.open_modes(), std::vector<int32_t>{2});
    const uint8_t *e = nullptr;
    for (uint32_t i = 0; i < 300; ++i) {
        ASSERT_EQ(t.entry(i, &e), Status::ok);
        ASSERT_EQ(le32(e), i);
        ASSERT_EQ(le32(e + 8), 3 * i);
    }
    EXPECT_EQ(reads(mem), 4);  // 85 + 85 + 85 + 45
    EXPECT_EQ(mem.count(kt::SETPOS), 1);  // sequential windows need no seek

    // Backwards and scattered.
    for (uint32_t i : {299u, 0u, 150u, 84u, 85u, 298u}) {
        ASSERT_EQ(t.entry(i, &e), Status::ok);
        EXPECT_EQ(le32(e + 4), 2 * i);
    }
    EXPECT_EQ(t.entry(300, &e), Status::end);
    EXPECT_EQ(t.entry(UINT32_MAX, &e), Status::end);
    t.close();
    EXPECT_EQ(mem.open_handles(), 0);
}

TEST(TableReader, BadShapesAndFailures) {
    kt::MemIo mem(file_with_table(10));
    kl::TableReader<64> t;
    EXPECT_EQ(t.open(mem.io(), 0, {10, 32, 0}), Status::malformed);
    EXPECT_EQ(t.open(mem.io(), 0, {10, 32, 65}), Status::malformed);
    EXPECT_EQ(mem.opens(), 0);

    // An empty table opens and reads nothing.
    ASSERT_EQ(t.open(mem.io(), 0, {0, 32, 12}), Status::ok);
    const uint8_t *e = nullptr;
    EXPECT_EQ(t.entry(0, &e), Status::end);
    EXPECT_EQ(reads(mem), 0);
    t.close();

    // The open fails; the table lies past the file's end; its offset wraps.
    mem.fail_open_at = mem.opens() + 1;
    EXPECT_EQ(t.open(mem.io(), 0, {10, 32, 12}), Status::io);
    EXPECT_EQ(t.open(mem.io(), 0, {10, 1000, 12}), Status::io);
    EXPECT_EQ(t.open(mem.io(), 0, {10, UINT64_MAX - 4, 12}), Status::io);
    EXPECT_EQ(mem.open_handles(), 0);

    // A read failure in the second window, then the file recovers: the
    // window is loaded again from the entry asked for.
    mem.read_limit = 32 + 12 * 7;
    ASSERT_EQ(t.open(mem.io(), 0, {10, 32, 12}), Status::ok);  // 5 entries a window
    EXPECT_EQ(t.entry(4, &e), Status::ok);
    EXPECT_EQ(t.entry(5, &e), Status::io);
    mem.read_limit = -1;
    ASSERT_EQ(t.entry(6, &e), Status::ok);
    EXPECT_EQ(le32(e), 6u);
    ASSERT_EQ(t.entry(5, &e), Status::ok);
    EXPECT_EQ(le32(e), 5u);
    t.close();
    EXPECT_EQ(mem.open_handles(), 0);
}

// Over the caller's own handle: nothing is opened or closed, a load sets the
// position whoever moved it, keep_position puts it back, and a failed read
// shows in the caller's failure flag.
TEST(TableReader, BorrowedHandle) {
    kt::MemIo mem(file_with_table(20));
    kl::File f;
    ASSERT_TRUE(f.open(mem.io(), 0));
    kl::TableReader<60> t;  // 5 entries a window
    EXPECT_EQ(t.borrow(f, {20, 32, 0}, false), Status::malformed);
    const uint8_t *e = nullptr;
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep);
        mem.clear_log();
        ASSERT_EQ(t.borrow(f, {20, 32, 12}, keep), Status::ok);
        EXPECT_EQ(reads(mem), 0);  // nothing read before an entry is asked for
        ASSERT_TRUE(f.setpos(7));
        for (uint32_t i = 0; i < 20; ++i) {
            ASSERT_EQ(t.entry(i, &e), Status::ok);
            ASSERT_EQ(le32(e + 4), 2 * i);
            if (keep) {
                EXPECT_EQ(f.pos(), 7);
            } else {
                f.setpos(3);  // the owner reads elsewhere between loads
            }
        }
        EXPECT_EQ(reads(mem), 4);
        t.close();
        EXPECT_EQ(mem.open_handles(), 1);
    }
    mem.fail_read_at = 32 + 12 * 8;  // entries 2-6 load, 7-11 do not
    ASSERT_EQ(t.borrow(f, {20, 32, 12}, true), Status::ok);
    EXPECT_EQ(t.entry(2, &e), Status::ok);
    EXPECT_FALSE(f.failed());
    EXPECT_EQ(t.entry(7, &e), Status::io);
    EXPECT_TRUE(f.failed());
    EXPECT_EQ(f.pos(), 7);
    t.close();
    f.close();
    EXPECT_EQ(mem.open_handles(), 0);
}

}  // namespace
