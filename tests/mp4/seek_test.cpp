// Seeking: the four modes over a built track with sync samples 0, 30, 60,
// stepping, the no-sync-table search and its 256-candidate bound, the cost
// of each search, and the real fixtures against ffprobe's key flags.
#include <gtest/gtest.h>


#include "keloff_mp4.h"
#include "tests/mp4/mp4_fixture.h"
#include "tests/support/faults.h"
#include "tests/support/memio.h"
#include "tests/support/probe.h"
#include "tools/keloff/md5.h"

namespace {

using kt::Mp4File;
using kt::Mp4Track;
using V = std::vector<uint8_t>;

constexpr uint64_t kFrame = 400000;  // 40 ms

struct Session {
    explicit Session(const V &bytes) : mem(bytes) {
        file = smp4fd_create(mem.io(), nullptr, &info, &err);
        if (file) stream = smp4fds_open(file, 0, &err);
    }
    ~Session() {
        smp4fds_close(stream);
        smp4fd_delete(file);
    }
    // The first byte of the next frame: the built samples carry their number.
    int next() {
        uint8_t buf[64];
        uint32_t size = 0;
        int64_t t, e;
        int rc = smp4fds_get_frm(stream, buf, sizeof buf, &size, &t, &e);
        return rc == 0 && size >= 7 ? buf[5] | buf[6] << 8 : -100 - rc;
    }
    int32_t seek(int64_t time, int32_t mode, uint64_t *reached = nullptr) {
        uint64_t t = uint64_t(time), out = ~uint64_t(0);
        int32_t rc = smp4fds_seek(stream, time < 0 ? nullptr : &t, &out, mode);
        if (reached) *reached = out;
        return rc;
    }
    kt::MemIo mem;
    smp4fd_info info{};
    int32_t err = 0;
    void *file = nullptr, *stream = nullptr;
};

// n samples of 40 ms; sample i holds 00 00 00 02, a NAL header (IDR when
// i is a multiple of `key_every`), then i as 16 bits.
V built(uint32_t n, uint32_t key_every, bool with_stss, const char *entry = "avc1",
        std::vector<uint32_t> chunk_pattern = {}) {
    Mp4Track t;
    t.entry = entry;
    t.entry_children = kt::avcc({{0x67, 1}}, {{0x68, 2}});
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t nal = i % key_every == 0 ? 0x65 : 0x41;
        t.samples.push_back({0, 0, 0, 3, nal, uint8_t(i), uint8_t(i >> 8)});
        if (with_stss && i % key_every == 0) t.stss.push_back(i + 1);
    }
    t.samples_per_chunk = 7;
    t.chunk_pattern = std::move(chunk_pattern);
    Mp4File f;
    f.tracks.push_back(t);
    return f.build();
}

TEST(Mp4Seek, ModesWithSyncSamples) {
    Session s(built(90, 30, true));
    ASSERT_NE(s.stream, nullptr) << s.err;
    struct Case {
        const char *what;
        int64_t time;
        int32_t mode;
        int32_t rc;
        int next;  // sample read next
    } cases[] = {
        {"at or before", 44 * kFrame, 0, 0, 30},
        {"at a sync sample", 60 * kFrame, 0, 0, 60},
        {"after", 44 * kFrame, 1, 0, 60},
        {"after, at a sync sample", 30 * kFrame, 1, 0, 60},
        {"nearest: 30 closer", 44 * kFrame, 3, 0, 30},
        {"nearest: 60 closer", 46 * kFrame, 3, 0, 60},
        {"nearest: a tie goes to the earlier", 45 * kFrame, 3, 0, 30},
        {"time 0 restarts", 0, 0, 0, 0},
        {"mode 2 with a time restarts", 70 * kFrame, 2, 0, 0},
        {"beyond the duration, mode 0: the last sync sample", 1000 * kFrame, 0, 0, 60},
        {"beyond the duration, mode 1", 1000 * kFrame, 1, -1, 0},
        {"after the last sync sample", 70 * kFrame, 1, -3, -101},
        {"bad mode", 10, 4, -1, 0},
        {"mode 0 needs a time", -1, 0, -1, 0},
    };
    for (const Case &c : cases) {
        s.seek(0, 2);  // start over
        uint64_t reached = 0;
        EXPECT_EQ(s.seek(c.time, c.mode, &reached), c.rc) << c.what;
        EXPECT_EQ(s.next(), c.next) << c.what;
        if (c.rc == 0) {
            EXPECT_EQ(reached, uint64_t(c.next) * kFrame) << c.what;
        }
    }
}

