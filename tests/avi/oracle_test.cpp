// Every fixture of tests/data/avi, in every index mode, against ffprobe's
// packets: sizes, MD5s and times of every non-empty frame, the audio codec
// bytes, the key frames seeks land on and the key-frame table.
//
// Documented differences from ffprobe:
// - Empty chunks (ffmpeg writes them for dropped video frames and for AAC's
//   priming) are delivered with their times; ffprobe drops them, so they are
//   left out of the comparison. An empty video chunk still takes one frame
//   of time (ffprobe's dts count it too); an empty audio chunk takes none.
// - ffprobe's video "extradata" is cut from the first frame by its parser;
//   an AVI stream's codec bytes are what its strf holds after the bitmap
//   header, none for these files.
#include <gtest/gtest.h>

#include <map>

#include "keloff_avi.h"
#include "tests/support/memio.h"
#include "tests/support/probe.h"
#include "tools/keloff/md5.h"

namespace {

using V = std::vector<uint8_t>;

std::string kl_md5(const uint8_t *p, uint32_t n) { return tool::md5_hex(p, n); }

struct Packet {
    int64_t time;  // 100 ns
    uint32_t size;
    bool key;
    std::string md5;
};

struct Probe {
    std::map<int, std::string> kind, extradata;
    std::map<int, std::vector<Packet>> packets;
};

std::string hex(const V &v);

Probe read_probe(const std::string &name) {
    kt::Probe r = kt::read_probe("avi/" + name + ".probe");
    EXPECT_TRUE(r.ok()) << name << ": " << r.error;
    Probe p;
    for (const auto &[idx, s] : r.streams) {
        p.kind[idx] = s.kind;
        p.extradata[idx] = hex(s.extradata);
        for (const kt::ProbePacket &k : s.packets)
            p.packets[idx].push_back(
                {k.dts * s.tb_num * 10000000 / s.tb_den, k.size, k.key(), k.md5});
    }
    return p;
}

std::string hex(const V &v) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : v) {
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

struct Frame {
    int64_t start, end;
    uint32_t size;
    std::string md5;
};

// Every frame of one stream through the size query, then the read.
std::vector<Frame> read_all(void *s, int *last_rc) {
    std::vector<Frame> out;
    for (int guard = 0; guard < 100000; ++guard) {
        uint32_t len = 0;
        int64_t a = -1, b = -1;
        int rc = savids_get_frm(s, nullptr, 0, &len, &a, &b);
        if (rc != 0) {
            *last_rc = rc;
            return out;
        }
        V buf(len + 1);
        rc = savids_get_frm(s, buf.data(), len, &len, &a, &b);
        if (rc != 0) {
            *last_rc = rc;
            return out;
        }
        out.push_back({a, b, len, kl_md5(buf.data(), len)});
    }
    *last_rc = 99;
    return out;
}

struct Case {
    const char *file;
    std::vector<uint32_t> modes;
};

const Case kCases[] = {
    {"xvid_mp3.avi", {0, 1, 2}},  {"div3_mp3.avi", {0, 1, 2}},   {"h264_aac.avi", {0, 1, 2}},
    {"mjpeg_pcm.avi", {0, 1, 2}}, {"audio_only.avi", {0, 1, 2}}, {"two_audio.avi", {0, 1, 2}},
    {"noidx.avi", {0, 1, 2}},     {"absolute.avi", {0, 1, 2}},   {"trailing.avi", {0, 1, 2}},
    {"junk_rec.avi", {0, 1, 2}},  {"odml.avi", {0, 1, 2}},       {"odml_h264.avi", {0, 1, 2}},
    {"odml_noindx.avi", {0, 1, 2}}, {"delayed.avi", {0, 1, 2}},  {"cbr_bytes.avi", {0, 1, 2}},
    {"rec_entries.avi", {0, 1, 2}},
};

TEST(AviOracle, FramesMatchTheReferenceInEveryMode) {
    for (const Case &c : kCases) {
        Probe p = read_probe(c.file);
        for (uint32_t mode : c.modes) {
            SCOPED_TRACE(std::string(c.file) + " mode " + std::to_string(mode));
            kt::MemIo io(kt::read_data_file(std::string("avi/") + c.file));
            savid_info info;
            int32_t err = 1;
            void *h = savid_create(io.io(), &mode, &info, &err);
            ASSERT_NE(h, nullptr) << err;
            EXPECT_EQ(err, 0);
            ASSERT_EQ(info.stream_count, p.kind.size());
            for (uint32_t i = 0; i < info.stream_count; ++i) {
                SCOPED_TRACE("stream " + std::to_string(i));
                EXPECT_EQ(info.stream_type[i], p.kind[int(i)] == "video" ? 2u : 1u);
                if (info.stream_type[i] == SAVID_TYPE_AUDIO && !p.extradata[int(i)].empty()) {
                    uint32_t n = 0;
                    ASSERT_EQ(savid_get_format(h, i, nullptr, &n), 0);
                    V cfg(n);
                    ASSERT_EQ(savid_get_format(h, i, cfg.data(), &n), 0);
                    EXPECT_EQ(hex(cfg), p.extradata[int(i)]);
                }
                int32_t e = 1;
                void *s = savids_open(h, i, &e);
                ASSERT_NE(s, nullptr) << e;
                int rc = 0;
                std::vector<Frame> got = read_all(s, &rc);
                EXPECT_EQ(rc, 1);
                const std::vector<Packet> &want = p.packets[int(i)];
                size_t k = 0;
                for (const Frame &f : got) {
                    if (f.size == 0) continue;
                    ASSERT_LT(k, want.size());
                    EXPECT_EQ(f.size, want[k].size) << "frame " << k;
                    EXPECT_EQ(f.md5, want[k].md5) << "frame " << k;
                    EXPECT_EQ(f.start, want[k].time) << "frame " << k;
                    ++k;
                }
                EXPECT_EQ(k, want.size());
                savids_close(s);
            }
            savid_delete(h);
            EXPECT_EQ(io.open_handles(), 0);
        }
    }
}

// Seeks land on the key frames ffprobe's flags give, and the next frame
// read is that packet.
TEST(AviOracle, SeeksLandOnTheReferenceKeyFrames) {
    for (const char *file : {"xvid_mp3.avi", "div3_mp3.avi", "h264_aac.avi", "odml.avi", "odml_h264.avi",
                             "absolute.avi", "noidx.avi", "rec_entries.avi"}) {
        Probe p = read_probe(file);
        std::vector<Packet> keys;
        for (const Packet &k : p.packets[0])
            if (k.key) keys.push_back(k);
        ASSERT_GE(keys.size(), 2u) << file;
        for (uint32_t mode : {0u, 2u}) {
            SCOPED_TRACE(std::string(file) + " index mode " + std::to_string(mode));
            kt::MemIo io(kt::read_data_file(std::string("avi/") + file));
            savid_info info;
            int32_t err;
            void *h = savid_create(io.io(), &mode, &info, &err);
            ASSERT_NE(h, nullptr);
            void *s = savids_open(h, 0, &err);
            ASSERT_NE(s, nullptr);
            bool noidx = std::string(file) == "noidx.avi";
            for (const Packet &target : p.packets[0]) {
                for (int64_t delta : {int64_t(0), int64_t(1)}) {
                    int64_t t = target.time + delta;
                    // Expected: at or before, after, nearest.
                    const Packet *before = nullptr, *after = nullptr;
                    for (const Packet &k : keys) {
                        if (k.time <= t) before = &k;
                        if (k.time > t && !after) after = &k;
                    }
                    for (int smode : {0, 1, 3}) {
                        if (t == 0 && smode != 1) continue;  // time 0 rewinds
                        const Packet *want = smode == 0 ? before : smode == 1 ? after : nullptr;
                        if (smode == 1 && (noidx || mode == 2)) {
                            // Scanning, and a seek-only index, find the first key
                            // frame at or after the time.
                            want = nullptr;
                            for (const Packet &k : keys)
                                if (k.time >= t && !want) want = &k;
                        }
                        if (smode == 3) {
                            // Without an index there is no looking ahead: the one before.
                            want = before;
                            if (!noidx && after && (!before || t - before->time >= after->time - t)) want = after;
                        }
                        int64_t out = -1;
                        if (smode == 1 && noidx) {
                            // The scan goes forward from where the stream is: rewind first.
                            int64_t zero = 0;
                            ASSERT_EQ(savids_seek(s, &zero, &out, 0), 0);
                        }
                        int rc = savids_seek(s, &t, &out, smode);
                        if (!want) {
                            EXPECT_NE(rc, 0) << "t " << t << " mode " << smode;
                            continue;
                        }
                        ASSERT_EQ(rc, 0) << "t " << t << " mode " << smode;
                        EXPECT_EQ(out, want->time) << "t " << t << " mode " << smode;
                        V buf(1 << 16);
                        uint32_t len = 0;
                        int64_t a, b;
                        do {
                            ASSERT_EQ(savids_get_frm(s, buf.data(), uint32_t(buf.size()), &len, &a, &b), 0);
                        } while (len == 0);
                        EXPECT_EQ(kl_md5(buf.data(), len), want->md5) << "t " << t << " mode " << smode;
                        EXPECT_EQ(a, want->time);
                    }
                }
            }
            if (!noidx) {
                uint32_t bytes = 0, count = 0;
                ASSERT_EQ(savids_get_idx_table(s, nullptr, 0, &bytes, &count), 0);
                std::vector<keloff_idx> idx(count);
                ASSERT_EQ(savids_get_idx_table(s, idx.data(), bytes, &bytes, &count), 0);
                ASSERT_EQ(count, keys.size());
                for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(idx[i].time, keys[i].time);
            }
            savids_close(s);
            savid_delete(h);
        }
    }
}

// An audio stream that starts after the video (its strh start): its clock
// begins there, in every index mode, for frames, seeks and the rewind
// (ffprobe's times start there too).
TEST(AviOracle, ALateStreamStartsItsClockAtItsStart) {
    Probe p = read_probe("delayed.avi");
    const std::vector<Packet> &audio = p.packets[1];
    ASSERT_GT(audio.size(), 30u);
    const int64_t first = audio[0].time;
    EXPECT_EQ(first, 10 * 576 * int64_t(10000000) / 22050);  // ten MPEG-2 layer III frames
    for (uint32_t mode : {0u, 1u, 2u}) {
        SCOPED_TRACE("index mode " + std::to_string(mode));
        kt::MemIo io(kt::read_data_file("avi/delayed.avi"));
        savid_info info;
        int32_t err;
        void *h = savid_create(io.io(), &mode, &info, &err);
        ASSERT_NE(h, nullptr);
        void *s = savids_open(h, 1, &err);
        ASSERT_NE(s, nullptr);
        struct {
            int64_t target;
            int smode;
            int64_t reached;
        } cases[] = {{0, 0, first}, {first + 1, 0, first}, {first / 2, 3, first}, {0, 3, first}};
        for (const auto &c : cases) {
            int64_t t = c.target, out = -1;
            ASSERT_EQ(savids_seek(s, &t, &out, c.smode), 0) << c.target << " mode " << c.smode;
            EXPECT_EQ(out, c.reached) << c.target << " mode " << c.smode;
            V buf(1 << 16);
            uint32_t len = 0;
            int64_t a = -1, b = -1;
            ASSERT_EQ(savids_get_frm(s, buf.data(), uint32_t(buf.size()), &len, &a, &b), 0);
            EXPECT_EQ(a, first);
            EXPECT_EQ(kl_md5(buf.data(), len), audio[0].md5);
        }
        savids_close(s);
        savid_delete(h);
    }
}

}  // namespace
