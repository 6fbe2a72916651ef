// The library's view of the Matroska/WebM fixtures against the reference
// prober's (.probe beside each file): streams, configuration bytes, every
// frame's size, MD5 and time.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "keloff_mkv.h"
#include "tests/support/memio.h"
#include "tests/support/probe.h"
#include "tools/keloff/md5.h"

namespace {

struct Frame {
    std::vector<uint8_t> data;
    uint64_t pts = 0, end = 0;
    int32_t key = -1;
};

// Reads every frame of a track through the size query, then the frame.
std::vector<Frame> read_all(void *s, int *last = nullptr) {
    std::vector<Frame> out;
    for (int guard = 0; guard < 100000; ++guard) {
        uint32_t need = 0;
        uint64_t t = 0, e = 0;
        int rc = smkvds_get_frm(s, nullptr, 0, &need, &t, &e);
        if (rc != 0) {
            if (last) *last = rc;
            break;
        }
        Frame f;
        f.data.resize(need ? need : 1);  // never a null buffer: that is the size query
        uint32_t len = 0;
        uint64_t t2 = 0, e2 = 0;
        rc = smkvds_get_frm(s, f.data.data(), need, &len, &t2, &e2);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(len, need);
        f.data.resize(len);
        EXPECT_EQ(t, t2);
        f.pts = t2;
        f.end = e2;
        EXPECT_EQ(smkvds_get_frm_key(s, &f.key), 0);
        out.push_back(std::move(f));
    }
    return out;
}

// Start codes back to 4-byte lengths, as the file stores the frame.
std::vector<uint8_t> to_length_prefixed(const std::vector<uint8_t> &f) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 4 <= f.size(); ++i)
        if (f[i] == 0 && f[i + 1] == 0 && f[i + 2] == 0 && f[i + 3] == 1) starts.push_back(i);
    std::vector<uint8_t> out(f);
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] : f.size();
        uint32_t n = uint32_t(end - starts[k] - 4);
        for (int b = 0; b < 4; ++b) out[starts[k] + b] = uint8_t(n >> (24 - 8 * b));
    }
    return out;
}

struct Case {
    const char *file;
    uint32_t tracks;
    bool nal;  // video frames come as start codes
};

const Case kCases[] = {
    {"h264_aac.mkv", 2, true},         {"h264_aac_mkvmerge.mkv", 2, true}, {"nolacing.mkv", 2, true},
    {"nocues.mkv", 2, true},           {"stripped.mkv", 2, true},          {"hevc.mkv", 1, true},
    {"vp8_vorbis.webm", 2, false},     {"vp8_vorbis_laced.webm", 2, false}, {"vp9_opus.webm", 2, false},
    {"live.webm", 2, false},           {"mpeg4_mp3.mkv", 2, false},        {"stripped_mp3.mkv", 2, false},
    {"mp3_laced.mka", 1, false},       {"subs.mkv", 4, true},              {"live_cues.mkv", 2, true},
    {"live_cues_noseek.mkv", 2, true}, {"colour.mkv", 2, true},
};

class Oracle : public ::testing::TestWithParam<Case> {};

