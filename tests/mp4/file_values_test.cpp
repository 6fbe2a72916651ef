// Values from the file that do not fit the arithmetic done on them: a sync
// entry of 0, a sample-to-chunk first chunk of 0, a creation date before
// 1970, a segment index whose first offset passes 2^64, and frame times
// past a signed 64-bit 100-ns count (plain and fragmented).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "keloff_mp4.h"
#include "tests/mp4/mp4_fixture.h"
#include "tests/support/faults.h"
#include "tests/support/memio.h"

namespace {

using kt::Bytes;
using kt::Mp4File;
using kt::Mp4Track;
using V = std::vector<uint8_t>;

constexpr int64_t kFrame = 400000;  // 40 ms

struct Frame {
    int32_t rc;
    V data;
    int64_t time, end;
    bool operator==(const Frame &o) const { return rc == o.rc && data == o.data && time == o.time && end == o.end; }
};

struct Session {
    explicit Session(const V &bytes) : mem(bytes) {
        file = smp4fd_create(mem.io(), nullptr, &info, &err);
        if (file) stream = smp4fds_open(file, 0, &err);
    }
    ~Session() {
        smp4fds_close(stream);
        smp4fd_delete(file);
    }
    Frame next() {
        Frame f{};
        f.data.resize(1 << 18);
        uint32_t size = 0;
        f.rc = smp4fds_get_frm(stream, f.data.data(), uint32_t(f.data.size()), &size, &f.time, &f.end);
        f.data.resize(f.rc == 0 ? size : 0);
        return f;
    }
    // Frames until the end or an error (the error is the last one).
    std::vector<Frame> all(size_t limit = 100000) {
        std::vector<Frame> out;
        while (out.size() < limit) {
            out.push_back(next());
            if (out.back().rc != 0) break;
        }
        return out;
    }
    int32_t seek(int64_t time, int32_t mode, uint64_t *reached) {
        uint64_t t = uint64_t(time);
        *reached = ~uint64_t(0);
        return smp4fds_seek(stream, time < 0 ? nullptr : &t, reached, mode);
    }
    kt::MemIo mem;
    smp4fd_info info{};
    int32_t err = 0;
    void *file = nullptr, *stream = nullptr;
};

size_t find(const V &file, const char *type) {
    for (size_t i = 4; i + 4 <= file.size(); ++i)
        if (std::memcmp(&file[i], type, 4) == 0) return i - 4;  // the box start
    return 0;
}

void put_be(V &v, size_t at, int n, uint64_t value) {
    for (int i = n - 1; i >= 0; --i, value >>= 8) v[at + size_t(i)] = uint8_t(value);
}

// 90 AVC samples of 40 ms, an IDR every 30; sample i carries i in its last
// two bytes.
Mp4Track keyed(std::vector<uint32_t> stss) {
    Mp4Track t;
    t.entry_children = kt::avcc({{0x67, 1}}, {{0x68, 2}});
    for (uint32_t i = 0; i < 90; ++i)
        t.samples.push_back({0, 0, 0, 3, uint8_t(i % 30 == 0 ? 0x65 : 0x41), uint8_t(i), uint8_t(i >> 8)});
    t.stss = std::move(stss);
    t.samples_per_chunk = 7;
    return t;
}

V file_of(Mp4Track t) {
    Mp4File f;
    f.tracks.push_back(std::move(t));
    return f.build();
}

// Every seek mode at a few times, each followed by a read: what a player sees.
std::vector<std::string> seeks(Session &s) {
    std::vector<std::string> out;
    for (int64_t time : {int64_t(0), int64_t(15000000), 37 * kFrame, 70 * kFrame, int64_t(-1)}) {
        for (int32_t mode = 0; mode < 4; ++mode) {
            uint64_t reached;
            int32_t rc = s.seek(time, mode, &reached);
            Frame f = s.next();
            out.push_back(std::to_string(time) + "/" + std::to_string(mode) + ": " + std::to_string(rc) + " " +
                          std::to_string(int64_t(reached)) + " -> " + std::to_string(f.rc) + " " +
                          std::to_string(f.time));
        }
    }
    return out;
}

// A sync entry of 0 names no sample (the table is 1-based): it is left out,
// so the key-frame index, the seeks and the stepping are the intact file's.
TEST(Mp4FileValues, SyncEntryOfZeroIsLeftOut) {
    Session intact(file_of(keyed({1, 31, 61})));
    Session zero(file_of(keyed({0, 1, 31, 61})));
    ASSERT_NE(intact.stream, nullptr) << intact.err;
    ASSERT_NE(zero.stream, nullptr) << zero.err;
    keloff_idx want[3], got[4];
    uint32_t bytes = 0, count = 0;
    ASSERT_EQ(smp4fd_get_idx_table(intact.file, 0, want, sizeof want, &bytes, &count), 0);
    ASSERT_EQ(smp4fd_get_idx_table(zero.file, 0, got, sizeof got, &bytes, &count), 0);
    ASSERT_EQ(count, 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].frame, want[i].frame) << i;
        EXPECT_EQ(got[i].time, want[i].time) << i;
    }
    // 1.5 s in modes 0 and 3 reaches the key frame at 1.2 s.
    uint64_t reached;
    EXPECT_EQ(zero.seek(15000000, 0, &reached), 0);
    EXPECT_EQ(reached, uint64_t(30 * kFrame));
    EXPECT_EQ(seeks(zero), seeks(intact));
    // A table of nothing but zeros is a track without sync samples listed.
    Session only(file_of(keyed({0, 0})));
    ASSERT_NE(only.stream, nullptr) << only.err;
    EXPECT_EQ(smp4fd_get_idx_table(only.file, 0, nullptr, 0, &bytes, &count), -2);
}

