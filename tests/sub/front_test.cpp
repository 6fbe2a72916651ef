// Subtitles through the front door: detected from the content, one text
// stream per class with its language, cues as frames with their NUL.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "keloff.h"
#include "tests/sub/sub_fixture.h"
#include "tests/support/memio.h"

namespace {

// One handle goes through its whole life here: opened from the content alone, read on stream 1 to
// the end, sent back by a seek, read again and closed. Each step relies on the position the one
// before left, so the order of the calls is part of the test.
TEST(SubFront, DetectsReadsAndSeeks) {
    kt::MemIo mem(kt::read_data_file("sub/two_lang.smi"));
    int32_t err = 1;
    keloff_file *f = keloff_open_io(mem.io(), KELOFF_FORMAT_UNKNOWN, &err);
    ASSERT_NE(f, nullptr) << err;
    keloff_info info;
    ASSERT_EQ(keloff_get_info(f, &info), KELOFF_OK);
    EXPECT_EQ(info.format, KELOFF_FORMAT_SUBTITLE);
    ASSERT_EQ(info.stream_count, 3u);
    keloff_stream s;
    ASSERT_EQ(keloff_stream_info(f, 1, &s), KELOFF_OK);
    EXPECT_EQ(s.kind, uint32_t(KELOFF_KIND_TEXT));
    EXPECT_STREQ(s.language, "fre");
    std::vector<uint8_t> buf(s.max_frame_size);
    keloff_frame fr;
    // A null buffer of 0 bytes asks for the size. The call fails but fills fr.size and stays on
    // the frame, which is why the loop below still gets the empty lead as its first text.
    EXPECT_EQ(keloff_read(f, 1, nullptr, 0, &fr), KELOFF_E_SMALL_BUFFER);
    EXPECT_EQ(fr.size, 1u);  // the empty lead before 0.5 s
    std::vector<std::string> texts;
    int32_t rc;
    while ((rc = keloff_read(f, 1, buf.data(), uint32_t(buf.size()), &fr)) == KELOFF_OK)
        texts.emplace_back(reinterpret_cast<char *>(buf.data()));
    EXPECT_EQ(rc, KELOFF_END);
    EXPECT_EQ(texts, (std::vector<std::string>{"", "Salut", " "}));
    int64_t reached = -1;
    // Times are in units of 100 ns. The target of 1 s lies inside "Salut", shown from 0.5 s to 2
    // s, so the seek goes back to 5000000, even after the stream has given KELOFF_END.
    ASSERT_EQ(keloff_seek(f, 1, 10000000, KELOFF_SEEK_AT_OR_BEFORE, &reached), KELOFF_OK);
    EXPECT_EQ(reached, 5000000);
    // "Salut" needs 6 bytes with its NUL. The failed read must not move on, or the next one would
    // give the blank frame after it.
    uint8_t tiny[3];
    EXPECT_EQ(keloff_read(f, 1, tiny, sizeof tiny, &fr), KELOFF_E_SMALL_BUFFER);
    EXPECT_EQ(fr.size, 6u);
    ASSERT_EQ(keloff_read(f, 1, buf.data(), uint32_t(buf.size()), &fr), KELOFF_OK);
    EXPECT_EQ(fr.time, 5000000);
    EXPECT_EQ(fr.end, 20000000);
    keloff_close(f);
    EXPECT_EQ(mem.open_handles(), 0);

    kt::MemIo vtt(std::vector<uint8_t>{'W', 'E', 'B', 'V', 'T', 'T', '\n'});
    EXPECT_EQ(keloff_open_io(vtt.io(), KELOFF_FORMAT_SUBTITLE, &err), nullptr);
    EXPECT_EQ(err, KELOFF_E_FORMAT);
}

// Every subtitle fixture the family reads opens through the door from its
// content alone (no name, so no extension), with the family's streams and
// cues; the ones it refuses are refused. TTML roots with their attributes
// on the next lines and SubRip files without cue numbers were not told.
TEST(SubFront, DetectsEveryFixtureTheFamilyReads) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(std::string(KELOFF_TEST_DATA) + "/sub")) {
        const std::string ext = e.path().extension().string();
        if (ext != ".probe" && ext != ".sh" && ext != ".py") names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    // An empty directory would otherwise pass, with nothing for the loop to check.
    ASSERT_GT(names.size(), 20u);
    for (const std::string &name : names) {
        const std::vector<uint8_t> bytes = kt::read_data_file("sub/" + name);
        // Reads the same bytes through ssub_create, past the front door. A null handle means the
        // family refuses the file.
        kt::SubFile fam(bytes);
        // An implication: what the family reads must be detected, while a file it refuses may be
        // detected or not.
        EXPECT_EQ(keloff_detect(bytes.data(), bytes.size(), nullptr) == KELOFF_FORMAT_SUBTITLE || !fam.h, true) << name;
        kt::MemIo mem(bytes);
        int32_t err = 1;
        keloff_file *f = keloff_open_io(mem.io(), KELOFF_FORMAT_UNKNOWN, &err);
        ASSERT_EQ(f != nullptr, fam.h != nullptr) << name << " " << err;
        if (!f) continue;
        keloff_info info;
        ASSERT_EQ(keloff_get_info(f, &info), KELOFF_OK);
        EXPECT_EQ(info.format, KELOFF_FORMAT_SUBTITLE) << name;
        ASSERT_EQ(info.stream_count, fam.info.streams) << name;
        for (uint32_t i = 0; i < info.stream_count; ++i) {
            const std::vector<kt::SubCue> cues = kt::read_all(fam.h, i);
            keloff_stream si;
            ASSERT_EQ(keloff_stream_info(f, i, &si), KELOFF_OK);
            std::vector<uint8_t> buf(si.max_frame_size);
            keloff_frame fr;
            size_t n = 0;
            for (; keloff_read(f, i, buf.data(), uint32_t(buf.size()), &fr) == KELOFF_OK; ++n) {
                ASSERT_LT(n, cues.size()) << name;
                // After a good read fr.size leaves out the NUL; the size given with
                // KELOFF_E_SMALL_BUFFER counts it.
                EXPECT_EQ(std::string(reinterpret_cast<char *>(buf.data()), fr.size), cues[n].text) << name << " " << n;
                EXPECT_EQ(uint64_t(fr.time), cues[n].start) << name << " " << n;
            }
            EXPECT_EQ(n, cues.size()) << name;
        }
        keloff_close(f);
    }
}

