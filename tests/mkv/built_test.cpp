// Small Matroska files built field by field, one per layout or fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/walk.h"
#include "formats/mkv/context.h"
#include "keloff_mkv.h"
#include "tests/support/memio.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Joins the pieces in the order given. An empty piece adds nothing, so callers pass {} for an
// element they want left out.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Big-endian bytes of an element ID with the leading zero bytes dropped. The constants already
// carry the ID's own length marker, so 0xA3 becomes one byte and 0x4282 becomes 42 82. Once a byte
// has been written, later zero bytes are kept.
Bytes id_bytes(uint32_t id) {
    Bytes b;
    for (int s = 24; s >= 0; s -= 8)
        if ((id >> s) || !b.empty()) b.push_back(uint8_t(id >> s));
    return b;
}

// An element with an 8-byte size field (or the unknown size).
Bytes el(uint32_t id, const Bytes &body, bool unknown = false) {
    Bytes b = id_bytes(id);
    uint64_t n = unknown ? 0x00FFFFFFFFFFFFFFull : body.size();
    // The byte 0x01 marks an 8-byte size, whose value is the 56 bits in the seven bytes that
    // follow; all of them set means unknown size. A three-byte Void is thus EC 01 00 00 00 00 00
    // 00 03 and its body. The fixed width makes a header's length depend on the ID alone, which
    // the tests that patch a size or add up offsets count on.
    b.push_back(0x01);
    for (int s = 48; s >= 0; s -= 8) b.push_back(uint8_t(n >> s));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// Writes the value in as few big-endian bytes as it needs: 1000000 becomes 0F 42 40, and 0 still
// gets one zero byte through the s == 0 test. The element's length therefore varies with the
// value; where a position must not change the size of what surrounds it, fixed_uint is used
// instead.
Bytes uint_el(uint32_t id, uint64_t v) {
    Bytes body;
    for (int s = 56; s >= 0; s -= 8)
        if ((v >> s) || !body.empty() || s == 0) body.push_back(uint8_t(v >> s));
    return el(id, body);
}

Bytes str_el(uint32_t id, const std::string &s) { return el(id, Bytes(s.begin(), s.end())); }

// The float's bit pattern is copied out and written high byte first, so the result does not depend
// on the host's byte order.
Bytes float_el(uint32_t id, float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return el(id, {uint8_t(u >> 24), uint8_t(u >> 16), uint8_t(u >> 8), uint8_t(u)});
}

Bytes ebml_header(const std::string &doctype = "matroska") { return el(0x1A45DFA3, str_el(0x4282, doctype)); }

// The scale of 1000000 ns makes one timecode unit 1 ms, which the readers report as 10000 (units
// of 100 ns); the expected times below all rest on this. A negative duration leaves the Duration
// element out, while the default writes one of 0.0.
Bytes info(double duration = 0) {
    Bytes b = uint_el(0x2AD7B1, 1000000);
    if (duration >= 0) b = cat({b, float_el(0x4489, float(duration))});
    return el(0x1549A966, b);
}

// An audio TrackEntry at 44100 Hz with two channels. The extra bytes land inside the entry after
// the other fields, which is where the tests put content encodings.
Bytes audio_track(uint32_t number, const std::string &codec, const Bytes &extra = {}) {
    return el(0xAE, cat({uint_el(0xD7, number), uint_el(0x83, 2), str_el(0x86, codec),
                          el(0xE1, cat({float_el(0xB5, 44100), uint_el(0x9F, 2)})), extra}));
}

// SimpleBlock of track 1..127: track, timecode, flags, then the rest.
Bytes simple(uint32_t track, int16_t tc, uint8_t flags, const Bytes &rest) {
    // The track number is a one-byte variable-length number, hence the 0x80 marker and the limit
    // of 127. The timecode is signed and relative to the cluster; it goes through uint16_t so that
    // its two bytes are plain two's complement: 300 becomes 01 2C. When the flags ask for lacing,
    // rest must begin with the lace count byte.
    Bytes b = {uint8_t(0x80 | track), uint8_t(uint16_t(tc) >> 8), uint8_t(tc), flags};
    b.insert(b.end(), rest.begin(), rest.end());
    return el(0xA3, b);
}

// The cluster's timecode comes first because the block timecodes are offsets from it: a block at
// 40 in a cluster at 200 plays at 240 ms.
Bytes cluster(uint64_t tc, const Bytes &blocks, bool unknown = false) {
    return el(0x1F43B675, cat({uint_el(0xE7, tc), blocks}), unknown);
}

// Lays the Segment out as Info, Tracks, extra, clusters. The tests with Cues pass them as extra
// and work out the first cluster's position as the sizes of Info, Tracks and Cues added together,
// so this order must not change without them.
Bytes file(const Bytes &tracks, const Bytes &clusters, const Bytes &extra = {}, bool unknown_segment = false,
           const std::string &doctype = "matroska") {
    return cat({ebml_header(doctype), el(0x18538067, cat({info(), el(0x1654AE6B, tracks), extra, clusters}),
                                         unknown_segment)});
}

// Opens the bytes as a Matroska file and closes the handle at scope end. The destructor body runs
// before the members are destroyed, so the reader is deleted while its I/O object still exists. On
// failure the handle is null and err holds the code; err starts at 1 so that an unwritten value
// stands out.
struct Opened {
    kt::MemIo io;
    void *h = nullptr;
    smkvd_info info{};
    int32_t err = 1;
    explicit Opened(const Bytes &b, uint32_t options = 0) : io(b) { h = smkvd_create(io.io(), &options, &info, &err); }
    ~Opened() { smkvd_delete(h); }
};

// What reading a track to its end gave: frames and times run in parallel, and rc is the code that
// stopped the loop, 1 at the end of the track or an error. A failed open is reported through rc
// too, with no frames.
struct Got {
    int rc;
    std::vector<Bytes> frames;
    std::vector<uint64_t> times;
};

// Reads a whole track in pairs of calls: a null buffer asks for the pending frame's size, then a
// second call with a buffer takes that frame. The guard stops after 1000 frames, so a reader that
// fails to advance cannot hang the test.
Got read_track(void *h, int track) {
    Got g{0, {}, {}};
    int32_t err = 0;
    void *s = smkvds_open(h, track, &err);
    if (!s) {
        g.rc = err;
        return g;
    }
    for (int guard = 0; guard < 1000; ++guard) {
        uint32_t need = 0;
        uint64_t t, e;
        g.rc = smkvds_get_frm(s, nullptr, 0, &need, &t, &e);
        if (g.rc != 0) break;
        // An empty frame is legal (the quiet subtitle test expects one), but an empty vector may
        // hand out a null pointer, which would turn the read into another size query. One spare
        // byte keeps the pointer non-null, and the resize below brings the frame back to its true
        // length.
        Bytes f(need ? need : 1);
        uint32_t len = 0;
        g.rc = smkvds_get_frm(s, f.data(), need, &len, &t, &e);
        if (g.rc != 0) break;
        f.resize(len);
        g.frames.push_back(f);
        g.times.push_back(t);
    }
    smkvds_close(s);
    return g;
}

// The plain track most tests use. Its blocks come back byte for byte, apart from lacing headers.
const Bytes kPcm = audio_track(1, "A_PCM/INT/LIT");

TEST(Built, VoidAndCrcBetweenBlocksAreSteppedOver) {
    // The Void sits between the first two blocks and the CRC between the last two, so a reader
    // that stops at a foreign element, or takes it for a block, loses a frame. Block timecodes 0,
    // 10 and 20 ms become 0, 100000 and 200000.
    Bytes blocks = cat({simple(1, 0, 0x80, {1, 1}), el(0xEC, {0, 0, 0}), simple(1, 10, 0x80, {2, 2}),
                        el(0xBF, {9, 9, 9, 9}), simple(1, 20, 0x80, {3})});
    Opened o(file(kPcm, cluster(0, blocks)));
    ASSERT_NE(o.h, nullptr) << o.err;
    Got g = read_track(o.h, 0);
    EXPECT_EQ(g.rc, 1);
    ASSERT_EQ(g.frames.size(), 3u);
    EXPECT_EQ(g.frames[2], Bytes({3}));
    EXPECT_EQ(g.times, (std::vector<uint64_t>{0, 100000, 200000}));
}

TEST(Built, UnknownSizeSegmentAndClustersEndAtTheNextCluster) {
    // Neither cluster states its length, so the first can end only where the second one's ID turns
    // up. The second starts at 100 ms, and its block must be timed from that: 1000000.
    Bytes c1 = cluster(0, cat({simple(1, 0, 0x80, {1}), simple(1, 5, 0x80, {2})}), true);
    Bytes c2 = cluster(100, cat({simple(1, 0, 0x80, {3})}), true);
    // The explicit length of 5 keeps the NUL inside the DocType string; a reader comparing the
    // full stored length with "webm" would turn the file away.
    Opened o(file(kPcm, cat({c1, c2}), {}, true, std::string("webm\0", 5)));
    ASSERT_NE(o.h, nullptr) << o.err;
    Got g = read_track(o.h, 0);
    EXPECT_EQ(g.rc, 1);
    ASSERT_EQ(g.frames.size(), 3u);
    EXPECT_EQ(g.times[2], 1000000u);
    // No Cues: the crawl finds the clusters by walking them.
    int32_t err;
    void *s = smkvds_open(o.h, 0, &err);
    // The target is exactly the second cluster's block, which mode 0 accepts as at or before. The
    // 7 in out shows up if the seek succeeds without writing it.
    uint64_t t = 1000000, out = 7;
    EXPECT_EQ(smkvds_seek(s, &t, &out, 0), 0);
    EXPECT_EQ(out, 1000000u);
    smkvds_close(s);
}

TEST(Built, EncryptedAndCompressedTracksAreDroppedOthersKeepTheirOrder) {
    // Encryption and zlib compression each rule a track out. They are placed on tracks 1 and 3 so
    // that the kept tracks, 2 and 4, must move down to indices 0 and 1 while keeping their order,
    // which the two codec tags tell apart.
    Bytes encrypted = el(0x6D80, el(0x6240, cat({uint_el(0x5033, 1), el(0x5035, uint_el(0x47E1, 5))})));
    Bytes zlib = el(0x6D80, el(0x6240, el(0x5034, uint_el(0x4254, 0))));
    Bytes tracks = cat({audio_track(1, "A_PCM/INT/LIT", encrypted), audio_track(2, "A_AC3"),
                        audio_track(3, "A_PCM/INT/LIT", zlib), audio_track(4, "A_DTS")});
    Opened o(file(tracks, cluster(0, simple(2, 0, 0x80, {1}))));
    ASSERT_NE(o.h, nullptr) << o.err;
    ASSERT_EQ(o.info.track_count, 2u);
    EXPECT_EQ(o.info.codec_tag[0], 0x2000u);
    EXPECT_EQ(o.info.codec_tag[1], 0x2001u);
}

TEST(Built, ThirtyTwoTrackEntriesFailTheFile) {
    // Each entry is a valid AC-3 track with its own number, so the count of entries is the one
    // thing that can fail the open.
    Bytes tracks;
    for (uint32_t i = 1; i <= 32; ++i) tracks = cat({tracks, audio_track(i, "A_AC3")});
    Opened o(file(tracks, cluster(0, simple(1, 0, 0x80, {1}))));
    EXPECT_EQ(o.h, nullptr);
    EXPECT_EQ(o.err, SMKVD_ERR_HEADER);
}

TEST(Built, NoTrackKeptIsMinusTwo) {
    // The file's only track is compressed with zlib and is dropped. The headers themselves are
    // sound, and the code differs from the SMKVD_ERR_HEADER given for a file that cannot be
    // parsed.
    Bytes zlib = el(0x6D80, el(0x6240, el(0x5034, uint_el(0x4254, 0))));
    Opened o(file(audio_track(1, "A_AC3", zlib), cluster(0, simple(1, 0, 0x80, {1}))));
    EXPECT_EQ(o.h, nullptr);
    EXPECT_EQ(o.err, SMKVD_ERR_NOTOPEN);
}

// Xiph lacing of three frames: 2, 3 and the rest (4 bytes).
const Bytes kXiph = {2, 2, 3, 0xA, 0xA, 0xB, 0xB, 0xB, 0xC, 0xC, 0xC, 0xC};

TEST(Built, XiphLacedBlockIsOneFrameForTheBlockReaderAndThreeForTheLaceReader) {
    {
        // Flags 0x82 are the key bit with Xiph lacing. For PCM the three laces are joined: the 12
        // bytes lose the count byte and the two sizes, leaving one frame of 9.
        Opened o(file(kPcm, cluster(0, simple(1, 0, 0x82, kXiph))));
        ASSERT_NE(o.h, nullptr);
        Got g = read_track(o.h, 0);
        ASSERT_EQ(g.frames.size(), 1u);
        EXPECT_EQ(g.frames[0].size(), 9u);
    }
    {
        // The same block on a Vorbis track comes out lace by lace. The laces carry no times of
        // their own, so all three report the block's 0; the unlaced block after them, at 7 ms,
        // shows that reading goes on normally.
        Opened o(file(audio_track(1, "A_VORBIS"), cluster(0, cat({simple(1, 0, 0x82, kXiph), simple(1, 7, 0x80, {5})}))));
        ASSERT_NE(o.h, nullptr);
        Got g = read_track(o.h, 0);
        ASSERT_EQ(g.frames.size(), 4u);
        EXPECT_EQ(g.frames[0], Bytes({0xA, 0xA}));
        EXPECT_EQ(g.frames[1], Bytes({0xB, 0xB, 0xB}));
        EXPECT_EQ(g.frames[2], Bytes({0xC, 0xC, 0xC, 0xC}));
        EXPECT_EQ(g.times, (std::vector<uint64_t>{0, 0, 0, 70000}));
    }
}

TEST(Built, HeaderStrippingComesBeforeEveryLace) {
    // This compression takes the same leading bytes 7, 8, 9 off each lace, and the reader has to
    // put them back. The count byte 3 means four laces, so the 8 data bytes split into twos and
    // the joined frame is 4 * (3 + 2) = 20 bytes.
    Bytes strip = el(0x6D80, el(0x6240, el(0x5034, cat({uint_el(0x4254, 3), el(0x4255, {7, 8, 9})}))));
    // Fixed lacing, 4 laces of 2 bytes.
    Bytes fixed = {3, 1, 1, 2, 2, 3, 3, 4, 4};
    Opened o(file(audio_track(1, "A_PCM/INT/LIT", strip), cluster(0, simple(1, 0, 0x84, fixed))));
    ASSERT_NE(o.h, nullptr);
    Got g = read_track(o.h, 0);
    ASSERT_EQ(g.frames.size(), 1u);
    EXPECT_EQ(g.frames[0], Bytes({7, 8, 9, 1, 1, 7, 8, 9, 2, 2, 7, 8, 9, 3, 3, 7, 8, 9, 4, 4}));
}

TEST(Built, EbmlLacingSizesAreDifferences) {
    // 3 laces: 2, then 2 + 1 = 3 (signed 1-byte difference 0xBF + 1 - 0x3F... raw 0x40 = +1), rest 1.
    Bytes ebml = {2, 0x82, 0xC0, 1, 1, 2, 2, 2, 3};
    // Traced: the count byte 2 means three laces and 0x82 gives the first a size of 2. 0xC0
    // without its marker is 64, and taking off the one-byte bias of 63 leaves +1, so the second is
    // 3. Of the 6 data bytes, 1 remains for the last.
    Opened o(file(audio_track(1, "A_OPUS"), cluster(0, simple(1, 0, 0x86, ebml))));
    ASSERT_NE(o.h, nullptr);
    Got g = read_track(o.h, 0);
    ASSERT_EQ(g.frames.size(), 3u);
    EXPECT_EQ(g.frames[0], Bytes({1, 1}));
    EXPECT_EQ(g.frames[1], Bytes({2, 2, 2}));
    EXPECT_EQ(g.frames[2], Bytes({3}));
}

// One malformed block: flags choose the lacing type, and data is what follows the block header,
// starting with the lace count byte.
struct BadLacing {
    const char *name;
    uint8_t flags;
    Bytes data;
};

TEST(Built, LacingThatDoesNotFitIsMinusTwo) {
    // In each case the sizes cannot match the data: 200 + 100 against 3 bytes, a first lace longer
    // than the 2 bytes left, 256 laces with nothing after the count, 3 bytes shared by two laces,
    // and no count at all. Bytes(1, 255) needs its parentheses: it is one byte of value 255, where
    // braces would make two bytes.
    const BadLacing cases[] = {
        {"xiph sizes past the block", 0x82, {2, 200, 100, 1, 2, 3}},
        {"ebml sizes past the block", 0x86, {1, 0xFF, 1, 2}},
        {"fixed count of 255", 0x84, Bytes(1, 255)},
        {"fixed size not a multiple", 0x84, {1, 1, 2, 3}},
        {"count byte missing", 0x82, {}},
    };
    for (const BadLacing &c : cases) {
        SCOPED_TRACE(c.name);
        Opened o(file(kPcm, cluster(0, simple(1, 0, c.flags, c.data))));
        // Lacing is looked at when the block is read, so the open still succeeds and the error
        // comes from the frame call.
        ASSERT_NE(o.h, nullptr);
        Got g = read_track(o.h, 0);
        EXPECT_EQ(g.rc, SMKVD_ERR_NOTOPEN);
        EXPECT_TRUE(g.frames.empty());
    }
}

TEST(Built, BlockRunningPastItsClusterIsAnError) {
    Bytes c = cluster(0, simple(1, 0, 0x80, {1, 2, 3}));
    // With a 4-byte ID and an 8-byte size, index 11 is the lowest size byte. The true size is 26:
    // 10 for the timecode element and 16 for the block. Writing 16 ends the cluster 6 bytes into
    // the block.
    c[11] = 0x10;  // the cluster's size no longer covers its block
    Opened o(file(kPcm, c));
    ASSERT_NE(o.h, nullptr);
    Got g = read_track(o.h, 0);
    EXPECT_EQ(g.rc, SMKVD_ERR_READ);
}

TEST(Built, AacWithoutConfigurationGetsOneSynthesised) {
    // The track has no private data, so the two configuration bytes are worked out from its other
    // fields. 0x12 0x10 splits into 00010 (AAC LC), 0100 (44100 Hz) and 0010 (two channels), with
    // three zero bits at the end.
    Opened o(file(audio_track(1, "A_AAC/MPEG4/LC"), cluster(0, simple(1, 0, 0x80, {1}))));
    ASSERT_NE(o.h, nullptr);
    uint8_t cfg[4] = {};
    uint32_t len = sizeof cfg;
    ASSERT_EQ(smkvd_get_format(o.h, 0, cfg, &len), 0);
    ASSERT_EQ(len, 2u);
    EXPECT_EQ(cfg[0], 0x12);
    EXPECT_EQ(cfg[1], 0x10);
    // A buffer one byte too short is an error, not a truncated copy.
    len = 1;
    EXPECT_EQ(smkvd_get_format(o.h, 0, cfg, &len), SMKVD_ERR_READ);
}

// An H.264 track whose private data is an avcC record with two SPS and two PPS, each behind a
// 2-byte length. The argument picks how frames store their NAL lengths: 1 for two-byte fields, 3
// for four-byte ones. Blocks given to the track must be built to match.
Bytes avc_track(uint8_t length_size_minus_one) {
    Bytes avcc = {1, 0x42, 0xC0, 0x0B, uint8_t(0xFC | length_size_minus_one), 0xE2,
                  0, 2, 0x67, 0x42, 0, 3, 0x67, 0x43, 0x44,  // two SPS
                  2, 0, 1, 0x68, 0, 2, 0x68, 0x69};          // two PPS
    return el(0xAE, cat({uint_el(0xD7, 1), uint_el(0x83, 1), str_el(0x86, "V_MPEG4/ISO/AVC"), el(0x63A2, avcc),
                          el(0xE0, cat({uint_el(0xB0, 16), uint_el(0xBA, 16)}))}));
}

TEST(Built, AvcParameterSetsAndTwoByteLengthsBecomeStartCodes) {
    // Two units, of 2 bytes and 1 byte, behind 2-byte lengths. A start code takes 4 bytes where
    // the length took 2, so the frame grows from 7 bytes to 11; a size query has to report the
    // larger figure.
    Bytes frame = {0, 2, 0x65, 0x88, 0, 1, 0x06};
    Opened o(file(avc_track(1), cluster(0, simple(1, 0, 0x80, frame))));
    ASSERT_NE(o.h, nullptr);
    uint8_t cfg[64];
    uint32_t len = sizeof cfg;
    ASSERT_EQ(smkvd_get_format(o.h, 0, cfg, &len), 0);
    // Every parameter set is kept: a dropped PPS would break the slices using it.
    EXPECT_EQ(Bytes(cfg, cfg + len), Bytes({0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x67, 0x43, 0x44, 0, 0, 0, 1, 0x68,
                                            0, 0, 0, 1, 0x68, 0x69}));
    Got g = read_track(o.h, 0);
    ASSERT_EQ(g.frames.size(), 1u);
    EXPECT_EQ(g.frames[0], Bytes({0, 0, 0, 1, 0x65, 0x88, 0, 0, 0, 1, 0x06}));
}

TEST(Built, LacedAvcBlockIsMinusThree) {
    // Three real laces on an H.264 track are refused when the frame is read, neither joined as for
    // PCM nor split as for Vorbis. The next test covers the one laced form that is accepted.
    Opened o(file(avc_track(3), cluster(0, simple(1, 0, 0x82, kXiph))));
    ASSERT_NE(o.h, nullptr);
    EXPECT_EQ(read_track(o.h, 0).rc, SMKVD_ERR_FORMAT);
}

TEST(Built, AvcBlockLacedAsOneFrameIsReadAsUnlaced) {
    // The lacing bits set with a count byte of 0: Xiph, fixed and EBML
    // lacing of a single frame carry no sizes, the frame is the rest.
    const Bytes frame = {0, 0, 0, 2, 0x65, 0x88};
    for (uint8_t lacing : {0x02, 0x04, 0x06}) {
        Bytes laced = cat({Bytes{0}, frame});
        // The same laced bytes in a BlockGroup, for track 1 at 40 ms. With no reference inside,
        // the group counts as a key frame.
        Bytes group = el(0xA0, el(0xA1, cat({Bytes{0x81, 0, 40, lacing}, laced})));
        Opened o(file(avc_track(3), cluster(0, cat({simple(1, 0, uint8_t(0x80 | lacing), laced), group}))));
        ASSERT_NE(o.h, nullptr);
        Got g = read_track(o.h, 0);
        EXPECT_EQ(g.rc, 1) << int(lacing);
        ASSERT_EQ(g.frames.size(), 2u);
        EXPECT_EQ(g.frames[1], Bytes({0, 0, 0, 1, 0x65, 0x88}));
        // The crawl's key test reads the group's block (an IDR slice).
        int32_t err;
        void *s = smkvds_open(o.h, 0, &err);
        // 50 ms lies past both blocks, so the last key frame at or before it is the group's at 40
        // ms. Landing on 0 would mean the group was skipped or its count byte was read as part of
        // the first NAL length.
        uint64_t t = 500000, out = 0;
        EXPECT_EQ(smkvds_seek(s, &t, &out, 0), 0) << int(lacing);
        EXPECT_EQ(out, 400000u);
        smkvds_close(s);
    }
}

TEST(Built, TitleAndTags) {
    // The tag block offers a TITLE while Info carries a title of its own, and an ARTIST with no
    // characters ahead of a BAND. The title from Info must win, and text[1] must end up as the
    // BAND value.
    Bytes tags = el(0x1254C367, el(0x7373, cat({el(0x63C0, {}),
                                                 el(0x67C8, cat({str_el(0x45A3, "TITLE"), str_el(0x4487, "tag")})),
                                                 el(0x67C8, cat({str_el(0x45A3, "ARTIST"), str_el(0x4487, "")})),
                                                 el(0x67C8, cat({str_el(0x45A3, "BAND"), str_el(0x4487, "band")}))})));
    // Built by hand because file() has no way to put a title into Info.
    Bytes b = cat({ebml_header(), el(0x18538067, cat({el(0x1549A966, cat({uint_el(0x2AD7B1, 1000000),
                                                                            str_el(0x7BA9, "segment"),
                                                                            float_el(0x4489, 0)})),
                                                       el(0x1654AE6B, kPcm), tags,
                                                       cluster(0, simple(1, 0, 0x80, {1}))}))});
    Opened o(b);
    ASSERT_NE(o.h, nullptr);
    ASSERT_NE(o.info.tags, nullptr);
    const keloff_tags &t = *o.info.tags;
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(t.text[0].bytes), t.text[0].length), "segment");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(t.text[1].bytes), t.text[1].length), "band");
    EXPECT_EQ(t.number[0], -1);  // no DateUTC
    EXPECT_EQ(o.info.duration, 10000u);  // a Duration of 0.0 is one TimecodeScale unit
}

