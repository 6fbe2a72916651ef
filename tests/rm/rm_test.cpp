// RealMedia and bare RealAudio: frames against the reference prober's
// packets (tests/data/rm/*.probe), the built layouts ffmpeg does not write,
// de-interleaving, seeking through INDX, and bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "keloff.h"
#include "keloff_rm.h"
#include "tests/support/build.h"
#include "tests/support/faults.h"
#include "tests/support/memio.h"
#include "tests/support/probe.h"
#include "tools/keloff/md5.h"

namespace {

using Bytes = std::vector<uint8_t>;

using kt::Probe;
using kt::ProbeStream;

Probe read_probe(const std::string &name) {
    Probe p = kt::read_probe("rm/" + name + ".probe");
    EXPECT_TRUE(p.ok()) << name << ": " << p.error;
    return p;
}

std::string md5_of(const Bytes &b) { return tool::md5_hex(b.data(), b.size()); }

struct Frame {
    Bytes data;
    int64_t start, end;
};

// A file opened over memory, with its streams opened on demand.
struct File {
    explicit File(Bytes bytes) : mem(std::move(bytes)) { h = srmfd_create(mem.io(), nullptr, &info, &err); }
    explicit File(const std::string &name) : File(kt::read_data_file("rm/" + name)) {}
    ~File() {
        for (auto &[i, s] : streams) srmfds_close(s);
        srmfd_delete(h);
    }
    void *stream(int i) {
        if (!streams.count(i)) {
            int32_t e = 99;
            streams[i] = srmfds_open(h, i, &e);
            EXPECT_EQ(e, 0);
        }
        return streams[i];
    }
    // Every frame through the size query, then a buffer of that size.
    int32_t read(int i, Frame &f) {
        void *s = stream(i);
        uint32_t need = 0;
        int64_t t = 0, e = 0;
        int32_t rc = srmfds_get_frm(s, nullptr, 0, &need, &t, &e);
        if (rc != 0) return rc;
        f.data.assign(need, 0);
        uint32_t len = 0;
        rc = srmfds_get_frm(s, f.data.data(), need, &len, &f.start, &f.end);
        EXPECT_EQ(len, need);
        return rc;
    }
    std::vector<Frame> all(int i, int32_t *last = nullptr) {
        std::vector<Frame> out;
        Frame f;
        int32_t rc;
        while ((rc = read(i, f)) == 0 && out.size() < 100000) out.push_back(f);
        if (last) *last = rc;
        return out;
    }
    kt::MemIo mem;
    srmfd_info info{};
    int32_t err = 99;
    void *h = nullptr;
    std::map<int, void *> streams;
};

uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// An assembled RealVideo frame in the reference prober's packet form: the
// slice count less one, then {le32 1, le32 offset} per slice, then the data.
Bytes prober_form(const Bytes &f) {
    EXPECT_GE(f.size(), 20u);
    uint32_t slices = be32(f.data() + 16);
    EXPECT_EQ(be32(f.data()), f.size());
    Bytes out{uint8_t(slices - 1)};
    for (uint32_t i = 0; i < slices; ++i) {
        const uint32_t off = be32(f.data() + 20 + 8 * i + 4);
        EXPECT_EQ(be32(f.data() + 20 + 8 * i), 1u);
        for (uint32_t v : {1u, off})
            for (int k = 0; k < 4; ++k) out.push_back(uint8_t(v >> (8 * k)));
    }
    out.insert(out.end(), f.begin() + 20 + 8 * slices, f.end());
    return out;
}

// Frames of one stream against the prober's packets. "dnet" AC-3 is
// delivered as stored (16-bit words byte-swapped); the prober swaps it back.
void expect_stream_matches(File &f, int i, const ProbeStream &want) {
    SCOPED_TRACE("stream " + std::to_string(i));
    int32_t last = 0;
    std::vector<Frame> got = f.all(i, &last);
    EXPECT_EQ(last, 1);
    ASSERT_EQ(got.size(), want.packets.size());
    for (size_t k = 0; k < got.size(); ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        Bytes b = got[k].data;
        if (f.info.stream_type[i] == SRMFD_VIDEO) b = prober_form(b);
        if (f.info.codec_tag[i] == 0x74656e64 /* dnet */)
            for (size_t j = 0; j + 1 < b.size(); j += 2) std::swap(b[j], b[j + 1]);
        EXPECT_EQ(b.size(), want.packets[k].size);
        EXPECT_EQ(md5_of(b), want.packets[k].md5);
        if (want.packets[k].dts != kt::kProbeNone) {
            EXPECT_EQ(got[k].start, want.packets[k].dts * 10000);
        }
        if (f.info.stream_type[i] == SRMFD_VIDEO) {
            EXPECT_EQ((got[k].data[11] & 2) != 0, want.packets[k].key());
            EXPECT_EQ(got[k].end - got[k].start, 1000000);  // 10 frames a second from the VIDO header
        }
    }
}

TEST(RmOracle, FfmpegFilesMatchTheReferenceProber) {
    for (const char *name : {"rv10_ac3.rm", "rv20_144.rm", "rv_multi.rm", "raac.rm"}) {
        SCOPED_TRACE(name);
        Probe probe = read_probe(name);
        File f(name);
        ASSERT_NE(f.h, nullptr) << f.err;
        ASSERT_EQ(f.info.stream_count, probe.streams.size());
        for (auto &[i, want] : probe.streams) {
            uint32_t len = 0;
            ASSERT_EQ(srmfd_get_format(f.h, i, nullptr, &len), 0);
            Bytes cfg(len);
            ASSERT_EQ(srmfd_get_format(f.h, i, cfg.data(), &len), 0);
            // Video: the bytes after the VIDO header; AAC: the AudioSpecificConfig.
            if (f.info.stream_type[i] == SRMFD_VIDEO || want.codec == "aac") {
                EXPECT_EQ(cfg, want.extradata);
            }
            expect_stream_matches(f, i, want);
        }
    }
}

// The same packets over a header-only DATA chunk and two more, with a
// "logical-fileinfo" stream and two INDX layouts: the frames are those of
// the file they came from (the prober misreads this layout).
TEST(RmOracle, MultipleDataChunksReadAsTheOriginal) {
    Probe probe = read_probe("rv10_ac3.rm");
    File f("multi_data.rm");
    ASSERT_NE(f.h, nullptr) << f.err;
    ASSERT_EQ(f.info.stream_count, 3u);
    EXPECT_EQ(f.info.stream_type[2], uint32_t(SRMFD_OTHER));
    EXPECT_EQ(f.info.index_caps, 1u);
    expect_stream_matches(f, 0, probe.streams[0]);
    expect_stream_matches(f, 1, probe.streams[1]);
    int32_t last = 0;
    EXPECT_TRUE(f.all(2, &last).empty());
    EXPECT_EQ(last, 1);
    // Three DATA regions (one header only) and two INDX regions.
    uint32_t media = 0, index = 0;
    for (uint32_t i = 0; i < f.info.region_count; ++i) (f.info.regions[i].kind == 0 ? media : index)++;
    EXPECT_EQ(media, 3u);
    EXPECT_EQ(index, 2u);
}

// Title and author in their tag slots, copyright and comment beside them.
void expect_cont(const srmfd_info &info, Probe &probe) {
    auto text = [](const keloff_text &t) {
        EXPECT_EQ(t.code, uint32_t(KELOFF_TEXT_8BIT));
        return std::string(reinterpret_cast<const char *>(t.bytes), t.length);
    };
    EXPECT_EQ(text(info.tags->text[0]), probe.tags["title"]);
    EXPECT_EQ(text(info.tags->text[5]), probe.tags["author"]);
    EXPECT_EQ(text(info.copyright), probe.tags["copyright"]);
    EXPECT_EQ(text(info.comment), probe.tags["comment"]);
}

TEST(RmOracle, TagsFromCont) {
    Probe probe = read_probe("rv10_ac3.rm");
    File f("rv10_ac3.rm");
    ASSERT_NE(f.info.tags, nullptr);
    expect_cont(f.info, probe);
    EXPECT_EQ(f.info.tags->number[0], -1);
    File g("rv20_144.rm");
    EXPECT_EQ(g.info.tags, nullptr);  // an empty CONT
}

// Bare RealAudio 3 and 4: the prober hands the whole file out as one packet;
// the frames joined are the same bytes.
TEST(RmOracle, BareRealAudio) {
    for (const char *name : {"ra3.ra", "ra4.ra"}) {
        SCOPED_TRACE(name);
        Probe probe = read_probe(name);
        File f(name);
        ASSERT_NE(f.h, nullptr) << f.err;
        EXPECT_EQ(f.info.file_kind, uint32_t(SRMFD_KIND_RA));
        EXPECT_EQ(f.info.codec_tag[0], 0x4a63706cu);  // lpcJ
        srmfd_aud_info a;
        ASSERT_EQ(srmfd_get_info_aud(f.h, 0, &a), 0);
        EXPECT_EQ(a.sample_rate, 8000u);
        EXPECT_EQ(a.channels, 1u);
        std::vector<Frame> frames = f.all(0);
        ASSERT_EQ(frames.size(), 25u);
        Bytes joined;
        for (size_t k = 0; k < frames.size(); ++k) {
            EXPECT_EQ(frames[k].data.size(), 20u);
            EXPECT_EQ(frames[k].start, int64_t(k) * 200000);  // 20 ms frames
            joined.insert(joined.end(), frames[k].data.begin(), frames[k].data.end());
        }
        EXPECT_EQ(md5_of(joined), probe.streams[0].packets[0].md5);
        EXPECT_EQ(f.info.duration, 5000000u);
        if (std::string(name) == "ra3.ra") {
            ASSERT_NE(f.info.tags, nullptr);
            expect_cont(f.info, probe);
        }
    }
}

// A bare RealAudio file cut inside a frame: the whole frames before the cut,
// then an error (again at the next call), never a short frame or the end.
TEST(RmOracle, BareRealAudioCutInsideAFrame) {
    struct Case {
        const char *name;
        size_t cut;      // bytes taken off the end
        size_t frames;   // delivered whole
        int32_t last;
    };
    const Case cases[] = {{"ra4.ra", 1, 24, -1},  {"ra4.ra", 19, 24, -1}, {"ra4.ra", 20, 24, 1},
                          {"ra3.ra", 7, 24, -1},  {"ra5.ra", 10, 4, -1},  {"ra5.ra", 64 * 4, 4, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " less " + std::to_string(c.cut));
        Bytes whole = kt::read_data_file(std::string("rm/") + c.name);
        const std::vector<Frame> want = File(whole).all(0);
        whole.resize(whole.size() - c.cut);
        File f(whole);
        ASSERT_NE(f.h, nullptr) << f.err;
        int32_t last = 0;
        std::vector<Frame> got = f.all(0, &last);
        EXPECT_EQ(last, c.last);
        ASSERT_EQ(got.size(), c.frames);
        for (size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k].data, want[k].data) << k;
        Frame fr;
        EXPECT_EQ(f.read(0, fr), c.last);
    }
}

