// Seeking through the Cues and by the crawl, against the key frames the
// reference prober reports; the cost of a seek in callbacks; the index.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "keloff.h"
#include "keloff_mkv.h"
#include "tests/support/faults.h"
#include "tests/support/memio.h"
#include "tests/support/probe.h"

namespace {

struct File {
    kt::MemIo io;
    void *h = nullptr;
    smkvd_info info{};
    int32_t err = 1;
    explicit File(const std::vector<uint8_t> &b, uint32_t options = SMKVD_OPT_BLOCK_TIMES) : io(b) {
        h = smkvd_create(io.io(), &options, &info, &err);
    }
    explicit File(const std::string &name) : File(kt::read_data_file("mkv/" + name)) {}
    ~File() { smkvd_delete(h); }
};

// Key-frame times of a stream (100 ns) as the reference sees them.
std::vector<int64_t> keys(const std::string &name, int stream) {
    kt::Probe p = kt::read_probe("mkv/" + name + ".probe");
    std::vector<int64_t> out;
    for (const auto &pk : p.streams.at(stream).packets)
        if (pk.key()) out.push_back(pk.dts * 10000);
    return out;
}

uint64_t next_time(void *s, uint32_t *size = nullptr) {
    uint32_t n = 0;
    uint64_t t = 0, e = 0;
    EXPECT_EQ(smkvds_get_frm(s, nullptr, 0, &n, &t, &e), 0);
    if (size) *size = n;
    return t;
}

struct SeekCase {
    const char *file;
    int mode;
    int64_t target;  // 100 ns
};

class Seek : public ::testing::TestWithParam<SeekCase> {};

TEST_P(Seek, LandsOnTheKeyFrameTheReferencePredicts) {
    const SeekCase &c = GetParam();
    File f{std::string(c.file)};
    ASSERT_NE(f.h, nullptr);
    std::vector<int64_t> k = keys(c.file, 0);
    int64_t want = -1;
    if (c.mode == 0) {
        for (int64_t t : k)
            if (t <= c.target) want = t;
    } else {
        for (int64_t t : k)
            if (t > c.target && want < 0) want = t;
    }
    int32_t err;
    void *s = smkvds_open(f.h, 0, &err);
    ASSERT_NE(s, nullptr);
    // Read a few frames first: a seek starts from anywhere.
    for (int i = 0; i < 3; ++i) next_time(s);
    uint64_t t = uint64_t(c.target), out = 0;
    f.io.clear_log();
    ASSERT_EQ(smkvds_seek(s, &t, &out, c.mode), 0);
    // A bounded number of callbacks whatever the file's length (the crawl
    // builds its cluster list once, on the first seek).
    EXPECT_LT(f.io.calls.size(), 40u + 8u * f.info.track_count * 10u);
    EXPECT_EQ(int64_t(out), want);
    EXPECT_EQ(int64_t(next_time(s)), want);
    smkvds_close(s);
}

INSTANTIATE_TEST_SUITE_P(Files, Seek,
                         ::testing::Values(SeekCase{"h264_aac.mkv", 0, 5000000}, SeekCase{"h264_aac.mkv", 1, 5000000},
                                           SeekCase{"h264_aac.mkv", 0, 9000000},
                                           SeekCase{"nocues.mkv", 0, 5000000}, SeekCase{"nocues.mkv", 1, 5000000},
                                           SeekCase{"nocues.mkv", 0, 9000000}, SeekCase{"live.webm", 0, 5000000},
                                           SeekCase{"live.webm", 1, 5000000}, SeekCase{"vp9_opus.webm", 0, 6000000},
                                           SeekCase{"hevc.mkv", 0, 7000000}, SeekCase{"live_cues.mkv", 0, 5000000},
                                           SeekCase{"live_cues_noseek.mkv", 0, 5000000},
                                           SeekCase{"live_cues_noseek.mkv", 1, 5000000}));

TEST(Seek, TimeZeroRewindsEveryStream) {
    File f{std::string("h264_aac.mkv")};
    int32_t err;
    for (int i = 0; i < 2; ++i) {
        void *s = smkvds_open(f.h, i, &err);
        uint32_t first = 0;
        uint64_t first_time = next_time(s, &first);
        uint8_t buf[65536];
        uint32_t len;
        uint64_t a, b;
        for (int n = 0; n < 5; ++n) ASSERT_EQ(smkvds_get_frm(s, buf, sizeof buf, &len, &a, &b), 0);
        uint64_t zero = 0, out = 9;
        ASSERT_EQ(smkvds_seek(s, &zero, &out, 0), 0);
        EXPECT_EQ(out, 0u);
        uint32_t again = 0;
        EXPECT_EQ(next_time(s, &again), first_time);
        EXPECT_EQ(again, first);
        smkvds_close(s);
    }
}

TEST(Seek, PastTheLastCueIsTheEndAndModesAreChecked) {
    File f{std::string("h264_aac.mkv")};
    int32_t err;
    void *s = smkvds_open(f.h, 0, &err);
    uint64_t t = 100000000, out = 5;
    EXPECT_EQ(smkvds_seek(s, &t, &out, 1), 1);
    uint32_t n;
    uint64_t a, b;
    EXPECT_EQ(smkvds_get_frm(s, nullptr, 0, &n, &a, &b), 1);
    EXPECT_EQ(smkvds_seek(s, &t, &out, 4), SMKVD_ERR_FORMAT);
    EXPECT_EQ(smkvds_seek(s, nullptr, &out, 0), SMKVD_ERR_HANDLE);
    // Step back through the cues.
    t = 9000000;
    ASSERT_EQ(smkvds_seek(s, &t, &out, 0), 0);
    uint64_t at = out;
    ASSERT_EQ(smkvds_seek(s, nullptr, &out, 2), 0);
    EXPECT_LT(out, at);
    smkvds_close(s);
    File nc{std::string("nocues.mkv")};
    s = smkvds_open(nc.h, 0, &err);
    EXPECT_EQ(smkvds_seek(s, nullptr, &out, 2), SMKVD_ERR_FORMAT);
    smkvds_close(s);
}

TEST(Seek, AudioSeeksLandOnACueAndStartAtOrAfterIt) {
    File f{std::string("h264_aac.mkv")};
    int32_t err;
    void *s = smkvds_open(f.h, 1, &err);
    uint64_t t = 5000000, out = 0;
    ASSERT_EQ(smkvds_seek(s, &t, &out, 0), 0);
    EXPECT_LE(out, t);
    EXPECT_GT(out, 0u);
    // Audio is not held back: its first block after the cue's may be a
    // little earlier, as the file interleaves it.
    EXPECT_GE(next_time(s) + 1000000, out);
    smkvds_close(s);
}

// The CueClusterPosition values of the Cues element of a file.
std::vector<size_t> cue_positions(const std::vector<uint8_t> &b, uint64_t cues, uint64_t size) {
    std::vector<size_t> out;
    auto walk = [&](auto &self, size_t pos, size_t end, int depth) -> void {
        while (pos < end) {
            uint32_t id;
            uint64_t n;
            int32_t h = smkvd_ebml_get_id_len64_buff(b.data() + pos, uint32_t(end - pos), &id, &n);
            if (h <= 0) return;
            if (id == 0xF1 && n > 0) out.push_back(pos + size_t(h) + size_t(n) - 1);  // the low byte
            if (depth < 2 && (id == 0xBB || id == 0xB7)) self(self, pos + size_t(h), pos + size_t(h) + size_t(n), depth + 1);
            pos += size_t(h) + size_t(n);
        }
    };
    walk(walk, size_t(cues), size_t(cues + size), 0);
    return out;
}

TEST(Seek, CuesOffTheClustersAreFoundOutAndTheCrawlTakesOver) {
    std::vector<uint8_t> b = kt::read_data_file("mkv/h264_aac.mkv");
    File probe{b};
    ASSERT_EQ(probe.info.section_count, 2u);
    std::vector<size_t> at = cue_positions(b, probe.info.sections[1].offset, probe.info.sections[1].size);
    ASSERT_GE(at.size(), 2u);
    // All positions 4 bytes on: counted from 4 bytes earlier, which the
    // first cue point shows; the cues still lead to the clusters.
    {
        std::vector<uint8_t> all = b;
        for (size_t p : at) all[p] += 4;
        File f{all};
        int32_t err;
        void *s = smkvds_open(f.h, 0, &err);
        uint64_t t = 5000000, out = 0;
        ASSERT_EQ(smkvds_seek(s, &t, &out, 0), 0);
        EXPECT_EQ(out, 4230000u);
        uint32_t bytes, count;
        EXPECT_EQ(smkvds_get_idx_table(s, nullptr, 0, &bytes, &count), 0);
        smkvds_close(s);
    }
    // Only the second 4 bytes off: the cues are dropped, the crawl seeks.
    b[at[1]] += 4;
    File f{b};
    ASSERT_NE(f.h, nullptr);
    int32_t err;
    void *s = smkvds_open(f.h, 0, &err);
    uint64_t t = 5000000, out = 0;
    ASSERT_EQ(smkvds_seek(s, &t, &out, 0), 0);
    EXPECT_EQ(out, 4230000u);
    EXPECT_EQ(next_time(s), 4230000u);
    uint32_t bytes, count;
    EXPECT_EQ(smkvds_get_idx_table(s, nullptr, 0, &bytes, &count), SMKVD_ERR_FORMAT);
    smkvds_close(s);
}

TEST(Seek, DefaultDurationTimesRiseByOneFramePerBlock) {
    File f{kt::read_data_file("mkv/vp8_vorbis.webm"), 0};
    int32_t err;
    void *s = smkvds_open(f.h, 0, &err);
    uint8_t buf[65536];
    uint32_t len;
    uint64_t t, e;
    for (uint64_t n = 0; n < 5; ++n) {
        ASSERT_EQ(smkvds_get_frm(s, buf, sizeof buf, &len, &t, &e), 0);
        EXPECT_EQ(t, n * 400000);  // the blocks say 3 ms later
        EXPECT_EQ(e, t + 400000);
    }
    smkvds_close(s);
}

TEST(Index, CuesOfTheVideoTrack) {
    File f{std::string("h264_aac.mkv")};
    uint32_t bytes = 0, count = 0;
    ASSERT_EQ(smkvd_get_idx_table(f.h, 0, nullptr, 0, &bytes, &count), 0);
    ASSERT_GT(count, 0u);
    EXPECT_EQ(bytes, count * sizeof(keloff_idx));
    std::vector<keloff_idx> idx(count);
    EXPECT_EQ(smkvd_get_idx_table(f.h, 0, idx.data(), bytes - 1, &bytes, &count), SMKVD_ERR_BUFFER);
    ASSERT_EQ(smkvd_get_idx_table(f.h, 0, idx.data(), bytes, &bytes, &count), 0);
    std::vector<int64_t> k = keys("h264_aac.mkv", 0);
    for (const keloff_idx &e : idx) EXPECT_NE(std::find(k.begin(), k.end(), e.time), k.end()) << e.time;
    EXPECT_EQ(smkvd_get_idx_table(f.h, 1, nullptr, 0, &bytes, &count), SMKVD_ERR_FORMAT);
    int32_t err;
    void *s = smkvds_open(f.h, 0, &err);
    EXPECT_EQ(smkvd_get_idx_table(f.h, 0, nullptr, 0, &bytes, &count), SMKVD_ERR_OPEN);
    smkvds_close(s);
    File nc{std::string("nocues.mkv")};
    EXPECT_EQ(smkvd_get_idx_table(nc.h, 0, nullptr, 0, &bytes, &count), SMKVD_ERR_FORMAT);
}

// Cues after clusters of unknown size (a live recording finished with an
// index): found through the SeekHead, or by a look at the Segment's end
// when nothing names them; the same table as the file they were made from.
// A live file without Cues keeps none, and create still opens it.
TEST(Index, CuesAfterLiveClustersAreFound) {
    struct {
        const char *live, *source;
    } cases[] = {{"live_cues.mkv", "h264_aac_mkvmerge.mkv"}, {"live_cues_noseek.mkv", "h264_aac.mkv"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.live);
        File live{std::string(c.live)}, source{std::string(c.source)};
        ASSERT_NE(live.h, nullptr);
        ASSERT_NE(source.h, nullptr);
        EXPECT_LE(live.io.bytes_read(), int64_t(live.io.data.size()));
        uint32_t bytes = 0, count = 0, source_count = 0;
        ASSERT_EQ(smkvd_get_idx_table(live.h, 0, nullptr, 0, &bytes, &count), 0);
        ASSERT_EQ(smkvd_get_idx_table(source.h, 0, nullptr, 0, &bytes, &source_count), 0);
        ASSERT_EQ(count, source_count);
        std::vector<keloff_idx> a(count), b(count);
        ASSERT_EQ(smkvd_get_idx_table(live.h, 0, a.data(), bytes, &bytes, &count), 0);
        ASSERT_EQ(smkvd_get_idx_table(source.h, 0, b.data(), bytes, &bytes, &count), 0);
        for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(a[i].time, b[i].time) << i;
    }
    File none{std::string("live.webm")};
    ASSERT_NE(none.h, nullptr);
    uint32_t bytes = 0, count = 0;
    EXPECT_EQ(smkvd_get_idx_table(none.h, 0, nullptr, 0, &bytes, &count), SMKVD_ERR_FORMAT);
}

// Every allocation of create, open, read, seek and index failing in turn:
// a code each time, never a shorter result, nothing left allocated.
TEST(Faults, AllocationFailuresGiveCodesAndLeakNothing) {
    for (const char *name : {"h264_aac.mkv", "vp8_vorbis_laced.webm", "nocues.mkv", "mpeg4_mp3.mkv", "live_cues_noseek.mkv"}) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> bytes = kt::read_data_file(std::string("mkv/") + name);
        size_t clean_frames = 0;
        bool clean = true;
        auto scenario = [&] {
            kt::MemIo io(bytes);
            smkvd_info info;
            int32_t err = 0;
            void *h = smkvd_create(io.io(), nullptr, &info, &err);
            if (!h) {
                EXPECT_EQ(err, SMKVD_ERR_BUFFER);
                clean = false;
                return;
            }
            size_t frames = 0;
            bool failed = false;
            for (uint32_t i = 0; i < info.track_count && !failed; ++i) {
                uint32_t n = 0;
                uint8_t cfg[4096];
                n = sizeof cfg;
                int rc = smkvd_get_format(h, int32_t(i), cfg, &n);
                if (rc != 0) {
                    EXPECT_EQ(rc, SMKVD_ERR_OPEN);
                    failed = true;
                    break;
                }
                void *s = smkvds_open(h, int32_t(i), &err);
                if (!s) {
                    EXPECT_EQ(err, SMKVD_ERR_BUFFER);
                    failed = true;
                    break;
                }
                std::vector<uint8_t> buf(1 << 16);
                uint32_t len;
                uint64_t t, e;
                while ((rc = smkvds_get_frm(s, buf.data(), uint32_t(buf.size()), &len, &t, &e)) == 0) ++frames;
                if (rc != 1) {
                    EXPECT_EQ(rc, SMKVD_ERR_OPEN);
                    failed = true;
                }
                uint64_t target = 5000000, out;
                rc = smkvds_seek(s, &target, &out, 0);
                if (rc != 0) {
                    EXPECT_EQ(rc, SMKVD_ERR_NOMEM);
                    failed = true;
                }
                uint32_t b2, c2;
                rc = smkvds_get_idx_table(s, nullptr, 0, &b2, &c2);
                EXPECT_TRUE(rc == 0 || rc == SMKVD_ERR_FORMAT || rc == SMKVD_ERR_NOMEM) << rc;
                smkvds_close(s);
            }
            smkvd_delete(h);
            EXPECT_EQ(io.open_handles(), 0);
            if (!failed) {
                if (clean_frames == 0) clean_frames = frames;
                EXPECT_EQ(frames, clean_frames);
            }
        };
        int allocations =
            kt::for_each_alloc_failure(scenario, [](int, const kt::AllocFaults &f) { EXPECT_EQ(f.live(), 0); });
        EXPECT_GT(allocations, 8);
        EXPECT_GT(clean_frames, 0u);
        (void)clean;
    }
}