TEST(Mp4Seek, Stepping) {
    Session s(built(90, 30, true));
    auto at = [&](int n) {  // make n the next sample
        s.seek(0, 2);
        for (int i = 0; i < n; ++i) s.next();
    };
    struct Case {
        int from;
        int32_t mode;
        int32_t rc;
        int next;
    } cases[] = {
        {20, 2, 1, 20}, {30, 2, 0, 0}, {45, 2, 0, 30}, {0, 2, 1, 0},
        {20, 1, 0, 30}, {60, 1, 1, 60}, {75, 1, 1, 75}, {0, 1, 0, 30},
    };
    for (const Case &c : cases) {
        at(c.from);
        EXPECT_EQ(s.seek(-1, c.mode), c.rc) << c.from << " mode " << c.mode;
        EXPECT_EQ(s.next(), c.next) << c.from << " mode " << c.mode;
    }
}

// The stream handle is the first one a stream opens; its reads are the
// sample data the search looked at.
int64_t stream_bytes(const kt::MemIo &mem, int handle) {
    int64_t n = 0;
    for (const auto &c : mem.calls)
        if (c.slot == kt::READ && c.handle == handle) n += c.b;
    return n;
}

TEST(Mp4Seek, WithoutSyncTable) {
    Session s(built(700, 300, false));
    ASSERT_NE(s.stream, nullptr);
    int handle = s.mem.opens() - 3;  // the stream's handle, before its three cursors
    s.mem.clear_log();
    EXPECT_EQ(s.seek(550 * kFrame, 0), 0);  // 250 after the key frame at 300
    EXPECT_LE(stream_bytes(s.mem, handle), 251 * 128);
    EXPECT_EQ(s.next(), 300);
    s.seek(0, 2);
    EXPECT_EQ(s.seek(599 * kFrame, 0), -3);  // 299 after it: beyond the 256 candidates
    EXPECT_EQ(s.next(), -101);               // the stream is at its end...
    EXPECT_EQ(s.seek(1, 2), 0);              // ...until a mode 2 seek restarts it
    EXPECT_EQ(s.next(), 0);
    // A seek into the first frame finds sample 0 itself.
    EXPECT_EQ(s.seek(kFrame / 2, 0), 0);
    EXPECT_EQ(s.next(), 0);
}

// Chunks of 1, 2 and 3 samples, a "stsc" run for each: positioning walks the
// runs forwards and, for the descending candidates of a search without a sync
// table, backwards from the run it used last. Every target, in rising,
// falling and scattered order, must land on the key frame at or before it.
TEST(Mp4Seek, ManySampleToChunkRuns) {
    for (bool with_stss : {false, true}) {
        Session s(built(240, 7, with_stss, "avc1", {1, 2, 3}));
        ASSERT_NE(s.stream, nullptr) << s.err;
        for (int i = 0; i < 240; ++i) ASSERT_EQ(s.next(), i) << "plain read";
        s.seek(0, 2);
        std::vector<int> order;
        for (int i = 0; i < 240; ++i) order.push_back(i);
        for (int i = 239; i >= 0; --i) order.push_back(i);
        for (int i = 0; i < 240; ++i) order.push_back(i * 97 % 240);
        for (int i : order) {
            uint64_t reached = 0;
            s.seek(0, 2);  // the search without a sync table stops at the current sample
            ASSERT_EQ(s.seek(int64_t(i) * int64_t(kFrame) + 1, 0, &reached), 0) << i;
            int key = i / 7 * 7;
            EXPECT_EQ(reached, uint64_t(key) * kFrame) << i << (with_stss ? " stss" : "");
            EXPECT_EQ(s.next(), key) << i << (with_stss ? " stss" : "");
            EXPECT_EQ(s.next(), key + 1 < 240 ? key + 1 : -101) << i;
        }
    }
}

