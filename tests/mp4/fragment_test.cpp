// Fragmented files from ffmpeg (DASH, PIFF, smooth streaming, a "sidx"
// file, Common Encryption) against ffprobe's packets, the encryption header
// against an independent "senc" walker, and seeking through "tfra" and
// "sidx".
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <tuple>

#include "keloff.h"
#include "keloff_mp4.h"
#include "tests/mp4/mp4_fixture.h"
#include "tests/support/faults.h"
#include "tests/support/memio.h"
#include "tests/support/probe.h"
#include "tools/keloff/md5.h"

namespace {

using V = std::vector<uint8_t>;

struct File {
    explicit File(const std::string &name) : mem(kt::read_data_file("frag/" + name)) {
        file = smp4fd_create(mem.io(), nullptr, &info, &err);
    }
    ~File() { smp4fd_delete(file); }
    kt::MemIo mem;
    smp4fd_info info{};
    int32_t err = 0;
    void *file = nullptr;
};

// Per track of a file: how many frames from the first match the probe's
// packets (size, MD5, decode time from the first), the code that ended the
// reading (1 the end, else the error), and whether a frame differed.
struct Matched {
    size_t frames = 0;
    int32_t last = 1;
    bool differed = false;
};

std::vector<Matched> match_probe(const V &bytes, const kt::Probe &probe, uint32_t *kind = nullptr) {
    kt::MemIo mem(bytes);
    smp4fd_info info{};
    int32_t err = 0;
    std::vector<Matched> out;
    void *file = smp4fd_create(mem.io(), nullptr, &info, &err);
    if (!file) return out;
    if (kind) *kind = info.fragment_kind;
    std::vector<uint8_t> buf(1 << 20);
    for (uint32_t t = 0; t < info.stream_count && t < probe.streams.size(); ++t) {
        const kt::ProbeStream &want = probe.streams.at(int(t));
        const bool nal = info.codec_tag[t] == 0x31637661;
        Matched m;
        void *s = smp4fds_open(file, int32_t(t), &err);
        int64_t t0 = 0;
        for (size_t k = 0; s; ++k) {
            uint32_t size;
            int64_t time, end;
            int32_t rc = smp4fds_get_frm(s, buf.data(), uint32_t(buf.size()), &size, &time, &end);
            if (rc != 0 || k >= want.packets.size()) {
                m.last = rc;
                m.differed |= rc == 0;  // more frames than the prober saw
                break;
            }
            const kt::ProbePacket &p = want.packets[k];
            V frame = nal ? kt::length_prefixed(buf.data(), size) : V(buf.begin(), buf.begin() + size);
            if (k == 0) t0 = time;
            if (frame.size() != p.size || tool::md5_hex(frame.data(), frame.size()) != p.md5 ||
                time - t0 != (p.dts - want.packets[0].dts) * 10000000 / want.tb_den)
                m.differed = true;
            ++m.frames;
        }
        smp4fds_close(s);
        out.push_back(m);
    }
    smp4fd_delete(file);
    EXPECT_EQ(mem.open_handles(), 0);
    return out;
}

class FragOracle : public ::testing::TestWithParam<const char *> {};

TEST_P(FragOracle, FramesMatchTheReferenceProber) {
    const std::string name = GetParam();
    const kt::Probe probe = kt::read_probe("frag/" + name + ".probe");
    ASSERT_TRUE(probe.ok()) << probe.error;
    uint32_t kind = 0;
    std::vector<Matched> got = match_probe(kt::read_data_file("frag/" + name), probe, &kind);
    EXPECT_NE(kind, 0u);
    ASSERT_EQ(got.size(), probe.streams.size());
    for (size_t t = 0; t < got.size(); ++t) {
        EXPECT_EQ(got[t].frames, probe.streams.at(int(t)).packets.size()) << "track " << t;
        EXPECT_EQ(got[t].last, 1) << "track " << t;
        EXPECT_FALSE(got[t].differed) << "track " << t;
    }
}

// Smooth streaming headers state their durations as all ones: unknown,
// so the duration comes from the fragment index ("tfra"), as the prober
// finds it (2 s); with neither, it is 0 (unknown), never all ones.
TEST(FragLayouts, DurationWhenTheHeadersHaveNone) {
    File f("smooth.ismv");
    ASSERT_NE(f.file, nullptr) << f.err;
    EXPECT_EQ(f.info.duration, 20000000u);
    V bytes = kt::read_data_file("frag/smooth.ismv");
    for (size_t at = 4; at + 4 <= bytes.size(); ++at)
        if (std::memcmp(&bytes[at], "mfra", 4) == 0) std::memcpy(&bytes[at], "free", 4);
    kt::MemIo mem(bytes);
    smp4fd_info info{};
    int32_t err;
    void *file = smp4fd_create(mem.io(), nullptr, &info, &err);
    ASSERT_NE(file, nullptr) << err;
    EXPECT_EQ(info.duration, 0u);
    smp4fd_delete(file);
}

// Samples in the "moov" (the first second) and in fragments after it: every
// frame in order with decode times continuing across the change, the
// duration covering both, and seeks in every mode landing in either part
// (the sync table for the first, "tfra" for the rest).
TEST(FragLayouts, SamplesInMoovAndInFragments) {
    const V bytes = kt::read_data_file("frag/moov_frag.mp4");
    const kt::Probe probe = kt::read_probe("frag/moov_frag.mp4.probe");
    ASSERT_TRUE(probe.ok()) << probe.error;
    std::vector<Matched> got = match_probe(bytes, probe);
    ASSERT_EQ(got.size(), 2u);
    for (size_t t = 0; t < 2; ++t) {
        EXPECT_EQ(got[t].frames, probe.streams.at(int(t)).packets.size()) << t;
        EXPECT_EQ(got[t].last, 1) << t;
        EXPECT_FALSE(got[t].differed) << t;
    }
    kt::MemIo mem(bytes);
    smp4fd_info info{};
    int32_t err;
    void *f = smp4fd_create(mem.io(), nullptr, &info, &err);
    ASSERT_NE(f, nullptr) << err;
    EXPECT_EQ(info.fragment_kind, 0u);
    EXPECT_GT(info.duration, 30000000u);
    void *s = smp4fds_open(f, 0, &err);
    ASSERT_NE(s, nullptr) << err;
    struct Case {
        uint64_t time;
        int32_t mode;
        uint64_t reached;
    } cases[] = {
        // The fragments start at 1.0232812 s and 2.0232812 s (the tables'
        // last sample lasts until the first).
        {25000000, 0, 20232812}, {5000000, 0, 0}, {5000000, 1, 10232812}, {19000000, 3, 20232812},
        {12000000, 0, 10232812}, {9000000, 0, 0}, {0, 2, 0}, {15000000, 1, 20232812},
    };
    std::vector<uint8_t> buf(1 << 20);
    for (const Case &c : cases) {
        uint64_t t = c.time, out = 1;
        ASSERT_EQ(smp4fds_seek(s, &t, &out, c.mode), 0) << c.time << " mode " << c.mode;
        EXPECT_EQ(out, c.reached) << c.time << " mode " << c.mode;
        uint32_t size;
        int64_t time, end;
        ASSERT_EQ(smp4fds_get_frm(s, buf.data(), uint32_t(buf.size()), &size, &time, &end), 0) << c.time;
        EXPECT_EQ(uint64_t(time), c.reached) << c.time << " mode " << c.mode;
    }
    smp4fds_close(s);
    smp4fd_delete(f);
}

// Box starts of a type, in file order (a plain byte search: the fixtures'
// sample bytes do not spell these types where it matters).
std::vector<size_t> boxes_of(const V &file, const char *type) {
    std::vector<size_t> at;
    for (size_t i = 4; i + 4 <= file.size(); ++i)
        if (std::memcmp(&file[i], type, 4) == 0) at.push_back(i - 4);
    return at;
}

// A run without a data offset continues right after the previous run's
// data: the middle run of every traf of multi_trun.mp4 has its data offset
// flag turned into first-sample flags (the same 4 bytes), so only that rule
// places it. (The reference prober puts such a run at the base instead; its
// view of the file before the change is the one compared.)
TEST(FragLayouts, RunWithoutDataOffsetContinuesThePrevious) {
    V file = kt::read_data_file("frag/multi_trun.mp4");
    const kt::Probe probe = kt::read_probe("frag/multi_trun.mp4.probe");
    ASSERT_TRUE(probe.ok()) << probe.error;
    std::vector<size_t> truns = boxes_of(file, "trun");
    ASSERT_EQ(truns.size() % 3, 0u);
    for (size_t i = 1; i < truns.size(); i += 3) {
        uint8_t &low = file[truns[i] + 11];
        ASSERT_EQ(low & 0x05, 0x01);
        low = uint8_t((low & ~0x01) | 0x04);
    }
    std::vector<Matched> got = match_probe(file, probe);
    ASSERT_EQ(got.size(), 2u);
    for (size_t t = 0; t < 2; ++t) {
        EXPECT_EQ(got[t].frames, probe.streams.at(int(t)).packets.size()) << t;
        EXPECT_FALSE(got[t].differed) << t;
    }
}

// A fragment whose media data the end of the file cuts (a recorder stopped,
// a download broke off): every sample whose bytes are in the file is
// delivered, then the cut sample is reported with an error code, never the
// end of the stream as if nothing were missing.
TEST(FragLayouts, MediaDataCutByTheEndOfTheFile) {
    const V whole = kt::read_data_file("frag/dash.mp4");
    const kt::Probe probe = kt::read_probe("frag/dash.mp4.probe");
    ASSERT_TRUE(probe.ok()) << probe.error;
    std::vector<size_t> mdats = boxes_of(whole, "mdat");
    ASSERT_GE(mdats.size(), 2u);
    const size_t last = mdats.back();
    auto cut_at = [&](size_t n) { return match_probe(V(whole.begin(), whole.begin() + std::ptrdiff_t(n)), probe); };
    std::vector<Matched> header_only = cut_at(last + 8), middle = cut_at(last + (whole.size() - last) / 2);
    ASSERT_EQ(header_only.size(), 2u);
    ASSERT_EQ(middle.size(), 2u);
    size_t more = 0, errors = 0;
    for (size_t t = 0; t < 2; ++t) {
        EXPECT_FALSE(middle[t].differed) << t;
        EXPECT_GE(middle[t].frames, header_only[t].frames) << t;
        more += middle[t].frames - header_only[t].frames;
        errors += middle[t].last == SMP4FD_ERR;
        EXPECT_TRUE(middle[t].last == 1 || middle[t].last == SMP4FD_ERR) << t;
    }
    EXPECT_GT(more, 0u);
    EXPECT_GE(errors, 1u);  // a track whose samples the cut runs through or leaves out
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FragOracle,
                         ::testing::Values("dash.mp4", "piff.mp4", "sidx.mp4", "smooth.ismv", "segsidx.mp4", "iso5.mp4",
                                           "multi_trun.mp4", "f4v_base.mp4", "omit_base.mp4", "sdtp_runs.mp4",
                                           "mdat_first.mp4", "empty_runs.mp4"),
                         [](const auto &info) {
                             std::string n = info.param;
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// ---- built fragments: encryption, defaults, other tracks -------------------------

using kt::Bytes;

Bytes fbox(const std::string &t, const Bytes &b) { return kt::box(t, b); }
Bytes ffull(const std::string &t, uint32_t flags, const Bytes &b, uint8_t version = 0) {
    return kt::full_box(t, version, flags, b);
}

// An encrypted AVC track (ID 1, NAL lengths of `nal` bytes) and an audio
// track (ID 2); one fragment with the audio "traf" first, whose "trun"
// carries no sizes (tfhd default 7, or the trex default 5 without it).
// explicit_base: the video "tfhd" gives base data offset 0 (the file start)
// and its "trun" data offset is then absolute. bad_size: the video sample's
// size in "trun" runs far past the media data.
V built_fragment(uint32_t nal, bool audio_tfhd_default, std::vector<V> video, const std::vector<Bytes> &subsamples,
                 bool explicit_base = false, bool bad_size = false) {
    Bytes avcc = kt::avcc({{0x67, 1}}, {{0x68, 2}}, nal);
    Bytes tenc = ffull("tenc", 0, Bytes().u8(0).u8(0).u8(1).u8(8).raw({0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8,
                                                                          0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0}));
    Bytes sinf = fbox("sinf", Bytes().raw(fbox("frma", Bytes().str("avc1")))
                                  .raw(ffull("schm", 0, Bytes().str("cenc").be32(0x10000)))
                                  .raw(fbox("schi", tenc)));
    Bytes vis = Bytes().fill(6).be16(1).fill(16).be16(160).be16(120).be32(0x480000).be32(0x480000).be32(0).be16(1)
                    .fill(32).be16(24).be16(0xFFFF).raw(avcc).raw(sinf);
    Bytes aud = Bytes().fill(6).be16(1).be16(0).fill(6).be16(1).be16(16).be32(0).be32(1000u << 16);
    auto trak = [&](uint32_t id, const char *handler, const Bytes &entry) {
        Bytes stbl = Bytes().raw(ffull("stsd", 0, Bytes().be32(1).raw(entry)))
                         .raw(ffull("stts", 0, Bytes().be32(0)))
                         .raw(ffull("stsc", 0, Bytes().be32(0)))
                         .raw(ffull("stsz", 0, Bytes().be32(0).be32(0)))
                         .raw(ffull("stco", 0, Bytes().be32(0)));
        Bytes mdia = Bytes().raw(ffull("mdhd", 0, Bytes().be32(0).be32(0).be32(1000).be32(0).be16(0).be16(0)))
                         .raw(ffull("hdlr", 0, Bytes().be32(0).str(handler).fill(12).u8(0)))
                         .raw(fbox("minf", fbox("stbl", stbl)));
        Bytes tkhd = Bytes().fill(8).be32(id).fill(4).be32(0).fill(16).be32(0x10000).fill(12).be32(0x10000).fill(12)
                         .be32(0x40000000).fill(8);
        return fbox("trak", Bytes().raw(ffull("tkhd", 7, tkhd)).raw(fbox("mdia", mdia)));
    };
    Bytes mvex = Bytes().raw(ffull("trex", 0, Bytes().be32(1).be32(1).be32(40).be32(0).be32(0)))
                     .raw(ffull("trex", 0, Bytes().be32(2).be32(1).be32(20).be32(5).be32(0)));
    Bytes mvhd = Bytes().fill(8).be32(1000).be32(0).be32(0x10000).be16(0x100).fill(10).be32(0x10000).fill(12)
                     .be32(0x10000).fill(12).be32(0x40000000).fill(24).be32(3);
    Bytes moov = fbox("moov", Bytes().raw(ffull("mvhd", 0, mvhd)).raw(trak(1, "vide", fbox("encv", vis)))
                                  .raw(trak(2, "soun", fbox("mp4a", aud))).raw(fbox("mvex", mvex)));
    Bytes ftyp = fbox("ftyp", Bytes().str("dash").be32(0).str("iso6"));
    // Media data: 3 audio samples, then the video samples.
    const uint32_t audio_size = audio_tfhd_default ? 7 : 5;
    Bytes mdat_body = Bytes().fill(3 * audio_size, 0xEE);
    for (const V &v : video) mdat_body.raw(v);
    const uint32_t head = uint32_t(ftyp.size() + moov.size());
    auto moof_at = [&](uint32_t moof_size) {
        Bytes atfhd = audio_tfhd_default ? ffull("tfhd", 0x020010, Bytes().be32(2).be32(7))
                                         : ffull("tfhd", 0x020000, Bytes().be32(2));
        Bytes atraf = fbox("traf", Bytes().raw(atfhd).raw(ffull("trun", 0x01, Bytes().be32(3).be32(moof_size + 8))));
        Bytes vtrun = Bytes().be32(uint32_t(video.size())).be32((explicit_base ? head : 0) + moof_size + 8 + 3 * audio_size);
        for (const V &v : video) vtrun.be32(bad_size ? 0x7FFFFFF0u : uint32_t(v.size()));
        Bytes senc = Bytes().be32(uint32_t(video.size()));
        for (size_t i = 0; i < video.size(); ++i) senc.raw({0, 0, 0, 0, 0, 0, 0, uint8_t(i + 1)}).raw(subsamples[i]);
        Bytes vtfhd = explicit_base ? ffull("tfhd", 0x000001, Bytes().be32(1).be64(0)) : ffull("tfhd", 0x020000, Bytes().be32(1));
        Bytes vtraf = fbox("traf", Bytes().raw(vtfhd)
                                       .raw(ffull("tfdt", 0, Bytes().be32(0)))
                                       .raw(ffull("trun", 0x201, vtrun))
                                       .raw(ffull("senc", 0x2, senc)));
        return fbox("moof", Bytes().raw(ffull("mfhd", 0, Bytes().be32(1))).raw(atraf).raw(vtraf));
    };
    uint32_t moof_size = uint32_t(moof_at(0).size());
    return Bytes().raw(ftyp).raw(moov).raw(moof_at(moof_size)).raw(fbox("mdat", mdat_body)).vec();
}

struct Delivered {
    int32_t rc;
    V bytes;
};

std::vector<Delivered> read_all(const V &file, uint32_t track) {
    kt::MemIo mem(file);
    smp4fd_info info;
    int32_t err;
    std::vector<Delivered> out;
    void *f = smp4fd_create(mem.io(), nullptr, &info, &err);
    if (!f) return {{err, {}}};
    void *s = smp4fds_open(f, int32_t(track), &err);
    if (!s) {
        smp4fd_delete(f);
        return {{err, {}}};
    }
    std::vector<uint8_t> buf(4096);
    for (int i = 0; i < 100; ++i) {
        uint32_t size;
        int64_t t, e;
        int32_t rc = smp4fds_get_frm(s, buf.data(), uint32_t(buf.size()), &size, &t, &e);
        if (rc == 1) break;
        out.push_back({rc, V(buf.begin(), buf.begin() + (rc == 0 ? size : 0))});
    }
    smp4fds_close(s);
    smp4fd_delete(f);
    return out;
}

// Offset of the box type `type` whose version/flags are `vf` (0 when none).
size_t find(const V &file, const char *type, const V &vf) {
    for (size_t at = 4; at + 8 <= file.size(); ++at)
        if (std::memcmp(&file[at], type, 4) == 0 && std::equal(vf.begin(), vf.end(), file.begin() + std::ptrdiff_t(at + 4)))
            return at;
    return 0;
}
uint64_t get_be(const V &file, size_t at, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | file[at + size_t(i)];
    return v;
}
void put_be(V &file, size_t at, int n, uint64_t v) {
    for (int i = n - 1; i >= 0; --i, v >>= 8) file[at + size_t(i)] = uint8_t(v);
}

TEST(FragBuilt, OtherTrackSkippedAndDefaultSizes) {
    V v1 = {0, 0, 0, 2, 0x65, 1};
    for (bool tfhd_default : {true, false}) {
        V file = built_fragment(4, tfhd_default, {v1}, {Bytes().be16(1).be16(6).be32(0)});
        auto audio = read_all(file, 1);
        ASSERT_EQ(audio.size(), 3u) << tfhd_default;
        for (const auto &a : audio) EXPECT_EQ(a.bytes, V(tfhd_default ? 7 : 5, 0xEE)) << tfhd_default;
        auto video = read_all(file, 0);  // its "traf" comes after the audio one
        ASSERT_EQ(video.size(), 1u);
        EXPECT_EQ(video[0].rc, 0);
    }
}

TEST(FragBuilt, BaseDataOffsetAndSamplesOutsideTheMediaData) {
    V v1 = {0, 0, 0, 2, 0x65, 1};
    Bytes subs = Bytes().be16(1).be16(6).be32(0);
    // An explicit base data offset (here the file start) is where the data
    // offset counts from; the "moof" start would land 600 bytes early.
    auto frames = read_all(built_fragment(4, true, {v1}, {subs}, true), 0);
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(frames[0].rc, 0);
    EXPECT_EQ(V(frames[0].bytes.end() - 6, frames[0].bytes.end()), (V{0, 0, 0, 1, 0x65, 1}));
    // A sample size past the media data and the file: an error the caller
    // sees (once; the rest of the fragment is dropped), nothing read from
    // beyond it.
    frames = read_all(built_fragment(4, true, {v1}, {subs}, false, true), 0);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].rc, SMP4FD_ERR);
    EXPECT_TRUE(frames[0].bytes.empty());
    // A base data offset 256 bytes short of 2^64 with a data offset 256
    // bytes longer: the sum is beyond any file, not the sample's position
    // after wrapping.
    V file = built_fragment(4, true, {v1}, {subs}, true);
    size_t tfhd = find(file, "tfhd", {0, 0, 0, 1}), trun = find(file, "trun", {0, 0, 2, 1});
    ASSERT_NE(tfhd, 0u);
    ASSERT_NE(trun, 0u);
    put_be(file, tfhd + 12, 8, 0xFFFFFFFFFFFFFF00ull);  // after the track ID
    put_be(file, trun + 12, 4, get_be(file, trun + 12, 4) + 256);  // after the count
    frames = read_all(file, 0);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].rc, SMP4FD_ERR);
}

