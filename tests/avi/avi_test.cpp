// Built AVI files that show one behaviour each: the header walk's limits,
// index forms and their faults, frame delivery at buffer and segment edges,
// DRM, tags, the cost of seeking, and allocation and callback failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "keloff.h"
#include "keloff_avi.h"
#include "tests/support/build.h"
#include "tests/support/faults.h"
#include "tests/support/memio.h"

namespace {

using kt::Bytes;
using V = std::vector<uint8_t>;

uint32_t fcc(const char *s) { return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 | uint32_t(uint8_t(s[3])) << 24; }

Bytes list(const std::string &type, const Bytes &body) {
    Bytes b;
    b.str("LIST").le32(uint32_t(body.size() + 4)).str(type).raw(body);
    return b;
}

struct StreamDef {
    std::string type = "vids";
    std::string handler = "XVID";
    uint32_t scale = 1, rate = 10, length = 0, sample_size = 0;
    Bytes strf;
    std::optional<Bytes> strd;
    std::string name;
};

Bytes bitmap(const std::string &compression, uint32_t w = 32, uint32_t h = 24) {
    Bytes b;
    b.le32(40).le32(w).le32(h).le16(1).le16(24).str(compression).le32(0).le32(0).le32(0).le32(0).le32(0);
    return b;
}

Bytes wave(uint32_t tag, uint32_t rate, uint32_t avg, uint32_t align, uint32_t bits, const V &extra = {}) {
    Bytes b;
    b.le16(tag).le16(1).le32(rate).le32(avg).le16(align).le16(bits).le16(uint32_t(extra.size())).raw(extra);
    return b;
}

StreamDef video(uint32_t frames) {
    StreamDef s;
    s.length = frames;
    s.strf = bitmap("XVID");
    return s;
}

StreamDef pcm(uint32_t rate = 8000) {
    StreamDef s;
    s.type = "auds";
    s.handler = std::string("\1\0\0\0", 4);
    s.scale = 1;
    s.rate = rate;
    s.sample_size = 1;
    s.strf = wave(1, rate, rate, 1, 8);
    return s;
}

struct Chunk {
    std::string id;
    V data;
    bool key = true;
};

enum class Idx { none, relative, absolute };

struct Layout {
    std::vector<StreamDef> streams;
    std::vector<Chunk> chunks;
    Idx idx1 = Idx::relative;
    uint32_t usec = 100000, total = 0;
    Bytes info;        // INFO list body
    Bytes after_hdrl;  // chunks between hdrl and movi
    Bytes trailing;    // after the RIFF chunk
};

// A frame body: "00dc" frames start with an MPEG-4 VOP header (I or P) so
// that scanning can tell key frames; other bytes follow the ordinal.
V frame(uint32_t n, uint32_t size, bool key) {
    V v(size);
    for (uint32_t i = 0; i < size; ++i) v[i] = uint8_t(n * 7 + i);
    if (size >= 5) {
        v[0] = 0, v[1] = 0, v[2] = 1, v[3] = 0xB6, v[4] = key ? 0x00 : 0x40;
    }
    return v;
}

V build(const Layout &l) {
    Bytes hdrl;
    uint32_t total = l.total;
    if (!total)
        for (const Chunk &c : l.chunks) total += c.id.substr(2) == "dc";
    hdrl.chunk("avih", Bytes().le32(l.usec).le32(0).le32(0).le32(0x10).le32(total).le32(0).le32(uint32_t(l.streams.size())).le32(0).le32(32).le32(24).fill(16));
    for (const StreamDef &s : l.streams) {
        Bytes strl;
        Bytes h;
        h.str(s.type).str(s.handler).le32(0).le16(0).le16(0).le32(0).le32(s.scale).le32(s.rate).le32(0).le32(s.length).le32(4096).le32(0).le32(s.sample_size).le16(0).le16(0).le16(32).le16(24);
        strl.chunk("strh", h).chunk("strf", s.strf);
        if (s.strd) strl.chunk("strd", *s.strd);
        if (!s.name.empty()) strl.chunk("strn", Bytes().str(s.name).u8(0));
        hdrl.raw(list("strl", strl));
    }
    Bytes head;
    head.raw(list("hdrl", hdrl));
    if (l.info.size()) head.raw(list("INFO", l.info));
    head.raw(l.after_hdrl);
    uint32_t movi_fcc = uint32_t(12 + head.size() + 8);
    Bytes movi, idx;
    for (const Chunk &c : l.chunks) {
        uint32_t pos = uint32_t(movi_fcc + 4 + movi.size());
        movi.chunk(c.id, Bytes().raw(c.data));
        idx.str(c.id).le32(c.key ? 0x10 : 0).le32(l.idx1 == Idx::absolute ? pos : pos - movi_fcc).le32(uint32_t(c.data.size()));
    }
    Bytes body;
    body.raw(head).raw(list("movi", movi));
    if (l.idx1 != Idx::none) body.chunk("idx1", idx);
    Bytes file;
    file.str("RIFF").le32(uint32_t(body.size() + 4)).str("AVI ").raw(body).raw(l.trailing);
    return file.vec();
}

// A video stream of n frames (a key frame every 5) and one PCM audio chunk
// of 800 bytes (0.1 s) after each frame.
Layout av(uint32_t n = 20) {
    Layout l;
    l.streams = {video(n), pcm()};
    l.streams[1].length = n * 800;
    for (uint32_t i = 0; i < n; ++i) {
        bool key = i % 5 == 0;
        l.chunks.push_back({"00dc", frame(i, 100 + i, key), key});
        l.chunks.push_back({"01wb", V(800, uint8_t(i)), true});
    }
    return l;
}

struct File {
    kt::MemIo io;
    void *h = nullptr;
    savid_info info{};
    int32_t err = 1;
    explicit File(const V &bytes, uint32_t mode = 0) : io(bytes) { h = savid_create(io.io(), &mode, &info, &err); }
    ~File() { savid_delete(h); }
};

struct Read {
    std::vector<V> frames;
    std::vector<int64_t> starts;
    int rc = 0;
};

Read read_all(void *s, uint32_t limit = 10000) {
    Read r;
    V buf(1 << 16);
    for (uint32_t i = 0; i < limit; ++i) {
        uint32_t len = 0;
        int64_t a, b;
        r.rc = savids_get_frm(s, buf.data(), uint32_t(buf.size()), &len, &a, &b);
        if (r.rc != 0) break;
        r.frames.emplace_back(buf.begin(), buf.begin() + len);
        r.starts.push_back(a);
    }
    return r;
}

TEST(AviFourcc, StreamChunkIds) {
    struct {
        const char *id;
        int known;
    } cases[] = {{"00dc", 1}, {"09wb", 1}, {"01db", 1}, {"02dd", 1}, {"03sb", 1}, {"04st", 1}, {"05ch", 1},
                 {"06pc", 1}, {"ix00", 1}, {"ix31", 1},
                 // Stream numbers past 9: a file of more than ten streams.
                 {"10dc", 1}, {"31wb", 1}, {"0xdc", 0}, {"00xx", 0}, {"JUNK", 0}, {"LIST", 0}, {"ixAB", 0}};
    for (const auto &c : cases) EXPECT_EQ(savi_is_known_fourcc(fcc(c.id)), c.known) << c.id;
}

TEST(AviHeader, CreateFailuresGiveTheirCodes) {
    Layout no_strf = av();
    no_strf.streams[1].strf = Bytes();
    Layout none = av();
    none.streams.clear();
    V not_avi = build(av());
    std::memcpy(not_avi.data() + 8, "WAVE", 4);
    V no_movi = build(av());
    no_movi.resize(12 + 8 + 4 + 200);  // hdrl only, cut
    struct {
        const char *what;
        V bytes;
        int32_t err;
    } cases[] = {
        {"audio without strf", build(no_strf), -2},
        {"no stream", build(none), -2},
        {"another RIFF form", not_avi, -6},
        {"cut in the header", no_movi, -6},
        {"empty", {}, -6},
    };
    for (auto &c : cases) {
        File f(c.bytes);
        EXPECT_EQ(f.h, nullptr) << c.what;
        EXPECT_EQ(f.err, c.err) << c.what;
        EXPECT_EQ(f.io.open_handles(), 0) << c.what;
    }
    kt::MemIo io(build(av()));
    io.fail_open_at = 1;
    uint32_t mode = 0;
    int32_t err = 0;
    savid_info info;
    EXPECT_EQ(savid_create(io.io(), &mode, &info, &err), nullptr);
    EXPECT_EQ(err, -4);
    EXPECT_EQ(io.count(kt::READ), 0);
    kt::MemIo sz(build(av()));
    sz.fail_getsize = true;
    EXPECT_EQ(savid_create(sz.io(), &mode, &info, &err), nullptr);
    EXPECT_EQ(err, -1);
    // Failing moves in the walk are I/O failures, not a damaged file.
    for (int which = 0; which < 2; ++which) {
        kt::MemIo m(build(av()));
        (which ? m.fail_getpos : m.fail_skip) = true;
        EXPECT_EQ(savid_create(m.io(), &mode, &info, &err), nullptr);
        EXPECT_EQ(err, -4) << which;
        EXPECT_EQ(m.open_handles(), 0);
    }
}

TEST(AviHeader, WalkLimits) {
    // Eleven chunks of id 0 after movi end the walk; the file opens.
    Layout zeros = av(4);
    V z = build(zeros);
    for (int i = 0; i < 11; ++i) z.insert(z.end(), 8, 0);
    {
        File f(z);
        ASSERT_NE(f.h, nullptr);
        EXPECT_EQ(f.info.stream_count, 2u);
    }
    // A second avih ends the walk at once and the file still opens.
    Layout two = av(4);
    two.trailing.chunk("avih", Bytes().fill(56));
    {
        File f(build(two));
        ASSERT_NE(f.h, nullptr) << f.err;
        EXPECT_EQ(f.info.stream_count, 2u);
    }
    // A 17th video stream and a 33rd stream are dropped with their lists.
    Layout many = av(2);
    many.streams.clear();
    for (int i = 0; i < 17; ++i) many.streams.push_back(video(2));
    for (int i = 0; i < 17; ++i) many.streams.push_back(pcm());
    {
        File f(build(many));
        ASSERT_NE(f.h, nullptr) << f.err;
        EXPECT_EQ(f.info.video_count, 16u);
        EXPECT_EQ(f.info.audio_count, 16u);
        EXPECT_EQ(f.info.stream_count, 32u);
    }
    // A 17th video header after the last stream list: passed over, the walk
    // does not go back to that list's end.
    Layout late = av(2);
    late.streams.clear();
    for (int i = 0; i < 16; ++i) late.streams.push_back(video(2));
    Bytes h;
    h.str("vids").str("XVID").fill(48);
    late.after_hdrl.chunk("strh", h);
    {
        File f(build(late));
        ASSERT_NE(f.h, nullptr) << f.err;
        EXPECT_EQ(f.info.video_count, 16u);
    }
}

// Every "AVIX" form adds a movi segment; a file of 60000 tiny ones opens
// in time linear in their number (appending used to walk the whole chain:
// seconds here, minutes for a few megabytes), and keeps every segment.
TEST(AviHeader, ManyAvixFormsOpenInLinearTime) {
    V file = build(av(4));
    const uint32_t n = 60000;
    Bytes built;
    const V &form = built.str("RIFF").le32(16).str("AVIX").str("LIST").le32(4).str("movi");
    for (uint32_t i = 0; i < n; ++i) file.insert(file.end(), form.begin(), form.end());
    auto t0 = std::chrono::steady_clock::now();
    File f(file);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_NE(f.h, nullptr) << f.err;
    EXPECT_LT(secs, 1.5);
    V dump(800 + 16 * size_t(n + 1));
    ASSERT_EQ(savid_dump(f.h, dump.data(), 1, uint32_t(dump.size())), 0);
    uint32_t segments;
    std::memcpy(&segments, dump.data() + 4 + sizeof(savid_info) + 56 + 16 + 8 + 12, 4);
    EXPECT_EQ(segments, n + 1);
    // Positions find their segment among them: every frame, and seeks.
    for (uint32_t mode : {0u, 2u}) {
        File g(file, mode);
        ASSERT_NE(g.h, nullptr) << g.err;
        int32_t e = 1;
        void *s = savids_open(g.h, 0, &e);
        ASSERT_NE(s, nullptr) << e;
        Read r = read_all(s);
        EXPECT_EQ(r.frames.size(), 4u);
        int64_t t = 0, out = -1;
        EXPECT_EQ(savids_seek(s, &t, &out, 0), 0);
        EXPECT_EQ(out, 0);
        savids_close(s);
    }
}

TEST(AviHeader, InfoRecordsTagsAndRegions) {
    Layout l = av(10);
    l.streams[1].name = "Commentary";
    l.info.chunk("ISBJ", Bytes().str("Subject").u8(0)).chunk("INAM", Bytes().str("Name").u8(0))
        .chunk("IART", Bytes().str("Artist").u8(0)).chunk("ICRD", Bytes().str("2024").u8(0))
        .chunk("IGNR", Bytes().str("Rock"));
    File f(build(l));
    ASSERT_NE(f.h, nullptr);
    ASSERT_NE(f.info.tags, nullptr);
    auto text = [&](int i) {
        const keloff_text &t = f.info.tags->text[i];
        return std::string(reinterpret_cast<const char *>(t.bytes), t.length);
    };
    EXPECT_EQ(text(0), "Subject");  // the first of INAM and ISBJ
    EXPECT_EQ(text(1), "Artist");
    EXPECT_EQ(text(3), "Rock");
    EXPECT_EQ(text(8), "2024");
    EXPECT_EQ(f.info.tags->text[2].bytes, nullptr);
    EXPECT_EQ(f.info.tags->number[0], -1);
    EXPECT_EQ(f.info.duration, 10000000u);
    EXPECT_EQ(f.info.index_caps, 3u);
    ASSERT_EQ(f.info.region_count, 2u);
    EXPECT_EQ(f.info.regions[0].kind, 0u);
    EXPECT_EQ(f.info.regions[1].kind, 2u);
    savid_vid_info v;
    ASSERT_EQ(savid_get_info_vid(f.h, 0, &v), 0);
    EXPECT_EQ(v.width, 32u);
    EXPECT_EQ(v.height, 24u);
    EXPECT_EQ(v.fps, 10u);
    EXPECT_EQ(v.total_frames, 10u);
    EXPECT_EQ(v.buffer_size, (4096u + 32775u) & ~7u);
    EXPECT_EQ(v.media_type, 102u);
    savid_aud_info a;
    ASSERT_EQ(savid_get_info_aud(f.h, 1, &a), 0);
    EXPECT_EQ(a.sample_rate, 8000u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(a.name.bytes), a.name.length), "Commentary");
    EXPECT_EQ(std::memcmp(a.language, "und", 4), 0);
    EXPECT_EQ(savid_get_info_aud(f.h, 0, &a), -7);  // wrong type
    EXPECT_EQ(savid_get_info_vid(f.h, 2, &v), -7);  // no such stream
    std::vector<uint8_t> dump(2000);
    EXPECT_EQ(savid_dump(f.h, dump.data(), 0, 2000), -7);
    EXPECT_EQ(savid_dump(f.h, dump.data(), 1, 100), -8);
    EXPECT_EQ(savid_dump(f.h, dump.data(), 1, 2000), 0);
    uint32_t tag;
    std::memcpy(&tag, dump.data(), 4);
    EXPECT_EQ(tag, SAVID_TAG);
}