// A first chunk of 0 in "stsc" is read as chunk 1: the frames and the seeks
// are those of the file that says 1.
TEST(Mp4FileValues, SampleToChunkFirstChunkOfZero) {
    Mp4Track t = keyed({1, 31, 61});
    t.chunk_pattern = {3, 2, 2, 5};
    Mp4Track z = t;
    z.override_box = [](const std::string &type, const Bytes &normal) {
        if (type != "stsc") return normal;
        V v = normal.vec();
        put_be(v, 16, 4, 0);  // the first entry's first chunk
        return Bytes().raw(v);
    };
    Session intact(file_of(t)), zero(file_of(z));
    ASSERT_NE(zero.stream, nullptr) << zero.err;
    std::vector<Frame> a = intact.all(), b = zero.all();
    ASSERT_EQ(a.size(), 91u);
    EXPECT_TRUE(a == b);
    EXPECT_EQ(seeks(zero), seeks(intact));
}

// A creation date before 1970 is a date like any other; it has no
// millisecond count since 1970 (0, as for no date).
TEST(Mp4FileValues, CreationDateBefore1970) {
    V file = file_of(keyed({1}));
    size_t mvhd = find(file, "mvhd");
    ASSERT_NE(mvhd, 0u);
    put_be(file, mvhd + 12, 4, 2082844800u - 165u * 86400);  // 1969-07-20
    Session s(file);
    ASSERT_NE(s.file, nullptr) << s.err;
    ASSERT_NE(s.info.tags, nullptr);
    const keloff_text &date = s.info.tags->text[8];
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(date.bytes), date.length), "1969 07 20");
    smp4fd_qortag q;
    ASSERT_EQ(smp4fd_get_info_qortag(s.file, &q), 0);
    EXPECT_EQ(q.creation_ms, 0u);
    char out[32];
    smp4f_conv_date(5, out);
    EXPECT_STREQ(out, "1904 01 01");
    EXPECT_EQ(smp4f_conv_date_1970utc(5), 0u);
    EXPECT_EQ(smp4f_conv_date_1970utc(~uint64_t(0)), 0u);  // past 2^64 ms
}