// A "trun" of 0x0FFFFFFF samples without per-sample fields in a tiny file
// allocates nothing for them (the samples then run past the media data).
TEST(FragBuilt, HugeCountWithoutFieldsAllocatesNothing) {
    V file = built_fragment(4, true, {}, {});
    size_t at = 0;
    for (int seen = 0; at + 4 <= file.size(); ++at)
        if (std::memcmp(&file[at], "trun", 4) == 0 && ++seen == 2) break;
    ASSERT_LT(at + 12, file.size());
    const uint8_t patch[8] = {0, 0, 0, 1, 0x0F, 0xFF, 0xFF, 0xFF};  // flags: data offset only; count
    std::memcpy(&file[at + 4], patch, 8);
    kt::AllocFaults faults;
    auto frames = read_all(file, 0);
    EXPECT_LT(faults.peak_bytes(), size_t(1) << 20);
    EXPECT_EQ(faults.live(), 0);
}

// A read that fails inside a sample: a plain sample is located again by the
// next call; a NAL-structured one the conversion could not finish is passed
// over (the file is past it). Either way no bytes of the wrong place or
// under the wrong sample are delivered.
TEST(FragBuilt, ReadFailureInsideASample) {
    const V v1 = {0, 0, 0, 2, 0x65, 1}, v2 = {0, 0, 0, 2, 0x41, 2};
    const Bytes subs = Bytes().be16(1).be16(6).be32(0);
    V file = built_fragment(4, true, {v1, v2}, {subs, subs});
    const size_t data = find(file, "mdat", {}) + 4;  // 3 audio samples of 7 bytes, then the video ones
    ASSERT_NE(data, 4u);
    for (uint8_t i = 0; i < 21; ++i) file[data + i] = i;
    struct Case {
        uint32_t track;
        int64_t short_read_at;
        std::vector<std::pair<int32_t, V>> want;  // rc and the frame's last bytes
    } cases[] = {
        {1, int64_t(data) + 3, {{-1, {}}, {0, {0, 1, 2, 3, 4, 5, 6}}, {0, {7, 8, 9, 10, 11, 12, 13}},
                                {0, {14, 15, 16, 17, 18, 19, 20}}}},
        {0, int64_t(data) + 21 + 5, {{-6, {}}, {0, {0, 0, 0, 1, 0x41, 2}}}},
    };
    for (const Case &c : cases) {
        kt::MemIo mem(file);
        smp4fd_info info;
        int32_t err;
        void *f = smp4fd_create(mem.io(), nullptr, &info, &err);
        ASSERT_NE(f, nullptr) << err;
        void *s = smp4fds_open(f, int32_t(c.track), &err);
        ASSERT_NE(s, nullptr) << err;
        mem.short_read_at = c.short_read_at;
        std::vector<uint8_t> buf(4096);
        size_t k = 0;
        for (; k < 10; ++k) {
            uint32_t size = 0;
            int64_t t, e;
            int32_t rc = smp4fds_get_frm(s, buf.data(), uint32_t(buf.size()), &size, &t, &e);
            if (rc == 1) break;
            ASSERT_LT(k, c.want.size()) << c.track;
            EXPECT_EQ(rc, c.want[k].first) << c.track << " " << k;
            const V &tail = c.want[k].second;
            if (rc == 0 && size >= tail.size()) {
                EXPECT_EQ(V(buf.begin() + size - tail.size(), buf.begin() + size), tail) << c.track << " " << k;
            }
        }
        EXPECT_EQ(k, c.want.size()) << c.track;
        smp4fds_close(s);
        smp4fd_delete(f);
    }
}