TEST(AviHeader, Mp3BlockOf1152WithRateOneGetsFrameTiming) {
    Layout l;
    StreamDef a;
    a.type = "auds";
    a.handler = std::string("\x55\0\0\0", 4);
    a.scale = 1;
    a.rate = 1;
    a.strf = wave(0x55, 44100, 16000, 1152, 0, V(12, 0));
    l.streams = {a};
    for (int i = 0; i < 3; ++i) l.chunks.push_back({"00wb", V(417, 1), true});
    File f(build(l));
    ASSERT_NE(f.h, nullptr);
    int32_t err;
    void *s = savids_open(f.h, 0, &err);
    ASSERT_NE(s, nullptr);
    Read r = read_all(s);
    ASSERT_EQ(r.starts.size(), 3u);
    EXPECT_EQ(r.starts[1], 1152LL * 10000000 / 44100);
    EXPECT_EQ(r.starts[2], 2 * 1152LL * 10000000 / 44100);
    savids_close(s);
}

TEST(AviHeader, DurationTakesTheMainHeaderOnlyWithinAFactorOfTwo) {
    struct {
        uint32_t usec, total;
        uint64_t want;
    } cases[] = {
        {150000, 10, 15000000},  // larger and within two: the main header's product
        {300000, 10, 10000000},  // more than twice: the streams'
        {50000, 10, 10000000},   // smaller: the streams'
    };
    for (const auto &c : cases) {
        Layout l = av(10);
        l.usec = c.usec;
        l.total = c.total;
        File f(build(l));
        ASSERT_NE(f.h, nullptr);
        EXPECT_EQ(f.info.duration, c.want) << c.usec;
    }
}