// "sipr" with 20-bit blocks is reordered in 4-bit units; the prober's
// packets (29 bytes each, 232 of the 240 bytes) are the same bytes.
TEST(RmOracle, SiprNibbleReorder) {
    Probe probe = read_probe("sipr.rm");
    File f("sipr.rm");
    ASSERT_NE(f.h, nullptr);
    std::vector<Frame> frames = f.all(0);
    ASSERT_EQ(frames.size(), 6u);
    Bytes joined;
    for (const Frame &fr : frames) joined.insert(joined.end(), fr.data.begin(), fr.data.end());
    ASSERT_EQ(joined.size(), 240u);
    const auto &pk = probe.streams[0].packets;
    ASSERT_EQ(pk.size(), 8u);
    for (size_t k = 0; k < pk.size(); ++k) {
        Bytes part(joined.begin() + long(29 * k), joined.begin() + long(29 * (k + 1)));
        EXPECT_EQ(md5_of(part), pk[k].md5) << k;
    }
    // Output block i holds input block table[i]: its first two nibbles name it.
    const uint32_t *table = srmf_ra_voice_interleave();
    auto nibble = [&](uint32_t n) { return (n & 1) ? joined[n >> 1] >> 4 : joined[n >> 1] & 15; };
    for (uint32_t i = 0; i < 96; ++i) EXPECT_EQ(uint32_t(nibble(5 * i) * 16 + nibble(5 * i + 1)), table[i]) << i;
}

// cook, two-row interleaved, h 4 and two sub-packets a packet: the table is
// 0 4 2 6 1 5 3 7, as the reference prober reorders it too; a super-block whose packets share one time gets
// interpolated times (64 bytes at 8000 bytes a second: 8 ms apart). The
// bare version 5 file times its frames by the same rate.
TEST(RmAudio, CookTwoRowSuperBlocks) {
    const uint8_t table[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    for (const char *name : {"cook.rm", "ra5.ra"}) {
        SCOPED_TRACE(name);
        File f(name);
        ASSERT_NE(f.h, nullptr) << f.err;
        srmfd_aud_info a;
        ASSERT_EQ(srmfd_get_info_aud(f.h, 0, &a), 0);
        EXPECT_EQ(a.version, 5u);
        EXPECT_EQ(a.sub_packet_height, 4u);
        uint32_t len = 0;
        ASSERT_EQ(srmfd_get_format(f.h, 0, nullptr, &len), 0);
        EXPECT_EQ(len, 8u);
        std::vector<Frame> frames = f.all(0);
        ASSERT_EQ(frames.size(), 8u);
        if (std::string(name) == "cook.rm") {
            // The prober hands out the reordered sub-packets one by one (its
            // times are its own count of samples): the same bytes in the
            // same order, and the same codec data.
            Probe probe = read_probe(name);
            const auto &pk = probe.streams[0].packets;
            ASSERT_EQ(pk.size(), 16u);
            for (size_t j = 0; j < 16; ++j) {
                Bytes sub(frames[j / 2].data.begin() + long(32 * (j % 2)), frames[j / 2].data.begin() + long(32 * (j % 2 + 1)));
                EXPECT_EQ(md5_of(sub), pk[j].md5) << j;
            }
            Bytes cfg(len);
            ASSERT_EQ(srmfd_get_format(f.h, 0, cfg.data(), &len), 0);
            EXPECT_EQ(cfg, probe.streams[0].extradata);
        }
        for (size_t k = 0; k < 8; ++k) {
            const size_t block = k / 4;
            for (size_t half = 0; half < 2; ++half) {
                const size_t out = (k % 4) * 2 + half;
                EXPECT_EQ(frames[k].data[32 * half], uint8_t(block * 16 + table[out])) << k;
            }
            const int64_t base = std::string(name) == "cook.rm" ? int64_t(block) * 400 : int64_t(block) * 32;
            EXPECT_EQ(frames[k].start, (base + int64_t(k % 4) * 8) * 10000) << k;
            EXPECT_EQ(frames[k].end - frames[k].start, 80000);
        }
    }
}

// The assembled frames' own header: total size, time, frame number,
// flags, slice count and table.
TEST(RmVideo, AssembledFrameHeader) {
    File f("rv_multi.rm");
    ASSERT_NE(f.h, nullptr);
    std::vector<Frame> frames = f.all(0);
    ASSERT_EQ(frames.size(), 5u);
    struct Want {
        uint32_t time, number, flags, slices;
        std::vector<uint32_t> offsets;
        uint32_t data;
    };
    const Want want[] = {{0, 0, 2, 1, {0}, 400},          {100, 1, 0, 3, {0, 100, 210}, 330},
                         {200, 2, 0, 1, {0}, 50},         {300, 3, 0, 1, {0}, 70},
                         {400, 4, 2, 1, {0}, 99}};
    for (size_t k = 0; k < 5; ++k) {
        SCOPED_TRACE(k);
        const uint8_t *p = frames[k].data.data();
        EXPECT_EQ(be32(p), 20 + 8 * want[k].slices + want[k].data);
        EXPECT_EQ(be32(p + 4), want[k].time);
        EXPECT_EQ(uint32_t(p[8] << 8 | p[9]), want[k].number);
        EXPECT_EQ(uint32_t(p[10] << 8 | p[11]), want[k].flags);
        EXPECT_EQ(be32(p + 12), 0u);
        ASSERT_EQ(be32(p + 16), want[k].slices);
        for (uint32_t i = 0; i < want[k].slices; ++i) EXPECT_EQ(be32(p + 24 + 8 * i), want[k].offsets[i]);
    }
}

// ---- seeking ------------------------------------------------------------------

TEST(RmSeek, ModesThroughTheIndex) {
    File f("multi_data.rm");
    ASSERT_NE(f.h, nullptr);
    void *v = f.stream(0);
    // Video key frames at 0 and 500 ms.
    struct Case {
        int64_t ms;
        int32_t mode, rc;
        int64_t reached_ms;
    };
    const Case cases[] = {
        {300, 0, 0, 0},   {500, 0, 0, 500},  {900, 0, 0, 500}, {100, 1, 0, 500}, {600, 1, 1, -1},
        {240, 3, 0, 0},   {260, 3, 0, 500},  {250, 3, 0, 0},   {0, 0, 0, 0},     {300, 4, -3, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.ms) + " mode " + std::to_string(c.mode));
        int64_t t = c.ms * 10000, out = -1;
        EXPECT_EQ(srmfds_seek(v, &t, &out, c.mode), c.rc);
        if (c.rc != 0) continue;
        EXPECT_EQ(out, c.reached_ms * 10000);
        Frame fr;
        ASSERT_EQ(f.read(0, fr), 0);
        EXPECT_EQ(fr.start, out);
        EXPECT_TRUE(fr.data[11] & 2);
    }
    // Without a time: mode 1 steps to the next entry, mode 2 back.
    int64_t t = 1, out = 0;
    ASSERT_EQ(srmfds_seek(v, &t, &out, 0), 0);
    EXPECT_EQ(srmfds_seek(v, nullptr, &out, 1), 0);
    EXPECT_EQ(out, 5000000);
    EXPECT_EQ(srmfds_seek(v, nullptr, &out, 1), 1);
    EXPECT_EQ(srmfds_seek(v, nullptr, &out, 2), 0);
    EXPECT_EQ(out, 0);
    // The index table of the video stream; audio has none to give.
    uint32_t bytes = 0, count = 0;
    ASSERT_EQ(srmfd_get_idx_table(f.h, 0, nullptr, 0, &bytes, &count), 0);
    ASSERT_EQ(count, 2u);
    std::vector<keloff_idx> idx(count);
    EXPECT_EQ(srmfd_get_idx_table(f.h, 0, idx.data(), bytes - 1, &bytes, &count), -8);
    ASSERT_EQ(srmfd_get_idx_table(f.h, 0, idx.data(), bytes, &bytes, &count), 0);
    EXPECT_EQ(idx[1].time, 5000000);
    EXPECT_EQ(srmfd_get_idx_table(f.h, 1, nullptr, 0, &bytes, &count), -3);
    // The audio stream seeks through its own INDX chunk.
    void *a = f.stream(1);
    t = 5000000;
    ASSERT_EQ(srmfds_seek(a, &t, &out, 0), 0);
    EXPECT_LE(out, t);
    Frame fr;
    ASSERT_EQ(f.read(1, fr), 0);
    EXPECT_EQ(fr.start, out);
}