// An audio "trun" of 0x0FFFFFFF samples that take the defaults (20 ms each)
// and a "tfra" entry for its fragment: the duration is the end of that run,
// and a seek deep into it passes over the samples before the target without
// visiting each of them.
TEST(FragBuilt, SeekIntoAHugeRunOfDefaultSamples) {
    V v1 = {0, 0, 0, 2, 0x65, 1};
    V file = built_fragment(4, true, {v1}, {Bytes().be16(1).be16(6).be32(0)});
    size_t atrun = find(file, "trun", {0, 0, 0, 1}), moof = find(file, "moof", {}) - 4;
    ASSERT_NE(atrun, 0u);
    put_be(file, atrun + 8, 4, 0x0FFFFFFF);
    Bytes tfra = ffull("tfra", 0, Bytes().be32(2).be32(0).be32(1).be32(0).be32(uint32_t(moof)).u8(1).u8(1).u8(1));
    const V mfra = fbox("mfra", tfra).vec();
    file.insert(file.end(), mfra.begin(), mfra.end());
    kt::MemIo mem(file);
    smp4fd_info info;
    int32_t err;
    const auto begin = std::chrono::steady_clock::now();
    void *f = smp4fd_create(mem.io(), nullptr, &info, &err);
    ASSERT_NE(f, nullptr) << err;
    EXPECT_EQ(info.duration, uint64_t(0x0FFFFFFF) * 200000);
    void *s = smp4fds_open(f, 1, &err);
    ASSERT_NE(s, nullptr) << err;
    for (uint64_t want : {uint64_t(50000000000000), uint64_t(40000000000123)}) {
        uint64_t out = 0;
        EXPECT_EQ(smp4fds_seek(s, &want, &out, 0), 0);
        EXPECT_EQ(out, want / 200000 * 200000);  // the sample that holds the time
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_LT(seconds, 2.0);
    smp4fds_close(s);
    smp4fd_delete(f);
}

// The frame header: value, IV size, IV, key ID, then the subsample map with
// each clear count grown by 4 - NAL length size per NAL unit in it.
TEST(FragBuilt, EncryptionHeaderAndSubsamples) {
    struct Case {
        uint32_t nal;
        V sample;
        Bytes subs;  // senc: count, then {clear, protected}
        std::vector<std::pair<uint16_t, uint32_t>> want;
        V data;
    } cases[] = {
        // 4-byte lengths: clear counts unchanged.
        {4, {0, 0, 0, 3, 0x65, 9, 9}, Bytes().be16(1).be16(5).be32(2), {{5, 2}}, {0, 0, 0, 1, 0x65, 9, 9}},
        // 2-byte lengths, two NAL units, each prefix in a clear range: +2 each.
        {2, {0, 2, 0x65, 7, 0, 3, 0x41, 8, 8}, Bytes().be16(2).be16(3).be32(1).be16(3).be32(2),
         {{5, 1}, {5, 2}}, {0, 0, 0, 1, 0x65, 7, 0, 0, 0, 1, 0x41, 8, 8}},
    };
    for (const Case &c : cases) {
        V file = built_fragment(c.nal, true, {c.sample}, {c.subs});
        auto frames = read_all(file, 0);
        ASSERT_EQ(frames.size(), 1u) << c.nal;
        ASSERT_EQ(frames[0].rc, 0) << c.nal;
        const V &b = frames[0].bytes;
        ASSERT_GE(b.size(), 32u);
        EXPECT_EQ(V(b.begin(), b.begin() + 4), (V{0, 0, 1, 8})) << c.nal;
        EXPECT_EQ(V(b.begin() + 4, b.begin() + 12), (V{0, 0, 0, 0, 0, 0, 0, 1})) << c.nal;
        EXPECT_EQ(b[12], 0xA1);
        EXPECT_EQ(b[27], 0xB0);
        uint32_t n;
        std::memcpy(&n, &b[28], 4);
        ASSERT_EQ(n, c.want.size());
        for (uint32_t i = 0; i < n; ++i) {
            uint16_t clear;
            uint32_t prot;
            std::memcpy(&clear, &b[32 + 6 * i], 2);
            std::memcpy(&prot, &b[34 + 6 * i], 4);
            EXPECT_EQ(clear, c.want[i].first) << c.nal << " " << i;
            EXPECT_EQ(prot, c.want[i].second) << c.nal << " " << i;
        }
        EXPECT_EQ(V(b.begin() + 32 + 6 * n, b.end()), c.data) << c.nal;
    }
}

// ---- seeking ---------------------------------------------------------------------

struct SeekCase {
    const char *file;
    uint32_t track;
    uint64_t time;
    int32_t mode;
    int32_t rc;
    uint64_t reached;
    size_t sample;  // the frame read next
    int read = 3;   // frames read before the seek; -1: all of them
};

// The second fragment starts with sample 25, at 13098 ticks of 12800 (the
// first sample lasts 810 ticks): 10232812 in 100 ns, what "tfra" says.
constexpr uint64_t kSecond = 10232812;

TEST(FragSeek, TfraAndSidx) {
    const SeekCase cases[] = {
        {"dash.mp4", 0, 15000000, 0, 0, kSecond, 25},
        {"dash.mp4", 0, 5000000, 1, 0, kSecond, 25},
        {"dash.mp4", 0, kSecond, 0, 0, kSecond, 25},
        {"dash.mp4", 0, 10000000, 0, 0, 0, 0},  // before the second fragment
        {"dash.mp4", 0, 15000000, 1, -3, 0, 0},  // beyond the last entry
        {"dash.mp4", 0, 0, 0, 0, 0, 0},
        {"dash.mp4", 0, 0, 1, 0, 0, 0},  // time 0 restarts in every mode
        {"dash.mp4", 0, 0, 3, 0, 0, 0},
        {"dash.mp4", 0, 15000000, 3, -2, 0, 0},  // nearest needs a sync table
        {"dash.mp4", 1, 15000000, 0, 0, 14860770, 64},  // audio: on to the sample that holds the time
        // "sidx" (no "mfra" in this file): subsegments of 1 s.
        {"sidx.mp4", 0, 15000000, 0, 0, 10000000, 25},
        {"sidx.mp4", 0, 3000000, 1, 0, 10000000, 25},
        {"sidx.mp4", 0, 19000000, 1, -3, 0, 0},
        // A "sidx" per track before each fragment: reading the fragments
        // meets them again, and the audio track's follow the video one's.
        // The index keeps the three video subsegments (0, 1.1280273 s,
        // 2.1280273 s: 11551 and 21791 ticks of 10240, the decode times of
        // their first frames, not a tick less from a round trip through
        // 100 ns) whatever was read before.
        {"segsidx.mp4", 0, 15000000, 0, 0, 11280273, 5, -1},
        {"segsidx.mp4", 0, 5000000, 1, 0, 11280273, 5, -1},
        {"segsidx.mp4", 0, 25000000, 1, -3, 0, 0, -1},
        {"segsidx.mp4", 0, 29000000, 0, 0, 21280273, 10, -1},
        {"segsidx.mp4", 0, 25000000, 1, -3, 0, 0, 0},
        // Past the known subsegments the next box is the audio "sidx": not
        // this track's index.
        {"segsidx.mp4", 0, 32000000, 0, 0, 21280273, 10, 0},
        {"segsidx.mp4", 0, 31279296, 1, -3, 0, 0, 0},
        // Samples in the tables, then in fragments (the first at 1.0232812 s,
        // a key frame): nearest from the tables' last key frame (0) is the
        // fragments' first when that is closer; a track without a sync
        // table goes back, as in its tables, wherever the time lies.
        {"moov_frag.mp4", 0, 8136221, 3, 0, 10232812, 25},
        {"moov_frag.mp4", 0, 4000000, 3, 0, 0, 0},
        {"moov_frag.mp4", 1, 19209235, 3, 0, 19040362, 82},
        {"moov_frag.mp4", 1, 5488352, 3, 0, 5340589, 23},
    };
    std::map<std::string, kt::Probe> probes;
    std::vector<uint8_t> buf(1 << 20);
    for (const SeekCase &c : cases) {
        File f(c.file);
        ASSERT_NE(f.file, nullptr) << c.file;
        int32_t err;
        void *s = smp4fds_open(f.file, int32_t(c.track), &err);
        ASSERT_NE(s, nullptr);
        // Read a few frames first so the seek does not start at the beginning.
        uint32_t size;
        int64_t t, e;
        for (int i = 0; i < (c.read < 0 ? 1000 : c.read); ++i)
            if (smp4fds_get_frm(s, buf.data(), uint32_t(buf.size()), &size, &t, &e) == 1) break;
        uint64_t reached = 99;
        int32_t rc = smp4fds_seek(s, &c.time, &reached, c.mode);
        EXPECT_EQ(rc, c.rc) << c.file << " " << c.time << " mode " << c.mode;
        if (rc == -3) {  // the stream is at its end until a seek restarts it
            EXPECT_EQ(smp4fds_get_frm(s, buf.data(), uint32_t(buf.size()), &size, &t, &e), 1) << c.file << " " << c.time;
            const uint64_t zero = 0;
            EXPECT_EQ(smp4fds_seek(s, &zero, &reached, 2), 0);
            EXPECT_EQ(smp4fds_get_frm(s, buf.data(), uint32_t(buf.size()), &size, &t, &e), 0);
            EXPECT_EQ(t, 0);
        }
        if (rc == 0) {
            EXPECT_EQ(reached, c.reached) << c.file << " " << c.time << " mode " << c.mode;
            ASSERT_EQ(smp4fds_get_frm(s, buf.data(), uint32_t(buf.size()), &size, &t, &e), 0);
            EXPECT_EQ(uint64_t(t), c.reached);
            kt::Probe &p = probes[c.file];
            if (p.packets.empty()) p = kt::read_probe("frag/" + std::string(c.file) + ".probe");
            ASSERT_TRUE(p.ok()) << p.error;
            V frame = c.track == 0 ? kt::length_prefixed(buf.data(), size) : V(buf.begin(), buf.begin() + size);
            EXPECT_EQ(tool::md5_hex(frame.data(), frame.size()), p.streams[int(c.track)].packets.at(c.sample).md5)
                << c.file << " " << c.time;
        }
        smp4fds_close(s);
    }
}

// A seek lands on a frame with the times a read from the start gives it:
// "tfra" holds the presentation time of its sample, which with B-frames
// is later than the decode time frames carry by the sample's composition
// offset. After every seek the next frames are a stretch of the frames of
// the whole read (time, end, bytes), from a key frame on, also where the
// "tfra" lists every fragment, key frame or not (every_frame.mp4: ffmpeg
// fragmenting each frame), and through "sidx", whose subsegment starts
// are the decode times of their first samples to the tick; sound goes on
// to the sample that holds the time. In empty_runs.mp4 (frag_bframes.mp4
// with a run of no samples before each run) the entries name the end of an
// empty run: the sample meant is the next run's first.
TEST(FragSeek, FramesAfterASeekKeepTheirTimes) {
    struct Got {
        int64_t time, end;
        std::string md5;
        bool operator==(const Got &o) const { return time == o.time && end == o.end && md5 == o.md5; }
    };
    V buf(1 << 20);
    auto next = [&](void *s, Got *g) {
        uint32_t size;
        int32_t rc = smp4fds_get_frm(s, buf.data(), uint32_t(buf.size()), &size, &g->time, &g->end);
        if (rc == 0) g->md5 = tool::md5_hex(buf.data(), size);
        return rc;
    };
    for (const char *name :
         {"frag_bframes.mp4", "dash.mp4", "moov_frag.mp4", "smooth.ismv", "every_frame.mp4", "segsidx.mp4",
          "empty_runs.mp4"}) {
        File f(name);
        ASSERT_NE(f.file, nullptr) << name;
        for (uint32_t track = 0; track < f.info.stream_count; ++track) {
            SCOPED_TRACE(std::string(name) + " track " + std::to_string(track));
            int32_t err;
            void *s = smp4fds_open(f.file, int32_t(track), &err);
            ASSERT_NE(s, nullptr) << name;
            std::vector<Got> all;
            std::vector<bool> key;
            for (Got g; next(s, &g) == 0;) {
                all.push_back(g);
                int32_t k = 0;
                ASSERT_EQ(smp4fds_get_key(s, &k), 0);
                key.push_back(k != 0);
            }
            ASSERT_GT(all.size(), 10u) << name;
            const int64_t last = all.back().time;
            for (int32_t mode : {0, 1}) {
                for (int i = 1; i < 10; ++i) {
                    const uint64_t target = uint64_t(last) * uint64_t(i) / 10;
                    uint64_t reached = 0;
                    const int32_t rc = smp4fds_seek(s, &target, &reached, mode);
                    if (rc == -3 && mode == 1) continue;  // forward past the last key frame
                    ASSERT_EQ(rc, 0) << name << " " << target << " mode " << mode;
                    Got g;
                    ASSERT_EQ(next(s, &g), 0);
                    EXPECT_EQ(uint64_t(g.time), reached) << name << " " << target;
                    auto at = std::find(all.begin(), all.end(), g);
                    ASSERT_NE(at, all.end()) << name << " " << target << " mode " << mode << ": time " << g.time;
                    size_t k = size_t(at - all.begin());
                    EXPECT_TRUE(key[k]) << name << " " << target;
                    if (f.info.stream_type[track] == SMP4FD_AUDIO && mode == 0) {
                        EXPECT_LE(uint64_t(g.time), target);
                        EXPECT_GT(uint64_t(g.end), target);
                    }
                    for (int n = 1; n < 5 && k + size_t(n) < all.size(); ++n) {
                        ASSERT_EQ(next(s, &g), 0);
                        EXPECT_TRUE(g == all[k + size_t(n)]) << name << " " << target << " frame " << k + size_t(n);
                    }
                }
            }
            smp4fds_close(s);
        }
    }
}

// A "tfra" of a thousand entries that all name a fragment without a key
// frame (every_frame.mp4's second): a seek gives up after a bounded number
// of fragment reads instead of reading one per entry.
TEST(FragSeek, TfraWithoutKeyFramesIsABoundedSearch) {
    V file = kt::read_data_file("frag/every_frame.mp4");
    const std::vector<size_t> mfra = boxes_of(file, "mfra"), moofs = boxes_of(file, "moof");
    ASSERT_EQ(mfra.size(), 1u);
    ASSERT_GT(moofs.size(), 2u);
    file.resize(mfra[0]);
    Bytes entries;
    for (uint32_t i = 0; i < 1000; ++i) entries.be64(i).be64(moofs[1]).u8(1).u8(1).u8(1);
    const Bytes tfra = ffull("tfra", 0, Bytes().be32(1).be32(0).be32(1000).raw(entries), 1);
    const Bytes mfro = ffull("mfro", 0, Bytes().be32(uint32_t(8 + tfra.vec().size() + 16)));
    const V tail = fbox("mfra", Bytes().raw(tfra).raw(mfro)).vec();
    file.insert(file.end(), tail.begin(), tail.end());
    kt::MemIo mem(file);
    smp4fd_info info{};
    int32_t err = 0;
    void *f = smp4fd_create(mem.io(), nullptr, &info, &err);
    ASSERT_NE(f, nullptr) << err;
    void *s = smp4fds_open(f, 0, &err);
    ASSERT_NE(s, nullptr) << err;
    const uint64_t target = 1500000;  // every entry (times 0 to 999 of 10240) lies before it
    uint64_t reached = 0;
    mem.clear_log();
    EXPECT_EQ(smp4fds_seek(s, &target, &reached, 0), -3);
    EXPECT_LT(mem.calls.size(), 12000u);  // about 8500: 256 fragment reads, not 1000
    smp4fds_close(s);
    smp4fd_delete(f);
}

// Many "sidx" boxes (one per fragment in long DASH files): the index grows
// by doubling, so opening costs a few allocations, not one per box with a
// copy of everything before it. 4000 boxes of one reference without a SAP
// and of no duration go in front of the fixture's own: its seeks stay.
TEST(FragSeek, ManySidxBoxes) {
    V file = kt::read_data_file("frag/segsidx.mp4");
    size_t at = 0;
    while (at + 8 <= file.size() && std::memcmp(&file[at + 4], "sidx", 4) != 0)
        at += (size_t(file[at]) << 24 | size_t(file[at + 1]) << 16 | size_t(file[at + 2]) << 8 | file[at + 3]);
    ASSERT_LT(at + 8, file.size());
    Bytes many;
    for (int i = 0; i < 4000; ++i)
        many.raw(ffull("sidx", 0, Bytes().be32(1).be32(10240).be32(0).be32(0).be16(0).be16(1).be32(0).be32(0).be32(0)));
    const V extra = many.vec();
    V big(file.begin(), file.begin() + std::ptrdiff_t(at));
    big.insert(big.end(), extra.begin(), extra.end());
    big.insert(big.end(), file.begin() + std::ptrdiff_t(at), file.end());
    kt::MemIo mem(big);
    smp4fd_info info;
    int32_t err;
    kt::AllocFaults counting;  // alive until everything is freed
    void *f = smp4fd_create(mem.io(), nullptr, &info, &err);
    ASSERT_NE(f, nullptr) << err;
    EXPECT_LT(counting.allocations(), 100);
    void *s = smp4fds_open(f, 0, &err);
    ASSERT_NE(s, nullptr) << err;
    for (auto [time, mode, reached] : {std::tuple<uint64_t, int32_t, uint64_t>{15000000, 0, 11280273},
                                       {5000000, 1, 11280273}, {29000000, 0, 21280273}}) {
        uint64_t out = 0;
        EXPECT_EQ(smp4fds_seek(s, &time, &out, mode), 0) << time;
        EXPECT_EQ(out, reached) << time;
    }
    smp4fds_close(s);
    smp4fd_delete(f);
    EXPECT_EQ(counting.live(), 0);
}

// A segment index whose first offset would put its references past 2^64
// (a version-1 box before the fixture's own) is passed over, at creation
// and while reading: every frame and the seeks through the real index stay.
TEST(FragSeek, SidxFirstOffsetPastTheTopIsPassedOver) {
    V file = kt::read_data_file("frag/segsidx.mp4");
    size_t at = 0;
    while (at + 8 <= file.size() && std::memcmp(&file[at + 4], "sidx", 4) != 0)
        at += (size_t(file[at]) << 24 | size_t(file[at + 1]) << 16 | size_t(file[at + 2]) << 8 | file[at + 3]);
    ASSERT_LT(at + 8, file.size());
    const V bad = ffull("sidx", 0,
                        Bytes().be32(1).be32(10240).be64(0).be64(0xFFFFFFFFFFFFFFF0ull).be16(0).be16(1).be32(100)
                            .be32(10240).be32(0x90000000),
                        1)
                      .vec();
    V patched(file.begin(), file.begin() + std::ptrdiff_t(at));
    patched.insert(patched.end(), bad.begin(), bad.end());
    patched.insert(patched.end(), file.begin() + std::ptrdiff_t(at), file.end());
    auto view = [](const V &bytes) {
        kt::MemIo mem(bytes);
        smp4fd_info info;
        int32_t err;
        void *f = smp4fd_create(mem.io(), nullptr, &info, &err);
        std::vector<int64_t> out;
        if (!f) return out;
        void *s = smp4fds_open(f, 0, &err);
        std::vector<uint8_t> buf(1 << 20);
        for (int32_t rc = 0; s && rc == 0;) {
            uint32_t size;
            int64_t time, end;
            rc = smp4fds_get_frm(s, buf.data(), uint32_t(buf.size()), &size, &time, &end);
            out.push_back(rc == 0 ? time : -100 - rc);
        }
        for (uint64_t time : {uint64_t(15000000), uint64_t(29000000)}) {
            uint64_t reached = 0;
            out.push_back(s ? smp4fds_seek(s, &time, &reached, 0) : -99);
            out.push_back(int64_t(reached));
        }
        smp4fds_close(s);
        smp4fd_delete(f);
        return out;
    };
    std::vector<int64_t> want = view(file), got = view(patched);
    ASSERT_GT(want.size(), 10u);
    EXPECT_EQ(got, want);
}

// An allocation that fails while fragments are read ("trun" samples, the
// "senc" entries and subsample maps, the boxes' bodies) is an error the
// caller sees: the open fails with the memory code, or a read returns it
// and the next read goes on from the same fragment. Never a stream that
// ends early as if the file had no more fragments.
TEST(FragBuilt, AllocationFailureWhileReadingIsReported) {
    struct Run {
        std::vector<std::pair<int32_t, uint32_t>> frames;  // rc, size
        bool memory = false;
    };
    auto read_frames = [](void *f, uint32_t track, Run *run) {
        int32_t err = 0;
        void *s = smp4fds_open(f, int32_t(track), &err);
        if (!s) {
            EXPECT_EQ(err, -5);
            run->memory = true;
            return;
        }
        std::vector<uint8_t> buf(1 << 16);
        for (int i = 0; i < 10000; ++i) {
            uint32_t size = 0;
            int64_t t, e;
            int32_t rc = smp4fds_get_frm(s, buf.data(), uint32_t(buf.size()), &size, &t, &e);
            if (rc == 1) break;
            if (rc == -5) {
                run->memory = true;
                continue;  // the same fragment is read again
            }
            run->frames.push_back({rc, size});
        }
        smp4fds_close(s);
    };
    const Bytes subs = Bytes().be16(1).be16(6).be32(0);
    const V built = built_fragment(4, true, {{0, 0, 0, 2, 0x65, 1}, {0, 0, 0, 2, 0x41, 2}}, {subs, subs});
    const V dash = kt::read_data_file("frag/dash.mp4");
    for (const auto &[file, which] : {std::pair<const V *, uint32_t>{&built, 0}, {&dash, 0}, {&dash, 1}}) {
        const uint32_t track = which;  // captured by the lambdas below
        kt::MemIo mem(*file);
        smp4fd_info info;
        int32_t err = 0;
        void *f = smp4fd_create(mem.io(), nullptr, &info, &err);
        ASSERT_NE(f, nullptr) << err;
        Run clean;
        read_frames(f, track, &clean);
        ASSERT_FALSE(clean.memory);
        ASSERT_GT(clean.frames.size(), 1u);
        int reported = 0;
        kt::for_each_alloc_failure(
            [&] {
                Run run;
                read_frames(f, track, &run);
                if (run.memory) ++reported;
                // Every frame of the clean run, in order; nothing when the
                // open failed.
                if (!run.frames.empty() || !run.memory) {
                    EXPECT_EQ(run.frames, clean.frames) << track;
                }
            },
            [&](int k, const kt::AllocFaults &faults) { EXPECT_EQ(faults.live(), 0) << "failing allocation " << k; });
        EXPECT_GT(reported, 3);
        // A seek that must read a fragment it cannot hold says so.
        auto seek_once = [&](uint64_t *out) {
            int32_t e = 0;
            void *s = smp4fds_open(f, int32_t(track), &e);
            if (!s) return e;
            uint64_t target = 15000000;
            int32_t rc = smp4fds_seek(s, &target, out, 0);
            smp4fds_close(s);
            return rc;
        };
        uint64_t clean_time = 0;
        const int32_t clean_rc = seek_once(&clean_time);
        kt::for_each_alloc_failure(
            [&] {
                uint64_t out = 0;
                int32_t rc = seek_once(&out);
                if (rc != -5) {
                    EXPECT_EQ(rc, clean_rc) << track;
                    EXPECT_EQ(out, clean_time) << track;
                }
            },
            [&](int k, const kt::AllocFaults &faults) { EXPECT_EQ(faults.live(), 0) << "failing allocation " << k; });
        smp4fd_delete(f);
        EXPECT_EQ(mem.open_handles(), 0);
    }
}

}  // namespace

