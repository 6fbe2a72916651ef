// Metadata tags: built "udta" payloads for the item rules, ID3v2 of
// versions 2, 3 and 4, the QuickTime keys pass, dates, and an ffmpeg-tagged
// file against what ffprobe reports.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include "keloff_mp4.h"
#include "tests/mp4/mp4_fixture.h"
#include "tests/support/faults.h"
#include "tests/support/memio.h"
#include "tests/support/probe.h"

namespace {

using kt::Bytes;
using V = std::vector<uint8_t>;

// Indexes into info.tags->text, used as raw numbers by Tagged::text and Tagged::code, so the order
// has to match the library's slots. UNUSED only holds place 5, which keeps COMPOSER at 6 and
// WRITER at 7.
enum { TITLE = 0, ARTIST, ALBUM, GENRE, ALBUM_ARTIST, UNUSED, COMPOSER, WRITER, DATE };
// Indexes into info.tags->number, a separate array from the texts: YEAR and TITLE are both 0 but
// name different things.
enum { YEAR = 0, TRACK, TRACK_TOTAL, DISC, COMPILATION };

// An iTunes-style item: type, then a "data" box with a type indicator.
Bytes item(const std::string &type, const Bytes &value, uint32_t indicator = 1) {
    // The zero word after the indicator is the locale field, so the value starts 16 bytes into the
    // "data" box, counting its 8-byte header.
    return kt::box(type, kt::box("data", Bytes().be32(indicator).be32(0).raw(value)));
}

// A 3GPP user-data box: version/flags, language, text.
Bytes gpp(const std::string &type, const Bytes &text) { return kt::box(type, Bytes().be32(0).be16(0x15C7).raw(text)); }

// A QuickTime user-data text: text size, language, text (what ffmpeg and
// QuickTime write into a .mov "udta").
Bytes qt(const std::string &type, const std::string &text, uint16_t language = 0x55C4) {
    // The stored size counts the text bytes only, not the language code between it and the text.
    return kt::box(type, Bytes().be16(uint32_t(text.size())).be16(language).str(text));
}

// The iTunes form of "meta", with a version/flags word before its children. CaptureFpsThroughKeys
// builds the QuickTime form, which has none.
Bytes ilst(const Bytes &items) {
    return kt::box("meta", Bytes().be32(0).raw(kt::box("hdlr", Bytes().fill(25))).raw(kt::box("ilst", items)));
}

// Opens a small built file that carries the given metadata. The constructor builds a sound track
// of one four-byte sample, splices the boxes in at the end of "moov", repairs the two numbers that
// this makes stale (the size of "moov" and the chunk offset) and calls smp4fd_create. A test
// checks file first, then reads info through text, code and number while the object lives.
struct Tagged {
    explicit Tagged(const Bytes &udta, const Bytes &moov_extra = {}) {
        kt::Mp4Track t;
        t.handler = "soun";
        t.entry = "mp4a";
        t.samples = {V(4)};
        kt::Mp4File f;
        f.tracks.push_back(t);
        V bytes = f.build();
        // Append the boxes to "moov" (it comes right after ftyp) and fix its size.
        size_t moov = bytes[3];
        // The offset is the lowest byte of the size of "ftyp", so it holds only while that box is
        // shorter than 256 bytes. The top byte is widened to unsigned before its shift, because
        // 0x80 or more shifted by 24 would reach the sign bit of an int.
        uint32_t size = uint32_t(bytes[moov]) << 24 | bytes[moov + 1] << 16 | bytes[moov + 2] << 8 | bytes[moov + 3];
        Bytes extra;
        // An empty payload adds no "udta" at all, not an empty box. NoMetadata relies on this, and
        // so does the keys test, which passes only moov_extra.
        if (udta.size()) extra.raw(kt::box("udta", udta));
        extra.raw(moov_extra);
        // moov + size is the first byte after "moov", so the new boxes become its last children
        // and no box inside it needs a new size.
        bytes.insert(bytes.begin() + long(moov + size), extra.vec().begin(), extra.vec().end());
        size += uint32_t(extra.size());
        // Big-endian store: i = 0 takes the shift of 24, the top byte, and i = 3 the shift of 0.
        for (int i = 0; i < 4; ++i) bytes[moov + i] = uint8_t(size >> (24 - 8 * i));
        // The chunk offset moves with the media data: patch the one stco entry.
        for (size_t i = moov; i + 16 < bytes.size(); ++i)
            if (std::memcmp(&bytes[i], "stco", 4) == 0) {
                // From the type it is 4 bytes of name, 4 of version/flags and 4 of entry count to
                // the first offset. The loop bound i + 16 keeps the last byte used, i + 15, inside
                // the file.
                size_t at = i + 12;
                uint32_t o = uint32_t(bytes[at]) << 24 | bytes[at + 1] << 16 | bytes[at + 2] << 8 | bytes[at + 3];
                o += uint32_t(extra.size());
                for (int k = 0; k < 4; ++k) bytes[at + k] = uint8_t(o >> (24 - 8 * k));
                break;
            }
        // The reader has to exist before create and stay until the handle is deleted, as the
        // handle reads through it.
        mem = std::make_unique<kt::MemIo>(bytes);
        file = smp4fd_create(mem->io(), nullptr, &info, &err);
    }
    // A destructor's body runs before its members are destroyed, so the handle goes while mem is
    // still there.
    ~Tagged() { smp4fd_delete(file); }
    std::string text(int slot) const {
        if (!info.tags || !info.tags->text[slot].bytes) return "<none>";
        const keloff_text &t = info.tags->text[slot];
        // The length counts the text only; two zero bytes follow it.
        EXPECT_EQ(t.bytes[t.length], 0);
        // The second zero byte ends 16-bit text, for which a single zero would be only half a
        // unit.
        EXPECT_EQ(t.bytes[t.length + 1], 0);
        // Built with an explicit length, since 16-bit text such as "H\0i\0" would be cut at its
        // first zero byte otherwise.
        return std::string(reinterpret_cast<const char *>(t.bytes), t.length);
    }
    uint32_t code(int slot) const { return info.tags ? info.tags->text[slot].code : 0; }
    // -99 stands for a file without a tag block, so that it can't pass for one of the numbers the
    // tests expect.
    int32_t number(int n) const { return info.tags ? info.tags->number[n] : -99; }
    std::unique_ptr<kt::MemIo> mem;
    smp4fd_info info{};
    int32_t err = 0;
    void *file = nullptr;
};

// One "ilst" with a repeated title, album artist and cover, to show which rule each follows: the
// title keeps the first, the album artist takes the last, and of the two covers only the 40-byte
// one is kept.
TEST(Mp4Tags, ItemRules) {
    V png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    png.resize(40, 7);
    Bytes items = Bytes()
                      .raw(item("\xA9nam", Bytes().str("First")))
                      .raw(item("\xA9" "ART", Bytes().str("Artist")))
                      .raw(item("gnre", Bytes().be16(18), 0))  // iTunes numbers are ID3v1 + 1
                      .raw(item("trkn", Bytes().raw({0, 0, 0, 3, 0, 12, 0, 0})))
                      .raw(item("disk", Bytes().raw({0, 0, 0, 2, 0, 2})))
                      .raw(item("cpil", Bytes().u8(1), 21))
                      .raw(item("\xA9" "day", Bytes().str("1999-05-01")))
                      .raw(item("aART", Bytes().str("One")))
                      .raw(item("aART", Bytes().str("Two")))
                      .raw(item("covr", Bytes().fill(20, 0xFF), 13))  // too short for a picture
                      .raw(item("covr", Bytes().raw(png), 14));
    // "titl" comes after the "ilst" here, so the iTunes title is the first found.
    // GppBoxesAndGenreNumbers swaps the two and expects the 3GPP title.
    Bytes udta = Bytes().raw(ilst(items)).raw(gpp("titl", Bytes().str("Second")));
    Tagged t(udta);
    ASSERT_NE(t.file, nullptr) << t.err;
    ASSERT_NE(t.info.tags, nullptr);
    EXPECT_EQ(t.text(TITLE), "First");  // the first one found wins
    EXPECT_EQ(t.code(TITLE), 703u);
    EXPECT_EQ(t.text(ARTIST), "Artist");
    EXPECT_EQ(t.text(GENRE), "Rock");
    // A genre named from a number reports 700, while one given as UTF-8 text reports 703, as the
    // next test shows.
    EXPECT_EQ(t.code(GENRE), 700u);
    EXPECT_EQ(t.text(ALBUM_ARTIST), "Two");  // each replaces the previous
    // The "trkn" value is 0, 0, 0, 3, 0, 12, 0, 0: two unused bytes, then 3 and 12 as 16-bit
    // numbers. "disk" has the same start, which gives 2.
    EXPECT_EQ(t.number(TRACK), 3);
    EXPECT_EQ(t.number(TRACK_TOTAL), 12);
    EXPECT_EQ(t.number(DISC), 2);
    EXPECT_EQ(t.number(COMPILATION), 1);
    // Only the leading four digits of "1999-05-01" make the year.
    EXPECT_EQ(t.number(YEAR), 1999);
    ASSERT_EQ(t.info.tags->picture_count, 1u);
    EXPECT_EQ(t.info.tags->picture[0].format, 503u);
    EXPECT_EQ(t.info.tags->picture[0].size, 40u);
    EXPECT_EQ(std::memcmp(t.info.tags->picture[0].bytes, png.data(), 40), 0);
}

// Payloads that each fill one slot. The genre cases mark both ends of the name list: 1 is "Blues",
// 148 the last name, and 149 leaves the slot empty. The 16-bit "titl" cases expect the text
// without its byte order mark, with the order told by the code instead: 701 for FF FE, 702 for FE
// FF.
TEST(Mp4Tags, GppBoxesAndGenreNumbers) {
    struct Case {
        const char *what;
        Bytes udta;
        int slot;
        std::string text;
        uint32_t code;
    } cases[] = {
        {"titl first", Bytes().raw(gpp("titl", Bytes().str("Gpp"))).raw(ilst(item("\xA9nam", Bytes().str("It")))),
         TITLE, "Gpp", 703},
        {"titl FF FE", Bytes().raw(gpp("titl", Bytes().raw({0xFF, 0xFE, 'H', 0, 'i', 0}))), TITLE,
         std::string("H\0i\0", 4), 701},
        {"titl FE FF", Bytes().raw(gpp("titl", Bytes().raw({0xFE, 0xFF, 0, 'H'}))), TITLE, std::string("\0H", 2), 702},
        {"gnre 17", ilst(item("gnre", Bytes().be16(17), 0)), GENRE, "Reggae", 700},
        {"gnre 149", ilst(item("gnre", Bytes().be16(149), 0)), GENRE, "<none>", 0},
        {"gnre 148", ilst(item("gnre", Bytes().be16(148), 0)), GENRE, "Synthpop", 700},
        {"gnre 1", ilst(item("gnre", Bytes().be16(1), 0)), GENRE, "Blues", 700},
        {"gnre text", ilst(item("gnre", Bytes().str("Jazzy"), 1)), GENRE, "Jazzy", 703},
        {"3gpp gnre", gpp("gnre", Bytes().str("Folk")), GENRE, "Folk", 703},
        {"perf", gpp("perf", Bytes().str("P")), ARTIST, "P", 703},
        {"QuickTime \xA9nam", qt("\xA9nam", "Title"), TITLE, "Title", 703},
        {"QuickTime Mac language", qt("\xA9" "ART", "Artist", 0), ARTIST, "Artist", 700},
        {"QuickTime two languages", Bytes().raw(kt::box("\xA9" "alb", Bytes().be16(2).be16(0x55C4).str("Hi").be16(3)
                                                                    .be16(0x15C7).str("Yes"))),
         ALBUM, "Hi", 703},
        {"QuickTime size beyond the item", kt::box("\xA9wrt", Bytes().be16(40).be16(0x55C4).str("W")), WRITER, "W", 703},
    };
    for (const Case &c : cases) {
        Tagged t(c.udta);
        ASSERT_NE(t.file, nullptr) << c.what;
        EXPECT_EQ(t.text(c.slot), c.text) << c.what;
        // The case with no text has 0 here, as there is no code to compare.
        if (c.code) {
            EXPECT_EQ(t.code(c.slot), c.code) << c.what;
        }
    }
    Tagged yr(gpp("albm", Bytes().str("Alb").u8(0).u8(7)));
    EXPECT_EQ(yr.number(TRACK), 7);  // an "albm" ending in a non-zero byte
    Tagged day(qt("\xA9" "day", "2019-03-04"));
    EXPECT_EQ(day.number(YEAR), 2019);
}

TEST(Mp4Tags, NoMetadata) {
    Tagged t({});
    ASSERT_NE(t.file, nullptr);
    EXPECT_EQ(t.info.tags, nullptr);  // no creation date either (mvhd time 0)
    // Set to a value other than 0 beforehand, so that the check below shows the call wrote the
    // size itself. The null buffer makes it a query for the size.
    uint32_t size = 99;
    EXPECT_EQ(smp4fd_get_udta(t.file, nullptr, &size), 0);
    EXPECT_EQ(size, 0u);
    smp4fd_qortag q;
    EXPECT_EQ(smp4fd_get_info_qortag(t.file, &q), 0);
    EXPECT_EQ(q.creation_ms, 0u);
}

// ID3v2 frames of each version, with the version-4 syncsafe sizes.
Bytes id3(uint8_t version, const std::vector<std::pair<std::string, Bytes>> &frames) {
    Bytes body;
    for (const auto &[id, content] : frames) {
        uint32_t n = uint32_t(content.size());
        // Version 2 frames have a 6-byte header: a three-letter name and a 24-bit size, with no
        // flags. Versions 3 and 4 use 10 bytes, so the names passed in must fit the version.
        if (version == 2) {
            body.str(id).be24(n);
        } else {
            body.str(id);
            // Syncsafe sizes carry seven bits a byte. A content of 200 bytes is stored as 0, 0, 1,
            // 72 in version 4 and as 0, 0, 0, 200 in version 3.
            if (version == 4)
                body.u8((n >> 21) & 0x7F).u8((n >> 14) & 0x7F).u8((n >> 7) & 0x7F).u8(n & 0x7F);
            else
                body.be32(n);
            // The two bytes of frame flags, none set.
            body.be16(0);
        }
        body.raw(content);
    }
    uint32_t n = uint32_t(body.size());
    // The size in the tag header is syncsafe whatever the version, and leaves out the 10 bytes of
    // the header itself.
    return Bytes().str("ID3").u8(version).u8(0).u8(0).u8((n >> 21) & 0x7F).u8((n >> 14) & 0x7F).u8((n >> 7) & 0x7F)
        .u8(n & 0x7F).raw(body);
}

TEST(Mp4Tags, Id3v2Versions) {
    V jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3, 4};
    for (uint8_t version : {2, 3, 4}) {
        bool v2 = version == 2;
        // The picture frames differ in how they name the format: three fixed letters in version 2,
        // a zero-terminated MIME type later. Then come the picture type 3 and the description "d"
        // with its terminator, which the parser must step over to reach the image.
        Bytes pic = v2 ? Bytes().u8(0).str("JPG").u8(3).str("d").u8(0).raw(jpeg)
                       : Bytes().u8(0).str("image/jpeg").u8(0).u8(3).str("d").u8(0).raw(jpeg);
        Bytes tag = id3(version, {{v2 ? "TT2" : "TIT2", Bytes().u8(3).str("Tit")},
                                  {v2 ? "TP1" : "TPE1", Bytes().u8(1).raw({0xFF, 0xFE, 'A', 0, 0, 0})},
                                  {v2 ? "TCO" : "TCON", Bytes().u8(0).str("(17)")},
                                  {v2 ? "TRK" : "TRCK", Bytes().u8(0).str("3/12")},
                                  {v2 ? "TYE" : "TYER", Bytes().u8(0).str("2001")},
                                  {v2 ? "PIC" : "APIC", pic}});
        Bytes udta = kt::box("ID32", Bytes().be32(0).be16(0x15C7).raw(tag));
        Tagged t(udta);
        ASSERT_NE(t.file, nullptr) << int(version);
        ASSERT_NE(t.info.tags, nullptr) << int(version);
        EXPECT_EQ(t.text(TITLE), "Tit") << int(version);
        EXPECT_EQ(t.code(TITLE), 703u);
        // As stored, with its mark; the 16-bit terminator goes, the unit's own zero byte stays.
        EXPECT_EQ(t.text(ARTIST), std::string("\xFF\xFE" "A\0", 4)) << int(version);
        EXPECT_EQ(t.code(ARTIST), 701u);
        // "(17)" is the ID3v1 number as it stands, so 17 is "Rock" here, where the "gnre" item
        // needed 18 for the same name.
        EXPECT_EQ(t.text(GENRE), "Rock") << int(version);
        EXPECT_EQ(t.number(TRACK), 3);
        EXPECT_EQ(t.number(TRACK_TOTAL), 12);
        EXPECT_EQ(t.number(YEAR), 2001);
        ASSERT_EQ(t.info.tags->picture_count, 1u) << int(version);
        EXPECT_EQ(t.info.tags->picture[0].format, 501u);
        // Equal to the image alone, so none of the fields before it were counted as picture data.
        EXPECT_EQ(t.info.tags->picture[0].size, jpeg.size());
    }
}

