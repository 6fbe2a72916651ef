// Every track of the ffmpeg-made fixtures against what ffprobe reported
// (tests/data/mp4/*.probe): frame count, sizes, MD5 of the bytes, decode
// time deltas and key flags. AVC/HEVC frames come out with start codes; they
// are turned back into 4-byte lengths (the form ffprobe hashed) to compare.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keloff_mp4.h"
#include "tests/mp4/mp4_fixture.h"
#include "tests/support/probe.h"
#include "tests/support/memio.h"
#include "tools/keloff/md5.h"

namespace {

// What a decoder gets from avcC / hvcC: the parameter sets with start codes
// (avcC: SPS, PPS; hvcC: the VPS, SPS and PPS arrays). Other codecs: as is.
std::vector<uint8_t> expected_config(const std::string &codec, const std::vector<uint8_t> &x) {
    std::vector<uint8_t> out;
    auto unit = [&](size_t at, size_t len) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), x.begin() + long(at), x.begin() + long(at + len));
    };
    auto u16 = [&](size_t at) { return size_t(x[at]) << 8 | x[at + 1]; };
    if (codec == "h264") {
        size_t at = 5;
        for (int list = 0; list < 2; ++list) {
            size_t n = list == 0 ? x[at] & 0x1F : x[at];
            ++at;
            for (size_t i = 0; i < n; ++i, at += 2 + u16(at)) unit(at + 2, u16(at));
        }
        return out;
    }
    if (codec == "hevc") {
        for (int want = 32; want <= 34; ++want) {
            size_t at = 22, arrays = x[at++];
            for (size_t a = 0; a < arrays; ++a) {
                int type = x[at] & 0x3F;
                size_t n = u16(at + 1);
                at += 3;
                for (size_t i = 0; i < n; ++i, at += 2 + u16(at))
                    if (type == want) unit(at + 2, u16(at));
            }
        }
        return out;
    }
    return x;
}

class Mp4Oracle : public ::testing::TestWithParam<const char *> {};

TEST_P(Mp4Oracle, TracksMatchTheReferenceProber) {
    const std::string name = GetParam();
    const kt::Probe probe = kt::read_probe("mp4/" + name + ".probe");
    ASSERT_TRUE(probe.ok()) << probe.error;
    kt::MemIo mem(kt::read_data_file("mp4/" + name));
    smp4fd_info info;
    int32_t err = 1;
    void *file = smp4fd_create(mem.io(), nullptr, &info, &err);
    ASSERT_NE(file, nullptr) << err;
    ASSERT_EQ(info.stream_count, probe.streams.size());
    for (uint32_t t = 0; t < info.stream_count; ++t) {
        SCOPED_TRACE("track " + std::to_string(t));
        const kt::ProbeStream &want = probe.streams.at(int(t));
        const bool nal = info.codec_tag[t] == 0x31637661 /* avc1 */ || info.codec_tag[t] == 0x33637661 /* avc3 */ ||
                         info.codec_tag[t] == 0x31637668 /* hvc1 */;
        uint32_t cfg_size = 0;
        ASSERT_EQ(smp4fd_get_format(file, int32_t(t), nullptr, &cfg_size), 0);
        std::vector<uint8_t> cfg(cfg_size);
        if (cfg_size) {
            ASSERT_EQ(smp4fd_get_format(file, int32_t(t), cfg.data(), &cfg_size), 0);
        }
        // avcC, hvcC and esds imply the configuration; "dac3" is delivered as
        // stored (ffprobe shows none) and tx3g has none (ffprobe shows the entry).
        if (want.codec == "h264" || want.codec == "hevc" || want.codec == "aac" || want.codec == "mpeg4") {
            EXPECT_EQ(cfg, expected_config(want.codec, want.extradata));
        }
        void *s = smp4fds_open(file, int32_t(t), &err);
        ASSERT_NE(s, nullptr) << err;
        std::vector<uint32_t> sync;
        uint32_t bytes = 0, count = 0;
        bool has_sync = smp4fds_get_idx_table(s, nullptr, 0, &bytes, &count) == 0;
        std::vector<keloff_idx> idx(count);
        if (has_sync) {
            ASSERT_EQ(smp4fds_get_idx_table(s, idx.data(), bytes, &bytes, &count), 0);
        }

        size_t k = 0, extra = 0;
        int64_t first_time = 0;
        std::vector<uint8_t> buf(1 << 20);
        for (;; ++k) {
            uint32_t size = 0;
            int64_t time = -1, end = -1;
            int32_t rc = smp4fds_get_frm(s, buf.data(), uint32_t(buf.size()), &size, &time, &end);
            if (rc == 1) break;
            ASSERT_EQ(rc, 0) << "frame " << k;
            // ffprobe leaves out the empty sample that ends a timed-text track.
            if (k >= want.packets.size() && want.kind == "subtitle" && size == 2 && buf[0] == 0 && buf[1] == 0) {
                ++extra;
                continue;
            }
            ASSERT_LT(k, want.packets.size());
            const kt::ProbePacket &p = want.packets[k];
            std::vector<uint8_t> frame(buf.begin(), buf.begin() + size);
            if (nal) frame = kt::length_prefixed(frame.data(), uint32_t(frame.size()));
            EXPECT_EQ(frame.size(), p.size) << "frame " << k;
            EXPECT_EQ(tool::md5_hex(frame.data(), frame.size()), p.md5) << "frame " << k;
            if (k == 0) first_time = time;
            int64_t ticks = p.dts - want.packets[0].dts;
            EXPECT_EQ(time - first_time, ticks * 10000000 / want.tb_den) << "frame " << k;
            EXPECT_GT(end, time);
            // The prober flags encrypted samples as key frames by parsing
            // their ciphertext: there the sync table is not compared.
            if (has_sync && name != "cenc_plain.mp4") {
                bool key = false;
                for (const auto &e : idx) key |= e.frame == k;
                EXPECT_EQ(key, p.key()) << "frame " << k;
            }
        }
        EXPECT_EQ(k - extra, want.packets.size());
        smp4fds_close(s);
    }
    smp4fd_delete(file);
    EXPECT_EQ(mem.open_handles(), 0);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Mp4Oracle,
                         ::testing::Values("h264_aac.mp4", "h264_aac_moovlast.mp4", "h264_bframes.mp4", "hevc.mp4",
                                           "mpeg4_mp3.mp4", "h263_aac.3gp", "quicktime.mov", "two_audio.m4a",
                                           "timed_text.mp4", "audio_only.m4a", "ac3.mp4", "h264_intra.mp4",
                                           "qt_terminators.mov", "plain_dash.mp4", "cenc_plain.mp4", "hevc_bframes.mp4",
                                           "h264_negcts.mp4", "h264_vfr.mp4", "avc3.mp4", "mjpeg.mov"),
                         [](const auto &info) {
                             std::string n = info.param;
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

}  // namespace