// A seek, a crawl or a key-frame table that fails for memory says so with
// its own code: never "no usable index" (-3), which a caller takes for a
// file without Cues, nor "buffer too small" (-8); once memory is back the
// same call succeeds. The door says KELOFF_E_NOMEM.
TEST(Faults, NoMemoryAtASeekOrTableIsNotNoIndex) {
    struct Case {
        const char *file;
        const char *call;
    };
    const Case cases[] = {
        {"h264_aac.mkv", "seek"},        // the track's cue list
        {"nocues.mkv", "seek"},          // the crawl's cluster list
        {"nocues.mkv", "crawl"},         // the same through the exported crawl
        {"h264_aac.mkv", "table"},       // the cue list for the table
        {"h264_aac.mkv", "file table"},  // the stream the file-level call opens
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.call);
        File f{std::string(c.file)};
        ASSERT_NE(f.h, nullptr);
        const std::string call = c.call;
        void *s = nullptr;
        if (call != "file table") {
            int32_t err = 1;
            s = smkvds_open(f.h, 0, &err);
            ASSERT_NE(s, nullptr) << err;
        }
        auto run = [&] {
            uint64_t t = 15000000, out = 0;
            uint32_t bytes = 0, count = 0;
            if (call == "seek") return smkvds_seek(s, &t, &out, 0);
            if (call == "crawl") return smkvds_seek_crawl(s, &t, &out, 0);
            if (call == "table") return smkvds_get_idx_table(s, nullptr, 0, &bytes, &count);
            return smkvd_get_idx_table(f.h, 0, nullptr, 0, &bytes, &count);
        };
        {
            kt::AllocFaults faults(1);  // the call's first allocation fails
            EXPECT_EQ(run(), SMKVD_ERR_NOMEM);
            EXPECT_TRUE(faults.failed());
            EXPECT_EQ(faults.live(), 0);
        }
        EXPECT_EQ(run(), SMKVD_OK);
        if (s) smkvds_close(s);
    }
    // The door: a failed allocation is KELOFF_E_NOMEM, the family's code -5.
    for (const char *name : {"h264_aac.mkv", "nocues.mkv"}) {
        SCOPED_TRACE(name);
        kt::MemIo io(kt::read_data_file(std::string("mkv/") + name));
        int32_t err = 1;
        keloff_file *door = keloff_open_io(io.io(), KELOFF_FORMAT_UNKNOWN, &err);
        ASSERT_NE(door, nullptr) << err;
        uint8_t buf[1 << 16];
        keloff_frame fr;
        ASSERT_EQ(keloff_read(door, 0, buf, sizeof buf, &fr), KELOFF_OK);  // the stream is open
        int64_t reached = 0;
        {
            kt::AllocFaults faults(1);
            EXPECT_EQ(keloff_seek(door, 0, 15000000, KELOFF_SEEK_AT_OR_BEFORE, &reached), KELOFF_E_NOMEM);
            EXPECT_EQ(keloff_family_code(door), SMKVD_ERR_NOMEM);
        }
        EXPECT_EQ(keloff_seek(door, 0, 15000000, KELOFF_SEEK_AT_OR_BEFORE, &reached), KELOFF_OK);
        keloff_close(door);
    }
}