// A seek costs the same few callbacks however far it goes.
TEST(RmSeek, BoundedCallbacks) {
    File f("multi_data.rm");
    void *v = f.stream(0);
    int64_t t = 1, out;
    ASSERT_EQ(srmfds_seek(v, &t, &out, 0), 0);  // loads the index
    for (int64_t ms : {0, 500, 900}) {
        f.mem.clear_log();
        t = ms * 10000 + 1;
        ASSERT_EQ(srmfds_seek(v, &t, &out, 0), 0);
        EXPECT_EQ(f.mem.calls.size(), 0u) << ms;
        Frame fr;
        ASSERT_EQ(f.read(0, fr), 0);
        EXPECT_LE(f.mem.calls.size(), 8u) << ms;
    }
}

// Without an index, mode 1 without a time on video scans on from the read
// position to the next key frame.
TEST(RmSeek, KeyFrameScanWithoutIndex) {
    File f("rv10_ac3.rm");
    void *v = f.stream(0);
    Frame fr;
    ASSERT_EQ(f.read(0, fr), 0);
    int64_t out = 0;
    ASSERT_EQ(srmfds_seek(v, nullptr, &out, 1), 0);
    EXPECT_EQ(out, 5000000);
    ASSERT_EQ(f.read(0, fr), 0);
    EXPECT_EQ(fr.start, 5000000);
    EXPECT_EQ(srmfds_seek(v, nullptr, &out, 1), 1);  // no key frame after 500 ms
}

// rv10_ac3.rm's packets repeated `times` times (each repeat 1010 ms later),
// in one DATA chunk and without an index, and the prober's packets to match.
struct Repeated {
    Bytes file;
    Probe probe;
};

Repeated repeated(int times) {
    const Bytes f = kt::read_data_file("rm/rv10_ac3.rm");
    const Probe one = read_probe("rv10_ac3.rm");
    Repeated out;
    size_t data = 0;
    for (size_t p = 0; p + 8 <= f.size(); p += be32(&f[p + 4]))
        if (std::memcmp(&f[p], "DATA", 4) == 0) data = p;
    const size_t end = std::min(f.size(), data + be32(&f[data + 4]));
    Bytes pkts;
    uint32_t count = 0;
    for (int r = 0; r < times; ++r)
        for (size_t p = data + 18; p + 12 <= end; p += size_t(f[p + 2] << 8 | f[p + 3]), ++count) {
            const size_t at = pkts.size();
            pkts.insert(pkts.end(), f.begin() + long(p), f.begin() + long(p + size_t(f[p + 2] << 8 | f[p + 3])));
            const uint32_t ts = be32(&f[p + 6]) + uint32_t(r) * 1010;
            for (int i = 0; i < 4; ++i) pkts[at + 6 + size_t(i)] = uint8_t(ts >> (8 * (3 - i)));
        }
    kt::Bytes b;
    b.raw(Bytes(f.begin(), f.begin() + long(data))).str("DATA").be32(uint32_t(18 + pkts.size())).be16(0).be32(count);
    b.be32(0).raw(pkts);
    out.file = b.vec();
    out.probe = one;
    for (auto &[i, st] : out.probe.streams) {
        st.packets.clear();
        for (int r = 0; r < times; ++r)
            for (kt::ProbePacket pk : one.streams.at(i).packets) {
                pk.dts += int64_t(r) * 1010;
                st.packets.push_back(pk);
            }
    }
    return out;
}

// The packet (in file order) a seek must land on, from the prober's key
// flags: mode 0 the last key at or before the time (else the first), 1 the
// first at or after it, 3 the nearer of the two around it (the earlier on a
// tie); -1 when there is none.
long expected_key(const ProbeStream &st, int64_t t, int32_t mode) {
    const auto &pk = st.packets;
    long a = -1, first = -1, after = -1;
    for (size_t k = 0; k < pk.size(); ++k) {
        if (!pk[k].key()) continue;
        if (first < 0) first = long(k);
        if (pk[k].dts <= t / 10000) a = long(k);
        if (after < 0 && pk[k].dts * 10000 >= t) after = long(k);
    }
    if (mode == 1) return after;
    if (a < 0) return first;
    if (mode == 0) return a;
    long b = -1;
    for (size_t k = size_t(a) + 1; k < pk.size() && b < 0; ++k)
        if (pk[k].key()) b = long(k);
    if (b < 0) return a;
    return pk[size_t(b)].dts * 10000 - t < t - pk[size_t(a)].dts * 10000 ? b : a;
}

// After a seek the stream goes on from the key packet expected, in the
// prober's order.
void expect_lands(File &f, int i, const ProbeStream &st, long k, int64_t reached) {
    const auto &pk = st.packets;
    ASSERT_GE(k, 0);
    EXPECT_EQ(reached, pk[size_t(k)].dts * 10000);
    for (size_t j = size_t(k); j < pk.size() && j < size_t(k) + 2; ++j) {
        Frame fr;
        ASSERT_EQ(f.read(i, fr), 0) << j;
        Bytes b = f.info.stream_type[i] == SRMFD_VIDEO ? prober_form(fr.data) : fr.data;
        if (f.info.codec_tag[i] == 0x74656e64 /* dnet */)
            for (size_t x = 0; x + 1 < b.size(); x += 2) std::swap(b[x], b[x + 1]);
        EXPECT_EQ(md5_of(b), pk[j].md5) << j;
        EXPECT_EQ(fr.start, pk[j].dts * 10000) << j;
    }
}