namespace {

// Every frame of every track of `mem`'s file (a frame's bytes, or an empty
// entry for a failure), with the code that ended each track; the create
// code alone when the file does not open.
struct TrackRead {
    std::vector<V> frames;
    int32_t end = 1;
};

std::vector<TrackRead> read_tracks(kt::MemIo &mem, int32_t *create_err) {
    smp4fd_info info{};
    std::vector<TrackRead> out;
    void *f = smp4fd_create(mem.io(), nullptr, &info, create_err);
    if (!f) return out;
    std::vector<uint8_t> buf(1 << 20);
    for (uint32_t t = 0; t < info.stream_count; ++t) {
        TrackRead r;
        int32_t err = 0;
        void *s = smp4fds_open(f, int32_t(t), &err);
        if (!s) {
            r.end = err;
            out.push_back(r);
            continue;
        }
        for (int k = 0; k < 2000; ++k) {
            uint32_t size = 0;
            int64_t t0, t1;
            int32_t rc = smp4fds_get_frm(s, buf.data(), uint32_t(buf.size()), &size, &t0, &t1);
            if (rc != 0) {
                r.end = rc;
                break;
            }
            r.frames.emplace_back(buf.begin(), buf.begin() + size);
        }
        smp4fds_close(s);
        out.push_back(r);
    }
    smp4fd_delete(f);
    return out;
}

}  // namespace

