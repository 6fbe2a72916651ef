// The keloff command as a person meets it: its outputs on the sample, and
// one clear line with a non-zero status for every file it cannot read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/keloff/md5.h"

namespace {

#ifdef KELOFF_TOOL
const std::string kTool = KELOFF_TOOL;
#else
const std::string kTool;
#endif
const std::string kSample = std::string(KELOFF_TEST_DATA) + "/sample.qcp";

struct Result {
    int status;
    std::string out, err;
};

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class Tool : public ::testing::Test {
protected:
    void SetUp() override {
        if (kTool.empty()) GTEST_SKIP() << "the tool is not built";
        char tmpl[] = "/tmp/keloff-tool-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    // Runs the tool with arguments (test-made, no quoting needed).
    Result run(const std::string &args) {
        std::string out = dir_ + "/out", err = dir_ + "/err";
        int rc = std::system((kTool + " " + args + " >" + out + " 2>" + err).c_str());
        return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(out), slurp(err)};
    }
    std::string file(const std::string &name, const std::string &bytes) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    std::string dir_;
};

size_t count(const std::string &s, const std::string &what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

TEST_F(Tool, InfoAndFramesOnTheSample) {
    Result info = run("info " + kSample);
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("qcp, 1 stream, duration 4.0000000 s"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("audio sqcp (0x70637173), 8000 Hz, 1 channel"), std::string::npos) << info.out;

    Result json = run("info --json " + kSample);
    EXPECT_EQ(json.status, 0);
    EXPECT_NE(json.out.find("\"family\":\"qcp\",\"duration\":40000000,\"streams\":[{\"index\":0,"
                            "\"kind\":\"audio\",\"codec\":\"sqcp\",\"codec_tag\":1885565299"),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"tags\":[],\"regions\":[],\"properties\":{},\"index_caps\":{\"seek\":true"), std::string::npos);

    Result frames = run("frames --json --hash " + kSample);
    EXPECT_EQ(frames.status, 0) << frames.err;
    EXPECT_EQ(count(frames.out, "\"md5\":"), 200u);
    EXPECT_NE(frames.out.find("{\"size\":4,\"time\":0,\"end\":200000,\"key\":true,\"md5\":"), std::string::npos);
    EXPECT_NE(frames.out.find("\"time\":39800000,\"end\":40000000"), std::string::npos);
    EXPECT_NE(frames.out.find("],\"end_code\":1}]}"), std::string::npos);

    Result plain = run("frames " + kSample);
    EXPECT_EQ(plain.status, 0);
    EXPECT_NE(plain.out.find("# 200 frames, ended with 1 (end of the packets)"), std::string::npos) << plain.out;
}

TEST_F(Tool, SeekPrintsTheTimeAndTheNextFrame) {
    Result r = run("seek " + kSample + " --stream 0 --time 1.5 --json");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"target\":15000000,\"mode\":0,\"code\":0,\"reached\":15000000,\"next\":{"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"time\":15000000"), std::string::npos);
    // The frame after a seek is the one frames reports at that time.
    Result all = run("frames --json --hash " + kSample);
    size_t at = all.out.find("\"time\":15000000,");
    ASSERT_NE(at, std::string::npos);
    std::string md5 = all.out.substr(all.out.find("\"md5\":\"", at) + 7, 32);
    EXPECT_NE(r.out.find(md5), std::string::npos);
}

// A failed seek is told in the words of the seek, not of frame reading.
TEST_F(Tool, SeekFailureSpeaksOfTheSeek) {
    Result r = run("seek " + std::string(KELOFF_TEST_DATA) + "/mp4/h264_aac.mp4 --stream 0 --time 1.0 --mode 1");
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("seek failed with -3 (no key frame found; the stream is at its end)"), std::string::npos)
        << r.err;
}

TEST_F(Tool, FailuresAreOneLineWithAStatus) {
    std::string garbage = file("garbage.qcp", std::string(100, 'x'));
    std::string empty = file("empty.bin", "");
    std::string mp4 = file("a.mp4", std::string("\0\0\0\x18" "ftypisom", 12));
    std::string avi = file("a.avi", std::string("RIFF\0\0\0\0AVI LIST", 16));
    struct Case {
        std::string args;
        int status;
        std::string message;
    } cases[] = {
        {"info " + dir_ + "/missing.qcp", 2, "missing.qcp: cannot open: No such file or directory"},
        {"info " + dir_, 2, "not a regular file"},
        {"info " + empty, 2, "empty.bin: empty file"},
        {"info --family qcp " + empty, 2, "empty.bin: qcp: cannot open: -5"},
        {"info " + garbage, 2, "garbage.qcp: qcp: cannot open: -5 (not a QCP file"},
        {"info " + mp4, 2, "a.mp4: mp4: cannot open: -2 (the box walk failed"},
        {"info " + avi, 2, "a.avi: avi: this family is not built yet"},
        {"index " + kSample + " --stream 0", 2, "qcp: this family exports no key-frame index"},
        {"frames " + kSample + " --stream 3", 2, "qcp: no stream 3"},
        {"info", 1, "keloff: no file given"},
        {"play " + kSample, 1, "unknown command 'play'"},
        {"seek " + kSample + " --stream 0", 1, "seek needs --time"},
        {"seek " + kSample + " --stream 0 --time -1", 1, "bad time '-1'"},
        {"info --family ogg " + kSample, 1, "unknown family 'ogg'"},
    };
    for (const Case &c : cases) {
        Result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
        if (c.status == 2) {
            EXPECT_EQ(count(r.err, "\n"), 1u) << c.args << "\n" << r.err;
        }
        EXPECT_TRUE(r.out.empty()) << c.args << "\n" << r.out;
    }
}

// A sample of 0 bytes is delivered as an empty frame and the read goes on:
// the tool must never hand the library a null buffer after the size query
// (that would be a size query again, and the sample would never be consumed).
TEST_F(Tool, EmptySampleEndsTheStreamNormally) {
    std::string bytes = slurp(std::string(KELOFF_TEST_DATA) + "/mp4/audio_only.m4a");
    size_t at = bytes.find("stsz");
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(bytes.substr(at + 4, 4), std::string(4, '\0'));  // version and flags
    ASSERT_EQ(bytes.substr(at + 8, 4), std::string(4, '\0'));  // sizes in a table
    bytes.replace(at + 16, 4, std::string(4, '\0'));           // the first sample's size
    std::string path = file("empty_sample.m4a", bytes);
    Result r = run("frames --json " + path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count(r.out, "\"size\":"), 45u);
    EXPECT_NE(r.out.find("\"frames\":[{\"size\":0,\"time\":0,"), std::string::npos) << r.out.substr(0, 400);
}

TEST(Md5, KnownDigests) {
    EXPECT_EQ(tool::md5_hex("", 0), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(tool::md5_hex("abc", 3), "900150983cd24fb0d6963f7d28e17f72");
    std::string long_text = "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
    EXPECT_EQ(tool::md5_hex(long_text.data(), long_text.size()), "57edf4a22be3c955ac49da2e2107b67a");
}

}  // namespace