// Files without INDX (every file ffmpeg writes) seek by crawling the packets:
// every mode lands on the prober's key packets, for video and audio, in the
// ffmpeg files and in a long one. Their video key-frame table, made by a scan
// of the packet headers, holds exactly the prober's key packets, and the
// seeks made after it (which choose from it) land where the crawl did.
TEST(RmSeek, CrawlLandsOnTheProbersKeyFrames) {
    struct Input {
        std::string name;
        Bytes bytes;
        Probe probe;
        bool video_only = false;
    };
    std::vector<Input> inputs;
    for (const char *name : {"rv10_ac3.rm", "rv20_144.rm", "keys.rm"})
        inputs.push_back({name, kt::read_data_file(std::string("rm/") + name), read_probe(name)});
    Repeated r = repeated(40);
    inputs.push_back({"rv10_ac3.rm x 40", r.file, r.probe});
    // Its packets over three DATA chunks (one header only), the INDX chunks cut off.
    Bytes multi = kt::read_data_file("rm/multi_data.rm");
    const char indx[] = "INDX";
    multi.resize(size_t(std::search(multi.begin(), multi.end(), indx, indx + 4) - multi.begin()));
    inputs.push_back({"multi_data.rm without INDX", multi, read_probe("rv10_ac3.rm")});
    // Every audio payload carries a false packet header of the video stream
    // (its length leads into the payload): resynchronisation must not take it.
    Repeated fake = repeated(40);
    for (size_t p = 395 + 18; p + 12 <= fake.file.size(); p += size_t(fake.file[p + 2] << 8 | fake.file[p + 3]))
        if (fake.file[p + 5] == 1) {
            const uint8_t false_header[] = {0, 0, 0, 64, 0, 0, 0, 0, 0x10, 0, 0, 2, 0x40, 1};
            std::memcpy(&fake.file[p + 40], false_header, sizeof false_header);
        }
    inputs.push_back({"false headers in the audio", fake.file, fake.probe, true});
    auto check_seeks = [](File &f, const Input &in) {
        for (auto &[i, st] : in.probe.streams) {
            if (in.video_only && i != 0) continue;
            // Times all along, and at, just before and just after the key
            // packets of the first second.
            std::vector<int64_t> times;
            const int64_t last = st.packets.back().dts;
            for (int64_t ms = 1; ms <= last + 150; ms += ms < 1200 ? 37 : 1777) times.push_back(ms * 10000 + (ms % 3) * 2500);
            for (const auto &pk : st.packets)
                if (pk.key() && pk.dts > 0 && pk.dts < 1200)
                    for (int64_t d : {-10000, -1, 0, 1, 10000}) times.push_back(pk.dts * 10000 + d);
            for (const int64_t t : times) {
                for (int32_t mode : {0, 1, 3}) {
                    SCOPED_TRACE("stream " + std::to_string(i) + " at " + std::to_string(t) + ", mode " +
                                 std::to_string(mode));
                    int64_t out = -1;
                    const long k = expected_key(st, t, mode);
                    const int32_t rc = srmfds_seek(f.stream(i), &t, &out, mode);
                    if (k < 0) {
                        EXPECT_EQ(rc, 1);
                        continue;
                    }
                    ASSERT_EQ(rc, 0);
                    expect_lands(f, i, st, k, out);
                }
            }
        }
        // Mode 2 steps back from the key last landed on; the first stays.
        const ProbeStream &v = in.probe.streams.at(0);
        int64_t t = (v.packets.back().dts - 1) * 10000, out = -1;
        ASSERT_EQ(srmfds_seek(f.stream(0), &t, &out, 0), 0);
        for (long k = expected_key(v, t, 0); k >= 0;) {
            const long prev = expected_key(v, out - 10000, 0);
            ASSERT_EQ(srmfds_seek(f.stream(0), nullptr, &out, 2), 0);
            expect_lands(f, 0, v, prev, out);
            if (prev == k) break;
            k = prev;
        }
        EXPECT_EQ(out, 0);
    };
    for (const Input &in : inputs) {
        for (bool table_first : {false, true}) {
            SCOPED_TRACE(in.name + (table_first ? ", key table first" : ""));
            File f(in.bytes);
            ASSERT_NE(f.h, nullptr) << f.err;
            EXPECT_EQ(f.info.index_caps, 2u);
            if (table_first) {
                std::vector<int64_t> want;
                for (const auto &pk : in.probe.streams.at(0).packets)
                    if (pk.key()) want.push_back(pk.dts * 10000);
                uint32_t bytes = 0, count = 0;
                ASSERT_EQ(srmfd_get_idx_table(f.h, 0, nullptr, 0, &bytes, &count), 0);
                ASSERT_EQ(count, want.size());
                EXPECT_EQ(bytes, count * sizeof(keloff_idx));
                std::vector<keloff_idx> idx(count);
                ASSERT_EQ(srmfd_get_idx_table(f.h, 0, idx.data(), bytes, &bytes, &count), 0);
                for (size_t k = 0; k < want.size(); ++k) {
                    EXPECT_EQ(idx[k].time, want[k]) << k;
                    EXPECT_EQ(idx[k].frame, 0u) << k;
                }
                // Kept: the stream's seeks then read nothing to choose.
                f.mem.clear_log();
                int64_t t = want.back() + 1, out = 0;
                ASSERT_EQ(srmfds_seek(f.stream(0), &t, &out, 0), 0);
                EXPECT_EQ(out, want.back());
                for (const kt::Call &c : f.mem.calls) EXPECT_NE(c.slot, kt::READ);
            }
            check_seeks(f, in);
        }
    }
}

// The video key times of the prober's packets (100 ns).
std::vector<int64_t> key_times(const ProbeStream &st) {
    std::vector<int64_t> out;
    for (const auto &pk : st.packets)
        if (pk.key()) out.push_back(pk.dts * 10000);
    return out;
}

// The key-frame table of stream 0 through the file level: its code, and the
// times when it is 0.
int32_t table_of(File &f, std::vector<int64_t> *times = nullptr) {
    uint32_t bytes = 0, count = 0;
    int32_t rc = srmfd_get_idx_table(f.h, 0, nullptr, 0, &bytes, &count);
    if (rc != 0) return rc;
    std::vector<keloff_idx> idx(count);
    rc = srmfd_get_idx_table(f.h, 0, idx.data(), bytes, &bytes, &count);
    if (times) {
        times->clear();
        for (const keloff_idx &k : idx) times->push_back(k.time);
    }
    return rc;
}