TEST(Built, QuietSubtitleTrackGivesAnEmptyFrameBeforeTheBlockWhereTheSearchStopped) {
    Bytes sub = el(0xAE, cat({uint_el(0xD7, 2), uint_el(0x83, 0x11), str_el(0x86, "S_TEXT/UTF8")}));
    // The audio track has blocks at 0, 300 and 600 ms while the subtitle track's only block is at
    // 700, so a reader looking for subtitles passes a long stretch with none.
    Bytes blocks = cat({simple(1, 0, 0x80, {1}), simple(1, 300, 0x80, {2}), simple(1, 600, 0x80, {3}),
                        simple(2, 700, 0x80, {'h', 'i'})});
    Opened o(file(cat({kPcm, sub}), cluster(0, blocks)));
    ASSERT_NE(o.h, nullptr);
    Got g = read_track(o.h, 1);
    EXPECT_EQ(g.rc, 1);
    ASSERT_EQ(g.frames.size(), 2u);
    EXPECT_TRUE(g.frames[0].empty());
    // The empty frame is timed 100 ms before the 600 ms audio block, at 500 ms. It lets a caller
    // move on without waiting for the next text, which then arrives with its own time.
    EXPECT_EQ(g.times[0], 6000000u - 1000000u);
    EXPECT_EQ(g.frames[1], Bytes({'h', 'i'}));
    EXPECT_EQ(g.times[1], 7000000u);
}