TEST(Faults, FailingCallbacksAreErrorsNotEarlyEnds) {
    std::vector<uint8_t> bytes = kt::read_data_file("mkv/h264_aac.mkv");
    {
        kt::MemIo io(bytes);
        io.fail_open_at = 1;
        int32_t err = 0;
        EXPECT_EQ(smkvd_create(io.io(), nullptr, nullptr, &err), nullptr);
        EXPECT_EQ(err, SMKVD_ERR_OPEN);
        EXPECT_EQ(io.calls.size(), 1u);
    }
    for (int64_t limit : {int64_t(bytes.size() / 2), int64_t(bytes.size() - 100)}) {
        kt::MemIo io(bytes);
        smkvd_info info;
        int32_t err = 0;
        void *h = smkvd_create(io.io(), nullptr, &info, &err);
        ASSERT_NE(h, nullptr);
        io.read_limit = limit;
        void *s = smkvds_open(h, 0, &err);
        ASSERT_NE(s, nullptr);
        std::vector<uint8_t> buf(1 << 16);
        uint32_t len;
        uint64_t t, e;
        int rc;
        while ((rc = smkvds_get_frm(s, buf.data(), uint32_t(buf.size()), &len, &t, &e)) == 0) {
        }
        EXPECT_EQ(rc, SMKVD_ERR_READ);
        smkvds_close(s);
        // A stream open that cannot open its handle.
        io.fail_open_at = io.opens() + 1;
        EXPECT_EQ(smkvds_open(h, 1, &err), nullptr);
        EXPECT_EQ(err, SMKVD_ERR_OPEN);
        smkvd_delete(h);
        EXPECT_EQ(io.open_handles(), 0);
    }
}