// A scanned table steps over a damaged packet (as a seek finds its way past
// it) and still holds every key packet; more damage than a few stretches, or
// no key packet at all, is no table (-3), never one that ends early. Failed
// reads (-4) and allocations (-8) are errors, and the next call scans again.
TEST(RmIndex, ScannedTableDamageAndFailures) {
    const Repeated r = repeated(8);
    const std::vector<int64_t> want = key_times(r.probe.streams.at(0));
    // Offsets of the packet headers in the DATA chunk.
    std::vector<size_t> packets;
    {
        size_t data = 0;
        for (size_t p = 0; p + 8 <= r.file.size() && !data; p += be32(&r.file[p + 4]))
            if (std::memcmp(&r.file[p], "DATA", 4) == 0) data = p;
        for (size_t p = data + 18; p + 12 <= r.file.size(); p += size_t(r.file[p + 2] << 8 | r.file[p + 3]))
            packets.push_back(p);
    }
    ASSERT_GT(packets.size(), 100u);
    auto audio_packets = [&](size_t n) {
        std::vector<size_t> out;
        for (size_t p : packets)
            if (r.file[p + 5] == 1 && out.size() < n) out.push_back(p);
        return out;
    };
    struct Case {
        const char *name;
        std::vector<size_t> broken;  // headers given version 7
        bool clear_keys;
        int32_t rc;
    };
    // Damage far enough apart that each stretch is one resynchronisation.
    const std::vector<size_t> audio = audio_packets(200);
    ASSERT_EQ(audio.size(), 200u);
    const std::vector<size_t> one = {audio[39]};
    std::vector<size_t> many;
    for (size_t i = 0; i < 20; ++i) many.push_back(audio[i * 10]);
    const Case cases[] = {
        {"intact", {}, false, 0},
        {"one damaged audio packet", one, false, 0},
        {"twenty damaged stretches", many, false, -3},
        {"no key packet", {}, true, -3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = r.file;
        for (size_t p : c.broken) b[p + 1] = 7;
        if (c.clear_keys)
            for (size_t p : packets)
                if (b[p + 5] == 0) b[p + 11] &= uint8_t(~2u);
        File f(b);
        ASSERT_NE(f.h, nullptr);
        std::vector<int64_t> got;
        EXPECT_EQ(table_of(f, &got), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(got, want);
        } else {
            f.mem.clear_log();
            EXPECT_EQ(table_of(f), c.rc);  // not scanned again: the same answer, nothing read
            for (const kt::Call &call : f.mem.calls) EXPECT_NE(call.slot, kt::READ);
        }
    }
    // Reads failing part-way through the scan.
    for (size_t at : {packets[packets.size() / 2], packets.back()}) {
        SCOPED_TRACE("reads failing from " + std::to_string(at));
        File f(r.file);
        f.mem.fail_read_at = int64_t(at);
        EXPECT_EQ(table_of(f), -4);
        f.mem.fail_read_at = -1;
        std::vector<int64_t> got;
        EXPECT_EQ(table_of(f, &got), 0);
        EXPECT_EQ(got, want);
    }
    // Every allocation of the table call failing in turn (the stream's
    // buffers, the scan's window, the table).
    const int allocations = kt::for_each_alloc_failure(
        [&] {
            File f(r.file);
            if (!f.h) {
                EXPECT_EQ(f.err, -8);
                return;
            }
            std::vector<int64_t> got;
            const int32_t rc = table_of(f, &got);
            EXPECT_TRUE(rc == 0 || rc == -8) << rc;
            if (rc == 0) {
                EXPECT_EQ(got, want);
            }
        },
        [](int, const kt::AllocFaults &faults) { EXPECT_EQ(faults.live(), 0); });
    EXPECT_GE(allocations, 5);
}

// Through the door: a video stream without INDX has a key-frame table
// (keloff_index, the prober's key packets), and opening the file does not
// scan for it: open reads the headers only.
TEST(RmIndex, DoorGivesTheScannedTableAndOpensCheaply) {
    for (const char *name : {"keys.rm", "rv10_ac3.rm"}) {
        SCOPED_TRACE(name);
        const Bytes bytes = kt::read_data_file(std::string("rm/") + name);
        kt::MemIo io(bytes);
        int32_t err = 1;
        keloff_file *f = keloff_open_io(io.io(), KELOFF_FORMAT_UNKNOWN, &err);
        ASSERT_NE(f, nullptr) << err;
        EXPECT_LT(io.bytes_read(), 8192) << "open read the packets";  // detection and the headers
        keloff_stream st;
        ASSERT_EQ(keloff_stream_info(f, 0, &st), KELOFF_OK);
        EXPECT_EQ(st.keys, uint32_t(KELOFF_KEYS_TABLE));
        uint32_t count = 0;
        ASSERT_EQ(keloff_index(f, 0, nullptr, 0, &count), KELOFF_OK);
        std::vector<keloff_idx> idx(count);
        ASSERT_EQ(keloff_index(f, 0, idx.data(), count, &count), KELOFF_OK);
        std::vector<int64_t> got;
        for (const keloff_idx &k : idx) got.push_back(k.time);
        EXPECT_EQ(got, key_times(read_probe(name).streams.at(0)));
        EXPECT_EQ(keloff_index(f, 1, nullptr, 0, &count), KELOFF_E_UNSUPPORTED);  // audio
        keloff_close(f);
        EXPECT_EQ(io.open_handles(), 0);
    }
}

// srmfd_get_searchidx: an entry, -1 when there is none to give, and the
// failures of loading the index as themselves.
TEST(RmIndex, SearchIndexTellsFailuresFromNone) {
    {
        File f("multi_data.rm");
        void *v = f.stream(0);
        EXPECT_EQ(srmfd_get_searchidx(v, 0, 5000001), 1);
        EXPECT_EQ(srmfd_get_searchidx(v, 0, 1), 0);
    }
    {
        File f("rv10_ac3.rm");  // no INDX chunk
        EXPECT_EQ(srmfd_get_searchidx(f.stream(0), 0, 5000001), -1);
    }
    {
        File f("multi_data.rm");
        void *v = f.stream(0);
        f.mem.fail_read_at = 0;
        EXPECT_EQ(srmfd_get_searchidx(v, 0, 5000001), -4);
        f.mem.fail_read_at = -1;
        EXPECT_EQ(srmfd_get_searchidx(v, 0, 5000001), 1);  // tried again
    }
    {
        File f("multi_data.rm");
        void *v = f.stream(0);
        {
            kt::AllocFaults faults(1);
            EXPECT_EQ(srmfd_get_searchidx(v, 0, 5000001), -8);
            EXPECT_TRUE(faults.failed());
        }
        EXPECT_EQ(srmfd_get_searchidx(v, 0, 5000001), 1);
    }
}

// Modes 1 and 2 without a time step from the key packet last landed on:
// through the audio of a file without an index, forth and back.
TEST(RmSeek, CrawlStepsFromTheKeyLastLandedOn) {
    const Probe probe = read_probe("rv10_ac3.rm");
    const ProbeStream &a = probe.streams.at(1);
    File f("rv10_ac3.rm");
    void *s = f.stream(1);
    int64_t out = -1;
    ASSERT_EQ(srmfds_seek(s, nullptr, &out, 1), 0);  // before any seek: the one after the first
    EXPECT_EQ(out, a.packets[1].dts * 10000);
    int64_t t = 2000000;
    ASSERT_EQ(srmfds_seek(s, &t, &out, 0), 0);
    long k = expected_key(a, t, 0);
    for (int step = 0; step < 3; ++step) {
        ASSERT_EQ(srmfds_seek(s, nullptr, &out, 1), 0);
        expect_lands(f, 1, a, ++k, out);
    }
    for (int step = 0; step < 2; ++step) {
        ASSERT_EQ(srmfds_seek(s, nullptr, &out, 2), 0);
        expect_lands(f, 1, a, --k, out);
    }
}

// A seek without an index costs a bounded number of callbacks however long
// the file is: the bisection halves the byte range, the walk after it and
// the steps back are bounded in bytes.
TEST(RmSeek, CrawlCallbacksStayBoundedAsTheFileGrows) {
    size_t worst[3] = {};
    const int sizes[3] = {1, 16, 256};
    for (int n = 0; n < 3; ++n) {
        Repeated r = repeated(sizes[n]);
        File f(r.file);
        ASSERT_NE(f.h, nullptr);
        const int64_t length = int64_t(sizes[n]) * 1010 * 10000;
        for (int i : {0, 1}) {
            void *s = f.stream(i);
            for (int64_t t = 1234567; t < length; t += length / 23 + 7) {
                for (int32_t mode : {0, 1, 3}) {
                    f.mem.clear_log();
                    int64_t out;
                    const int32_t rc = srmfds_seek(s, &t, &out, mode);
                    EXPECT_TRUE(rc == 0 || rc == 1) << rc;
                    worst[n] = std::max(worst[n], f.mem.calls.size());
                }
            }
        }
    }
    std::printf("callbacks per seek, worst: %zu %zu %zu\n", worst[0], worst[1], worst[2]);
    // 29 KB, 460 KB, 7.4 MB: a step or two more, nothing in proportion (the
    // first seek of a stream also looks at the end of the data once).
    EXPECT_LE(worst[2], 64u) << worst[0] << " " << worst[1];
    EXPECT_LE(worst[2], worst[1] + 16) << worst[0] << " " << worst[1];
}

// Bare RealAudio frames are of one size at a constant rate: seeks are
// computed, super-blocks landed on whole. In a RealMedia file a super-block
// starts at a key packet.
TEST(RmSeek, SuperBlocksAndBareRealAudio) {
    struct Case {
        const char *name;
        int64_t ms;
        int32_t mode, rc;
        int64_t reached_ms;
    };
    const Case cases[] = {
        {"ra4.ra", 50, 0, 0, 40},  {"ra4.ra", 50, 1, 0, 60},  {"ra4.ra", 49, 3, 0, 40},
        {"ra4.ra", 51, 3, 0, 60},  {"ra4.ra", 490, 1, 1, 0},  {"ra4.ra", 9000, 0, 0, 480},
        {"ra5.ra", 40, 0, 0, 32},  {"ra5.ra", 40, 1, 1, 0},   {"ra5.ra", 1, 1, 0, 32},
        {"cook.rm", 450, 0, 0, 400}, {"cook.rm", 100, 1, 0, 400}, {"cook.rm", 300, 3, 0, 400},
        {"cook.rm", 100, 3, 0, 0},   {"cook.rm", 401, 1, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.ms) + " mode " + std::to_string(c.mode));
        File f(c.name);
        ASSERT_NE(f.h, nullptr);
        File whole(c.name);
        std::vector<Frame> all = whole.all(0);
        int64_t t = c.ms * 10000, out = -1;
        ASSERT_EQ(srmfds_seek(f.stream(0), &t, &out, c.mode), c.rc);
        if (c.rc) continue;
        EXPECT_EQ(out, c.reached_ms * 10000);
        Frame fr;
        ASSERT_EQ(f.read(0, fr), 0);
        auto same = std::find_if(all.begin(), all.end(), [&](const Frame &x) { return x.start == out; });
        ASSERT_NE(same, all.end());
        EXPECT_EQ(fr.data, same->data);
    }
}

// ---- built layouts and bad input -------------------------------------------------

kt::Bytes chunk(const std::string &id, const kt::Bytes &body) {
    return kt::Bytes().str(id).be32(uint32_t(8 + body.size())).raw(body);
}