// The movie header of a built file (moov after mdat, so the chunk offsets
// stay) as version 1 with this duration.
V with_v1_movie_duration(V file, uint64_t duration) {
    size_t mvhd = find(file, "mvhd"), moov = find(file, "moov");
    Bytes body = Bytes().be64(0).be64(0).be32(1000).be64(duration).be32(0x00010000).be16(0x0100).fill(10)
                     .be32(0x00010000).fill(12).be32(0x00010000).fill(12).be32(0x40000000).fill(24).be32(2);
    V box = kt::full_box("mvhd", 1, 0, body).vec();
    uint64_t old_size = uint64_t(file[mvhd]) << 24 | uint64_t(file[mvhd + 1]) << 16 | file[mvhd + 2] << 8 |
                        file[mvhd + 3];
    file.erase(file.begin() + std::ptrdiff_t(mvhd), file.begin() + std::ptrdiff_t(mvhd + old_size));
    file.insert(file.begin() + std::ptrdiff_t(mvhd), box.begin(), box.end());
    uint64_t moov_size = uint64_t(file[moov]) << 24 | uint64_t(file[moov + 1]) << 16 | file[moov + 2] << 8 |
                         file[moov + 3];
    put_be(file, moov, 4, moov_size + box.size() - old_size);
    return file;
}

// "stts" deltas of 0 take their durations from the movie's (~1.8 * 10^19
// in 100 ns here, saturated): the decode times run past what a signed
// 64-bit time holds by the third sample, which the stream refuses with an
// error code from there on instead of delivering a wrapped time.
TEST(Mp4FileValues, FrameTimesPastSigned64BitsEndWithAnError) {
    Mp4Track t;
    for (uint8_t i = 0; i < 5; ++i) t.samples.push_back({i, i, i});
    t.stts = {{5, 0}};
    Mp4File f;
    f.moov_first = false;
    f.tracks.push_back(t);
    V file = with_v1_movie_duration(f.build(), ~uint64_t(0) - 1);  // (all ones: unknown)
    Session s(file);
    ASSERT_NE(s.stream, nullptr) << s.err;
    std::vector<Frame> frames = s.all(10);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].rc, 0);
    EXPECT_EQ(frames[0].time, 0);
    EXPECT_EQ(frames[1].rc, 0);
    EXPECT_GT(frames[1].time, 0);
    EXPECT_GT(frames[1].end, frames[1].time);
    EXPECT_EQ(frames[2].rc, SMP4FD_ERR);
    EXPECT_EQ(s.next().rc, SMP4FD_ERR);  // the stream does not go on past it
    for (const Frame &fr : frames) {
        EXPECT_GE(fr.time, 0);
        EXPECT_GE(fr.end, fr.time);
    }
    // Seeking back to the start reads the first frame again.
    uint64_t reached;
    EXPECT_EQ(s.seek(0, 0, &reached), 0);
    EXPECT_TRUE(s.next() == frames[0]);
}