TEST(Built, NotMatroskaIsMinusSix) {
    // Two ways to fail with the same code: bytes that do not begin with an EBML header, and a
    // well-formed file that has no Cluster to read from.
    Opened o(Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0});
    EXPECT_EQ(o.h, nullptr);
    EXPECT_EQ(o.err, SMKVD_ERR_HEADER);
    Opened none(file(kPcm, {}));  // no Cluster
    EXPECT_EQ(none.h, nullptr);
    EXPECT_EQ(none.err, SMKVD_ERR_HEADER);
}

TEST(Built, HugeSizesGiveCodesNotAllocations) {
    // A Tracks element claiming 2^56 bytes, and a block claiming as much.
    Bytes b = file(kPcm, cluster(0, simple(1, 0, 0x80, {1})));
    Bytes huge = b;
    for (size_t i = 0; i + 4 < huge.size(); ++i)
        if (huge[i] == 0x16 && huge[i + 1] == 0x54 && huge[i + 2] == 0xAE && huge[i + 3] == 0x6B) {
            // Keeps the 8-byte size form and fills the value with 0xFE bytes, giving
            // 0xFEFEFEFEFEFEFE, just under 2^56. All bits set would instead mean unknown size,
            // which is a legal header and a different case.
            huge[i + 4] = 0x01;
            for (int k = 5; k < 12; ++k) huge[i + k] = 0xFE;
            break;
        }
    Opened o(huge);
    EXPECT_EQ(o.h, nullptr);
    EXPECT_EQ(o.err, SMKVD_ERR_HEADER);
}

}  // namespace