kt::Bytes mdpr_audio(uint16_t number, const kt::Bytes &tsd) {
    kt::Bytes b;
    b.be16(0).be16(number).fill(28).u8(5).str("Audio").u8(20).str("audio/x-pn-realaudio").be32(uint32_t(tsd.size())).raw(tsd);
    return chunk("MDPR", b);
}

// A file of one plain audio stream (".ra4" lpcJ) with the given packets.
kt::Bytes lpcj_file(const std::vector<kt::Bytes> &pkts, bool with_indx = false) {
    kt::Bytes tsd;
    tsd.str(".ra").u8(0xFD).be16(4).be16(0).str(".ra4").be32(0).be16(4).be32(57).be16(0).be32(20).fill(4).be32(60000);
    tsd.fill(4).be16(1).be16(20).be16(20).be16(0).be16(8000).be16(0).be16(16).be16(1);
    tsd.u8(4).str("Int0").u8(4).str("lpcJ").fill(7);
    kt::Bytes data;
    data.be16(0).be32(uint32_t(pkts.size())).be32(0);
    for (const auto &p : pkts) data.raw(p);
    kt::Bytes out = chunk(".RMF", kt::Bytes().be16(0).be32(0).be32(4));
    out.raw(mdpr_audio(0, tsd)).raw(chunk("DATA", data));
    if (with_indx) out.raw(chunk("INDX", kt::Bytes().be16(0).be32(0).be16(0).be32(0)));
    return out;
}

kt::Bytes pkt(uint16_t stream, uint32_t ts, uint32_t payload, uint16_t length_field = 0) {
    kt::Bytes b;
    b.be16(0).be16(length_field ? length_field : uint16_t(12 + payload)).be16(stream).be32(ts).u8(0).u8(2).fill(payload, 0x55);
    return b;
}

TEST(RmBad, Layouts) {
    struct Case {
        const char *what;
        Bytes file;
        int32_t create;
        int32_t first;  // first get_frm on stream 0, when created
    };
    kt::Bytes ok = lpcj_file({pkt(0, 0, 20), pkt(1, 10, 20), pkt(0, 20, 20)});
    kt::Bytes zero = ok;
    zero.patch_le32(4, 0);  // the .RMF chunk's size: 0
    kt::Bytes foreign = ok;
    foreign.data()[0] = 'X';
    const Case cases[] = {
        {"plain", ok, 0, 0},
        {"chunk of size 0", zero, -2, 0},
        {"not RealMedia", foreign, -2, 0},
        {"empty file", {}, -2, 0},
        {"packet length 0", lpcj_file({kt::Bytes().be16(0).be16(0).be16(0).be32(0).u8(0).u8(2)}), 0, -1},
        {"packet past the end of the file", lpcj_file({pkt(0, 0, 20, 0xFFFF)}), 0, -4},
        {"packet length under its header", lpcj_file({pkt(0, 0, 0, 5)}), 0, -1},
        {"only other streams", lpcj_file({pkt(3, 0, 20), pkt(3, 1, 20)}), 0, 1},
        {"cut packet", Bytes(ok.vec().begin(), ok.vec().end() - 10), 0, 0},
        {"walk fails after every chunk seen", lpcj_file({pkt(0, 0, 20)}, true).raw(kt::Bytes().str("JUNK").be32(0)), 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        File f(c.file);
        EXPECT_EQ(f.err, c.create);
        if (!f.h) continue;
        Frame fr;
        EXPECT_EQ(f.read(0, fr), c.first);
        int32_t last = 0;
        f.all(0, &last);
        EXPECT_TRUE(last == 1 || last < 0);
    }
}

TEST(RmBad, ArgumentsAndHandles) {
    File f("rv10_ac3.rm");
    ASSERT_NE(f.h, nullptr);
    int32_t e = 0;
    EXPECT_EQ(srmfds_open(f.h, 5, &e), nullptr);
    EXPECT_EQ(e, -7);
    void *s = f.stream(0);
    EXPECT_EQ(srmfds_open(f.h, 0, &e), nullptr);
    EXPECT_EQ(e, -4);
    EXPECT_EQ(srmfds_get_frm(s, nullptr, 0, nullptr, nullptr, nullptr), -7);
    srmfd_aud_info a;
    EXPECT_EQ(srmfds_get_info_aud(s, &a), -7);  // a video stream
    uint64_t x[8] = {};  // a foreign record as large as a context head
    EXPECT_EQ(srmfds_get_frm(x, nullptr, 0, nullptr, nullptr, nullptr), -7);
    EXPECT_EQ(srmfd_get_info_vid(x, 0, nullptr), -7);
    srmfd_delete(x);
    srmfds_close(x);
    // A stream that is closed is not open.
    srmfds_close(s);
    f.streams.erase(0);
    uint32_t len;
    EXPECT_EQ(srmfds_get_frm(s, nullptr, 0, &len, nullptr, nullptr), -2);
    // A frame larger than the buffer gives -8 with its size and stays the
    // next one (twice over: the refusal consumes nothing).
    void *a2 = f.stream(1);
    const std::vector<Frame> audio = File("rv10_ac3.rm").all(1);
    ASSERT_GE(audio.size(), 2u);
    uint8_t small[10];
    for (int round = 0; round < 2; ++round) {
        len = 0;
        EXPECT_EQ(srmfds_get_frm(a2, small, sizeof small, &len, nullptr, nullptr), -8);
        EXPECT_EQ(len, 278u);
    }
    for (size_t k = 0; k < 2; ++k) {
        Frame fr;
        ASSERT_EQ(f.read(1, fr), 0);
        EXPECT_EQ(fr.data, audio[k].data) << k;
        EXPECT_EQ(fr.start, audio[k].start) << k;
    }
    // A bare RealAudio frame likewise.
    File ra("ra4.ra");
    void *r = ra.stream(0);
    EXPECT_EQ(srmfds_get_frm(r, small, sizeof small, &len, nullptr, nullptr), -8);
    EXPECT_EQ(len, 20u);
    Frame fr;
    ASSERT_EQ(ra.read(0, fr), 0);
    EXPECT_EQ(fr.data, File("ra4.ra").all(0).at(0).data);
}

// The interleave table carried in a version 5 header: two bytes an entry
// from offset 74; a header one byte short of the table, or an entry out of
// range, makes the stream unreadable (-2) instead of reordering with zeros.
TEST(RmAudio, TableInHeaderEdges) {
    auto file = [](int cut, uint16_t bad) {
        kt::Bytes tsd;
        tsd.str(".ra").u8(0xFD).be16(5).be16(0).str(".ra5").be32(0).be16(5).be32(0).be16(0).be32(32).fill(4);
        tsd.be32(60 * 8000).fill(4).be16(2).be16(32).be16(16).fill(4).be16(8000).fill(6).be16(16).be16(1);
        tsd.str("genr").str("cook").u8(0).u8(0).u8(0).u8(1);
        for (uint16_t v : {uint16_t(3), uint16_t(2), uint16_t(1), bad}) tsd.be16(v);
        kt::Bytes t;
        t.raw(std::vector<uint8_t>(tsd.vec().begin(), tsd.vec().end() - cut));
        if (!cut) t.be32(0);
        kt::Bytes data;
        data.be16(0).be32(2).be32(0);
        for (int i = 0; i < 2; ++i) {
            kt::Bytes payload;
            payload.fill(16, uint8_t(2 * i)).fill(16, uint8_t(2 * i + 1));
            data.be16(0).be16(44).be16(0).be32(0).u8(0).u8(2).raw(payload);
        }
        kt::Bytes out = chunk(".RMF", kt::Bytes().be16(0).be32(0).be32(3));
        return out.raw(mdpr_audio(0, t)).raw(chunk("DATA", data));
    };
    struct Case {
        int cut;
        uint16_t last;
        int32_t rc;
    };
    for (const Case &c : {Case{0, 0, 0}, Case{1, 0, -2}, Case{0, 4, -2}}) {
        SCOPED_TRACE(std::to_string(c.cut) + " " + std::to_string(c.last));
        File f(file(c.cut, c.last).vec());
        ASSERT_NE(f.h, nullptr) << f.err;
        Frame fr;
        ASSERT_EQ(f.read(0, fr), c.rc);
        if (c.rc) continue;
        // Output sub-packets 3 2 1 0 of the input.
        EXPECT_EQ(fr.data[0], 3);
        EXPECT_EQ(fr.data[16], 2);
        ASSERT_EQ(f.read(0, fr), 0);
        EXPECT_EQ(fr.data[0], 1);
        EXPECT_EQ(fr.data[16], 0);
    }
}

// Reads that fail from some offset on are I/O errors (-4) wherever they
// strike: at create, in a packet part-way through the data, in a seek's
// crawl; never the end of a stream with frames missing, never other bytes.
TEST(RmFaults, FailingReadsAreIoErrorsNotEnds) {
    for (const char *name : {"rv10_ac3.rm", "multi_data.rm", "cook.rm", "rv_multi.rm", "ra4.ra", "ra5.ra"}) {
        const Bytes file = kt::read_data_file(std::string("rm/") + name);
        File intact(file);
        ASSERT_NE(intact.h, nullptr);
        std::vector<std::vector<Frame>> want;
        std::vector<int32_t> want_seek;
        for (uint32_t i = 0; i < intact.info.stream_count; ++i) {
            want.push_back(intact.all(int(i)));
            int64_t target = 4000000, out;
            want_seek.push_back(srmfds_seek(intact.stream(int(i)), &target, &out, 0));
        }
        for (int64_t at : {int64_t(2), int64_t(100), int64_t(file.size() / 3), int64_t(file.size() / 2),
                           int64_t(file.size() - 5)}) {
            SCOPED_TRACE(std::string(name) + " failing from " + std::to_string(at));
            kt::MemIo m(file);
            m.fail_read_at = at;
            srmfd_info info;
            int32_t err = 99;
            void *h = srmfd_create(m.io(), nullptr, &info, &err);
            if (!h) {
                EXPECT_EQ(err, -4);
                continue;
            }
            for (uint32_t i = 0; i < info.stream_count; ++i) {
                void *s = srmfds_open(h, int32_t(i), &err);
                ASSERT_NE(s, nullptr);
                std::vector<uint8_t> buf(1 << 20);
                uint32_t len = 0;
                int64_t t, e;
                int32_t rc;
                size_t k = 0;
                while ((rc = srmfds_get_frm(s, buf.data(), uint32_t(buf.size()), &len, &t, &e)) == 0) {
                    ASSERT_LT(k, want[i].size());
                    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), want[i][k].data) << k;
                    ++k;
                }
                if (rc == 1) {
                    EXPECT_EQ(k, want[i].size()) << "stream " << i << " ended early";
                } else {
                    EXPECT_EQ(rc, -4) << "stream " << i;
                }
                // A seek that has to read: as on the intact file, or the I/O code.
                int64_t target = 4000000, out;
                rc = srmfds_seek(s, &target, &out, 0);
                EXPECT_TRUE(rc == want_seek[i] || rc == -4) << rc;
                srmfds_close(s);
            }
            srmfd_delete(h);
            // Reads failing during create only: create fails, or every
            // stream reads whole (no chunk lost to a failure taken for the end).
            m.fail_read_at = at;
            h = srmfd_create(m.io(), nullptr, &info, &err);
            m.fail_read_at = -1;
            if (!h) {
                EXPECT_EQ(err, -4);
                continue;
            }
            for (uint32_t i = 0; i < info.stream_count; ++i) {
                void *s = srmfds_open(h, int32_t(i), &err);
                ASSERT_NE(s, nullptr);
                std::vector<uint8_t> buf(1 << 20);
                uint32_t len = 0;
                int64_t t, e;
                size_t k = 0;
                while (srmfds_get_frm(s, buf.data(), uint32_t(buf.size()), &len, &t, &e) == 0) ++k;
                EXPECT_EQ(k, want[i].size()) << "stream " << i << " after a create that met a failing read";
                srmfds_close(s);
            }
            srmfd_delete(h);
        }
    }
}