TEST_P(Oracle, FramesMatchTheReference) {
    const Case &c = GetParam();
    std::string name = std::string("mkv/") + c.file;
    kt::Probe probe = kt::read_probe(name + ".probe");
    ASSERT_TRUE(probe.ok()) << probe.error;
    kt::MemIo io(kt::read_data_file(name));
    smkvd_info info;
    int32_t err = 1;
    uint32_t options = SMKVD_OPT_BLOCK_TIMES;  // the reference gives block times
    void *h = smkvd_create(io.io(), &options, &info, &err);
    ASSERT_NE(h, nullptr) << err;
    ASSERT_EQ(info.track_count, c.tracks);
    for (uint32_t i = 0; i < info.track_count; ++i) {
        SCOPED_TRACE("track " + std::to_string(i));
        const kt::ProbeStream &ps = probe.streams.at(int(i));
        uint32_t type = info.track_type[i];
        EXPECT_EQ(ps.kind, type == 1 ? "video" : type == 2 ? "audio" : "subtitle");
        int64_t delay = 0;
        if (type == SMKVD_TRACK_AUDIO) {
            smkvd_aud_info a;
            ASSERT_EQ(smkvd_get_info_aud(h, int32_t(i), &a), 0);
            if (ps.codec == "opus") delay = int64_t((a.codec_delay + 500000) / 1000000) * 10000;  // in its 1 ms units
            EXPECT_EQ(int64_t(a.sample_rate), ps.sample_rate);
            EXPECT_EQ(int64_t(a.channels), ps.channels);
        } else if (type == SMKVD_TRACK_VIDEO) {
            smkvd_vid_info v;
            ASSERT_EQ(smkvd_get_info_vid(h, int32_t(i), &v), 0);
            EXPECT_EQ(int64_t(v.width), ps.width);
            EXPECT_EQ(int64_t(v.height), ps.height);
        }
        // Configuration bytes as the file stores them, where no conversion
        // applies (AVC and HEVC become start codes; MP3 gets a synthesised
        // record the reference does not give).
        uint32_t len = 0;
        ASSERT_EQ(smkvd_get_format(h, int32_t(i), nullptr, &len), 0);
        std::vector<uint8_t> cfg(len + 1);
        ASSERT_EQ(smkvd_get_format(h, int32_t(i), cfg.data(), &len), 0);
        cfg.resize(len);
        if (ps.codec == "aac" || ps.codec == "vorbis" || ps.codec == "opus" || ps.codec == "ass" ||
            ps.codec == "mpeg4") {
            EXPECT_EQ(cfg, ps.extradata);
        }
        if (ps.codec == "h264" || ps.codec == "hevc") {
            ASSERT_GE(cfg.size(), 4u);
            EXPECT_EQ(cfg[3], 1);
        }

        void *s = smkvds_open(h, int32_t(i), &err);
        ASSERT_NE(s, nullptr) << err;
        int last = 0;
        std::vector<Frame> frames = read_all(s, &last);
        EXPECT_EQ(last, 1);
        const std::vector<kt::ProbePacket> &pk = ps.packets;
        size_t p = 0;
        for (size_t f = 0; f < frames.size(); ++f) {
            const Frame &fr = frames[f];
            if (type == SMKVD_TRACK_SUBTITLE && fr.data.empty()) continue;  // a quiet stretch
            ASSERT_LT(p, pk.size()) << "frame " << f;
            // Laces after the first carry their block's time here; the
            // reference spreads them by duration. The reference moves Opus
            // times back by the track's CodecDelay.
            bool later_lace = f > 0 && fr.pts == frames[f - 1].pts && type == SMKVD_TRACK_AUDIO;
            int64_t want = pk[p].dts * 10000000 * ps.tb_num / ps.tb_den + delay;
            if (!later_lace) {
                EXPECT_EQ(int64_t(fr.pts), want) << "frame " << f;
            }
            // A laced block is one frame here and one packet per lace there.
            uint64_t sum = 0;
            size_t first = p;
            while (p < pk.size() && sum < fr.data.size()) sum += pk[p++].size;
            ASSERT_EQ(sum, fr.data.size()) << "frame " << f;
            if (type != SMKVD_TRACK_SUBTITLE) {
                EXPECT_EQ(fr.key == 1, pk[first].key()) << "frame " << f;
            }
            if (p == first + 1) {
                std::vector<uint8_t> bytes = c.nal && type == SMKVD_TRACK_VIDEO ? to_length_prefixed(fr.data) : fr.data;
                EXPECT_EQ(tool::md5_hex(bytes.data(), bytes.size()), pk[first].md5) << "frame " << f;
            }
        }
        EXPECT_EQ(p, pk.size());
        smkvds_close(s);
    }
    smkvd_delete(h);
    EXPECT_EQ(io.open_handles(), 0);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Oracle, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) {
                             std::string n = i.param.file;
                             for (char &ch : n)
                                 if (ch == '.') ch = '_';
                             return n;
                         });

}  // namespace