// One fragmented audio track of timescale 1 whose samples (1 byte each) all
// last 2^32 - 1 s by the "trex" default: after 214 of them the decode time
// no longer fits, and the stream says so with an error code.
TEST(Mp4FileValues, FragmentTimesPastSigned64BitsEndWithAnError) {
    auto full = [](const char *t, uint8_t v, uint32_t flags, const Bytes &b) { return kt::full_box(t, v, flags, b); };
    Bytes entry = kt::box("mp4a", Bytes().fill(6).be16(1).fill(8).be16(1).be16(16).be32(0).be32(1u << 16));
    Bytes stbl = Bytes().raw(full("stsd", 0, 0, Bytes().be32(1).raw(entry)))
                     .raw(full("stts", 0, 0, Bytes().be32(0)))
                     .raw(full("stsc", 0, 0, Bytes().be32(0)))
                     .raw(full("stsz", 0, 0, Bytes().be32(0).be32(0)))
                     .raw(full("stco", 0, 0, Bytes().be32(0)));
    Bytes mdia = Bytes().raw(full("mdhd", 0, 0, Bytes().be32(0).be32(0).be32(1).be32(0).be16(0).be16(0)))
                     .raw(full("hdlr", 0, 0, Bytes().be32(0).str("soun").fill(12).u8(0)))
                     .raw(kt::box("minf", kt::box("stbl", stbl)));
    Bytes tkhd = Bytes().fill(8).be32(1).fill(4).be32(0).fill(16).be32(0x10000).fill(12).be32(0x10000).fill(12)
                     .be32(0x40000000).be32(0).be32(0);
    Bytes mvhd = Bytes().be32(0).be32(0).be32(1).be32(0).be32(0x00010000).be16(0x0100).fill(10).be32(0x00010000)
                     .fill(12).be32(0x00010000).fill(12).be32(0x40000000).fill(24).be32(2);
    Bytes trex = full("trex", 0, 0, Bytes().be32(1).be32(1).be32(0xFFFFFFFF).be32(1).be32(0));
    Bytes moov = kt::box("moov", Bytes().raw(full("mvhd", 0, 0, mvhd))
                                     .raw(kt::box("trak", Bytes().raw(full("tkhd", 0, 7, tkhd)).raw(kt::box("mdia", mdia))))
                                     .raw(kt::box("mvex", trex)));
    const uint32_t n = 300;
    auto moof_with = [&](uint32_t data_offset) {
        Bytes traf = Bytes().raw(full("tfhd", 0, 0x020000, Bytes().be32(1)))
                         .raw(full("trun", 0, 0x000001, Bytes().be32(n).be32(data_offset)));
        return kt::box("moof", Bytes().raw(full("mfhd", 0, 0, Bytes().be32(1))).raw(kt::box("traf", traf)));
    };
    const uint32_t moof_size = uint32_t(moof_with(0).size());
    Bytes file = Bytes().raw(kt::box("ftyp", Bytes().str("iso5").be32(0).str("iso5").str("dash")))
                     .raw(moov)
                     .raw(moof_with(moof_size + 8))
                     .raw(kt::box("mdat", Bytes().fill(n)));
    Session s(file.vec());
    ASSERT_NE(s.stream, nullptr) << s.err;
    std::vector<Frame> frames = s.all(1000);
    const int64_t step = int64_t(0xFFFFFFFFull) * 10000000;
    const size_t fit = size_t(INT64_MAX / step);  // samples whose end still fits
    ASSERT_EQ(frames.size(), fit + 1);
    for (size_t i = 0; i < fit; ++i) {
        ASSERT_EQ(frames[i].rc, 0) << i;
        ASSERT_EQ(frames[i].time, int64_t(i) * step) << i;
    }
    EXPECT_EQ(frames.back().rc, SMP4FD_ERR);
    EXPECT_EQ(s.next().rc, SMP4FD_ERR);
}

}  // namespace