// Allocation failure at each allocation of create, open, read, seek and
// index: the memory code (or a clean run), nothing live.
TEST(RmFaults, AllocationFailures) {
    for (const char *name : {"multi_data.rm", "cook.rm", "ra3.ra", "rv_multi.rm"}) {
        const Bytes file = kt::read_data_file(std::string("rm/") + name);
        const int allocations = kt::for_each_alloc_failure(
            [&] {
                kt::MemIo m(file);
                srmfd_info info;
                int32_t err = 0;
                void *h = srmfd_create(m.io(), nullptr, &info, &err);
                if (!h) {
                    EXPECT_EQ(err, -8) << name;
                    return;
                }
                for (uint32_t i = 0; i < info.stream_count; ++i) {
                    void *s = srmfds_open(h, int32_t(i), &err);
                    if (!s) {
                        EXPECT_EQ(err, -8) << name;
                        continue;
                    }
                    int64_t t = 3000000, out;
                    int32_t rc = srmfds_seek(s, &t, &out, 0);
                    EXPECT_TRUE(rc == 0 || rc == -3 || rc == -8) << name << " seek " << rc;
                    uint8_t buf[1 << 16];
                    uint32_t len;
                    while ((rc = srmfds_get_frm(s, buf, sizeof buf, &len, nullptr, nullptr)) == 0) {
                    }
                    EXPECT_EQ(rc, 1) << name;
                    uint32_t bytes, count;
                    rc = srmfds_get_idx_table(s, nullptr, 0, &bytes, &count);
                    EXPECT_TRUE(rc == 0 || rc == -3 || rc == -8) << name << " index " << rc;
                    srmfds_close(s);
                }
                srmfd_delete(h);
                EXPECT_EQ(m.open_handles(), 0);
            },
            [&](int k, const kt::AllocFaults &faults) { EXPECT_EQ(faults.live(), 0) << name << " " << k; });
        EXPECT_GE(allocations, 3) << name;  // at least the context, a header or chunk copy, a stream buffer
    }
}

}  // namespace

namespace {

// One RV20 stream of width x height with the given packet payloads (all at
// time 0 unless given), no index.
kt::Bytes video_file(const std::vector<kt::Bytes> &payloads, uint16_t w = 64, uint16_t h = 48, bool mlti = false) {
    kt::Bytes vido;
    vido.be32(34).str("VIDO").str("RV20").be16(w).be16(h).be16(12).be16(0).be16(0).be32(10 << 16).be32(8).be32(0);
    if (mlti) {
        // One rule, naming sub-stream 0; two sub-streams, the first standing for the stream.
        kt::Bytes m;
        m.str("MLTI").be16(1).be16(0).be16(2).be32(uint32_t(vido.size())).raw(vido).be32(4).str("junk");
        vido = m;
    }
    kt::Bytes m;
    m.be16(0).be16(0).fill(28).u8(5).str("Video").u8(20).str("video/x-pn-realvideo").be32(uint32_t(vido.size())).raw(vido);
    kt::Bytes data;
    data.be16(0).be32(uint32_t(payloads.size())).be32(0);
    uint32_t ts = 0;
    for (const auto &p : payloads) data.be16(0).be16(uint16_t(12 + p.size())).be16(0).be32(ts++).u8(0).u8(2).raw(p);
    kt::Bytes out = chunk(".RMF", kt::Bytes().be16(0).be32(0).be32(3));
    return out.raw(chunk("MDPR", m)).raw(chunk("DATA", data));
}

// A type 0 or 2 sub-packet: type, slice count and number, broken-up flag,
// 14-bit length and offset, sequence number, then the data.
kt::Bytes part(uint32_t type, uint32_t count, uint32_t number, bool broken, uint32_t len, uint32_t off,
               uint32_t seq, size_t data, uint8_t fill) {
    kt::Bytes b;
    b.u8(type << 6 | count >> 1).u8((count & 1) << 7 | number);
    b.be16((broken ? 0x8000 : 0) | 0x4000 | len).be16(0x4000 | off).u8(seq).fill(data, fill);
    return b;
}

}  // namespace