// A version 3 extended header whose size is 0xFFFFFFFF: plus its own four
// bytes it must not wrap to 3 and send the frame walk into the header.
TEST(Mp4Tags, Id3v2ExtendedHeaderSizeDoesNotWrap) {
    Bytes frames = id3(3, {{"TIT2", Bytes().u8(3).str("Tit")}});
    V tag = frames.vec();
    // id3 made the header, and its one frame is dropped here. The size it wrote is stale from then
    // on and is set again below.
    tag.resize(10);  // the header only: the extended header and frames follow
    tag[5] = 0x40;   // extended header present
    // Wrapped, the walk would start at the size's last byte: a 2-byte frame
    // "\xFFxxx" there, then a title frame that is not one.
    V ext = {0xFF, 0xFF, 0xFF, 0xFF, 'x', 'x', 'x', 0, 0, 0, 2, 0, 0, 'z', 'z',
             'T',  'I',  'T',  '2',  0,   0,   0,   4, 0, 0, 3, 'B', 'a', 'd'};
    // Wrapped to 3, the walk would read FF 'x' 'x' 'x' as a name with size 2, skip 10 + 2 bytes to
    // offset 15 and find "TIT2" there. The title would then be "Bad", which the last check rules
    // out.
    tag.insert(tag.begin() + 10, ext.begin(), ext.end());
    uint32_t body = uint32_t(tag.size() - 10);
    // The inserted bytes number 29, so the syncsafe size comes out as 0, 0, 0, 29.
    tag[6] = (body >> 21) & 0x7F, tag[7] = (body >> 14) & 0x7F, tag[8] = (body >> 7) & 0x7F, tag[9] = body & 0x7F;
    Tagged t(kt::box("ID32", Bytes().be32(0).be16(0x15C7).raw(tag)));
    ASSERT_NE(t.file, nullptr);
    EXPECT_EQ(t.text(TITLE), "<none>");
}

