// The MP4 muxer: files it writes read back through our demuxer with the
// frames put in; the box rules (runs, AVC lengths, co64, esds lengths,
// rotation, handler boxes); the description checks; allocation failure;
// and, where Debian's ffprobe is installed, the remuxed fixtures as ffprobe
// sees them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "keloff.h"
#include "keloff_mp4.h"
#include "keloff_mp4mux.h"
#include "tests/support/faults.h"
#include "tests/support/memio.h"
#include "tools/keloff/md5.h"

namespace {

using V = std::vector<uint8_t>;

const V kSps = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x0A};
const V kPps = {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
// Descriptions point at their buffers: these outlive every use.
const V kAsc = {0x12, 0x10};
const V kOne = {1};

smp4fm_desc avc_desc() {
    smp4fm_desc d{};
    d.media_type = 104;
    d.profile = 66;
    d.level = 30;
    d.chunk_capacity = 64;
    d.width = 160;
    d.height = 120;
    d.depth = 24;
    d.frame_rate = 25;
    d.sps_count = 1;
    d.sps[0] = kSps.data();
    d.sps_len[0] = uint32_t(kSps.size());
    d.pps_count = 1;
    d.pps[0] = kPps.data();
    d.pps_len[0] = uint32_t(kPps.size());
    return d;
}

smp4fm_desc aac_desc(const V &config) {  // config must outlive the description
    smp4fm_desc d{};
    d.media_type = 306;
    d.profile = 102;
    d.chunk_capacity = 4096;
    d.width = 44100;
    d.height = 16;
    d.depth = 2;
    d.config = config.data();
    d.config_len = uint32_t(config.size());
    return d;
}

// Finds the payload of the first box of `type` (searching all nesting).
V box_payload(const V &f, const char *type, size_t skip = 0) {
    for (size_t i = 4; i + 4 <= f.size(); ++i) {
        if (std::memcmp(&f[i], type, 4) != 0) continue;
        if (skip--) continue;
        uint32_t size = uint32_t(f[i - 4]) << 24 | f[i - 3] << 16 | f[i - 2] << 8 | f[i - 1];
        if (size < 8 || i - 4 + size > f.size()) continue;
        return V(f.begin() + long(i + 4), f.begin() + long(i - 4 + size));
    }
    return {};
}

bool has_box(const V &f, const char *type) {
    for (size_t i = 4; i + 4 <= f.size(); ++i)
        if (std::memcmp(&f[i], type, 4) == 0) return true;
    return false;
}

struct Put {
    V data;
    uint64_t time;
    bool key;
};

V mux(const std::vector<std::pair<smp4fm_desc, std::vector<Put>>> &tracks, const smp4fm_options *opt = nullptr) {
    kt::MemIo mem;
    int32_t err = 1;
    void *m = smp4fm_create(mem.io(), opt, &err);
    EXPECT_NE(m, nullptr);
    if (!m) return {};
    std::vector<void *> handles;
    for (const auto &t : tracks) handles.push_back(smp4fms_open(m, &t.first));
    // Interleave by time.
    std::vector<size_t> next(tracks.size(), 0);
    for (;;) {
        int pick = -1;
        for (size_t i = 0; i < tracks.size(); ++i)
            if (next[i] < tracks[i].second.size() &&
                (pick < 0 || tracks[i].second[next[i]].time < tracks[size_t(pick)].second[next[size_t(pick)]].time))
                pick = int(i);
        if (pick < 0) break;
        const Put &p = tracks[size_t(pick)].second[next[size_t(pick)]++];
        EXPECT_EQ(smp4fms_put_frm(handles[size_t(pick)], p.data.data(), uint32_t(p.data.size()), &p.time, p.key), 0);
    }
    smp4fm_delete(m);
    EXPECT_EQ(mem.open_handles(), 0);
    return mem.data;
}

TEST(Mp4Mux, RoundTripThroughTheDemuxer) {
    std::vector<Put> video, audio;
    for (int i = 0; i < 30; ++i) {
        V f = {0, 0, 0, 1, uint8_t(i % 10 == 0 ? 0x65 : 0x41), uint8_t(i), 1, 2};
        const V sei = {0, 0, 0, 1, 0x06, uint8_t(i)};
        if (i % 3 == 0) f.insert(f.end(), sei.begin(), sei.end());
        video.push_back({f, uint64_t(i) * 400000, i % 10 == 0});
    }
    for (int i = 0; i < 52; ++i) audio.push_back({V(50 + i % 5, uint8_t(i)), uint64_t(i) * 232199, true});
    V file = mux({{avc_desc(), video}, {aac_desc(kAsc), audio}});
    ASSERT_GT(file.size(), 100u);
    EXPECT_EQ(std::memcmp(&file[4], "ftypisom", 8), 0);

    kt::MemIo mem(file);
    smp4fd_info info;
    int32_t err;
    void *f = smp4fd_create(mem.io(), nullptr, &info, &err);
    ASSERT_NE(f, nullptr) << err;
    ASSERT_EQ(info.stream_count, 2u);
    EXPECT_EQ(info.codec_tag[0], 0x31637661u);
    EXPECT_EQ(info.codec_tag[1], 255u);
    uint32_t cfg_size = 0;
    smp4fd_get_format(f, 0, nullptr, &cfg_size);
    V cfg(cfg_size);
    smp4fd_get_format(f, 0, cfg.data(), &cfg_size);
    V want_cfg = kSps;
    want_cfg.insert(want_cfg.end(), kPps.begin(), kPps.end());
    EXPECT_EQ(cfg, want_cfg);  // the parameter sets come back as given
    for (uint32_t t = 0; t < 2; ++t) {
        const auto &want = t == 0 ? video : audio;
        void *s = smp4fds_open(f, int32_t(t), &err);
        ASSERT_NE(s, nullptr);
        uint32_t bytes = 0, count = 0;
        std::vector<keloff_idx> idx(8);
        if (t == 0) {
            ASSERT_EQ(smp4fds_get_idx_table(s, idx.data(), uint32_t(idx.size() * sizeof(keloff_idx)), &bytes, &count), 0);
            EXPECT_EQ(count, 3u);
            EXPECT_EQ(idx[1].frame, 10u);
        }
        uint8_t buf[256];
        for (size_t k = 0; k < want.size(); ++k) {
            uint32_t size;
            int64_t time, end;
            ASSERT_EQ(smp4fds_get_frm(s, buf, sizeof buf, &size, &time, &end), 0) << t << " " << k;
            EXPECT_EQ(V(buf, buf + size), want[k].data) << t << " " << k;
            // Within one tick of the track's timescale (25000 or 44100).
            int64_t tick = t == 0 ? 400 : 227;
            EXPECT_LE(std::llabs(time - int64_t(want[k].time)), tick) << t << " " << k;
        }
        uint32_t size;
        EXPECT_EQ(smp4fds_get_frm(s, buf, sizeof buf, &size, nullptr, nullptr), 1);
        smp4fds_close(s);
    }
    smp4fd_delete(f);
}

TEST(Mp4Mux, TimeToSampleRuns) {
    smp4fm_desc d = aac_desc(kAsc);
    d.width = 90000;  // timescale 90000
    V one = mux({{d, {{V(4, 1), 0, true}}}});
    EXPECT_EQ(box_payload(one, "stts"), (V{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}));  // {1, 0}
    V four = mux({{d, {{V(4, 1), 0, true}, {V(4, 2), 400000, true}, {V(4, 3), 800000, true}, {V(4, 4), 1300000, true}}}});
    EXPECT_EQ(box_payload(four, "stts"),
              (V{0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0x0E, 0x10, 0, 0, 0, 2, 0, 0, 0x11, 0x94}));
}

uint32_t be32(const V &b, size_t at) { return uint32_t(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3]; }

// Frame times as demuxers hand them out, truncated to 100 ns (1024 samples
// at 48 kHz is 213333.3): each lands on its own tick, so the track is one
// time-to-sample run; and the durations cover the last frame as the table
// does (mdhd within a tick of the run's total, tkhd and mvhd in ms).
TEST(Mp4Mux, TruncatedTimesAndDurations) {
    smp4fm_desc d = aac_desc(kAsc);
    d.width = 48000;
    std::vector<Put> frames;
    for (uint64_t i = 0; i < 100; ++i) frames.push_back({V(8, uint8_t(i)), i * 1024 * 10000000 / 48000, true});
    V file = mux({{d, frames}});
    EXPECT_EQ(box_payload(file, "stts"), (V{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 100, 0, 0, 4, 0}));
    V mdhd = box_payload(file, "mdhd"), tkhd = box_payload(file, "tkhd"), mvhd = box_payload(file, "mvhd");
    ASSERT_EQ(mdhd.size(), 24u);
    EXPECT_EQ(be32(mdhd, 12), 48000u);
    EXPECT_NEAR(double(be32(mdhd, 16)), 102400.0, 1.0);
    EXPECT_EQ(be32(tkhd, 20), 2133u);  // 2.1333 s
    EXPECT_EQ(be32(mvhd, 16), 2133u);
}

// Times whose ticks, steps or duration sum do not fit are refused like a
// missing time (-2), leaving the track as it was: the frames around them
// are written and read back with their times.
TEST(Mp4Mux, UnrepresentableTimesAreRefused) {
    const uint64_t kBig = UINT64_MAX - 5;
    struct Case {
        const char *what;
        uint32_t timescale;
        std::vector<uint64_t> refused;  // put between the frames at 0 and 1 s
    } cases[] = {
        {"ticks past 64 bits", 44100, {kBig}},
        {"a step longer than a 32-bit delta (13.3 hours at 90 kHz)", 90000, {uint64_t(47723) * 10000000}},
    };
    for (const Case &c : cases) {
        smp4fm_desc d = aac_desc(kAsc);
        d.width = c.timescale;
        kt::MemIo mem;
        int32_t err = 1;
        void *m = smp4fm_create(mem.io(), nullptr, &err);
        ASSERT_NE(m, nullptr);
        void *t = smp4fms_open(m, &d);
        ASSERT_NE(t, nullptr);
        const V f(4, 7);
        uint64_t zero = 0, second = 10000000;
        ASSERT_EQ(smp4fms_put_frm(t, f.data(), 4, &zero, 1), 0) << c.what;
        for (uint64_t time : c.refused) EXPECT_EQ(smp4fms_put_frm(t, f.data(), 4, &time, 1), SMP4FM_ERR) << c.what;
        ASSERT_EQ(smp4fms_put_frm(t, f.data(), 4, &second, 1), 0) << c.what;
        smp4fm_delete(m);
        EXPECT_EQ(box_payload(mem.data, "stts"), (V{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, uint8_t(c.timescale >> 24),
                                                  uint8_t(c.timescale >> 16), uint8_t(c.timescale >> 8),
                                                  uint8_t(c.timescale)}))
            << c.what;
    }
    // Steps that each fit but whose sum passes 64 bits (times going back and
    // forth at a timescale of 1): the frame that would wrap is refused.
    smp4fm_desc d = aac_desc(kAsc);
    d.width = 1;
    kt::MemIo mem;
    int32_t err = 1;
    void *m = smp4fm_create(mem.io(), nullptr, &err);
    void *t = smp4fms_open(m, &d);
    ASSERT_NE(t, nullptr);
    const V f(4, 7);
    const uint64_t far = uint64_t(4000000000) * 10000000;  // 4e9 s: under 2^32 ticks
    int refused = 0;
    for (int i = 0; i < 2000 && !refused; ++i) {
        uint64_t time = i % 2 ? far : 0;
        int32_t rc = smp4fms_put_frm(t, f.data(), 4, &time, 1);
        if (rc == SMP4FM_ERR) refused = i;
        else ASSERT_EQ(rc, 0) << i;
    }
    EXPECT_EQ(refused, 2 * int(UINT64_MAX / far) + 1);
    smp4fm_delete(m);
}

TEST(Mp4Mux, AvcStartCodesBecomeLengths) {
    smp4fm_desc d = avc_desc();
    V frame = {0, 0, 0, 1, 'a', 'b', 'c', 'd', 'e', 0, 0, 0, 1, 'x', 'y', 'z'};
    V file = mux({{avc_desc(), {{frame, 0, true}}}});
    V want = {0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0, 3, 'x', 'y', 'z'};
    EXPECT_NE(std::search(file.begin(), file.end(), want.begin(), want.end()), file.end());
    // Where a unit ends: at the first 00 00 00 01 after its own start code
    // (the earliest one when more zeros come before it), never at a 3-byte
    // start code; empty units, a frame of start codes only, and 01s right
    // after a start code.
    const struct {
        const char *what;
        V frame, want;
    } cases[] = {
        {"empty unit", {0, 0, 0, 1, 0, 0, 0, 1, 'a'}, {0, 0, 0, 0, 0, 0, 0, 1, 'a'}},
        {"zeros before a start code", {0, 0, 0, 1, 'a', 0, 0, 0, 0, 1, 'b'}, {0, 0, 0, 2, 'a', 0, 0, 0, 0, 1, 'b'}},
        {"3-byte start code", {0, 0, 0, 1, 'a', 0, 0, 1, 'b'}, {0, 0, 0, 5, 'a', 0, 0, 1, 'b'}},
        {"01s, empty last unit", {0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 1}, {0, 0, 0, 3, 1, 1, 1, 0, 0, 0, 0}},
        {"start code only", {0, 0, 0, 1}, {0, 0, 0, 0}},
        {"start codes only", {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}, V(12, 0)},
        {"00 00 01 after a start code", {0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 'z'}, {0, 0, 0, 3, 0, 0, 1, 0, 0, 0, 1, 'z'}},
    };
    for (const auto &c : cases) EXPECT_EQ(box_payload(mux({{avc_desc(), {{c.frame, 0, true}}}}), "mdat"), c.want) << c.what;
    // Longer frames, searched many places at a time: a second start code at
    // every place of a 60-byte frame, in bytes thick with 00s and 01s (00 00
    // 01, 00 00 00 00 and 01 01 runs, never 00 00 00 01), each unit's
    // length where the plain reading of the rule puts it.
    auto naive = [](V f) {
        for (size_t at = 0; at < f.size();) {
            size_t next = at + 4;
            while (next + 4 <= f.size() && !(f[next] == 0 && f[next + 1] == 0 && f[next + 2] == 0 && f[next + 3] == 1))
                ++next;
            if (next + 4 > f.size()) next = f.size();
            const size_t len = next - at - 4;
            f[at] = uint8_t(len >> 24), f[at + 1] = uint8_t(len >> 16), f[at + 2] = uint8_t(len >> 8), f[at + 3] = uint8_t(len);
            at = next;
        }
        return f;
    };
    const V filler = {0, 0, 1, 1, 0, 0, 0, 0, 2, 1, 1, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1, 1};
    for (size_t second = 4; second + 4 <= 60; ++second) {
        V f(60);
        for (size_t i = 4; i < f.size(); ++i) f[i] = filler[(i + second) % filler.size()];
        for (size_t i = 3; i < f.size(); ++i)  // no start code but the two placed
            if (f[i] == 1 && f[i - 1] == 0 && f[i - 2] == 0 && f[i - 3] == 0) f[i] = 2;
        f[0] = f[1] = f[2] = 0, f[3] = 1;
        f[second] = f[second + 1] = f[second + 2] = 0, f[second + 3] = 1;
        d.chunk_capacity = 64;
        EXPECT_EQ(box_payload(mux({{d, {{f, 0, true}}}}), "mdat"), naive(f)) << "second start code at " << second;
    }
    // avcC: the parameter sets without their start codes.
    V avcc = box_payload(file, "avcC");
    V want_avcc = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 6, 0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x0A,
                   1, 0, 4, 0x68, 0xCE, 0x3C, 0x80};
    EXPECT_EQ(avcc, want_avcc);
}