TEST(AviIndex, ModesAndForms) {
    Layout rel = av(), abs = av(), none = av();
    abs.idx1 = Idx::absolute;
    none.idx1 = Idx::none;
    for (const Layout *l : {&rel, &abs, &none})
        for (uint32_t mode : {0u, 1u, 2u}) {
            File f(build(*l), mode);
            ASSERT_NE(f.h, nullptr);
            // Without idx1 mode 2 presumes it after movi; the file ends there, so mode 1.
            EXPECT_EQ(f.info.index_caps, l->idx1 == Idx::none || mode == 1 ? 1u : 3u) << mode;
            for (uint32_t i = 0; i < 2; ++i) {
                int32_t err;
                void *s = savids_open(f.h, i, &err);
                ASSERT_NE(s, nullptr);
                Read r = read_all(s);
                EXPECT_EQ(r.rc, 1);
                ASSERT_EQ(r.frames.size(), 20u);
                for (uint32_t k = 0; k < 20; ++k) {
                    EXPECT_EQ(r.frames[k], l->chunks[2 * k + i].data);
                    EXPECT_EQ(r.starts[k], int64_t(k) * 1000000);
                }
                savids_close(s);
            }
        }
}

TEST(AviIndex, EntriesOutsideMoviOrNotMatchingTheirChunk) {
    // Entry 3 (video frame 1) names a chunk of another size: it is passed
    // over. Entry 5 points past the movi list: delivery goes on by scanning.
    V bytes = build(av(6));
    size_t idx = bytes.size() - 6 * 2 * 16;
    auto entry = [&](int n) { return bytes.data() + idx + 16 * n; };
    uint32_t size;
    std::memcpy(&size, entry(2) + 12, 4);
    size += 2;
    std::memcpy(entry(2) + 12, &size, 4);
    uint32_t far = 0x7FFFFF00;
    std::memcpy(entry(6) + 8, &far, 4);
    File f(bytes);
    ASSERT_NE(f.h, nullptr);
    int32_t err;
    void *s = savids_open(f.h, 0, &err);
    ASSERT_NE(s, nullptr);
    Read r = read_all(s);
    EXPECT_EQ(r.rc, 1);
    // Frame 1 is lost to its bad entry; frames 3..5 come by scanning.
    ASSERT_EQ(r.frames.size(), 5u);
    EXPECT_EQ(r.frames[0].size(), 100u);
    EXPECT_EQ(r.frames[1].size(), 102u);
    EXPECT_EQ(r.frames[2].size(), 103u);
    EXPECT_EQ(r.frames[4].size(), 105u);
    savids_close(s);
}

TEST(AviIndex, AHugeIdx1CountAllocatesWhatTheFileHolds) {
    Layout l = av(4);
    V bytes = build(l);
    // idx1 claims 2^28 entries: the walk cuts it to the file.
    size_t at = bytes.size() - 8 * 16 - 4;
    uint32_t claim = 1u << 28;
    std::memcpy(bytes.data() + at, &claim, 4);
    kt::AllocFaults faults;
    {
        File f(bytes);
        ASSERT_NE(f.h, nullptr);
        int32_t err;
        void *s = savids_open(f.h, 0, &err);
        ASSERT_NE(s, nullptr);
        Read r = read_all(s);
        EXPECT_EQ(r.frames.size(), 4u);
        int64_t t = 300000, out;
        EXPECT_EQ(savids_seek(s, &t, &out, 0), 0);
        savids_close(s);
    }
    EXPECT_LT(faults.peak_bytes(), 64u * 1024);
    EXPECT_EQ(faults.live(), 0);
}

TEST(AviRead, BufferEdgesAndSizeQueries) {
    File f(build(av(4)));
    ASSERT_NE(f.h, nullptr);
    int32_t err;
    void *s = savids_open(f.h, 0, &err);
    ASSERT_NE(s, nullptr);
    V buf(1000);
    uint32_t len = 0;
    int64_t a, b;
    // A size query does not consume the frame.
    ASSERT_EQ(savids_get_frm(s, nullptr, 0, &len, &a, &b), 0);
    EXPECT_EQ(len, 100u);
    ASSERT_EQ(savids_get_frm(s, nullptr, 0, &len, &a, &b), 0);
    EXPECT_EQ(len, 100u);
    // One byte short: -8, the size, nothing written past the buffer; the
    // next call gives the following frame.
    std::fill(buf.begin(), buf.end(), 0xEE);
    EXPECT_EQ(savids_get_frm(s, buf.data(), 99, &len, &a, &b), -8);
    EXPECT_EQ(len, 100u);
    EXPECT_EQ(buf[0], 0xEE);
    ASSERT_EQ(savids_get_frm(s, buf.data(), 1000, &len, &a, &b), 0);
    EXPECT_EQ(len, 101u);
    EXPECT_EQ(a, 1000000);
    EXPECT_EQ(b, 2000000);
    savids_close(s);
    // Closed or foreign handles.
    EXPECT_EQ(savids_get_frm(s, buf.data(), 1000, &len, &a, &b), -2);
    EXPECT_EQ(savids_get_frm(f.h, buf.data(), 1000, &len, &a, &b), -7);
    EXPECT_EQ(savids_seek(nullptr, &a, &b, 0), -7);
}

TEST(AviRead, AChunkCutByTheEndOfMoviEndsTheStream) {
    Layout l = av(3);
    l.idx1 = Idx::none;
    V bytes = build(l);
    // The movi list claims 60 bytes less than it holds: the last audio
    // chunk runs past its end.
    size_t movi = 0;
    for (size_t i = 0; i + 4 < bytes.size(); ++i)
        if (std::memcmp(&bytes[i], "movi", 4) == 0) movi = i;
    uint32_t size;
    std::memcpy(&size, &bytes[movi - 4], 4);
    size -= 60;
    std::memcpy(&bytes[movi - 4], &size, 4);
    File f(bytes);
    ASSERT_NE(f.h, nullptr);
    int32_t err;
    void *s = savids_open(f.h, 1, &err);
    ASSERT_NE(s, nullptr);
    Read r = read_all(s);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.frames.size(), 2u);
    savids_close(s);
}

TEST(AviRead, ScanningCrossesDamagedBytes) {
    Layout l = av(10);
    l.idx1 = Idx::none;
    V bytes = build(l);
    // Garbage over the header of video frame 4 and into its data.
    size_t movi = 0;
    for (size_t i = 0; i + 4 < bytes.size(); ++i)
        if (std::memcmp(&bytes[i], "movi", 4) == 0) movi = i;
    size_t at = movi + 4;
    for (int k = 0; k < 8; ++k) at += 8 + ((l.chunks[k].data.size() + 1) & ~size_t(1));
    for (size_t i = 0; i < 37; ++i) bytes[at + i] = uint8_t(0x80 + i);
    File f(bytes);
    ASSERT_NE(f.h, nullptr);
    int32_t err;
    void *s = savids_open(f.h, 0, &err);
    ASSERT_NE(s, nullptr);
    Read r = read_all(s);
    EXPECT_EQ(r.rc, 1);
    ASSERT_EQ(r.frames.size(), 9u);
    EXPECT_EQ(r.frames[4], l.chunks[10].data);
    EXPECT_EQ(r.frames[8], l.chunks[18].data);
    savids_close(s);
}

TEST(AviSeek, ModesOnEveryStrategy) {
    Layout none = av();
    none.idx1 = Idx::none;
    struct {
        const char *what;
        V bytes;
        uint32_t mode;
        bool scan;
    } cases[] = {{"idx1", build(av()), 0, false}, {"idx1 seek-only", build(av()), 2, false},
                 {"scanning", build(none), 0, true}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        File f(c.bytes, c.mode);
        ASSERT_NE(f.h, nullptr);
        int32_t err;
        void *s = savids_open(f.h, 0, &err);
        ASSERT_NE(s, nullptr);
        int64_t t = 7400000, out = -1;
        ASSERT_EQ(savids_seek(s, &t, &out, 0), 0);
        EXPECT_EQ(out, 5000000);
        t = 7500000;  // exactly halfway between 5 s and 10 s: the later
        ASSERT_EQ(savids_seek(s, &t, &out, 3), 0);
        EXPECT_EQ(out, c.scan ? 5000000 : 10000000);
        t = 0;
        ASSERT_EQ(savids_seek(s, &t, &out, 0), 0);  // time 0 rewinds
        EXPECT_EQ(out, 0);
        t = 1;
        ASSERT_EQ(savids_seek(s, &t, &out, 1), 0);
        EXPECT_EQ(out, 5000000);
        V buf(1000);
        uint32_t len;
        int64_t a, b;
        ASSERT_EQ(savids_get_frm(s, buf.data(), 1000, &len, &a, &b), 0);
        EXPECT_EQ(a, 5000000);
        EXPECT_EQ(len, 105u);
        int32_t prev = savids_seek(s, nullptr, &out, 2);
        if (c.scan) {
            EXPECT_EQ(prev, -3);
        } else {
            ASSERT_EQ(prev, 0);
            EXPECT_EQ(out, 0);
        }
        EXPECT_EQ(savids_seek(s, nullptr, &out, 0), -7);
        EXPECT_EQ(savids_seek(s, &t, &out, 4), -2);
        savids_close(s);
        EXPECT_EQ(savids_seek(s, &t, &out, 0), -2);  // closed: not open
    }
}