// The MP3 record is made from the track's first frame, read when asked for:
// a read or an open that fails there is a read error, never the 12 bytes
// with nothing in them (the door then fails to open). Bytes no frame gives
// are 0. The Cues check's open failing is an error too, not Cues taken as
// usable unchecked.
TEST(Faults, Mp3RecordAndCuesCheckFailuresAreErrors) {
    const std::vector<uint8_t> bytes = kt::read_data_file("mkv/mpeg4_mp3.mkv");
    uint8_t intact[12];
    {
        File f(bytes);
        ASSERT_NE(f.h, nullptr);
        std::memset(intact, 0xAA, sizeof intact);
        uint32_t n = sizeof intact;
        ASSERT_EQ(smkvd_get_format(f.h, 1, intact, &n), SMKVD_OK);
        EXPECT_EQ(n, 12u);
        EXPECT_EQ(intact[0], 1);
        EXPECT_NE(intact[6] | intact[7], 0);  // the frame length
        for (int i = 8; i < 12; ++i) EXPECT_EQ(intact[i], 0) << i;
    }
    for (bool fail_open : {false, true}) {
        SCOPED_TRACE(fail_open ? "open fails" : "read fails");
        File f(bytes);
        ASSERT_NE(f.h, nullptr);
        if (fail_open)
            f.io.fail_open_at = f.io.opens() + 1;
        else
            f.io.fail_read_at = int64_t(f.info.sections[0].offset);  // the first Cluster's data
        uint8_t cfg[12];
        uint32_t n = sizeof cfg;
        EXPECT_EQ(smkvd_get_format(f.h, 1, cfg, &n), SMKVD_ERR_READ);
        f.io.fail_open_at = 0;
        f.io.fail_read_at = -1;
        n = sizeof cfg;
        ASSERT_EQ(smkvd_get_format(f.h, 1, cfg, &n), SMKVD_OK);
        EXPECT_EQ(std::memcmp(cfg, intact, sizeof cfg), 0);
    }
    // Through the door, each open the door's open makes failing in turn (the
    // create's, the Cues check's for the video table, the MP3 record's): the
    // file does not open; nothing is taken as judged or as an empty record.
    int opens = 0;
    {
        kt::MemIo io(bytes);
        int32_t err = 1;
        keloff_file *door = keloff_open_io(io.io(), KELOFF_FORMAT_MKV, &err);
        ASSERT_NE(door, nullptr);
        opens = io.opens();
        keloff_close(door);
    }
    int refused = 0;
    for (int k = 1; k <= opens; ++k) {
        SCOPED_TRACE("open " + std::to_string(k) + " fails");
        kt::MemIo io(bytes);
        io.fail_open_at = k;
        int32_t err = 0;
        keloff_file *door = keloff_open_io(io.io(), KELOFF_FORMAT_MKV, &err);
        if (!door) {
            EXPECT_EQ(err, KELOFF_E_IO);
            ++refused;
            continue;
        }
        keloff_stream st;
        ASSERT_EQ(keloff_stream_info(door, 1, &st), KELOFF_OK);
        ASSERT_EQ(st.config_size, 12u);
        EXPECT_EQ(std::memcmp(st.config, intact, 12), 0);
        keloff_close(door);
        EXPECT_EQ(io.open_handles(), 0);
    }
    EXPECT_EQ(refused, opens);
}

