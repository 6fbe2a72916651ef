// AVI through the format-independent door: detected from its bytes, streams
// described with container-independent codecs, frames with key flags equal
// to the reference prober's, seeks and the key-frame table.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "keloff.h"
#include "tests/support/faults.h"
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

// The video's key flags come from its index table: a read that fails or an
// allocation refused while the table is read is the caller's error (at the
// open or at the first frame), never a stream whose frames all say "not a
// key frame" or whose table is missing.
TEST(AviFront, FailuresUnderTheKeyTableAreErrors) {
    const std::vector<uint8_t> file = kt::read_data_file("avi/xvid_mp3.avi");
    struct Frame {
        uint32_t size, flags;
        int64_t time;
    };
    // Stream 0 (video) read to its end or to the first failure; the code
    // that ended it last.
    auto video = [](keloff_file *f, std::vector<Frame> &out) {
        std::vector<uint8_t> buf(1 << 20);
        for (;;) {
            keloff_frame fr;
            int32_t rc = keloff_read(f, 0, buf.data(), uint32_t(buf.size()), &fr);
            if (rc != KELOFF_OK) return rc;
            out.push_back({fr.size, fr.flags, fr.time});
        }
    };
    std::vector<Frame> intact;
    {
        kt::MemIo io(file);
        keloff_file *f = keloff_open_io(io.io(), KELOFF_FORMAT_AVI, nullptr);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(video(f, intact), KELOFF_END);
        keloff_close(f);
    }
    ASSERT_GT(intact.size(), 10u);
    // The same frames, or a run that stops at a call giving `code`.
    auto same_or_stopped = [&](const std::vector<Frame> &got, int32_t rc, int32_t code, const char *what) {
        EXPECT_TRUE(rc == KELOFF_END || rc == code) << what << ": " << rc;
        if (rc == KELOFF_END) {
            EXPECT_EQ(got.size(), intact.size()) << what;
        }
        for (size_t k = 0; k < got.size() && k < intact.size(); ++k) {
            EXPECT_EQ(got[k].size, intact[k].size) << what << ", frame " << k;
            EXPECT_EQ(got[k].flags, intact[k].flags) << what << ", frame " << k;
        }
    };

    const uint8_t idx1[] = {'i', 'd', 'x', '1'};
    const auto at = std::search(file.begin(), file.end(), std::begin(idx1), std::end(idx1));
    ASSERT_NE(at, file.end());
    const int64_t table = int64_t(at - file.begin()) + 8, end = int64_t(file.size());
    for (int64_t fail : {table, table + 16 * 7, (table + end) / 2, end - 16}) {
        SCOPED_TRACE(fail);
        kt::MemIo io(file);
        io.fail_read_at = fail;
        int32_t err = 1;
        keloff_file *f = keloff_open_io(io.io(), KELOFF_FORMAT_AVI, &err);
        if (!f) {
            EXPECT_EQ(err, KELOFF_E_IO);
            continue;
        }
        keloff_stream s;
        ASSERT_EQ(keloff_stream_info(f, 0, &s), KELOFF_OK);
        EXPECT_EQ(s.keys, uint32_t(KELOFF_KEYS_TABLE));
        std::vector<Frame> got;
        same_or_stopped(got, video(f, got), KELOFF_E_IO, "failing read");
        keloff_close(f);
    }

    int k = 0;
    kt::for_each_alloc_failure(
        [&] {
            ++k;
            kt::MemIo io(file);
            int32_t err = 1;
            keloff_file *f = keloff_open_io(io.io(), KELOFF_FORMAT_AVI, &err);
            if (!f) {
                EXPECT_EQ(err, KELOFF_E_NOMEM) << "allocation " << k;
                return;
            }
            keloff_stream s;
            ASSERT_EQ(keloff_stream_info(f, 0, &s), KELOFF_OK);
            EXPECT_EQ(s.keys, uint32_t(KELOFF_KEYS_TABLE)) << "allocation " << k;
            std::vector<Frame> got;
            const std::string what = "allocation " + std::to_string(k);
            same_or_stopped(got, video(f, got), KELOFF_E_NOMEM, what.c_str());
            keloff_close(f);
        },
        [&](int, const kt::AllocFaults &faults) { EXPECT_EQ(faults.live(), 0) << "allocation " << k; });
}

}  // namespace