// AVC frames given with 4-byte lengths (smp4fms_set_nal_lengths): written
// as given; a length running past the frame is cut to it, as the frame's
// last unit runs to the end in start-code form; a last length field with
// no byte after it (cut short, or with an empty frame none at all), which
// the reader refuses, is refused with -2, the track as it was, so the
// frames after it line up. One frame a case, then a good one; each file
// reads back as written.
TEST(Mp4Mux, AvcFramesInLengthForm) {
    // in_place: each frame made in the chunk buffer (smp4fms_frm_buffer).
    auto mux_lengths = [](const std::vector<V> &frames, bool in_place, std::vector<int32_t> *codes) {
        kt::MemIo mem;
        int32_t err;
        void *m = smp4fm_create(mem.io(), nullptr, &err);
        smp4fm_desc d = avc_desc();
        void *t = smp4fms_open(m, &d);
        EXPECT_EQ(smp4fms_set_nal_lengths(t, 4), 0);
        uint64_t time = 0;
        for (const V &f : frames) {
            const uint8_t *p = f.data();
            uint8_t *at = nullptr;
            uint32_t room = 0;
            if (in_place && !f.empty() && smp4fms_frm_buffer(t, uint32_t(f.size()), &at, &room) == 0) {
                std::memcpy(at, f.data(), f.size());
                p = at;
            }
            codes->push_back(smp4fms_put_frm(t, p, uint32_t(f.size()), &time, 1));
            if (codes->back() == 0) time += 400000;
        }
        smp4fm_delete(m);
        return mem.data;
    };
    const V good = {0, 0, 0, 2, 0x41, 9};
    const struct {
        const char *what;
        V frame, want;  // want empty: refused
    } cases[] = {
        {"one unit", {0, 0, 0, 3, 0x65, 1, 2}, {0, 0, 0, 3, 0x65, 1, 2}},
        {"units", {0, 0, 0, 1, 0x65, 0, 0, 0, 2, 0x41, 1}, {0, 0, 0, 1, 0x65, 0, 0, 0, 2, 0x41, 1}},
        {"an empty unit", {0, 0, 0, 0, 0, 0, 0, 1, 0x65}, {0, 0, 0, 0, 0, 0, 0, 1, 0x65}},
        {"a length past the end", {0, 0, 0, 9, 0x65, 1}, {0, 0, 0, 2, 0x65, 1}},
        {"the last length past the end", {0, 0, 0, 1, 0x65, 0, 1, 0, 0, 0x41, 1}, {0, 0, 0, 1, 0x65, 0, 0, 0, 2, 0x41, 1}},
        {"a unit holding 00 00 00 01", {0, 0, 0, 7, 0x65, 6, 0, 0, 0, 1, 7}, {0, 0, 0, 7, 0x65, 6, 0, 0, 0, 1, 7}},
        {"a cut length field", {0, 0, 0, 1, 0x65, 0, 0}, {}},
        {"a last length field with nothing after it", {0, 0, 0, 1, 0x65, 0, 0, 0, 0}, {}},
        {"a length field alone", {0, 0, 0, 0}, {}},
        {"less than a length field", {0, 0, 1}, {}},
        {"an empty frame", {}, {}},
    };
    for (const auto &c : cases) {
        std::vector<int32_t> codes, codes_in_place;
        const V file = mux_lengths({c.frame, good}, false, &codes);
        EXPECT_TRUE(mux_lengths({c.frame, good}, true, &codes_in_place) == file) << c.what << ": made in place";
        EXPECT_EQ(codes_in_place, codes) << c.what;
        V want = c.want;
        want.insert(want.end(), good.begin(), good.end());
        EXPECT_EQ(codes, (std::vector<int32_t>{c.want.empty() ? -2 : 0, 0})) << c.what;
        EXPECT_EQ(box_payload(file, "mdat"), want) << c.what;
        // The tables hold the frames taken, and they read back.
        kt::MemIo mem(file);
        smp4fd_info info;
        int32_t err;
        void *f = smp4fd_create(mem.io(), nullptr, &info, &err);
        ASSERT_NE(f, nullptr) << c.what;
        void *s = smp4fds_open(f, 0, &err);
        ASSERT_NE(s, nullptr) << c.what;
        ASSERT_EQ(smp4fds_set_nal_stored(s, 1, nullptr), 0);
        uint8_t buf[64];
        uint32_t size = 0;
        int64_t time = 0;
        if (!c.want.empty()) {
            ASSERT_EQ(smp4fds_get_frm(s, buf, sizeof buf, &size, &time, nullptr), 0) << c.what;
            EXPECT_EQ(V(buf, buf + size), c.want) << c.what;
        }
        ASSERT_EQ(smp4fds_get_frm(s, buf, sizeof buf, &size, &time, nullptr), 0) << c.what;
        EXPECT_EQ(V(buf, buf + size), good) << c.what;
        EXPECT_EQ(time, c.want.empty() ? 0 : 400000) << c.what;
        EXPECT_EQ(smp4fds_get_frm(s, buf, sizeof buf, &size, nullptr, nullptr), 1) << c.what;
        smp4fds_close(s);
        smp4fd_delete(f);
    }
    // In start-code form a unit holding 00 00 00 01 is two units: the one
    // case where the forms differ (AVC's emulation prevention keeps such
    // bytes out of real units).
    EXPECT_EQ(box_payload(mux({{avc_desc(), {{{0, 0, 0, 1, 0x65, 6, 0, 0, 0, 1, 7}, 0, true}}}}), "mdat"),
              (V{0, 0, 0, 2, 0x65, 6, 0, 0, 0, 1, 7}));

    // Only 0 and 4, only AVC tracks, only before the first frame.
    kt::MemIo mem;
    int32_t err;
    void *m = smp4fm_create(mem.io(), nullptr, &err);
    smp4fm_desc d = avc_desc();
    smp4fm_desc a = aac_desc(kAsc);
    void *t = smp4fms_open(m, &d), *audio = smp4fms_open(m, &a);
    EXPECT_EQ(smp4fms_set_nal_lengths(t, 2), -2);
    EXPECT_EQ(smp4fms_set_nal_lengths(t, 1), -2);
    EXPECT_EQ(smp4fms_set_nal_lengths(audio, 4), -2);
    EXPECT_EQ(smp4fms_set_nal_lengths(audio, 0), -2);
    EXPECT_EQ(smp4fms_set_nal_lengths(nullptr, 4), -1);
    EXPECT_EQ(smp4fms_set_nal_lengths(t, 4), 0);
    EXPECT_EQ(smp4fms_set_nal_lengths(t, 0), 0);
    EXPECT_EQ(smp4fms_set_nal_lengths(t, 4), 0);
    uint64_t time = 0;
    ASSERT_EQ(smp4fms_put_frm(t, good.data(), uint32_t(good.size()), &time, 1), 0);
    EXPECT_EQ(smp4fms_set_nal_lengths(t, 0), -2) << "after a frame";
    EXPECT_EQ(smp4fm_finish(m), 0);
    EXPECT_EQ(smp4fms_set_nal_lengths(t, 4), -1) << "after finishing";
    smp4fm_delete(m);
}