// What the content alone tells, and what it does not.
TEST(SubFront, DetectionFromContent) {
    // Several heads differ from an accepted one in a single point: "ttx" is not "tt", and "12
    // apples" is no cue number although a timing line follows it.
    struct Case {
        std::string head;
        bool subtitle;
    } cases[] = {
        {"<?xml version=\"1.0\"?>\n<tt\n  xmlns=\"http://www.w3.org/ns/ttml\">", true},
        {"<?xml version=\"1.0\"?>\r\n<!-- a comment -->\r\n<tt:tt xmlns:tt=\"http://www.w3.org/ns/ttml\">", true},
        {"<?xml version=\"1.0\"?>\n<ttx>", false},
        {"<?xml version=\"1.0\"?>\n<html><body>", false},
        {"00:01,000 --> 00:02,000\nno number\n", true},
        {"\xEF\xBB\xBF" "12\r\n00:00:01.000 --> 00:00:02.000\r\n", true},
        {"1\r00:00:01,000 --> 00:00:02,000\r", true},
        {"12 apples\n00:00:01,000 --> 00:00:02,000\n", false},
        {"1\nsome text\n", false},
        {"10:30 is when we meet\n", false},
        {"FORMAT=TIME\n\n1 2\nx\n", true},
    };
    for (const Case &c : cases) {
        const int32_t got = keloff_detect(reinterpret_cast<const uint8_t *>(c.head.data()), c.head.size(), nullptr);
        EXPECT_EQ(got == KELOFF_FORMAT_SUBTITLE, c.subtitle) << c.head;
    }
}

}  // namespace