namespace {

TEST(Built, BlockGroupsWithAdditionsDurationAndReferences) {
    // Additions attached to the first block; they must be stepped over and not show up in the
    // text.
    Bytes add = el(0x75A1, el(0xA6, cat({uint_el(0xEE, 1), el(0xA5, {0xAA, 0xBB})})));
    Bytes group1 = el(0xA0, cat({el(0xA1, {0x81, 0, 0, 0, 'o', 'n', 'e', 0}), uint_el(0x9B, 40), add}));
    // The reference comes before the block here, so the group's children cannot be assumed to
    // start with the block. Masking -40 to one byte gives 0xD8, the signed one-byte form the field
    // uses.
    Bytes group2 = el(0xA0, cat({uint_el(0xFB, uint64_t(-40) & 0xFF), el(0xA1, {0x81, 0, 50, 0, 't', 'w', 'o'})}));
    Bytes sub = el(0xAE, cat({uint_el(0xD7, 1), uint_el(0x83, 0x11), str_el(0x86, "S_TEXT/UTF8")}));
    Opened o(file(sub, cluster(0, cat({group1, group2}))));
    ASSERT_NE(o.h, nullptr);
    int32_t err;
    void *s = smkvds_open(o.h, 0, &err);
    uint8_t buf[16];
    uint32_t len;
    uint64_t t, e;
    ASSERT_EQ(smkvds_get_frm(s, buf, sizeof buf, &len, &t, &e), 0);
    EXPECT_EQ(Bytes(buf, buf + len), Bytes({'o', 'n', 'e', 0}));  // the text's NUL is the file's
    EXPECT_EQ(t, 0u);
    // A block at 0 lasting 40 ms ends at 400000, so the end time comes from the group's duration
    // and not from the start of the next block at 50 ms.
    EXPECT_EQ(e, 400000u);  // BlockDuration
    ASSERT_EQ(smkvds_get_frm(s, buf, sizeof buf, &len, &t, &e), 0);
    EXPECT_EQ(Bytes(buf, buf + len), Bytes({'t', 'w', 'o'}));
    EXPECT_EQ(t, 500000u);
    // Too small a buffer keeps the frame for the next call.
    smkvds_close(s);
    // A fresh stream starts again at the first frame. The 2-byte buffer is refused, but the needed
    // length of 4 is still reported, and the retry must return that same frame and not the second
    // one.
    s = smkvds_open(o.h, 0, &err);
    EXPECT_EQ(smkvds_get_frm(s, buf, 2, &len, &t, &e), SMKVD_ERR_BUFFER);
    EXPECT_EQ(len, 4u);
    ASSERT_EQ(smkvds_get_frm(s, buf, sizeof buf, &len, &t, &e), 0);
    EXPECT_EQ(len, 4u);
    smkvds_close(s);
}

// The key flag of each frame is the file's: a SimpleBlock's flag bit, a
// BlockGroup without ReferenceBlock. The size query tells the pending
// frame's flag; before the first frame and after a seek there is none.
TEST(Built, KeyFlagsFromSimpleBlocksAndBlockGroups) {
    // Both groups have zero block flags and differ just in the reference, so the key state has to
    // come from its presence. Expected for a to e: flag set 1, flag clear 0, reference 0, no
    // reference 1, flag set 1.
    Bytes group_ref = el(0xA0, cat({el(0xA1, {0x81, 0, 30, 0, 'c'}), uint_el(0xFB, 0x7F)}));
    Bytes group_key = el(0xA0, el(0xA1, {0x81, 0, 40, 0, 'd'}));
    Opened o(file(kPcm, cluster(0, cat({simple(1, 0, 0x80, {'a'}), simple(1, 10, 0x00, {'b'}), group_ref, group_key,
                                        simple(1, 50, 0x80, {'e'})}))));
    ASSERT_NE(o.h, nullptr);
    int32_t err, key = -5;
    void *s = smkvds_open(o.h, 0, &err);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(smkvds_get_frm_key(s, &key), SMKVD_ERR_NOTOPEN);
    EXPECT_EQ(smkvds_get_frm_key(s, nullptr), SMKVD_ERR_HANDLE);
    uint8_t buf[16];
    uint32_t len;
    uint64_t t, e;
    std::vector<int32_t> queried, delivered;
    // The flag is read twice per frame, after the size query and after delivery, and the two lists
    // must agree: a caller may decide to skip a frame before copying it.
    while (smkvds_get_frm(s, nullptr, 0, &len, &t, &e) == 0) {
        ASSERT_EQ(smkvds_get_frm_key(s, &key), 0);
        queried.push_back(key);
        ASSERT_EQ(smkvds_get_frm(s, buf, sizeof buf, &len, &t, &e), 0);
        ASSERT_EQ(smkvds_get_frm_key(s, &key), 0);
        delivered.push_back(key);
    }
    EXPECT_EQ(delivered, (std::vector<int32_t>{1, 0, 0, 1, 1}));
    EXPECT_EQ(queried, delivered);
    // Seeking drops the current frame, so the flag is unavailable again until the next query or
    // read.
    uint64_t zero = 0, out = 0;
    ASSERT_EQ(smkvds_seek(s, &zero, &out, 0), 0);
    EXPECT_EQ(smkvds_get_frm_key(s, &key), SMKVD_ERR_NOTOPEN);
    smkvds_close(s);
}

}  // namespace