// The H.264 frames of every AVC fixture, read through the door in
// start-code form and as stored (4-byte lengths), muxed each way, copied in
// and made in place (smp4fms_frm_buffer), with their composition offsets
// (smp4fms_put_frm_cto), in small chunks: one file, byte for byte. Where
// ffmpeg is installed, a file it makes with several slices (units) a frame
// and B-frames too.
TEST(Mp4Mux, LengthFormWritesTheSameFileAsStartCodes) {
    const std::string data = KELOFF_TEST_DATA;
    std::vector<std::string> files;
    for (const char *name : {"mp4/h264_aac.mp4", "mp4/h264_aac_moovlast.mp4", "mp4/h264_bframes.mp4",
                             "mp4/h264_negcts.mp4", "mp4/h264_intra.mp4", "mp4/h264_vfr.mp4", "frag/dash.mp4",
                             "frag/f4v_base.mp4", "frag/frag_bframes.mp4", "frag/iso5.mp4", "frag/moov_frag.mp4",
                             "frag/multi_trun.mp4", "frag/omit_base.mp4", "frag/piff.mp4", "frag/sdtp_runs.mp4",
                             "frag/segsidx.mp4", "frag/sidx.mp4", "frag/smooth.ismv"})
        files.push_back(data + "/" + name);
    char dir[] = "/tmp/keloff-mux-nal-XXXXXX";
    const bool made = std::system("command -v ffmpeg >/dev/null 2>&1") == 0 && mkdtemp(dir) != nullptr;
    if (made) {
        const std::string out = std::string(dir) + "/slices.mp4";
        const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=30:duration=2 -c:v libx264 "
                                "-bf 3 -x264-params slices=3 -pix_fmt yuv420p " + out;
        if (std::system(cmd.c_str()) == 0) files.push_back(out);
    }
    struct Frame {
        V data;
        keloff_frame fr;
    };
    for (const std::string &path : files) {
        // The first H.264 stream's frames in both forms, and its description.
        V cfg;  // the configuration bytes, copied before the file closes
        auto read = [&](uint32_t form, keloff_stream *s) {
            std::vector<Frame> out;
            int32_t err = 0;
            keloff_file *f = keloff_open(path.c_str(), &err);
            EXPECT_NE(f, nullptr) << path << " " << err;
            if (!f) return out;
            keloff_info info;
            keloff_get_info(f, &info);
            for (uint32_t i = 0; i < info.stream_count; ++i) {
                keloff_stream_info(f, i, s);
                if (s->codec != KELOFF_CODEC_H264) continue;
                EXPECT_EQ(keloff_set_nal_form(f, i, form), KELOFF_OK) << path;
                cfg.assign(s->config, s->config + s->config_size);
                V buf(1 << 20);
                keloff_frame fr;
                while (keloff_read(f, i, buf.data(), uint32_t(buf.size()), &fr) == KELOFF_OK)
                    out.push_back({V(buf.begin(), buf.begin() + fr.size), fr});
                break;
            }
            keloff_close(f);
            return out;
        };
        keloff_stream s{};
        const std::vector<Frame> start_codes = read(KELOFF_NAL_START_CODES, &s), stored = read(KELOFF_NAL_LENGTH4, &s);
        ASSERT_GT(start_codes.size(), 5u) << path;
        ASSERT_EQ(stored.size(), start_codes.size()) << path;
        // The parameter sets from the configuration's start codes.
        std::vector<V> units;
        std::vector<size_t> at;
        for (size_t i = 0; i + 4 <= cfg.size(); ++i)
            if (cfg[i] == 0 && cfg[i + 1] == 0 && cfg[i + 2] == 0 && cfg[i + 3] == 1) at.push_back(i);
        for (size_t k = 0; k < at.size(); ++k)
            units.emplace_back(cfg.begin() + long(at[k]), k + 1 < at.size() ? cfg.begin() + long(at[k + 1]) : cfg.end());
        smp4fm_desc d = avc_desc();
        d.chunk_capacity = 1 << 20;
        d.width = s.width, d.height = s.height;
        d.frame_rate = s.frame_rate_num && s.frame_rate_den ? s.frame_rate_num / s.frame_rate_den : 25;
        d.sps_count = d.pps_count = 0;
        for (const V &u : units) {
            if ((u[4] & 0x1F) == 7 && d.sps_count < 4) d.sps[d.sps_count] = u.data(), d.sps_len[d.sps_count++] = uint32_t(u.size());
            if ((u[4] & 0x1F) == 8 && d.pps_count < 4) d.pps[d.pps_count] = u.data(), d.pps_len[d.pps_count++] = uint32_t(u.size());
        }
        ASSERT_GT(d.sps_count, 0u) << path;
        d.profile = d.sps[0][5], d.level = d.sps[0][7];
        auto write = [&](const std::vector<Frame> &frames, bool lengths, bool in_place) {
            kt::MemIo mem;
            int32_t err;
            void *m = smp4fm_create(mem.io(), nullptr, &err);
            void *t = smp4fms_open(m, &d);
            EXPECT_NE(t, nullptr) << path;
            if (!t) return V{};
            EXPECT_EQ(smp4fms_set_chunk_size(t, 4096), 0);
            if (lengths) {
                EXPECT_EQ(smp4fms_set_nal_lengths(t, 4), 0);
            }
            for (const Frame &f : frames) {
                const uint8_t *p = f.data.data();
                if (in_place) {
                    uint8_t *at = nullptr;
                    uint32_t room = 0;
                    EXPECT_EQ(smp4fms_frm_buffer(t, uint32_t(f.data.size()), &at, &room), 0);
                    std::memcpy(at, p, f.data.size());
                    p = at;
                }
                const uint64_t time = uint64_t(f.fr.time);
                EXPECT_EQ(smp4fms_put_frm_cto(t, p, uint32_t(f.data.size()), &time, f.fr.flags & KELOFF_FRAME_KEY,
                                              f.fr.pts - f.fr.time),
                          0)
                    << path;
            }
            EXPECT_EQ(smp4fm_finish(m), 0);
            smp4fm_delete(m);
            return mem.data;
        };
        const V want = write(start_codes, false, false);
        ASSERT_GT(want.size(), 1000u) << path;
        EXPECT_TRUE(write(start_codes, false, true) == want) << path;
        EXPECT_TRUE(write(stored, true, false) == want) << path << ": length form, copied";
        EXPECT_TRUE(write(stored, true, true) == want) << path << ": length form, in place";
    }
    if (made) std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

TEST(Mp4Mux, FrameLargerThanTheChunkBuffer) {
    kt::MemIo mem;
    int32_t err;
    void *m = smp4fm_create(mem.io(), nullptr, &err);
    smp4fm_desc d = avc_desc();
    void *t = smp4fms_open(m, &d);
    ASSERT_NE(t, nullptr);
    size_t before = mem.data.size();
    V big(65, 0);
    big[3] = 1;
    uint64_t time = 0;
    EXPECT_EQ(smp4fms_put_frm(t, big.data(), 65, &time, 1), -4);
    EXPECT_EQ(smp4fms_put_frm(t, big.data(), 65, nullptr, 1), -2);
    EXPECT_EQ(smp4fms_put_frm(nullptr, big.data(), 65, &time, 1), -1);
    EXPECT_EQ(mem.data.size(), before);
    uint64_t size = 0;
    EXPECT_EQ(smp4fm_status(m, &size), 0);
    smp4fm_delete(m);
}

TEST(Mp4Mux, HandlerBoxesAndRotation) {
    V audio_only = mux({{aac_desc(kAsc), {{V(10, 1), 0, true}}}});
    EXPECT_FALSE(has_box(audio_only, "vmhd"));
    EXPECT_FALSE(has_box(audio_only, "stss"));
    EXPECT_TRUE(has_box(audio_only, "smhd"));
    EXPECT_EQ(box_payload(audio_only, "hdlr").size() + 8, 45u);
    V f0 = {0, 0, 0, 1, 0x65, 1};
    smp4fm_options opt{};
    opt.rotation = 90;
    V both = mux({{avc_desc(), {{f0, 0, true}}}, {aac_desc(kAsc), {{V(10, 1), 0, true}}}}, &opt);
    V tkhd_v = box_payload(both, "tkhd", 0), tkhd_a = box_payload(both, "tkhd", 1);
    ASSERT_EQ(tkhd_v.size(), 84u);
    const uint8_t rot90[36] = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0,
                               0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0};
    const uint8_t ident[36] = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0,
                               0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&tkhd_v[4 + 36], rot90, 36), 0);
    EXPECT_EQ(std::memcmp(&tkhd_a[4 + 36], ident, 36), 0);
    V video_only = mux({{avc_desc(), {{f0, 0, true}}}});
    EXPECT_FALSE(has_box(video_only, "smhd"));
    EXPECT_TRUE(has_box(video_only, "stss"));
    EXPECT_TRUE(has_box(video_only, "SDLN"));
}