TEST(AviSeek, CostIsBoundedWhateverTheLength) {
    for (uint32_t n : {100u, 2000u}) {
        File f(build(av(n)));
        ASSERT_NE(f.h, nullptr);
        int32_t err;
        void *s = savids_open(f.h, 0, &err);
        ASSERT_NE(s, nullptr);
        // The first seek reads the index up to its target; later ones, and
        // the frame after them, cost a few calls.
        int64_t t = int64_t(n) * 1000000 - 1, out;
        ASSERT_EQ(savids_seek(s, &t, &out, 0), 0);
        f.io.clear_log();
        for (int64_t target : {t / 3, t / 2, t}) {
            ASSERT_EQ(savids_seek(s, &target, &out, 0), 0);
            V buf(1 << 16);
            uint32_t len;
            int64_t a, b;
            ASSERT_EQ(savids_get_frm(s, buf.data(), uint32_t(buf.size()), &len, &a, &b), 0);
        }
        EXPECT_LE(f.io.calls.size(), 3u * 6) << n;
        savids_close(s);
    }
}

TEST(AviIndex, KeyTableAndInterval) {
    File f(build(av(20)));
    ASSERT_NE(f.h, nullptr);
    uint32_t bytes = 0, count = 0;
    ASSERT_EQ(savid_get_idx_table(f.h, 0, nullptr, 0, &bytes, &count), 0);
    ASSERT_EQ(count, 4u);
    EXPECT_EQ(bytes, 4 * sizeof(keloff_idx));
    std::vector<keloff_idx> t(count);
    EXPECT_EQ(savid_get_idx_table(f.h, 0, t.data(), bytes - 1, &bytes, &count), -8);
    ASSERT_EQ(savid_get_idx_table(f.h, 0, t.data(), bytes, &bytes, &count), 0);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(t[i].time, int64_t(i) * 5000000);
        EXPECT_EQ(t[i].frame, i * 10);  // idx1 entry numbers
    }
    uint64_t avg = 0;
    ASSERT_EQ(savid_get_keyfrm_avg_interval(f.h, 0, &avg), 0);
    EXPECT_EQ(avg, 5000000u);
    EXPECT_EQ(savid_get_idx_table(f.h, 1, nullptr, 0, &bytes, &count), -3);
    EXPECT_EQ(savid_get_keyfrm_avg_interval(f.h, 1, &avg), -3);
    EXPECT_EQ(savid_get_idx_table(f.h, 9, nullptr, 0, &bytes, &count), -7);
    Layout none = av();
    none.idx1 = Idx::none;
    File g(build(none));
    EXPECT_EQ(savid_get_idx_table(g.h, 0, nullptr, 0, &bytes, &count), -3);
}

// Bytes the logged reads delivered from [from, to), counting calls from
// `first` on: each handle's position is followed through the whole log.
int64_t bytes_read_in(const kt::MemIo &io, int64_t from, int64_t to, size_t first = 0) {
    std::vector<int64_t> pos;
    int64_t n = 0;
    for (size_t k = 0; k < io.calls.size(); ++k) {
        const kt::Call &c = io.calls[k];
        if (c.handle <= 0) continue;
        if (pos.size() < size_t(c.handle)) pos.resize(size_t(c.handle), 0);
        int64_t &p = pos[size_t(c.handle) - 1];
        if (c.slot == kt::OPEN) p = 0;
        if (c.slot == kt::SETPOS && c.a >= 0) p = c.a;
        if (c.slot == kt::SKIP) p += c.a;
        if (c.slot == kt::READ && c.b > 0) {
            int64_t a = std::max(p, from), b = std::min(p + c.b, to);
            if (k >= first && b > a) n += b - a;
            p += c.b;
        }
    }
    return n;
}

// Where the idx1 entries of a built file begin.
int64_t idx1_entries(const V &bytes) {
    const uint8_t id[] = {'i', 'd', 'x', '1'};
    auto at = std::find_end(bytes.begin(), bytes.end(), std::begin(id), std::end(id));
    return at == bytes.end() ? -1 : int64_t(at - bytes.begin()) + 8;
}

// A video stream's key table is read from the index once: asked of the file
// (through a stream opened for the purpose, as the door does at its open),
// it is kept, and the stream opened later gives the same table and seeks by
// it without reading the index again. A walk a failing read stopped keeps
// nothing: each later query reads again and fails the same way, until the
// reads work.
TEST(AviIndex, KeyTableIsReadOnce) {
    const V bytes = build(av(2000));  // 4,000 entries, 64,000 bytes of index
    const int64_t idx1 = idx1_entries(bytes), end = idx1 + 4000 * 16;
    ASSERT_EQ(end, int64_t(bytes.size()));
    int32_t err;
    uint32_t size = 0, count = 0;
    std::vector<keloff_idx> fresh;
    int64_t out = 0;
    Read fresh_after;
    {
        File g(bytes);
        void *s = savids_open(g.h, 0, &err);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(savids_get_idx_table(s, nullptr, 0, &size, &count), 0);
        ASSERT_EQ(count, 400u);
        fresh.resize(count);
        ASSERT_EQ(savids_get_idx_table(s, fresh.data(), size, &size, &count), 0);
        int64_t t = fresh[200].time + 1;
        ASSERT_EQ(savids_seek(s, &t, &out, 0), 0);
        fresh_after = read_all(s);
        savids_close(s);
    }
    File f(bytes);
    ASSERT_NE(f.h, nullptr);
    size_t mark = f.io.calls.size();
    ASSERT_EQ(savid_get_idx_table(f.h, 0, nullptr, 0, &size, &count), 0);
    EXPECT_EQ(count, fresh.size());
    EXPECT_EQ(bytes_read_in(f.io, idx1, end, mark), end - idx1);
    // Reading a few frames in between (the door takes a configuration from
    // the first one) leaves the kept table as it is.
    void *s = savids_open(f.h, 0, &err);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(read_all(s, 3).frames.size(), 3u);
    savids_close(s);
    mark = f.io.calls.size();
    s = savids_open(f.h, 0, &err);
    ASSERT_NE(s, nullptr);
    std::vector<keloff_idx> t(count);
    ASSERT_EQ(savids_get_idx_table(s, t.data(), size, &size, &count), 0);
    ASSERT_EQ(t.size(), fresh.size());
    for (size_t n = 0; n < t.size(); ++n) EXPECT_TRUE(t[n].frame == fresh[n].frame && t[n].time == fresh[n].time) << n;
    int64_t target = fresh[200].time + 1, landed = 0;
    ASSERT_EQ(savids_seek(s, &target, &landed, 0), 0);
    EXPECT_EQ(landed, out);
    EXPECT_EQ(bytes_read_in(f.io, idx1, end, mark), 0);
    Read after = read_all(s);
    EXPECT_EQ(after.rc, 1);
    EXPECT_EQ(after.frames, fresh_after.frames);
    EXPECT_EQ(after.starts, fresh_after.starts);
    savids_close(s);

    // A read failing inside the index, at the file's query and the stream's.
    File h(bytes);
    h.io.fail_read_at = idx1 + (end - idx1) / 2;
    EXPECT_EQ(savid_get_idx_table(h.h, 0, nullptr, 0, &size, &count), -4);
    s = savids_open(h.h, 0, &err);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(savids_get_idx_table(s, nullptr, 0, &size, &count), -4);
    savids_close(s);
    EXPECT_EQ(savid_get_idx_table(h.h, 0, nullptr, 0, &size, &count), -4);
    h.io.fail_read_at = -1;
    s = savids_open(h.h, 0, &err);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(savids_get_idx_table(s, t.data(), size, &size, &count), 0);
    ASSERT_EQ(count, fresh.size());
    for (size_t n = 0; n < t.size(); ++n) EXPECT_TRUE(t[n].frame == fresh[n].frame && t[n].time == fresh[n].time) << n;
    savids_close(s);
}

