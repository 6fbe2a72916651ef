// keloff on Matroska files: info with tags and regions, seeking by the
// crawl, the index.
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>
#include <string>

namespace {

#ifdef KELOFF_TOOL
// Runs the tool through the shell and returns all it printed, with stderr folded into stdout so
// error messages show up in the failure output. The exit status is dropped, so tests judge the
// text alone. If popen fails the result is empty, and the substring checks then fail.
std::string run(const std::string &args) {
    std::string out;
    FILE *p = popen((std::string(KELOFF_TOOL) + " " + args + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

const std::string kData = std::string(KELOFF_TEST_DATA) + "/mkv/";

TEST(Tool, InfoSeekAndIndex) {
    std::string info = run("info " + kData + "subs.mkv");
    EXPECT_NE(info.find("mkv, 4 streams"), std::string::npos) << info;
    EXPECT_NE(info.find("tag title: Segment title"), std::string::npos) << info;
    // Taken from the low byte up, 0x53 0x41 0x53 0x53 spell the name.
    EXPECT_NE(info.find("text ass (0x53534153)"), std::string::npos) << info;  // "SASS"
    EXPECT_NE(info.find("region index"), std::string::npos) << info;
    std::string seek = run("seek " + kData + "nocues.mkv --stream 0 --time 0.5");
    EXPECT_NE(seek.find("reached 0.4230000 s"), std::string::npos) << seek;
    std::string index = run("index " + kData + "h264_aac.mkv --stream 0");
    EXPECT_NE(index.find("3 key frames"), std::string::npos) << index;
}

TEST(Tool, RemuxTakesMatroska) {
    // The process id keeps test processes running at the same time from writing to one another's
    // file.
    std::string out = ::testing::TempDir() + "keloff-mkv-remux-" + std::to_string(getpid()) + ".mp4";
    std::string r = run("remux " + kData + "h264_aac.mkv " + out);
    EXPECT_NE(r.find("70 frames in 2 tracks"), std::string::npos) << r;
    std::string info = run("info " + out);
    EXPECT_NE(info.find("2 streams"), std::string::npos) << info;
    std::remove(out.c_str());
}

// A B-frame stream keeps its presentation times through the remux: the
// written file's frames have the source's times and pts.
TEST(Tool, RemuxKeepsPresentationTimes) {
    std::string out = ::testing::TempDir() + "keloff-mkv-bframes-" + std::to_string(getpid()) + ".mp4";
    std::string r = run("remux " + kData + "h264_bframes.mkv " + out);
    ASSERT_NE(r.find("frames in 2 tracks"), std::string::npos) << r;
    auto columns = [](const std::string &listing) {  // "#", time and pts of each frame line
        std::string rows;
        size_t at = listing.find("#\ttime\tpts");
        if (at == std::string::npos) return rows;
        // Here at sits on the newline before the next row, first the one ending the header. A
        // final newline with nothing after it ends the loop.
        for (at = listing.find('\n', at); at != std::string::npos && at + 1 < listing.size();) {
            size_t end = listing.find('\n', at + 1);
            std::string line = listing.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
            // Finds the third tab: in "0\t0.000\t0\tkey" the tabs are at 1, 7 and 9, so
            // "0\t0.000\t0" is kept. With just two tabs this is npos and the whole line stays.
            size_t third = line.find('\t', line.find('\t', line.find('\t') + 1) + 1);
            rows += line.substr(0, third) + "\n";
            at = end;
        }
        return rows;
    };
    const std::string source = columns(run("frames " + kData + "h264_bframes.mkv --stream 0"));
    // Without this, two listings that both lack the header would compare equal as empty strings.
    EXPECT_GT(source.size(), 200u);
    EXPECT_EQ(columns(run("frames " + out + " --stream 0")), source);
    std::remove(out.c_str());
}
#endif

}  // namespace