TEST(Mp4Mux, EsdsLengthsInExpandableForm) {
    V cfg(200, 0x11);
    V file = mux({{aac_desc(cfg), {{V(10, 1), 0, true}}}});
    V esds = box_payload(file, "esds");
    const uint8_t tag5[3] = {0x05, 0x81, 0x48};
    EXPECT_NE(std::search(esds.begin(), esds.end(), tag5, tag5 + 3), esds.end());
    // Read back: the AAC configuration is the 200 bytes.
    kt::MemIo mem(file);
    smp4fd_info info;
    int32_t err;
    void *f = smp4fd_create(mem.io(), nullptr, &info, &err);
    ASSERT_NE(f, nullptr);
    uint32_t size = 0;
    smp4fd_get_format(f, 0, nullptr, &size);
    EXPECT_EQ(size, 200u);
    smp4fd_delete(f);
}

// Chunk offsets beyond 4 GiB (positions shifted by a wrapper record) make
// the chunk offset box a "co64".
TEST(Mp4Mux, Co64ForOffsetsBeyondFourGiB) {
    kt::MemIo m;
    keloff_io io = *m.io();
    static int32_t (*real_getpos)(keloff_fh, int64_t *);
    real_getpos = io.getpos;
    io.getpos = [](keloff_fh fh, int64_t *pos) {
        int32_t rc = real_getpos(fh, pos);
        *pos += 5000000000LL;
        return rc;
    };
    static int32_t (*real_setpos)(keloff_fh, const int64_t *);
    real_setpos = io.setpos;
    io.setpos = [](keloff_fh fh, const int64_t *pos) {
        int64_t p = *pos - 5000000000LL;
        return real_setpos(fh, &p);
    };
    int32_t err;
    void *mx = smp4fm_create(&io, nullptr, &err);
    smp4fm_desc d = aac_desc(kAsc);
    void *t = smp4fms_open(mx, &d);
    uint64_t time = 0;
    V frame(10, 1);
    smp4fms_put_frm(t, frame.data(), 10, &time, 1);
    smp4fm_delete(mx);
    EXPECT_TRUE(has_box(m.data, "co64"));
    EXPECT_FALSE(has_box(m.data, "stco"));
    V co64 = box_payload(m.data, "co64");
    ASSERT_EQ(co64.size(), 4u + 4 + 8);
    uint64_t off = 0;
    for (int i = 0; i < 8; ++i) off = off << 8 | co64[8 + size_t(i)];
    EXPECT_GT(off, 0xFFFFFFFFull);
}

TEST(Mp4Mux, DescriptionChecks) {
    struct Case {
        const char *what;
        smp4fm_desc d;
    };
    smp4fm_desc avc = avc_desc();
    auto with = [](smp4fm_desc d, auto change) {
        change(d);
        return d;
    };
    Case refused[] = {
        {"unknown type", with(avc, [](smp4fm_desc &d) { d.media_type = 108; })},
        {"avc profile", with(avc, [](smp4fm_desc &d) { d.profile = 67; })},
        {"avc level", with(avc, [](smp4fm_desc &d) { d.level = 14; })},
        {"avc no pps", with(avc, [](smp4fm_desc &d) { d.pps_count = 0; })},
        {"avc short sps", with(avc, [](smp4fm_desc &d) { d.sps_len[0] = 7; })},
        {"video no frame rate", with(avc, [](smp4fm_desc &d) { d.frame_rate = 0; })},
        {"aac no config", with(aac_desc(kOne), [](smp4fm_desc &d) { d.config_len = 0; })},
        {"aac sub-type", with(aac_desc(kOne), [](smp4fm_desc &d) { d.profile = 101; })},
        {"audio no channels", with(aac_desc(kOne), [](smp4fm_desc &d) { d.depth = 0; })},
        {"h263 level", with(avc, [](smp4fm_desc &d) { d.media_type = 103, d.profile = 0, d.level = 45; })},
        {"frame rate x 1000 beyond 32 bits", with(avc, [](smp4fm_desc &d) { d.frame_rate = 4294968; })},
    };
    kt::MemIo mem;
    int32_t err;
    void *m = smp4fm_create(mem.io(), nullptr, &err);
    for (const Case &c : refused) EXPECT_EQ(smp4fms_open(m, &c.d), nullptr) << c.what;
    for (int i = 0; i < 8; ++i) EXPECT_NE(smp4fms_open(m, &avc), nullptr) << i;
    EXPECT_EQ(smp4fms_open(m, &avc), nullptr);  // a ninth track
    smp4fm_delete(m);
}

TEST(Mp4Mux, EveryAllocationFailureFreesAll) {
    kt::for_each_alloc_failure(
        [] {
            kt::MemIo mem;
            int32_t err;
            void *m = smp4fm_create(mem.io(), nullptr, &err);
            if (!m) return;
            smp4fm_desc d = avc_desc();
            void *t = smp4fms_open(m, &d);
            if (t) smp4fms_set_chunk_size(t, 20);
            V f = {0, 0, 0, 1, 0x65, 1, 2};
            for (uint64_t i = 0; t && i < 40; ++i) {
                uint64_t time = i * 400000;
                const uint8_t *data = f.data();
                uint8_t *at;
                uint32_t room;
                if (i % 2 && smp4fms_frm_buffer(t, uint32_t(f.size()), &at, &room) == 0) {  // made in place
                    std::memcpy(at, f.data(), f.size());
                    data = at;
                }
                smp4fms_put_frm(t, data, uint32_t(f.size()), &time, i % 10 == 0);
            }
            const int32_t rc = smp4fm_finish(m);
            EXPECT_TRUE(rc == 0 || rc == -5 || (rc == -2 && !t)) << rc;
            smp4fm_delete(m);
            EXPECT_EQ(mem.open_handles(), 0);
        },
        [](int k, const kt::AllocFaults &faults) { EXPECT_EQ(faults.live(), 0) << k; });
}