TEST(Mp4Tags, CaptureFpsThroughKeys) {
    // After version/flags and the count, a key is laid out like a box: size, namespace "mdta",
    // name. Keys are numbered from 1, so the capture rate is key 2.
    Bytes keys = kt::box("keys", Bytes().be32(0).be32(2)
                                     .raw(kt::box("mdta", Bytes().str("com.android.version")))
                                     .raw(kt::box("mdta", Bytes().str("com.android.capture.fps"))));
    // ilst items are named by their key index.
    auto indexed = [](uint32_t index, uint32_t indicator, const Bytes &v) {
        // Written by hand because the type field holds a number, not a name. The size is 8 for
        // this header, 16 for the header, indicator and locale of "data", and the value: 28 for a
        // four-byte float.
        return Bytes().be32(uint32_t(8 + 16 + v.size())).be32(index)
            .raw(kt::box("data", Bytes().be32(indicator).be32(0).raw(v)));
    };
    // 0x42F00000 is 120.0 as a 32-bit float: exponent 6 and fraction 1.875, and 64 * 1.875 = 120.
    // Item 1 is a decoy whose "12" must not be taken for the rate.
    Bytes il = kt::box("ilst", Bytes().raw(indexed(1, 1, Bytes().str("12"))).raw(indexed(2, 23, Bytes().be32(0x42F00000))));
    Bytes meta = kt::box("meta", Bytes().raw(kt::box("hdlr", Bytes().fill(25))).raw(keys).raw(il));
    Tagged t({}, meta);
    ASSERT_NE(t.file, nullptr);
    uint32_t raw = 0;
    ASSERT_EQ(smp4fd_get_capture_fps(t.file, &raw), 0);
    float fps;
    // The call returns the float's bits in an integer, so they are copied over; a conversion would
    // give the number 1123024896 instead.
    std::memcpy(&fps, &raw, 4);
    EXPECT_EQ(fps, 120.0f);
}