// 60,000 samples in chunks of 1 and 2, so "stsc" has 40,000 runs: the first
// seek reads the runs once to index them; every later seek, anywhere in the
// file, costs a few table windows, not a walk over the runs.
TEST(Mp4Seek, CostIsBoundedWithAManyRunSampleToChunkTable) {
    for (bool with_stss : {true, false}) {
        const uint32_t n = 60000;
        Session s(built(n, 30, with_stss, "avc1", {1, 2}));
        ASSERT_NE(s.stream, nullptr) << s.err;
        s.mem.clear_log();
        ASSERT_EQ(s.seek(int64_t(n - 100) * int64_t(kFrame), 0), 0);
        EXPECT_LT(s.mem.bytes_read(), 40000 * 12 + 64 * 1024) << "the index pass";
        EXPECT_EQ(s.next(), int(n - 100) / 30 * 30);
        for (uint32_t k = 0; k < 40; ++k) {
            const uint32_t target = (k * 7919u * 13u + 17u) % n;
            s.seek(0, 2);  // the search without a sync table goes back no further than the current sample
            s.mem.clear_log();
            uint64_t reached = 0;
            ASSERT_EQ(s.seek(int64_t(target) * int64_t(kFrame) + 1, 0, &reached), 0) << target;
            const int key = int(target / 30 * 30);
            ASSERT_EQ(s.next(), key) << target;
            EXPECT_EQ(reached, uint64_t(key) * kFrame);
            // Without a sync table up to 29 candidates are probed, each
            // with a small read and at most a chunk offset and a size window.
            const int max_calls = with_stss ? 24 : 24 + 6 * 30;
            const int64_t max_bytes = with_stss ? 16 * 1024 : 16 * 1024 + 30 * (2 * 1024 + 128);
            EXPECT_LE(int(s.mem.calls.size()), max_calls) << target << (with_stss ? " stss" : "");
            EXPECT_LE(s.mem.bytes_read(), max_bytes) << target << (with_stss ? " stss" : "");
        }
    }
}

// Chunks of 3000 samples of varying sizes: a seek deep into a chunk finds
// the sample's offset through the size marks (made at the first such seek)
// instead of summing every size before it in the chunk.
TEST(Mp4Seek, DeepInALongChunk) {
    Mp4Track t;
    t.entry_children = kt::avcc({{0x67, 1}}, {{0x68, 2}});
    const uint32_t n = 9000;
    for (uint32_t i = 0; i < n; ++i) {
        V sample = {0, 0, 0, 3, uint8_t(i % 30 == 0 ? 0x65 : 0x41), uint8_t(i), uint8_t(i >> 8)};
        sample.resize(7 + i * 7 % 13, 0xAA);
        sample[3] = uint8_t(sample.size() - 4);
        t.samples.push_back(sample);
        if (i % 30 == 0) t.stss.push_back(i + 1);
    }
    t.samples_per_chunk = 3000;
    Mp4File f;
    f.tracks.push_back(t);
    Session s(f.build());
    ASSERT_NE(s.stream, nullptr) << s.err;
    for (uint32_t target : {8999u, 2999u, 3000u, 4517u, 600u, 5999u, 29u, 6001u, 7777u}) {
        s.mem.clear_log();
        uint64_t reached = 0;
        ASSERT_EQ(s.seek(int64_t(target) * int64_t(kFrame) + 1, 0, &reached), 0) << target;
        const int key = int(target / 30 * 30);
        EXPECT_EQ(reached, uint64_t(key) * kFrame) << target;
        EXPECT_EQ(s.next(), key) << target;
        EXPECT_EQ(s.next(), key + 1) << target;
        if (target != 8999u) {  // after the marks' pass
            EXPECT_LE(s.mem.bytes_read(), 16 * 1024) << target;
        }
    }
}