// What smp4fm_status reports is the size the file has once it is finished:
// with the time-to-sample run still open, frames still buffered (a chunk and
// a sample-to-chunk run not yet in the tables), and with no frame at all.
TEST(Mp4Mux, StatusIsTheSizeOfTheFinishedFile) {
    struct Case {
        const char *what;
        std::vector<uint32_t> video_sizes, audio_sizes;  // one frame each, in this order
        bool custom_ftyp;
    };
    const Case cases[] = {
        {"nothing put", {}, {}, false},
        {"one audio frame, buffered", {}, {30}, false},
        {"audio chunks written, a shorter one buffered", {}, {30, 30, 30, 30, 30, 30, 30}, false},
        {"video and audio, the video chunk buffered", {20, 20}, {30, 30, 30, 30, 30}, true},
        {"empty frames only", {}, {0, 0, 0}, false},
    };
    for (const Case &c : cases) {
        kt::MemIo mem;
        smp4fm_options opt{};
        opt.custom_ftyp = c.custom_ftyp;
        opt.major_brand = 0x34706733;  // "3gp4"
        opt.brand_count = 3;
        int32_t err;
        void *m = smp4fm_create(mem.io(), &opt, &err);
        ASSERT_NE(m, nullptr);
        smp4fm_desc v = avc_desc(), a = aac_desc(kAsc);
        a.chunk_capacity = 64;  // two 30-byte frames per chunk
        void *vt = smp4fms_open(m, &v), *at = smp4fms_open(m, &a);
        uint64_t time = 0;
        for (uint32_t n : c.video_sizes) {
            V f(n, 7);
            f[0] = f[1] = f[2] = 0, f[3] = 1;
            ASSERT_EQ(smp4fms_put_frm(vt, f.data(), n, &time, 1), 0);
            time += 400000;
        }
        for (uint32_t n : c.audio_sizes) {
            V f(n + 1, 9);
            ASSERT_EQ(smp4fms_put_frm(at, f.data(), n, &time, 1), 0);
            time += 213333 + time % 7;  // deltas that change now and then
        }
        uint64_t size = 0;
        ASSERT_EQ(smp4fm_status(m, &size), 0);
        smp4fm_delete(m);
        EXPECT_EQ(size, mem.data.size()) << c.what;
    }
}

// Chunks cut at a size below the buffer's capacity (smp4fms_set_chunk_size),
// and frames made in place in the chunk buffer (smp4fms_frm_buffer): the
// file is the same, byte for byte, as when the same frames are copied in,
// and AVC start codes become lengths in place too.
TEST(Mp4Mux, ChunkSizeAndFramesMadeInPlace) {
    // Samples per chunk from "stsc" (its runs spread over the chunks "stco" counts).
    auto per_chunk = [](const V &file) {
        V stsc = box_payload(file, "stsc"), stco = box_payload(file, "stco");
        auto u32 = [](const V &b, size_t at) { return uint32_t(b[at] << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3]); };
        std::vector<uint32_t> out;
        const uint32_t runs = u32(stsc, 4), chunks = u32(stco, 4);
        for (uint32_t r = 0; r < runs; ++r) {
            uint32_t first = u32(stsc, 8 + 12 * r), next = r + 1 < runs ? u32(stsc, 8 + 12 * (r + 1)) : chunks + 1;
            for (uint32_t c = first; c < next; ++c) out.push_back(u32(stsc, 12 + 12 * r));
        }
        return out;
    };
    // An AVC track, capacity 64: frames of the given sizes (a start code
    // and filler, with a second unit in the larger ones).
    auto frames = [](std::initializer_list<uint32_t> sizes) {
        std::vector<Put> out;
        uint64_t t = 0;
        for (uint32_t n : sizes) {
            V f(n, 0x33);
            f[0] = f[1] = f[2] = 0, f[3] = 1;
            if (n >= 12) f[n - 4] = 0, f[n - 5] = 0, f[n - 6] = 0, f[n - 3] = 1;
            out.push_back({f, t, out.empty()});
            t += 400000;
        }
        return out;
    };
    struct Written {
        V file;
        int writes_during_frames;
    };
    // in_place: each frame made at smp4fms_frm_buffer's place (asking for
    // its size, or for 0 when it fits the room given).
    auto write = [](const std::vector<Put> &puts, uint32_t chunk_size, bool in_place) {
        kt::MemIo mem;
        int32_t err;
        void *m = smp4fm_create(mem.io(), nullptr, &err);
        smp4fm_desc d = avc_desc();
        void *t = smp4fms_open(m, &d);
        EXPECT_EQ(smp4fms_set_chunk_size(t, chunk_size), 0);
        const size_t header = mem.data.size();
        for (const Put &p : puts) {
            const uint8_t *data = p.data.data();
            if (in_place) {
                uint8_t *at = nullptr;
                uint32_t room = 0;
                EXPECT_EQ(smp4fms_frm_buffer(t, 0, &at, &room), 0);
                if (room < p.data.size()) {
                    EXPECT_EQ(smp4fms_frm_buffer(t, uint32_t(p.data.size()), &at, &room), 0);
                }
                EXPECT_GE(room, p.data.size());
                std::memcpy(at, p.data.data(), p.data.size());
                data = at;
            }
            EXPECT_EQ(smp4fms_put_frm(t, data, uint32_t(p.data.size()), &p.time, p.key), 0);
        }
        int during = mem.data.size() > header ? 1 : 0;
        EXPECT_EQ(smp4fm_finish(m), 0);
        smp4fm_delete(m);
        return Written{mem.data, during};
    };
    const struct {
        const char *what;
        uint32_t chunk_size;
        std::vector<Put> puts;
        std::vector<uint32_t> want;
    } cases[] = {
        {"0: the capacity", 0, frames({30, 30, 30, 30, 30}), {2, 2, 1}},
        {"above the capacity: the capacity", 1000, frames({30, 30, 30, 30, 30}), {2, 2, 1}},
        {"smaller chunks", 40, frames({30, 30, 10, 10, 10, 10, 10}), {1, 2, 4}},
        {"a frame above the size, a chunk of its own", 40, frames({10, 50, 10, 64, 10}), {1, 1, 1, 1, 1}},
        {"exactly the size", 40, frames({20, 20, 20, 20}), {2, 2}},
    };
    for (const auto &c : cases) {
        Written copied = write(c.puts, c.chunk_size, false), made = write(c.puts, c.chunk_size, true);
        EXPECT_EQ(per_chunk(copied.file), c.want) << c.what;
        EXPECT_EQ(made.file, copied.file) << c.what;
        EXPECT_EQ(made.writes_during_frames, copied.writes_during_frames) << c.what;
        // Every frame reads back (the demuxer gives the start codes back).
        kt::MemIo mem(made.file);
        smp4fd_info info;
        int32_t err;
        void *f = smp4fd_create(mem.io(), nullptr, &info, &err);
        ASSERT_NE(f, nullptr) << c.what;
        void *s = smp4fds_open(f, 0, &err);
        ASSERT_NE(s, nullptr) << c.what;
        for (const Put &p : c.puts) {
            uint8_t buf[64];
            uint32_t size = 0;
            ASSERT_EQ(smp4fds_get_frm(s, buf, sizeof buf, &size, nullptr, nullptr), 0) << c.what;
            const V &want = p.data;
            EXPECT_EQ(V(buf, buf + size), want) << c.what;
        }
        smp4fds_close(s);
        smp4fd_delete(f);
    }

    // The room: the whole buffer while it is empty, what is left below the
    // chunk size after that; asking for more writes the chunk out first.
    kt::MemIo mem;
    int32_t err;
    void *m = smp4fm_create(mem.io(), nullptr, &err);
    smp4fm_desc d = aac_desc(kAsc);
    d.chunk_capacity = 64;
    void *t = smp4fms_open(m, &d);
    ASSERT_EQ(smp4fms_set_chunk_size(t, 40), 0);
    uint8_t *at = nullptr, *start = nullptr;
    uint32_t room = 0;
    ASSERT_EQ(smp4fms_frm_buffer(t, 0, &start, &room), 0);
    EXPECT_EQ(room, 64u);
    std::memset(start, 7, 30);
    uint64_t time = 0;
    ASSERT_EQ(smp4fms_put_frm(t, start, 30, &time, 1), 0);
    const size_t before = mem.data.size();
    ASSERT_EQ(smp4fms_frm_buffer(t, 10, &at, &room), 0);
    EXPECT_EQ(at, start + 30);
    EXPECT_EQ(room, 10u);
    EXPECT_EQ(mem.data.size(), before);  // nothing written yet
    ASSERT_EQ(smp4fms_frm_buffer(t, 11, &at, &room), 0);
    EXPECT_EQ(at, start);
    EXPECT_EQ(room, 64u);
    EXPECT_EQ(mem.data.size(), before + 30);  // the chunk went out
    EXPECT_EQ(smp4fms_frm_buffer(t, 65, &at, &room), -4);
    EXPECT_EQ(smp4fms_frm_buffer(t, 0, nullptr, &room), -2);
    EXPECT_EQ(smp4fms_frm_buffer(t, 0, &at, nullptr), -2);
    EXPECT_EQ(smp4fms_frm_buffer(nullptr, 0, &at, &room), -1);
    EXPECT_EQ(smp4fms_set_chunk_size(nullptr, 40), -1);
    // A frame made in place but longer than the room it was given is
    // refused, not written past the buffer.
    ASSERT_EQ(smp4fms_put_frm(t, start, 30, &time, 1), 0);
    ASSERT_EQ(smp4fms_frm_buffer(t, 0, &at, &room), 0);
    EXPECT_EQ(smp4fms_put_frm(t, at, 35, &time, 1), -4);
    // At the chunk size: no room, and nothing written until more is asked for.
    ASSERT_EQ(smp4fms_put_frm(t, at, 10, &time, 1), 0);
    const size_t full = mem.data.size();
    ASSERT_EQ(smp4fms_frm_buffer(t, 0, &at, &room), 0);
    EXPECT_EQ(room, 0u);
    EXPECT_EQ(mem.data.size(), full);
    ASSERT_EQ(smp4fms_frm_buffer(t, 1, &at, &room), 0);
    EXPECT_EQ(room, 64u);
    EXPECT_EQ(mem.data.size(), full + 40);
    smp4fm_delete(m);
}

