#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/tags.h"
#include "core/text.h"
#include "tests/support/faults.h"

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

}  // namespace
