// MP4 demuxer over built files: the walk's end rules, track limits and
// validity, codec configuration conversions, frame reading rules, hostile
// boxes, allocation failure and the per-frame cost.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "keloff.h"
#include "keloff_mp4.h"
#include "tests/mp4/mp4_fixture.h"
#include "tests/support/faults.h"
#include "tests/support/memio.h"

namespace {

constexpr uint32_t kl_fcc(const char (&t)[5]) {
    return uint32_t(uint8_t(t[0])) | uint32_t(uint8_t(t[1])) << 8 | uint32_t(uint8_t(t[2])) << 16 | uint32_t(uint8_t(t[3])) << 24;
}

using kt::Bytes;
using kt::Mp4File;
using kt::Mp4Track;
using V = std::vector<uint8_t>;

struct Opened {
    explicit Opened(const V &bytes) : mem(bytes) { file = smp4fd_create(mem.io(), nullptr, &info, &err); }
    ~Opened() { smp4fd_delete(file); }
    kt::MemIo mem;
    smp4fd_info info{};
    int32_t err = 99;
    void *file = nullptr;
};

struct Frame {
    int32_t rc;
    V data;
    int64_t time, end;
};

Frame read(void *s, uint32_t capacity = 1 << 16) {
    Frame f{};
    f.data.resize(capacity);
    uint32_t size = 0;
    f.rc = smp4fds_get_frm(s, f.data.data(), capacity, &size, &f.time, &f.end);
    f.data.resize(f.rc == 0 ? size : 0);
    if (f.rc != 0) f.data.assign(size, 0);  // keeps the reported size
    return f;
}

Mp4Track video(std::vector<V> samples) {
    Mp4Track t;
    t.samples = std::move(samples);
    return t;
}

Mp4Track audio(std::vector<V> samples) {
    Mp4Track t;
    t.handler = "soun";
    t.entry = "mp4a";
    t.samples = std::move(samples);
    t.track_id = 2;
    return t;
}

Mp4File one(Mp4Track t) {
    Mp4File f;
    f.tracks.push_back(std::move(t));
    return f;
}

TEST(Mp4, AvcConfigurationToStartCodes) {
    V sps(20, 0x67), pps(4, 0x68);
    Mp4Track t = video({{0, 0, 0, 6, 0x65, 1, 2, 3, 4, 5}});
    t.entry_children = kt::avcc({sps}, {pps});
    Opened o(one(t).build());
    ASSERT_NE(o.file, nullptr) << o.err;
    uint32_t size = 0;
    ASSERT_EQ(smp4fd_get_format(o.file, 0, nullptr, &size), 0);
    ASSERT_EQ(size, 32u);
    V cfg(size);
    ASSERT_EQ(smp4fd_get_format(o.file, 0, cfg.data(), &size), 0);
    V want = {0, 0, 0, 1};
    want.insert(want.end(), sps.begin(), sps.end());
    want.insert(want.end(), {0, 0, 0, 1});
    want.insert(want.end(), pps.begin(), pps.end());
    EXPECT_EQ(cfg, want);
}

// Every parameter set is kept (PPS ids go up to 255 in H.264 and to 63 in
// HEVC, with any number of units per hvcC array), VPS, SPS, PPS in that
// order whatever the order of the arrays.
TEST(Mp4, ParameterSetsAllKeptInOrder) {
    auto unit = [](uint8_t type, uint32_t i) { return V{type, uint8_t(i), uint8_t(i >> 8)}; };
    std::vector<V> pps;
    for (uint32_t i = 0; i < 70; ++i) pps.push_back(unit(0x68, i));
    V sps = unit(0x67, 0), vps = unit(0x40, 0), hsps = unit(0x42, 0);
    auto start_codes = [](const std::vector<V> &units) {
        V out;
        for (const V &u : units) {
            out.insert(out.end(), {0, 0, 0, 1});
            out.insert(out.end(), u.begin(), u.end());
        }
        return out;
    };
    std::vector<V> hpps;
    for (uint32_t i = 0; i < 70; ++i) hpps.push_back(unit(0x44, i));
    Bytes hvcc = Bytes().fill(21).u8(0xFC | 3).u8(4);
    auto array = [&](uint8_t type, const std::vector<V> &units) {
        hvcc.u8(0x80 | type).be16(uint32_t(units.size()));
        for (const V &u : units) hvcc.be16(uint32_t(u.size())).raw(u);
    };
    array(34, hpps);
    array(39, {unit(0x4E, 0)});  // SEI: not part of the configuration
    array(32, {vps});
    array(33, {hsps});
    std::vector<V> hevc_units = {vps, hsps};
    hevc_units.insert(hevc_units.end(), hpps.begin(), hpps.end());
    std::vector<V> avc_units = {sps};
    avc_units.insert(avc_units.end(), pps.begin(), pps.end());
    struct Case {
        const char *entry;
        Bytes children;
        V want;
    } cases[] = {
        {"avc1", kt::avcc({sps}, pps), start_codes(avc_units)},
        {"hvc1", kt::box("hvcC", hvcc), start_codes(hevc_units)},
    };
    for (const Case &c : cases) {
        Mp4Track t = video({{0, 0, 0, 1, 0x65}});
        t.entry = c.entry;
        t.entry_children = c.children;
        Opened o(one(t).build());
        ASSERT_NE(o.file, nullptr) << c.entry;
        uint32_t size = 0;
        ASSERT_EQ(smp4fd_get_format(o.file, 0, nullptr, &size), 0);
        V cfg(size);
        ASSERT_EQ(smp4fd_get_format(o.file, 0, cfg.data(), &size), 0);
        EXPECT_EQ(cfg, c.want) << c.entry;
    }
}

TEST(Mp4, NalLengthsBecomeStartCodes) {
    struct Case {
        uint32_t length_size;
        V sample;
        V out;
    } cases[] = {
        {4, {0, 0, 0, 6, 0x65, 1, 2, 3, 4, 5}, {0, 0, 0, 1, 0x65, 1, 2, 3, 4, 5}},
        {2, {0, 6, 0x65, 1, 2, 3, 4, 5}, {0, 0, 0, 1, 0x65, 1, 2, 3, 4, 5}},
        {1, {2, 0x41, 9, 1, 0x06}, {0, 0, 0, 1, 0x41, 9, 0, 0, 0, 1, 0x06}},
        // A length past the sample is clamped to what is left.
        {4, {0, 0, 0, 99, 0x65, 1}, {0, 0, 0, 1, 0x65, 1}},
    };
    for (const Case &c : cases) {
        Mp4Track t = video({c.sample, {0, 0, 0, 1, 0x41}});
        t.entry_children = kt::avcc({{0x67, 1}}, {{0x68, 2}}, c.length_size);
        if (c.length_size != 4) t.samples[1] = V(c.length_size - 1, 0), t.samples[1].insert(t.samples[1].end(), {1, 0x41});
        Opened o(one(t).build());
        void *s = smp4fds_open(o.file, 0, &o.err);
        ASSERT_NE(s, nullptr);
        Frame f = read(s);
        EXPECT_EQ(f.rc, 0);
        EXPECT_EQ(f.data, c.out) << c.length_size;
        smp4fds_close(s);
    }
}

TEST(Mp4, NalLengthWithNothingAfterItIsSkipped) {
    // The faulty sample shares its chunk with the next ones, which are read
    // back to back; a size query first must not move the reads that follow
    // onto the next sample's bytes (which convert cleanly under the faulty
    // sample's size).
    for (bool query_first : {false, true}) {
        Mp4Track t = video({{0, 0, 0, 1, 0x65, 0, 0}, {0, 0, 0, 3, 0x41, 1, 2}, {0, 0, 0, 3, 0x41, 3, 4}});
        t.samples_per_chunk = 3;
        t.entry_children = kt::avcc({{0x67}}, {{0x68}});
        Opened o(one(t).build());
        void *s = smp4fds_open(o.file, 0, &o.err);
        ASSERT_NE(s, nullptr);
        if (query_first) {
            uint32_t size = 99;
            EXPECT_EQ(smp4fds_get_frm(s, nullptr, 0, &size, nullptr, nullptr), -3);
            EXPECT_EQ(size, 0u);
        }
        EXPECT_EQ(read(s).rc, -3) << query_first;
        Frame f = read(s);  // the next sample
        EXPECT_EQ(f.rc, 0);
        EXPECT_EQ(f.data, (V{0, 0, 0, 1, 0x41, 1, 2})) << query_first;
        EXPECT_EQ(f.time, 1 * 400000);
        f = read(s);
        EXPECT_EQ(f.data, (V{0, 0, 0, 1, 0x41, 3, 4})) << query_first;
        EXPECT_EQ(read(s).rc, 1);
        smp4fds_close(s);
    }
}

// The kept read (smp4fds_get_frm_keep): a frame that does not fit stays
// next with the size it needs, whether it is larger than the buffer as
// stored or only once its shorter NAL lengths become start codes; a frame
// with a bad NAL length is passed over however large the buffer; a frame
// that fits costs one read, its lengths walked in memory.
TEST(Mp4, KeptReadsStayNextAndReadOnce) {
    auto sample = [](uint32_t ls, std::vector<V> units) {
        V out;
        for (const V &u : units) {
            for (uint32_t i = ls; i-- > 0;) out.push_back(uint8_t(u.size() >> (8 * i)));
            out.insert(out.end(), u.begin(), u.end());
        }
        return out;
    };
    auto start_codes = [](std::vector<V> units) {
        V out;
        for (const V &u : units) {
            out.insert(out.end(), {0, 0, 0, 1});
            out.insert(out.end(), u.begin(), u.end());
        }
        return out;
    };
    const V a = {0x65, 1, 2, 3, 4, 5, 6, 7}, b = {0x06, 9, 9}, c = {0x41, 7};
    for (uint32_t ls : {4u, 2u, 1u}) {
        V bad = sample(ls, {c});
        bad.insert(bad.end(), ls, 0);  // a length with nothing after it
        Mp4Track t = video({sample(ls, {a, b}), bad, bad, sample(ls, {c})});
        t.samples_per_chunk = 4;
        t.entry_children = kt::avcc({{0x67}}, {{0x68}}, ls);
        Opened o(one(t).build());
        void *s = smp4fds_open(o.file, 0, &o.err);
        ASSERT_NE(s, nullptr) << ls;
        const uint32_t stored = uint32_t(t.samples[0].size());
        const V first = start_codes({a, b});
        const uint32_t need = uint32_t(first.size());
        V buf(64);
        uint32_t size = 0;
        int64_t time = -1, end = -1;
        auto keep = [&](uint8_t *p, uint32_t cap) { return smp4fds_get_frm_keep(s, p, cap, &size, &time, &end); };
        EXPECT_EQ(keep(nullptr, 0), -4) << ls;
        EXPECT_EQ(size, need) << ls;
        EXPECT_EQ(keep(buf.data(), stored - 1), -4) << ls;
        EXPECT_EQ(size, need) << ls;
        if (need > stored) {  // room as stored, not once converted
            EXPECT_EQ(keep(buf.data(), stored), -4) << ls;
            EXPECT_EQ(size, need) << ls;
            EXPECT_EQ(keep(buf.data(), need - 1), -4) << ls;
        }
        o.mem.clear_log();
        ASSERT_EQ(keep(buf.data(), need), 0) << ls;
        EXPECT_EQ(V(buf.begin(), buf.begin() + size), first) << ls;
        EXPECT_EQ(time, 0);
        EXPECT_EQ(end, 400000);
        EXPECT_EQ(o.mem.count(kt::READ), 1) << ls << ": the frame in one read";
        // A bad NAL length: that frame's error, with a buffer too small for
        // it or large enough; the next call reads on.
        EXPECT_EQ(keep(buf.data(), 2), -3) << ls;
        EXPECT_EQ(keep(buf.data(), uint32_t(buf.size())), -3) << ls;
        o.mem.clear_log();
        ASSERT_EQ(keep(buf.data(), uint32_t(buf.size())), 0) << ls;
        EXPECT_EQ(V(buf.begin(), buf.begin() + size), start_codes({c})) << ls;
        EXPECT_EQ(time, 3 * 400000);
        EXPECT_LE(o.mem.count(kt::READ) + o.mem.count(kt::SETPOS), 2) << ls;
        EXPECT_EQ(keep(buf.data(), uint32_t(buf.size())), 1) << ls;
        smp4fds_close(s);
    }
}

// Samples handed over as stored (smp4fds_set_nal_stored): the bytes of the
// file, whatever the length size; a last length field cut short is still
// the frame's error and the next frame follows; switching back converts
// again. Refused for a track without NAL lengths.
TEST(Mp4, StoredNalSamples) {
    const V a = {0x65, 1, 2, 3}, c = {0x41, 7};
    for (uint32_t ls : {4u, 2u, 1u}) {
        auto sample = [&](std::vector<V> units) {
            V out;
            for (const V &u : units) {
                for (uint32_t i = ls; i-- > 0;) out.push_back(uint8_t(u.size() >> (8 * i)));
                out.insert(out.end(), u.begin(), u.end());
            }
            return out;
        };
        V bad = sample({c});
        bad.insert(bad.end(), ls, 0);
        Mp4Track t = video({sample({a, c}), bad, sample({c}), sample({a})});
        t.samples_per_chunk = 2;
        t.entry_children = kt::avcc({{0x67}}, {{0x68}}, ls);
        Opened o(one(t).build());
        void *s = smp4fds_open(o.file, 0, &o.err);
        ASSERT_NE(s, nullptr) << ls;
        uint32_t length_size = 0;
        ASSERT_EQ(smp4fds_set_nal_stored(s, 1, &length_size), 0);
        EXPECT_EQ(length_size, ls);
        V buf(64);
        uint32_t size = 0;
        int64_t time = 0, end = 0;
        ASSERT_EQ(smp4fds_get_frm_keep(s, buf.data(), 3, &size, &time, &end), -4) << ls;
        EXPECT_EQ(size, t.samples[0].size()) << "the stored size";
        ASSERT_EQ(smp4fds_get_frm_keep(s, buf.data(), uint32_t(buf.size()), &size, &time, &end), 0) << ls;
        EXPECT_EQ(V(buf.begin(), buf.begin() + size), t.samples[0]) << ls;
        EXPECT_EQ(smp4fds_get_frm_keep(s, buf.data(), uint32_t(buf.size()), &size, &time, &end), -3) << ls;
        ASSERT_EQ(smp4fds_get_frm(s, buf.data(), uint32_t(buf.size()), &size, &time, &end), 0) << ls;
        EXPECT_EQ(V(buf.begin(), buf.begin() + size), t.samples[2]) << ls;
        EXPECT_EQ(time, 2 * 400000);
        ASSERT_EQ(smp4fds_set_nal_stored(s, 0, nullptr), 0);
        ASSERT_EQ(smp4fds_get_frm(s, buf.data(), uint32_t(buf.size()), &size, &time, &end), 0) << ls;
        EXPECT_EQ(V(buf.begin(), buf.begin() + size), (V{0, 0, 0, 1, 0x65, 1, 2, 3})) << ls;
        smp4fds_close(s);
    }
    Opened o(one(audio({V(10, 1)})).build());
    void *s = smp4fds_open(o.file, 0, &o.err);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(smp4fds_set_nal_stored(s, 1, nullptr), -2);
    EXPECT_EQ(smp4fds_set_nal_stored(nullptr, 1, nullptr), -1);
    smp4fds_close(s);
}

// Through the door: a frame with a bad NAL length is that frame's error
// once and the next read goes on (a size query that left it next made the
// door report it for ever).
TEST(Mp4, DoorPassesOverABadNalLength) {
    Mp4Track t = video({{0, 0, 0, 3, 0x65, 1, 2}, {0, 0, 0, 1, 0x41, 0, 0}, {0, 0, 0, 3, 0x41, 3, 4}});
    t.samples_per_chunk = 3;
    t.entry_children = kt::avcc({{0x67}}, {{0x68}});
    kt::MemIo mem(one(t).build());
    int32_t err = 0;
    keloff_file *f = keloff_open_io(mem.io(), KELOFF_FORMAT_MP4, &err);
    ASSERT_NE(f, nullptr) << err;
    for (uint32_t capacity : {64u, 3u}) {
        int64_t reached = 0;
        ASSERT_EQ(keloff_seek(f, 0, 0, KELOFF_SEEK_AT_OR_BEFORE, &reached), KELOFF_OK);
        std::vector<int32_t> codes;
        V buf(64);
        for (int i = 0; i < 8; ++i) {
            keloff_frame fr;
            int32_t rc = keloff_read(f, 0, buf.data(), capacity, &fr);
            if (rc == KELOFF_E_SMALL_BUFFER) rc = keloff_read(f, 0, buf.data(), fr.size, &fr);
            codes.push_back(rc);
            if (rc == KELOFF_END) break;
        }
        EXPECT_EQ(codes, (std::vector<int32_t>{KELOFF_OK, KELOFF_E_MALFORMED, KELOFF_OK, KELOFF_END})) << capacity;
    }
    keloff_close(f);
}

// Times of frames read in order step from the last without a division:
// each must still be floor(ticks x 10^7 / timescale), across changes of
// the delta, timescales that do not divide 10^7, and after a seek back.
TEST(Mp4, SteppedTimesAreExact) {
    struct Case {
        uint32_t timescale;
        std::vector<std::pair<uint32_t, uint32_t>> stts;
    } cases[] = {
        {3, {{7, 1}, {5, 2}, {4, 1}}},
        {44100, {{9, 1024}, {3, 1023}, {6, 1024}}},
        {90001, {{5, 3003}, {5, 3004}, {1, 1}, {5, 3003}}},
        {4294967291u, {{6, 4294967000u}, {4, 1}}},
    };
    for (const Case &c : cases) {
        uint32_t n = 0;
        for (auto &e : c.stts) n += e.first;
        Mp4Track t = audio(std::vector<V>(n, V{1}));
        t.timescale = c.timescale;
        t.stts = c.stts;
        t.samples_per_chunk = 4;
        Opened o(one(t).build());
        void *s = smp4fds_open(o.file, 0, &o.err);
        ASSERT_NE(s, nullptr) << c.timescale;
        std::vector<uint64_t> starts;
        uint64_t ticks = 0;
        for (auto &e : c.stts)
            for (uint32_t k = 0; k < e.first; ++k) starts.push_back(ticks), ticks += e.second;
        starts.push_back(ticks);
        // floor(v x 10^7 / ts) from v = q ts + r, without a 128-bit product.
        auto hns = [&](uint64_t v) {
            const uint64_t q = v / c.timescale, r = v % c.timescale;
            return int64_t(q * 10000000u + r * 10000000u / c.timescale);
        };
        for (int pass = 0; pass < 2; ++pass) {
            for (uint32_t i = 0; i < n; ++i) {
                V buf(8);
                uint32_t size = 0;
                int64_t time = -1, end = -1;
                ASSERT_EQ(smp4fds_get_frm(s, buf.data(), 8, &size, &time, &end), 0) << c.timescale << " " << i;
                EXPECT_EQ(time, hns(starts[i])) << c.timescale << " frame " << i;
                EXPECT_EQ(end, hns(starts[i + 1])) << c.timescale << " frame " << i;
            }
            uint64_t zero = 0, got = 1;
            ASSERT_EQ(smp4fds_seek(s, &zero, &got, 0), 0);  // back to the start: the same times again
        }
        smp4fds_close(s);
    }
}

TEST(Mp4, SizeQueryAndTooSmallBuffers) {
    Mp4Track t = audio({V(100, 1), V(50, 2), V(70, 3)});
    Opened o(one(t).build());
    void *s = smp4fds_open(o.file, 0, &o.err);
    ASSERT_NE(s, nullptr);
    uint32_t size = 0;
    int64_t time = -1, end = -1;
    ASSERT_EQ(smp4fds_get_frm(s, nullptr, 0, &size, &time, &end), 0);
    EXPECT_EQ(size, 100u);
    Frame f = read(s);
    EXPECT_EQ(f.rc, 0);
    EXPECT_EQ(f.data, V(100, 1));  // the same frame
    // One byte short: -4 with the size, and the frame is consumed.
    Frame short_one = read(s, 49);
    EXPECT_EQ(short_one.rc, -4);
    EXPECT_EQ(short_one.data.size(), 50u);
    f = read(s);
    EXPECT_EQ(f.rc, 0);
    EXPECT_EQ(f.data, V(70, 3));
    EXPECT_EQ(f.time, 2 * 40 * 10000);
    EXPECT_EQ(f.end, 3 * 40 * 10000);
    EXPECT_EQ(read(s).rc, 1);
    EXPECT_EQ(read(s).rc, 1);  // and stays at the end
    smp4fds_close(s);
}

// An empty sample is a frame of 0 bytes: a size query reports 0, and a
// read with a buffer (of any capacity, 0 too) delivers and consumes it.
TEST(Mp4, EmptySamples) {
    for (bool nal : {false, true}) {
        Mp4Track t = video({{}, {0, 0, 0, 1, 0x41}, {}});
        t.samples_per_chunk = 3;
        if (nal) t.entry_children = kt::avcc({{0x67}}, {{0x68}});
        Opened o(one(t).build());
        void *s = smp4fds_open(o.file, 0, &o.err);
        ASSERT_NE(s, nullptr);
        uint8_t byte = 7;
        uint32_t size = 99;
        EXPECT_EQ(smp4fds_get_frm(s, nullptr, 0, &size, nullptr, nullptr), 0);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(smp4fds_get_frm(s, &byte, 0, &size, nullptr, nullptr), 0);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(byte, 7);
        Frame f = read(s);
        EXPECT_EQ(f.rc, 0);
        EXPECT_EQ(f.data, (V{0, 0, 0, 1, 0x41}));  // 4-byte length 1 or start code: the same bytes
        EXPECT_EQ(read(s).rc, 0);
        EXPECT_EQ(read(s).rc, 1) << nal;
        smp4fds_close(s);
    }
}

TEST(Mp4, TooSmallBufferForConvertedFrameReportsTheConvertedSize) {
    Mp4Track t = video({{0, 1, 0x65, 0, 1, 0x41}, {0, 1, 0x41}});
    t.entry_children = kt::avcc({{0x67}}, {{0x68}}, 2);
    Opened o(one(t).build());
    void *s = smp4fds_open(o.file, 0, &o.err);
    Frame f = read(s, 6);
    EXPECT_EQ(f.rc, -4);
    EXPECT_EQ(f.data.size(), 10u);  // two units of 1 byte, each after a 4-byte start code
    f = read(s);
    EXPECT_EQ(f.data, (V{0, 0, 0, 1, 0x41}));
    // A buffer with capacity 0 is never written.
    smp4fds_close(s);
    s = smp4fds_open(o.file, 0, &o.err);
    uint8_t guard[4] = {7, 7, 7, 7};
    uint32_t size = 0;
    EXPECT_EQ(smp4fds_get_frm(s, guard, 0, &size, nullptr, nullptr), -4);
    EXPECT_EQ(guard[0], 7);
    smp4fds_close(s);
}

TEST(Mp4, TimesFromStts) {
    struct Case {
        const char *what;
        std::vector<std::pair<uint32_t, uint32_t>> stts;
        uint64_t duration;
        std::vector<int64_t> times;
    } cases[] = {
        {"two runs", {{2, 10}, {2, 30}}, 0, {0, 100000, 200000, 500000}},
        // Delta 0: duration / sample count (media duration 400 of 1000).
        {"delta 0", {{4, 0}}, 400, {0, 1000000, 2000000, 3000000}},
    };
    for (const Case &c : cases) {
        Mp4Track t = audio({V(3), V(3), V(3), V(3)});
        t.stts = c.stts;
        t.duration = c.duration;
        Opened o(one(t).build());
        void *s = smp4fds_open(o.file, 0, &o.err);
        ASSERT_NE(s, nullptr) << c.what;
        for (size_t i = 0; i < c.times.size(); ++i) {
            Frame f = read(s);
            EXPECT_EQ(f.time, c.times[i]) << c.what << " " << i;
            int64_t t_at = -1;
            EXPECT_EQ(smp4fds_stts_gettime(s, uint32_t(i), &t_at), 0);
            if (c.stts[0].second) {
                EXPECT_EQ(t_at, c.times[i]) << c.what << " " << i;
            }
        }
        smp4fds_close(s);
    }
}

TEST(Mp4, ConstantSampleSizeReadsNoSizeTable) {
    Mp4Track t = audio({V(1024, 1), V(1024, 2), V(1024, 3)});
    t.constant_size = 1024;
    t.samples_per_chunk = 3;
    Opened o(one(t).build());
    int before = o.mem.opens();
    void *s = smp4fds_open(o.file, 0, &o.err);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(o.mem.opens() - before, 4);  // the stream and three table cursors
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(read(s, 2048).data, V(1024, uint8_t(i)));
    EXPECT_EQ(read(s).rc, 1);
    smp4fds_close(s);
    EXPECT_EQ(o.mem.open_handles(), 0);
}

TEST(Mp4, OpenModesPassedToTheCallback) {
    Opened o(one(audio({V(4)})).build());
    o.mem.clear_log();
    void *s = smp4fds_open(o.file, 0, &o.err);
    ASSERT_NE(s, nullptr);
    std::vector<int32_t> modes = o.mem.open_modes();
    ASSERT_FALSE(modes.empty());
    EXPECT_EQ(modes[0], 2);  // the stream's own handle; the cursors use mode 0
    for (size_t i = 1; i < modes.size(); ++i) EXPECT_EQ(modes[i], 0);
    smp4fds_close(s);
}

// 300 "stsc" entries (one chunk each) are read through windows of 85.
TEST(Mp4, TableCursorWindows) {
    std::vector<V> samples(300, V(2, 0xAB));
    Mp4Track t = audio(samples);
    t.override_box = [](const std::string &type, const Bytes &normal) {
        if (type != "stsc") return normal;
        Bytes b = Bytes().be32(300);
        for (uint32_t i = 1; i <= 300; ++i) b.be32(i).be32(1).be32(1);
        return kt::full_box("stsc", 0, 0, b);
    };
    Opened o(one(t).build());
    void *s = smp4fds_open(o.file, 0, &o.err);
    ASSERT_NE(s, nullptr);
    int frames = 0;
    while (read(s, 16).rc == 0) ++frames;
    EXPECT_EQ(frames, 300);
    int windows = 0;
    for (const auto &c : o.mem.calls)
        if (c.slot == kt::READ && c.a == 85 * 12) ++windows;
    EXPECT_EQ(windows, 3);  // 85 + 85 + 85, then 45 entries
    smp4fds_close(s);
}

TEST(Mp4, SampleEntryCopiesAndCodec) {
    Mp4Track t = video({V(8, 1)});
    t.entry = "mp4v";
    t.entry_count = 12;
    t.extra_entries = std::vector<std::string>(11, "mp4v");
    t.extra_entries.back() = "s263";
    Opened o(one(t).build());
    ASSERT_NE(o.file, nullptr);
    EXPECT_EQ(o.info.codec_tag[0], 0x33363273u);  // "s263": the last entry's type
    smp4fd_vid_info v;
    ASSERT_EQ(smp4fd_get_info_vid(o.file, 0, &v), 0);
    EXPECT_EQ(v.width, 160u);
    EXPECT_EQ(v.height, 120u);
}

TEST(Mp4, EsdsCodecRules) {
    struct Case {
        const char *what;
        Mp4Track track;
        uint32_t codec;
        uint32_t config_size;
    };
    Mp4Track mp4v = video({V(8)});
    mp4v.entry = "mp4v";
    mp4v.entry_children = kt::esds(0x20, {0, 0, 1, 0xB0, 1, 0, 0, 1, 0x20, 0x08});
    Mp4Track h263 = mp4v;
    h263.entry_children = kt::esds(0x20, {0, 0, 1, 0xB0, 1, 0, 0, 1, 0x20});
    Mp4Track aac = audio({V(8)});
    aac.entry_children = kt::esds(0x40, {0x12, 0x10}, 6144, 128000);
    Mp4Track mp3 = audio({V(8)});
    mp3.entry_children = kt::esds(0x6B, {});
    Case cases[] = {
        {"mp4v 0x20", mp4v, 0x3273346Du /* m4s2 */, 10},
        {"ends with 00 00 01 20: h263", h263, 0x33363268u /* h263 */, 0},
        {"aac", aac, 255, 2},
        {"mp3", mp3, 85, 0},
    };
    for (const Case &c : cases) {
        Opened o(one(c.track).build());
        ASSERT_NE(o.file, nullptr) << c.what;
        EXPECT_EQ(o.info.codec_tag[0], c.codec) << c.what;
        uint32_t size = 99;
        smp4fd_get_format(o.file, 0, nullptr, &size);
        EXPECT_EQ(size, c.config_size) << c.what;
    }
    // AAC: rate and channels from the AudioSpecificConfig, buffer size from esds.
    Opened o(one(aac).build());
    smp4fd_aud_info a;
    ASSERT_EQ(smp4fd_get_info_aud(o.file, 0, &a), 0);
    EXPECT_EQ(a.audio_object_type, 2u);
    EXPECT_EQ(a.sample_rate, 44100u);
    EXPECT_EQ(a.channels, 2u);
    EXPECT_EQ(a.avg_bytes_per_second, 16000u);
    EXPECT_EQ(a.buffer_size, (6144u + 4096 + 2 + 7) / 8 * 8);
    EXPECT_STREQ(a.language, "und");
    EXPECT_STREQ(a.name, "track");
    EXPECT_EQ(smp4fd_get_idx_table(o.file, 0, nullptr, 0, nullptr, nullptr), -2);  // audio
}

TEST(Mp4, TrackValidityAndLimits) {
    // An empty "stts" drops a track of an ordinary file.
    Mp4Track empty = audio({V(4)});
    empty.override_box = [](const std::string &type, const Bytes &normal) {
        return type == "stts" ? kt::full_box("stts", 0, 0, Bytes().be32(0)) : normal;
    };
    Mp4File f = one(audio({V(4)}));
    f.tracks.push_back(empty);
    Opened o(f.build());
    ASSERT_NE(o.file, nullptr);
    EXPECT_EQ(o.info.stream_count, 1u);

    // 17 video tracks: the 17th is refused at its "hdlr".
    Mp4File many;
    for (uint32_t i = 0; i < 17; ++i) {
        Mp4Track t = video({V(4, uint8_t(i))});
        t.track_id = i + 1;
        many.tracks.push_back(t);
    }
    Opened m(many.build());
    ASSERT_NE(m.file, nullptr);
    EXPECT_EQ(m.info.stream_count, 16u);
    EXPECT_EQ(m.info.video_count, 16u);
    EXPECT_EQ(m.info.region_count, 16u);  // 16 "stbl" regions; the "mdat" one is dropped
    EXPECT_EQ(m.info.regions[15].kind, 2u);
}

// Without a "piff" or "dash" brand, a movie-extends box in "moov" decides:
// tracks whose tables are all empty, with fragments after them, are read
// as a fragmented file (ffmpeg's own fragmented output, "iso5"/"iso6");
// a file with samples in "moov" stays an ordinary one and its empty
// tracks go; an initialisation segment alone keeps no track.
TEST(Mp4, MovieExtendsWithoutFragmentBrands) {
    const Bytes mvex = kt::box("mvex", kt::full_box("trex", 0, 0, Bytes().be32(1).be32(1).be32(0).be32(0).be32(0)));
    const Bytes moof = kt::box("moof", kt::full_box("mfhd", 0, 0, Bytes().be32(1)));
    struct Case {
        const char *what;
        bool samples_in_moov, with_mvex, with_moof;
        uint32_t streams, fragment_kind;
    } cases[] = {
        {"empty tracks, mvex, fragments", false, true, true, 2, 2},
        // Tables, then fragments: every track stays (the empty one's samples
        // may all be in the fragments).
        {"samples in moov, mvex, fragments", true, true, true, 2, 0},
        {"empty tracks, mvex, no fragment", false, true, false, 0, 0},
        {"empty tracks, fragments, no mvex", false, false, true, 0, 0},
    };
    for (const Case &c : cases) {
        Mp4File f = one(video(c.samples_in_moov ? std::vector<V>{V(4, 7), V(5, 8)} : std::vector<V>{}));
        f.tracks.push_back(audio({}));
        f.compatible = {"iso5", "iso6", "mp41"};
        f.brand = "iso5";
        if (c.with_mvex) f.moov_extra = mvex;
        if (c.with_moof) f.after_mdat = moof;
        Opened o(f.build());
        ASSERT_NE(o.file, nullptr) << c.what << " " << o.err;
        EXPECT_EQ(o.info.stream_count, c.streams) << c.what;
        EXPECT_EQ(o.info.fragment_kind, c.fragment_kind) << c.what;
        if (c.samples_in_moov) {
            int32_t err = 0;
            void *s = smp4fds_open(o.file, 0, &err);
            ASSERT_NE(s, nullptr) << c.what;
            EXPECT_EQ(read(s).data, V(4, 7));
            EXPECT_EQ(read(s).data, V(5, 8));
            EXPECT_EQ(read(s).rc, 1);
            smp4fds_close(s);
        }
    }
    // A hostile child size inside "moov" ends the look for "mvex" quietly.
    Mp4File h = one(video({}));
    h.moov_extra = Bytes().be32(0xFFFFFFF0u).str("free").raw(mvex);
    Opened o(h.build());
    EXPECT_EQ(o.info.fragment_kind, 0u);
}

TEST(Mp4, IndexCapsAndRotationAndFps) {
    Mp4Track divx = video({V(4)});
    divx.entry = "divx";
    Opened d(one(divx).build());
    ASSERT_NE(d.file, nullptr);
    EXPECT_EQ(d.info.index_caps, 0u);

    Mp4Track rot = video(std::vector<V>(50, V(4)));
    rot.matrix = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0,
                  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0};
    Opened r(one(rot).build());  // 50 frames of 40 ms: 2 s
    smp4fd_vid_info v;
    ASSERT_EQ(smp4fd_get_info_vid(r.file, 0, &v), 0);
    EXPECT_EQ(v.rotation, 90u);
    EXPECT_EQ(v.frames_per_second, 25u);
    EXPECT_EQ(r.info.index_caps, 1u);