namespace {

// One entry of a SeekHead: the raw ID of a top-level element and its position, counted from the
// first byte of the Segment's body.
Bytes seek_entry(uint32_t id, uint64_t pos) {
    return el(0x4DBB, cat({el(0x53AB, id_bytes(id)), uint_el(0x53AC, pos)}));
}

TEST(Built, SeekHeadJumpsAndAWrongOneIsAbandoned) {
    Bytes inf = info(), tracks = el(0x1654AE6B, kPcm), cl = cluster(0, simple(1, 0, 0x80, {1}));
    Bytes pad = el(0xEC, Bytes(64, 0));
    for (bool wrong : {false, true}) {
        SCOPED_TRACE(wrong);
        // SeekHead (3 entries, fixed size), a Void, then Tracks, Info, Cluster.
        auto head = [&](uint64_t at_tracks, uint64_t at_info) {
            return el(0x114D9B74, cat({seek_entry(0x1654AE6B, at_tracks), seek_entry(0x1549A966, at_info)}));
        };
        // Measures the SeekHead with zero positions before the real ones are known. This holds
        // because they also fit in one byte: the head is 82 bytes and the Void 73, so Tracks is at
        // 155 and Info at 250, or 251 when wrong. A larger pad or track entry could push a
        // position past 255 and change the head's size.
        uint64_t h = head(0, 0).size();
        uint64_t at_tracks = h + pad.size(), at_info = at_tracks + tracks.size();
        // In the wrong case the Info entry points one byte into the element. The file must still
        // open with its track and frame, found without that entry.
        Bytes seg = cat({head(at_tracks, wrong ? at_info + 1 : at_info), pad, tracks, inf, cl});
        Opened o(cat({ebml_header(), el(0x18538067, seg)}));
        ASSERT_NE(o.h, nullptr) << o.err;
        EXPECT_EQ(o.info.track_count, 1u);
        EXPECT_EQ(read_track(o.h, 0).frames.size(), 1u);
    }
}

}  // namespace

namespace {

// One codec mapping: the track's ID, type and private data, then the tag and configuration
// expected from them. has_format false means the configuration call leaves the length untouched;
// true with an empty format means it reports a length of 0. The two are different answers.
struct CodecCase {
    const char *codec_id;
    uint8_t type;
    Bytes priv;
    uint32_t tag;
    bool has_format;
    Bytes format;
};

// Private data is written only when the case has some, so an empty list tests a missing element
// and not one of zero length. Audio tracks get the rate and channels that the derived
// configurations need.
Bytes track_of(const CodecCase &c) {
    Bytes body = cat({uint_el(0xD7, 1), uint_el(0x83, c.type), str_el(0x86, c.codec_id)});
    if (!c.priv.empty()) body = cat({body, el(0x63A2, c.priv)});
    if (c.type == 2) body = cat({body, el(0xE1, cat({float_el(0xB5, 44100), uint_el(0x9F, 2)}))});
    return el(0xAE, body);
}

TEST(Built, CodecTagsAndConfigurationBytes) {
    // A 40-byte bitmap header with the FourCC at offset 16; read as a little-endian number, WMV3
    // is 0x33564D57. Bytes after the 40 are the codec configuration, so the bare header has none
    // to report.
    Bytes bih(40, 0);
    bih[16] = 'W', bih[17] = 'M', bih[18] = 'V', bih[19] = '3';
    Bytes bih_extra = cat({bih, {0x4F, 0xFF}});
    // An 18-byte wave format header: tag 0x0161 first, and at offset 16 a count of 2 for the bytes
    // that follow, AB CD, which alone are the configuration.
    Bytes wfx = {0x61, 0x01, 2, 0, 0x44, 0xAC, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 2, 0, 0xAB, 0xCD};
    // Two cases are less plain. Private data of just 55 00 is too short for a wave header, yet it
    // gives the tag and comes back whole. For MP3 without private data the configuration is built,
    // its A1 01 being the frame size 417 = 144 * 128000 / 44100 rounded down, which matches the
    // frame header in the block below.
    const CodecCase cases[] = {
        {"V_MS/VFW/FOURCC", 1, bih, 0x33564D57, false, {}},
        {"V_MS/VFW/FOURCC", 1, bih_extra, 0x33564D57, true, {0x4F, 0xFF}},
        {"V_REAL/RV40", 1, {}, 0x30345652, true, {}},
        {"V_VP9", 1, {}, 0x30395056, true, {}},
        {"V_MPEG4/ISO/ASP", 1, {0, 0, 1, 0xB0}, 0x5634504D, true, {0, 0, 1, 0xB0}},
        {"A_MS/ACM", 2, wfx, 0x0161, true, {0xAB, 0xCD}},
        {"A_MS/ACM", 2, {0x55, 0}, 0x55, true, {0x55, 0}},
        {"A_REAL/COOK", 2, {}, 0x4B4F4F43, true, {}},
        {"A_FLAC", 2, {'f', 'L', 'a', 'C'}, 0xF1AC, true, {'f', 'L', 'a', 'C'}},
        {"A_AAC", 2, {0x11, 0x90}, 0xFF, true, {0x11, 0x90}},  // the file's own AudioSpecificConfig
        {"A_MPEG/L3", 2, {}, 0x55, true, {1, 0, 0, 0, 0, 0, 0xA1, 0x01, 0, 0, 0, 0}},
        {"S_TEXT/UTF8", 0x11, {}, 0x54525353, false, {}},
        {"S_TEXT/ASS", 0x11, {'[', 'S', ']'}, 0x53534153, true, {'[', 'S', ']'}},
        {"S_VOBSUB", 0x11, {1, 2}, 0, false, {}},
    };
    for (const CodecCase &c : cases) {
        SCOPED_TRACE(c.codec_id);
        // An MPEG-1 Layer III header: 128 kbit/s, 44100 Hz, no padding.
        Opened o(file(track_of(c), cluster(0, simple(1, 0, 0x80, {0xFF, 0xFB, 0x90, 0x64, 0, 0}))));
        ASSERT_NE(o.h, nullptr) << o.err;
        EXPECT_EQ(o.info.codec_tag[0], c.tag);
        uint8_t buf[64];
        std::memset(buf, 0, sizeof buf);
        // An arbitrary value no case expects as a length, so a call that writes nothing can be
        // told from one that writes 0.
        uint32_t len = 777;
        ASSERT_EQ(smkvd_get_format(o.h, 0, nullptr, &len), 0);
        if (!c.has_format) {
            EXPECT_EQ(len, 777u);  // no configuration bytes: the length is left as it was
            continue;
        }
        EXPECT_EQ(len, c.format.size());
        len = sizeof buf;
        ASSERT_EQ(smkvd_get_format(o.h, 0, buf, &len), 0);
        ASSERT_EQ(len, c.format.size());
        EXPECT_EQ(Bytes(buf, buf + len), c.format);
    }
}

}  // namespace

