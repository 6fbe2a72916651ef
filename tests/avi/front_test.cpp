// AVI through the format-independent door: detected from its bytes, streams
// described with container-independent codecs, frames with key flags equal
// to the reference prober's, seeks and the key-frame table.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "keloff.h"
#include "tests/support/memio.h"
#include "tests/support/probe.h"

namespace {

TEST(AviFront, ReadsLikeTheReference) {
    for (const char *name : {"xvid_mp3.avi", "h264_aac.avi", "odml_h264.avi", "two_audio.avi", "noidx.avi"}) {
        SCOPED_TRACE(name);
        kt::MemIo io(kt::read_data_file(std::string("avi/") + name));
        kt::Probe p = kt::read_probe(std::string("avi/") + name + ".probe");
        int32_t err = 1;
        keloff_file *f = keloff_open_io(io.io(), KELOFF_FORMAT_UNKNOWN, &err);
        ASSERT_NE(f, nullptr) << err;
        keloff_info info;
        ASSERT_EQ(keloff_get_info(f, &info), KELOFF_OK);
        EXPECT_EQ(info.format, KELOFF_FORMAT_AVI);
        ASSERT_EQ(info.stream_count, p.streams.size());
        for (uint32_t i = 0; i < info.stream_count; ++i) {
            keloff_stream s;
            ASSERT_EQ(keloff_stream_info(f, i, &s), KELOFF_OK);
            const kt::ProbeStream &ps = p.streams.at(int(i));
            EXPECT_STREQ(keloff_codec_name(s.codec), ps.codec == "msmpeg4v2" ? "unknown" : ps.codec == "adpcm_ms" ? "adpcm" : ps.codec == "pcm_u8" ? "pcm" : ps.codec.c_str());
            std::vector<uint8_t> buf(s.max_frame_size ? s.max_frame_size : 1 << 16);
            size_t k = 0;
            bool noidx = std::string(name) == "noidx.avi";
            for (;;) {
                keloff_frame fr;
                int32_t rc = keloff_read(f, i, buf.data(), uint32_t(buf.size()), &fr);
                if (rc == KELOFF_END) break;
                ASSERT_EQ(rc, KELOFF_OK);
                if (fr.size == 0) continue;
                ASSERT_LT(k, ps.packets.size());
                EXPECT_EQ(fr.size, ps.packets[k].size);
                if (noidx && s.kind == KELOFF_KIND_VIDEO)
                    EXPECT_EQ(fr.flags, uint32_t(KELOFF_FRAME_KEY_UNKNOWN));
                else
                    EXPECT_EQ(fr.flags == KELOFF_FRAME_KEY, ps.packets[k].key()) << k;
                ++k;
            }
            EXPECT_EQ(k, ps.packets.size());
        }
        int64_t reached = -1;
        ASSERT_EQ(keloff_seek(f, 0, 12000000, KELOFF_SEEK_AT_OR_BEFORE, &reached), KELOFF_OK);
        EXPECT_LE(reached, 12000000);
        uint32_t count = 0;
        int32_t rc = keloff_index(f, 0, nullptr, 0, &count);
        if (std::string(name) == "noidx.avi") {
            EXPECT_EQ(rc, KELOFF_E_UNSUPPORTED);
        } else {
            EXPECT_EQ(rc, KELOFF_OK);
            EXPECT_GE(count, 2u);
        }
        keloff_close(f);
        EXPECT_EQ(io.open_handles(), 0);
    }
}

// The bit rate is the header's bytes per second times 8; one past what 32
// bits hold (a damaged header) is the largest rate, not a wrapped small one.
TEST(AviFront, BitRateOfAHugeByteRateSaturates) {
    const std::vector<uint8_t> whole = kt::read_data_file("avi/xvid_mp3.avi");
    const uint8_t auds[] = {'a', 'u', 'd', 's'}, strf[] = {'s', 't', 'r', 'f'};
    auto at = std::search(whole.begin(), whole.end(), std::begin(auds), std::end(auds));
    ASSERT_NE(at, whole.end());
    at = std::search(at, whole.end(), std::begin(strf), std::end(strf));
    ASSERT_NE(at, whole.end());
    const size_t avg = size_t(at - whole.begin()) + 8 + 8;  // chunk header, then WAVEFORMATEX's byte rate
    for (uint32_t rate : {16000u, 0x20000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(rate);
        std::vector<uint8_t> bytes = whole;
        for (int i = 0; i < 4; ++i) bytes[avg + size_t(i)] = uint8_t(rate >> (8 * i));
        kt::MemIo io(bytes);
        int32_t err = 1;
        keloff_file *f = keloff_open_io(io.io(), KELOFF_FORMAT_AVI, &err);
        ASSERT_NE(f, nullptr) << err;
        keloff_stream s;
        ASSERT_EQ(keloff_stream_info(f, 1, &s), KELOFF_OK);
        ASSERT_EQ(s.kind, uint32_t(KELOFF_KIND_AUDIO));
        EXPECT_EQ(s.bit_rate, rate < 0x20000000u ? rate * 8 : 0u);  // 0: unknown
        keloff_close(f);
    }
}

}  // namespace
