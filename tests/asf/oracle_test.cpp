// Every stream of the ffmpeg-made fixtures against what ffprobe reported
// (tests/data/asf/*.probe): stream kinds, codecs, codec private data, frame
// count, sizes, MD5 of the bytes and presentation times (ffprobe's in ms,
// ours in 100 ns, both after the preroll).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "keloff_asf.h"
#include "tests/support/memio.h"
#include "tests/support/probe.h"
#include "tools/keloff/md5.h"

namespace {

// Maps a codec name from the probe to the number expected in info.codec. Audio values are format
// tags, video values are four characters stored low byte first: 0x31564D57 is the bytes 57 4D 56
// 31, "WMV1". An unlisted name gives 0, so a fixture with a new codec needs an entry here.
uint32_t codec_tag(const std::string &name) {
    static const std::map<std::string, uint32_t> tags = {
        {"wmav1", 0x160}, {"wmav2", 0x161}, {"wmv1", 0x31564D57}, {"wmv2", 0x32564D57}, {"msmpeg4v3", 0x3334504D},
    };
    auto it = tags.find(name);
    return it == tags.end() ? 0 : it->second;
}

class AsfOracle : public ::testing::TestWithParam<const char *> {};

TEST_P(AsfOracle, StreamsMatchTheReferenceProber) {
    const std::string name = GetParam();
    const kt::Probe all = kt::read_probe("asf/" + name + ".probe");
    ASSERT_TRUE(all.ok()) << all.error;
    const auto &probe = all.streams;
    kt::MemIo mem(kt::read_data_file("asf/" + name));
    swmfd_info info;
    // Starts non-zero so that the check for 0 below proves swmfd_create wrote it.
    int32_t err = 1;
    void *file = swmfd_create(mem.io(), nullptr, &info, &err);
    ASSERT_NE(file, nullptr) << err;
    ASSERT_EQ(err, 0);
    // Fatal on mismatch, because the loop uses the file's stream count to index the probe's
    // streams.
    ASSERT_EQ(info.stream_count, probe.size());
    for (uint32_t t = 0; t < info.stream_count; ++t) {
        SCOPED_TRACE("stream " + std::to_string(t));
        const kt::ProbeStream &want = probe.at(int(t));
        EXPECT_EQ(info.kind[t], want.kind == "audio" ? 1u : 2u);
        EXPECT_EQ(info.codec[t], codec_tag(want.codec));
        uint32_t size = 0;
        // Called with no buffer first to learn the size, then again to fill a vector of exactly
        // that size.
        ASSERT_EQ(swmfd_get_format(file, t, nullptr, &size), 0);
        std::vector<uint8_t> cfg(size);
        ASSERT_EQ(swmfd_get_format(file, t, cfg.data(), &size), 0);
        EXPECT_EQ(cfg, want.extradata);

        void *s = swmfds_open(file, t, &err);
        ASSERT_NE(s, nullptr) << err;
        std::vector<uint8_t> buf(1 << 16);
        size_t k = 0;
        for (;; ++k) {
            uint32_t need = 0, len = 0;
            int64_t time = -1, end = -1;
            // This size query must leave the frame in place, since the next call reads the same
            // one. A result of 1 is the end of the stream.
            int32_t rc = swmfds_get_frm(s, nullptr, 0, &need, nullptr, nullptr, nullptr);
            if (rc == 1) break;
            ASSERT_EQ(rc, 0) << "frame " << k;
            swmfds_frm_info fi;
            rc = swmfds_get_frm(s, buf.data(), uint32_t(buf.size()), &len, &time, &end, &fi);
            ASSERT_EQ(rc, 0) << "frame " << k;
            // Stops before indexing past the probe's packets when more frames arrive than it
            // lists.
            ASSERT_LT(k, want.packets.size());
            const kt::ProbePacket &p = want.packets[k];
            EXPECT_EQ(len, need) << "frame " << k;
            EXPECT_EQ(len, p.size) << "frame " << k;
            EXPECT_EQ(tool::md5_hex(buf.data(), len), p.md5) << "frame " << k;
            // Milliseconds to 100 ns units: a dts of 40 must come out as 400000.
            EXPECT_EQ(time, p.dts * 10000) << "frame " << k;
            // ffmpeg stores no time per frame for video: its end time is its start.
            if (info.kind[t] == 1) EXPECT_GT(end, time) << "frame " << k;
            else EXPECT_GE(end, time) << "frame " << k;
            // The piece sizes listed in the frame record must add up to the whole frame.
            uint32_t sum = 0;
            for (uint32_t i = 0; i < fi.count; ++i) sum += fi.size[i];
            EXPECT_EQ(sum, len) << "frame " << k;
        }
        // Catches a stream that ends early; surplus frames already stopped at the check inside the
        // loop.
        EXPECT_EQ(k, want.packets.size());
        swmfds_close(s);
    }
    swmfd_delete(file);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, AsfOracle,
                         ::testing::Values("wmv2_wmav2.wmv", "wmav2.wma", "wmv1_wmav1.wmv", "msmpeg4.asf",
                                           "multi_payload.wma", "sidecar.wmv", "pictures.wma",
                                           "index_object.wmv", "spread.wma", "hidden.wmv", "live.wmv"),
                         [](const auto &info) {
                             std::string n = info.param;
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so "wmav2.wma" becomes "wmav2_wma".
                             for (char &ch : n)
                                 if (ch == '.') ch = '_';
                             return n;
                         });

}  // namespace