namespace {

TEST(Built, ElementsBetweenAndAfterClustersEndOrAreSteppedOver) {
    // With no stated size, this cluster has to end at the Void, which cannot be taken as one of
    // its children without losing the way to the next cluster. The Tags after the last cluster
    // must end the track cleanly, with code 1.
    Bytes c1 = cluster(0, simple(1, 0, 0x80, {1}), true);
    Bytes c2 = cluster(10, simple(1, 0, 0x80, {2}));
    Bytes tags = el(0x1254C367, el(0x7373, el(0x67C8, cat({str_el(0x45A3, "TITLE"), str_el(0x4487, "t")}))));
    // An unknown-size Cluster ended by a Void, a Cluster, then Tags after the last.
    Opened o(file(kPcm, cat({c1, el(0xEC, {0, 0}), c2, tags}), {}, true));
    ASSERT_NE(o.h, nullptr);
    Got g = read_track(o.h, 0);
    EXPECT_EQ(g.rc, 1);
    ASSERT_EQ(g.frames.size(), 2u);
    EXPECT_EQ(g.times[1], 100000u);
}

// Element headers in memory (the window reader, every element body): the
// one-byte ID and size form read in place gives what core's general EBML
// reader gives, for every first two bytes and the bytes available.
TEST(Built, HeadersInMemoryAgreeWithTheCoreReader) {
    for (uint32_t first = 0; first < 0x10000; ++first) {
        // The short lengths cut headers off in the ID or in the size, where both readers must
        // refuse; 12 bytes is the longest form, a 4-byte ID with an 8-byte size.
        for (uint32_t n : {1u, 2u, 3u, 12u}) {
            uint8_t b[12] = {uint8_t(first >> 8), uint8_t(first), 0x81, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01, 0x01, 0x01};
            kl::EbmlHeader want;
            const int32_t r = kl::ebml_header_any(b, n, &want);
            uint32_t id = 0;
            uint64_t size = 0;
            const int32_t got = smkvd_ebml_get_id_len64_buff(b, n, &id, &size);
            // The core reader returns 0 or less when it cannot give a header, and the library call
            // has the single answer -1 for all of these.
            if (r <= 0) {
                ASSERT_EQ(got, -1) << std::hex << first << " " << n;
                continue;
            }
            ASSERT_EQ(got, r) << std::hex << first << " " << n;
            ASSERT_EQ(id, want.id) << std::hex << first << " " << n;
            // Unknown size is reported as the largest 56-bit value, 2^56 - 1, whatever the width
            // of the size field it was read from.
            ASSERT_EQ(size, want.unknown ? UINT64_MAX >> 8 : want.size) << std::hex << first << " " << n;
        }
    }
}

}  // namespace

// The crawl's cluster list past its node limit keeps every k-th cluster and
// walks the chain between two listed ones: seeks land where the full list
// puts them, on every target, in both directions, for either track.
namespace {

// Everything a caller can see of one seek: its code, the time it reports, and the time and size of
// the frame after it. Comparing sizes matters because the test gives its video key frames
// different lengths, which shows up a landing on the wrong one.
struct Crawled {
    int32_t rc;
    uint64_t out;
    uint64_t next;  // time of the frame delivered after the seek
    uint32_t size;
    bool operator==(const Crawled &o) const {
        return rc == o.rc && out == o.out && next == o.next && size == o.size;
    }
};

std::vector<Crawled> crawl_all(void *h, int track, uint32_t max_nodes, size_t *worst_calls, kt::MemIo &io) {
    std::vector<Crawled> out;
    int32_t err;
    void *s = smkvds_open(h, track, &err);
    EXPECT_NE(s, nullptr);
    if (!s) return out;
    // The list is built here with the limit under test, before the first seek. A new stream is
    // opened for each run, so a list from an earlier limit is not carried over.
    EXPECT_EQ(kl::mkv::make_cluster_list(*kl::mkv::stream_of(s), max_nodes), kl::Status::ok);
    *worst_calls = 0;
    // Targets are 3 ms apart and one unit past a whole millisecond, so none falls exactly on a
    // block. They run to about 1200 ms although the clusters end near 1000, which covers seeks
    // past the end. Results go in as pairs: target j with mode m is at index 2 * j + m.
    for (uint64_t t = 1; t < 12000000; t += 30000)
        for (int mode : {0, 1}) {
            Crawled c{};
            // Clearing the log here, and taking its size before the frame query, counts the I/O
            // calls of the seek alone.
            io.clear_log();
            c.rc = smkvds_seek(s, &t, &c.out, mode);
            *worst_calls = std::max(*worst_calls, io.calls.size());
            uint64_t e;
            if (c.rc == 0) {
                EXPECT_EQ(smkvds_get_frm(s, nullptr, 0, &c.size, &c.next, &e), 0);
            }
            out.push_back(c);
        }
    smkvds_close(s);
    return out;
}

TEST(Built, CrawlPastTheListLimitLandsWhereTheFullListDoes) {
    // 100 clusters 10 ms apart. Video key frames every 7th cluster, none at
    // all in every 5th, the audio block first in every 3rd, an unknown-size
    // cluster now and then: sparse lists must walk past each of these.
    Bytes tracks = cat({el(0xAE, cat({uint_el(0xD7, 1), uint_el(0x83, 1), str_el(0x86, "V_VP8"),
                                      el(0xE0, cat({uint_el(0xB0, 16), uint_el(0xBA, 16)}))})),
                        audio_track(2, "A_PCM/INT/LIT")});
    Bytes clusters;
    for (uint32_t i = 0; i < 100; ++i) {
        Bytes v = i % 5 == 3 ? Bytes{} : simple(1, 4, i % 7 == 0 ? 0x80 : 0, {uint8_t(i), 1});
        Bytes a = simple(2, 0, 0x80, {uint8_t(i), 2, 2});
        // Swapping the order changes which track's block opens the cluster, so a cluster's start
        // time comes from audio at 0 ms in some and from video at 4 ms in others.
        Bytes blocks = i % 3 == 0 ? cat({a, v}) : cat({v, a});
        // A second key frame later in some clusters: backwards takes the last.
        if (i % 7 == 0) blocks = cat({blocks, simple(1, 8, 0x80, {uint8_t(i), 3, 3, 3})});
        clusters = cat({clusters, cluster(i * 10, blocks, i % 11 == 4)});
    }
    Opened o(file(tracks, clusters));
    ASSERT_NE(o.h, nullptr) << o.err;
    for (int track : {0, 1}) {
        size_t calls;
        std::vector<Crawled> full = crawl_all(o.h, track, kl::mkv::kMaxClusters, &calls, o.io);
        ASSERT_FALSE(full.empty());
        // The full list: a seek is a handful of reads.
        EXPECT_LT(calls, 40u) << track;
        // Sanity on the full list: backwards on the last key frame at or
        // before the target, forwards on the first one after it.
        EXPECT_EQ(full[2 * 100].rc, 0);                // t = 3000001: cluster 30
        // Video key frames are in clusters whose number divides by 7. Cluster 28 lacks the usual
        // video block, as 28 % 5 is 3, and has just its late key frame at 280 + 8 = 288 ms. The
        // next after 300 ms is in cluster 35, at 350 + 4 = 354. Audio has a block at the start of
        // each cluster, hence 300 and 310.
        EXPECT_EQ(full[2 * 100].out, track ? 3000000u : 2880000u);
        EXPECT_EQ(full[2 * 100 + 1].out, track ? 3100000u : 3540000u);
        // The fewer the nodes, the longer the walk between listed clusters, and the allowed number
        // of calls grows to match: 40 + 16 * 100 = 1640 for 2 nodes, 40 + 16 * 3 = 88 for 64.
        for (uint32_t max_nodes : {2u, 4u, 6u, 10u, 64u}) {
            std::vector<Crawled> sparse = crawl_all(o.h, track, max_nodes, &calls, o.io);
            ASSERT_EQ(sparse.size(), full.size());
            for (size_t k = 0; k < full.size(); ++k)
                EXPECT_TRUE(sparse[k] == full[k]) << "track " << track << " nodes " << max_nodes << " target "
                                                  << 1 + 30000 * (k / 2) << " mode " << k % 2 << ": rc "
                                                  << sparse[k].rc << " out " << sparse[k].out << " want rc "
                                                  << full[k].rc << " out " << full[k].out;
            // Bounded by the clusters between two listed ones.
            EXPECT_LT(calls, 40u + 16u * (200u / max_nodes)) << max_nodes;
        }
    }
}

// The same past the library's own limit: a file of more clusters than the
// list holds (tiny ones, 1 ms apart) is seeked exactly at its far end.
TEST(Built, CrawlOfMoreClustersThanTheListHoldsIsExact) {
    const uint32_t n = kl::mkv::kMaxClusters + 3000;
    Bytes clusters;
    clusters.reserve(size_t(n) * 17);
    for (uint32_t i = 0; i < n; ++i) {
        // Written out with one-byte sizes to keep the large file small: 17 bytes per cluster. The
        // size 0x8C is 12, made of 5 bytes of timecode element and 7 of block. The three timecode
        // bytes hold the index, so cluster i starts at i ms, and the payload is the index's low
        // byte.
        const uint8_t c[] = {0x1F, 0x43, 0xB6, 0x75, 0x8C, 0xE7, 0x83, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i),
                             0xA3, 0x85, 0x81, 0x00, 0x00, 0x80, uint8_t(i)};
        clusters.insert(clusters.end(), c, c + sizeof c);
    }
    Opened o(file(kPcm, clusters));
    ASSERT_NE(o.h, nullptr) << o.err;
    int32_t err;
    void *s = smkvds_open(o.h, 0, &err);
    ASSERT_NE(s, nullptr);
    // The target is one unit past ms, so mode 0 lands on ms itself and mode 1 on ms + 1. After the
    // last cluster there is nothing for mode 1, which gives code 1, while mode 0 falls back to
    // cluster n - 1. The last case steps across the list's limit.
    struct {
        uint32_t ms;
        int mode;
        int32_t rc;
        uint32_t at;
    } cases[] = {{n - 1500, 0, 0, n - 1500}, {n - 1500, 1, 0, n - 1499}, {n - 1, 1, 1, 0},
                 {n + 5, 0, 0, n - 1},       {7, 0, 0, 7},               {kl::mkv::kMaxClusters - 1, 1, 0, kl::mkv::kMaxClusters}};
    bool first = true;
    for (const auto &c : cases) {
        uint64_t t = uint64_t(c.ms) * 10000 + 1, out = 7;
        o.io.clear_log();
        EXPECT_EQ(smkvds_seek(s, &t, &out, c.mode), c.rc) << c.ms;
        // Once the list is built a seek is a few reads.
        if (!first) {
            // The first seek is exempt because it has to walk the whole file to build the list.
            EXPECT_LT(o.io.calls.size(), 40u) << c.ms;
        }
        first = false;
        if (c.rc != 0) continue;
        EXPECT_EQ(out, uint64_t(c.at) * 10000) << c.ms;
        uint32_t len = 0;
        uint64_t pts = 0, e;
        uint8_t b[4];
        EXPECT_EQ(smkvds_get_frm(s, b, sizeof b, &len, &pts, &e), 0);
        EXPECT_EQ(pts, uint64_t(c.at) * 10000) << c.ms;
        EXPECT_EQ(len, 1u);
        EXPECT_EQ(b[0], uint8_t(c.at));
    }
    smkvds_close(s);
}

}  // namespace