// What a caller sees of a file: every stream's frames and how reading
// ended, the video index, a seek to the middle and the frames after it.
struct Seen {
    int32_t create = 0;
    struct Frames {
        std::vector<std::vector<uint8_t>> data;
        std::vector<uint64_t> pts;
        int rc = 0;
    };
    struct S {
        int32_t open = 0;
        Frames all, after;
        int32_t index = 0;
        std::vector<int64_t> index_times;
        int32_t seek = 0;
        uint64_t landed = 0;
    };
    std::vector<S> streams;
};

Seen::Frames read_frames(void *s) {
    Seen::Frames f;
    for (int guard = 0; guard < 100000; ++guard) {
        uint32_t need = 0, len = 0;
        uint64_t t = 0, e = 0;
        f.rc = smkvds_get_frm(s, nullptr, 0, &need, &t, &e);
        if (f.rc != 0) break;
        std::vector<uint8_t> b(need ? need : 1);
        f.rc = smkvds_get_frm(s, b.data(), need, &len, &t, &e);
        if (f.rc != 0) break;
        b.resize(len);
        f.data.push_back(std::move(b));
        f.pts.push_back(t);
    }
    return f;
}

// fail_from: reads reaching that offset fail, from create on or (when
// after_create) only once the file is open.
Seen look(const std::vector<uint8_t> &bytes, int64_t fail_from, bool after_create, uint64_t middle) {
    kt::MemIo io(bytes);
    if (!after_create) io.fail_read_at = fail_from;
    Seen seen;
    smkvd_info info{};
    uint32_t options = 0;
    void *h = smkvd_create(io.io(), &options, &info, &seen.create);
    if (!h) return seen;
    io.fail_read_at = fail_from;
    for (uint32_t i = 0; i < info.track_count; ++i) {
        Seen::S s;
        void *st = smkvds_open(h, int32_t(i), &s.open);
        if (st) {
            s.all = read_frames(st);
            uint32_t bytes_needed = 0, count = 0;
            s.index = smkvds_get_idx_table(st, nullptr, 0, &bytes_needed, &count);
            if (s.index == 0 && count) {
                std::vector<keloff_idx> t(count);
                s.index = smkvds_get_idx_table(st, t.data(), bytes_needed, &bytes_needed, &count);
                for (const keloff_idx &k : t) s.index_times.push_back(k.time);
            }
            uint64_t target = middle;
            s.seek = smkvds_seek(st, &target, &s.landed, KELOFF_SEEK_AT_OR_BEFORE);
            if (s.seek == 0) s.after = read_frames(st);
            smkvds_close(st);
        }
        seen.streams.push_back(std::move(s));
    }
    smkvd_delete(h);
    return seen;
}

