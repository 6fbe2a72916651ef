// The tool over AVI files: remux writes the MPEG-4 and H.264 video of AVI
// files (their configuration cut from the first frame) beside the audio,
// and the MP4 demuxer reads back every frame (an empty chunk, a dropped
// video frame, stays an empty sample).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "keloff_avi.h"
#include "keloff_mp4.h"
#include "tests/support/memio.h"

#ifdef KELOFF_TOOL
namespace {

// Each case goes through the shell to the tool, then the written file is loaded whole into memory
// and opened with the MP4 reader, so the counts below come from the output and not from the tool's
// own report.
TEST(AviTool, RemuxWritesVideoAndAudio) {
    char tmpl[] = "/tmp/keloff-avi-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    struct {
        const char *file;
        uint32_t video, audio;
    } cases[] = {{"xvid_mp3.avi", 21, 60}, {"h264_aac.avi", 20, 38}, {"odml_h264.avi", 20, 38}};
    for (const auto &c : cases) {
        const std::string out = dir + "/out.mp4";
        // The paths go into the command unquoted, so the tool and data paths must hold no spaces
        // or shell characters. Each case writes the same out.mp4.
        std::string cmd = std::string(KELOFF_TOOL) + " remux " + KELOFF_TEST_DATA + "/avi/" + c.file + " " + out +
                          " >/dev/null 2>" + dir + "/err";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << c.file;
        std::ifstream in(out, std::ios::binary);
        std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        kt::MemIo io(bytes);
        smp4fd_info info;
        int32_t err = 1;
        void *h = smp4fd_create(io.io(), nullptr, &info, &err);
        ASSERT_NE(h, nullptr) << c.file << " " << err;
        ASSERT_EQ(info.stream_count, 2u) << c.file;
        for (int32_t t = 0; t < 2; ++t) {
            void *s = smp4fds_open(h, t, &err);
            ASSERT_NE(s, nullptr);
            std::vector<uint8_t> buf(1 << 16);
            uint32_t len, n = 0;
            int64_t a, b;
            while (smp4fds_get_frm(s, buf.data(), uint32_t(buf.size()), &len, &a, &b) == 0) ++n;
            // The stream's type picks the expected count, so either track order passes. The loop
            // stops at the first nonzero return, so a read that fails early shows up as a short
            // count.
            EXPECT_EQ(n, info.stream_type[t] == SMP4FD_VIDEO ? c.video : c.audio) << c.file;
            smp4fds_close(s);
        }
        smp4fd_delete(h);
    }
    // A failed ASSERT returns before this line and leaves the directory behind, with the tool's
    // stderr in err.
    std::system(("rm -rf '" + dir + "'").c_str());
}

// --avi-index-mode reaches the create: 1 reads without an index.
TEST(AviTool, IndexModeOption) {
    for (const char *mode : {"0", "1", "2"}) {
        std::string cmd = std::string(KELOFF_TOOL) + " info --json --avi-index-mode " + mode + " " + KELOFF_TEST_DATA +
                          "/avi/xvid_mp3.avi";
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        // The pipe is drained to its end first, so the tool can't block or be cut off while
        // writing; 0 means it exited normally with status 0.
        EXPECT_EQ(pclose(p), 0);
        EXPECT_NE(out.find(std::string("\"index_mode\":\"") + mode + "\""), std::string::npos) << out;
        // Mode 1 must report caps "1", modes 0 and 2 "3". The match is on exact text, with quoted
        // values and no space after the colon.
        EXPECT_NE(out.find(std::string("\"index_caps\":\"") + (mode[0] == '1' ? "1" : "3") + "\""), std::string::npos)
            << out;
    }
    EXPECT_NE(std::system((std::string(KELOFF_TOOL) + " info --avi-index-mode 3 x.avi 2>/dev/null").c_str()), 0);
}

}  // namespace
#endif