TEST(Mp4Tags, VendorRecordingTags) {
    // The values are chosen so that a wrong width or offset shows: of 0x0109 only the low byte 9
    // is expected, and of 0x00010078 only 0x78.
    Bytes smta = Bytes().be32(0)
                     .raw(kt::box("saut", Bytes().be32(7).be16(5).be16(0x0109).be16(0x0203)))
                     .raw(kt::box("scid", Bytes().be64(0x1122334455667788ull)))
                     .raw(kt::box("srfr", Bytes().be32(0x00010078)))
                     .raw(kt::box("swtr", Bytes().be32(9)));
    Tagged t(kt::box("smta", smta));
    smp4fd_qortag q;
    ASSERT_EQ(smp4fd_get_info_qortag(t.file, &q), 0);
    EXPECT_EQ(q.saut, 7u);
    EXPECT_EQ(q.saut_low, 5u);
    EXPECT_EQ(q.saut_high_low, 9u);
    EXPECT_EQ(q.scid, 0x1122334455667788ull);
    EXPECT_EQ(q.srfr, 0x78u);
    EXPECT_EQ(q.swtr, 9u);
    EXPECT_NE(t.info.tags, nullptr);  // "smta" is metadata
}

TEST(Mp4Tags, Dates) {
    char out[32];
    std::memset(out, 'x', sizeof out);
    // 2082844800 is the number of seconds from 1904, where MP4 times start, to 1970. The year 1970
    // has 365 days, so this is the first day of 1971.
    smp4f_conv_date(2082844800ull + 86400 * 365, out);  // 1971-01-01
    EXPECT_STREQ(out, "1971 01 01");
    // Seconds since 1904 go in and milliseconds since 1970 come out: 5 seconds past the epoch give
    // 5000.
    EXPECT_EQ(smp4f_conv_date_1970utc(2082844800ull + 5), 5000u);
    // 2040-01-01 does not fit a 32-bit time_t: unchanged there, not wrapped
    // to a date in 1904.
    std::memset(out, 'x', sizeof out);
    // 70 years of 365 days and 17 leap days (1972 to 2036) make 25567 days. In seconds that is
    // 2208988800, above the 2147483647 a signed 32-bit time can hold, and the ull suffix keeps the
    // product itself from overflowing an int.
    smp4f_conv_date(2082844800ull + 25567ull * 86400, out);
    if (sizeof(std::time_t) >= 8)
        EXPECT_STREQ(out, "2040 01 01");
    else
        EXPECT_EQ(out[0], 'x');
}