// A variable-rate track whose "stts" has an entry per sample (deltas of
// 30, 50 and 70 ticks in turn, some runs of 3, a delta of 0 now and then):
// seeks in every mode land where a walk over the whole table says (the
// sample holding the time, the sync sample by mode, its decode time, the
// frame a plain read gives there), and
// once the first seek has indexed the table a seek anywhere reads a few
// table windows, however long the table.
TEST(Mp4Seek, LongVariableRateTimeToSample) {
    for (uint32_t n : {3000u, 60000u}) {
        Mp4Track t;
        t.entry_children = kt::avcc({{0x67, 1}}, {{0x68, 2}});
        std::vector<uint32_t> delta;  // per sample
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t d = i % 997 == 500 ? 0 : i % 11 < 3 ? 40 : 30 + 20 * (i % 3);
            delta.push_back(d);
            if (!t.stts.empty() && t.stts.back().second == d)
                ++t.stts.back().first;
            else
                t.stts.push_back({1, d});
            t.samples.push_back({0, 0, 0, 3, uint8_t(i % 25 == 0 ? 0x65 : 0x41), uint8_t(i), uint8_t(i >> 8)});
            if (i % 25 == 0) t.stss.push_back(i + 1);
        }
        t.samples_per_chunk = 5;
        uint64_t ticks = 0;
        std::vector<int64_t> start;  // decode time of each sample as a walk gives it (100 ns)
        std::vector<uint64_t> tick_at;
        for (uint32_t i = 0; i < n; ++i) {
            tick_at.push_back(ticks);
            start.push_back(int64_t(ticks * 10000));
            ticks += delta[i];
        }
        t.duration = ticks;
        Mp4File f;
        f.tracks.push_back(t);
        Session s(f.build());
        ASSERT_NE(s.stream, nullptr) << s.err;
        // The sample whose span holds a time: the last one starting at or
        // before it whose delta is not 0 (a delta-0 sample spans nothing).
        auto holding = [&](int64_t time) {
            uint32_t lo = 0;
            for (uint32_t i = 0; i < n; ++i)
                if (start[i] <= time && delta[i]) lo = i;
            return lo;
        };
        // The times a plain read gives (a delta of 0 takes the track's
        // duration over its sample count there).
        std::vector<int64_t> read_time;
        for (uint32_t i = 0; i < n; ++i) {
            uint8_t buf[64];
            uint32_t size = 0;
            int64_t ft = -1, fe = -1;
            ASSERT_EQ(smp4fds_get_frm(s.stream, buf, sizeof buf, &size, &ft, &fe), 0) << i;
            read_time.push_back(ft);
            int32_t key = -1;
            ASSERT_EQ(smp4fds_get_key(s.stream, &key), 0);
            EXPECT_EQ(key, i % 25 == 0) << i;
        }
        {
            kt::AllocFaults faults(1);  // the index of the table, at the first seek
            EXPECT_EQ(s.seek(int64_t(ticks * 10000) / 2, 0), SMP4FD_ERR_MEMORY);
        }
        ASSERT_EQ(s.seek(int64_t(ticks * 10000) - 1, 0), 0);  // the first seek indexes the table
        for (uint32_t k = 0; k < 60; ++k) {
            const int64_t time = int64_t((uint64_t(k) * 2654435761u) % (ticks * 10000)) + 1;
            const uint32_t at = holding(time);
            const uint32_t key = at / 25 * 25;
            const bool later = key + 25 < n;
            struct Want {
                int32_t mode;
                long sample;
            } wants[] = {
                {0, long(key)},
                {1, later ? long(key + 25) : -1},
                {3, later && std::llabs(start[key + 25] - time) < std::llabs(time - start[key]) ? long(key + 25)
                                                                                                  : long(key)},
            };
            for (const Want &w : wants) {
                s.seek(int64_t(start[n - 1]), 0);  // somewhere else first
                s.mem.clear_log();
                uint64_t reached = 0;
                const int32_t rc = s.seek(time, w.mode, &reached);
                if (w.sample < 0) {
                    EXPECT_EQ(rc, -3) << n << " t " << time << " mode " << w.mode;
                    continue;
                }
                ASSERT_EQ(rc, 0) << n << " t " << time << " mode " << w.mode;
                EXPECT_EQ(int64_t(reached), start[size_t(w.sample)]) << n << " t " << time << " mode " << w.mode;
                EXPECT_LE(s.mem.count(kt::READ) + s.mem.count(kt::SETPOS), 12) << n << " t " << time;
                EXPECT_LE(s.mem.bytes_read(), 8 * 1024) << n << " t " << time;
                uint8_t buf[64];
                uint32_t size = 0;
                int64_t ft = -1, fe = -1;
                ASSERT_EQ(smp4fds_get_frm(s.stream, buf, sizeof buf, &size, &ft, &fe), 0);
                EXPECT_EQ(buf[5] | buf[6] << 8, int(w.sample & 0xFFFF)) << n << " t " << time << " mode " << w.mode;
                EXPECT_EQ(ft, read_time[size_t(w.sample)]) << n << " t " << time << " mode " << w.mode;
                // Key flags from there on, as a plain read gives them.
                for (long i = w.sample; i < w.sample + 3 && i < long(n); ++i) {
                    if (i > w.sample) {
                        ASSERT_EQ(smp4fds_get_frm(s.stream, buf, sizeof buf, &size, &ft, &fe), 0);
                    }
                    int32_t key = -1;
                    ASSERT_EQ(smp4fds_get_key(s.stream, &key), 0);
                    EXPECT_EQ(key, i % 25 == 0) << i;
                }
            }
        }
        // The decode time of any sample, as the walk gives it.
        for (uint32_t i : {0u, 1u, n / 3, n / 2 + 7, n - 2, n - 1}) {
            int64_t tm = -1;
            ASSERT_EQ(smp4fds_stts_gettime(s.stream, i, &tm), 0) << i;
            EXPECT_EQ(tm, int64_t(tick_at[i] * 10000)) << i;
        }
    }
}

