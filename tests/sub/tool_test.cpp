// keloff on subtitle files: format, encoding and languages in info, each
// cue's times and UTF-8 text in frames, --fps for MicroDVD, a clear refusal.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

#ifdef KELOFF_TOOL
const std::string kTool = KELOFF_TOOL;
#else
const std::string kTool;
#endif
const std::string kData = std::string(KELOFF_TEST_DATA) + "/sub/";

struct ToolRun {
    int status;
    std::string out;
};

// Stderr is folded into the captured output, so a refusal message can be matched like normal
// output. The status stays -1 when popen fails or the tool ends by a signal. The shell splits the
// arguments, so a data path must hold no spaces.
ToolRun run(const std::string &args) {
    ToolRun r{-1, ""};
    FILE *p = popen((kTool + " " + args + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int rc = pclose(p);
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return r;
}

TEST(SubTool, InfoFramesAndRefusal) {
    // Without KELOFF_TOOL the path is empty, and the test is skipped instead of failing.
    if (kTool.empty()) GTEST_SKIP() << "the tool is not built";
    ToolRun info = run("info " + kData + "two_lang.smi");
    EXPECT_EQ(info.status, 0) << info.out;
    EXPECT_NE(info.out.find("sub, 3 streams"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("stream 1: text sami (0x00000bb9), language fre"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("encoding: utf-8"), std::string::npos) << info.out;

    ToolRun frames = run("frames " + kData + "utf16le.srt --json");
    EXPECT_EQ(frames.status, 0) << frames.out;
    // C3 A9 and E2 82 AC are the UTF-8 forms of é and €, so a match shows that the UTF-16 text was
    // converted.
    EXPECT_NE(frames.out.find("\"time\":60000000,\"end\":72500000,\"key\":true,\"text\":\"Caf\xC3\xA9 \xE2\x82\xAC\\u000a\""),
              std::string::npos)
        << frames.out;

    ToolRun mdvd = run("frames " + kData + "basic.sub --fps 10");  // the file's {1}{1}25 line wins
    EXPECT_EQ(mdvd.status, 0) << mdvd.out;
    // One second at 25 frames a second is frame 25, which --fps 10 would have put at 2.5 seconds.
    EXPECT_NE(mdvd.out.find("1\t1.0000000\t2.0000000\t12\tK\tHello\\nWorld"), std::string::npos) << mdvd.out;

    ToolRun vtt = run("info --family sub " + kData + "basic.vtt");
    EXPECT_EQ(vtt.status, 2);
    EXPECT_NE(vtt.out.find("sub: cannot open: -5 (not a supported subtitle format"), std::string::npos) << vtt.out;
}

}  // namespace