// A read callback that fails part-way (in the creation walk, the walk to
// the next "moof", a fragment's media data, the change from the tables to
// the fragments, the segment index walk) is a failure the caller sees:
// create fails, or each track gives the intact file's frames up to the
// failure and then -6, never the end code with fewer frames.
TEST(FragFaults, FailingReadIsNeverTheEnd) {
    struct Case {
        const char *file;
        int64_t fail_at;  // < 0: from the end of the file
    } cases[] = {
        {"iso5.mp4", 1466},       // the first fragment's walk
        {"segsidx.mp4", 1487},    // past the segment index, before the first "moof"
        {"dash.mp4", -19211},     // half-way: between fragments
        {"multi_trun.mp4", -19217},
        {"f4v_base.mp4", -12769},  // media data before its "moof"
        {"moov_frag.mp4", -19455},  // the fragments after the tables' samples
        {"piff.mp4", -100},       // the last fragment's data
        {"omit_base.mp4", -3000},  // a traf's base from the traf before it
        {"sidx.mp4", 600},        // inside "moov": create fails
    };
    for (const Case &c : cases) {
        const V bytes = kt::read_data_file(std::string("frag/") + c.file);
        kt::MemIo intact_mem(bytes);
        int32_t err = 0;
        const std::vector<TrackRead> intact = read_tracks(intact_mem, &err);
        ASSERT_FALSE(intact.empty()) << c.file;
        kt::MemIo mem(bytes);
        mem.fail_read_at = c.fail_at >= 0 ? c.fail_at : int64_t(bytes.size()) + c.fail_at;
        err = 0;
        const std::vector<TrackRead> got = read_tracks(mem, &err);
        if (got.empty()) {
            EXPECT_NE(err, 0) << c.file;
            continue;
        }
        ASSERT_EQ(got.size(), intact.size()) << c.file;
        bool any_short = false;
        for (size_t t = 0; t < got.size(); ++t) {
            const TrackRead &g = got[t], &w = intact[t];
            ASSERT_LE(g.frames.size(), w.frames.size()) << c.file << " track " << t;
            for (size_t k = 0; k < g.frames.size(); ++k) EXPECT_EQ(g.frames[k], w.frames[k]) << c.file << " " << t << " " << k;
            if (g.frames.size() < w.frames.size()) {
                any_short = true;
                EXPECT_EQ(g.end, SMP4FD_ERR_OPEN) << c.file << " track " << t << " after " << g.frames.size();
            }
        }
        EXPECT_TRUE(any_short) << c.file << ": the failure was never met";
    }
}

