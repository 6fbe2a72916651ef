// The FLAC family: ffmpeg fixtures against ffprobe's packets (frame count,
// sizes, MD5, times from frame numbers), tags and pictures, the duration
// from the last frame, seeking, and built edge cases.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "keloff.h"
#include "keloff_flac.h"
#include "tests/support/build.h"
#include "tests/support/faults.h"
#include "tests/support/flac_writer.h"
#include "tests/support/memio.h"
#include "tests/support/probe.h"
#include "tools/keloff/md5.h"

namespace {

using V = std::vector<uint8_t>;

// Stream 0's packets as the reference prober saw them.
std::vector<kt::ProbePacket> probe(const std::string &name) {
    const kt::Probe p = kt::read_probe("flac/" + name + ".probe");
    EXPECT_TRUE(p.error.empty()) << p.error;
    auto s = p.streams.find(0);
    return s == p.streams.end() ? std::vector<kt::ProbePacket>{} : s->second.packets;
}

struct Opened {
    explicit Opened(const V &bytes, int64_t duration = 0) : mem(bytes) {
        h = sflacfd_create(mem.io(), &duration, &info, &err);
    }
    ~Opened() { sflacfd_delete(h); }
    kt::MemIo mem;
    sflacfd_info info{};
    int32_t err = 99;
    void *h = nullptr;
};

class FlacOracle : public ::testing::TestWithParam<const char *> {};

TEST_P(FlacOracle, FramesMatchTheReferenceProber) {
    const std::string name = GetParam();
    auto want = probe(name);
    ASSERT_FALSE(want.empty());
    Opened o(kt::read_data_file("flac/" + name));
    ASSERT_NE(o.h, nullptr) << o.err;
    EXPECT_EQ(o.info.codec, 0xF1ACu);
    std::vector<uint8_t> buf(1 << 20);
    size_t k = 0;
    for (;; ++k) {
        uint32_t len = 0;
        int64_t t = -1, e = -1;
        int32_t rc = sflacfd_get_frm(o.h, buf.data(), uint32_t(buf.size()), &len, &t, &e);
        if (rc == 1) break;
        ASSERT_EQ(rc, 0) << k;
        ASSERT_LT(k, want.size());
        EXPECT_EQ(len, want[k].size) << k;
        EXPECT_EQ(tool::md5_hex(buf.data(), len), want[k].md5) << k;
        EXPECT_EQ(t, int64_t(k) * o.info.max_block_size * 10000000 / o.info.sample_rate) << k;
    }
    EXPECT_EQ(k, want.size());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FlacOracle,
                         ::testing::Values("stereo_16bit.flac", "mono_24bit.flac", "tagged.flac", "id3v2.flac",
                                           "no_total.flac", "seek_varied.flac", "cli_11025_3ch.flac"),
                         [](const auto &info) {
                             std::string n = info.param;
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

TEST(Flac, InfoTagsAndPicture) {
    Opened o(kt::read_data_file("flac/tagged.flac"));
    ASSERT_NE(o.h, nullptr) << o.err;
    ASSERT_NE(o.info.tags, nullptr);
    auto text = [&](int slot) {
        const keloff_text &t = o.info.tags->text[slot];
        return t.bytes ? std::string(reinterpret_cast<const char *>(t.bytes), t.length) : "<none>";
    };
    EXPECT_EQ(text(0), "Song");    // "title=" in lower case
    EXPECT_EQ(text(1), "Artist");
    EXPECT_EQ(text(2), "Album");
    EXPECT_EQ(text(3), "Rock");
    EXPECT_EQ(text(8), "2024-05-01");
    EXPECT_EQ(o.info.tags->number[0], 2024);
    EXPECT_EQ(o.info.tags->number[1], 3);
    EXPECT_EQ(o.info.tags->number[2], 12);
    ASSERT_EQ(o.info.tags->picture_count, 1u);
    EXPECT_EQ(o.info.tags->picture[0].format, 503u);
    uint8_t fmt[42];
    uint32_t len = 0;
    ASSERT_EQ(sflacfd_get_fmt(o.h, fmt, &len), 0);
    EXPECT_EQ(len, 42u);
    EXPECT_EQ(std::memcmp(fmt, "fLaC\0\0\0\x22", 8), 0);
}

TEST(Flac, DurationFromTheLastFrame) {
    Opened with(kt::read_data_file("flac/stereo_16bit.flac"));
    Opened without(kt::read_data_file("flac/no_total.flac"));
    ASSERT_NE(with.h, nullptr);
    ASSERT_NE(without.h, nullptr) << without.err;
    EXPECT_EQ(without.info.total_samples, 0u);
    // Whole frames: the last frame's number + 1 blocks (the total rounds up).
    int64_t block = int64_t(with.info.max_block_size) * 10000000 / with.info.sample_rate;
    EXPECT_GE(without.info.duration, with.info.duration);
    EXPECT_LT(without.info.duration - with.info.duration, block);
    Opened given(kt::read_data_file("flac/stereo_16bit.flac"), 777);
    EXPECT_EQ(given.info.duration, 777);
}

TEST(Flac, SeekLandsWithinAFrame) {
    Opened o(kt::read_data_file("flac/stereo_16bit.flac"));
    ASSERT_NE(o.h, nullptr);
    const int64_t frame = int64_t(o.info.max_block_size) * 10000000 / o.info.sample_rate;
    for (int64_t target : {int64_t(5000000), int64_t(0), int64_t(8000000), int64_t(2500000)}) {
        int64_t reached = -1;
        ASSERT_EQ(sflacfd_seek(o.h, &target, &reached), 0) << target;
        EXPECT_LE(std::llabs(reached - target), frame) << target;
        std::vector<uint8_t> buf(1 << 16);
        uint32_t len;
        int64_t t, e;
        ASSERT_EQ(sflacfd_get_frm(o.h, buf.data(), uint32_t(buf.size()), &len, &t, &e), 0);
        EXPECT_EQ(t, reached) << target;
    }
}

TEST(Flac, TooSmallBufferAndBadInput) {
    Opened o(kt::read_data_file("flac/stereo_16bit.flac"));
    uint8_t small[16];
    uint32_t need = 0, len = 0;
    int64_t t, e;
    ASSERT_EQ(sflacfd_get_frm(o.h, nullptr, 0, &need, &t, &e), 0);
    EXPECT_EQ(sflacfd_get_frm(o.h, small, sizeof small, &len, &t, &e), -4);
    EXPECT_EQ(len, need);
    V flac = kt::read_data_file("flac/stereo_16bit.flac");
    V huge = {'f', 'L', 'a', 'C', 0x80, 0, 0, 34};  // a 16 MiB frame claimed in a 42-byte file
    V si(34, 0);
    si[0] = 0x10, si[1] = 0, si[2] = 0x10, si[3] = 0;  // block 4096
    si[7] = 0xFF, si[8] = 0xFF, si[9] = 0xFF;          // max frame size
    si[10] = 0x0A, si[11] = 0xC4, si[12] = 0x42;
    huge.insert(huge.end(), si.begin(), si.end());
    struct Case {
        const char *what;
        V bytes;
        int32_t err;
    } cases[] = {
        {"empty", {}, -5},
        {"no marker", V(100, 0x11), -5},
        {"no frame", huge, -3},
        {"cut after the marker", V(flac.begin(), flac.begin() + 6), -3},
    };
    for (const Case &c : cases) {
        kt::AllocFaults faults;
        {
            Opened bad(c.bytes);
            EXPECT_EQ(bad.h, nullptr) << c.what;
            EXPECT_EQ(bad.err, c.err) << c.what;
        }
        EXPECT_LT(faults.peak_bytes(), size_t(1) << 20) << c.what;
        EXPECT_EQ(faults.live(), 0) << c.what;
    }
    testing::internal::CaptureStderr();  // failures are reported by code only
    kt::for_each_alloc_failure(
        [&] {
            kt::MemIo m(kt::read_data_file("flac/tagged.flac"));
            int32_t err;
            int64_t zero = 0;
            void *h = sflacfd_create(m.io(), &zero, nullptr, &err);
            if (h) sflacfd_delete(h);
            else EXPECT_EQ(err, -2);
            EXPECT_EQ(m.open_handles(), 0);
        },
        [](int k, const kt::AllocFaults &f) { EXPECT_EQ(f.live(), 0) << k; });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The fixture's STREAMINFO body and its frames, to rebuild its metadata.
struct Parts {
    V streaminfo, frames;
};
Parts split(const V &flac) {
    Parts p;
    size_t at = 4;
    for (bool last = false; !last;) {
        last = flac[at] & 0x80;
        size_t len = size_t(flac[at + 1]) << 16 | size_t(flac[at + 2]) << 8 | flac[at + 3];
        if ((flac[at] & 0x7F) == 0) p.streaminfo.assign(flac.begin() + long(at) + 4, flac.begin() + long(at + 4 + len));
        at += 4 + len;
    }
    p.frames.assign(flac.begin() + long(at), flac.end());
    return p;
}
kt::Bytes block(uint8_t type, const kt::Bytes &body, bool last = false) {
    return kt::Bytes().u8(type | (last ? 0x80 : 0)).be24(uint32_t(body.size())).raw(body);
}
kt::Bytes comments(std::initializer_list<std::string> list, uint32_t count_delta = 0) {
    kt::Bytes b;
    b.le32(3).str("enc").le32(uint32_t(list.size()) + count_delta);
    for (const std::string &c : list) b.le32(uint32_t(c.size())).str(c);
    return b;
}

// The metadata walk: empty blocks are stepped over, a damaged comment block
// keeps what came before the damage, and the walk always reaches the frames.
TEST(Flac, MetadataBlocks) {
    Parts f = split(kt::read_data_file("flac/stereo_16bit.flac"));
    kt::Bytes si = kt::Bytes().raw(f.streaminfo);
    kt::Bytes png = kt::Bytes().be32(3).be32(9).str("image/png").be32(0).fill(16).be32(8);
    png.raw({0x89, 'P', 'N', 'G', 13, 10, 26, 10});
    struct Case {
        const char *what;
        kt::Bytes meta;
        int32_t err;
        const char *title;  // null: no tag block
        uint32_t pictures;
    } cases[] = {
        {"empty padding before the comments",
         kt::Bytes().raw(block(0, si)).raw(block(1, {})).raw(block(4, comments({"TITLE=Song"}), true)), 0, "Song", 0},
        {"empty seek table before a picture",
         kt::Bytes().raw(block(0, si)).raw(block(3, {})).raw(block(6, png, true)), 0, nullptr, 1},
        {"a comment runs past its block",
         kt::Bytes().raw(block(0, si)).raw(block(4, comments({"TITLE=Kept"}, 1))).raw(block(1, kt::Bytes().fill(10), true)),
         0, "Kept", 0},
        {"comment block, then a picture behind it",
         kt::Bytes().raw(block(0, si)).raw(block(4, comments({"title=x", "ARTIST=y"}, 5))).raw(block(6, png, true)), 0,
         "x", 1},
        {"empty STREAMINFO", kt::Bytes().raw(block(0, {})).raw(block(1, kt::Bytes().fill(4), true)), -3, nullptr, 0},
        {"STREAMINFO cut short", kt::Bytes().raw(block(0, kt::Bytes().fill(20), true)), -3, nullptr, 0},
    };
    for (const Case &c : cases) {
        V file = kt::Bytes().str("fLaC").raw(c.meta).raw(f.frames).vec();
        Opened o(file);
        EXPECT_EQ(o.err, c.err) << c.what;
        if (o.err != 0 || c.err != 0) continue;
        if (!o.info.tags) {
            ADD_FAILURE() << "no tag block: " << c.what;
            continue;
        }
        const keloff_tags &t = *o.info.tags;
        if (c.title) {
            std::string title = t.text[0].bytes ? std::string(reinterpret_cast<const char *>(t.text[0].bytes), t.text[0].length) : "<none>";
            EXPECT_EQ(title, c.title) << c.what;
        }
        EXPECT_EQ(t.picture_count, c.pictures) << c.what;
        // No comment gave a number: all of them stay unknown.
        for (int32_t n : t.number) EXPECT_EQ(n, -1) << c.what;
        // The walk ended at the frames: the first frame is frame 0 of the fixture.
        std::vector<uint8_t> buf(1 << 16);
        uint32_t len;
        int64_t time = -1, end;
        EXPECT_EQ(sflacfd_get_frm(o.h, buf.data(), uint32_t(buf.size()), &len, &time, &end), 0) << c.what;
        EXPECT_EQ(time, 0) << c.what;
        EXPECT_EQ(std::memcmp(buf.data(), f.frames.data(), len), 0) << c.what;
    }
}

// Comments through the tag builder: texts terminated but counted without
// the terminator, the first of a key kept, numbers from the leading digits
// (a value past INT32_MAX is unknown, not clipped), and a text lost for
// memory fails create instead of opening with the text missing.
TEST(Flac, CommentRules) {
    Parts f = split(kt::read_data_file("flac/stereo_16bit.flac"));
    kt::Bytes si = kt::Bytes().raw(f.streaminfo);
    V file = kt::Bytes()
                 .str("fLaC")
                 .raw(block(0, si))
                 .raw(block(4, comments({"TITLE=One", "title=Two", "TRACKNUMBER=7/99999999999", "DISCNUMBER=2147483648",
                                         "DATE=1999-12-31", "LYRICIST=Words", "AUTHOR=Someone"}),
                            true))
                 .raw(f.frames)
                 .vec();
    {
        Opened o(file);
        ASSERT_NE(o.h, nullptr) << o.err;
        ASSERT_NE(o.info.tags, nullptr);
        const keloff_tags &t = *o.info.tags;
        auto text = [&](int slot) {
            const keloff_text &x = t.text[slot];
            if (!x.bytes) return std::string("<none>");
            EXPECT_EQ(x.bytes[x.length], 0);
            EXPECT_EQ(x.code, uint32_t(KELOFF_TEXT_UTF8));
            return std::string(reinterpret_cast<const char *>(x.bytes), x.length);
        };
        EXPECT_EQ(text(0), "One");
        EXPECT_EQ(text(5), "Someone");
        EXPECT_EQ(text(7), "Words");
        EXPECT_EQ(text(8), "1999-12-31");
        EXPECT_EQ(t.number[0], 1999);
        EXPECT_EQ(t.number[1], 7);
        EXPECT_EQ(t.number[2], -1);
        EXPECT_EQ(t.number[3], -1);
    }
    bool failed_create = false;
    kt::for_each_alloc_failure(
        [&] {
            kt::MemIo m(file);
            sflacfd_info info;
            int32_t e = 0;
            void *h = sflacfd_create(m.io(), nullptr, &info, &e);
            if (h) {
                // Opened: every text is there.
                ASSERT_NE(info.tags, nullptr);
                for (int slot : {0, 5, 7, 8}) EXPECT_NE(info.tags->text[slot].bytes, nullptr) << slot;
                sflacfd_delete(h);
            } else {
                EXPECT_EQ(e, -2);
                failed_create = true;
            }
        },
        [](int k, const kt::AllocFaults &a) { EXPECT_EQ(a.live(), 0) << k; });
    EXPECT_TRUE(failed_create);
}

// A seek whose repositioning fails reports it instead of landing anywhere.
TEST(Flac, SeekWithFailingSetpos) {
    Opened o(kt::read_data_file("flac/stereo_16bit.flac"));
    ASSERT_NE(o.h, nullptr);
    o.mem.fail_setpos = true;
    int64_t target = 5000000, reached = -1;
    EXPECT_EQ(sflacfd_seek(o.h, &target, &reached), -8);
    EXPECT_EQ(reached, -1);
}

std::string tag_text(const keloff_tags *t, uint32_t slot) {
    if (!t || !t->text[slot].bytes) return "<none>";
    return std::string(reinterpret_cast<const char *>(t->text[slot].bytes), t->text[slot].length);
}

// An ID3v2 tag in front of the marker gives tags too; the file's own
// comments and pictures come first, the tag fills what they leave unset.
TEST(Flac, Id3v2TagsInFront) {
    {
        // A 1 KB title frame and no comments. The fixture script writes the
        // frame size plainly in a version 4 tag, where sizes are synchsafe:
        // 00 00 03 EC reads as 492 bytes, so 491 of the title's bytes.
        Opened o(kt::read_data_file("flac/id3v2.flac"));
        ASSERT_NE(o.h, nullptr);
        ASSERT_NE(o.info.tags, nullptr);
        EXPECT_EQ(tag_text(o.info.tags, 0), std::string(491, 'x'));
    }
    const V own = kt::read_data_file("flac/tagged.flac");  // title Song, artist Artist, track 3/12, a picture
    const V gif = {'G', 'I', 'F', '8', '9', 'a', 0};
    V tagged = kt::id3v2_tag(4, {{"TIT2", kt::Bytes().u8(3).str("Other title")},
                                 {"TCOM", kt::Bytes().u8(3).str("Composer")},
                                 {"TRCK", kt::Bytes().u8(0).str("5")},
                                 {"TPOS", kt::Bytes().u8(0).str("2")},
                                 {"TDRC", kt::Bytes().u8(0).str("2019-04-01")},
                                 {"APIC", kt::Bytes().u8(0).str("image/gif").u8(0).u8(3).u8(0).raw(gif)}})
                   .vec();
    tagged.insert(tagged.end(), own.begin(), own.end());
    Opened o(tagged);
    ASSERT_NE(o.h, nullptr) << o.err;
    const keloff_tags *t = o.info.tags;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(tag_text(t, 0), "Song");
    EXPECT_EQ(tag_text(t, 1), "Artist");
    EXPECT_EQ(tag_text(t, 6), "Composer");
    EXPECT_EQ(t->number[1], 3);
    EXPECT_EQ(t->number[3], 2);
    EXPECT_EQ(t->number[0], 2024);  // the comments' date first
    ASSERT_EQ(t->picture_count, 2u);
    EXPECT_EQ(t->picture[0].format, uint32_t(KELOFF_IMAGE_PNG));
    EXPECT_EQ(V(t->picture[1].bytes, t->picture[1].bytes + t->picture[1].size), gif);
    // Through the door.
    kt::MemIo m(tagged);
    int32_t err = 0;
    keloff_file *f = keloff_open_io(m.io(), KELOFF_FORMAT_UNKNOWN, &err);
    ASSERT_NE(f, nullptr) << err;
    EXPECT_EQ(tag_text(keloff_tags_of(f), 6), "Composer");
    keloff_close(f);
}

// A read callback that fails part-way is an I/O error wherever it stops the
// reader, never the end nor a cut frame: create (-4: inside the metadata,
// or at the last frame a file without a sample count is measured by),
// reading (-8, after frames equal to the intact file's) and seeking (-8).
TEST(Flac, FailingReadsAreErrorsNotEnds) {
    auto read_to_stop = [](void *h, std::vector<V> *frames) {
        std::vector<uint8_t> buf(1 << 16);
        for (;;) {
            uint32_t len = 0;
            int64_t t, e;
            const int32_t rc = sflacfd_get_frm(h, buf.data(), uint32_t(buf.size()), &len, &t, &e);
            if (rc != 0) return rc;
            frames->emplace_back(buf.begin(), buf.begin() + len);
        }
    };
    for (const char *name : {"stereo_16bit.flac", "no_total.flac", "tagged.flac"}) {
        const V bytes = kt::read_data_file(std::string("flac/") + name);
        const int64_t size = int64_t(bytes.size());
        std::vector<V> intact;
        {
            Opened o(bytes);
            ASSERT_NE(o.h, nullptr) << name;
            ASSERT_EQ(read_to_stop(o.h, &intact), 1) << name;
        }
        {
            kt::MemIo m(bytes);
            m.fail_read_at = std::string(name) == "no_total.flac" ? size - 300 : 60;
            int64_t none = 0;
            int32_t err = 0;
            EXPECT_EQ(sflacfd_create(m.io(), &none, nullptr, &err), nullptr) << name;
            EXPECT_EQ(err, -4) << name;
        }
        for (int64_t at : {size / 3, size / 2, size - 300}) {
            SCOPED_TRACE(std::string(name) + " reads failing from " + std::to_string(at));
            Opened o(bytes);
            ASSERT_NE(o.h, nullptr);
            o.mem.fail_read_at = at;
            std::vector<V> got;
            EXPECT_EQ(read_to_stop(o.h, &got), -8);
            ASSERT_LT(got.size(), intact.size());
            for (size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k], intact[k]) << k;
            Opened s(bytes);
            ASSERT_NE(s.h, nullptr);
            s.mem.fail_read_at = at;
            int64_t target = s.info.duration / 2, reached = -1;
            EXPECT_EQ(sflacfd_seek(s.h, &target, &reached), -8);
        }
    }
}

// Targets at and past the end land on the last frame; a caller duration far
// too short (so the average rate saturates) still seeks within a frame.
TEST(Flac, SeekAtAndPastTheEnd) {
    V flac = kt::read_data_file("flac/stereo_16bit.flac");
    struct Case {
        int64_t caller_duration, target;
        int64_t frame;  // expected frame number, -1: within one of the target's
    } cases[] = {
        {0, 10000000, 9}, {0, 20000000, 9}, {0, INT64_MAX, 9}, {1, 5000000, -1}, {1, INT64_MAX, 9},
    };
    for (const Case &c : cases) {
        Opened o(flac, c.caller_duration);
        ASSERT_NE(o.h, nullptr);
        const int64_t block = o.info.max_block_size;
        int64_t reached = -1;
        EXPECT_EQ(sflacfd_seek(o.h, &c.target, &reached), 0) << c.target;
        auto time_of = [&](int64_t frame) { return frame * block * 10000000 / o.info.sample_rate; };
        if (c.frame >= 0) {
            EXPECT_EQ(reached, time_of(c.frame)) << c.target;
        } else {
            EXPECT_LE(std::llabs(reached - c.target), time_of(1)) << c.target;
        }
        std::vector<uint8_t> buf(1 << 16);
        uint32_t len;
        int64_t t = -1, e;
        EXPECT_EQ(sflacfd_get_frm(o.h, buf.data(), uint32_t(buf.size()), &len, &t, &e), 0) << c.target;
        EXPECT_EQ(t, reached) << c.target;
    }
    // Without the file size the last frame cannot be found.
    kt::MemIo mem(flac);
    mem.fail_getsize = true;
    int64_t zero = 0, target = 5000000, reached;
    int32_t err;
    void *h = sflacfd_create(mem.io(), &zero, nullptr, &err);
    ASSERT_NE(h, nullptr) << err;
    EXPECT_EQ(sflacfd_seek(h, &target, &reached), -3);
    sflacfd_delete(h);
}

// The exported search helpers: the next frame without consuming it, the
// last frame in the bytes the reader holds from its position.
TEST(Flac, FrameSearchHelpers) {
    Opened o(kt::read_data_file("flac/stereo_16bit.flac"));
    ASSERT_NE(o.h, nullptr);
    std::vector<uint8_t> buf(1 << 16);
    uint32_t len = 0, got = 0;
    uint64_t number = 99;
    int64_t t = -1, e;
    ASSERT_EQ(sflacfd_find_frm(o.h, &number, &len), 0);
    EXPECT_EQ(number, 0u);
    ASSERT_EQ(sflacfd_get_frm(o.h, buf.data(), uint32_t(buf.size()), &got, &t, &e), 0);
    EXPECT_EQ(got, len);
    // Near the end the reader holds the rest of the file.
    int64_t near_end = 8 * int64_t(o.info.max_block_size) * 10000000 / o.info.sample_rate, reached;
    ASSERT_EQ(sflacfd_seek(o.h, &near_end, &reached), 0);
    ASSERT_EQ(sflacfd_find_prev_frm(o.h, &number), 0);
    EXPECT_EQ(number, 9u);
    ASSERT_EQ(sflacfd_get_frm(o.h, buf.data(), uint32_t(buf.size()), &got, &t, &e), 0);
    EXPECT_EQ(t, 9 * int64_t(o.info.max_block_size) * 10000000 / o.info.sample_rate);
    EXPECT_EQ(sflacfd_find_frm(o.h, &number, &len), 1);  // nothing after the last frame
    for (void *bad : {static_cast<void *>(nullptr), static_cast<void *>(buf.data())}) {
        EXPECT_EQ(sflacfd_check_flac(bad), -1);
        EXPECT_EQ(sflacfd_parse_meta(bad), -1);
        EXPECT_EQ(sflacfd_find_frm(bad, &number, &len), -1);
        EXPECT_EQ(sflacfd_find_prev_frm(bad, &number), -1);
    }
}

// FF F8 inside frame data with a wrong CRC-8 is not a frame start.
TEST(Flac, FalseSyncInFrameData) {
    V flac = kt::read_data_file("flac/stereo_16bit.flac");
    Opened ref(flac);
    std::vector<uint8_t> buf(1 << 16);
    uint32_t len0;
    int64_t t, e;
    ASSERT_EQ(sflacfd_get_frm(ref.h, buf.data(), uint32_t(buf.size()), &len0, &t, &e), 0);
    // Plant FF F8 + a plausible quick-test header with a bad CRC into frame 0's data.
    V patched = flac;
    size_t first = 0;
    for (size_t i = 42; i + 1 < patched.size(); ++i)
        if (patched[i] == 0xFF && patched[i + 1] == 0xF8) {
            first = i;
            break;
        }
    ASSERT_GT(first, 0u);
    const uint8_t fake[6] = {0xFF, 0xF8, 0xC9, 0x18, 0x00, 0x00};
    std::memcpy(&patched[first + 100], fake, 6);
    Opened o(patched);
    ASSERT_NE(o.h, nullptr);
    uint32_t len;
    ASSERT_EQ(sflacfd_get_frm(o.h, buf.data(), uint32_t(buf.size()), &len, &t, &e), 0);
    EXPECT_EQ(len, len0);  // the planted bytes did not end the frame
}

// ---- written streams: 32-bit samples, variable block sizes, truncation -----------

struct Layout {
    const char *what;
    kt::FlacStream stream;
    std::vector<uint32_t> blocks;
};

std::vector<uint32_t> repeat(std::initializer_list<uint32_t> pattern, size_t n) {
    std::vector<uint32_t> out;
    while (out.size() < n)
        for (uint32_t b : pattern) out.push_back(b);
    out.resize(n);
    return out;
}

std::vector<Layout> layouts() {
    kt::FlacStream s32;
    s32.bits = 32;
    kt::FlacStream var;
    var.variable = true;
    kt::FlacStream var32 = var;
    var32.bits = 32, var32.channels = 1, var32.rate = 48000, var32.rate_in_header = false;
    return {
        {"fixed, 32-bit samples", s32, repeat({1024}, 40)},
        {"fixed, short last block", kt::FlacStream{}, [] {
             auto b = repeat({576}, 30);
             b.back() = 100;
             return b;
         }()},
        {"variable block sizes", var, repeat({1152, 4608, 192, 2304, 576, 4096, 17}, 60)},
        {"variable, 32-bit mono, rate from STREAMINFO", var32, repeat({256, 4000, 1000}, 50)},
    };
}

int64_t hns(uint64_t sample, uint32_t rate) { return int64_t(sample * 10000000 / rate); }

// Every frame as written, with times from its sample (or frame) number; the
// duration from STREAMINFO or, without a total, from the last frame.
TEST(FlacWritten, EveryFrameAndTheDuration) {
    for (const Layout &l : layouts()) {
        auto frames = kt::flac_frames(l.stream, l.blocks);
        const uint64_t total = frames.back().first_sample + frames.back().samples;
        for (bool with_total : {true, false}) {
            Opened o(kt::flac_file(l.stream, frames, with_total));
            ASSERT_NE(o.h, nullptr) << l.what << " " << o.err;
            EXPECT_EQ(o.info.bits_per_sample, l.stream.bits) << l.what;
            const uint32_t block = o.info.max_block_size;
            if (with_total || l.stream.variable)
                EXPECT_EQ(o.info.duration, hns(total, l.stream.rate)) << l.what;
            else  // whole blocks: the last frame's number + 1
                EXPECT_EQ(o.info.duration, hns(uint64_t(frames.size()) * block, l.stream.rate)) << l.what;
            std::vector<uint8_t> buf(1 << 20);
            for (size_t k = 0; k < frames.size(); ++k) {
                const kt::FlacFrame &f = frames[k];
                uint32_t need = 0, len = 0;
                int64_t t = -1, e = -1;
                ASSERT_EQ(sflacfd_get_frm(o.h, nullptr, 0, &need, &t, &e), 0) << l.what << " " << k;
                ASSERT_EQ(sflacfd_get_frm(o.h, buf.data(), uint32_t(buf.size()), &len, &t, &e), 0) << l.what << " " << k;
                ASSERT_EQ(len, f.bytes.size()) << l.what << " " << k;
                EXPECT_EQ(need, len) << l.what << " " << k;
                EXPECT_EQ(std::memcmp(buf.data(), f.bytes.data(), len), 0) << l.what << " " << k;
                EXPECT_EQ(t, hns(f.first_sample, l.stream.rate)) << l.what << " " << k;
                const uint64_t end = l.stream.variable ? f.first_sample + f.samples : (k + 1) * block;
                EXPECT_EQ(e, hns(end, l.stream.rate)) << l.what << " " << k;
            }
            uint32_t len;
            int64_t t, e;
            EXPECT_EQ(sflacfd_get_frm(o.h, buf.data(), uint32_t(buf.size()), &len, &t, &e), 1) << l.what;
        }
    }
}

// A seek lands on the frame that holds the target sample (a variable block
// size by bisection on the sample numbers), and reading goes on from it.
TEST(FlacWritten, SeekToTheFrameHoldingTheTarget) {
    for (const Layout &l : layouts()) {
        auto frames = kt::flac_frames(l.stream, l.blocks);
        Opened o(kt::flac_file(l.stream, frames));
        ASSERT_NE(o.h, nullptr) << l.what;
        const uint64_t total = frames.back().first_sample + frames.back().samples;
        std::vector<uint8_t> buf(1 << 20);
        for (uint64_t sample : {total / 2, uint64_t(0), total / 7, total - 1, total * 3 / 4 + 5, uint64_t(1)}) {
            size_t k = 0;
            while (k + 1 < frames.size() && frames[k + 1].first_sample <= sample) ++k;
            int64_t target = int64_t((sample * 10000000 + l.stream.rate - 1) / l.stream.rate), reached = -1;
            ASSERT_EQ(sflacfd_seek(o.h, &target, &reached), 0) << l.what << " " << sample;
            EXPECT_EQ(reached, hns(frames[k].first_sample, l.stream.rate)) << l.what << " " << sample;
            uint32_t len;
            int64_t t = -1, e;
            ASSERT_EQ(sflacfd_get_frm(o.h, buf.data(), uint32_t(buf.size()), &len, &t, &e), 0) << l.what;
            EXPECT_EQ(t, reached) << l.what;
            EXPECT_EQ(len, frames[k].bytes.size()) << l.what << " " << sample;
        }
    }
}

// Every frame of the fixtures, sought by a time inside it: the seek lands on
// that frame (never the one after it), and reading goes on from there.
TEST(Flac, SeekLandsOnTheFrameHoldingEveryTarget) {
    for (const char *name : {"stereo_16bit.flac", "mono_24bit.flac", "no_total.flac", "tagged.flac", "seek_varied.flac"}) {
        const V bytes = kt::read_data_file(std::string("flac/") + name);
        if (bytes.empty()) continue;
        std::vector<int64_t> starts;
        {
            Opened o(bytes);
            ASSERT_NE(o.h, nullptr) << name;
            std::vector<uint8_t> buf(1 << 20);
            uint32_t len;
            int64_t t, e;
            while (sflacfd_get_frm(o.h, buf.data(), uint32_t(buf.size()), &len, &t, &e) == 0) starts.push_back(t);
        }
        Opened o(bytes);
        ASSERT_NE(o.h, nullptr) << name;
        for (size_t k = 0; k < starts.size(); ++k) {
            for (int64_t offset : {int64_t(1), int64_t(20000)}) {
                int64_t target = starts[k] + offset, reached = -1;
                if (k + 1 < starts.size() && target >= starts[k + 1]) continue;
                ASSERT_EQ(sflacfd_seek(o.h, &target, &reached), 0) << name << " " << k;
                EXPECT_EQ(reached, starts[k]) << name << " frame " << k << " of " << starts.size() << " +" << offset;
            }
        }
    }
}

// A file cut inside its audio: the frames before the cut are delivered, the
// cut frame is an error (never data), then the end. An ID3v1 or APE tag
// after the last frame does not make it damaged, nor does the start of a
// cut header after it (that one is the cut frame).
TEST(FlacWritten, CutFilesNeverDeliverThePartialFrame) {
    kt::FlacStream s;
    auto frames = kt::flac_frames(s, repeat({1152}, 8));
    V whole = kt::flac_file(s, frames);
    const size_t head = whole.size() - [&] {
        size_t n = 0;
        for (const auto &f : frames) n += f.bytes.size();
        return n;
    }();
    V tagged = whole;
    tagged.insert(tagged.end(), {'T', 'A', 'G'});
    tagged.resize(whole.size() + 128, ' ');
    // An APE tag (32-byte header, one item, 32-byte footer), alone or before an ID3v1 tag.
    V ape = whole;
    {
        V item = {5, 0, 0, 0, 0, 0, 0, 0, 'T', 'i', 't', 'l', 'e', 0, 'S', 'o', 'n', 'g', '!'};
        auto part = [&](uint32_t flags) {
            V p = {'A', 'P', 'E', 'T', 'A', 'G', 'E', 'X', 0xD0, 0x07, 0, 0};
            const uint32_t size = uint32_t(item.size()) + 32;
            for (uint32_t v : {size, 1u, flags})
                for (int i = 0; i < 4; ++i) p.push_back(uint8_t(v >> (8 * i)));
            p.resize(32, 0);
            return p;
        };
        for (const V &p : {part(0xA0000000u), item, part(0x80000000u)}) ape.insert(ape.end(), p.begin(), p.end());
    }
    V ape_id3v1 = ape;
    ape_id3v1.insert(ape_id3v1.end(), tagged.end() - 128, tagged.end());
    // The first bytes of another frame header, the rest cut by the end of the file.
    V cut_header = whole, lone_ff = whole;
    cut_header.insert(cut_header.end(), frames[0].bytes.begin(), frames[0].bytes.begin() + 3);
    lone_ff.push_back(0xFF);
    V ffmpeg = kt::read_data_file("flac/stereo_16bit.flac");
    auto probe_frames = probe("stereo_16bit.flac");
    struct Case {
        const char *what;
        V file;
        size_t good;  // frames delivered before the end or the error
        bool damaged;
    } cases[] = {
        {"whole", whole, 8, false},
        {"ID3v1 after the last frame", tagged, 8, false},
        {"APE after the last frame", ape, 8, false},
        {"APE and ID3v1 after the last frame", ape_id3v1, 8, false},
        {"a header cut after 3 bytes", cut_header, 8, true},
        {"a lone 0xFF after the last frame", lone_ff, 8, false},
        {"cut inside the last frame", V(whole.begin(), whole.end() - 700), 7, true},
        {"cut one byte short", V(whole.begin(), whole.end() - 1), 7, true},
        {"cut inside the fourth frame", V(whole.begin(), whole.begin() + long(head + 3 * frames[0].bytes.size() + 40)), 3,
         true},
        {"ffmpeg's file cut inside its last frame", V(ffmpeg.begin(), ffmpeg.end() - 500), probe_frames.size() - 1,
         true},
    };
    for (const Case &c : cases) {
        Opened o(c.file);
        ASSERT_NE(o.h, nullptr) << c.what << " " << o.err;
        std::vector<uint8_t> buf(1 << 20);
        uint32_t len = 0;
        int64_t t, e;
        for (size_t k = 0; k < c.good; ++k) {
            ASSERT_EQ(sflacfd_get_frm(o.h, buf.data(), uint32_t(buf.size()), &len, &t, &e), 0) << c.what << " " << k;
            if (c.file.size() < ffmpeg.size() && c.good == probe_frames.size() - 1) {
                EXPECT_EQ(tool::md5_hex(buf.data(), len), probe_frames[k].md5) << c.what << " " << k;
            }
        }
        if (c.damaged) {
            len = 99;
            EXPECT_EQ(sflacfd_get_frm(o.h, buf.data(), uint32_t(buf.size()), &len, &t, &e), -3) << c.what;
            EXPECT_EQ(len, 0u) << c.what;
        }
        EXPECT_EQ(sflacfd_get_frm(o.h, buf.data(), uint32_t(buf.size()), &len, &t, &e), 1) << c.what;
    }
}

}  // namespace
