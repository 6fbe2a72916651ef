// The keloff command as a person meets it: its outputs on the sample, and
// one clear line with a non-zero status for every file it cannot read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cstdint>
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
    EXPECT_NE(info.out.find("audio qcelp (0x70637173), 8000 Hz, 1 channel"), std::string::npos) << info.out;

    Result json = run("info --json " + kSample);
    EXPECT_EQ(json.status, 0);
    EXPECT_NE(json.out.find("\"family\":\"qcp\",\"duration\":40000000,\"streams\":[{\"index\":0,"
                            "\"kind\":\"audio\",\"codec\":\"qcelp\",\"codec_tag\":1885565299"),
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
    std::string mkv = file("a.mkv", std::string("\x1A\x45\xDF\xA3", 4));
    std::string flv = file("a.flv", std::string("FLV\x01\x05\0\0\0\x09", 9));
    struct Case {
        std::string args;
        int status;
        std::string message;
    } cases[] = {
        {"info " + dir_ + "/missing.qcp", 2, "missing.qcp: cannot open: No such file or directory"},
        {"info " + dir_, 2, "not a regular file"},
        {"info " + empty, 2, "empty.bin: empty file"},
        {"info --family qcp " + empty, 2, "empty.bin: qcp: cannot open: -5"},
        // Text taken for QCP by its extension alone: said to be text, the code kept.
        {"info " + garbage, 2, "garbage.qcp: text, not a media file of a known format (as qcp: -5, not a QCP file"},
        {"info " + mp4, 2, "a.mp4: mp4: cannot open: -2 (the box walk failed"},
        {"info " + avi, 2, "a.avi: avi: cannot open: -6 (the chunk walk failed or found no movi list)"},
        {"info " + mkv, 2, "a.mkv: mkv: cannot open: -6 (not a Matroska file, or its header cannot be read)"},
        {"info " + flv, 2, "a.flv: flv: cannot open: -3 (not an FLV file"},
        {"index " + kSample + " --stream 0", 2, "qcp: no key-frame index for stream 0: every frame is a key frame"},
        {"frames " + kSample + " --stream 3", 2, "qcp: no stream 3"},
        {"info", 1, "keloff: no file given"},
        {"play " + kSample, 1, "unknown command 'play'"},
        {"seek " + kSample + " --stream 0", 1, "seek needs --time"},
        {"seek " + kSample + " --stream 0 --time -1", 1, "bad time '-1'"},
        {"info --family ogg " + kSample, 1, "unknown family 'ogg'"},
        // An audio track has no key-frame table: why, and the library's code
        // in the index's words.
        {"index " + std::string(KELOFF_TEST_DATA) + "/mp4/h264_aac.mp4 --stream 1", 2,
         "mp4: no key-frame index for stream 1: every frame is a key frame (audio); -2 (not a video track, or the "
         "track has no sync sample table)"},
        {"info --family mp4mux " + kSample, 2, "mp4mux: this family only writes"},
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

// A stream that fails part way is one line on standard error whether the
// output is JSON or text; the JSON itself still closes with the end code.
TEST_F(Tool, ReadFailureIsSaidInBothForms) {
    std::string bytes = slurp(std::string(KELOFF_TEST_DATA) + "/mp4/h264_aac.mp4");
    ASSERT_EQ(bytes.substr(4, 4), "ftyp");
    ASSERT_LT(bytes.find("moov"), bytes.find("mdat"));  // the tables survive the cut
    std::string cut = file("cut.mp4", bytes.substr(0, bytes.size() / 2));
    for (const std::string &form : {std::string(), std::string("--json ")}) {
        Result r = run("frames " + form + cut);
        EXPECT_EQ(r.status, 3) << form << r.err;
        EXPECT_NE(r.err.find("cut.mp4: mp4: stream 0: reading failed with -"), std::string::npos) << form << r.err;
        EXPECT_EQ(count(r.err, "\n"), count(r.err, "reading failed with")) << form << r.err;
        if (!form.empty()) {
            EXPECT_NE(r.out.find("\"end_code\":-"), std::string::npos) << r.out.substr(0, 300);
            EXPECT_EQ(r.out.substr(r.out.size() - 3), "]}\n");
        }
    }
    // remux meets the failure at a stream's first frame as well as later on.
    // The family's code for the H.264 sample cut short differs by form:
    // taken as stored it is a read of missing bytes (-1), converted to start
    // codes a failed read (-6).
    for (size_t size : {size_t(3000), bytes.size() / 2}) {
        std::string in = file("cut" + std::to_string(size) + ".mp4", bytes.substr(0, size));
        for (const char *form : {"", "--start-codes "}) {
            Result r = run("remux " + std::string(form) + in + " " + dir_ + "/out.mp4");
            EXPECT_EQ(r.status, 3) << size << r.err;
            const std::string code = *form ? "-6 (" : "-1 (";
            EXPECT_NE(r.err.find(": mp4: stream 0: reading failed with " + code), std::string::npos) << size << r.err;
        }
    }
}

// The output is created (truncated) before the input is read: remux must
// refuse an output that is the input, under its own name or another one.
TEST_F(Tool, RemuxLeavesItsInputAlone) {
    const std::string original = slurp(std::string(KELOFF_TEST_DATA) + "/mp4/h264_aac.mp4");
    std::string in = file("in.mp4", original);
    ASSERT_EQ(symlink(in.c_str(), (dir_ + "/link.mp4").c_str()), 0);
    for (const std::string &out : {in, dir_ + "/link.mp4", dir_ + "/./in.mp4"}) {
        Result r = run("remux " + in + " " + out);
        EXPECT_EQ(r.status, 2) << out;
        EXPECT_NE(r.err.find("in.mp4: remux: " + out + " is the input file; nothing written"), std::string::npos)
            << r.err;
        EXPECT_EQ(count(r.err, "\n"), 1u) << r.err;
        EXPECT_EQ(slurp(in), original) << out;
    }
    Result ok = run("remux " + in + " " + dir_ + "/out.mp4");
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(slurp(in), original);
    // The finished file has a new file's mode, not its temporary's 0600.
    const mode_t mask = umask(0);
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/out.mp4").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// A write that fails leaves OUT as it was and no temporary file behind; the
// failure is remux's status 3, also when it comes while the file is being
// finished (the last chunks, "moov"), which was once taken for success.
// The writes fail past a file size limit (512-byte blocks; SIGXFSZ ignored,
// so the write returns EFBIG).
TEST_F(Tool, RemuxWriteFailure) {
    const std::string in = std::string(KELOFF_TEST_DATA) + "/mp4/h264_aac.mp4";
    Result whole = run("remux " + in + " " + dir_ + "/whole.mp4");
    ASSERT_EQ(whole.status, 0) << whole.err;
    const size_t size = slurp(dir_ + "/whole.mp4").size();
    std::remove((dir_ + "/whole.mp4").c_str());
    const std::string out = file("out.mp4", "what was here");
    // The small file's media is all written while it is finished: the limit
    // falls in the headers' block, in the media, in "moov" (its last block).
    for (int blocks : {1, 8, int((size - 1) / 512)}) {
        std::string cmd = "ulimit -f " + std::to_string(blocks) + "; trap '' XFSZ; " + kTool + " remux " + in + " " + out;
        int rc = std::system(("sh -c \"" + cmd + "\" >" + dir_ + "/o 2>" + dir_ + "/e").c_str());
        const std::string err = slurp(dir_ + "/e");
        EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 3) << blocks << " " << rc << err;
        EXPECT_NE(err.find("mp4mux: finishing the file failed with -6 (writing the output file failed)"), std::string::npos)
            << blocks << err;
        EXPECT_NE(err.find("remux: nothing written to " + out), std::string::npos) << blocks << err;
        EXPECT_EQ(slurp(out), "what was here") << blocks;
        size_t temporaries = 0;
        if (DIR *d = opendir(dir_.c_str())) {
            while (const dirent *e = readdir(d)) temporaries += std::string(e->d_name).find(".keloff-") != std::string::npos;
            closedir(d);
        }
        EXPECT_EQ(temporaries, 0u) << blocks;
    }
}

// H.264 from MP4 goes from the door to the muxer as stored (4-byte NAL
// lengths, nothing converted either way): the same file as through start
// codes, for plain and fragmented files, B-frames and negative offsets, and
// for containers that keep start codes (where the door refuses the form).
TEST_F(Tool, RemuxAsStoredWritesTheSameFile) {
    for (const char *name : {"mp4/h264_aac.mp4", "mp4/h264_bframes.mp4", "mp4/h264_negcts.mp4", "mp4/h264_vfr.mp4",
                             "frag/dash.mp4", "frag/frag_bframes.mp4", "frag/moov_frag.mp4", "frag/piff.mp4",
                             "avi/h264_aac.avi", "mkv/h264_aac.mkv", "flv/h264_aac.flv"}) {
        const std::string in = std::string(KELOFF_TEST_DATA) + "/" + name;
        Result stored = run("remux " + in + " " + dir_ + "/stored.mp4");
        ASSERT_EQ(stored.status, 0) << name << stored.err;
        Result start_codes = run("remux --start-codes " + in + " " + dir_ + "/start_codes.mp4");
        ASSERT_EQ(start_codes.status, 0) << name << start_codes.err;
        const std::string a = slurp(dir_ + "/stored.mp4"), b = slurp(dir_ + "/start_codes.mp4");
        EXPECT_GT(a.size(), 1000u) << name;
        EXPECT_TRUE(a == b) << name << ": " << a.size() << " and " << b.size() << " bytes";
        EXPECT_EQ(stored.err, start_codes.err) << name;
    }
}

// Composition times: `frames` gives each frame's "pts" (the prober's,
// from the ".pts" lines beside the fixture: timescale 12800) where the
// container has offsets, and `remux` carries them, so the written file's
// frames have the same decode and presentation times.
TEST_F(Tool, CompositionTimesInFramesAndRemux) {
    auto times = [](const std::string &json) {
        std::vector<std::pair<int64_t, int64_t>> out;  // time, pts
        for (size_t at = json.find("\"time\":"); at != std::string::npos; at = json.find("\"time\":", at + 1)) {
            size_t p = json.find(",\"pts\":", at);
            size_t close = json.find('}', at);
            if (p == std::string::npos || p > close) continue;
            out.push_back({std::stoll(json.substr(at + 7)), std::stoll(json.substr(p + 7))});
        }
        return out;
    };
    for (const char *name : {"mp4/h264_bframes.mp4", "frag/frag_bframes.mp4", "mp4/h264_negcts.mp4"}) {
        const std::string src = std::string(KELOFF_TEST_DATA) + "/" + name;
        Result a = run("frames --json --stream 0 " + src);
        ASSERT_EQ(a.status, 0) << name << a.err;
        const auto got = times(a.out);
        std::vector<std::pair<int64_t, int64_t>> want;
        // The prober moves decode times back by the largest negative
        // offset (h264_negcts.mp4): decode times from the first.
        std::istringstream pts(slurp(src + ".pts"));
        int64_t dts0 = INT64_MIN;
        for (std::string line; std::getline(pts, line);) {
            const size_t comma = line.find(',');
            if (comma == std::string::npos) continue;
            const int64_t dts = std::stoll(line.substr(comma + 1));
            if (dts0 == INT64_MIN) dts0 = dts;
            want.push_back({(dts - dts0) * 10000000 / 12800, std::stoll(line) * 10000000 / 12800});
        }
        ASSERT_GT(want.size(), 20u) << name;
        EXPECT_EQ(got, want) << name;
        // The human form has the column too.
        Result plain = run("frames --stream 0 " + src);
        EXPECT_NE(plain.out.find("#\ttime\tpts\tend\tsize\tkey\n0\t0.0000000\t" + std::string(want[0].second ? "0.0800000" : "0.0000000") + "\t"),
                  std::string::npos)
            << plain.out;
        const std::string out = dir_ + "/bframes.mp4";
        Result r = run("remux " + src + " " + out);
        ASSERT_EQ(r.status, 0) << name << r.err;
        Result b = run("frames --json --stream 0 " + out);
        EXPECT_EQ(times(b.out), want) << name;
    }
    // Without offsets there is no "pts" at all.
    Result none = run("frames --json " + std::string(KELOFF_TEST_DATA) + "/mp4/h264_aac.mp4");
    EXPECT_EQ(none.out.find("\"pts\""), std::string::npos);
}

// What info says of MP4 files beyond the codecs, one case a row: frame
// counts and the fragment kind of a file with samples in "moov" and in
// fragments, the encryption scheme and key ID, the edit list's start, and
// files that open with nothing to read (exit 4, one line saying what the
// file is).
TEST_F(Tool, Mp4FactsInInfo) {
    const std::string data = KELOFF_TEST_DATA;
    const std::string iso5 = slurp(data + "/frag/iso5.mp4");
    const size_t moof = iso5.find("moof") - 4;
    const std::string init = file("init.mp4", iso5.substr(0, moof));
    const std::string segment = file("segment.m4s", iso5.substr(moof));
    struct Case {
        std::string args;
        int status;
        std::string out, err;
    } cases[] = {
        {"info " + data + "/frag/moov_frag.mp4", 0, "25 fps, 75 frames\n", ""},
        {"info " + data + "/frag/moov_frag.mp4", 0, "32 kb/s, 131 frames\n", ""},
        {"info " + data + "/frag/moov_frag.mp4", 0, "fragment_kind: dash\n", ""},
        {"info --json " + data + "/frag/moov_frag.mp4", 0, "\"frame_count\":131,", ""},
        {"info " + data + "/mp4/cenc_plain.mp4", 0, ", encrypted (cenc, key ID 0123456789abcdef0123456789abcdef)\n", ""},
        {"info --json " + data + "/mp4/cenc_plain.mp4", 0,
         "\"encrypted\":true,\"encryption_scheme\":\"cenc\",\"key_id\":\"0123456789abcdef0123456789abcdef\"", ""},
        {"info " + data + "/mp4/h264_aac.mp4", 0, "    presentation starts at media time 0.0232199 s\n", ""},
        {"info --json " + data + "/mp4/h264_aac.mp4", 0, "\"media_start\":232199,", ""},
        {"info " + init, 4, "init.mp4: mp4, 0 streams",
         "init.mp4: mp4: no stream to read: an initialization segment: a movie header whose tracks have no samples"},
        {"frames " + init, 4, "", "init.mp4: mp4: no stream to read: an initialization segment"},
        {"frames --json " + segment, 4, "",
         "segment.m4s: mp4: no stream to read: a media segment: fragments without the movie header"},
    };
    for (const Case &c : cases) {
        Result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << c.args << "\n" << r.out;
        if (c.err.empty()) {
            EXPECT_TRUE(r.err.empty()) << c.args << "\n" << r.err;
        } else {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << "\n" << r.err;
            EXPECT_EQ(count(r.err, "\n"), 1u) << c.args << "\n" << r.err;
        }
    }
}

// Tag texts come from the file: control characters, quotes, backslashes and
// bytes that are not UTF-8 must still give one valid JSON string.
TEST_F(Tool, OddTagTextsStayValidJson) {
    const std::string tagged = slurp(std::string(KELOFF_TEST_DATA) + "/flac/tagged.flac");
    const size_t at = tagged.find("=Song");  // the title's four bytes follow
    ASSERT_NE(at, std::string::npos);
    struct Case {
        std::string bytes, json;
    } cases[] = {
        {std::string("\x01\n\t\x1f", 4), "\\u0001\\u000a\\u0009\\u001f"},
        {"\"\\\"\\", "\\\"\\\\\\\"\\\\"},
        {"\xff\xfe\xc0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // never UTF-8, overlong NUL
        {"a\xc3\xa9\xe2", "a\xC3\xA9\xEF\xBF\xBD"},                                  // a sequence cut short
        {"\xed\xa0\x80z", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"},                  // a UTF-16 surrogate
    };
    int n = 0;
    for (const Case &c : cases) {
        ASSERT_EQ(c.bytes.size(), 4u);
        std::string bytes = tagged;
        bytes.replace(at + 1, 4, c.bytes);
        std::string path = file("odd" + std::to_string(n++) + ".flac", bytes);
        Result r = run("info --json " + path);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("{\"name\":\"title\",\"text\":\"" + c.json + "\"}"), std::string::npos) << r.out;
    }
}

// Every family the tool reads, forced onto every other family's files, on
// empty and cut files: it exits 0, 2 or (a read failing part way) 3, never
// by a signal, and each failure to open is one line naming the family.
TEST_F(Tool, WrongKindAndTruncatedFiles) {
    const std::string data = KELOFF_TEST_DATA;
    const std::vector<std::string> inputs = {data + "/sample.qcp", data + "/mp4/h264_aac.mp4",
                                             data + "/frag/dash.mp4", data + "/aac/id3v2.aac",
                                             data + "/flac/tagged.flac", data + "/mkv/subs.mkv"};
    std::vector<std::string> files;
    for (const std::string &in : inputs) {
        const std::string bytes = slurp(in);
        for (size_t cut : {size_t(0), size_t(1), size_t(12), size_t(100), bytes.size() / 3, bytes.size() - 1})
            files.push_back(file("cut" + std::to_string(files.size()), bytes.substr(0, cut)));
        files.push_back(in);
    }
    for (const char *family : {"qcp", "mp4", "aac", "flac", "mkv"}) {
        for (const std::string &f : files) {
            for (const char *command : {"info --json", "frames --json --hash", "seek --stream 0 --time 0.3"}) {
                const std::string args = std::string(command) + " --family " + family + " " + f;
                Result r = run(args);
                ASSERT_GE(r.status, 0) << args << " did not exit";
                EXPECT_LE(r.status, 3) << args;
                if (r.status == 0) {
                    EXPECT_TRUE(r.err.empty()) << args << "\n" << r.err;
                }
                if (r.status == 2) {
                    EXPECT_EQ(count(r.err, "\n"), 1u) << args << "\n" << r.err;
                    EXPECT_NE(r.err.find(std::string(": ") + family + ": "), std::string::npos) << args << r.err;
                }
                if (r.status == 3) {
                    EXPECT_FALSE(r.err.empty()) << args;
                }
            }
        }
    }
}

// The file I/O record reads through a 64 KiB buffer per handle: on these
// files (each smaller than the buffer) every read(2) of the media file comes
// right after its open or a move outside the buffer, and no handle fetches
// a byte twice, not even after it met the end of the file.
TEST_F(Tool, ReadsAreBuffered) {
    if (std::system("strace -o /dev/null true >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace cannot run here";
    const std::string data = KELOFF_TEST_DATA;
    for (const std::string name :
         {"sample.qcp", "mp4/h264_aac.mp4", "frag/dash.mp4", "aac/lc_stereo_44k.aac", "flac/stereo_16bit.flac"}) {
        const std::string bytes = slurp(data + "/" + name);
        ASSERT_LT(bytes.size(), 65536u) << name;
        const std::string path = file(name.substr(name.find('/') + 1), bytes);
        const std::string log = dir_ + "/strace";
        // -y names each descriptor's file: the media file's calls are told
        // from the loader's.
        // LeakSanitizer cannot run under ptrace; leaks are every other run's
        // business, this one counts reads.
        int rc = std::system(("ASAN_OPTIONS=detect_leaks=0 strace -f -qq -y -e trace=openat,read,lseek -e signal=none -o " + log + " " + kTool +
                              " frames --json --hash " + path + " >/dev/null 2>&1").c_str());
        ASSERT_EQ(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, 0) << name;
        size_t opens = 0, lseeks = 0, reads = 0, fetched = 0;
        std::istringstream lines(slurp(log));
        const std::string fd_of_path = "<" + path + ">, ";
        for (std::string line; std::getline(lines, line);) {
            if (line.find("\"" + path + "\", O_RDONLY") != std::string::npos) ++opens;
            if (line.find(fd_of_path) == std::string::npos) continue;
            if (line.find(" lseek(") != std::string::npos) ++lseeks;
            if (line.find(" read(") == std::string::npos) continue;
            long got = std::strtol(line.c_str() + line.rfind("= ") + 2, nullptr, 10);
            if (got > 0) ++reads, fetched += size_t(got);
        }
        ASSERT_GT(opens, 0u) << name;
        EXPECT_LE(reads, opens + lseeks) << name << ": " << reads << " reads, " << opens << " opens, " << lseeks
                                         << " moves";
        EXPECT_LE(fetched, opens * bytes.size()) << name << ": " << fetched << " bytes over " << opens << " handles";
    }
}

// Every media fixture of every family that reads.
std::vector<std::string> fixtures() {
    const std::string data = KELOFF_TEST_DATA;
    std::vector<std::string> out = {data + "/sample.qcp"};
    for (const char *dir : {"mp4", "frag", "avi", "mkv", "flv", "asf", "rm", "aac", "flac", "sub"}) {
        DIR *d = opendir((data + "/" + dir).c_str());
        if (!d) continue;
        while (dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            const size_t dot = name.rfind('.');
            const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
            if (name[0] == '.' || ext == ".probe" || ext == ".sh" || ext == ".py" || ext == ".index" || ext == ".json" || ext == ".log" || ext == ".pts" || ext == ".csv" ||
                ext.empty())
                continue;
            out.push_back(data + "/" + dir + "/" + name);
        }
        closedir(d);
    }
    return out;
}

// The value of "key":<value> in each JSON object that starts with `start`.
std::vector<std::string> field_per(const std::string &json, const std::string &start, const std::string &key) {
    std::vector<std::string> out;
    for (size_t at = json.find(start); at != std::string::npos; at = json.find(start, at + 1)) {
        const size_t next = json.find(start, at + 1);
        const size_t k = json.find("\"" + key + "\":", at);
        if (k == std::string::npos || (next != std::string::npos && k > next)) {
            out.push_back("");
            continue;
        }
        size_t v = k + key.size() + 3;
        size_t e = json.find_first_of(",}", v);
        out.push_back(json.substr(v, e - v));
    }
    return out;
}

// Every command over every fixture: each succeeds, frames lists as many
// frames as info counts, and index agrees with info on which streams have a
// key-frame table (the others get one line saying why).
TEST_F(Tool, EveryCommandOnEveryFixture) {
    const auto files = fixtures();
    ASSERT_GT(files.size(), 30u);
    // Fixtures kept to show a refusal: one clear line, as every failure.
    const std::vector<std::string> refused = {"/sub/utf32.srt", "/sub/basic.vtt"};
    for (const std::string &f : files) {
        Result info = run("info --json " + f);
        if (std::any_of(refused.begin(), refused.end(),
                        [&](const std::string &r) { return f.size() > r.size() && f.compare(f.size() - r.size(), r.size(), r) == 0; })) {
            EXPECT_EQ(info.status, 2) << f;
            EXPECT_EQ(count(info.err, "\n"), 1u) << f << "\n" << info.err;
            continue;
        }
        ASSERT_EQ(info.status, 0) << f << "\n" << info.err;
        EXPECT_TRUE(info.err.empty()) << f << "\n" << info.err;
        EXPECT_EQ(info.out.find("\"\""), std::string::npos) << f << ": an empty value\n" << info.out;
        const auto keys = field_per(info.out, "{\"index\":", "key_frames");
        const auto counts = field_per(info.out, "{\"index\":", "frame_count");
        ASSERT_FALSE(keys.empty()) << f;
        Result frames = run("frames --json " + f);
        ASSERT_EQ(frames.status, 0) << f << "\n" << frames.err;
        for (size_t s = 0; s < keys.size(); ++s) {
            const std::string n = std::to_string(s);
            if (!counts[s].empty()) {
                // A damaged file may deliver fewer frames than its header counts.
                Result one = run("frames --json --stream " + n + " " + f);
                const size_t got = count(one.out, "{\"size\":");
                if (f.find("damaged") != std::string::npos || f.find("header_only") != std::string::npos) {
                    EXPECT_LE(got, std::stoul(counts[s])) << f << " stream " << s;
                } else {
                    EXPECT_EQ(std::to_string(got), counts[s]) << f << " stream " << s;
                }
            }
            Result index = run("index --json " + f + " --stream " + n);
            if (keys[s] == "\"table\"") {
                EXPECT_EQ(index.status, 0) << f << " stream " << s << "\n" << index.err;
                EXPECT_NE(index.out.find("\"entries\":[{"), std::string::npos) << f << " stream " << s;
            } else {
                EXPECT_EQ(index.status, 2) << f << " stream " << s << " (" << keys[s] << ")";
                EXPECT_EQ(count(index.err, "\n"), 1u) << f << "\n" << index.err;
                EXPECT_NE(index.err.find("no key-frame index for stream " + n + ": "), std::string::npos) << index.err;
            }
            Result seek = run("seek --json " + f + " --stream " + n + " --time 0");
            EXPECT_EQ(seek.status, 0) << f << " stream " << s << "\n" << seek.err;
        }
        Result remux = run("remux --drop-unsupported " + f + " " + dir_ + "/out.mp4");
        EXPECT_TRUE(remux.status == 0 || (remux.status == 2 && remux.err.find("nothing written") != std::string::npos))
            << f << "\n" << remux.err;
        if (remux.status == 0) {
            Result again = run("info " + dir_ + "/out.mp4");
            EXPECT_EQ(again.status, 0) << f << "\n" << again.err;
        }
    }
}

// What goes wrong, said in the user's terms with a status, one line each.
TEST_F(Tool, ErrorsInTheUsersTerms) {
    const std::string data = KELOFF_TEST_DATA;
    const std::string mp4 = slurp(data + "/mp4/h264_aac.mp4");
    const std::string empty = file("empty.mp4", "");
    const std::string text = file("notes.srt", "just some notes,\nnot subtitles at all\n");
    const std::string binary = file("noise.bin", std::string("\x01\x02\x03\x04\xfe\xff\x00\x10", 8));
    const std::string cut = file("cut.mp4", mp4.substr(0, 1000));  // inside "moov"
    const std::string renamed = file("song.mp4", slurp(data + "/flac/tagged.flac"));
    const std::string in = file("in.mp4", mp4);
    struct Case {
        std::string args;
        int status;
        std::string message;
    } cases[] = {
        {"info " + empty, 2, "empty.mp4: empty file"},
        {"info --family mp4 " + empty, 2, "empty.mp4: mp4: cannot open: -2 ("},  // the library's code stays
        {"info --family mp4 " + empty, 2, "; the file is empty"},
        {"info " + text, 2, "notes.srt: text, not a media file of a known format"},
        {"info " + binary, 2, "noise.bin: not a known media format"},
        // Cut inside "moov": not opened from what is left (a track or its
        // tables would be missing), and the line says where it is cut.
        {"info " + cut, 2, "cut.mp4: mp4: cannot open: -2 ("},
        {"info " + cut, 2, "; the file is truncated: box \"moov\" at offset "},
        {"info " + dir_, 2, "not a regular file"},
        {"info " + dir_ + "/missing.mp4", 2, "missing.mp4: cannot open: No such file or directory"},
        {"remux " + in + " " + in, 2, "in.mp4: remux: " + in + " is the input file; nothing written"},
        {"info", 1, "keloff: no file given; see keloff help info"},
        {"seek " + in + " --stream 0 --time 1:75", 1, "bad time '1:75'"},
        {"info --bogus " + in, 1, "unknown option '--bogus'; see keloff help info"},
        {"frobnicate " + in, 1, "unknown command 'frobnicate'; see keloff help\n"},
    };
    for (const Case &c : cases) {
        Result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_EQ(count(r.err, "\n"), 1u) << c.args << "\n" << r.err;
        if (c.status != 3) {
            EXPECT_TRUE(r.out.empty()) << c.args << "\n" << r.out;
        }
    }
    // A file named for another format is read for what it is.
    Result r = run("info " + renamed);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("song.mp4: flac, 1 stream"), std::string::npos) << r.out;
}

TEST_F(Tool, HelpVersionAndTimes) {
    Result version = run("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("keloff 0.", 0), 0u) << version.out;
    for (const std::string &args : {std::string("help seek"), std::string("seek --help")}) {
        Result r = run(args);
        EXPECT_EQ(r.status, 0) << args;
        EXPECT_EQ(r.out.rfind("usage: keloff seek FILE", 0), 0u) << args << "\n" << r.out;
        EXPECT_EQ(r.out.find("keloff info"), std::string::npos) << args << ": only that command";
    }
    struct Case {
        const char *time;
        const char *target;
    } cases[] = {{"1.5", "15000000"}, {"0:01.5", "15000000"}, {"00:00:01.500", "15000000"},
                 {"2", "20000000"},   {"0:02", "20000000"},   {"0.0000001", "1"}};
    for (const Case &c : cases) {
        Result r = run("seek --json " + kSample + " --stream 0 --time " + c.time);
        EXPECT_EQ(r.status, 0) << c.time << r.err;
        EXPECT_NE(r.out.find(std::string("\"target\":") + c.target + ","), std::string::npos) << c.time << r.out;
    }
}

// "-" reads standard input, for every family (through a copy the tool
// removes again): the same frames as from the file itself.
TEST_F(Tool, StandardInput) {
    const std::string data = KELOFF_TEST_DATA;
    for (const char *name : {"/mp4/h264_aac.mp4", "/flac/tagged.flac", "/asf/wmv2_wmav2.wmv"}) {
        Result direct = run("frames --json --hash " + data + name);
        Result piped = run("frames --json --hash - < " + data + name);
        EXPECT_EQ(piped.status, 0) << name << piped.err;
        ASSERT_NE(piped.out.find("\"file\":\"-\","), std::string::npos) << name;
        EXPECT_EQ(piped.out.substr(piped.out.find("\"family\"")), direct.out.substr(direct.out.find("\"family\"")))
            << name;
    }
    Result empty = run("info - < /dev/null");
    EXPECT_EQ(empty.status, 2);
    EXPECT_NE(empty.err.find("keloff: -: empty file"), std::string::npos) << empty.err;
}

TEST(Md5, KnownDigests) {
    EXPECT_EQ(tool::md5_hex("", 0), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(tool::md5_hex("abc", 3), "900150983cd24fb0d6963f7d28e17f72");
    std::string long_text = "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
    EXPECT_EQ(tool::md5_hex(long_text.data(), long_text.size()), "57edf4a22be3c955ac49da2e2107b67a");
}

}  // namespace