namespace {

// ---- composition offsets ------------------------------------------------------

// The prober's pts and dts of each packet of the first stream ("pts,dts"
// lines beside the file).
std::vector<std::pair<int64_t, int64_t>> read_pts(const std::string &name) {
    std::vector<std::pair<int64_t, int64_t>> out;
    V text = kt::read_data_file(name + ".pts");
    std::string line;
    for (uint8_t ch : text) {
        if (ch != '\n') {
            line += char(ch);
            continue;
        }
        size_t comma = line.find(',');
        if (comma != std::string::npos) out.push_back({std::stoll(line.substr(0, comma)), std::stoll(line.substr(comma + 1))});
        line.clear();
    }
    return out;
}

// H.264 and HEVC with B-frames, plain ("ctts", also version 1 with negative
// offsets) and fragmented ("trun" offsets): every frame's decode time plus
// its composition offset is the prober's pts, also after seeks (the "ctts"
// cursor placed, not walked from the start). The prober moves decode times
// back by the largest negative offset; presentation times are the file's.
TEST(Mp4Composition, PresentationTimesMatchTheProber) {
    for (const char *name : {"mp4/h264_bframes.mp4", "frag/frag_bframes.mp4", "mp4/hevc_bframes.mp4", "mp4/h264_negcts.mp4"}) {
        SCOPED_TRACE(name);
        auto want = read_pts(name);
        ASSERT_GT(want.size(), 20u);
        Session s(kt::read_data_file(name));
        ASSERT_NE(s.stream, nullptr) << s.err;
        int64_t offset = 7;
        EXPECT_EQ(smp4fds_get_cto(s.stream, &offset), SMP4FD_ERR);  // nothing delivered yet
        const int64_t dts0 = want[0].second;
        auto expect_pts = [&](const Frame &f, size_t k) {
            int64_t cto = 0;
            ASSERT_EQ(smp4fds_get_cto(s.stream, &cto), 0) << k;
            EXPECT_EQ(f.time, (want[k].second - dts0) * 10000000 / 12800) << k;
            EXPECT_EQ(f.time + cto, want[k].first * 10000000 / 12800) << k;
        };
        for (size_t k = 0; k < want.size(); ++k) expect_pts(s.next(), k);
        EXPECT_EQ(s.next().rc, 1);
        uint64_t reached;
        // A seek into the middle: the frame there has its own offset.
        ASSERT_EQ(s.seek(int64_t(want.size() / 2) * 400000, 0, &reached), 0);
        EXPECT_EQ(smp4fds_get_cto(s.stream, &offset), SMP4FD_ERR);
        Frame f = s.next();
        ASSERT_EQ(f.rc, 0);
        expect_pts(f, size_t(f.time / 400000));
    }
    // A track without offsets says so.
    Session plain(file_of(keyed({1})));
    ASSERT_EQ(plain.next().rc, 0);
    int64_t offset = 7;
    EXPECT_EQ(smp4fds_get_cto(plain.stream, &offset), SMP4FD_END);
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(smp4fds_get_cto(nullptr, &offset), SMP4FD_ERR);
}

// A "ctts" of 600 one-sample entries (several checkpoints), or one shorter
// than the track, or with negative offsets: each sample's offset after any
// seek is the table's, 0 past the table's end.
TEST(Mp4Composition, TableShapesAndSeeks) {
    auto with_ctts = [](uint32_t entries, int32_t sign) {
        Mp4Track t;
        t.entry_children = kt::avcc({{0x67, 1}}, {{0x68, 2}});
        for (uint32_t i = 0; i < 600; ++i)
            t.samples.push_back({0, 0, 0, 3, uint8_t(i % 30 == 0 ? 0x65 : 0x41), uint8_t(i), uint8_t(i >> 8)});
        for (uint32_t i = 0; i < 600; i += 30) t.stss.push_back(i + 1);
        t.samples_per_chunk = 10;
        t.override_box = [entries, sign](const std::string &type, const Bytes &normal) {
            if (type != "stsz") return normal;
            Bytes body = Bytes().be32(entries);
            for (uint32_t i = 0; i < entries; ++i) body.be32(1).be32(uint32_t(sign * int32_t(i % 7) * 40));
            return Bytes().raw(normal).raw(kt::full_box("ctts", sign < 0 ? 1 : 0, 0, body));
        };
        return file_of(t);
    };
    for (auto [entries, sign] : {std::pair<uint32_t, int32_t>{600, 1}, {300, 1}, {600, -1}}) {
        SCOPED_TRACE(std::to_string(entries) + " entries, sign " + std::to_string(sign));
        Session s(with_ctts(entries, sign));
        ASSERT_NE(s.stream, nullptr) << s.err;
        for (int64_t time : {int64_t(590) * kFrame, 0 * kFrame, 275 * kFrame, 300 * kFrame, 31 * kFrame}) {
            uint64_t reached;
            ASSERT_EQ(s.seek(time, 0, &reached), 0) << time;
            for (int i = 0; i < 5; ++i) {
                Frame f = s.next();
                ASSERT_EQ(f.rc, 0);
                const uint32_t n = uint32_t(f.time / kFrame);
                const int64_t want = n < entries ? int64_t(sign * int32_t(n % 7)) * kFrame : 0;
                int64_t cto = 99;
                ASSERT_EQ(smp4fds_get_cto(s.stream, &cto), 0);
                EXPECT_EQ(cto, want) << "sample " << n;
            }
        }
    }
}

}  // namespace