void expect_prefix(const Seen::Frames &got, const Seen::Frames &want, const std::string &where) {
    ASSERT_LE(got.data.size(), want.data.size()) << where;
    for (size_t n = 0; n < got.data.size(); ++n) {
        EXPECT_EQ(got.data[n], want.data[n]) << where << " frame " << n;
        EXPECT_EQ(got.pts[n], want.pts[n]) << where << " frame " << n;
    }
    if (got.rc != SMKVD_ERR_READ) {
        EXPECT_EQ(got.rc, want.rc) << where;
        EXPECT_EQ(got.data.size(), want.data.size()) << where;
    }
}

// Reads failing from some offset on, in create and after it: through the
// cluster walk and its read-ahead window, the Cues, the crawl and the lace
// reader, every result is the intact file's or the read error, never an
// end, a shorter index or another seek.
TEST(Faults, FailingReadsAreReadErrorsNotEnds) {
    const char *files[] = {"h264_aac.mkv", "nocues.mkv", "live.webm", "vp8_vorbis_laced.webm", "subs.mkv",
                           "live_cues_noseek.mkv"};
    for (const char *name : files) {
        const std::vector<uint8_t> bytes = kt::read_data_file(std::string("mkv/") + name);
        ASSERT_FALSE(bytes.empty()) << name;
        kt::MemIo probe(bytes);
        smkvd_info info{};
        uint32_t options = 0;
        int32_t err = 0;
        void *h = smkvd_create(probe.io(), &options, &info, &err);
        ASSERT_NE(h, nullptr) << name;
        smkvd_delete(h);
        const uint64_t middle = info.duration / 2;
        const Seen intact = look(bytes, -1, false, middle);
        uint32_t failures = 0;
        for (bool after_create : {false, true}) {
            for (int k = 1; k <= 12; ++k) {
                const int64_t at = int64_t(bytes.size()) * k / 13;
                std::string where = std::string(name) + (after_create ? " open, then" : "") + " reads failing from " +
                                    std::to_string(at);
                Seen got = look(bytes, at, after_create, middle);
                if (got.create != 0) {
                    EXPECT_EQ(got.create, SMKVD_ERR_OPEN) << where;
                    ++failures;
                    continue;
                }
                ASSERT_EQ(got.streams.size(), intact.streams.size()) << where;
                for (size_t i = 0; i < got.streams.size(); ++i) {
                    const Seen::S &g = got.streams[i], &w = intact.streams[i];
                    std::string ws = where + " stream " + std::to_string(i);
                    if (g.open != 0) {
                        EXPECT_EQ(g.open, SMKVD_ERR_OPEN) << ws;
                        continue;
                    }
                    expect_prefix(g.all, w.all, ws);
                    failures += g.all.rc == SMKVD_ERR_READ;
                    if (g.index != SMKVD_ERR_READ) {
                        EXPECT_EQ(g.index, w.index) << ws;
                        EXPECT_EQ(g.index_times, w.index_times) << ws;
                    }
                    if (g.seek != SMKVD_ERR_READ) {
                        EXPECT_EQ(g.seek, w.seek) << ws;
                        if (g.seek == 0) {
                            EXPECT_EQ(g.landed, w.landed) << ws;
                            expect_prefix(g.after, w.after, ws + " after the seek");
                        }
                    }
                }
            }
        }
        EXPECT_GT(failures, 0u) << name;
    }
}