TEST(Mp4Seek, SyncTableSearchReadsNoSampleData) {
    Session s(built(700, 30, true));
    int handle = s.mem.opens() - 3;
    s.mem.clear_log();
    EXPECT_EQ(s.seek(500 * kFrame, 0), 0);
    EXPECT_EQ(stream_bytes(s.mem, handle), 0);
    EXPECT_EQ(s.next(), 480);
}

TEST(Mp4Seek, HevcWithoutSyncTableCannotSeekByTime) {
    Session s(built(40, 10, false, "hvc1"));
    ASSERT_NE(s.stream, nullptr);
    EXPECT_EQ(s.seek(20 * kFrame, 0), -3);
    EXPECT_EQ(s.seek(-1, 1), 1);  // no sync table to step through
}

// Without a sync table every frame of a sound or text track is one to land
// on, whatever the codec ("ac-3", "ec-3", a text entry as much as AAC), and
// also in a file whose video codec has no key-frame test (VP9 before the
// sound track: the file's index flag says nothing of the sound).
TEST(Mp4Seek, SoundAndTextWithoutSyncTable) {
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> tracks;  // handler, entry; the last one is sought
    } cases[] = {
        {"AC-3", {{"soun", "ac-3"}}},
        {"E-AC-3", {{"soun", "ec-3"}}},
        {"timed text", {{"text", "tx3g"}}},
        {"AAC after VP9", {{"vide", "vp09"}, {"soun", "mp4a"}}},
        {"AC-3 after VP9", {{"vide", "vp09"}, {"soun", "ac-3"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Mp4File f;
        uint32_t id = 1;
        for (const auto &[handler, entry] : c.tracks) {
            Mp4Track t;
            t.handler = handler;
            t.entry = entry;
            t.track_id = id++;
            if (entry == "mp4a") t.entry_children = kt::esds(0x40, {0x12, 0x10});
            for (uint32_t i = 0; i < 40; ++i) t.samples.push_back({0, 0, 0, 3, 0x41, uint8_t(i), uint8_t(i >> 8)});
            if (handler == "vide") t.stss = {1, 21};
            f.tracks.push_back(t);
        }
        kt::MemIo mem(f.build());
        smp4fd_info info{};
        int32_t err = 0;
        void *file = smp4fd_create(mem.io(), nullptr, &info, &err);
        ASSERT_NE(file, nullptr) << err;
        void *s = smp4fds_open(file, int32_t(c.tracks.size() - 1), &err);
        ASSERT_NE(s, nullptr) << err;
        const uint64_t want = 25 * kFrame + kFrame / 2;
        uint64_t reached = 0;
        EXPECT_EQ(smp4fds_seek(s, &want, &reached, 0), 0);
        EXPECT_EQ(reached, 25 * kFrame);
        uint8_t buf[64];
        uint32_t size = 0;
        int64_t t0, t1;
        EXPECT_EQ(smp4fds_get_frm(s, buf, sizeof buf, &size, &t0, &t1), 0);
        EXPECT_EQ(t0, int64_t(25 * kFrame));
        EXPECT_EQ(size >= 6 ? buf[5] : -1, 25);
        smp4fds_close(s);
        smp4fd_delete(file);
    }
}

// ---- real files -----------------------------------------------------------------

class Mp4SeekReal : public ::testing::TestWithParam<const char *> {};

// For every sync sample time and the times between them, modes 0, 1 and 3
// land on the sync sample ffprobe's key flags predict, and the frame read
// next is that sample (size and MD5).
TEST_P(Mp4SeekReal, LandsWhereTheKeyFlagsSay) {
    std::string name = GetParam();
    const kt::Probe probe = kt::read_probe("mp4/" + name + ".probe");
    ASSERT_TRUE(probe.ok()) << probe.error;
    const kt::ProbeStream *video = probe.first("video");
    ASSERT_NE(video, nullptr);
    const std::vector<kt::ProbePacket> &packets = video->packets;
    const int64_t den = video->tb_den;
    Session s(kt::read_data_file("mp4/" + name));
    ASSERT_NE(s.stream, nullptr) << s.err;
    std::vector<int64_t> times;
    std::vector<size_t> keys;
    for (size_t i = 0; i < packets.size(); ++i) {
        times.push_back((packets[i].dts - packets[0].dts) * 10000000 / den);
        if (packets[i].key()) keys.push_back(i);
    }
    const int64_t duration = int64_t(s.info.duration);
    smp4fd_vid_info v;
    ASSERT_EQ(smp4fd_get_info_vid(s.file, 0, &v), 0);
    // Without a sync table every mode lands on the key frame at or before.
    const bool stss = v.has_sync_table != 0;
    const bool nal = video->codec == "h264" || video->codec == "hevc";  // frames in start-code form
    std::vector<uint8_t> buf(1 << 20);
    for (size_t i = 0; i < packets.size(); ++i) {
        for (int64_t t : {times[i], times[i] + 1}) {
            if (t >= duration) continue;
            // The last key frame at or before sample i, and the next one.
            size_t k = 0;
            while (k + 1 < keys.size() && keys[k + 1] <= i) ++k;
            const bool later = k + 1 < keys.size();
            struct Want {
                int32_t mode;
                long sample;
            } wants[] = {
                {0, long(keys[k])},
                {1, !stss ? long(keys[k]) : later ? long(keys[k + 1]) : -1},
                {3, stss && later && std::llabs(times[keys[k + 1]] - t) < std::llabs(t - times[keys[k]])
                        ? long(keys[k + 1])
                        : long(keys[k])},
            };
            for (const Want &w : wants) {
                if (t == 0 && w.mode != 1) continue;  // a restart, not a search
                uint64_t tt = uint64_t(t), reached = 0;
                int32_t rc = smp4fds_seek(s.stream, &tt, &reached, w.mode);
                if (w.sample < 0) {
                    EXPECT_EQ(rc, -3) << name << " t " << t << " mode " << w.mode;
                    smp4fds_seek(s.stream, &tt, &reached, 2);
                    continue;
                }
                ASSERT_EQ(rc, 0) << name << " t " << t << " mode " << w.mode;
                EXPECT_EQ(int64_t(reached), times[size_t(w.sample)]) << name << " t " << t << " mode " << w.mode;
                uint32_t size = 0;
                int64_t ft, fe;
                ASSERT_EQ(smp4fds_get_frm(s.stream, buf.data(), uint32_t(buf.size()), &size, &ft, &fe), 0);
                V frame = nal ? kt::length_prefixed(buf.data(), size) : V(buf.begin(), buf.begin() + size);
                EXPECT_EQ(frame.size(), packets[size_t(w.sample)].size) << name << " t " << t << " mode " << w.mode;
                EXPECT_EQ(tool::md5_hex(frame.data(), frame.size()), packets[size_t(w.sample)].md5)
                    << name << " t " << t << " mode " << w.mode;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Mp4SeekReal,
                         ::testing::Values("h264_aac.mp4", "h264_bframes.mp4", "hevc.mp4", "h264_intra.mp4",
                                           "h264_vfr.mp4", "avc3.mp4", "mjpeg.mov"),
                         [](const auto &info) {
                             std::string n = info.param;
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

}  // namespace