namespace {

// The checkpoints of a "ctts" are allocated by the first seek: when that
// fails, the seek says so (-5) and the next one, with memory, lands.
TEST(Mp4Composition, CheckpointsLostForMemoryFailTheSeek) {
    V file = kt::read_data_file("mp4/h264_bframes.mp4");
    Session s(file);
    ASSERT_NE(s.stream, nullptr) << s.err;
    uint64_t reached;
    {
        kt::AllocFaults faults(1);  // the seek's first allocation
        EXPECT_EQ(s.seek(10 * kFrame, 0, &reached), SMP4FD_ERR_MEMORY);
    }
    EXPECT_EQ(s.seek(10 * kFrame, 0, &reached), 0);
    EXPECT_EQ(s.next().rc, 0);
    int64_t cto;
    EXPECT_EQ(smp4fds_get_cto(s.stream, &cto), 0);
}

}  // namespace

namespace {

// ---- exported helpers -------------------------------------------------------

// The sample-table reader through its exported names: the sizes of a built
// track's "stsz" in order and out of order, past the end, and a bad entry
// size refused.
TEST(Mp4Exports, TableReader) {
    Mp4Track t = keyed({1});
    V file = file_of(t);
    size_t stsz = find(file, "stsz");
    ASSERT_NE(stsz, 0u);
    kt::MemIo mem(file);
    smp4fds_tbl_cursor c;
    const smp4fds_tbl_desc d = {90, uint64_t(stsz + 20), 4};
    ASSERT_EQ(smp4fds_tbl_open(&c, mem.io(), &d), 0);
    uint32_t v = 0;
    for (uint32_t n : {0u, 1u, 89u, 3u, 45u}) {
        ASSERT_EQ(smp4fds_tbl_seek(&c, n), 0);
        ASSERT_EQ(smp4fds_tbl_read(&c, &v, n), 0) << n;
        EXPECT_EQ(v, t.samples[n].size()) << n;
    }
    EXPECT_EQ(smp4fds_tbl_seek(&c, 90), -1);
    EXPECT_EQ(smp4fds_tbl_read(&c, &v, 90), 1);
    smp4fds_tbl_close(&c);
    EXPECT_EQ(mem.open_handles(), 0);
    const smp4fds_tbl_desc odd = {3, 0, 6};
    EXPECT_EQ(smp4fds_tbl_open(&c, mem.io(), &odd), -1);
    EXPECT_EQ(smp4fds_tbl_open(nullptr, mem.io(), &d), -1);
}

// The NAL length conversion through its exported name: converted, counted
// (the position back at the sample), too small a buffer, a length with
// nothing after it (the sample skipped).
TEST(Mp4Exports, NalConversion) {
    const V sample = {0, 0, 0, 2, 0x65, 1, 0, 0, 0, 1, 0x41};
    V bytes = {9, 9};
    bytes.insert(bytes.end(), sample.begin(), sample.end());
    bytes.insert(bytes.end(), {0, 0, 0, 7});  // a length and nothing after it
    kt::MemIo mem(bytes);
    const keloff_io *io = mem.io();
    keloff_fh fh = io->open(io, KELOFF_OPEN_STREAM, 0);
    ASSERT_NE(fh, keloff_fh(0));
    auto at = [&](int64_t p) { return io->setpos(fh, &p); };
    uint8_t buf[64];
    uint32_t out = 0;
    at(2);
    ASSERT_EQ(smp4fd_h264_frm_read(io, fh, nullptr, uint32_t(sample.size()), 0, 4, &out), 0);
    EXPECT_EQ(out, 11u);
    ASSERT_EQ(smp4fd_h264_frm_read(io, fh, buf, uint32_t(sample.size()), sizeof buf, 4, &out), 0);  // same place
    EXPECT_EQ(V(buf, buf + out), (V{0, 0, 0, 1, 0x65, 1, 0, 0, 0, 1, 0x41}));
    at(2);
    EXPECT_EQ(smp4fd_h264_frm_read(io, fh, buf, uint32_t(sample.size()), 4, 4, &out), SMP4FD_ERR_BUFFER);
    EXPECT_EQ(out, 11u);
    // Now at the sample's end: the faulty one.
    EXPECT_EQ(smp4fd_h264_frm_read(io, fh, buf, 4, sizeof buf, 4, &out), SMP4FD_ERR_NAL);
    EXPECT_EQ(out, 0u);
    io->close(fh);
}

}  // namespace