// Seeking through "tfra" and "sidx" when the fragment (or further index)
// cannot be read: the seek fails, it does not land on a wrong fragment.
TEST(FragFaults, FailingReadFailsTheSeek) {
    for (const char *name : {"sidx.mp4", "dash.mp4", "smooth.ismv"}) {
        const V bytes = kt::read_data_file(std::string("frag/") + name);
        kt::MemIo mem(bytes);
        smp4fd_info info{};
        int32_t err = 0;
        void *f = smp4fd_create(mem.io(), nullptr, &info, &err);
        ASSERT_NE(f, nullptr) << name << " " << err;
        void *s = smp4fds_open(f, 0, &err);
        ASSERT_NE(s, nullptr) << name << " " << err;
        mem.fail_read_at = int64_t(bytes.size()) / 3;
        uint64_t target = info.duration * 3 / 4, reached = 0;
        EXPECT_EQ(smp4fds_seek(s, &target, &reached, 0), SMP4FD_ERR) << name;
        smp4fds_close(s);
        smp4fd_delete(f);
    }
}

// The sample count of each track: the tables' and every fragment's
// samples (the prober's packets), for a file with both, a fragmented one,
// one with several runs per traf and a plain one, from the family and the
// door; a failing read while create counts fails it.
TEST(FragLayouts, FrameCountCoversTablesAndFragments) {
    for (const char *name : {"frag/moov_frag.mp4", "frag/dash.mp4", "frag/multi_trun.mp4", "frag/piff.mp4",
                             "mp4/h264_aac.mp4"}) {
        const kt::Probe probe = kt::read_probe(std::string(name) + ".probe");
        ASSERT_TRUE(probe.ok()) << name << probe.error;
        kt::MemIo mem(kt::read_data_file(name));
        smp4fd_info info{};
        int32_t err = 0;
        void *f = smp4fd_create(mem.io(), nullptr, &info, &err);
        ASSERT_NE(f, nullptr) << name << " " << err;
        for (uint32_t t = 0; t < info.stream_count; ++t) {
            uint64_t n = 0;
            EXPECT_EQ(smp4fd_get_frame_count(f, int32_t(t), &n), 0) << name;
            EXPECT_EQ(n, probe.streams.at(int(t)).packets.size()) << name << " track " << t;
        }
        // The door gives the same counts, fragments or not.
        keloff_file *door = keloff_open_io(mem.io(), KELOFF_FORMAT_MP4, &err);
        ASSERT_NE(door, nullptr) << name << " " << err;
        for (uint32_t t = 0; t < info.stream_count; ++t) {
            keloff_stream st;
            ASSERT_EQ(keloff_stream_info(door, t, &st), KELOFF_OK);
            EXPECT_EQ(st.frame_count, int64_t(probe.streams.at(int(t)).packets.size())) << name << " track " << t;
        }
        keloff_close(door);
        uint64_t n = 7;
        EXPECT_EQ(smp4fd_get_frame_count(f, int32_t(info.stream_count), &n), SMP4FD_ERR);
        EXPECT_EQ(smp4fd_get_frame_count(f, 0, nullptr), SMP4FD_ERR);
        smp4fd_delete(f);
        // Create counts the fragments as its walk passes them: a read that
        // fails there fails it.
        mem.fail_read_at = int64_t(mem.data.size()) / 2;
        if (info.fragment_kind) {
            EXPECT_EQ(smp4fd_create(mem.io(), nullptr, &info, &err), nullptr) << name;
            EXPECT_EQ(err, SMP4FD_ERR_WALK) << name;
        }
    }
}