TEST(Mp4Tags, FfmpegTaggedFileMatchesFfprobe) {
    kt::Probe probe = kt::read_probe("mp4/tagged.m4a.probe");
    ASSERT_TRUE(probe.ok()) << probe.error;
    std::map<std::string, std::string> &want = probe.tags;
    kt::MemIo mem(kt::read_data_file("mp4/tagged.m4a"));
    smp4fd_info info;
    int32_t err;
    void *file = smp4fd_create(mem.io(), nullptr, &info, &err);
    ASSERT_NE(file, nullptr);
    ASSERT_NE(info.tags, nullptr);
    auto text = [&](int slot) {
        const keloff_text &t = info.tags->text[slot];
        return t.bytes ? std::string(reinterpret_cast<const char *>(t.bytes), t.length) : "<none>";
    };
    EXPECT_EQ(text(TITLE), want["title"]);
    EXPECT_EQ(text(ARTIST), want["artist"]);
    EXPECT_EQ(text(ALBUM), want["album"]);
    EXPECT_EQ(text(GENRE), want["genre"]);
    EXPECT_EQ(text(ALBUM_ARTIST), want["album_artist"]);
    EXPECT_EQ(text(WRITER), want["composer"]);  // ffmpeg writes the composer as "\xA9wrt"
    EXPECT_EQ(std::to_string(info.tags->number[YEAR]), want["date"]);
    // Joined to match ffprobe, which reports the track and the total as one text with a slash.
    EXPECT_EQ(std::to_string(info.tags->number[TRACK]) + "/" + std::to_string(info.tags->number[TRACK_TOTAL]),
              want["track"]);
    ASSERT_EQ(info.tags->picture_count, 1u);
    EXPECT_EQ(info.tags->picture[0].format, 503u);
    EXPECT_EQ(info.tags->picture[0].size, 310u);
    // Scanning again finds the same tags, not a second copy of the cover.
    EXPECT_EQ(smp4fd_get_tags(file), 0);
    EXPECT_EQ(info.tags->picture_count, 1u);
    // The lambda reads info.tags anew, so this sees the block after the second scan, through the
    // info that create filled.
    EXPECT_EQ(text(TITLE), want["title"]);
    smp4fd_delete(file);
}

}  // namespace