// smp4fm_finish says how finishing went (smp4fm_delete cannot): 0, the
// same again, and nothing is taken afterwards; -2 with no frame to finish.
TEST(Mp4Mux, FinishReportsAndEndsTheFile) {
    kt::MemIo mem;
    int32_t err;
    void *m = smp4fm_create(mem.io(), nullptr, &err);
    smp4fm_desc d = aac_desc(kAsc);
    void *t = smp4fms_open(m, &d);
    V f(10, 1);
    uint64_t time = 0;
    ASSERT_EQ(smp4fms_put_frm(t, f.data(), 10, &time, 1), 0);
    EXPECT_EQ(smp4fm_finish(m), 0);
    const V finished = mem.data;
    EXPECT_TRUE(has_box(finished, "moov"));
    EXPECT_EQ(smp4fm_finish(m), 0);
    time = 1000;
    uint8_t *at;
    uint32_t room;
    uint64_t size;
    EXPECT_EQ(smp4fms_put_frm(t, f.data(), 10, &time, 1), -1);
    EXPECT_EQ(smp4fms_frm_buffer(t, 0, &at, &room), -1);
    EXPECT_EQ(smp4fms_set_edit(t, 0, 0), -1);
    EXPECT_EQ(smp4fm_status(m, &size), -1);
    EXPECT_EQ(smp4fms_open(m, &d), nullptr);
    smp4fm_delete(m);
    EXPECT_EQ(mem.data, finished);
    EXPECT_EQ(mem.open_handles(), 0);
    EXPECT_EQ(smp4fm_finish(nullptr), -1);

    kt::MemIo empty;
    m = smp4fm_create(empty.io(), nullptr, &err);
    ASSERT_NE(smp4fms_open(m, &d), nullptr);
    const V before = empty.data;
    EXPECT_EQ(smp4fm_finish(m), -2);
    smp4fm_delete(m);
    EXPECT_EQ(empty.data, before);
}

// Empty frames are frames: a track of empty frames gets its chunk, and a
// track without frames beside others keeps empty tables.
TEST(Mp4Mux, EmptyFramesAndATrackWithoutFrames) {
    std::vector<Put> sound, silence;
    for (int i = 0; i < 4; ++i) sound.push_back({V(5, uint8_t(i)), uint64_t(i) * 200000, true});
    for (int i = 0; i < 3; ++i) silence.push_back({V{}, uint64_t(i) * 200000, true});
    V file = mux({{aac_desc(kAsc), sound}, {aac_desc(kAsc), silence}, {aac_desc(kAsc), {}}});
    const V one_chunk_of_3 = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 1};
    EXPECT_EQ(box_payload(file, "stsc", 1), one_chunk_of_3);
    EXPECT_EQ(box_payload(file, "stts", 2), (V{0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(box_payload(file, "stsz", 2), (V{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    kt::MemIo mem(file);
    smp4fd_info info;
    int32_t err;
    void *f = smp4fd_create(mem.io(), nullptr, &info, &err);
    ASSERT_NE(f, nullptr) << err;
    for (uint32_t t = 0; t < 2; ++t) {
        const auto &want = t == 0 ? sound : silence;
        void *s = smp4fds_open(f, int32_t(t), &err);
        ASSERT_NE(s, nullptr) << err;
        uint8_t buf[64];
        for (size_t k = 0; k < want.size(); ++k) {
            uint32_t size = 99;
            int64_t time, end;
            ASSERT_EQ(smp4fds_get_frm(s, buf, sizeof buf, &size, &time, &end), 0) << t << " " << k;
            EXPECT_EQ(V(buf, buf + size), want[k].data) << t << " " << k;
            EXPECT_EQ(time, int64_t(want[k].time)) << t << " " << k;
        }
        uint32_t size;
        EXPECT_EQ(smp4fds_get_frm(s, buf, sizeof buf, &size, nullptr, nullptr), 1) << t;
        smp4fds_close(s);
    }
    smp4fd_delete(f);
}

// A frame refused because a sample table cannot grow (-5) leaves the track
// as it was: the frames accepted before and after it read back as they were
// put, with their key flags and times. Each allocation of the run fails in
// turn; chunks are written and time-to-sample runs end along the way.
TEST(Mp4Mux, FramesRefusedForMemoryLeaveTheTablesInLine) {
    for (int k = 1;; ++k) {
        std::vector<Put> accepted;
        V file;
        bool injected, refused = false;
        {
            kt::AllocFaults faults(k);
            kt::MemIo mem;
            int32_t err;
            void *m = smp4fm_create(mem.io(), nullptr, &err);
            smp4fm_desc d = avc_desc();
            void *t = m ? smp4fms_open(m, &d) : nullptr;
            uint64_t time = 0;
            for (int i = 0; t && i < 2000; ++i) {
                V frame = {0, 0, 0, 1, uint8_t(i % 5 == 0 ? 0x65 : 0x41), uint8_t(i), uint8_t(i >> 8)};
                frame.resize(7 + size_t(i % 11), uint8_t(i));
                const bool key = i % 5 == 0;
                int32_t rc = smp4fms_put_frm(t, frame.data(), uint32_t(frame.size()), &time, key);
                EXPECT_TRUE(rc == 0 || rc == -5) << k << " " << i << " " << rc;
                if (rc == 0) accepted.push_back({frame, time, key});
                refused |= rc == -5;
                time += i % 3 ? 400000 : 800000;
            }
            if (m) smp4fm_delete(m);
            injected = faults.failed();
            EXPECT_EQ(faults.live(), 0) << k;
            file = mem.data;
        }
        if (!injected) break;
        if (!refused) continue;  // the failure hit create, open or finishing
        kt::MemIo mem(file);
        smp4fd_info info;
        int32_t err;
        void *f = smp4fd_create(mem.io(), nullptr, &info, &err);
        ASSERT_NE(f, nullptr) << k << " " << err;
        void *s = smp4fds_open(f, 0, &err);
        ASSERT_NE(s, nullptr) << k;
        std::vector<keloff_idx> idx(accepted.size());
        uint32_t bytes = 0, count = 0;
        ASSERT_EQ(smp4fds_get_idx_table(s, idx.data(), uint32_t(idx.size() * sizeof(keloff_idx)), &bytes, &count), 0);
        uint32_t keys = 0;
        for (size_t i = 0; i < accepted.size(); ++i) {
            if (!accepted[i].key) continue;
            ASSERT_LT(keys, count) << k;
            EXPECT_EQ(idx[keys++].frame, i) << k;  // 0-based
        }
        EXPECT_EQ(keys, count) << k;
        uint8_t buf[64];
        for (size_t i = 0; i < accepted.size(); ++i) {
            uint32_t size;
            int64_t time, end;
            ASSERT_EQ(smp4fds_get_frm(s, buf, sizeof buf, &size, &time, &end), 0) << k << " " << i;
            ASSERT_EQ(V(buf, buf + size), accepted[i].data) << k << " " << i;
            // The file's time starts at its first frame.
            const int64_t want_time = int64_t(accepted[i].time - accepted[0].time);
            ASSERT_LE(std::llabs(time - want_time), 400) << k << " " << i;
        }
        smp4fds_close(s);
        smp4fd_delete(f);
    }
}

// The profile, compatibility and level bytes of "avcC" come from the SPS
// itself however its buffer begins: with a 4-byte start code, a 3-byte one
// or none.
TEST(Mp4Mux, AvcConfigurationFromEachParameterSetForm) {
    const V sps = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x0A, 0x0F, 0x44};
    const V pps = {0x68, 0xCE, 0x3C, 0x80};
    const V want = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 8, 0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x0A, 0x0F, 0x44,
                    1, 0, 4, 0x68, 0xCE, 0x3C, 0x80};
    const V prefixes[] = {{0, 0, 0, 1}, {0, 0, 1}, {}};
    for (const V &prefix : prefixes) {
        V s = prefix, p = prefix;
        s.insert(s.end(), sps.begin(), sps.end());
        p.insert(p.end(), pps.begin(), pps.end());
        smp4fm_desc d = avc_desc();
        d.sps[0] = s.data(), d.sps_len[0] = uint32_t(s.size());
        d.pps[0] = p.data(), d.pps_len[0] = uint32_t(p.size());
        V file = mux({{d, {{{0, 0, 0, 1, 0x65, 1}, 0, true}}}});
        EXPECT_EQ(box_payload(file, "avcC"), want) << prefix.size() << "-byte start code";
    }
}

// The decoder configuration descriptor: bufferSizeDB is the largest frame
// in its 24 bits, and a description that gives a configuration length
// without bytes (the MP3 entry asks for none) writes no decoder specific info.
TEST(Mp4Mux, DecoderConfigurationDescriptor) {
    smp4fm_desc aac = aac_desc(kAsc);
    aac.chunk_capacity = 1 << 20;
    V file = mux({{aac, {{V(70000, 3), 0, true}, {V(10, 4), 230000, true}}}});
    V esds = box_payload(file, "esds");
    const uint8_t dc[5] = {0x40, 0x15, 0x01, 0x11, 0x70};  // AAC, audio, 70000
    EXPECT_NE(std::search(esds.begin(), esds.end(), dc, dc + 5), esds.end());

    smp4fm_desc mp3{};
    mp3.media_type = 305;
    mp3.chunk_capacity = 4096;
    mp3.width = 44100;
    mp3.height = 16;
    mp3.depth = 2;
    mp3.config_len = 5;  // and no bytes
    file = mux({{mp3, {{V(100, 5), 0, true}, {V(100, 6), 261224, true}}}});
    esds = box_payload(file, "esds");
    // Version and flags; ES descriptor {ID, flags; decoder config with only
    // its 13 fixed bytes; SL config}.
    ASSERT_EQ(esds.size(), 4u + 2 + 3 + 2 + 13 + 3);
    EXPECT_EQ(esds[4], 0x03);
    EXPECT_EQ(esds[5], 21);
    EXPECT_EQ(esds[9], 0x04);
    EXPECT_EQ(esds[10], 13);
    EXPECT_EQ(esds[11], 0x6B);
    EXPECT_EQ(esds[24], 0x06);
    kt::MemIo mem(file);
    smp4fd_info info;
    int32_t err;
    void *f = smp4fd_create(mem.io(), nullptr, &info, &err);
    ASSERT_NE(f, nullptr) << err;
    EXPECT_EQ(info.codec_tag[0], 85u);
    smp4fd_delete(f);
}

// ---- the reference prober, when it is installed ----------------------------------

#ifdef KELOFF_TOOL
std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// A folder of this test process's own for the files it hands the tool, so
// that runs side by side (CI builds, developers) never share a file.
const std::string &scratch_dir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/keloff-mux-XXXXXX";
        const char *d = mkdtemp(tmpl);
        return std::string(d ? d : "/tmp");
    }();
    return dir;
}

// A remux in which the muxer accepts no stream fails: the file it leaves
// has no "moov". The input is a muxed AVC file whose SPS (in "avcC") names
// a profile the muxer does not write (244).
TEST(Mp4MuxTool, RemuxWithoutAnAcceptedStreamFails) {
    V file = mux({{avc_desc(), {{{0, 0, 0, 1, 0x65, 1}, 0, true}, {{0, 0, 0, 1, 0x41, 2}, 400000, false}}}});
    V avcc = box_payload(file, "avcC");
    ASSERT_FALSE(avcc.empty());
    auto at = std::search(file.begin(), file.end(), avcc.begin(), avcc.end());
    at[1] = 244;  // profile in the record
    at[9] = 244;  // and in the SPS after its NAL header
    const std::string in = scratch_dir() + "/profile244.mp4", out = scratch_dir() + "/profile244-out.mp4";
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char *>(file.data()), std::streamsize(file.size()));
    const std::string err = out + ".err";
    int rc = std::system((std::string(KELOFF_TOOL) + " remux " + in + " " + out + " >/dev/null 2>" + err).c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 2) << rc;
    std::stringstream said;
    said << std::ifstream(err).rdbuf();
    EXPECT_NE(said.str().find("stream 0 (video avc1) skipped: the muxer refused its description"), std::string::npos)
        << said.str();
    for (const std::string &f : {in, out, err}) std::remove(f.c_str());
}