// Through the door: its open asks for the video's key table, and the first
// frame read after it takes the kept table instead of walking the whole
// index again (it reads one window of entries to play from). A read failing
// inside the index fails the open (create reads the end of every chunk it
// passes); one that fails once, in the open's walk for the table, fails
// that open and keeps nothing.
TEST(AviIndex, DoorReadsTheIndexOnceForTheKeyTable) {
    const V bytes = build(av(2000));
    const int64_t idx1 = idx1_entries(bytes), end = int64_t(bytes.size());
    V buf(1 << 16);
    keloff_frame fr;
    uint32_t count = 0;
    {
        kt::MemIo io(bytes);
        int32_t err = 1;
        keloff_file *f = keloff_open_io(io.io(), KELOFF_FORMAT_AVI, &err);
        ASSERT_NE(f, nullptr) << err;
        EXPECT_GE(bytes_read_in(io, idx1, end), end - idx1);
        keloff_stream st;
        ASSERT_EQ(keloff_stream_info(f, 0, &st), KELOFF_OK);
        EXPECT_EQ(st.keys, uint32_t(KELOFF_KEYS_TABLE));
        size_t mark = io.calls.size();
        ASSERT_EQ(keloff_read(f, 0, buf.data(), uint32_t(buf.size()), &fr), KELOFF_OK);
        EXPECT_EQ(fr.flags, uint32_t(KELOFF_FRAME_KEY));
        EXPECT_LT(bytes_read_in(io, idx1, end, mark), end - idx1);
        ASSERT_EQ(keloff_index(f, 0, nullptr, 0, &count), KELOFF_OK);
        EXPECT_EQ(count, 400u);
        keloff_close(f);
        EXPECT_EQ(io.open_handles(), 0);
    }
    for (int64_t at : {idx1, idx1 + (end - idx1) / 2, end - 16}) {
        kt::MemIo io(bytes);
        io.fail_read_at = at;
        int32_t err = 0;
        EXPECT_EQ(keloff_open_io(io.io(), KELOFF_FORMAT_AVI, &err), nullptr) << at;
        EXPECT_EQ(err, KELOFF_E_IO) << at;
        EXPECT_EQ(io.open_handles(), 0);
    }
    {
        // A read that comes back short once: the open that met it fails, the
        // next open over the same record reads the whole table.
        kt::MemIo io(bytes);
        io.short_read_at = idx1 + (end - idx1) / 2;
        int32_t err = 1;
        EXPECT_EQ(keloff_open_io(io.io(), KELOFF_FORMAT_AVI, &err), nullptr);
        EXPECT_EQ(err, KELOFF_E_IO);
        EXPECT_EQ(io.short_read_at, -1);  // the open's walk met it
        EXPECT_EQ(io.open_handles(), 0);
        keloff_file *f = keloff_open_io(io.io(), KELOFF_FORMAT_AVI, &err);
        ASSERT_NE(f, nullptr) << err;
        for (uint32_t n = 0; n < 6; ++n) {
            ASSERT_EQ(keloff_read(f, 0, buf.data(), uint32_t(buf.size()), &fr), KELOFF_OK);
            EXPECT_EQ(fr.flags == KELOFF_FRAME_KEY, n % 5 == 0) << n;
        }
        ASSERT_EQ(keloff_index(f, 0, nullptr, 0, &count), KELOFF_OK);
        EXPECT_EQ(count, 400u);
        keloff_close(f);
        EXPECT_EQ(io.open_handles(), 0);
    }
}

TEST(AviDrm, PseudoStreamFollowsItsVideo) {
    Layout l = av(6);
    l.streams[0].handler = "DIVX";
    l.streams[0].strf = bitmap("DIVX");
    l.streams[0].strd = Bytes().le32(1).le32(2).str("drm-info");
    std::vector<Chunk> with;
    for (const Chunk &c : l.chunks) {
        if (c.id == "00dc") with.push_back({"00dd", V(10, uint8_t(with.size())), true});
        with.push_back(c);
    }
    l.chunks = with;
    File f(build(l));
    ASSERT_NE(f.h, nullptr) << f.err;
    ASSERT_EQ(f.info.stream_count, 3u);
    EXPECT_EQ(f.info.stream_type[2], 3u);
    EXPECT_EQ(f.info.drm_count, 1u);
    savid_drm_info d;
    ASSERT_EQ(savid_get_info_drm(f.h, 2, &d), 0);
    EXPECT_EQ(d.codec_tag, fcc("divx"));
    EXPECT_EQ(d.video_stream, 0u);
    EXPECT_EQ(d.media_type, 1100u);
    uint32_t len = 0;
    V strd(64);
    ASSERT_EQ(savid_get_strd(f.h, strd.data(), &len), 0);
    EXPECT_EQ(std::string(strd.begin(), strd.begin() + len), "drm-info");
    int32_t err;
    void *s = savids_open(f.h, 2, &err);
    ASSERT_NE(s, nullptr);
    Read r = read_all(s);
    ASSERT_EQ(r.frames.size(), 6u);
    EXPECT_EQ(r.starts[5], 5000000);
    // Its key points are the video's key frames.
    int64_t t = 5500000, out;
    ASSERT_EQ(savids_seek(s, &t, &out, 0), 0);
    EXPECT_EQ(out, 5000000);
    savids_close(s);
}

// Allocation failure at each allocation of create, open, read, seek and
// index: the right code, nothing left, never a shorter result.
TEST(AviFaults, AllocationFailures) {
    V bytes = build(av(12));
    Layout none = av(12);
    none.idx1 = Idx::none;
    V scan = build(none);
    // door: the video's key table is asked of the file first, as the door
    // does at its open (the stream opened later takes the kept table).
    const struct {
        const V *file;
        bool door;
    } cases[] = {{&bytes, false}, {&scan, false}, {&bytes, true}, {&scan, true}};
    for (const auto &c : cases) {
        const V *file = c.file;
        const bool door = c.door;
        int clean = kt::for_each_alloc_failure(
            [&] {
                kt::MemIo io(*file);
                uint32_t mode = 0;
                savid_info info;
                int32_t err = 0;
                void *h = savid_create(io.io(), &mode, &info, &err);
                if (!h) {
                    EXPECT_EQ(err, -10);
                    return;
                }
                if (door) {
                    uint32_t bytes_out = 0, count = 0;
                    int32_t rc = savid_get_idx_table(h, 0, nullptr, 0, &bytes_out, &count);
                    EXPECT_TRUE(rc == 0 || rc == -10 || (rc == -3 && file == &scan)) << rc;
                    if (rc == 0) {
                        EXPECT_EQ(count, 3u);
                    }
                }
                for (uint32_t i = 0; i < info.stream_count; ++i) {
                    void *s = savids_open(h, i, &err);
                    if (!s) {
                        EXPECT_EQ(err, -10);
                        continue;
                    }
                    Read r = read_all(s);
                    if (r.rc == 1) EXPECT_EQ(r.frames.size(), 12u);
                    else EXPECT_EQ(r.rc, -10);
                    int64_t t = 8000000, out;
                    int32_t rc = savids_seek(s, &t, &out, 0);
                    EXPECT_TRUE(rc == 0 || rc == -10) << rc;
                    uint32_t bytes_out, count;
                    rc = savids_get_idx_table(s, nullptr, 0, &bytes_out, &count);
                    EXPECT_TRUE(rc == 0 || rc == -10 || rc == -2 || rc == -3) << rc;
                    if (rc == 0 && i == 0) {
                        EXPECT_EQ(count, 3u);
                    }
                    savids_close(s);
                }
                savid_delete(h);
                EXPECT_EQ(io.open_handles(), 0);
            },
            [](int, const kt::AllocFaults &f) { EXPECT_EQ(f.live(), 0); });
        EXPECT_GT(clean, 3);
    }
}

TEST(AviFaults, FailingCallbacks) {
    V bytes = build(av(6));
    // A stream whose open fails.
    {
        File f(bytes);
        f.io.fail_open_at = 2;
        int32_t err = 0;
        EXPECT_EQ(savids_open(f.h, 0, &err), nullptr);
        EXPECT_EQ(err, -4);
        EXPECT_EQ(f.io.open_handles(), 0);
    }
    // The index handle's open fails: scanning reads the same frames.
    {
        File f(bytes);
        f.io.fail_open_at = 3;
        int32_t err = 0;
        void *s = savids_open(f.h, 0, &err);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(read_all(s).frames.size(), 6u);
        savids_close(s);
    }
    // A read that fails inside a frame is an I/O failure, not the end.
    {
        File f(bytes);
        int32_t err = 0;
        void *s = savids_open(f.h, 1, &err);
        ASSERT_NE(s, nullptr);
        f.io.read_limit = int64_t(bytes.size()) / 2;
        Read r = read_all(s);
        EXPECT_EQ(r.rc, -4);
        EXPECT_LT(r.frames.size(), 6u);
        savids_close(s);
    }
    // A failing skip (over a pad byte) is a failure too.
    {
        Layout odd = av(6);
        for (Chunk &c : odd.chunks) c.data.resize(c.data.size() | 1);
        File f(build(odd));
        int32_t err = 0;
        void *s = savids_open(f.h, 0, &err);
        ASSERT_NE(s, nullptr);
        V buf(4096);
        uint32_t len;
        int64_t a, b;
        ASSERT_EQ(savids_get_frm(s, buf.data(), 4096, &len, &a, &b), 0);
        f.io.fail_skip = true;
        EXPECT_EQ(savids_get_frm(s, buf.data(), 4096, &len, &a, &b), -4);
        savids_close(s);
    }
    // The same file cut there: the stream ends.
    {
        V cut(bytes.begin(), bytes.begin() + long(bytes.size() / 2));
        File f(cut);
        ASSERT_NE(f.h, nullptr);
        int32_t err = 0;
        void *s = savids_open(f.h, 1, &err);
        ASSERT_NE(s, nullptr);
        Read r = read_all(s);
        EXPECT_EQ(r.rc, 1);
        savids_close(s);
    }
}