// A broken-up frame is one slice (and says nothing on any output stream);
// a type 2 sub-packet may begin a frame; data past the frame buffer, more
// slices than the table holds, a header cut short and an empty frame give
// codes, and the next frame is still read.
TEST(RmVideo, AssemblyEdges) {
    struct Case {
        const char *what;
        std::vector<kt::Bytes> packets;
        std::vector<int32_t> codes;     // of the successive reads
        std::vector<uint32_t> slices;   // slice count of each frame delivered
    };
    std::vector<kt::Bytes> many;
    // Slice 1, then 128 more that never reach the count: a 129th slice.
    for (uint32_t i = 0; i <= 128; ++i) many.push_back(part(0, 127, i ? 2 : 1, false, 127, i, 5, 1, 0));
    const Case cases[] = {
        {"broken up", {part(0, 2, 1, true, 20, 0, 1, 10, 1), part(2, 2, 2, true, 20, 10, 1, 10, 2)}, {0, 1}, {1}},
        {"last part alone", {part(2, 1, 1, false, 30, 30, 1, 30, 3)}, {0, 1}, {1}},
        {"last part shorter than its packet, a whole frame after it",
         {part(2, 1, 1, false, 8, 8, 1, 8, 3).raw(kt::Bytes{0x40, 2, 9, 9})}, {0, 0, 1}, {1, 1}},
        // 16x16 leaves 384 + 65536 bytes of frame room.
        {"frame larger than the buffer",
         {part(0, 2, 1, false, 0x3FFF, 0, 1, 40000, 1), part(0, 2, 2, false, 0x3FFF, 0, 1, 40000, 2),
          kt::Bytes{0x40, 1, 7}},
         {-2, 0, 1},
         {1}},
        {"header cut short", {kt::Bytes{0x00, 0x83, 0x40}, kt::Bytes{0x40, 1, 7}}, {-3, 0, 1}, {1}},
        {"empty frame", {kt::Bytes{0x40, 1}, kt::Bytes{0x40, 1, 7}}, {-3, 0, 1}, {1}},
        {"multi-frame length past the packet", {kt::Bytes{0xC0, 0x40, 50, 0x40, 0, 1, 1, 2}}, {-2, 1}, {}},
        {"129 slices", many, {-2, 1}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        File f(video_file(c.packets, 16, 16).vec());
        ASSERT_NE(f.h, nullptr) << f.err;
        size_t delivered = 0;
        for (int32_t want : c.codes) {
            Frame fr;
            int32_t rc = f.read(0, fr);
            EXPECT_EQ(rc, want);
            if (rc == 0 && delivered < c.slices.size()) {
                EXPECT_EQ(be32(fr.data.data() + 16), c.slices[delivered++]);
            }
        }
    }
}

// A super-block packet whose payload is not the header's packet size ends
// that block with -2; the next block reads.
TEST(RmAudio, SuperBlockGeometryMismatch) {
    Bytes file = kt::read_data_file("rm/cook.rm");
    // The third packet of the first block claims one byte less.
    size_t data = 0;
    for (size_t p = 0; p + 8 <= file.size(); p += be32(&file[p + 4]))
        if (std::memcmp(&file[p], "DATA", 4) == 0) data = p;
    const size_t third = data + 18 + 2 * 76;
    file[third + 3] -= 1;
    File f(file);
    ASSERT_NE(f.h, nullptr);
    Frame fr;
    EXPECT_EQ(f.read(0, fr), -2);
    // The walk resumes after the short packet: the remaining packets do not
    // fill a block of four cleanly any more, but every read gives a code
    // and the stream ends.
    int32_t last = 0;
    f.all(0, &last);
    EXPECT_TRUE(last == 1 || last < 0);
}

// A super-block larger than the file (sub-packet height 4096 x 64 bytes in
// an 869-byte file) is refused at create, and stays refused when the stream
// is opened again: reopening allocates no block the file could not fill.
TEST(RmAudio, OversizedSuperBlockStaysRefusedOnReopen) {
    Bytes file = kt::read_data_file("rm/cook.rm");
    const uint8_t magic[4] = {'.', 'r', 'a', 0xFD};
    auto at = std::search(file.begin(), file.end(), magic, magic + 4);
    ASSERT_NE(at, file.end());
    at[40] = 0x10;  // h = 0x1000
    at[41] = 0x00;
    File f(file);
    ASSERT_NE(f.h, nullptr) << f.err;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        kt::AllocFaults counting;
        int32_t e = 99;
        void *s = srmfds_open(f.h, 0, &e);
        ASSERT_NE(s, nullptr) << e;
        uint32_t len = 0;
        int64_t t = 0, end = 0;
        EXPECT_EQ(srmfds_get_frm(s, nullptr, 0, &len, &t, &end), SRMFD_ERR_NOT_OPEN);
        EXPECT_LT(counting.peak_bytes(), size_t(1) << 17);
        srmfds_close(s);
    }
}

// A multi-rate ("MLTI") header: its first sub-stream's VIDO header stands
// for the stream. Type-specific data too short for a header: the stream is
// "other" and its packets come out as stored.
TEST(RmVideo, MultiRateAndShortHeaders) {
    File f(video_file({kt::Bytes{0x40, 0, 1, 2, 3}}, 64, 48, true).vec());
    ASSERT_NE(f.h, nullptr) << f.err;
    srmfd_vid_info v;
    ASSERT_EQ(srmfd_get_info_vid(f.h, 0, &v), 0);
    EXPECT_EQ(v.multi_rate, 1u);
    EXPECT_EQ(v.width, 64u);
    EXPECT_EQ(v.codec, 0x30325652u);  // RV20
    Frame fr;
    ASSERT_EQ(f.read(0, fr), 0);
    EXPECT_EQ(fr.data.size(), 28u + 3);

    kt::Bytes m;
    m.be16(0).be16(0).fill(28).u8(5).str("Video").u8(20).str("video/x-pn-realvideo").be32(8).str("VIDORV20");
    kt::Bytes data;
    data.be16(0).be32(1).be32(0).be16(0).be16(16).be16(0).be32(0).u8(0).u8(2).str("abcd");
    kt::Bytes file = chunk(".RMF", kt::Bytes().be16(0).be32(0).be32(3));
    file.raw(chunk("MDPR", m)).raw(chunk("DATA", data));
    File g(file.vec());
    ASSERT_NE(g.h, nullptr) << g.err;
    EXPECT_EQ(g.info.stream_type[0], uint32_t(SRMFD_OTHER));
    EXPECT_EQ(srmfd_get_info_vid(g.h, 0, &v), -7);
    ASSERT_EQ(g.read(0, fr), 0);
    EXPECT_EQ(fr.data, (Bytes{'a', 'b', 'c', 'd'}));
}

// The packet readers called one by one, and the RealVideo header parser.
TEST(RmReaders, ExportedHelpers) {
    File v("rv_multi.rm");
    void *s = v.stream(0);
    srmfd_vpkt_header h;
    ASSERT_EQ(srmfd_packet_format(s, &h, nullptr), 0);
    EXPECT_EQ(h.type, 1u);
    EXPECT_EQ(h.data_size, 400u);
    Bytes slice(h.data_size);
    ASSERT_EQ(srmfd_packet_format(s, &h, slice.data()), 0);
    EXPECT_EQ(slice[1], 1);
    srmfd_frame fr{};
    ASSERT_EQ(srmfd_read_video_frame(s, &fr, nullptr), 0);  // the same sub-packet, assembled
    EXPECT_EQ(fr.size, 428u);
    EXPECT_EQ(fr.key, 1u);
    Bytes buf(fr.size);
    fr.capacity = uint32_t(buf.size());
    ASSERT_EQ(srmfd_read_video_frame(s, &fr, buf.data()), 0);
    EXPECT_EQ(be32(buf.data()), 428u);
    EXPECT_EQ(srmfd_read_audio_block(s, &fr, nullptr), -1);  // not this stream's reader
    fr.capacity = 10;
    EXPECT_EQ(srmfd_read_video_frame(s, &fr, buf.data()), -2);  // larger than the buffer: kept
    EXPECT_EQ(fr.size, 20u + 8 * 3 + 330);
    Frame next;
    ASSERT_EQ(v.read(0, next), 0);
    EXPECT_EQ(next.start, 1000000);
    EXPECT_EQ(next.data.size(), fr.size);

    File c("cook.rm");
    void *a = c.stream(0);
    EXPECT_EQ(srmfd_build_interleave_table(a), 0);
    fr = {};
    fr.capacity = uint32_t(buf.size());
    ASSERT_EQ(srmfd_read_audio_block(a, &fr, buf.data()), 0);
    EXPECT_EQ(fr.size, 64u);
    EXPECT_EQ(buf[32], 4);  // output sub-packet 1 is input sub-packet 4

    File r("raac.rm");
    void *u = r.stream(0);
    fr = {};
    fr.capacity = uint32_t(buf.size());
    ASSERT_EQ(srmfd_read_aac_units(u, &fr, buf.data()), 0);
    EXPECT_EQ(fr.size, 20u);
    ASSERT_EQ(srmfd_read_aac_units(u, &fr, buf.data()), 0);
    EXPECT_EQ(fr.size, 14u);
    EXPECT_EQ(fr.time, 0);
    ASSERT_EQ(srmfd_read_aac_units(u, &fr, buf.data()), 0);
    EXPECT_EQ(fr.time, 460000);

    // Searching the index of a stream: entry 0 for times up to its first.
    File m("multi_data.rm");
    void *ms = m.stream(0);
    EXPECT_EQ(srmfd_get_searchidx(ms, 0, 4990000), 0);
    EXPECT_EQ(srmfd_get_searchidx(ms, 0, 5000000), 1);
    EXPECT_EQ(srmfd_get_searchidx(ms, 0, 90000000), 1);
    EXPECT_EQ(srmfd_get_searchidx(nullptr, 0, 1), -1);
}