TEST(Handles, BadHandlesAndStreamStates) {
    File f{std::string("h264_aac.mkv")};
    int dummy[16] = {};
    uint32_t len = 0;
    EXPECT_EQ(smkvd_get_format(nullptr, 0, nullptr, &len), SMKVD_ERR_HANDLE);
    EXPECT_EQ(smkvd_get_format(dummy, 0, nullptr, &len), SMKVD_ERR_HANDLE);
    EXPECT_EQ(smkvd_get_format(f.h, 2, nullptr, &len), SMKVD_ERR_HANDLE);
    EXPECT_EQ(smkvds_get_frm(dummy, nullptr, 0, &len, nullptr, nullptr), SMKVD_ERR_HANDLE);
    int32_t err;
    void *s = smkvds_open(f.h, 0, &err);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(smkvds_open(f.h, 0, &err), nullptr);
    EXPECT_EQ(err, SMKVD_ERR_OPEN);
    smkvd_vid_info v;
    EXPECT_EQ(smkvds_get_info_vid(s, &v), 0);
    EXPECT_EQ(v.width, 160u);
    EXPECT_EQ(v.frame_rate, 25u);
    EXPECT_EQ(smkvds_get_frm(s, nullptr, 0, nullptr, nullptr, nullptr), SMKVD_ERR_HANDLE);
    smkvds_close(s);
    EXPECT_EQ(smkvds_get_frm(s, nullptr, 0, &len, nullptr, nullptr), SMKVD_ERR_NOTOPEN);
    EXPECT_EQ(smkvds_get_info_vid(s, &v), SMKVD_ERR_NOTOPEN);
    // Opened with mode 6 for video, 2 for audio.
    f.io.clear_log();
    void *a = smkvds_open(f.h, 1, &err);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(f.io.open_modes(), std::vector<int32_t>({2}));
    smkvds_close(a);
}

}  // namespace

namespace {

// Per frame: a bounded number of small reads, and no allocation.
TEST(Cost, FramesTakeFewCallbacksAndNoAllocation) {
    for (const char *name : {"h264_aac.mkv", "vp8_vorbis_laced.webm", "live.webm"}) {
        SCOPED_TRACE(name);
        File f{std::string(name)};
        ASSERT_NE(f.h, nullptr);
        for (uint32_t i = 0; i < f.info.track_count; ++i) {
            int32_t err;
            void *s = smkvds_open(f.h, int32_t(i), &err);
            std::vector<uint8_t> buf(1 << 16);
            uint32_t len;
            uint64_t t, e;
            f.io.clear_log();
            size_t frames = 0;
            {
                kt::AllocFaults counter;  // blocks from before it must not be freed under it
                while (smkvds_get_frm(s, buf.data(), uint32_t(buf.size()), &len, &t, &e) == 0) ++frames;
                EXPECT_EQ(counter.allocations(), 0);
            }
            ASSERT_GT(frames, 10u);
            EXPECT_LE(f.io.calls.size(), 4 * frames + 8) << frames;
            smkvds_close(s);
        }
    }
}

}  // namespace