    // Frames per second: the video track's samples over the whole seconds
    // of its own duration, also when another track lasts longer.
    struct Fps {
        uint32_t frames, delta_ms, audio_samples;
        uint32_t want;
    } fps[] = {
        {1, 5, 0, 0},       // 5 ms
        {1, 5, 50, 0},      // 5 ms beside 2 s of audio
        {50, 40, 0, 25},    // 2 s
        {50, 40, 100, 25},  // 2 s beside 4 s of audio
        {50, 40, 10, 25},   // beside a shorter audio track
    };
    for (const Fps &c : fps) {
        Mp4Track vt = video(std::vector<V>(c.frames, V(4)));
        vt.stts = {{c.frames, c.delta_ms}};
        Mp4File file = one(vt);
        if (c.audio_samples) file.tracks.push_back(audio(std::vector<V>(c.audio_samples, V(4))));
        Opened t(file.build());
        ASSERT_NE(t.file, nullptr);
        ASSERT_EQ(smp4fd_get_info_vid(t.file, 0, &v), 0);
        EXPECT_EQ(v.frames_per_second, c.want) << c.frames << " frames, " << c.audio_samples << " audio";
    }
}

TEST(Mp4, KeyFrameIndexTable) {
    Mp4Track t = video(std::vector<V>(90, V(4)));
    t.stss = {1, 31, 61};
    Opened o(one(t).build());
    uint32_t bytes = 0, count = 0;
    ASSERT_EQ(smp4fd_get_idx_table(o.file, 0, nullptr, 0, &bytes, &count), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(bytes, 3 * sizeof(keloff_idx));
    std::vector<keloff_idx> idx(count);
    EXPECT_EQ(smp4fd_get_idx_table(o.file, 0, idx.data(), bytes - 1, &bytes, &count), -4);
    ASSERT_EQ(smp4fd_get_idx_table(o.file, 0, idx.data(), bytes, &bytes, &count), 0);
    EXPECT_EQ(idx[1].frame, 30u);
    EXPECT_EQ(idx[1].time, 30 * 400000);
    EXPECT_EQ(idx[2].time, 60 * 400000);
    EXPECT_EQ(o.mem.open_handles(), 0);
}

// A sync table out of order (not what a muxer writes, but a file may say
// so) gives each entry its own time, in table order, at the cost of one
// pass over "stts": not one pass per entry.
TEST(Mp4, KeyFrameIndexTableOutOfOrder) {
    const uint32_t n = 20000;
    Mp4Track t = video(std::vector<V>(n, V(1, 0)));
    t.samples_per_chunk = 1000;
    t.stts.clear();
    for (uint32_t i = 0; i < n; ++i) t.stts.push_back({1, 1 + i % 3});  // one entry per sample
    std::vector<uint64_t> tick(n + 1, 0);
    for (uint32_t i = 0; i < n; ++i) tick[i + 1] = tick[i] + 1 + i % 3;
    for (uint32_t i = 0; i < n; ++i) t.stss.push_back(n - i);  // descending
    t.stss.push_back(n + 5);                                    // beyond the samples
    t.stss.push_back(n / 2);                                    // and a repeat
    Opened o(one(t).build());
    ASSERT_NE(o.file, nullptr);
    uint32_t bytes = 0, count = 0;
    ASSERT_EQ(smp4fd_get_idx_table(o.file, 0, nullptr, 0, &bytes, &count), 0);
    ASSERT_EQ(count, n + 2);
    std::vector<keloff_idx> idx(count);
    o.mem.clear_log();
    ASSERT_EQ(smp4fd_get_idx_table(o.file, 0, idx.data(), bytes, &bytes, &count), 0);
    EXPECT_LT(o.mem.count(kt::READ), int(n / 128 * 2 + 100));
    for (uint32_t i = 0; i < n; ++i) {
        ASSERT_EQ(idx[i].frame, n - 1 - i);
        ASSERT_EQ(idx[i].time, int64_t(tick[n - 1 - i] * 10000)) << i;
    }
    EXPECT_EQ(idx[n].frame, n + 4);
    EXPECT_EQ(idx[n].time, -1);
    EXPECT_EQ(idx[n + 1].frame, n / 2 - 1);
    EXPECT_EQ(idx[n + 1].time, int64_t(tick[n / 2 - 1] * 10000));
}

// ---- the walk -----------------------------------------------------------------

TEST(Mp4, WalkEndRules) {
    // "mdat" after "moov" with a damaged header: the media region runs from
    // the first box after "moov" to the end of the file.
    V base = one(audio({V(40, 1)})).build();
    size_t moov_end = 0;
    for (size_t at = 0; at + 8 <= base.size();) {
        uint32_t n = uint32_t(base[at]) << 24 | base[at + 1] << 16 | base[at + 2] << 8 | base[at + 3];
        if (std::memcmp(&base[at + 4], "moov", 4) == 0) moov_end = at + n;
        at += n;
    }
    ASSERT_GT(moov_end, 0u);
    V damaged = base;
    damaged[moov_end + 4] = 'x';  // the "mdat" type is lost
    Opened d(damaged);
    ASSERT_NE(d.file, nullptr) << d.err;
    ASSERT_GE(d.info.region_count, 2u);
    const keloff_region &r = d.info.regions[d.info.region_count - 1];
    EXPECT_EQ(r.kind, 0u);
    EXPECT_EQ(r.offset, moov_end);
    EXPECT_EQ(r.size, damaged.size() - moov_end);

    // Trailing bytes: up to 8 after the last box still walk to completion.
    for (size_t extra : {0, 1, 7, 8}) {
        V v = base;
        v.insert(v.end(), extra, 0);
        Opened o(v);
        EXPECT_NE(o.file, nullptr) << extra;
    }

    // Boxes whose headers the walk reads in full before "moov": a full box
    // too small for its version and flags and a "uuid" too small for its
    // type are passed over (their bytes are not taken from the next box),
    // 64-bit sizes are followed, and "moov" still opens.
    struct Case {
        const char *what;
        Bytes before;
    } cases[] = {
        {"full box of 8 bytes", Bytes().be32(8).str("sidx")},
        {"full box of 11 bytes", Bytes().be32(11).str("mehd").fill(3)},
        {"uuid of 12 bytes", Bytes().be32(12).str("uuid").fill(4, 0xFF)},
        {"64-bit free", Bytes().be32(1).str("free").be64(24).fill(8)},
    };
    for (const Case &c : cases) {
        Mp4File f = one(audio({V(40, 1)}));
        f.before_moov = c.before;
        Opened o(f.build());
        ASSERT_NE(o.file, nullptr) << c.what << " err " << o.err;
        EXPECT_EQ(o.info.stream_count, 1u) << c.what;
    }
}

TEST(Mp4, FtypRules) {
    // "isom" with "piff" among the compatible brands but no "moof": with
    // samples in its tables an ordinary file (kind 0), without any refused
    // with -2.
    Mp4File piff = one(audio({V(4)}));
    piff.compatible = {"isom", "piff"};
    Opened p(piff.build());
    ASSERT_NE(p.file, nullptr) << p.err;
    EXPECT_EQ(p.info.fragment_kind, 0u);
    EXPECT_EQ(p.info.stream_count, 1u);
    Mp4File empty = one(audio({}));
    empty.compatible = {"isom", "piff"};
    Opened e(empty.build());
    EXPECT_EQ(e.file, nullptr);
    EXPECT_EQ(e.err, -2);
    // A "dash" file with a "moof" opens and reports kind 2.
    Mp4File dash = one(audio({V(4)}));
    dash.brand = "dash";
    dash.after_mdat = kt::box("moof", Bytes().raw(kt::box("mfhd", Bytes().fill(8))));
    Opened q(dash.build());
    ASSERT_NE(q.file, nullptr) << q.err;
    EXPECT_EQ(q.info.fragment_kind, 2u);
}

TEST(Mp4, FtypOf15BytesIsSkipped) {
    Mp4File f = one(audio({V(4)}));
    V v = f.build();
    // Replace the ftyp with a 15-byte one that says "piff"; it must not be read.
    uint32_t old = uint32_t(v[3]);
    V ftyp = {0, 0, 0, 15, 'f', 't', 'y', 'p', 'p', 'i', 'f', 'f', 0, 0, 0};
    V rest(v.begin() + old, v.end());
    V file = ftyp;
    file.insert(file.end(), rest.begin(), rest.end());
    Opened probe(file);  // (its chunk offsets are off; only the walk is checked)
    ASSERT_NE(probe.file, nullptr) << probe.err;
    EXPECT_EQ(probe.info.fragment_kind, 0u);
    EXPECT_EQ(probe.info.stream_count, 1u);
}

// A QuickTime file without "ftyp" (QuickTime's own layout before brands,
// still written by cameras): its version 1 sound description carries 16
// more bytes before the "esds", as under the "qt" brand. quicktime.mov with
// its "ftyp" renamed "free" reads as the file itself: configurations and
// every frame.
TEST(Mp4, QuickTimeWithoutFtyp) {
    const V with = kt::read_data_file("mp4/quicktime.mov");
    ASSERT_EQ(std::memcmp(&with[4], "ftyp", 4), 0);
    V without = with;
    std::memcpy(&without[4], "free", 4);
    Opened a(with), b(without);
    ASSERT_NE(a.file, nullptr) << a.err;
    ASSERT_NE(b.file, nullptr) << b.err;
    ASSERT_EQ(b.info.stream_count, a.info.stream_count);
    for (uint32_t t = 0; t < a.info.stream_count; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(b.info.codec_tag[t], a.info.codec_tag[t]);
        uint8_t ca[256], cb[256];
        uint32_t na = sizeof ca, nb = sizeof cb;
        ASSERT_EQ(smp4fd_get_format(a.file, int32_t(t), ca, &na), 0);
        ASSERT_EQ(smp4fd_get_format(b.file, int32_t(t), cb, &nb), 0);
        EXPECT_GT(na, 0u);
        EXPECT_EQ(V(cb, cb + nb), V(ca, ca + na));
        int32_t err;
        void *sa = smp4fds_open(a.file, int32_t(t), &err), *sb = smp4fds_open(b.file, int32_t(t), &err);
        ASSERT_NE(sa, nullptr);
        ASSERT_NE(sb, nullptr);
        V fa(1 << 16), fb(1 << 16);
        for (int k = 0;; ++k) {
            uint32_t za = 0, zb = 0;
            int64_t ta, ea, tb, eb;
            const int32_t ra = smp4fds_get_frm(sa, fa.data(), uint32_t(fa.size()), &za, &ta, &ea);
            ASSERT_EQ(smp4fds_get_frm(sb, fb.data(), uint32_t(fb.size()), &zb, &tb, &eb), ra) << k;
            if (ra != 0) break;
            EXPECT_EQ(V(fb.begin(), fb.begin() + zb), V(fa.begin(), fa.begin() + za)) << k;
            EXPECT_EQ(tb, ta) << k;
        }
        smp4fds_close(sa);
        smp4fds_close(sb);
    }
}

TEST(Mp4, HostileBoxes) {
    V good = one(audio({V(4)})).build();
    struct Case {
        const char *what;
        V bytes;
        bool opens;
    };
    auto with_tail = [&](const Bytes &tail) {
        V v = good;
        v.insert(v.end(), tail.vec().begin(), tail.vec().end());
        return v;
    };
    // "stss" claiming 2^30 - 1 entries in a small file.
    Mp4Track huge = video({V(4)});
    huge.override_box = [](const std::string &type, const Bytes &normal) {
        if (type != "stsz") return normal;
        return Bytes().raw(normal).raw(kt::full_box("stss", 0, 0, Bytes().be32((1u << 30) - 1).be32(1)));
    };
    // Counts far beyond their boxes.
    Mp4Track counts = video({V(4), V(4)});
    counts.override_box = [](const std::string &type, const Bytes &normal) {
        if (type == "stsz") return kt::full_box("stsz", 0, 0, Bytes().be32(0).be32(0xFFFFFFFF).be32(4).be32(4));
        if (type == "stco") return kt::full_box("stco", 0, 0, Bytes().be32(0x7FFFFFFF).be32(0));
        return normal;
    };
    Bytes deep;
    for (int i = 0; i < 200; ++i) deep = kt::box("trak", deep);
    Case cases[] = {
        {"empty", {}, false},
        {"garbage", V(100, 0x5A), false},
        {"size 0 box at the end", with_tail(Bytes().be32(0).str("free").fill(20)), true},
        {"size 1, huge large size", with_tail(Bytes().be32(1).str("free").be64(~uint64_t(0) - 4).fill(8)), true},
        {"size 1, large size 0", with_tail(Bytes().be32(1).str("free").be64(0).fill(8)), true},
        {"size 3", with_tail(Bytes().be32(3).str("free").fill(8)), true},
        {"beyond the file", with_tail(Bytes().be32(1000000).str("free").fill(8)), true},
        {"huge stss", one(huge).build(), true},
        {"counts beyond boxes", one(counts).build(), true},
        {"nested traks", with_tail(kt::box("moov", deep)), true},
        // A PIFF protection header whose box and data sizes run past the file.
        {"piff header past the file",
         with_tail(Bytes().be32(0x7FFFFFF0).str("uuid").raw({0xd0, 0x8a, 0x4f, 0x18, 0x10, 0xf3, 0x4a, 0x82, 0xb6,
                                                               0xc8, 0x32, 0xd8, 0xab, 0xa1, 0x83, 0xd3})
                       .be32(0).fill(16).be32(0xD9D9D9D9).fill(40)),
         true},
        // Cut inside "mdat": the tracks open and their reads end early.
        {"cut in mdat", V(good.begin(), good.end() - 2), true},
        // Cut inside "moov": what is left would look complete, so it fails.
        {"cut in moov", V(good.begin(), good.begin() + 200), false},
        {"ftyp only", V(good.begin(), good.begin() + 24), false},
    };
    for (const Case &c : cases) {
        kt::AllocFaults faults;
        {
            Opened o(c.bytes);
            EXPECT_EQ(o.file != nullptr, c.opens) << c.what << " err " << o.err;
            for (uint32_t t = 0; o.file && t < o.info.stream_count; ++t) {
                void *s = smp4fds_open(o.file, int32_t(t), &o.err);
                if (!s) continue;
                for (int i = 0; i < 100 && read(s, 64).rc <= 0; ++i) {
                }
                smp4fds_close(s);
            }
        }
        EXPECT_EQ(faults.live(), 0) << c.what;
        EXPECT_LT(faults.peak_bytes(), size_t(1) << 20) << c.what;
    }
}

// A file cut anywhere inside "moov" does not open: the tracks after the
// cut, or the tables of the track it falls in, are missing, and a file
// with fewer tracks (or shorter tables) must not look complete. Every cut
// byte of each fixture's "moov" (nearly every cut used to open: with no
// stream, with one of two, or with both and their tables cut).
TEST(Mp4, CutInsideMoovFailsTheCreate) {
    for (const char *name : {"mp4/h264_aac.mp4", "mp4/h264_aac_moovlast.mp4", "mp4/two_audio.m4a", "mp4/tagged.m4a",
                             "mp4/qt_terminators.mov", "mp4/timed_text.mp4", "frag/moov_frag.mp4"}) {
        const V bytes = kt::read_data_file(name);
        size_t moov = 0, end = 0;
        for (size_t at = 0; at + 8 <= bytes.size();) {
            const size_t size = size_t(bytes[at]) << 24 | size_t(bytes[at + 1]) << 16 | size_t(bytes[at + 2]) << 8 | bytes[at + 3];
            if (std::memcmp(&bytes[at + 4], "moov", 4) == 0) {
                moov = at;
                end = at + size;
                break;
            }
            if (size < 8) break;
            at += size;
        }
        ASSERT_GT(end, moov) << name;
        ASSERT_LE(end, bytes.size()) << name;
        {
            Opened whole(bytes);
            ASSERT_NE(whole.file, nullptr) << name;
        }
        int opened = 0;
        for (size_t cut = moov + 1; cut < end; ++cut) {
            Opened o(V(bytes.begin(), bytes.begin() + std::ptrdiff_t(cut)));
            if (o.file) ++opened;
            EXPECT_EQ(o.file, nullptr) << name << " cut at " << cut << " of moov " << moov << ".." << end << ": "
                                       << o.info.stream_count << " streams";
            if (o.file == nullptr) {
                EXPECT_EQ(o.err, SMP4FD_ERR_WALK) << name << " cut at " << cut;
            }
        }
    }
}

// A copy of a one-track file (built with "moov" after "mdat", so chunk
// offsets stay) with `edts` placed after its "tkhd", the sizes of "trak"
// and "moov" grown to hold it.
V with_edit_list(V file, const Bytes &edts) {
    auto find_box = [&](const char *type) {
        for (size_t at = 4; at + 4 <= file.size(); ++at)
            if (std::memcmp(&file[at], type, 4) == 0) return at - 4;
        return size_t(0);
    };
    auto grow = [&](size_t at, size_t by) {
        const uint32_t size = uint32_t(file[at]) << 24 | uint32_t(file[at + 1]) << 16 | uint32_t(file[at + 2]) << 8 | file[at + 3];
        const uint32_t n = size + uint32_t(by);
        for (int i = 0; i < 4; ++i) file[at + size_t(i)] = uint8_t(n >> (24 - 8 * i));
    };
    const size_t moov = find_box("moov"), trak = find_box("trak"), tkhd = find_box("tkhd");
    const size_t tkhd_end = tkhd + (uint32_t(file[tkhd + 2]) << 8 | file[tkhd + 3]);
    const V add = edts.vec();
    file.insert(file.begin() + std::ptrdiff_t(tkhd_end), add.begin(), add.end());
    grow(moov, add.size());
    grow(trak, add.size());
    return file;
}

// The edit list's presentation start: initial empty edits delay the track
// (movie timescale), the first edit with media starts it at that media time
// (the track's timescale); versions 0 and 1; an edit list of empty edits
// only, or none, gives nothing. The frames are delivered as before.
TEST(Mp4, EditListPresentationStart) {
    auto elst = [](uint8_t version, std::vector<std::pair<uint64_t, int64_t>> entries) {
        Bytes body;
        body.be32(uint32_t(entries.size()));
        for (auto &e : entries) {
            if (version == 1)
                body.be64(e.first).be64(uint64_t(e.second));
            else
                body.be32(uint32_t(e.first)).be32(uint32_t(int32_t(e.second)));
            body.be32(0x00010000);
        }
        return kt::box("edts", kt::full_box("elst", version, 0, body));
    };
    struct Case {
        const char *what;
        Bytes edts;
        int32_t rc;
        int64_t media_start, delay;
    } cases[] = {
        {"priming", elst(0, {{1000, 1024}}), 0, 1024 * 10000000LL / 48000, 0},
        {"empty edit first", elst(0, {{500, -1}, {1000, 0}}), 0, 0, 5000000},
        {"two empty edits, version 1", elst(1, {{250, -1}, {250, -1}, {1000, 2048}}), 0, 2048 * 10000000LL / 48000,
         5000000},
        {"empty edits only", elst(0, {{500, -1}}), 1, 0, 0},
        {"count past the box", kt::box("edts", kt::full_box("elst", 0, 0, Bytes().be32(1000).be32(10).be32(7).be32(0))),
         0, 7 * 10000000LL / 48000, 0},
        {"no edit list", Bytes(), 1, 0, 0},
    };
    for (const Case &c : cases) {
        Mp4Track t = audio({V(4, 1), V(4, 2)});
        t.timescale = 48000;
        Mp4File f = one(t);
        f.moov_first = false;
        Opened o(with_edit_list(f.build(), c.edts));
        ASSERT_NE(o.file, nullptr) << c.what << " " << o.err;
        smp4fd_edit e{7, 7};
        EXPECT_EQ(smp4fd_get_edit(o.file, 0, &e), c.rc) << c.what;
        EXPECT_EQ(e.media_start, c.media_start) << c.what;
        EXPECT_EQ(e.delay, c.delay) << c.what;
        int32_t err = 0;
        void *s = smp4fds_open(o.file, 0, &err);
        ASSERT_NE(s, nullptr) << c.what;
        EXPECT_EQ(read(s).data, V(4, 1)) << c.what;
        smp4fds_close(s);
    }
    Opened o(one(audio({V(4)})).build());
    EXPECT_EQ(smp4fd_get_edit(o.file, 1, nullptr), SMP4FD_ERR);
    EXPECT_EQ(smp4fd_get_edit(nullptr, 0, nullptr), SMP4FD_ERR);
}

// A protected track's scheme ("schm") and default key ID ("tenc"), plain
// CENC from ffmpeg; an unprotected track gives 1.
TEST(Mp4, EncryptionSchemeAndKeyId) {
    Opened enc(kt::read_data_file("mp4/cenc_plain.mp4"));
    ASSERT_NE(enc.file, nullptr) << enc.err;
    smp4fd_encryption e{};
    ASSERT_EQ(smp4fd_get_encryption(enc.file, 0, &e), 0);
    EXPECT_EQ(e.scheme, kl_fcc("cenc"));
    EXPECT_EQ(e.scheme_version, 0x00010000u);
    EXPECT_EQ(e.has_key, 1u);
    EXPECT_EQ(e.iv_size, 8u);
    const V kid = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    EXPECT_EQ(V(e.key_id, e.key_id + 16), kid);
    Opened plain(kt::read_data_file("mp4/h264_aac.mp4"));
    ASSERT_NE(plain.file, nullptr);
    EXPECT_EQ(smp4fd_get_encryption(plain.file, 0, &e), SMP4FD_END);
    EXPECT_EQ(e.scheme, 0u);
    EXPECT_EQ(smp4fd_get_encryption(plain.file, 5, &e), SMP4FD_ERR);
}

// An allocation that fails while the file is walked fails the create with
// the memory code: never a file that opens with a track, its configuration
// or its user data missing.
TEST(Mp4, EveryAllocationFailureFreesAll) {
    // An AVC track: its configuration is converted to start codes, one more
    // allocation that must fail create, not leave the track without it.
    Mp4Track t = video(std::vector<V>(10, V{0, 0, 0, 1, 0x65}));
    t.entry = "avc1";
    t.entry_children = kt::avcc({{0x67, 0x42, 0xC0, 0x1E, 0xDA}}, {{0x68, 0xCE, 0x3C, 0x80}});
    t.stss = {1, 6};
    Mp4File f = one(t);
    Mp4Track a = audio({V(4), V(4)});
    a.entry_children = kt::esds(0x40, {0x12, 0x10});
    f.tracks.push_back(a);
    f.moov_extra = kt::box("udta", kt::box("free", Bytes().fill(4)));
    V bytes = f.build();
    // Failing allocations are reported by code only: nothing is logged.
    testing::internal::CaptureStderr();
    int n = kt::for_each_alloc_failure(
        [&] {
            kt::MemIo mem(bytes);
            smp4fd_info info;
            int32_t err = 0;
            void *file = smp4fd_create(mem.io(), nullptr, &info, &err);
            if (!file) {
                EXPECT_EQ(err, -5);  // never a walk that looks complete with a track lost
                EXPECT_EQ(mem.open_handles(), 0);
                return;
            }
            EXPECT_EQ(info.stream_count, 2u);
            uint32_t config = 0;
            EXPECT_EQ(smp4fd_get_format(file, 0, nullptr, &config), 0);
            EXPECT_GT(config, 0u) << "the video track keeps its configuration";
            void *s = smp4fds_open(file, 0, &err);
            if (s) {
                while (read(s).rc == 0) {
                }
                smp4fds_close(s);
            } else {
                EXPECT_EQ(err, -5);
            }
            smp4fd_delete(file);
            EXPECT_EQ(mem.open_handles(), 0);
        },
        [](int k, const kt::AllocFaults &faults) { EXPECT_EQ(faults.live(), 0) << "failing allocation " << k; });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_GT(n, 3);
}

TEST(Mp4, BadHandlesAndArguments) {
    Opened o(one(audio({V(4)})).build());
    int dummy[8] = {};
    smp4fd_vid_info v;
    smp4fd_aud_info a;
    EXPECT_EQ(smp4fd_get_info_vid(nullptr, 0, &v), -1);
    EXPECT_EQ(smp4fd_get_info_aud(dummy, 0, &a), -1);
    EXPECT_EQ(smp4fd_get_info_aud(o.file, 1, &a), -1);
    EXPECT_EQ(smp4fd_get_info_aud(o.file, -1, &a), -1);
    EXPECT_EQ(smp4fd_get_info_aud(o.file, 0, nullptr), -1);
    int32_t err = 0;
    EXPECT_EQ(smp4fds_open(dummy, 0, &err), nullptr);
    EXPECT_EQ(err, -2);
    EXPECT_EQ(smp4fds_open(o.file, 5, &err), nullptr);
    EXPECT_EQ(err, -2);
    EXPECT_EQ(smp4fds_get_frm(o.file, nullptr, 0, nullptr, nullptr, nullptr), -1);  // a file is not a stream
    smp4fds_close(dummy);
    smp4fd_delete(dummy);
    kt::MemIo mem(one(audio({V(4)})).build());
    mem.fail_open_at = 1;
    EXPECT_EQ(smp4fd_create(mem.io(), nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(err, -6);
    EXPECT_EQ(mem.calls.size(), 1u);  // nothing after the failed open
}

// Per frame: no allocation and O(1) callback calls; a seek only at a chunk start.
TEST(Mp4, PerFrameCost) {
    std::vector<V> samples;
    for (int i = 0; i < 2000; ++i) samples.push_back(V(50 + i % 7, uint8_t(i)));
    Mp4Track t = audio(samples);
    t.samples_per_chunk = 10;
    Opened o(one(t).build());
    void *s = smp4fds_open(o.file, 0, &o.err);
    ASSERT_NE(s, nullptr);
    o.mem.clear_log();
    int frames = 0;
    {
        kt::AllocFaults faults;
        uint8_t buf[128];
        uint32_t size;
        int64_t a, b;
        while (smp4fds_get_frm(s, buf, sizeof buf, &size, &a, &b) == 0) ++frames;
        EXPECT_EQ(faults.allocations(), 0);
    }
    EXPECT_EQ(frames, 2000);
    EXPECT_EQ(o.mem.count(kt::SETPOS), 200);  // one per chunk
    EXPECT_LE(o.mem.calls.size(), size_t(2000 * 1 + 200 + 2000 / 256 * 3 + 50));
    smp4fds_close(s);
}

// Opening a file of a million samples allocates nothing that grows with them.
TEST(Mp4, OpenCostDoesNotGrowWithSamples) {
    Mp4Track t = audio({});
    t.samples.assign(1000000, V(1, 0));
    t.samples_per_chunk = 1000;
    V bytes = one(t).build();
    kt::AllocFaults faults;
    {
        Opened o(bytes);
        ASSERT_NE(o.file, nullptr);
        void *s = smp4fds_open(o.file, 0, &o.err);
        ASSERT_NE(s, nullptr);
        smp4fds_close(s);
    }
    EXPECT_LT(faults.peak_bytes(), size_t(200000));
}

}  // namespace

namespace {

TEST(Mp4, PayloadReader) {
    smp4fd_rdbuf b;
    const uint8_t bytes[] = {0xA5, 0x5A, 0x01, 0x02, 0x03};
    ASSERT_EQ(smp4fd_rdbuf_meminit(&b, sizeof bytes, bytes), 0);
    uint32_t v = 0;
    EXPECT_EQ(smp4fd_rdbuf_bits(&b, 3, &v), 0);
    EXPECT_EQ(v, 5u);
    EXPECT_EQ(smp4fd_rdbuf_bits(&b, 9, &v), 0);  // 0 0101 0101
    EXPECT_EQ(v, 0x55u);
    EXPECT_EQ(smp4fd_rdbuf_bits(&b, 4, &v), 0);
    EXPECT_EQ(v, 0xAu);
    EXPECT_EQ(smp4fd_rdbuf_int24(&b), 0x010203);
    EXPECT_TRUE(smp4fd_rdbuf_eob(&b));
    EXPECT_EQ(smp4fd_rdbuf_byte(&b), -1);
    EXPECT_EQ(smp4fd_rdbuf_bits(&b, 1, &v), -1);
    smp4fd_rdbuf_deinit(&b);

    // Longer than the inline buffer: a heap block, read from the file.
    V data(1000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
    kt::MemIo mem(data);
    keloff_fh fh = mem.io()->open(mem.io(), 0, 0);
    kt::AllocFaults faults;
    ASSERT_EQ(smp4fd_rdbuf_init(&b, 600, mem.io(), fh, 1), 0);
    EXPECT_EQ(faults.live(), 1);
    EXPECT_EQ(smp4fd_rdbuf_read(&b, nullptr, 598), 0);
    EXPECT_EQ(smp4fd_rdbuf_int16(&b), 0x5657);  // bytes 598, 599
    EXPECT_EQ(smp4fd_rdbuf_read(&b, nullptr, 1), -1);
    smp4fd_rdbuf_deinit(&b);
    EXPECT_EQ(smp4fd_rdbuf_init(&b, 600, mem.io(), fh, 1), 1);  // only 400 bytes left: short
    EXPECT_EQ(faults.live(), 0);
    mem.io()->close(fh);
}

}  // namespace