TEST(AviStreams, OpenTwiceAndHandleChecks) {
    File f(build(av(3)));
    int32_t err = 0;
    void *s = savids_open(f.h, 0, &err);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(savids_open(f.h, 0, &err), nullptr);
    EXPECT_EQ(err, -2);
    EXPECT_EQ(savids_open(f.h, 7, &err), nullptr);
    EXPECT_EQ(savids_open(nullptr, 0, &err), nullptr);
    // Video opens with mode 6 and hint 1, its index handle with mode 10.
    std::vector<int32_t> modes = f.io.open_modes();
    ASSERT_GE(modes.size(), 3u);
    EXPECT_EQ(modes[1], 6);
    EXPECT_EQ(modes[2], 10);
    savid_info info;
    EXPECT_EQ(savid_get_info(s, &info), -7);
    EXPECT_EQ(savid_get_info(f.h, &info), 0);
    uint32_t len;
    V dump(1 << 16);
    EXPECT_EQ(savids_dump(s, nullptr, &len, 0), 0);
    EXPECT_GT(len, 100u);
    EXPECT_EQ(savids_dump(s, dump.data(), &len, len - 1), -8);
    EXPECT_EQ(savids_dump(s, dump.data(), &len, uint32_t(dump.size())), 0);
    // Every byte of the length said is written: over a buffer filled with
    // other bytes the dump is the same.
    V again(dump.size(), 0xA5);
    uint32_t len_again = 0;
    ASSERT_EQ(savids_dump(s, again.data(), &len_again, uint32_t(again.size())), 0);
    ASSERT_EQ(len_again, len);
    EXPECT_TRUE(std::equal(dump.begin(), dump.begin() + len, again.begin()));
    // Delete closes what is still open.
}

// A dump holds the values, never an address of this process: the same file
// opened twice at once (so its records lie at other addresses) gives the same
// file and stream dumps (the name records went out with their text pointers,
// the file record with its tag block's, which the fuzz comparison of two
// opens found).
TEST(AviStreams, DumpHoldsNoAddress) {
    Layout l = av(3);
    l.streams[0].name = "video name";
    l.streams[1].name = "audio name";
    l.info.chunk("INAM", Bytes().str("Name").u8(0));  // the file's tag block
    const V bytes = build(l);
    File a(bytes), b(bytes);
    ASSERT_NE(a.h, nullptr);
    ASSERT_NE(b.h, nullptr);
    V dumps[2];
    File *files[2] = {&a, &b};
    for (int k = 0; k < 2; ++k) {
        V &d = dumps[k];
        d.assign(4096, 0);
        ASSERT_EQ(savid_dump(files[k]->h, d.data(), 1, uint32_t(d.size())), 0);
        for (uint32_t i = 0; i < 2; ++i) {
            int32_t err = 0;
            void *s = savids_open(files[k]->h, i, &err);
            ASSERT_NE(s, nullptr) << i;
            uint32_t len = 0;
            ASSERT_EQ(savids_dump(s, nullptr, &len, 0), 0);
            V one(len);
            ASSERT_EQ(savids_dump(s, one.data(), &len, len), 0);
            d.insert(d.end(), one.begin(), one.end());
            savids_close(s);
        }
    }
    EXPECT_EQ(dumps[0], dumps[1]);
}

}  // namespace

namespace {

size_t find(const V &v, const char *s, size_t from = 0) {
    for (size_t i = from; i + 4 <= v.size(); ++i)
        if (std::memcmp(&v[i], s, 4) == 0) return i;
    return std::string::npos;
}

TEST(AviLayouts, HeaderOnlyFileHoldsNoFrame) {
    for (uint32_t mode : {0u, 1u, 2u}) {
        File f(kt::read_data_file("avi/header_only.avi"), mode);
        ASSERT_NE(f.h, nullptr) << f.err;
        EXPECT_EQ(f.info.stream_count, 2u);
        for (uint32_t i = 0; i < 2; ++i) {
            int32_t err;
            void *s = savids_open(f.h, i, &err);
            ASSERT_NE(s, nullptr);
            Read r = read_all(s);
            EXPECT_EQ(r.rc, 1);
            EXPECT_TRUE(r.frames.empty());
            int64_t t = 5000000, out;
            EXPECT_NE(savids_seek(s, &t, &out, 0), 0);
            savids_close(s);
        }
    }
}

// Super-index entries that repeat or point back are dropped: every frame
// comes once.
TEST(AviLayouts, SuperIndexEntriesThatPointBack) {
    V bytes = kt::read_data_file("avi/odml.avi");
    size_t indx = find(bytes, "indx");
    ASSERT_NE(indx, std::string::npos);
    uint8_t *h = &bytes[indx + 8];
    uint32_t used;
    std::memcpy(&used, h + 4, 4);
    ASSERT_EQ(used, 2u);
    // Entries 2 and 3 repeat entries 0 and 1.
    std::memcpy(h + 24 + 32, h + 24, 32);
    used = 4;
    std::memcpy(h + 4, &used, 4);
    auto frames = [](const V &b) {
        File f(b);
        int32_t err;
        void *s = savids_open(f.h, 0, &err);
        Read r = read_all(s);
        savids_close(s);
        return r.frames;
    };
    std::vector<V> want = frames(kt::read_data_file("avi/odml.avi")), got = frames(bytes);
    EXPECT_EQ(got, want);
    EXPECT_EQ(want.size(), 21u);  // one of them empty
    // A super index claiming 2^27 entries: refused without allocating for
    // them; scanning reads the same frames.
    used = 1u << 27;
    std::memcpy(h + 4, &used, 4);
    kt::AllocFaults faults;
    EXPECT_EQ(frames(bytes), want);
    EXPECT_LT(faults.peak_bytes(), 256u * 1024);
    // A first entry at offset 2^64 - 1 (past the file however it is added
    // to): refused, and scanning reads the same frames.
    used = 2;
    std::memcpy(h + 4, &used, 4);
    std::memset(h + 24, 0xFF, 8);
    EXPECT_EQ(frames(bytes), want);
}

TEST(AviDrm, ScanningTakesKeyFramesFromTheVideo) {
    Layout l = av(11);
    l.streams[0].handler = "DIVX";
    l.streams[0].strf = bitmap("DIVX");
    l.streams[0].strd = Bytes().le32(1).le32(2).str("drm-info");
    std::vector<Chunk> with;
    for (const Chunk &c : l.chunks) {
        if (c.id == "00dc") with.push_back({"00dd", V(10, 0x11), true});
        with.push_back(c);
    }
    l.chunks = with;
    l.idx1 = Idx::none;
    File f(build(l));
    ASSERT_NE(f.h, nullptr);
    int32_t err;
    void *s = savids_open(f.h, 2, &err);
    ASSERT_NE(s, nullptr);
    for (int64_t t : {int64_t(7000000), int64_t(10500000), int64_t(4000000)}) {
        int64_t out = -1;
        ASSERT_EQ(savids_seek(s, &t, &out, 0), 0);
        EXPECT_EQ(out, t / 5000000 * 5000000);
    }
    savids_close(s);
}

}  // namespace

namespace {

// The information record's layout on every ABI: 680 bytes where 64-bit
// fields are 8-aligned and pointers 4 bytes (armeabi-v7a).
TEST(AviAbi, InfoRecordLayout) {
    EXPECT_EQ(offsetof(savid_info, stream_type), 16u);
    EXPECT_EQ(offsetof(savid_info, codec_tag), 144u);
    EXPECT_EQ(offsetof(savid_info, duration), 272u);
    EXPECT_EQ(offsetof(savid_info, index_caps), 280u);
    EXPECT_EQ(offsetof(savid_info, regions), 288u);
    if (sizeof(void *) == 4 && alignof(savid_region) == 8) {
        EXPECT_EQ(sizeof(savid_info), 680u);
    }
    if (sizeof(void *) == 8) {
        EXPECT_EQ(sizeof(savid_info), 688u);
    }
    EXPECT_EQ(sizeof(savid_vid_info), 40u);
    EXPECT_EQ(sizeof(savid_drm_info), 28u);
    EXPECT_EQ(offsetof(savid_aud_info, name), 40u);
}

}  // namespace