namespace {

// Writes the value in 8 bytes whatever its size. Cue positions depend on the length of the Cues
// that hold them, so a fixed width lets the Cues be measured with position 0 and then rebuilt with
// the real one.
Bytes fixed_uint(uint32_t id, uint64_t v) {
    Bytes b(8);
    for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (56 - 8 * i));
    return el(id, b);
}

// Cue points on every frame, key or not (mkvmerge's "--cues N:all"): a seek
// lands on the key frames all the same.
TEST(Built, CuesNamingEveryFrameStillLandOnKeyFrames) {
    Bytes tracks = el(0xAE, cat({uint_el(0xD7, 1), uint_el(0x83, 1), str_el(0x86, "V_VP8"),
                                 el(0xE0, cat({uint_el(0xB0, 16), uint_el(0xBA, 16)}))}));
    // Two clusters of five frames 40 ms apart, key frames at 0 and 200 ms
    // (the first frame of the second cluster) and at 320 ms (inside it).
    std::vector<Bytes> cl;
    std::vector<std::pair<uint64_t, uint32_t>> cues;  // time (ms), cluster
    for (uint32_t c = 0; c < 2; ++c) {
        Bytes blocks;
        for (uint32_t i = 0; i < 5; ++i) {
            uint32_t ms = c * 200 + i * 40;
            // Key frames fall at 0, 200 and 320 ms, the last being the fourth frame of the second
            // cluster. A seek must therefore be able to land inside a cluster, while the cues name
            // all ten frames.
            bool key = i == 0 || ms == 320;
            blocks = cat({blocks, simple(1, int16_t(i * 40), key ? 0x80 : 0, {uint8_t(ms / 40), 0})});
            cues.push_back({ms, c});
        }
        cl.push_back(cluster(c * 200, blocks));
    }
    // Takes the first cluster's position in the Segment body. A cue gives its cluster's start and
    // not the block's place in it, so five cues share each position.
    auto cues_el = [&](uint64_t first) {
        Bytes pts;
        for (auto &q : cues)
            pts = cat({pts, el(0xBB, cat({uint_el(0xB3, q.first),
                                          el(0xB7, cat({uint_el(0xF7, 1),
                                                        fixed_uint(0xF1, first + (q.second ? cl[0].size() : 0))}))}))});
        return el(0x1C53BB6B, pts);
    };
    // file() puts Info, Tracks and Cues ahead of the clusters, so their sizes add up to the first
    // cluster's position.
    uint64_t first = info().size() + el(0x1654AE6B, tracks).size() + cues_el(0).size();
    Opened o(file(tracks, cat({cl[0], cl[1]}), cues_el(first)), SMKVD_OPT_BLOCK_TIMES);
    ASSERT_NE(o.h, nullptr) << o.err;
    // Mode 0 takes the last key frame at or before the target, so 250 gives 200 and 390 gives 320.
    // Mode 1 looks strictly after it: 200 gives 320, not 200, and from 330 nothing is left, which
    // is code 1.
    struct {
        uint64_t ms;
        int mode;
        int32_t rc;
        uint64_t at;  // ms
    } cases[] = {{120, 0, 0, 0}, {250, 0, 0, 200}, {330, 0, 0, 320}, {390, 0, 0, 320}, {0, 2, 0, 200}, {10, 1, 0, 200},
                 {200, 1, 0, 320}, {330, 1, 1, 0}, {120, 3, 0, 0}};
    int32_t err;
    void *s = smkvds_open(o.h, 0, &err);
    ASSERT_NE(s, nullptr);
    for (const auto &c : cases) {
        uint64_t t = c.ms * 10000, out = 7;
        EXPECT_EQ(smkvds_seek(s, &t, &out, c.mode), c.rc) << c.ms << " mode " << c.mode;
        if (c.rc != 0) continue;
        EXPECT_EQ(out, c.at * 10000) << c.ms << " mode " << c.mode;
        uint8_t b[8];
        uint32_t len = 0;
        uint64_t pts = 0, e;
        int32_t key = -1;
        // The seek's reported time is not enough; the frame actually delivered must have that time
        // and carry the key flag.
        EXPECT_EQ(smkvds_get_frm(s, b, sizeof b, &len, &pts, &e), 0);
        EXPECT_EQ(smkvds_get_frm_key(s, &key), 0);
        EXPECT_EQ(key, 1) << c.ms << " mode " << c.mode;
        EXPECT_EQ(pts, c.at * 10000) << c.ms << " mode " << c.mode;
    }
    smkvds_close(s);
}

