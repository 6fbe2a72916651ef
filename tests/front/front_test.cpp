// The format-independent door: detection, the same frames as each family's
// own entry points, frames that do not fit, failures, handles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "keloff.h"
#include "keloff_aac.h"
#include "keloff_asf.h"
#include "keloff_flac.h"
#include "keloff_mkv.h"
#include "keloff_flv.h"
#include "keloff_mp4.h"
#include "keloff_qcp.h"
#include "keloff_rm.h"
#include "tests/support/faults.h"
#include "tests/support/memio.h"
#include "tools/keloff/md5.h"

namespace {

using V = std::vector<uint8_t>;

// The fixture directory comes in as a macro at compile time, and every fixture name below is
// relative to it.
const std::string kData = KELOFF_TEST_DATA;

// A file that cannot be opened gives an empty vector and no error, because the stream iterator
// starts at its end. Tests that would otherwise pass on nothing assert that the result is not
// empty.
V slurp(const std::string &name) {
    std::ifstream in(kData + "/" + name, std::ios::binary);
    return V((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The length is passed explicitly because many signatures hold zero bytes, where a strlen would
// stop short.
V bytes(const char *s, size_t n) { return V(s, s + n); }

// Every codec number has a name of its own, and unknown numbers say so.
TEST(FrontCodec, NamesAreDistinct) {
    std::vector<std::string> seen;
    for (int32_t c = 1; c < 400; ++c) {
        std::string name = keloff_codec_name(c);
        // Gaps in the numbering all share the name "unknown", so they are skipped rather than
        // counted as duplicates.
        if (name == "unknown") continue;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), name), 0) << name;
        seen.push_back(name);
    }
    // The loop above would also pass if every number were "unknown", so a sample of names must
    // really have turned up.
    for (const char *name : {"h264", "hevc", "vvc", "av1", "aac", "ac4", "mpegh_3d_audio", "webvtt", "ttml"})
        EXPECT_NE(std::count(seen.begin(), seen.end(), std::string(name)), 0) << name;
    EXPECT_STREQ(keloff_codec_name(KELOFF_CODEC_UNKNOWN), "unknown");
}

TEST(FrontDetect, SignaturesExtensionsAndTies) {
    // The ten header bytes end in a tag size of 3, the three body bytes follow, and fLaC therefore
    // starts at offset 13. Detection has to skip by the size to find it.
    const V id3_flac = [] {
        V v = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 3, 1, 2, 3};
        v.insert(v.end(), {'f', 'L', 'a', 'C'});
        return v;
    }();
    // The frame length is spread over bytes 3 to 5: the low two bits of 0x80 give 0, 0x01 shifted
    // left by 3 gives 8, and the top three bits of 0x3F give 1, so 9 in all. That matches the
    // vector exactly: a 7-byte header and 2 bytes of payload.
    const V adts = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x3F, 0xFC, 0, 0};  // one 9-byte frame
    struct Case {
        const char *what;
        V head;
        // Null means the caller has no extension to offer, so only the bytes can decide.
        const char *ext;
        int32_t want;
    } cases[] = {
        {"QCP in any case", bytes("riff\0\0\0\0QLCMfmt ", 16), nullptr, KELOFF_FORMAT_QCP},
        {"AVI", bytes("RIFF\0\0\0\0AVI LIST", 16), nullptr, KELOFF_FORMAT_AVI},
        {"WAVE is not AVI", bytes("RIFF\0\0\0\0WAVEfmt ", 16), "avi", KELOFF_FORMAT_AVI},
        {"EBML", bytes("\x1A\x45\xDF\xA3\x9F", 5), nullptr, KELOFF_FORMAT_MKV},
        {"FLV", bytes("FLV\x01\x05", 5), nullptr, KELOFF_FORMAT_FLV},
        {"ASF header GUID",
         bytes("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16), nullptr, KELOFF_FORMAT_ASF},
        {"RealMedia", bytes(".RMF\0\0\0\x12", 8), nullptr, KELOFF_FORMAT_RM},
        {"bare RealAudio", bytes(".ra\xFD\0\x04", 6), nullptr, KELOFF_FORMAT_RM},
        {"ftyp", bytes("\0\0\0\x18" "ftypisom", 12), nullptr, KELOFF_FORMAT_MP4},
        {"moof first (a segment)", bytes("\0\0\0\x18moof", 8), nullptr, KELOFF_FORMAT_MP4},
        {"ADIF", bytes("ADIF", 4), nullptr, KELOFF_FORMAT_AAC},
        {"ADTS", adts, nullptr, KELOFF_FORMAT_AAC},
        {"FLAC", bytes("fLaC\0\0\0\x22", 8), nullptr, KELOFF_FORMAT_FLAC},
        {"FLAC behind an ID3v2 tag", id3_flac, nullptr, KELOFF_FORMAT_FLAC},
        {"SubRip", bytes("1\r\n00:00:01,000 --> 00:00:02,000\r\n", 34), nullptr, KELOFF_FORMAT_SUBTITLE},
        {"SAMI", bytes("<SAMI>", 6), nullptr, KELOFF_FORMAT_SUBTITLE},
        {"ASS", bytes("[Script Info]", 13), nullptr, KELOFF_FORMAT_SUBTITLE},
        {"a signature beats the extension", bytes("fLaC", 4), "mp4", KELOFF_FORMAT_FLAC},
        {"extension only, any case", bytes("\0\0\0\0", 4), "M4A", KELOFF_FORMAT_MP4},
        {"nothing tells", bytes("hello world", 11), "bin", KELOFF_FORMAT_UNKNOWN},
        {"empty", {}, nullptr, KELOFF_FORMAT_UNKNOWN},
    };
    for (const Case &c : cases)
        EXPECT_EQ(keloff_detect(c.head.data(), c.head.size(), c.ext), c.want) << c.what;
    // With null data the length of 100 must not be believed: nothing may be read, and the
    // extension alone answers.
    EXPECT_EQ(keloff_detect(nullptr, 100, "flac"), KELOFF_FORMAT_FLAC);
    // Names and numbers must convert both ways for every format from 1 up to the count, which
    // itself is one past the last format and has no name.
    for (int32_t f = 1; f < KELOFF_FORMAT_COUNT; ++f) EXPECT_EQ(keloff_format_named(keloff_format_name(f)), f);
    EXPECT_EQ(keloff_format_name(KELOFF_FORMAT_COUNT), nullptr);
}

// An ID3v2 tag longer than the first bytes the door looks at: the bytes
// after it decide.
TEST(FrontDetect, LongId3v2TagThroughTheRecord) {
    V file = slurp("flac/stereo_16bit.flac");
    ASSERT_FALSE(file.empty());
    // ID3v2 sizes carry seven bits a byte. 200000 becomes 0, 12, 26, 64, since 12 * 16384 + 26 *
    // 128 + 64 = 200000.
    const uint32_t body = 200000;
    V tag = {'I', 'D', '3', 3, 0, 0, uint8_t(body >> 21 & 0x7F), uint8_t(body >> 14 & 0x7F),
             uint8_t(body >> 7 & 0x7F), uint8_t(body & 0x7F)};
    // The size in the tag leaves out its own ten-byte header, so the padded tag is 200010 bytes
    // long and the FLAC signature lands at that offset.
    tag.resize(10 + body, 0);
    file.insert(file.begin(), tag.begin(), tag.end());
    kt::MemIo mem(file);
    EXPECT_EQ(keloff_detect_io(mem.io(), nullptr), KELOFF_FORMAT_FLAC);
    // Detection only looks at the file, so whatever it opened through the record must be closed
    // again by the time it returns.
    EXPECT_EQ(mem.open_handles(), 0);
}

// One frame as either reader delivers it. The bytes are a copy, since both readers reuse a single
// buffer for all their frames.
struct Frame {
    V data;
    int64_t time;
};

// Every frame of every stream through the family's own entry points.
std::vector<std::vector<Frame>> family_frames(int32_t format, const V &file) {
    // One entry per stream, in the family's own order, so that the index matches the door's stream
    // number. A stream that does not open still adds an empty entry to keep the later ones in
    // place. A failed create, or a format without a branch below such as QCP, returns no entries
    // at all.
    std::vector<std::vector<Frame>> out;
    kt::MemIo mem(file);
    int32_t err = 0;
    std::vector<uint8_t> buf(1 << 20);
    // Works with any callable of the shape handle, buffer, capacity, size, time, end. Families
    // whose read function differs are wrapped in a small lambda first.
    auto drain = [&](auto get, void *h) {
        std::vector<Frame> frames;
        for (;;) {
            uint32_t n = 0;
            int64_t t = 0, e = 0;
            // Any non-zero code stops the loop, so the end of a stream and an error look alike
            // here. An early stop shows up later as a frame count that differs from the door's.
            if (get(h, buf.data(), uint32_t(buf.size()), &n, &t, &e) != 0) break;
            frames.push_back({V(buf.begin(), buf.begin() + n), t});
        }
        return frames;
    };
    if (format == KELOFF_FORMAT_MP4) {
        smp4fd_info info;
        void *f = smp4fd_create(mem.io(), nullptr, &info, &err);
        if (!f) return out;
        for (uint32_t i = 0; i < info.stream_count; ++i) {
            void *s = smp4fds_open(f, int32_t(i), &err);
            out.push_back(s ? drain(smp4fds_get_frm, s) : std::vector<Frame>{});
            // Each stream is closed before the next one is opened, and all of them before the file
            // handle they were opened from is deleted.
            if (s) smp4fds_close(s);
        }
        smp4fd_delete(f);
    } else if (format == KELOFF_FORMAT_ASF) {
        swmfd_info info;
        void *f = swmfd_create(mem.io(), nullptr, &info, &err);
        if (!f) return out;
        // The ASF read takes a seventh argument that the comparison has no use for; the wrapper
        // passes null to bring it down to the common shape.
        auto get = [](void *h, uint8_t *b, uint32_t c, uint32_t *n, int64_t *t, int64_t *e) {
            return swmfds_get_frm(h, b, c, n, t, e, nullptr);
        };
        for (uint32_t i = 0; i < info.stream_count; ++i) {
            void *s = swmfds_open(f, i, &err);
            out.push_back(s ? drain(get, s) : std::vector<Frame>{});
            if (s) swmfds_close(s);
        }
        swmfd_delete(f);
    } else if (format == KELOFF_FORMAT_RM) {
        srmfd_info info;
        void *f = srmfd_create(mem.io(), nullptr, &info, &err);
        if (!f) return out;
        for (uint32_t i = 0; i < info.stream_count; ++i) {
            void *s = srmfds_open(f, int32_t(i), &err);
            out.push_back(s ? drain(srmfds_get_frm, s) : std::vector<Frame>{});
            if (s) srmfds_close(s);
        }
        srmfd_delete(f);
    } else if (format == KELOFF_FORMAT_MKV) {
        smkvd_info info;
        void *f = smkvd_create(mem.io(), nullptr, &info, &err);
        if (!f) return out;
        // This family writes unsigned times. The casts only change the signedness of the
        // pointed-to type, which C++ allows for access to the same object.
        auto get = [](void *s, uint8_t *b, uint32_t cap, uint32_t *n, int64_t *t, int64_t *e) {
            return smkvds_get_frm(s, b, cap, n, reinterpret_cast<uint64_t *>(t), reinterpret_cast<uint64_t *>(e));
        };
        for (uint32_t i = 0; i < info.track_count; ++i) {
            void *s = smkvds_open(f, int32_t(i), &err);
            out.push_back(s ? drain(get, s) : std::vector<Frame>{});
            if (s) smkvds_close(s);
        }
        smkvd_delete(f);
    } else if (format == KELOFF_FORMAT_FLV) {
        sflvd_info info;
        void *f = sflvd_create(mem.io(), nullptr, &info, &err);
        if (!f) return out;
        // Only the presentation time is fetched, and the end time is dropped, because the
        // comparison uses the start alone. The time goes through an unsigned local and is copied
        // even on failure, where drain ignores it.
        auto get = [](void *s, uint8_t *b, uint32_t cap, uint32_t *n, int64_t *t, int64_t *) {
            uint64_t pts = 0;
            int32_t rc = sflvds_get_frm(s, b, cap, n, &pts, nullptr);
            *t = int64_t(pts);
            return rc;
        };
        for (uint32_t i = 0; i < info.stream_count; ++i) {
            void *s = sflvds_open(f, int32_t(i), &err);
            out.push_back(s ? drain(get, s) : std::vector<Frame>{});
            if (s) sflvds_close(s);
        }
        sflvd_delete(f);
    } else if (format == KELOFF_FORMAT_AAC) {
        saacfd_info info;
        int64_t scan = 0;
        void *f = saacfd_create(mem.io(), &scan, &info, &err);
        if (!f) return out;
        // A raw AAC file has one stream and no separate stream handle, so the file handle is
        // drained directly and the result always has one entry. FLAC below works the same way.
        out.push_back(drain(saacfd_get_frm, f));
        saacfd_delete(f);
    } else if (format == KELOFF_FORMAT_FLAC) {
        sflacfd_info info;
        int64_t none = 0;
        void *f = sflacfd_create(mem.io(), &none, &info, &err);
        if (!f) return out;
        out.push_back(drain(sflacfd_get_frm, f));
        sflacfd_delete(f);
    }
    return out;
}

// The same through the door, each frame first offered a buffer one byte too
// small (it must stay next and report its size).
std::vector<std::vector<Frame>> door_frames(keloff_file *f) {
    // Takes a file that is already open and leaves closing it to the caller. Every stream is read
    // from its first frame to the end, one stream after the other, so a stream's position must not
    // depend on how far the others have been read.
    std::vector<std::vector<Frame>> out;
    keloff_info info;
    EXPECT_EQ(keloff_get_info(f, &info), KELOFF_OK);
    std::vector<uint8_t> buf(1 << 20);
    for (uint32_t i = 0; i < info.stream_count; ++i) {
        std::vector<Frame> frames;
        for (;;) {
            keloff_frame fr;
            // A null buffer of capacity 0 asks for the size of the next frame without consuming
            // it. The only other answer accepted is the end of the stream.
            int32_t rc = keloff_read(f, i, nullptr, 0, &fr);
            if (rc == KELOFF_END) break;
            EXPECT_EQ(rc, KELOFF_E_SMALL_BUFFER);
            // EXPECT_EQ does not stop the test, and an error that repeats on every call would keep
            // this loop running for ever, hence the break.
            if (rc != KELOFF_E_SMALL_BUFFER) break;
            const uint32_t need = fr.size;
            // For an empty frame need - 1 would wrap to 4294967295 and claim a huge capacity, so
            // the one-byte-short attempt is left out.
            if (need > 0) {
                EXPECT_EQ(keloff_read(f, i, buf.data(), need - 1, &fr), KELOFF_E_SMALL_BUFFER);
            }
            EXPECT_EQ(fr.size, need);
            // A capacity of exactly the frame's size must be enough. This third call must also
            // still get the same frame, which shows that the two refusals before it did not move
            // the stream on.
            EXPECT_EQ(keloff_read(f, i, buf.data(), need, &fr), KELOFF_OK);
            EXPECT_EQ(fr.size, need);
            frames.push_back({V(buf.begin(), buf.begin() + fr.size), fr.time});
        }
        out.push_back(frames);
    }
    return out;
}

TEST(FrontRead, SameFramesAsTheFamiliesOnEveryFixture) {
    const char *files[] = {"mp4/h264_aac.mp4", "mp4/h264_bframes.mp4", "mp4/hevc.mp4",       "mp4/ac3.mp4",
                           "mp4/timed_text.mp4", "mp4/tagged.m4a",     "frag/dash.mp4",      "frag/piff.mp4",
                           "aac/lc_stereo_44k.aac", "aac/id3v2.aac",   "flac/stereo_16bit.flac",
                           "flac/tagged.flac",      "asf/wmv2_wmav2.wmv", "asf/pictures.wma",  "rm/cook.rm",
                           "rm/ra3.ra",             "rm/multi_data.rm",   "mkv/h264_aac.mkv",  "mkv/vp8_vorbis_laced.webm",
                           "mkv/subs.mkv",          "mkv/live.webm",      "flv/h264_aac_kfi.flv", "flv/flv1_mp3.flv",
                           "flv/tagged.flv"};
    for (const char *name : files) {
        const V file = slurp(name);
        ASSERT_FALSE(file.empty()) << name;
        kt::MemIo mem(file);
        // Starts at 1 so that the check for KELOFF_OK depends on the open writing the code itself.
        int32_t err = 1;
        keloff_file *f = keloff_open_io(mem.io(), KELOFF_FORMAT_UNKNOWN, &err);
        ASSERT_NE(f, nullptr) << name << " " << err;
        EXPECT_EQ(err, KELOFF_OK);
        keloff_info info;
        keloff_get_info(f, &info);
        // The format found by detection selects the family to compare with. That reader works over
        // a record of its own, so neither side can disturb the other's position.
        const auto want = family_frames(info.format, file);
        const auto got = door_frames(f);
        // The counts are asserted, not just expected, because the loops below index both lists by
        // the family's sizes.
        ASSERT_EQ(got.size(), want.size()) << name;
        for (size_t s = 0; s < want.size(); ++s) {
            ASSERT_EQ(got[s].size(), want[s].size()) << name << " stream " << s;
            for (size_t k = 0; k < want[s].size(); ++k) {
                EXPECT_EQ(got[s][k].data, want[s][k].data) << name << " stream " << s << " frame " << k;
                EXPECT_EQ(got[s][k].time, want[s][k].time) << name << " stream " << s << " frame " << k;
            }
        }
        keloff_close(f);
        EXPECT_EQ(mem.open_handles(), 0) << name;
    }
}

// The QCP family fills a buffer with several packets; the door hands out one
// 20 ms packet a frame, each complete.
TEST(FrontRead, QcpPacketsOneAFrame) {
    const V file = slurp("sample.qcp");
    kt::MemIo mem(file);
    int32_t err = 1;
    keloff_file *f = keloff_open_io(mem.io(), KELOFF_FORMAT_UNKNOWN, &err);
    ASSERT_NE(f, nullptr) << err;
    keloff_stream s;
    ASSERT_EQ(keloff_stream_info(f, 0, &s), KELOFF_OK);
    EXPECT_EQ(s.codec, KELOFF_CODEC_QCELP);
    // The stream's own maximum must be enough for every packet; if it were too small, the loop
    // below would stop at the first packet that does not fit.
    std::vector<uint8_t> buf(s.max_frame_size);
    keloff_frame fr;
    int64_t t = 0;
    uint32_t n = 0;
    while (keloff_read(f, 0, buf.data(), uint32_t(buf.size()), &fr) == KELOFF_OK) {
        EXPECT_EQ(fr.time, t);
        // Times count in units of 100 ns, so a 20 ms packet spans 200000 and each one starts where
        // the last ended.
        EXPECT_EQ(fr.end, t + 200000);
        EXPECT_EQ(fr.flags, uint32_t(KELOFF_FRAME_KEY));
        t += 200000;
        ++n;
    }
    // Guards against a loop that ended at once and so checked nothing.
    EXPECT_GT(n, 10u);
    int64_t reached = -1;
    // The file has just been read to its end, so the seek must also bring the stream back to life.
    // 400000 is 40 ms, the start of the third packet. The test asks only that the next frame
    // starts at the time the seek reported.
    EXPECT_EQ(keloff_seek(f, 0, 400000, KELOFF_SEEK_AT_OR_BEFORE, &reached), KELOFF_OK);
    ASSERT_EQ(keloff_read(f, 0, buf.data(), uint32_t(buf.size()), &fr), KELOFF_OK);
    EXPECT_EQ(fr.time, reached);
    keloff_close(f);
}

TEST(FrontInfo, CodecsProfilesAndKeyFlags) {
    // A value of -1 means the stream has no such number to report. H.264 levels are stored times
    // ten, so 11 is level 1.1, while HEVC levels are stored times thirty, so 30 is level 1.0.
    struct Case {
        const char *file;
        uint32_t stream;
        int32_t codec;
        const char *name;
        int32_t profile, level;  // as the reference prober reports them
    } cases[] = {
        {"mp4/h264_aac.mp4", 0, KELOFF_CODEC_H264, "h264", 66, 11},  // Constrained Baseline 1.1
        {"mp4/h264_aac.mp4", 1, KELOFF_CODEC_AAC, "aac", 2, -1},      // LC
        {"mp4/h264_bframes.mp4", 0, KELOFF_CODEC_H264, "h264", 100, 11},  // High 1.1
        {"mp4/hevc.mp4", 0, KELOFF_CODEC_HEVC, "hevc", 1, 30},        // Main 1.0
        {"aac/lc_stereo_44k.aac", 0, KELOFF_CODEC_AAC, "aac", 2, -1},
        {"flac/stereo_16bit.flac", 0, KELOFF_CODEC_FLAC, "flac", -1, -1},
        {"mkv/h264_aac.mkv", 0, KELOFF_CODEC_H264, "h264", 66, 11},
        {"mkv/vp9_opus.webm", 1, KELOFF_CODEC_OPUS, "opus", -1, -1},
        {"flv/h264_aac.flv", 0, KELOFF_CODEC_AAC, "aac", 2, -1},
        {"flv/h264_aac.flv", 1, KELOFF_CODEC_H264, "h264", 66, 11},
        {"flv/flv1_mp3.flv", 1, KELOFF_CODEC_SORENSON, "flv1", -1, -1},
        {"flv/nelly_44100.flv", 0, KELOFF_CODEC_NELLYMOSER, "nellymoser", -1, -1},
    };
    for (const Case &c : cases) {
        int32_t err = 0;
        // Opens by path, where most other tests go through an in-memory record, so this also
        // covers the door's own file access.
        keloff_file *f = keloff_open((kData + "/" + c.file).c_str(), &err);
        ASSERT_NE(f, nullptr) << c.file << " " << err;
        keloff_stream s;
        ASSERT_EQ(keloff_stream_info(f, c.stream, &s), KELOFF_OK) << c.file;
        EXPECT_EQ(s.codec, c.codec) << c.file;
        EXPECT_STREQ(keloff_codec_name(s.codec), c.name) << c.file;
        EXPECT_EQ(s.profile, c.profile) << c.file;
        EXPECT_EQ(s.level, c.level) << c.file;
        EXPECT_EQ(s.bits_per_sample, 0u) << c.file << ": compressed audio has no sample size";
        keloff_close(f);
    }
    // Key flags follow the sync table: the first frame of a plain H.264
    // track is a key frame, not every frame is; audio frames all are.
    int32_t err = 0;
    keloff_file *f = keloff_open((kData + "/mp4/h264_aac.mp4").c_str(), &err);
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> buf(1 << 20);
    keloff_frame fr;
    uint32_t keys = 0, frames = 0;
    while (keloff_read(f, 0, buf.data(), uint32_t(buf.size()), &fr) == KELOFF_OK) {
        if (frames == 0) {
            EXPECT_EQ(fr.flags, uint32_t(KELOFF_FRAME_KEY));
        }
        // Adds 1 only when the flags equal the key flag exactly; a frame with some further bit set
        // would not count.
        keys += fr.flags == KELOFF_FRAME_KEY;
        ++frames;
    }
    // Fails for an empty stream too, since 0 is not less than 0.
    EXPECT_LT(keys, frames);
    uint32_t count = 0;
    // Null with capacity 0 is a plain question for the count and succeeds, unlike keloff_read,
    // which answers the same arguments with KELOFF_E_SMALL_BUFFER.
    ASSERT_EQ(keloff_index(f, 0, nullptr, 0, &count), KELOFF_OK);
    EXPECT_EQ(count, keys);
    std::vector<keloff_idx> idx(count);
    // With a single entry, count - 1 would be 0, the capacity used above to ask for the count, so
    // the short-buffer case needs at least two.
    if (count > 1) {
        EXPECT_EQ(keloff_index(f, 0, idx.data(), count - 1, &count), KELOFF_E_SMALL_BUFFER);
    }
    // The capacity comes from the vector, not from count, because the refused call above was free
    // to write count again.
    ASSERT_EQ(keloff_index(f, 0, idx.data(), uint32_t(idx.size()), &count), KELOFF_OK);
    EXPECT_EQ(keloff_index(f, 1, nullptr, 0, &count), KELOFF_E_UNSUPPORTED);  // audio
    keloff_close(f);
}

TEST(FrontFailures, OpenFailuresAndHandles) {
    int32_t err = 0;
    EXPECT_EQ(keloff_open("/nonexistent/file.mp4", &err), nullptr);
    EXPECT_EQ(err, KELOFF_E_IO);
    EXPECT_EQ(keloff_open(nullptr, &err), nullptr);
    EXPECT_EQ(err, KELOFF_E_ARG);
    kt::MemIo text(bytes("just some words\n", 16));
    EXPECT_EQ(keloff_open_io(text.io(), KELOFF_FORMAT_UNKNOWN, &err), nullptr);
    EXPECT_EQ(err, KELOFF_E_FORMAT);
    EXPECT_EQ(text.open_handles(), 0);
    kt::MemIo mp4(slurp("mp4/h264_aac.mp4"));
    // A forced format skips detection, so the FLAC family itself has to turn the MP4 bytes away.
    EXPECT_EQ(keloff_open_io(mp4.io(), KELOFF_FORMAT_FLAC, &err), nullptr);  // forced, wrong family
    EXPECT_EQ(err, KELOFF_E_FORMAT);
    // A number outside the known formats is a caller's mistake and gives KELOFF_E_ARG, not the
    // KELOFF_E_FORMAT of a file that does not match.
    EXPECT_EQ(keloff_open_io(mp4.io(), KELOFF_FORMAT_AVI + 100, &err), nullptr);
    EXPECT_EQ(err, KELOFF_E_ARG);
    EXPECT_EQ(mp4.open_handles(), 0);

    keloff_frame fr;
    int64_t reached;
    uint32_t count;
    keloff_info info;
    // Zeroed memory that no open ever returned. Each call must refuse it just as it refuses null.
    int foreign[16] = {};
    for (keloff_file *bad : {static_cast<keloff_file *>(nullptr), reinterpret_cast<keloff_file *>(foreign)}) {
        EXPECT_EQ(keloff_get_info(bad, &info), KELOFF_E_ARG);
        EXPECT_EQ(keloff_read(bad, 0, nullptr, 0, &fr), KELOFF_E_ARG);
        EXPECT_EQ(keloff_seek(bad, 0, 0, 0, &reached), KELOFF_E_ARG);
        EXPECT_EQ(keloff_index(bad, 0, nullptr, 0, &count), KELOFF_E_ARG);
        EXPECT_EQ(keloff_tags_of(bad), nullptr);
        // Close returns nothing to check; the test is that it leaves both pointers alone. The
        // second one points to the stack, so freeing it would be an error.
        keloff_close(bad);
    }
    // The same record served two failed opens above, and neither may have left it in a state that
    // spoils this one.
    keloff_file *f = keloff_open_io(mp4.io(), KELOFF_FORMAT_UNKNOWN, &err);
    ASSERT_NE(f, nullptr);
    // Streams are numbered from 0, so with two of them 2 is the first index out of range.
    EXPECT_EQ(keloff_read(f, 2, nullptr, 0, &fr), KELOFF_E_ARG);  // two streams
    EXPECT_EQ(keloff_seek(f, 0, 0, 4, &reached), KELOFF_E_ARG);
    keloff_close(f);
    EXPECT_STREQ(keloff_strerror(KELOFF_E_SMALL_BUFFER), "the frame does not fit the buffer");
    EXPECT_STREQ(keloff_strerror(-1000), "unknown code");
}

// Allocation failure anywhere in open gives KELOFF_E_NOMEM (or the family's
// memory code mapped to it) and frees everything; the clean run reads every
// frame.
TEST(FrontFailures, EveryAllocationFailureAtOpenAndRead) {
    for (const char *name : {"mp4/h264_aac.mp4", "aac/lc_stereo_44k.aac", "flac/tagged.flac", "sample.qcp",
                             "asf/wmv2_wmav2.wmv", "rm/cook.rm", "mkv/vp8_vorbis_laced.webm"}) {
        const V file = slurp(name);
        // The reference frames are read before any allocation is made to fail. An empty result
        // means the open itself failed, which the assertion below catches.
        const auto want = [&] {
            kt::MemIo mem(file);
            keloff_file *f = keloff_open_io(mem.io(), KELOFF_FORMAT_UNKNOWN, nullptr);
            auto frames = f ? door_frames(f) : std::vector<std::vector<Frame>>{};
            keloff_close(f);
            return frames;
        }();
        ASSERT_FALSE(want.empty()) << name;
        kt::for_each_alloc_failure(
            [&] {
                // A fresh record for every run, so the count of open handles at the end belongs to
                // this failure alone.
                kt::MemIo mem(file);
                int32_t err = 1;
                keloff_file *f = keloff_open_io(mem.io(), KELOFF_FORMAT_UNKNOWN, &err);
                if (!f) {
                    EXPECT_EQ(err, KELOFF_E_NOMEM) << name;
                } else {
                    keloff_info info;
                    keloff_get_info(f, &info);
                    // An open that succeeds despite a failed allocation must still list every
                    // stream; dropping one silently would hide the failure from the caller.
                    EXPECT_EQ(info.stream_count, want.size()) << name << ": a stream lost to a failed allocation";
                    std::vector<uint8_t> buf(1 << 20);
                    for (uint32_t s = 0; s < info.stream_count; ++s) {
                        // Counts whole frames only, for comparison with the reference when the
                        // stream reports its end.
                        size_t n = 0;
                        keloff_frame fr;
                        int32_t rc;
                        while ((rc = keloff_read(f, s, buf.data(), uint32_t(buf.size()), &fr)) == KELOFF_OK) ++n;
                        // A failure is a code, never a stream that ends early.
                        if (rc == KELOFF_END) {
                            // The end may be reported only after as many frames as the reference
                            // run gave. Any other stop must carry the memory code.
                            EXPECT_EQ(n, want[s].size()) << name << " stream " << s;
                        } else {
                            EXPECT_EQ(rc, KELOFF_E_NOMEM) << name << " stream " << s;
                        }
                    }
                    keloff_close(f);
                }
                // Holds on both paths: a refused open and a normal close must each release every
                // handle.
                EXPECT_EQ(mem.open_handles(), 0) << name;
            },
            [&](int k, const kt::AllocFaults &faults) { EXPECT_EQ(faults.live(), 0) << name << " allocation " << k; });
    }
}

TEST(FrontTags, NamesFollowTheFamily) {
    int32_t err = 0;
    keloff_file *f = keloff_open((kData + "/flac/tagged.flac").c_str(), &err);
    ASSERT_NE(f, nullptr);
    const keloff_tags *t = keloff_tags_of(f);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(keloff_tag_name(f, 0), "title");
    // The tag's number stays the same while its name depends on the family: 7 is "lyricist" here
    // and "writer" in the MP4 file below. A number the family does not use gives null.
    EXPECT_STREQ(keloff_tag_name(f, 7), "lyricist");
    EXPECT_EQ(keloff_tag_name(f, 9), nullptr);
    keloff_close(f);
    f = keloff_open((kData + "/mp4/tagged.m4a").c_str(), &err);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(keloff_tag_name(f, 7), "writer");
    EXPECT_EQ(keloff_tag_name(f, 5), nullptr);  // unused by MP4
    keloff_info info;
    keloff_get_info(f, &info);
    EXPECT_GT(info.region_count, 0u);
    keloff_region r;
    EXPECT_EQ(keloff_region_at(f, 0, &r), KELOFF_OK);
    // Valid indices run from 0 to region_count - 1, so the count itself is the first one refused.
    EXPECT_EQ(keloff_region_at(f, info.region_count, &r), KELOFF_E_ARG);
    keloff_close(f);
}

// What is wrong with a file, in a reader's terms: the MP4 box that runs
// past the end of the file, over built top-level boxes.
TEST(FrontDiagnose, TheBoxThatRunsPastTheEnd) {
    // Writes the size field as given, big-endian, whatever the real length is. The box takes up 8
    // + body bytes, so a size of 100 with a body of 20 makes one that is cut after 28.
    auto box = [](uint32_t size, const std::string &type, size_t body) {
        V b = {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)};
        for (char c : type.substr(0, 4)) b.push_back(uint8_t(c));
        b.resize(b.size() + body);
        return b;
    };
    // The first part is taken by value, so ftyp stays unchanged and can begin every case.
    auto cat = [](V a, const V &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // An 8-byte header and 8 bytes of body, which is why each message below puts the second box at
    // offset 16.
    const V ftyp = box(16, "ftyp", 8);
    // A size field of 1 means that the real size follows the type as 64 bits, here 40. Cutting the
    // box to 30 bytes leaves its 16-byte header whole and the body 10 bytes short.
    V large = {0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0, 0, 0, 0, 40};
    large.resize(30);
    // KELOFF_OK means that something was found and put into words; KELOFF_END means that there is
    // nothing to tell, and the text is then empty. Type characters that are unprintable, and the
    // quote that would end the name early, appear as question marks.
    struct Case {
        const char *what;
        V file;
        int32_t rc;
        const char *says;
    } cases[] = {
        {"whole", cat(ftyp, box(12, "mdat", 4)), KELOFF_END, ""},
        {"last box to the end (size 0)", cat(ftyp, box(0, "mdat", 100)), KELOFF_END, ""},
        {"empty", {}, KELOFF_OK, "the file is empty"},
        {"cut in a box", cat(ftyp, box(100, "moov", 20)), KELOFF_OK,
         "the file is truncated: box \"moov\" at offset 16 needs 100 bytes, the file ends 28 bytes into it"},
        {"cut in a header", cat(ftyp, V{0, 0, 1}), KELOFF_OK,
         "the file is truncated: it ends 3 bytes into a box header at offset 16"},
        {"64-bit size cut", cat(ftyp, large), KELOFF_OK,
         "the file is truncated: box \"mdat\" at offset 16 needs 40 bytes, the file ends 30 bytes into it"},
        {"size below the header", cat(ftyp, box(4, "free", 0)), KELOFF_OK,
         "box \"free\" at offset 16 gives a size of 4, less than its header"},
        {"unprintable type", cat(ftyp, box(99, "\x01\"ab", 0)), KELOFF_OK,
         "the file is truncated: box \"??ab\" at offset 16 needs 99 bytes, the file ends 8 bytes into it"},
    };
    for (const Case &c : cases) {
        kt::MemIo mem(c.file);
        // Left uninitialised on purpose of the check below: the call must end the text itself,
        // even when it has nothing to say.
        char text[160];
        EXPECT_EQ(keloff_diagnose(mem.io(), KELOFF_FORMAT_MP4, text, sizeof text), c.rc) << c.what;
        EXPECT_STREQ(text, c.says) << c.what;
        EXPECT_EQ(mem.open_handles(), 0) << c.what;
    }
    // A short capacity still ends the text; other formats only hear of emptiness.
    kt::MemIo cut(cat(ftyp, box(100, "moov", 20)));
    // Room for the eleven characters of "the file is" and the terminating zero, so the message is
    // cut there and the call still succeeds.
    char tiny[12];
    EXPECT_EQ(keloff_diagnose(cut.io(), KELOFF_FORMAT_MP4, tiny, sizeof tiny), KELOFF_OK);
    EXPECT_STREQ(tiny, "the file is");
    char text[64];
    // The very bytes that count as truncated for MP4 give no finding here, as the box walk applies
    // to MP4 alone.
    EXPECT_EQ(keloff_diagnose(cut.io(), KELOFF_FORMAT_FLAC, text, sizeof text), KELOFF_END);
    EXPECT_EQ(keloff_diagnose(nullptr, KELOFF_FORMAT_MP4, text, sizeof text), KELOFF_E_ARG);
    kt::MemIo closed(cat(ftyp, box(100, "moov", 20)));
    // Makes the first open fail, so the file's contents never come into it and the answer is an
    // I/O error.
    closed.fail_open_at = 1;
    EXPECT_EQ(keloff_diagnose(closed.io(), KELOFF_FORMAT_MP4, text, sizeof text), KELOFF_E_IO);
}

// The facts beside the records: named, UTF-8, never empty, owned by the file;
// the families' codes explained per operation.
TEST(FrontInfo, PropertiesAndFamilyMeanings) {
    int32_t err = 0;
    keloff_file *f = keloff_open((kData + "/rm/ra3.ra").c_str(), &err);
    ASSERT_NE(f, nullptr) << err;
    keloff_info info;
    keloff_get_info(f, &info);
    std::vector<std::string> seen;
    for (uint32_t i = 0; i < info.property_count; ++i) {
        keloff_property p;
        ASSERT_EQ(keloff_property_at(f, i, &p), KELOFF_OK);
        // Asserted because the strlen on the next line would read through a null pointer.
        ASSERT_NE(p.value, nullptr);
        EXPECT_GT(std::strlen(p.value), 0u) << p.name;
        // Folds name, value and kind into one string, so the single comparison below also checks
        // the order and that no extra property appears.
        seen.push_back(std::string(p.name) + "=" + p.value + (p.kind == KELOFF_PROPERTY_TAG ? " (tag)" : ""));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"file_kind=realaudio", "copyright=(c) 2026 (tag)", "comment=v3 file (tag)"}));
    keloff_property p;
    EXPECT_EQ(keloff_property_at(f, info.property_count, &p), KELOFF_E_ARG);
    // Numbers have a name table apart from the text tags, and it also varies by family: 3 is
    // "disc" here and "part_of_set" for ASF.
    EXPECT_STREQ(keloff_tag_number_name(f, 3), "disc");
    keloff_close(f);
    f = keloff_open((kData + "/asf/pictures.wma").c_str(), &err);
    ASSERT_NE(f, nullptr) << err;
    EXPECT_STREQ(keloff_tag_number_name(f, 3), "part_of_set");
    EXPECT_EQ(keloff_tag_number_name(f, 5), nullptr);
    keloff_close(f);
    // The same number means different things to a create, a seek, an index.
    EXPECT_STREQ(keloff_family_strerror(KELOFF_FORMAT_MP4, KELOFF_OP_SEEK, -3),
                 "no key frame found; the stream is at its end");
    EXPECT_STREQ(keloff_family_strerror(KELOFF_FORMAT_MP4, KELOFF_OP_READ, -3), "a NAL length field with no data after it");
    EXPECT_STREQ(keloff_family_strerror(KELOFF_FORMAT_QCP, KELOFF_OP_OPEN, -5), "not a QCP file, or its chunks are damaged");
    // 9 is not a known operation. An unknown operation, format or code must each give the fallback
    // text and not a null pointer.
    EXPECT_STREQ(keloff_family_strerror(KELOFF_FORMAT_MP4, 9, -3), "unknown code");
    EXPECT_STREQ(keloff_family_strerror(KELOFF_FORMAT_UNKNOWN, KELOFF_OP_OPEN, -3), "unknown code");
    EXPECT_STREQ(keloff_family_strerror(KELOFF_FORMAT_FLAC, KELOFF_OP_READ, -99), "unknown code");
    // A failed open tells the format and the family's own code.
    kt::MemIo garbage(V(64, 'x'));
    // One status serves all three opens, so each call has to write every field again. The last one
    // expects a family code of 0 where the call before it left -5.
    keloff_open_status st{};
    EXPECT_EQ(keloff_open_ex(garbage.io(), KELOFF_FORMAT_QCP, nullptr, nullptr, &st), nullptr);
    EXPECT_EQ(st.code, KELOFF_E_FORMAT);
    EXPECT_EQ(st.format, KELOFF_FORMAT_QCP);
    EXPECT_EQ(st.family_code, -5);
    EXPECT_EQ(keloff_open_ex(garbage.io(), KELOFF_FORMAT_UNKNOWN, "srt", nullptr, &st), nullptr);
    EXPECT_EQ(st.code, KELOFF_E_FORMAT);
    EXPECT_EQ(st.format, KELOFF_FORMAT_SUBTITLE);  // picked by the extension
    EXPECT_EQ(st.family_code, -5);
    // Neither the bytes nor the extension name a format, so no family is tried and there is no
    // family code to pass on.
    EXPECT_EQ(keloff_open_ex(garbage.io(), KELOFF_FORMAT_UNKNOWN, "bin", nullptr, &st), nullptr);
    EXPECT_EQ(st.code, KELOFF_E_FORMAT);
    EXPECT_EQ(st.format, KELOFF_FORMAT_UNKNOWN);
    EXPECT_EQ(st.family_code, 0);
}

}  // namespace
