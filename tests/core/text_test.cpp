/*
 * Checks conversion between UTF-8 and both byte orders of UTF-16: sizing, bounded and allocating
 * output, byte order marks, and what ill-formed input turns into. The conversion tables run
 * through convert(), which asks for the size first, converts with exactly that capacity and
 * watches guard bytes behind it. Expected results are literal bytes or, for UTF-16LE, come from
 * kl::encode, whose round trip through the decoder has a test of its own. The tests share no
 * state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/alloc.h"
#include "core/text.h"
#include "tests/support/faults.h"

namespace {

using kl::TextForm;
using Bytes = std::vector<uint8_t>;

// Takes ints so that one braced list can mix character literals, zeros and values above 0x7F
// without narrowing errors.
Bytes bytes(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v) b.push_back(uint8_t(x));
    return b;
}
// Stops at the first zero byte, so input with a zero inside has to be built with bytes().
Bytes u8(const char *s) { return Bytes(s, s + std::char_traits<char>::length(s)); }

// The capacity passed is the queried size, not the larger buffer, so a size query that is too
// small shows up as a short result or as input left over. The 8 bytes of 0xAA behind it reveal a
// write past the capacity.
Bytes convert(TextForm from, const Bytes &src, TextForm to) {
    size_t size = 0;
    EXPECT_TRUE(kl::text_size(from, src.data(), src.size(), to, &size));
    Bytes out(size + 8, 0xAA);
    size_t taken = 0;
    size_t n = kl::text_convert(from, src.data(), src.size(), to, out.data(), size, &taken);
    EXPECT_EQ(n, size);  // the size query is exact
    EXPECT_EQ(taken, src.size());
    for (size_t i = size; i < out.size(); ++i) EXPECT_EQ(out[i], 0xAA) << "written past the size";
    out.resize(n);
    return out;
}

// UTF-8 input: well-formed text, and each kind of ill-formed sequence, to
// UTF-16LE and back. Ill-formed: one U+FFFD per maximal invalid prefix.
TEST(Text, Utf8ToUtf16AndBack) {
    // U+FFFD in UTF-8, searched for below in the cleaned text.
    const Bytes fffd8 = bytes({0xEF, 0xBF, 0xBD});
    struct Case {
        const char *what;
        Bytes utf8;
        // A prefix ends at the first byte that cannot continue it. In E0 80 AF the 80 may not
        // follow E0, so each byte is replaced on its own, giving three; F0 9F 8E is a good start
        // of a four-byte sequence, so it gives one, and the 'z' that cuts it is kept.
        std::vector<uint32_t> cps;  // the expected code points
        bool valid;
    } cases[] = {
        {"ascii", u8("Title 1"), {'T', 'i', 't', 'l', 'e', ' ', '1'}, true},
        {"two, three and four bytes", bytes({0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x8E, 0xB5}),
         {0xE9, 0x20AC, 0x1F3B5}, true},
        {"edges", bytes({0x7F, 0xDF, 0xBF, 0xEF, 0xBF, 0xBF, 0xF4, 0x8F, 0xBF, 0xBF}), {0x7F, 0x7FF, 0xFFFF, 0x10FFFF}, true},
        {"nul is a code point", bytes({'a', 0, 'b'}), {'a', 0, 'b'}, true},
        {"lone continuation", bytes({'a', 0x80, 'b'}), {'a', 0xFFFD, 'b'}, false},
        {"overlong two", bytes({0xC0, 0xAF}), {0xFFFD, 0xFFFD}, false},
        {"overlong three", bytes({0xE0, 0x80, 0xAF}), {0xFFFD, 0xFFFD, 0xFFFD}, false},
        {"surrogate encoded", bytes({0xED, 0xA0, 0x80}), {0xFFFD, 0xFFFD, 0xFFFD}, false},
        {"past 10FFFF", bytes({0xF4, 0x90, 0x80, 0x80}), {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}, false},
        {"F5 and FF", bytes({0xF5, 0xFF}), {0xFFFD, 0xFFFD}, false},
        {"cut at the end", bytes({'x', 0xE2, 0x82}), {'x', 0xFFFD}, false},
        {"cut by ascii", bytes({0xF0, 0x9F, 0x8E, 'z'}), {0xFFFD, 'z'}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(kl::utf8_valid(c.utf8.data(), c.utf8.size()), c.valid);
        // The expected UTF-16 is encoded from the listed code points, so it does not depend on the
        // UTF-8 decoder being tested.
        Bytes le;
        for (uint32_t cp : c.cps) {
            uint8_t buf[4];
            uint32_t n = kl::encode(TextForm::utf16le, cp, buf);
            le.insert(le.end(), buf, buf + n);
        }
        EXPECT_EQ(convert(TextForm::utf8, c.utf8, TextForm::utf16le), le);
        Bytes back = convert(TextForm::utf16le, le, TextForm::utf8);
        // Ill-formed input cannot return as the same bytes, because its bad parts are now encoded
        // U+FFFD.
        if (c.valid) {
            EXPECT_EQ(back, c.utf8);
        }
        // The big-endian route has to end in the same UTF-8 as the little-endian one, for
        // ill-formed input too.
        Bytes be = convert(TextForm::utf8, c.utf8, TextForm::utf16be);
        EXPECT_EQ(convert(TextForm::utf16be, be, TextForm::utf8), back);
        // UTF-8 to UTF-8 cleans the text: the result is always valid.
        Bytes clean = convert(TextForm::utf8, c.utf8, TextForm::utf8);
        EXPECT_TRUE(kl::utf8_valid(clean.data(), clean.size()));
        // Validity alone would also hold if bad bytes were silently dropped, so a replacement must
        // be present.
        if (!c.valid) {
            EXPECT_NE(std::search(clean.begin(), clean.end(), fffd8.begin(), fffd8.end()), clean.end());
        }
    }
}

// UTF-16 input of both byte orders: pairs, unpaired surrogates, odd bytes.
TEST(Text, Utf16ToUtf8) {
    // The pair D83C DFB5 is 0x10000 + (0x3C << 10) + 0x3B5 = U+1F3B5. An unpaired high surrogate
    // costs only its own unit: the 'x' or the second high behind it is decoded afresh.
    struct Case {
        const char *what;
        Bytes be;  // big-endian units; the little-endian form is the swap
        const char *utf8;
    } cases[] = {
        {"bmp", bytes({0x00, 'A', 0x00, 0xE9, 0x20, 0xAC}), "A\xC3\xA9\xE2\x82\xAC"},
        {"pair", bytes({0xD8, 0x3C, 0xDF, 0xB5}), "\xF0\x9F\x8E\xB5"},
        {"high then bmp", bytes({0xD8, 0x3C, 0x00, 'x'}), "\xEF\xBF\xBDx"},
        {"high at the end", bytes({0x00, 'x', 0xD8, 0x3C}), "x\xEF\xBF\xBD"},
        {"low alone", bytes({0xDF, 0xB5, 0x00, 'y'}), "\xEF\xBF\xBDy"},
        {"two highs then low", bytes({0xD8, 0x00, 0xD8, 0x3C, 0xDF, 0xB5}), "\xEF\xBF\xBD\xF0\x9F\x8E\xB5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes le = c.be;
        // Swaps each unit in place, so one table serves both byte orders.
        for (size_t i = 0; i + 1 < le.size(); i += 2) std::swap(le[i], le[i + 1]);
        EXPECT_EQ(convert(TextForm::utf16be, c.be, TextForm::utf8), u8(c.utf8));
        EXPECT_EQ(convert(TextForm::utf16le, le, TextForm::utf8), u8(c.utf8));
    }
    // A last odd byte is one U+FFFD.
    EXPECT_EQ(convert(TextForm::utf16le, bytes({'a', 0, 'b'}), TextForm::utf8), u8("a\xEF\xBF\xBD"));
    // An unpaired surrogate never reaches UTF-16 output either.
    EXPECT_EQ(convert(TextForm::utf16le, bytes({0x00, 0xDC}), TextForm::utf16be), bytes({0xFF, 0xFD}));
}

// A capacity below the whole size writes whole code points only, and says
// how much input it took, so a caller can go on from there.
TEST(Text, BoundedOutput) {
    // The code points end at offsets 1, 4 and 8, the only nonzero counts that can be written. With
    // a capacity of 7 the last one would need 8, so output stops at 4.
    const Bytes src = u8("a\xE2\x82\xAC\xF0\x9F\x8E\xB5");  // 1 + 3 + 4 bytes
    struct Case {
        size_t cap, written, taken;
    } cases[] = {{0, 0, 0}, {1, 1, 1}, {3, 1, 1}, {4, 4, 4}, {7, 4, 4}, {8, 8, 8}, {100, 8, 8}};
    for (const Case &c : cases) {
        Bytes out(c.cap + 1, 0xAA);
        // Starts at a value no row expects, so a capacity of 0 must really store 0.
        size_t taken = 99;
        EXPECT_EQ(kl::text_convert(TextForm::utf8, src.data(), src.size(), TextForm::utf8, out.data(), c.cap, &taken),
                  c.written)
            << c.cap;
        EXPECT_EQ(taken, c.taken) << c.cap;
        EXPECT_EQ(out[c.cap], 0xAA) << c.cap;
    }
    // A surrogate pair (4 bytes of UTF-16) never splits.
    Bytes out(3);
    // From offset 4 the source is one four-byte code point, which needs 4 bytes in UTF-16 as well;
    // with 3 nothing is written.
    EXPECT_EQ(kl::text_convert(TextForm::utf8, src.data() + 4, 4, TextForm::utf16le, out.data(), 3), 0u);
}

TEST(Text, Bom) {
    struct Case {
        Bytes p;
        bool found;
        TextForm form;
        uint32_t size;
    } cases[] = {
        {bytes({0xEF, 0xBB, 0xBF, 'a'}), true, TextForm::utf8, 3},
        {bytes({0xFF, 0xFE, 'a', 0}), true, TextForm::utf16le, 2},
        {bytes({0xFE, 0xFF}), true, TextForm::utf16be, 2},
        {bytes({0xEF, 0xBB}), false, TextForm::utf8, 0},
        {bytes({0xFF}), false, TextForm::utf8, 0},
        {bytes({'a', 'b', 'c'}), false, TextForm::utf8, 0},
    };
    for (const Case &c : cases) {
        kl::Bom b = kl::detect_bom(c.p.data(), c.p.size());
        EXPECT_EQ(b.found, c.found);
        EXPECT_EQ(b.size, c.size);
        // Without a mark the form in the table is only a filler, so it is not compared.
        if (c.found) {
            EXPECT_EQ(b.form, c.form);
        }
    }
    EXPECT_FALSE(kl::detect_bom(nullptr, 0).found);
}

// The allocating form: terminated by two zero bytes not counted; failure
// leaves the output untouched.
TEST(Text, ConvertAlloc) {
    // "hi" and the pair D83C DFB5 in little-endian order: 1 + 1 + 4 = 6 bytes of UTF-8.
    const Bytes src = bytes({'h', 0, 'i', 0, 0x3C, 0xD8, 0xB5, 0xDF});
    uint8_t *out = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(kl::text_convert_alloc(TextForm::utf16le, src.data(), src.size(), TextForm::utf8, &out, &len),
              kl::Status::ok);
    EXPECT_EQ(len, 6u);
    // Reads two bytes past the length on purpose, to see the terminator.
    EXPECT_EQ(Bytes(out, out + len + 2), bytes({'h', 'i', 0xF0, 0x9F, 0x8E, 0xB5, 0, 0}));
    kl::free(out);
    {
        kt::AllocFaults faults(1);
        // A marker that is never dereferenced; it tells an untouched output from one set to null.
        uint8_t *none = reinterpret_cast<uint8_t *>(1);
        EXPECT_EQ(kl::text_convert_alloc(TextForm::utf16le, src.data(), src.size(), TextForm::utf8, &none, &len),
                  kl::Status::nomem);
        EXPECT_EQ(none, reinterpret_cast<uint8_t *>(1));
        EXPECT_EQ(faults.live(), 0);
    }
    // Empty input gives an empty, terminated text.
    ASSERT_EQ(kl::text_convert_alloc(TextForm::utf8, nullptr, 0, TextForm::utf16be, &out, &len), kl::Status::ok);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(out[0] | out[1], 0);
    kl::free(out);
}

// Every code point round-trips through each form.
TEST(Text, EveryScalarRoundTrips) {
    for (TextForm f : {TextForm::utf8, TextForm::utf16le, TextForm::utf16be}) {
        // Takes each value below 0x1000, which covers the UTF-8 length changes at 0x80 and 0x800,
        // and one in 97 above that.
        for (uint32_t cp = 0; cp < 0x110000; cp += (cp < 0x1000 ? 1 : 97)) {
            // Surrogates are not scalar values and decode to U+FFFD, so they could not round-trip.
            if (cp >= 0xD800 && cp < 0xE000) continue;
            uint8_t buf[4];
            uint32_t n = kl::encode(f, cp, buf);
            ASSERT_EQ(n, kl::encoded_size(f, cp));
            kl::CodePoint c = kl::next_code_point(f, buf, n);
            ASSERT_TRUE(c.valid) << cp;
            ASSERT_EQ(c.value, cp);
            // The decoder must use up the whole encoding, or a loop over a text would lose its
            // place.
            ASSERT_EQ(c.size, n);
        }
    }
}

}  // namespace