namespace {

// Playing grows the key table: seeking back into what was played reads no
// index, only the frame.
TEST(AviSeek, TableGrowsWithPlay) {
    File f(build(av(400)));
    int32_t err;
    void *s = savids_open(f.h, 0, &err);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(read_all(s).frames.size(), 400u);
    f.io.clear_log();
    int64_t t = 200 * 1000000 + 3, out;
    ASSERT_EQ(savids_seek(s, &t, &out, 0), 0);
    EXPECT_EQ(out, 200 * 1000000);
    EXPECT_EQ(f.io.calls.size(), 0u);
    savids_close(s);
}

}  // namespace

namespace {

// A subtitle stream (XSUB's "txts") is a stream of type 0: listed, no codec
// bytes, no frames; the others read as ever.
TEST(AviStreams, SubtitleStreamHoldsNoFrames) {
    Layout l = av(4);
    StreamDef sub;
    sub.type = "txts";
    sub.handler = "DXSB";
    sub.strf = Bytes().fill(8);
    l.streams.push_back(sub);
    std::vector<Chunk> with;
    for (const Chunk &c : l.chunks) {
        with.push_back(c);
        if (c.id == "01wb") with.push_back({"02sb", V(31, 0x5A), true});
    }
    l.chunks = with;
    for (Idx idx : {Idx::relative, Idx::none}) {
        l.idx1 = idx;
        File f(build(l));
        ASSERT_NE(f.h, nullptr);
        ASSERT_EQ(f.info.stream_count, 3u);
        EXPECT_EQ(f.info.stream_type[2], 0u);
        uint32_t len = 9;
        EXPECT_EQ(savid_get_format(f.h, 2, nullptr, &len), 0);
        EXPECT_EQ(len, 0u);
        for (uint32_t i = 0; i < 3; ++i) {
            int32_t err;
            void *s = savids_open(f.h, i, &err);
            ASSERT_NE(s, nullptr);
            f.io.clear_log();
            Read r = read_all(s);
            EXPECT_EQ(r.rc, 1);
            EXPECT_EQ(r.frames.size(), i == 2 ? 0u : 4u);
            if (i == 2) {
                EXPECT_EQ(f.io.calls.size(), 0u);
            }
            savids_close(s);
        }
    }
}

// With an index, a frame costs a few callbacks and no allocation.
TEST(AviRead, PerFrameCost) {
    for (uint32_t mode : {0u, 2u}) {
        File f(build(av(300)), mode);
        int32_t err;
        void *s = savids_open(f.h, 0, &err);
        ASSERT_NE(s, nullptr);
        V buf(4096);
        uint32_t len;
        int64_t a, b;
        ASSERT_EQ(savids_get_frm(s, buf.data(), 4096, &len, &a, &b), 0);
        f.io.clear_log();
        {
            // Only while no block of before is freed (the hook counts its own).
            kt::AllocFaults counting;
            for (int i = 1; i < 300; ++i) ASSERT_EQ(savids_get_frm(s, buf.data(), 4096, &len, &a, &b), 0);
            EXPECT_EQ(counting.allocations(), 0) << mode;
        }
        // Move to the chunk, read its header, read it, skip the pad; the
        // index window is refilled every 2048 entries.
        EXPECT_LE(f.io.calls.size(), 299u * 4 + 8) << mode;
        savids_close(s);
    }
}

}  // namespace

namespace {

// Audio key points are a second apart: a seek lands on the last one.
TEST(AviSeek, AudioKeyPointsASecondApart) {
    File f(build(av(40)));
    int32_t err;
    void *s = savids_open(f.h, 1, &err);
    ASSERT_NE(s, nullptr);
    for (auto [t, want] : {std::pair<int64_t, int64_t>{15500000, 10000000}, {9999999, 0}, {30000000, 30000000}}) {
        int64_t out = -1;
        ASSERT_EQ(savids_seek(s, &t, &out, 0), 0);
        EXPECT_EQ(out, want) << t;
    }
    savids_close(s);
}

// Without an index, a mode 1 seek scans at most 502 chunks for a key frame.
TEST(AviSeek, ScanningSeekGivesUpAfter502Chunks) {
    Layout l = av(600);
    for (size_t i = 2; i < l.chunks.size(); i += 2) l.chunks[i].data = frame(uint32_t(i), 100, false);
    l.chunks[1100].data = frame(550, 100, true);  // video frame 550
    l.idx1 = Idx::none;
    File f(build(l));
    int32_t err;
    void *s = savids_open(f.h, 0, &err);
    ASSERT_NE(s, nullptr);
    int64_t t = 1, out;
    EXPECT_EQ(savids_seek(s, &t, &out, 1), -3);
    // From the start frame 550 is past the limit; from frame 100 it is
    // within it, and is the next frame read.
    t = 0;
    ASSERT_EQ(savids_seek(s, &t, &out, 0), 0);
    V buf(4096);
    uint32_t len;
    int64_t a, b;
    for (int i = 0; i < 100; ++i) ASSERT_EQ(savids_get_frm(s, buf.data(), 4096, &len, &a, &b), 0);
    ASSERT_EQ(savids_seek(s, nullptr, &out, 1), 0);
    EXPECT_EQ(out, 550 * 1000000);
    ASSERT_EQ(savids_get_frm(s, buf.data(), 4096, &len, &a, &b), 0);
    EXPECT_EQ(a, 550 * 1000000);
    EXPECT_EQ(V(buf.begin(), buf.begin() + len), l.chunks[1100].data);
    savids_close(s);
}

}  // namespace

namespace {

struct Seen {
    std::vector<uint32_t> ids;
    int32_t stop_at = -1;
};

int32_t note(const keloff_io *, keloff_fh, void *arg, const savid_chunk_hdr *h) {
    Seen *s = static_cast<Seen *>(arg);
    s->ids.push_back(h->id);
    return int32_t(s->ids.size()) == s->stop_at ? 7 : 0;
}

// The exported walks over a caller's table: LISTs stand for their type,
// unlisted chunks are stepped over, a handler's result ends them.
TEST(AviHelpers, ChunkWalks) {
    Bytes b;
    b.chunk("JUNK", Bytes().fill(3)).raw(list("odml", Bytes().chunk("dmlh", Bytes().fill(4)))).chunk("strn", Bytes().str("x"));
    const savid_chunk_handler table[] = {{fcc("odml"), note}, {fcc("strn"), note}};
    for (int32_t stop : {-1, 1}) {
        kt::MemIo io(b.vec());
        keloff_fh fh = io.io()->open(io.io(), 0, 0);
        Seen seen;
        seen.stop_at = stop;
        // "odml" is entered by not skipping it, so its dmlh is walked over too.
        EXPECT_EQ(savid_riff_parse(io.io(), fh, table, 2, &seen), stop < 0 ? 1 : 7);
        EXPECT_EQ(seen.ids.size(), stop < 0 ? 2u : 1u);
        EXPECT_EQ(seen.ids[0], fcc("odml"));
        io.io()->close(fh);
    }
    kt::MemIo io(b.vec());
    keloff_fh fh = io.io()->open(io.io(), 0, 0);
    Seen seen;
    EXPECT_EQ(savids_riff_parse_avix(io.io(), fh, table + 1, 1, &seen), 0);
    ASSERT_EQ(seen.ids.size(), 1u);
    EXPECT_EQ(seen.ids[0], fcc("strn"));
    EXPECT_EQ(savids_riff_parse_avix(io.io(), fh, table + 1, 1, &seen), 1);  // the end
    io.io()->close(fh);
    // A read that fails before the last chunk is the I/O code, not the end.
    {
        kt::MemIo failing(b.vec());
        failing.fail_read_at = int64_t(b.size()) - 2;
        keloff_fh f3 = failing.io()->open(failing.io(), 0, 0);
        Seen partial;
        EXPECT_EQ(savid_riff_parse(failing.io(), f3, table, 2, &partial), -4);
        failing.io()->close(f3);
    }

    savid_chunk_ids ids;
    savid_fcc_vid_from_drm(&ids, "07");
    EXPECT_EQ(ids.count, 2u);
    EXPECT_EQ(savid_fcc_belongs_to_strm(fcc("07db"), &ids), 1);
    EXPECT_EQ(savid_fcc_belongs_to_strm(fcc("07dc"), &ids), 1);
    EXPECT_EQ(savid_fcc_belongs_to_strm(fcc("07wb"), &ids), 0);
    const uint32_t arr[] = {5, 9, 9};
    EXPECT_EQ(savid_array_find(9, arr, 3), 1);
    EXPECT_EQ(savid_array_find(4, arr, 3), -1);
    kt::MemIo c(V(100, 0));
    keloff_fh h2 = c.io()->open(c.io(), 0, 0);
    EXPECT_EQ(savi_check_file_read(c.io(), h2, 100, 0), 0);
    EXPECT_EQ(savi_check_file_read(c.io(), h2, 101, 0), -1);
    EXPECT_EQ(savi_check_file_read(c.io(), h2, 0, 1), -1);
    c.io()->close(h2);
}

}  // namespace

