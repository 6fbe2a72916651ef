// Matroska through the format-independent door: each frame's key flag is
// the file's, as the reference prober reports it.
#include <gtest/gtest.h>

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
                ASSERT_NE(fr.flags, uint32_t(KELOFF_FRAME_KEY_UNKNOWN));
                EXPECT_EQ(fr.flags == KELOFF_FRAME_KEY, pk[k].key()) << "stream " << i << " frame " << k;
                keys += fr.flags == KELOFF_FRAME_KEY;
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

}  // namespace
