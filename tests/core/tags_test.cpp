#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/alloc.h"
#include "core/id3v2.h"
#include "core/tags.h"
#include "core/text.h"
#include "tests/support/build.h"
#include "tests/support/faults.h"
#include "tests/support/memio.h"

namespace {

using kl::Keep;
using kl::NumberSlot;
using kl::Status;
using kl::TextSlot;

const uint8_t *b(const char *s) { return reinterpret_cast<const uint8_t *>(s); }
std::string text(const keloff_text &t) {
    return t.bytes ? std::string(reinterpret_cast<const char *>(t.bytes), t.length) : "<none>";
}

TEST(TagNumbers, LeadingNumber) {
    struct Case {
        const char *in;
        size_t n;  // bytes looked at (0: all)
        int32_t value;
        size_t used;
    } cases[] = {
        {"2024-05-01", 0, 2024, 4},
        {"3/12", 0, 3, 1},
        {"007", 0, 7, 3},
        {"", 0, -1, 0},
        {"x12", 0, -1, 0},
        {" 12", 0, -1, 0},
        {"2147483647", 0, INT32_MAX, 10},
        {"2147483648", 0, -1, 10},             // one past: unknown, not clipped
        {"99999999999999999999/3", 0, -1, 20},  // every digit is still counted
        {"00000000000000000001", 0, 1, 20},     // leading zeros never overflow
        {"123456", 3, 123, 3},                  // the bound is kept
    };
    for (const Case &c : cases) {
        size_t n = c.n ? c.n : std::strlen(c.in), used = 99;
        EXPECT_EQ(kl::leading_number(b(c.in), n, &used), c.value) << c.in;
        EXPECT_EQ(used, c.used) << c.in;
    }
}

TEST(TagId3v2, SynchsafeAndHeader) {
    const uint8_t sizes[][4] = {{0, 0, 0, 0}, {0, 0, 0x07, 0x76}, {0x7F, 0x7F, 0x7F, 0x7F}, {0xFF, 0x80, 0x80, 0x81}};
    const uint32_t expect[] = {0, 1014, 0x0FFFFFFF, 0x0FE00001};  // top bits ignored
    for (int i = 0; i < 4; ++i) EXPECT_EQ(kl::synchsafe32(sizes[i]), expect[i]);
    const uint8_t h[10] = {'I', 'D', '3', 4, 0, 0x40, 0, 0, 0x08, 0x00};
    kl::Id3v2Header id3;
    ASSERT_TRUE(kl::id3v2_header(h, 10, &id3));
    EXPECT_EQ(id3.version, 4);
    EXPECT_EQ(id3.flags, 0x40);
    EXPECT_EQ(id3.size, 1024u);
    EXPECT_FALSE(kl::id3v2_header(h, 9, &id3));
    EXPECT_FALSE(kl::id3v2_header(b("ID4\4\0\0\0\0\0\0"), 10, &id3));
}

TEST(TagImages, Formats) {
    struct Case {
        std::vector<uint8_t> p;
        uint32_t strict, leading;
    } cases[] = {
        {{0xFF, 0xD8, 0xFF, 0xE0}, KELOFF_IMAGE_JPEG, KELOFF_IMAGE_JPEG},
        {{0xFF, 0xD8, 0x00, 0x00}, KELOFF_IMAGE_OTHER, KELOFF_IMAGE_JPEG},
        {{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, KELOFF_IMAGE_PNG, KELOFF_IMAGE_PNG},
        {{'G', 'I', 'F', '8', '9', 'a'}, KELOFF_IMAGE_OTHER, KELOFF_IMAGE_GIF},
        {{'B', 'M', 1, 2}, KELOFF_IMAGE_OTHER, KELOFF_IMAGE_BMP},
        {{'G', 'I'}, KELOFF_IMAGE_OTHER, KELOFF_IMAGE_OTHER},
        {{}, KELOFF_IMAGE_OTHER, KELOFF_IMAGE_OTHER},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(kl::image_format(c.p.data(), c.p.size(), kl::ImageTest::strict), c.strict);
        EXPECT_EQ(kl::image_format(c.p.data(), c.p.size(), kl::ImageTest::leading_bytes), c.leading);
    }
}

// The text rule: a copy of exactly the bytes, two zero bytes behind them
// that the length does not count; Keep decides over an existing text.
TEST(TagBuilder, Texts) {
    kt::AllocFaults faults;
    kl::Tags t{};
    t.init();
    for (int32_t n : t.number) EXPECT_EQ(n, -1);
    EXPECT_FALSE(t.any());

    ASSERT_EQ(t.set_text(TextSlot::title, KELOFF_TEXT_UTF8, b("First"), 5), Status::ok);
    const keloff_text &title = t.text_at(TextSlot::title);
    EXPECT_EQ(title.length, 5u);
    EXPECT_EQ(title.code, uint32_t(KELOFF_TEXT_UTF8));
    EXPECT_EQ(title.bytes[5], 0);
    EXPECT_EQ(title.bytes[6], 0);
    EXPECT_TRUE(t.any());
    t.set_text(TextSlot::title, KELOFF_TEXT_UTF8, b("Second"), 6, Keep::first);
    EXPECT_EQ(text(title), "First");
    t.set_text(TextSlot::title, KELOFF_TEXT_UTF16LE, b("T\0"), 2);
    EXPECT_EQ(title.length, 2u);
    EXPECT_EQ(title.code, uint32_t(KELOFF_TEXT_UTF16LE));

    // An empty text is a text (present, length 0, terminated).
    ASSERT_EQ(t.set_text(TextSlot::date, KELOFF_TEXT_UTF8, nullptr, 0), Status::ok);
    EXPECT_TRUE(t.has_text(TextSlot::date));
    EXPECT_EQ(t.text_at(TextSlot::date).length, 0u);

    // Borrowed bytes are never freed, also when a copy replaces them.
    static const char kCont[] = "Borrowed";
    t.borrow_text(TextSlot::artist, KELOFF_TEXT_8BIT, b(kCont), 8);
    EXPECT_EQ(t.text_at(TextSlot::artist).bytes, b(kCont));
    t.set_text(TextSlot::artist, KELOFF_TEXT_UTF8, b("Copy"), 4);
    EXPECT_EQ(text(t.text_at(TextSlot::artist)), "Copy");
    t.borrow_text(TextSlot::artist, KELOFF_TEXT_8BIT, b(kCont), 8);  // the copy is freed

    ASSERT_EQ(t.set_genre(17), Status::ok);
    EXPECT_EQ(text(t.text_at(TextSlot::genre)), "Rock");
    EXPECT_EQ(t.text_at(TextSlot::genre).code, uint32_t(KELOFF_TEXT_8BIT));
    t.set_genre(kl::kGenreCount);  // past the list: unchanged
    EXPECT_EQ(text(t.text_at(TextSlot::genre)), "Rock");

    t.release();
    EXPECT_EQ(faults.live(), 0);
    EXPECT_FALSE(t.any());
    EXPECT_EQ(t.number[0], -1);
}

TEST(TagBuilder, Numbers) {
    kl::Tags t{};
    t.init();
    t.set_number_text(NumberSlot::year, b("1999-01-01"), 10);
    t.set_number(NumberSlot::year, 2001, Keep::first);
    EXPECT_EQ(t.number_at(NumberSlot::year), 1999);
    t.set_number(NumberSlot::year, 2001);
    EXPECT_EQ(t.number_at(NumberSlot::year), 2001);
    t.set_number_text(NumberSlot::track, b("none"), 4);
    EXPECT_EQ(t.number_at(NumberSlot::track), -1);
    EXPECT_FALSE(t.any() && t.number_at(NumberSlot::track) != -1);
    t.release();
}

// Up to 16 pictures, copied or borrowed; the copies are the block's.
TEST(TagBuilder, Pictures) {
    kt::AllocFaults faults;
    kl::Tags t{};
    t.init();
    const uint8_t png[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    for (int i = 0; i < 20; ++i) ASSERT_EQ(t.add_picture(png, 8, i % 2 == 0), Status::ok);
    EXPECT_TRUE(t.pictures_full());
    EXPECT_EQ(t.picture_count, uint32_t(KELOFF_TAG_PICTURES));
    EXPECT_EQ(faults.live(), 8);
    EXPECT_NE(t.picture[0].bytes, png);
    EXPECT_EQ(t.picture[1].bytes, png);
    EXPECT_EQ(t.picture[3].format, uint32_t(KELOFF_IMAGE_PNG));
    t.clear_pictures();
    EXPECT_EQ(faults.live(), 0);
    EXPECT_EQ(t.picture_count, 0u);
    t.add_picture(png, 0, true);  // an empty picture is stored (nothing to classify)
    EXPECT_EQ(t.picture[0].format, uint32_t(KELOFF_IMAGE_OTHER));
    t.release();
    EXPECT_EQ(faults.live(), 0);
}

// A failed allocation is reported and leaves the slot as it was.
TEST(TagBuilder, AllocationFailure) {
    {
        kt::AllocFaults faults(2);
        kl::Tags t{};
        t.init();
        ASSERT_EQ(t.set_text(TextSlot::album, KELOFF_TEXT_UTF8, b("Kept"), 4), Status::ok);
        EXPECT_EQ(t.set_text(TextSlot::album, KELOFF_TEXT_UTF8, b("Lost"), 4), Status::nomem);
        EXPECT_EQ(text(t.text_at(TextSlot::album)), "Kept");
        EXPECT_EQ(t.set_text(TextSlot::title, KELOFF_TEXT_UTF8, b("x"), 1), Status::ok);  // only one fails
        t.release();
        EXPECT_EQ(faults.live(), 0);
    }
    {
        kt::AllocFaults faults(1);
        kl::Tags t{};
        t.init();
        EXPECT_EQ(t.add_picture(b("BM"), 2, true), Status::nomem);
        EXPECT_EQ(t.picture_count, 0u);
        EXPECT_EQ(t.add_picture(b("BM"), 2, false), Status::ok);  // borrowing allocates nothing
        EXPECT_EQ(faults.allocations(), 1);
        t.release();
    }
    {
        kt::AllocFaults faults(1);
        kl::Tags t{};
        t.init();
        EXPECT_EQ(t.set_genre(0), Status::nomem);
        EXPECT_FALSE(t.has_text(TextSlot::genre));
    }
    keloff_text loose{};
    EXPECT_EQ(kl::copy_text(loose, KELOFF_TEXT_UTF8, b("x"), size_t(kl::kTextMax) + 1), Status::malformed);
    EXPECT_EQ(loose.bytes, nullptr);
    kl::free_text(loose);
}

// ---- ID3v2 frames into the block --------------------------------------------

// The two rules over a block that already holds values: replace (the tag's
// texts win, the date and numbers keep the first) and first (nothing set
// changes, the rest is filled); pictures borrowed or copied.
TEST(TagId3v2, FramesByTheFamilysRule) {
    const std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3, 4};
    const std::vector<uint8_t> tag =
        kt::id3v2_tag(4, {{"TIT2", kt::Bytes().u8(3).str("Tag title").u8(0)},
                          {"TPE1", kt::Bytes().u8(0).raw({'A', 0xE9, 0, 0})},
                          {"TCON", kt::Bytes().u8(0).str("(17)")},
                          {"TDAT", kt::Bytes().u8(0).str("0105")},
                          {"TRCK", kt::Bytes().u8(0).str("3/12")},
                          {"TXXX", kt::Bytes().u8(0).str("skipped")},
                          {"APIC", kt::Bytes().u8(0).str("image/jpeg").u8(0).u8(3).str("d").u8(0).raw(jpeg)}})
            .vec();
    const struct Case {
        Keep keep;
        bool copy;
        const char *title, *genre;
        int32_t track;
    } cases[] = {{Keep::replace, false, "Tag title", "Rock", 7}, {Keep::first, true, "Own", "Jazz", 7}};
    for (const Case &c : cases) {
        kt::AllocFaults counting;
        kl::Tags t{};
        t.init();
        ASSERT_EQ(t.set_text(TextSlot::title, KELOFF_TEXT_UTF8, b("Own"), 3), Status::ok);
        ASSERT_EQ(t.set_text(TextSlot::genre, KELOFF_TEXT_UTF8, b("Jazz"), 4), Status::ok);
        ASSERT_EQ(t.set_text(TextSlot::date, KELOFF_TEXT_UTF8, b("2024"), 4), Status::ok);
        t.set_number(NumberSlot::track, 7);
        kl::id3v2_frames(t, tag.data(), tag.size(), {c.keep, c.copy});
        SCOPED_TRACE(c.copy ? "first" : "replace");
        EXPECT_EQ(text(t.text_at(TextSlot::title)), c.title);
        EXPECT_EQ(text(t.text_at(TextSlot::genre)), c.genre);
        EXPECT_EQ(text(t.text_at(TextSlot::artist)), "A\xE9");  // terminators dropped
        EXPECT_EQ(t.text_at(TextSlot::artist).code, uint32_t(KELOFF_TEXT_8BIT));
        EXPECT_EQ(text(t.text_at(TextSlot::date)), "2024");
        EXPECT_EQ(t.number_at(NumberSlot::track), c.track);
        EXPECT_EQ(t.number_at(NumberSlot::track_total), 12);
        ASSERT_EQ(t.picture_count, 1u);
        EXPECT_EQ(t.picture[0].format, uint32_t(KELOFF_IMAGE_JPEG));
        EXPECT_EQ(t.picture[0].size, jpeg.size());
        const bool inside = t.picture[0].bytes >= tag.data() && t.picture[0].bytes < tag.data() + tag.size();
        EXPECT_EQ(inside, !c.copy);
        t.release();
        EXPECT_EQ(counting.live(), 0);
    }
    // No tag, another version, a frame past the tag's end: nothing set.
    const std::vector<uint8_t> v5 = kt::id3v2_tag(5, {{"TIT2", kt::Bytes().u8(3).str("x")}}).vec();
    std::vector<uint8_t> cut = kt::id3v2_tag(3, {{"TIT2", kt::Bytes().u8(3).str("Lost")}}).vec();
    cut[17] = 0x40;  // the frame claims more than the tag holds
    for (const std::vector<uint8_t> *bad : {&v5, const_cast<const std::vector<uint8_t> *>(&cut)}) {
        kl::Tags t{};
        t.init();
        kl::id3v2_frames(t, bad->data(), bad->size());
        kl::id3v2_frames(t, bad->data(), 9);
        kl::id3v2_frames(t, nullptr, 0);
        EXPECT_FALSE(t.any());
    }
}

// The tag in front of a file read whole through the ring: taken only when
// the file holds it, the reader after it; a failing read is io, a failed
// allocation nomem, and neither leaves bytes behind.
TEST(TagId3v2, TakenWholeFromTheReader) {
    std::vector<uint8_t> body(9000, 'x');
    const std::vector<uint8_t> tag = kt::id3v2_tag(3, {{"TIT2", kt::Bytes().u8(3).raw(body)}}).vec();
    std::vector<uint8_t> file = tag;
    for (char ch : std::string("after")) file.push_back(uint8_t(ch));
    struct Case {
        const char *what;
        int64_t claimed_size;   // the size the caller gives (0: the file's)
        int64_t fail_read_at;   // -1: none
        bool fail_allocation;
        Status status;
        bool taken;
    } cases[] = {
        {"whole", 0, -1, false, Status::ok, true},
        {"not whole in the file", int64_t(tag.size()) - 1, -1, false, Status::ok, false},
        {"unknown size", -1, -1, false, Status::ok, false},
        {"failing read inside", 0, 6000, false, Status::io, false},
        {"no memory", 0, -1, true, Status::nomem, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The ring's buffer is the first allocation, the tag's bytes the second.
        kt::AllocFaults faults(c.fail_allocation ? 2 : 0);
        kt::MemIo m(file);
        m.fail_read_at = c.fail_read_at;
        kl::Ring r;
        ASSERT_EQ(kl::ring_create(r, m.io(), KELOFF_OPEN_HEADER, 4612, kl::kRingPiece), 0);
        const int64_t size = c.claimed_size == 0 ? int64_t(file.size()) : c.claimed_size < 0 ? 0 : c.claimed_size;
        uint8_t *bytes = reinterpret_cast<uint8_t *>(1);
        uint32_t n = 1;
        EXPECT_EQ(kl::id3v2_take(r, size, &bytes, &n), c.status);
        EXPECT_EQ(bytes != nullptr, c.taken);
        if (c.taken) {
            ASSERT_EQ(n, tag.size());
            EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + n), tag);
            EXPECT_EQ(kl::ring_read4(r), 0x61667465u);  // "afte"
        } else if (c.status == Status::ok) {
            EXPECT_EQ(kl::ring_read4(r), 0x49443303u);  // "ID3" and the version: not moved
        }
        kl::free(bytes);
        kl::ring_delete(r);
        EXPECT_EQ(faults.live(), 0);
    }
}

}  // namespace