namespace {

// A tag text that cannot be kept for memory fails create (-5) or is reported
// by smp4fd_get_tags (-5), never a shorter tag block that looks complete;
// nothing leaks.
TEST(Mp4Tags, LostTextIsReported) {
    const std::vector<uint8_t> bytes = kt::read_data_file("mp4/tagged.m4a");
    // Copies the texts out as strings, so that the list from the first run can still be compared
    // after its file is deleted.
    auto texts = [](const smp4fd_info &info) {
        std::vector<std::string> out;
        for (const keloff_text &t : info.tags->text)
            out.push_back(t.bytes ? std::string(reinterpret_cast<const char *>(t.bytes), t.length) : "<none>");
        return out;
    };
    std::vector<std::string> whole;
    {
        kt::MemIo mem(bytes);
        smp4fd_info info;
        int32_t err;
        void *file = smp4fd_create(mem.io(), nullptr, &info, &err);
        ASSERT_NE(file, nullptr);
        ASSERT_NE(info.tags, nullptr);
        whole = texts(info);
        smp4fd_delete(file);
    }
    // Set when the second scan reports lost memory in at least one run. Without it the test would
    // also pass if no failure ever reached that scan.
    bool reported = false;
    kt::for_each_alloc_failure(
        [&] {
            kt::MemIo mem(bytes);
            smp4fd_info info;
            int32_t err;
            void *file = smp4fd_create(mem.io(), nullptr, &info, &err);
            // A failed create leaves no handle to delete, and lack of memory is the only error
            // accepted, as the file itself is good.
            if (!file) {
                EXPECT_EQ(err, SMP4FD_ERR_MEMORY);
                return;
            }
            EXPECT_NE(info.tags, nullptr);
            if (info.tags) {
                // Create may succeed although an allocation failed, but only with the full set of
                // texts.
                EXPECT_EQ(texts(info), whole);
            }
            // The second scan replaces the texts that each occurrence sets
            // (album artist, writer): they allocate again.
            int32_t rc = smp4fd_get_tags(file);
            EXPECT_TRUE(rc == 0 || rc == SMP4FD_ERR_MEMORY) << rc;
            // Gathered with |= because later runs, in which the scan succeeds, must not clear it.
            reported |= rc == SMP4FD_ERR_MEMORY;
            // Reached after a failed scan too: the handle stays valid and must still free what it
            // holds, or the live count checked after the run is not 0.
            smp4fd_delete(file);
        },
        [](int k, const kt::AllocFaults &f) { EXPECT_EQ(f.live(), 0) << k; });
    EXPECT_TRUE(reported);
}

}  // namespace