// The counts come from the walk of create, which reads each fragment
// header once; asking for them reads nothing. A walk that stopped before
// the end (here after 8192 unknown boxes between two fragments) leaves the
// fragments to a count of their own, which finds them all.
TEST(FragLayouts, FrameCountsFromTheCreateWalk) {
    const V whole = kt::read_data_file("frag/dash.mp4");
    const kt::Probe probe = kt::read_probe("frag/dash.mp4.probe");
    ASSERT_TRUE(probe.ok()) << probe.error;
    V stopped = whole;
    const char *moof = "moof";
    const auto first = std::search(stopped.begin(), stopped.end(), moof, moof + 4);
    const auto second = std::search(first + 4, stopped.end(), moof, moof + 4);
    ASSERT_NE(second, stopped.end());
    const uint8_t junk[] = {0, 0, 0, 8, 'j', 'u', 'n', 'k'};
    V boxes;
    for (int i = 0; i < 9000; ++i) boxes.insert(boxes.end(), junk, junk + 8);
    stopped.insert(second - 4, boxes.begin(), boxes.end());
    for (const V *bytes : std::vector<const V *>{&whole, &stopped}) {
        kt::MemIo mem(*bytes);
        smp4fd_info info{};
        int32_t err = 0;
        void *f = smp4fd_create(mem.io(), nullptr, &info, &err);
        ASSERT_NE(f, nullptr) << err;
        mem.clear_log();
        for (uint32_t t = 0; t < info.stream_count; ++t) {
            uint64_t n = 0;
            EXPECT_EQ(smp4fd_get_frame_count(f, int32_t(t), &n), 0);
            EXPECT_EQ(n, probe.streams.at(int(t)).packets.size()) << t;
        }
        if (bytes == &whole) {
            EXPECT_EQ(mem.calls.size(), 0u);
        }
        smp4fd_delete(f);
    }
}

