// The fixtures against what the reference prober reported for them. The
// prober gives each cue's own start and duration and its text without the
// last line break and with LF line breaks; we deliver a display-change list
// (empty entries in gaps; a cue is shown until the next entry starts) and
// keep the file's line breaks. SubRip and MPSub texts are compared by MD5;
// for the formats whose packets the prober gives as raw markup (MicroDVD,
// SubViewer, SAMI, ASS) times are compared and texts are checked in
// sub_test.cpp. The prober merges SAMI classes into one stream, so the ends
// of the cues of a file with several classes are not compared. styles.ass is
// not compared: the prober takes a Dialogue line of the [Fonts] section and
// skips one that starts with a space; we do the opposite (sub_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/sub/sub_fixture.h"
#include "tests/support/probe.h"
#include "tools/keloff/md5.h"

namespace {

std::string prober_form(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

struct OracleCase {
    const char *file;
    uint32_t format;
    bool compare_text;
    bool own_end;  // entries carry their own end (ASS) instead of the next start
};

class SubOracle : public ::testing::TestWithParam<OracleCase> {};

TEST_P(SubOracle, CuesMatchTheReferenceProber) {
    const OracleCase &oc = GetParam();
    const kt::Probe probe = kt::read_probe(std::string("sub/") + oc.file + ".probe");
    ASSERT_TRUE(probe.ok()) << probe.error;
    const kt::ProbeStream &ps = probe.streams.at(0);
    uint32_t hint_bits = 0;
    kt::SubFile f(kt::read_data_file(std::string("sub/") + oc.file), &hint_bits);
    ASSERT_NE(f.h, nullptr) << f.err;
    EXPECT_EQ(f.err, 0);
    EXPECT_EQ(f.info.format, oc.format);
    // Every stream's non-empty cues, merged in time order, are the prober's packets.
    std::vector<kt::SubCue> got;
    for (uint32_t s = 0; s < f.info.streams; ++s)
        for (const kt::SubCue &c : kt::read_all(f.h, s))
            if (!prober_form(c.text).empty()) got.push_back(c);
    std::stable_sort(got.begin(), got.end(), [](auto &a, auto &b) { return a.start < b.start; });
    const std::vector<kt::ProbePacket> &want = ps.packets;
    auto hns = [&](int64_t ticks) { return uint64_t(ticks * 10000000 / ps.tb_den * ps.tb_num); };
    // The prober gives one packet per SYNC; classes under one SYNC are a cue
    // in each of their streams here, so only as many cues of a start time
    // as it has packets of that time are compared.
    if (f.info.streams > 1) {
        std::vector<kt::SubCue> kept;
        for (const kt::SubCue &c : got) {
            size_t packets = size_t(std::count_if(want.begin(), want.end(), [&](auto &p) { return hns(p.dts) == c.start; }));
            size_t have = size_t(std::count_if(kept.begin(), kept.end(), [&](auto &k) { return k.start == c.start; }));
            if (have < packets) kept.push_back(c);
        }
        got = kept;
    }
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].start, hns(want[i].dts)) << oc.file << " cue " << i;
        if (want[i].duration > 0 && f.info.streams == 1) {
            uint64_t own = hns(want[i].dts + want[i].duration);
            uint64_t next = i + 1 < want.size() ? hns(want[i + 1].dts) : own;
            uint64_t expect = oc.own_end ? own : std::min(own, std::max(next, got[i].start));
            EXPECT_EQ(got[i].end, expect) << oc.file << " cue " << i;
        }
        if (oc.compare_text) {
            std::string t = prober_form(got[i].text);
            EXPECT_EQ(tool::md5_hex(t.data(), t.size()), want[i].md5) << oc.file << " cue " << i << ": " << t;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, SubOracle,
    ::testing::Values(OracleCase{"basic.srt", SSUB_FMT_SUBRIP, true, false},
                      OracleCase{"bom_utf8.srt", SSUB_FMT_SUBRIP, true, false},
                      OracleCase{"utf16le.srt", SSUB_FMT_SUBRIP, true, false},
                      OracleCase{"utf16be.srt", SSUB_FMT_SUBRIP, true, false},
                      OracleCase{"cp1252.srt", SSUB_FMT_SUBRIP, true, false},
                      OracleCase{"cp1250.srt", SSUB_FMT_SUBRIP, true, false},
                      OracleCase{"cp1251.srt", SSUB_FMT_SUBRIP, true, false},
                      OracleCase{"lf.srt", SSUB_FMT_SUBRIP, true, false},
                      OracleCase{"overlap.srt", SSUB_FMT_SUBRIP, true, false},
                      OracleCase{"basic.mpsub", SSUB_FMT_MPSUB, true, false},
                      OracleCase{"basic.sub", SSUB_FMT_MICRODVD, false, false},
                      OracleCase{"basic.subviewer", SSUB_FMT_SUBVIEWER, false, false},
                      OracleCase{"basic.smi", SSUB_FMT_SAMI, false, false},
                      OracleCase{"two_lang.smi", SSUB_FMT_SAMI, false, false},
                      OracleCase{"two_class.smi", SSUB_FMT_SAMI, false, false},
                      OracleCase{"basic.ass", SSUB_FMT_SSA, false, true}),
    [](const auto &info) {
        std::string n = info.param.file;
        for (char &c : n)
            if (c == '.') c = '_';
        return n;
    });

}  // namespace
