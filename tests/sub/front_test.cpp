// Subtitles through the front door: detected from the content, one text
// stream per class with its language, cues as frames with their NUL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keloff.h"
#include "tests/support/memio.h"

namespace {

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
    EXPECT_EQ(keloff_read(f, 1, nullptr, 0, &fr), KELOFF_E_SMALL_BUFFER);
    EXPECT_EQ(fr.size, 1u);  // the empty lead before 0.5 s
    std::vector<std::string> texts;
    int32_t rc;
    while ((rc = keloff_read(f, 1, buf.data(), uint32_t(buf.size()), &fr)) == KELOFF_OK)
        texts.emplace_back(reinterpret_cast<char *>(buf.data()));
    EXPECT_EQ(rc, KELOFF_END);
    EXPECT_EQ(texts, (std::vector<std::string>{"", "Salut", " "}));
    int64_t reached = -1;
    ASSERT_EQ(keloff_seek(f, 1, 10000000, KELOFF_SEEK_AT_OR_BEFORE, &reached), KELOFF_OK);
    EXPECT_EQ(reached, 5000000);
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

}  // namespace
