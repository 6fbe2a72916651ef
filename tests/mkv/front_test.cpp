// Matroska through the format-independent door: each frame's key flag is
// the file's, as the reference prober reports it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keloff.h"
#include "tests/support/memio.h"
#include "tests/support/probe.h"

namespace {

TEST(MkvFront, KeyFlagsAreTheReferences) {
    for (const char *name : {"h264_aac.mkv", "h264_aac_mkvmerge.mkv", "nolacing.mkv", "vp9_opus.webm"}) {
        SCOPED_TRACE(name);
        kt::MemIo io(kt::read_data_file(std::string("mkv/") + name));
        kt::Probe p = kt::read_probe(std::string("mkv/") + name + ".probe");
        ASSERT_TRUE(p.ok()) << p.error;
        int32_t err = 1;
        keloff_file *f = keloff_open_io(io.io(), KELOFF_FORMAT_UNKNOWN, &err);
        ASSERT_NE(f, nullptr) << err;
        keloff_info info;
        ASSERT_EQ(keloff_get_info(f, &info), KELOFF_OK);
        ASSERT_EQ(info.format, KELOFF_FORMAT_MKV);
        for (uint32_t i = 0; i < info.stream_count; ++i) {
            const std::vector<kt::ProbePacket> &pk = p.streams.at(int(i)).packets;
            std::vector<uint8_t> buf(1 << 20);
            size_t k = 0, keys = 0;
            for (keloff_frame fr; keloff_read(f, i, buf.data(), uint32_t(buf.size()), &fr) == KELOFF_OK; ++k) {
                ASSERT_LT(k, pk.size());
                ASSERT_EQ(fr.flags & KELOFF_FRAME_KEY_UNKNOWN, 0u);
                const bool key = (fr.flags & KELOFF_FRAME_KEY) != 0;
                EXPECT_EQ(key, pk[k].key()) << "stream " << i << " frame " << k;
                keys += key;
                // Laced blocks are one frame here and a packet per lace there.
                for (uint32_t sum = pk[k].size; sum < fr.size && k + 1 < pk.size(); sum += pk[++k].size) {
                }
            }
            EXPECT_EQ(k, pk.size()) << "stream " << i;
            EXPECT_GT(keys, 0u);
        }
        keloff_close(f);
        EXPECT_EQ(io.open_handles(), 0);
    }
}

// Blocks of H.264 with B-frames come in decode order and carry their
// presentation times: the door's frame times rise by the default duration
// (decode order) and each video frame's pts is its block's time, as the
// prober reads it (".pts" beside the fixture: milliseconds).
TEST(MkvFront, PresentationTimesOfBFrames) {
    kt::MemIo io(kt::read_data_file("mkv/h264_bframes.mkv"));
    const std::vector<uint8_t> lines = kt::read_data_file("mkv/h264_bframes.mkv.pts");
    std::vector<int64_t> want;
    std::string text(lines.begin(), lines.end());
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) want.push_back(std::stoll(text.substr(at, end - at)) * 10000);
        at = end + 1;
    }
    ASSERT_GT(want.size(), 20u);
    keloff_file *f = keloff_open_io(io.io(), KELOFF_FORMAT_MKV, nullptr);
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> buf(1 << 20);
    size_t k = 0;
    bool reordered = false;
    for (keloff_frame fr; keloff_read(f, 0, buf.data(), uint32_t(buf.size()), &fr) == KELOFF_OK; ++k) {
        ASSERT_LT(k, want.size());
        EXPECT_EQ(fr.time, int64_t(k) * 400000) << k;
        EXPECT_EQ(fr.pts, want[k]) << k;
        EXPECT_TRUE(fr.flags & KELOFF_FRAME_PTS) << k;
        reordered |= k > 0 && want[k] < want[k - 1];
    }
    EXPECT_EQ(k, want.size());
    EXPECT_TRUE(reordered);  // the fixture has B-frames
    // Audio carries its block times as they are.
    keloff_frame fr;
    ASSERT_EQ(keloff_read(f, 1, buf.data(), uint32_t(buf.size()), &fr), KELOFF_OK);
    EXPECT_EQ(fr.flags & KELOFF_FRAME_PTS, 0u);
    EXPECT_EQ(fr.pts, fr.time);
    keloff_close(f);
}

}  // namespace
