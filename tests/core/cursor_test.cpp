/*
 * Tests a bounds-checked byte reader, four-character codes, two binary searches and a file object
 * driven by callbacks. Each test builds its own input and shares no state with the others. The
 * reader and the file are pushed until they run short, to pin down what they report afterwards.
 * The searches are compared with a plain linear scan.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "core/bsearch.h"
#include "core/cursor.h"
#include "core/fourcc.h"
#include "core/io.h"
#include "tests/support/memio.h"

namespace {

TEST(Cursor, ReadsBothByteOrdersAndFailsStickily) {
    const uint8_t b[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
    kl::Cursor c(b, sizeof b);
    EXPECT_EQ(c.u16be(), 0x0102);
    EXPECT_EQ(c.u16le(), 0x0403);
    EXPECT_EQ(c.u24be(), 0x050607u);
    EXPECT_EQ(c.remaining(), 2u);
    EXPECT_EQ(c.u32le(), 0u);  // only two bytes left: fails, reads nothing
    EXPECT_FALSE(c.ok());
    EXPECT_EQ(c.u8(), 0u);     // sticky
    // 2 + 2 + 3 bytes were taken before the failure, and the failed reads must not move the
    // position.
    EXPECT_EQ(c.pos(), 7u);

    kl::Cursor d(b, sizeof b);
    EXPECT_EQ(d.u64be(), 0x0102030405060708ull);
    kl::Cursor e(b, sizeof b);
    EXPECT_EQ(e.u64le(), 0x0807060504030201ull);
    EXPECT_EQ(e.u24le(), 0u);
    EXPECT_FALSE(e.ok());
}

TEST(Cursor, SubSkipSeekStayInside) {
    const uint8_t b[] = {1, 2, 3, 4, 5, 6};
    kl::Cursor c(b, sizeof b);
    // Taking a sub-range also advances the parent, so c continues at the fifth byte. A request
    // that is too long fails both cursors.
    kl::Cursor s = c.sub(4);
    EXPECT_TRUE(s.ok());
    EXPECT_EQ(s.u32be(), 0x01020304u);
    EXPECT_EQ(c.u8(), 5);
    kl::Cursor t = c.sub(2);  // one byte left
    EXPECT_FALSE(t.ok());
    EXPECT_EQ(t.remaining(), 0u);
    EXPECT_FALSE(c.ok());

    kl::Cursor k(b, sizeof b);
    EXPECT_FALSE(k.skip(SIZE_MAX));
    kl::Cursor m(b, sizeof b);
    EXPECT_TRUE(m.seek(6));
    EXPECT_FALSE(m.seek(7));
    kl::Cursor n(nullptr, 100);  // null data holds nothing
    EXPECT_EQ(n.remaining(), 0u);
}

TEST(FourCC, LittleEndianValueAndLowerCase) {
    static_assert(kl::fcc("moov") == 0x766F6F6Du);
    static_assert(kl::fcc("FPCQ") == 0x51435046u);
    static_assert(kl::fcc_lower(kl::fcc("RIFF")) == kl::fcc("riff"));
    static_assert(kl::fcc_lower(kl::fcc("fmt ")) == kl::fcc("fmt "));
    // '@' and '[' are the neighbours of 'A' and 'Z'; setting bit 0x20 in every byte would turn
    // them into '`' and '{'.
    static_assert(kl::fcc_lower(kl::fcc("Q@[Z")) == kl::fcc("q@[z"));  // only A..Z change
    const uint8_t b[] = {'v', 'r', 'a', 't'};
    EXPECT_EQ(kl::fcc_bytes(b), kl::fcc("vrat"));
}

// The key comes first and the element second. Comparing instead of subtracting keeps the sign
// right where a difference would overflow.
int32_t cmp_int(const void *key, const void *e, void *) {
    int a = *static_cast<const int *>(key), b = *static_cast<const int *>(e);
    return a < b ? -1 : a > b;
}

TEST(BinarySearch, FindsPresentKeysOnly) {
    const int v[] = {2, 4, 4, 8, 16, 32, 64};
    // Short prefixes also catch reads past the count: with n = 3, key 8 must be missed although
    // v[3] holds it.
    for (int n = 0; n <= 7; ++n) {
        for (int key = 0; key <= 70; ++key) {
            const void *hit = kl::bsearch(v, uint32_t(n), sizeof(int), &key, cmp_int, nullptr);
            bool present = false;
            for (int i = 0; i < n; ++i) present |= v[i] == key;
            EXPECT_EQ(hit != nullptr, present) << "n=" << n << " key=" << key;
            if (hit) {
                EXPECT_EQ(*static_cast<const int *>(hit), key);
            }
        }
    }
    EXPECT_EQ(kl::bsearch(nullptr, 3, 4, v, cmp_int, nullptr), nullptr);
}

// Against a linear scan, over every prefix, with runs of equal keys.
TEST(BinarySearch, LastAtOrBefore) {
    const int v[] = {2, 4, 4, 4, 8, 16, 16, 32};
    for (int n = 0; n <= 8; ++n) {
        for (int key = 0; key <= 40; ++key) {
            std::ptrdiff_t want = -1;
            for (int i = 0; i < n; ++i)
                if (v[i] <= key) want = i;
            // Here the element is compared with the key, the reverse of cmp_int. Key 4 over all
            // eight values gives 3, the last of the run; key 1 gives -1.
            std::ptrdiff_t got =
                kl::last_at_or_before(std::size_t(n), [&](std::size_t i) { return v[i] < key ? -1 : v[i] > key; });
            EXPECT_EQ(got, want) << "n=" << n << " key=" << key;
        }
    }
}

TEST(File, ShortReadsAndFailingCallbacks) {
    kt::MemIo mem({1, 2, 3, 4, 5});
    kl::File f;
    ASSERT_TRUE(f.open(mem.io(), 0));
    uint32_t v;
    EXPECT_TRUE(f.read_u32le(&v));
    EXPECT_EQ(v, 0x04030201u);
    EXPECT_FALSE(f.read_u32be(&v));  // one byte left
    EXPECT_EQ(f.size(), 5);
    // The failed read still used up the last byte, so the position is the end and not 4.
    EXPECT_EQ(f.pos(), 5);
    mem.fail_getpos = mem.fail_getsize = true;
    EXPECT_EQ(f.pos(), -1);
    EXPECT_EQ(f.size(), -1);
    mem.remove_query();
    int32_t answer = 0;
    EXPECT_FALSE(f.query(1, &answer));
    EXPECT_EQ(mem.count(kt::QUERY), 0);
    f.close();
    EXPECT_EQ(mem.open_handles(), 0);

    mem.fail_open_at = 2;
    EXPECT_FALSE(f.open(mem.io(), 2));
    EXPECT_FALSE(f.is_open());
}

}  // namespace