// A CuePoint naming several tracks (ffmpeg writes one per time, with a
// CueTrackPositions for each video track that has a key frame there): each
// track keeps its own position.
TEST(Built, CuePointOfTwoTracksKeepsBoth) {
    auto vp8 = [](uint32_t n) {
        return el(0xAE, cat({uint_el(0xD7, n), uint_el(0x83, 1), str_el(0x86, "V_VP8"),
                             el(0xE0, cat({uint_el(0xB0, 16), uint_el(0xBA, 16)}))}));
    };
    Bytes tracks = cat({vp8(1), vp8(2)});
    // Each track's frames at 0 and 40 ms in a cluster of its own, then both
    // at 200 ms in a third.
    std::vector<Bytes> cl = {cluster(0, cat({simple(1, 0, 0x80, {1}), simple(1, 40, 0, {2})})),
                             cluster(0, cat({simple(2, 0, 0x80, {3}), simple(2, 40, 0, {4})})),
                             cluster(200, cat({simple(1, 0, 0x80, {5}), simple(2, 0, 0x80, {6})}))};
    auto cues_el = [&](uint64_t first) {
        // Positions of the three clusters, in file order. The cue at 0 sends track 1 to the first
        // and track 2 to the second; the cue at 200 sends both to the third.
        uint64_t at[3] = {first, first + cl[0].size(), first + cl[0].size() + cl[1].size()};
        auto tp = [&](uint32_t track, uint64_t pos) { return el(0xB7, cat({uint_el(0xF7, track), fixed_uint(0xF1, pos)})); };
        return el(0x1C53BB6B, cat({el(0xBB, cat({uint_el(0xB3, 0), tp(1, at[0]), tp(2, at[1])})),
                                   el(0xBB, cat({uint_el(0xB3, 200), tp(1, at[2]), tp(2, at[2])}))}));
    };
    uint64_t first = info().size() + el(0x1654AE6B, tracks).size() + cues_el(0).size();
    Opened o(file(tracks, cat({cl[0], cl[1], cl[2]}), cues_el(first)), SMKVD_OPT_BLOCK_TIMES);
    ASSERT_NE(o.h, nullptr) << o.err;
    for (int track : {0, 1}) {
        int32_t err;
        void *s = smkvds_open(o.h, track, &err);
        ASSERT_NE(s, nullptr);
        // At 100 ms both tracks must go back to time 0, where the times alone cannot tell the
        // clusters apart. The payload can: 1 is track 1's frame and 3 is track 2's.
        uint64_t t = 1000000, out = 7;
        ASSERT_EQ(smkvds_seek(s, &t, &out, 0), 0);
        EXPECT_EQ(out, 0u) << track;
        uint8_t b[4];
        uint32_t len = 0;
        uint64_t pts = 9, e;
        EXPECT_EQ(smkvds_get_frm(s, b, sizeof b, &len, &pts, &e), 0);
        EXPECT_EQ(pts, 0u) << track;
        EXPECT_EQ(b[0], track ? 3 : 1);
        smkvds_close(s);
        uint32_t bytes = 0, count = 0;
        // A null table asks for the counts alone. Two entries per track means that neither track's
        // positions were lost or added to the other's.
        EXPECT_EQ(smkvd_get_idx_table(o.h, track, nullptr, 0, &bytes, &count), 0);
        EXPECT_EQ(count, 2u) << track;
    }
}

// BlockGroups of a video coding the library has no key-frame test for (here
// AV1, whose CodecID has no codec tag): without Cues the crawl takes the key
// frames the groups name (no ReferenceBlock), as the frame reader does.
TEST(Built, CrawlOverGroupsOfAnUnknownCodingTakesTheirKeyFrames) {
    Bytes tracks = el(0xAE, cat({uint_el(0xD7, 1), uint_el(0x83, 1), str_el(0x86, "V_AV1"),
                                 el(0xE0, cat({uint_el(0xB0, 16), uint_el(0xBA, 16)}))}));
    // The block's flag byte is 0 in both forms, so the one sign of a key frame is the missing
    // reference; 0xD8 is -40, one frame back.
    auto group = [](int16_t tc, bool key) {
        Bytes block = {0x81, uint8_t(uint16_t(tc) >> 8), uint8_t(tc), 0, 0x12, 0x00, 0x32};
        return el(0xA0, cat({el(0xA1, block), key ? Bytes{} : el(0xFB, {0xD8})}));
    };
    Bytes clusters;
    for (int c = 0; c < 3; ++c)
        clusters = cat({clusters, cluster(uint64_t(c) * 200, cat({group(0, c != 1), group(40, false), group(80, false)}))});
    Opened o(file(tracks, clusters), SMKVD_OPT_BLOCK_TIMES);
    ASSERT_NE(o.h, nullptr) << o.err;
    int32_t err;
    void *s = smkvds_open(o.h, 0, &err);
    ASSERT_NE(s, nullptr);
    // The middle cluster opens with a group that has a reference, so it holds no key frame. A seek
    // back from 300 ms must pass over it to 0, and one forward from 10 must pass over it to 400.
    // Nothing follows 400, which gives code 1.
    struct {
        uint64_t ms;
        int mode;
        int32_t rc;
        uint64_t at;
    } cases[] = {{50, 0, 0, 0}, {300, 0, 0, 0}, {450, 0, 0, 400}, {10, 1, 0, 400}, {400, 1, 1, 0}};
    for (const auto &c : cases) {
        uint64_t t = c.ms * 10000, out = 7;
        EXPECT_EQ(smkvds_seek(s, &t, &out, c.mode), c.rc) << c.ms;
        if (c.rc == 0) {
            EXPECT_EQ(out, c.at * 10000) << c.ms;
        }
    }
    smkvds_close(s);
}

// Cluster start times (the first block's, any track) that go back: the
// crawl starts from the cluster before the first one that starts past the
// target, as a walk of the list in file order finds it.
TEST(Built, CrawlOverClusterStartsThatGoBackStartsBeforeTheFirstPastTheTarget) {
    Bytes tracks = cat({kPcm, audio_track(2, "A_PCM/INT/LIT")});
    Bytes clusters = cat({cluster(0, cat({simple(1, 0, 0x80, {1}), simple(1, 100, 0x80, {2})})),
                          cluster(300, simple(1, 0, 0x80, {3})),
                          cluster(200, cat({simple(2, 0, 0x80, {9}), simple(1, 40, 0x80, {4})})),
                          cluster(400, simple(1, 0, 0x80, {5}))});
    Opened o(file(tracks, clusters));
    ASSERT_NE(o.h, nullptr) << o.err;
    int32_t err;
    void *s = smkvds_open(o.h, 0, &err);
    ASSERT_NE(s, nullptr);
    // The clusters start at 0, 300, 200 and 400 ms. For 250 ms the first start past the target is
    // the second cluster's, so the search begins in the first and finds 100 ms. The block at 240
    // ms in the third cluster is nearer, but it lies after the point where the list walk stops.
    uint64_t t = 2500000, out = 7;
    EXPECT_EQ(smkvds_seek(s, &t, &out, 0), 0);
    EXPECT_EQ(out, 1000000u);
    smkvds_close(s);
}

// Key frames whose SimpleBlocks lack the key flag (a muxer that never sets
// it): the cues on them are judged by the frames' content, and kept.
TEST(Built, CuesOnKeyFramesWithoutTheKeyFlagAreKept) {
    Bytes tracks = avc_track(3);
    // Four-byte lengths to match avc_track(3). The NAL type is in the low five bits of the first
    // unit byte: 0x65 is 5, an IDR slice, and 0x41 is 1, an ordinary one. With the block flags all
    // 0, this is the only difference between key frames and the rest.
    const Bytes idr = {0, 0, 0, 2, 0x65, 0x88}, slice = {0, 0, 0, 2, 0x41, 0x9A};
    std::vector<Bytes> cl;
    for (uint32_t c = 0; c < 2; ++c)
        cl.push_back(cluster(c * 200, cat({simple(1, 0, 0, idr), simple(1, 40, 0, slice), simple(1, 80, 0, slice)})));
    auto cues_el = [&](uint64_t first) {
        auto pt = [](uint64_t t, uint64_t pos) {
            return el(0xBB, cat({uint_el(0xB3, t), el(0xB7, cat({uint_el(0xF7, 1), fixed_uint(0xF1, pos)}))}));
        };
        return el(0x1C53BB6B, cat({pt(0, first), pt(200, first + cl[0].size())}));
    };
    uint64_t first = info().size() + el(0x1654AE6B, tracks).size() + cues_el(0).size();
    Opened o(file(tracks, cat({cl[0], cl[1]}), cues_el(first)), SMKVD_OPT_BLOCK_TIMES);
    ASSERT_NE(o.h, nullptr) << o.err;
    int32_t err;
    void *s = smkvds_open(o.h, 0, &err);
    ASSERT_NE(s, nullptr);
    // From 250 ms the nearest earlier key frame is the second cluster's IDR at 200. If its cue had
    // been thrown out for the missing flag, the seek would fall back to 0.
    uint64_t t = 2500000, out = 7;
    EXPECT_EQ(smkvds_seek(s, &t, &out, 0), 0);
    EXPECT_EQ(out, 2000000u);
    uint8_t b[16];
    uint32_t len = 0;
    uint64_t pts = 0, e;
    EXPECT_EQ(smkvds_get_frm(s, b, sizeof b, &len, &pts, &e), 0);
    EXPECT_EQ(pts, 2000000u);
    smkvds_close(s);
}

}  // namespace