namespace {

// A standard index whose base offset was never filled in (past the file):
// its offsets count from the movi data that holds it.
TEST(AviLayouts, StandardIndexWithoutBase) {
    V bytes = kt::read_data_file("avi/odml.avi");
    size_t avix = find(bytes, "AVIX");
    size_t movi = find(bytes, "movi", avix);
    size_t ix = find(bytes, "ix00", avix);
    ASSERT_NE(ix, std::string::npos);
    uint8_t *h = &bytes[ix + 8];
    uint32_t n;
    std::memcpy(&n, h + 4, 4);
    uint64_t base;
    std::memcpy(&base, h + 12, 8);
    uint64_t start = movi + 4;  // the segment's data
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t off;
        std::memcpy(&off, h + 24 + 8 * i, 4);
        off = uint32_t(off + base - start);
        std::memcpy(h + 24 + 8 * i, &off, 4);
    }
    uint64_t none = ~uint64_t(0);
    std::memcpy(h + 12, &none, 8);
    auto frames = [](const V &b) {
        File f(b);
        int32_t err;
        void *s = savids_open(f.h, 0, &err);
        Read r = read_all(s);
        savids_close(s);
        return r.frames;
    };
    EXPECT_EQ(frames(bytes), frames(kt::read_data_file("avi/odml.avi")));
    // The key-frame table comes from the index alone: it covers the AVIX part.
    auto keys = [](const V &b) {
        File f(b);
        uint32_t bytes_out = 0, count = 0;
        EXPECT_EQ(savid_get_idx_table(f.h, 0, nullptr, 0, &bytes_out, &count), 0);
        return count;
    };
    EXPECT_EQ(keys(bytes), keys(kt::read_data_file("avi/odml.avi")));
    EXPECT_GE(keys(bytes), 4u);
}

}  // namespace

namespace {

V fixture(const std::string &name) {
    std::FILE *fp = std::fopen((std::string(KELOFF_TEST_DATA) + "/avi/" + name).c_str(), "rb");
    V v;
    if (!fp) return v;
    uint8_t b[4096];
    for (size_t n; (n = std::fread(b, 1, sizeof b, fp)) > 0;) v.insert(v.end(), b, b + n);
    std::fclose(fp);
    return v;
}

// What a caller sees of every stream: its frames and how reading ended, the
// key-frame table's code and entries, a seek to the middle and the frames
// after it. In the door's order the key-frame table is first asked of the
// file (its code and count), before the stream is opened.
struct Observed {
    int32_t create = 0;
    struct S {
        int32_t file_table = 0;
        uint32_t file_count = 0;
        int32_t open = 0;
        Read all;
        int32_t table = 0;
        std::vector<keloff_idx> idx;
        int32_t seek = 0;
        int64_t landed = 0;
        Read after;
    };
    std::vector<S> streams;
};

Observed look(kt::MemIo &io, uint32_t mode, const savid_info *intact, bool door = false) {
    Observed seen;
    savid_info info{};
    void *h = savid_create(io.io(), &mode, &info, &seen.create);
    if (!h) return seen;
    for (uint32_t i = 0; i < info.stream_count; ++i) {
        Observed::S s;
        uint32_t file_bytes = 0;
        if (door) s.file_table = savid_get_idx_table(h, i, nullptr, 0, &file_bytes, &s.file_count);
        void *st = savids_open(h, i, &s.open);
        if (st) {
            s.all = read_all(st);
            uint32_t bytes = 0, count = 0;
            s.table = savids_get_idx_table(st, nullptr, 0, &bytes, &count);
            if (s.table == 0 && count) {
                s.idx.resize(count);
                s.table = savids_get_idx_table(st, s.idx.data(), bytes, &bytes, &count);
            }
            int64_t t = int64_t((intact ? intact : &info)->duration / 2), r = 0;
            s.seek = savids_seek(st, &t, &r, 0);
            s.landed = r;
            if (s.seek == 0) s.after = read_all(st);
            savids_close(st);
        }
        seen.streams.push_back(std::move(s));
    }
    savid_delete(h);
    return seen;
}

bool same(const keloff_idx &a, const keloff_idx &b) { return a.frame == b.frame && a.time == b.time; }

// Frames delivered before a stop must be the intact file's; a stop that
// says "end" must come after all of them.
void expect_prefix(const Read &got, const Read &want, const std::string &where) {
    ASSERT_LE(got.frames.size(), want.frames.size()) << where;
    for (size_t n = 0; n < got.frames.size(); ++n) {
        EXPECT_EQ(got.frames[n], want.frames[n]) << where << " frame " << n;
        EXPECT_EQ(got.starts[n], want.starts[n]) << where << " frame " << n;
    }
    if (got.rc != -4) {
        EXPECT_EQ(got.rc, want.rc) << where;
        EXPECT_EQ(got.frames.size(), want.frames.size()) << where;
    }
}

}  // namespace

// Reads failing from some offset on (a network file, a card pulled out) in
// each index strategy: create, opening, reading, the key table and seeking
// either give what the intact file gives or the I/O code, never an end, a
// shorter table or another seek.
TEST(AviFaults, FailingReadsAreIoErrorsNotEnds) {
    struct Case {
        const char *file;
        uint32_t mode;
    } cases[] = {
        {"damaged.avi", 0},   // scanning and resynchronisation across damage
        {"noidx.avi", 0},     // scanning, no index
        {"xvid_mp3.avi", 0},  // idx1 through the second handle
        {"xvid_mp3.avi", 2},  // idx1 for seeking only
        {"absolute.avi", 0},  // absolute idx1 offsets
        {"odml.avi", 0},      // OpenDML super and standard indexes, AVIX
        {"odml.avi", 2},
    };
    for (const Case &c : cases) {
        const V bytes = fixture(c.file);
        ASSERT_FALSE(bytes.empty()) << c.file;
        kt::MemIo whole(bytes);
        savid_info info{};
        uint32_t mode = c.mode;
        int32_t err = 0;
        void *h = savid_create(whole.io(), &mode, &info, &err);
        ASSERT_NE(h, nullptr) << c.file;
        savid_delete(h);
        Observed intact = look(whole, c.mode, &info, true);
        ASSERT_EQ(intact.create, 0);
        uint32_t failures = 0;
        for (int k = 1; k <= 24; ++k) {
            kt::MemIo io(bytes);
            const bool door = k > 12;
            io.fail_read_at = int64_t(bytes.size()) * (door ? k - 12 : k) / 13;
            std::string where = std::string(c.file) + " mode " + std::to_string(c.mode) + " failing from " +
                                std::to_string(io.fail_read_at) + (door ? " in the door's order" : "");
            Observed got = look(io, c.mode, &info, door);
            if (got.create != 0) {
                EXPECT_EQ(got.create, -4) << where;
                ++failures;
                continue;
            }
            ASSERT_EQ(got.streams.size(), intact.streams.size()) << where;
            for (size_t i = 0; i < got.streams.size(); ++i) {
                const Observed::S &g = got.streams[i], &w = intact.streams[i];
                std::string at = where + " stream " + std::to_string(i);
                // A temporary open that fails is -2 at the file level,
                // whatever made it fail: the stream's own open tells.
                if (door && g.file_table != -4 && !(g.file_table == -2 && g.open == -4)) {
                    EXPECT_EQ(g.file_table, w.file_table) << at;
                    EXPECT_EQ(g.file_count, w.file_count) << at;
                }
                if (g.open != 0) {
                    EXPECT_EQ(g.open, -4) << at;
                    continue;
                }
                expect_prefix(g.all, w.all, at);
                failures += g.all.rc == -4;
                if (g.table != -4) {
                    EXPECT_EQ(g.table, w.table) << at;
                    ASSERT_EQ(g.idx.size(), w.idx.size()) << at;
                    for (size_t n = 0; n < g.idx.size(); ++n) EXPECT_TRUE(same(g.idx[n], w.idx[n])) << at;
                }
                if (g.seek != -4) {
                    EXPECT_EQ(g.seek, w.seek) << at;
                    if (g.seek == 0) {
                        EXPECT_EQ(g.landed, w.landed) << at;
                        expect_prefix(g.after, w.after, at + " after the seek");
                    }
                }
            }
        }
        EXPECT_GT(failures, 0u) << c.file << ": no case failed at all";
    }
}