TEST(Mp4MuxReference, RemuxedFixturesAsFfprobeSeesThem) {
    if (std::system("command -v ffprobe >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffprobe is not installed";
    for (const char *name : {"h264_aac.mp4", "mpeg4_mp3.mp4", "h263_aac.3gp", "h264_bframes.mp4", "h264_negcts.mp4"}) {
        std::string in = std::string(KELOFF_TEST_DATA) + "/mp4/" + name;
        std::string out = scratch_dir() + "/remux-" + std::string(name) + ".mp4";
        ASSERT_EQ(std::system((std::string(KELOFF_TOOL) + " remux " + in + " " + out + " >/dev/null").c_str()), 0);
        // Packets: the same sizes and MD5s as the source, in the same order
        // per stream. (ffprobe may print side data, such as the source's
        // "Skip Samples", on a line of its own.)
        struct Pkt {
            std::string size, hash;
            char key;
            double dts, pts;
        };
        auto packets = [&](const std::string &file) {
            std::string csv = run("ffprobe -v error -show_packets -show_data_hash MD5 -of csv=p=0 "
                                  "-show_entries packet=stream_index,pts_time,dts_time,size,flags,data_hash '" + file + "'");
            std::map<std::string, std::vector<Pkt>> per_stream;
            std::stringstream in(csv);
            Pkt cur{};
            std::string idx;
            for (std::string line; std::getline(in, line);) {
                std::stringstream l(line);
                std::vector<std::string> f;
                for (std::string cell; std::getline(l, cell, ',');) f.push_back(cell);
                if (!line.empty() && isdigit(static_cast<unsigned char>(line[0])) && f.size() >= 5) {
                    idx = f[0];
                    cur = {f[3], "", f[4].empty() ? '?' : f[4][0], std::atof(f[2].c_str()), std::atof(f[1].c_str())};
                }
                for (const auto &cell : f)
                    if (cell.rfind("MD5:", 0) == 0) {
                        cur.hash = cell;
                        per_stream[idx].push_back(cur);
                    }
            }
            return per_stream;
        };
        auto want = packets(in), got = packets(out);
        EXPECT_EQ(got.size(), want.size()) << name;
        for (const auto &[stream, list] : want) {
            const auto &g = got[stream];
            ASSERT_EQ(g.size(), list.size()) << name << " stream " << stream;
            for (size_t k = 0; k < list.size(); ++k) {
                EXPECT_EQ(g[k].size, list[k].size) << name << " " << stream << " " << k;
                EXPECT_EQ(g[k].hash, list[k].hash) << name << " " << stream << " " << k;
                EXPECT_EQ(g[k].key, list[k].key) << name << " " << stream << " " << k;
                // Decode-time deltas within a tick of the new timescale.
                EXPECT_NEAR(g[k].dts - g[0].dts, list[k].dts - list[0].dts, 1e-4) << name << " " << stream << " " << k;
                // Presentation times as the prober shows them (composition
                // offsets and the edit list's start carried): equal.
                EXPECT_NEAR(g[k].pts, list[k].pts, 1e-4) << name << " " << stream << " " << k;
            }
        }
        auto params = [&](const std::string &file) {
            return run("ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate,channels -of csv=p=0 '" +
                       file + "'");
        };
        EXPECT_EQ(params(out), params(in)) << name;
        std::string warnings = run("ffprobe -v warning -show_streams '" + out + "' 2>&1 >/dev/null");
        EXPECT_EQ(warnings, "") << name;
        std::string errors = run("ffmpeg -v error -i '" + out + "' -f null - 2>&1");
        EXPECT_EQ(errors, "") << name;
        std::remove(out.c_str());
    }
}
#endif

}  // namespace

namespace {

// An I/O record that writes nowhere: it counts, keeps the first 4 KiB of
// the file, and can fail its k-th write.
struct SinkIo {
    keloff_io io{};
    uint64_t pos = 0, size = 0;
    uint8_t head[4096] = {};
    int writes = 0, fail_at = 0;
    bool open = false;

    SinkIo() {
        io.user9 = reinterpret_cast<uintptr_t>(this);
        io.open = [](const keloff_io *r, int32_t, uintptr_t) -> keloff_fh {
            auto *s = reinterpret_cast<SinkIo *>(r->user9);
            s->open = true;
            return reinterpret_cast<keloff_fh>(s);
        };
        io.close = [](keloff_fh fh) { reinterpret_cast<SinkIo *>(fh)->open = false; };
        io.write = [](keloff_fh fh, const void *src, int32_t n) -> int32_t {
            auto *s = reinterpret_cast<SinkIo *>(fh);
            if (++s->writes == s->fail_at) return n / 2;  // a short write
            for (int32_t i = 0; i < n && s->pos + uint64_t(i) < sizeof s->head; ++i)
                s->head[s->pos + uint64_t(i)] = static_cast<const uint8_t *>(src)[i];
            s->pos += uint64_t(n);
            if (s->pos > s->size) s->size = s->pos;
            return n;
        };
        io.read = [](keloff_fh, void *, int32_t) -> int32_t { return -1; };
        io.getpos = [](keloff_fh fh, int64_t *p) -> int32_t {
            *p = int64_t(reinterpret_cast<SinkIo *>(fh)->pos);
            return 0;
        };
        io.setpos = [](keloff_fh fh, const int64_t *p) -> int32_t {
            reinterpret_cast<SinkIo *>(fh)->pos = uint64_t(*p);
            return 0;
        };
        io.skip = [](keloff_fh, const int64_t *) -> int32_t { return -1; };
        io.getsize = [](keloff_fh fh, int64_t *p) -> int32_t {
            *p = int64_t(reinterpret_cast<SinkIo *>(fh)->size);
            return 0;
        };
    }
};

// 5 GB of media: the 16-byte "mdat" header takes the place of "wide" and
// the 8-byte one, and the chunk offsets go into "co64".
TEST(Mp4Mux, FiveGigabytesOfMedia) {
    SinkIo sink;
    int32_t err;
    void *m = smp4fm_create(&sink.io, nullptr, &err);
    ASSERT_NE(m, nullptr);
    smp4fm_desc d = aac_desc(kAsc);
    const uint32_t frame = 32u << 20;
    d.chunk_capacity = frame;
    void *t = smp4fms_open(m, &d);
    ASSERT_NE(t, nullptr);
    std::vector<uint8_t> data(frame, 0x5A);
    const uint64_t frames = 5000000000ull / frame + 1;
    for (uint64_t i = 0; i < frames; ++i) {
        uint64_t time = i * 10000000;
        ASSERT_EQ(smp4fms_put_frm(t, data.data(), frame, &time, 1), 0) << i;
    }
    smp4fm_delete(m);
    EXPECT_FALSE(sink.open);
    const uint8_t *h = sink.head;
    EXPECT_EQ(std::memcmp(h + 4, "ftypisom", 8), 0);
    ASSERT_EQ(std::memcmp(h + 24, "mdat", 4), 0);  // where "wide" was
    EXPECT_EQ(uint32_t(h[20] << 24 | h[21] << 16 | h[22] << 8 | h[23]), 1u);
    uint64_t big = 0;
    for (int i = 0; i < 8; ++i) big = big << 8 | h[28 + i];
    EXPECT_EQ(big, frames * frame + 16);
}

// A short write at each write of a small file: nothing crashes or leaks.
TEST(Mp4Mux, ShortWriteAtEachWrite) {
    for (int k = 1; k < 60; ++k) {
        kt::AllocFaults faults;
        SinkIo sink;
        sink.fail_at = k;
        int32_t err;
        void *m = smp4fm_create(&sink.io, nullptr, &err);
        if (m) {
            smp4fm_desc d = aac_desc(kAsc);
            d.chunk_capacity = 64;
            void *t = smp4fms_open(m, &d);
            V f(30, 1);
            bool failed = false;
            for (uint64_t i = 0; t && i < 10; ++i) {
                uint64_t time = i * 230000;
                int32_t rc = smp4fms_put_frm(t, f.data(), uint32_t(f.size()), &time, 1);
                EXPECT_TRUE(rc == 0 || rc == -6) << k;
                failed |= rc == -6;  // the chunk stays buffered; a later write takes it
            }
            // The short write among finishing's is its -6 (the file is not
            // complete); one before it was a frame's, after it there is none.
            const int during_frames = sink.writes;
            const int32_t rc = smp4fm_finish(m);
            if (failed || k > sink.writes) {
                EXPECT_EQ(rc, 0) << k;
            } else {
                EXPECT_TRUE(k > during_frames && rc == -6) << k << " " << rc;
            }
            smp4fm_delete(m);
        } else {
            EXPECT_EQ(err, -2);
        }
        EXPECT_FALSE(sink.open) << k;
        EXPECT_EQ(faults.live(), 0) << k;
    }
}

}  // namespace

namespace {

// Composition offsets given with the frames (the extension beside
// smp4fms_put_frm): a track gets a "ctts" once a frame has a non-zero
// offset (version 1 for negative ones), frames before it count as 0, the
// status names the finished size, and the demuxer gives every offset back.
TEST(Mp4Mux, CompositionOffsets) {
    struct Case {
        const char *what;
        std::vector<int64_t> offsets;  // 100 ns, one per frame
        bool ctts;
        uint8_t version;
    } cases[] = {
        {"none", {0, 0, 0, 0}, false, 0},
        {"B-frame pattern", {800000, 0, 400000, 800000, 0, 400000}, true, 0},
        {"from the third frame", {0, 0, 400000, 400000, -400000}, true, 1},
    };
    const V key = {0, 0, 0, 1, 0x65, 1}, other = {0, 0, 0, 1, 0x41, 2};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kt::MemIo mem;
        int32_t err = 1;
        void *m = smp4fm_create(mem.io(), nullptr, &err);
        ASSERT_NE(m, nullptr);
        smp4fm_desc d = avc_desc();
        void *t = smp4fms_open(m, &d);
        ASSERT_NE(t, nullptr);
        for (size_t i = 0; i < c.offsets.size(); ++i) {
            const V &f = i == 0 ? key : other;
            uint64_t time = i * 400000;
            ASSERT_EQ(smp4fms_put_frm_cto(t, f.data(), uint32_t(f.size()), &time, i == 0, c.offsets[i]), 0) << i;
        }
        uint64_t status = 0;
        ASSERT_EQ(smp4fm_status(m, &status), 0);
        smp4fm_delete(m);
        const V file = mem.data;
        EXPECT_EQ(status, file.size());
        EXPECT_EQ(has_box(file, "ctts"), c.ctts);
        if (c.ctts) {
            EXPECT_EQ(box_payload(file, "ctts")[0], c.version);
        }
        kt::MemIo in(file);
        smp4fd_info info;
        void *f = smp4fd_create(in.io(), nullptr, &info, &err);
        ASSERT_NE(f, nullptr) << err;
        void *s = smp4fds_open(f, 0, &err);
        ASSERT_NE(s, nullptr) << err;
        uint8_t buf[64];
        for (size_t i = 0; i < c.offsets.size(); ++i) {
            uint32_t size;
            int64_t time, end;
            ASSERT_EQ(smp4fds_get_frm(s, buf, sizeof buf, &size, &time, &end), 0) << i;
            int64_t cto = 99;
            EXPECT_EQ(smp4fds_get_cto(s, &cto), c.ctts ? 0 : 1) << i;
            EXPECT_EQ(cto, c.ctts ? c.offsets[i] : 0) << i;
        }
        smp4fds_close(s);
        smp4fd_delete(f);
    }
    // An offset beyond 32-bit ticks is refused like a missing time.
    kt::MemIo mem;
    int32_t err;
    void *m = smp4fm_create(mem.io(), nullptr, &err);
    smp4fm_desc d = avc_desc();
    void *t = smp4fms_open(m, &d);
    uint64_t time = 0;
    EXPECT_EQ(smp4fms_put_frm_cto(t, key.data(), uint32_t(key.size()), &time, 1, int64_t(1) << 50), SMP4FM_ERR);
    smp4fm_delete(m);
}

}  // namespace

