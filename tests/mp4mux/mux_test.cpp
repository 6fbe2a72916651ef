// The MP4 muxer: files it writes read back through our demuxer with the
// frames put in; the box rules (runs, AVC lengths, co64, esds lengths,
// rotation, handler boxes); the description checks; allocation failure;
// and, where Debian's ffprobe is installed, the remuxed fixtures as ffprobe
// sees them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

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

TEST(Mp4Mux, AvcStartCodesBecomeLengths) {
    V frame = {0, 0, 0, 1, 'a', 'b', 'c', 'd', 'e', 0, 0, 0, 1, 'x', 'y', 'z'};
    V file = mux({{avc_desc(), {{frame, 0, true}}}});
    V want = {0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0, 3, 'x', 'y', 'z'};
    EXPECT_NE(std::search(file.begin(), file.end(), want.begin(), want.end()), file.end());
    // avcC: the parameter sets without their start codes.
    V avcc = box_payload(file, "avcC");
    V want_avcc = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 6, 0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x0A,
                   1, 0, 4, 0x68, 0xCE, 0x3C, 0x80};
    EXPECT_EQ(avcc, want_avcc);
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
            V f = {0, 0, 0, 1, 0x65, 1, 2};
            for (uint64_t i = 0; t && i < 40; ++i) {
                uint64_t time = i * 400000;
                smp4fms_put_frm(t, f.data(), uint32_t(f.size()), &time, i % 10 == 0);
            }
            smp4fm_delete(m);
            EXPECT_EQ(mem.open_handles(), 0);
        },
        [](int k, const kt::AllocFaults &faults) { EXPECT_EQ(faults.live(), 0) << k; });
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

TEST(Mp4MuxReference, RemuxedFixturesAsFfprobeSeesThem) {
    if (std::system("command -v ffprobe >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffprobe is not installed";
    for (const char *name : {"h264_aac.mp4", "mpeg4_mp3.mp4", "h263_aac.3gp"}) {
        std::string in = std::string(KELOFF_TEST_DATA) + "/mp4/" + name;
        std::string out = "/tmp/keloff-remux-" + std::string(name) + ".mp4";
        ASSERT_EQ(std::system((std::string(KELOFF_TOOL) + " remux " + in + " " + out + " >/dev/null").c_str()), 0);
        // Packets: the same sizes and MD5s as the source, in the same order
        // per stream. (ffprobe may print side data, such as the source's
        // "Skip Samples", on a line of its own.)
        struct Pkt {
            std::string size, hash;
            char key;
            double dts;
        };
        auto packets = [&](const std::string &file) {
            std::string csv = run("ffprobe -v error -show_packets -show_data_hash MD5 -of csv=p=0 "
                                  "-show_entries packet=stream_index,dts_time,size,flags,data_hash '" + file + "'");
            std::map<std::string, std::vector<Pkt>> per_stream;
            std::stringstream in(csv);
            Pkt cur{};
            std::string idx;
            for (std::string line; std::getline(in, line);) {
                std::stringstream l(line);
                std::vector<std::string> f;
                for (std::string cell; std::getline(l, cell, ',');) f.push_back(cell);
                if (!line.empty() && isdigit(static_cast<unsigned char>(line[0])) && f.size() >= 4) {
                    idx = f[0];
                    cur = {f[2], "", f[3].empty() ? '?' : f[3][0], std::atof(f[1].c_str())};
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
            for (uint64_t i = 0; t && i < 10; ++i) {
                uint64_t time = i * 230000;
                int32_t rc = smp4fms_put_frm(t, f.data(), uint32_t(f.size()), &time, 1);
                EXPECT_TRUE(rc == 0 || rc == -6) << k;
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