// Key flags of frames in fragments (sample flags per sample, of a run's
// first sample, the traf's and the track's defaults; "sdtp" numbered
// across the traf's runs, which alone tells them in sdtp_runs.mp4, made by
// ../data/mp4/layouts.py): every frame's flag
// is the prober's, in fragmented files and after the tables of a file with
// both; before a frame is delivered, and after a seek, it cannot be told.
TEST(FragLayouts, KeyFlagsOfFragmentFramesMatchTheProber) {
    for (const char *name : {"dash.mp4", "piff.mp4", "smooth.ismv", "iso5.mp4", "multi_trun.mp4", "f4v_base.mp4",
                             "omit_base.mp4", "moov_frag.mp4", "frag_bframes.mp4", "sdtp_runs.mp4"}) {
        const kt::Probe probe = kt::read_probe(std::string("frag/") + name + ".probe");
        ASSERT_TRUE(probe.ok()) << name;
        kt::MemIo mem(kt::read_data_file(std::string("frag/") + name));
        smp4fd_info info{};
        int32_t err = 0;
        void *f = smp4fd_create(mem.io(), nullptr, &info, &err);
        ASSERT_NE(f, nullptr) << name;
        std::vector<uint8_t> buf(1 << 20);
        for (uint32_t t = 0; t < info.stream_count; ++t) {
            void *s = smp4fds_open(f, int32_t(t), &err);
            ASSERT_NE(s, nullptr) << name;
            int32_t key = 7;
            EXPECT_EQ(smp4fds_get_key(s, &key), SMP4FD_END) << name;
            const auto &packets = probe.streams.at(int(t)).packets;
            size_t k = 0;
            for (; k < packets.size(); ++k) {
                uint32_t size;
                int64_t t0, t1;
                if (smp4fds_get_frm(s, buf.data(), uint32_t(buf.size()), &size, &t0, &t1) != 0) break;
                ASSERT_EQ(smp4fds_get_key(s, &key), 0) << name << " " << t << " " << k;
                EXPECT_EQ(key != 0, packets[k].key()) << name << " track " << t << " frame " << k;
            }
            EXPECT_EQ(k, packets.size()) << name << " " << t;
            uint64_t zero = 0, out = 0;
            ASSERT_EQ(smp4fds_seek(s, &zero, &out, 0), 0) << name;
            EXPECT_EQ(smp4fds_get_key(s, &key), SMP4FD_END) << name;
            smp4fds_close(s);
        }
        smp4fd_delete(f);
    }
}