namespace {

// The presentation start as an edit list: a media start (rounded up to the
// track's tick, so a time read back in 100 ns gives the same ticks) and an
// initial empty edit, read back through the demuxer; none by default;
// negative or too large values and bad handles refused.
TEST(Mp4Mux, EditListFromThePresentationStart) {
    const V kAsc = {0x12, 0x10};
    struct Case {
        const char *what;
        int64_t media_start, delay;
        bool elst;
    } cases[] = {
        {"none", 0, 0, false},
        {"priming of 1024 samples", 1024 * 10000000LL / 44100, 0, true},  // 232199: 1023.99 ticks, read as 1024
        {"empty edit and a start", 400000, 5000000, true},
        {"a delay alone", 0, 2500000, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kt::MemIo mem;
        int32_t err = 1;
        void *m = smp4fm_create(mem.io(), nullptr, &err);
        ASSERT_NE(m, nullptr);
        smp4fm_desc d = aac_desc(kAsc);
        void *t = smp4fms_open(m, &d);
        ASSERT_NE(t, nullptr);
        if (c.elst) {
            ASSERT_EQ(smp4fms_set_edit(t, c.media_start, c.delay), 0);
        }
        const V frame(8, 3);
        for (uint64_t i = 0; i < 50; ++i) {
            uint64_t time = i * 232199;
            ASSERT_EQ(smp4fms_put_frm(t, frame.data(), uint32_t(frame.size()), &time, 1), 0);
        }
        smp4fm_delete(m);
        EXPECT_EQ(has_box(mem.data, "elst"), c.elst);
        kt::MemIo in(mem.data);
        smp4fd_info info;
        void *f = smp4fd_create(in.io(), nullptr, &info, &err);
        ASSERT_NE(f, nullptr) << err;
        smp4fd_edit e{};
        EXPECT_EQ(smp4fd_get_edit(f, 0, &e), c.elst ? 0 : 1);
        EXPECT_EQ(e.media_start, c.media_start);
        EXPECT_EQ(e.delay, c.delay);
        smp4fd_delete(f);
    }
    kt::MemIo mem;
    int32_t err;
    void *m = smp4fm_create(mem.io(), nullptr, &err);
    smp4fm_desc d = aac_desc(kAsc);
    void *t = smp4fms_open(m, &d);
    EXPECT_EQ(smp4fms_set_edit(t, -1, 0), SMP4FM_ERR);
    EXPECT_EQ(smp4fms_set_edit(t, 0, -1), SMP4FM_ERR);
    EXPECT_EQ(smp4fms_set_edit(t, int64_t(1) << 50, 0), SMP4FM_ERR);
    EXPECT_EQ(smp4fms_set_edit(nullptr, 0, 0), SMP4FM_ERR_HANDLE);
    smp4fm_delete(m);
}

}  // namespace
