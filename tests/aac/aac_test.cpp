// The AAC family: ffmpeg-made ADTS files against ffprobe's packets (the
// frames delivered without their ADTS header), every raw data block's
// length from the pre-parser equal to the ADTS payload it came from, ADIF
// files converted from the ADTS fixtures, the edge cases of the demuxer,
// seeking, and bad input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "keloff.h"
#include "keloff_aac.h"
#include "tests/support/build.h"
#include "tests/support/faults.h"
#include "tests/support/memio.h"
#include "tests/support/probe.h"
#include "tools/keloff/md5.h"

namespace {

using V = std::vector<uint8_t>;

struct Frame {
    size_t pos;
    uint32_t length, header;
};

// The size of an ID3v2 tag at p (header, body, footer), 0 for none.
size_t id3_size(const V &d, size_t p) {
    if (p + 10 > d.size() || std::memcmp(&d[p], "ID3", 3) != 0) return 0;
    size_t n = size_t(d[p + 6]) << 21 | size_t(d[p + 7]) << 14 | size_t(d[p + 8]) << 7 | d[p + 9];
    return 10 + n + ((d[p + 5] & 0x10) ? 10 : 0);
}

// ADTS frames walked independently: ID3v2 tags stepped over, then from the
// first sync word followed by another one a frame length later, frame by
// frame (tags between frames stepped over too).
std::vector<Frame> walk_adts(const V &d) {
    std::vector<Frame> out;
    size_t at = 0;
    auto length = [&](size_t p) { return uint32_t((d[p + 3] & 3) << 11 | d[p + 4] << 3 | d[p + 5] >> 5); };
    auto sync = [&](size_t p) { return p + 7 <= d.size() && d[p] == 0xFF && (d[p + 1] & 0xF6) == 0xF0; };
    while (size_t n = id3_size(d, at)) at += n;
    for (; at + 7 < d.size(); ++at) {
        if (!sync(at)) continue;
        uint32_t l = length(at);
        if (l && (sync(at + l) || id3_size(d, at + l))) break;
    }
    for (;;) {
        while (size_t n = id3_size(d, at)) at += n;
        if (!sync(at)) break;
        uint32_t l = length(at);
        if (l < 7 || at + l > d.size()) break;
        out.push_back({at, l, (d[at + 1] & 1) ? 7u : 9u});
        at += l;
    }
    return out;
}

std::vector<std::string> probe_md5s(const std::string &name) {
    const kt::Probe p = kt::read_probe("aac/" + name + ".probe");
    EXPECT_TRUE(p.error.empty()) << p.error;
    std::vector<std::string> out;
    for (const kt::ProbePacket &k : p.packets) out.push_back(k.md5);
    return out;
}

struct Opened {
    explicit Opened(const V &bytes, int64_t duration = 0) : mem(bytes) {
        h = saacfd_create(mem.io(), &duration, &info, &err);
    }
    ~Opened() { saacfd_delete(h); }
    kt::MemIo mem;
    saacfd_info info{};
    int32_t err = 99;
    void *h = nullptr;
};

class AacOracle : public ::testing::TestWithParam<const char *> {};

TEST_P(AacOracle, FramesMatchTheReferenceProber) {
    const std::string name = GetParam();
    V bytes = kt::read_data_file("aac/" + name);
    auto frames = walk_adts(bytes);
    auto md5s = probe_md5s(name);
    ASSERT_EQ(frames.size(), md5s.size());
    Opened o(bytes);
    ASSERT_NE(o.h, nullptr) << o.err;
    EXPECT_EQ(o.info.format, uint32_t(SAACFD_ADTS));
    EXPECT_EQ(o.info.duration, int64_t(frames.size()) * (10240000000LL / o.info.sample_rate));
    uint8_t buf[8192];
    size_t k = 0;
    for (;; ++k) {
        uint32_t len = 0;
        int64_t t = -1, e = -1;
        int32_t rc = saacfd_get_frm(o.h, buf, sizeof buf, &len, &t, &e);
        if (rc == 1) break;
        ASSERT_EQ(rc, 0) << k;
        ASSERT_LT(k, frames.size());
        const Frame &f = frames[k];
        // The payload is the frame after its header; the whole frame is what ffprobe hashed.
        ASSERT_EQ(len, f.length - f.header) << k;
        EXPECT_EQ(std::memcmp(buf, &bytes[f.pos + f.header], len), 0) << k;
        EXPECT_EQ(tool::md5_hex(&bytes[f.pos], f.length), md5s[k]) << k;
        EXPECT_EQ(t, int64_t(k) * (10240000000LL / o.info.sample_rate)) << k;
    }
    EXPECT_EQ(k, frames.size());
}

// The pre-parser finds every raw data block's length from its syntax alone.
TEST_P(AacOracle, PreparserLengthsEqualTheAdtsPayloads) {
    V bytes = kt::read_data_file(std::string("aac/") + GetParam());
    Opened o(bytes);
    ASSERT_NE(o.h, nullptr);
    size_t k = 0;
    for (const Frame &f : walk_adts(bytes)) {
        saacfd_saacd_input in{&bytes[f.pos + f.header], f.length - f.header};
        uint32_t block = 0, ch = 0;
        ASSERT_EQ(saacfd_saacd_pre(o.info.sample_rate, &in, &block, &ch), 0) << k;
        EXPECT_EQ(block, f.length - f.header) << k;
        EXPECT_EQ(ch, o.info.channels) << k;
        ++k;
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, AacOracle,
                         ::testing::Values("lc_stereo_44k.aac", "mono_22k_tns.aac", "surround_48k_is.aac",
                                           "mono_8k_pns.aac", "id3v2.aac", "tag_trailer.aac",
                                           "id3_between.aac", "crc_96k.aac", "mono_7350.aac"),
                         [](const auto &info) {
                             std::string n = info.param;
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// ---- ADIF, converted from ADTS ---------------------------------------------------

// ADIF header (no copyright id, constant rate, one program config element
// with the channels as front elements and a comment of `comment` bytes), then
// the raw data blocks back to back.
V adif_file(const std::vector<V> &blocks, uint32_t sf_index, uint32_t channels, uint32_t bitrate,
            uint32_t comment = 0) {
    std::vector<bool> bits;
    auto put = [&](uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bits.push_back((v >> i) & 1);
    };
    put(0, 1);              // copyright_id_present
    put(0, 2);              // original_copy, home
    put(0, 1);              // bitstream_type: constant
    put(bitrate, 23);
    put(0, 4);              // num_program_config_elements - 1
    put(0, 20);             // adif_buffer_fullness
    put(0, 4);              // element_instance_tag
    put(1, 2);              // object_type: LC
    put(sf_index, 4);
    uint32_t cpe = channels / 2, sce = channels % 2;
    put(cpe + sce, 4);      // front elements
    put(0, 4), put(0, 4), put(0, 2), put(0, 3), put(0, 4);
    put(0, 1), put(0, 1), put(0, 1);
    for (uint32_t i = 0; i < cpe; ++i) put(1, 1), put(i, 4);
    for (uint32_t i = 0; i < sce; ++i) put(0, 1), put(i, 4);
    while (bits.size() % 8) bits.push_back(false);
    put(comment, 8);        // comment_field_bytes
    for (uint32_t i = 0; i < comment; ++i) put('a' + i % 26, 8);
    V out = {'A', 'D', 'I', 'F'};
    for (size_t i = 0; i < bits.size(); i += 8) {
        uint8_t b = 0;
        for (int k = 0; k < 8; ++k) b = uint8_t(b << 1 | bits[i + size_t(k)]);
        out.push_back(b);
    }
    for (const V &b : blocks) out.insert(out.end(), b.begin(), b.end());
    return out;
}

V to_adif(const V &adts, uint32_t sf_index, uint32_t channels, uint32_t bitrate, uint32_t comment = 0) {
    std::vector<V> blocks;
    for (const Frame &f : walk_adts(adts))
        blocks.emplace_back(adts.begin() + long(f.pos + f.header), adts.begin() + long(f.pos + f.length));
    return adif_file(blocks, sf_index, channels, bitrate, comment);
}

TEST(Aac, AdifDeliversTheSameBlocks) {
    struct Case {
        const char *name;
        uint32_t sf_index, channels, comment;
    } cases[] = {{"lc_stereo_44k.aac", 4, 2, 0},
                 {"mono_22k_tns.aac", 7, 1, 0},
                 {"mono_8k_pns.aac", 11, 1, 0},
                 // A header longer than one small read: a 255-byte comment.
                 {"mono_22k_tns.aac", 7, 1, 255}};
    for (const Case &c : cases) {
        V adts = kt::read_data_file(std::string("aac/") + c.name);
        auto frames = walk_adts(adts);
        V adif = to_adif(adts, c.sf_index, c.channels, 64000, c.comment);
        Opened o(adif);
        ASSERT_NE(o.h, nullptr) << c.name << " " << o.err;
        EXPECT_EQ(o.info.format, uint32_t(SAACFD_ADIF));
        EXPECT_EQ(o.info.avg_bytes_per_second, 8000u);
        uint8_t buf[8192];
        size_t k = 0;
        for (;; ++k) {
            uint32_t len = 0;
            int64_t t, e;
            int32_t rc = saacfd_get_frm(o.h, buf, sizeof buf, &len, &t, &e);
            if (rc != 0) break;
            ASSERT_LT(k, frames.size()) << c.name;
            const Frame &f = frames[k];
            ASSERT_EQ(len, f.length - f.header) << c.name << " " << k;
            EXPECT_EQ(std::memcmp(buf, &adts[f.pos + f.header], len), 0) << c.name << " " << k;
        }
        EXPECT_EQ(k, frames.size()) << c.name;
    }
}

// The end of an ADIF stream: after the last block (or a tag there) the
// end; a block cut by the end of the file or bytes that are no block an
// error, then the end; a failed allocation of the pre-parser an error.
TEST(Aac, AdifEndsCutsAndTags) {
    V adts = kt::read_data_file("aac/lc_stereo_44k.aac");
    const size_t n = walk_adts(adts).size();
    const V whole = to_adif(adts, 4, 2, 64000);
    V tagged = whole;
    tagged.insert(tagged.end(), {'T', 'A', 'G'});
    tagged.resize(whole.size() + 128, ' ');
    V junk = whole;
    junk.insert(junk.end(), 64, 0xEE);  // an element id 7 (END) before any channel
    struct Case {
        const char *what;
        V file;
        size_t good;
        int32_t last;  // what follows the good blocks
    } cases[] = {
        {"whole", whole, n, 1},
        {"ID3v1 after the last block", tagged, n, 1},
        {"cut inside the last block", V(whole.begin(), whole.end() - 3), n - 1, -3},
        {"junk after the last block", junk, n, -3},
    };
    for (const Case &c : cases) {
        Opened o(c.file);
        ASSERT_NE(o.h, nullptr) << c.what << " " << o.err;
        uint8_t buf[8192];
        uint32_t len = 0;
        int64_t t, e;
        for (size_t k = 0; k < c.good; ++k)
            ASSERT_EQ(saacfd_get_frm(o.h, buf, sizeof buf, &len, &t, &e), 0) << c.what << " " << k;
        EXPECT_EQ(saacfd_get_frm(o.h, buf, sizeof buf, &len, &t, &e), c.last) << c.what;
        EXPECT_EQ(saacfd_get_frm(o.h, buf, sizeof buf, &len, &t, &e), 1) << c.what;
    }
    // Every block needs the pre-parser's work area: a failure to get it is
    // an error, not the end of the stream.
    Opened o(whole);
    ASSERT_NE(o.h, nullptr);
    uint8_t buf[8192];
    uint32_t len = 0;
    int64_t t, e;
    int32_t rc;
    {
        kt::AllocFaults fail(1);
        rc = saacfd_get_frm(o.h, buf, sizeof buf, &len, &t, &e);
        EXPECT_TRUE(fail.failed());
    }
    EXPECT_NE(rc, 0);
    EXPECT_NE(rc, 1);
    EXPECT_EQ(saacfd_get_frm(o.h, buf, sizeof buf, &len, &t, &e), 0);  // nothing was consumed
}

// ---- built streams -----------------------------------------------------------------

// MSB-first bits, packed into bytes (the last byte padded with zeros).
struct Bits {
    std::vector<bool> bits;
    Bits &put(uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bits.push_back((v >> i) & 1);
        return *this;
    }
    V bytes() const {
        V out((bits.size() + 7) / 8, 0);
        for (size_t i = 0; i < bits.size(); ++i)
            if (bits[i]) out[i / 8] |= uint8_t(0x80 >> (i % 8));
        return out;
    }
};

// A raw data block: one minimal SCE (long window, max_sfb 0, no tools), then
// `dses` data stream elements of `dse_bytes` (255..510) bytes each, then END.
V block_with_data(int dses, uint32_t dse_bytes) {
    Bits b;
    b.put(0, 3).put(0, 4).put(100, 8).put(0, 1).put(0, 2).put(0, 1).put(0, 6).put(0, 1).put(0, 3);
    for (int i = 0; i < dses; ++i) {
        b.put(4, 3).put(uint32_t(i), 4).put(0, 1).put(255, 8).put(dse_bytes - 255, 8);
        for (uint32_t k = 0; k < dse_bytes; ++k) b.put(k & 0xFF, 8);
    }
    b.put(7, 3);
    return b.bytes();
}

// An ADTS frame of AAC-LC without CRC, fullness 0x7FF, around `payload`.
V adts_frame(uint32_t sf_index, uint32_t config, const V &payload) {
    const uint32_t len = uint32_t(payload.size()) + 7;
    V f = {0xFF,
           0xF1,
           uint8_t(1 << 6 | sf_index << 2 | config >> 2),
           uint8_t((config & 3) << 6 | (len >> 11 & 3)),
           uint8_t(len >> 3),
           uint8_t((len & 7) << 5 | 0x1F),
           0xFC};
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

V adts_file(uint32_t sf_index, uint32_t config, const V &payload, int frames) {
    V out;
    for (int i = 0; i < frames; ++i) {
        V f = adts_frame(sf_index, config, payload);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

// The channel count and the AudioSpecificConfig from the ADTS header, or from
// the first raw data block when the header's configuration is 0 (here a block
// longer than 2048 bytes).
TEST(Aac, ChannelsAndAudioSpecificConfig) {
    const V big = block_with_data(5, 500);
    ASSERT_GT(big.size(), 2048u);
    struct Case {
        const char *what;
        V file;
        uint32_t channels;
        uint8_t asc0, asc1;
    } cases[] = {
        {"mono 44.1 kHz", adts_file(4, 1, V(100, 0), 3), 1, 0x12, 0x08},
        {"5.1 48 kHz", adts_file(3, 6, V(100, 0), 3), 6, 0x11, 0xB0},
        // 7.1 is eight channels; its configuration in the ASC stays 7.
        {"7.1 48 kHz", adts_file(3, 7, V(100, 0), 3), 8, 0x11, 0xB8},
        // Index 12 is 7350 Hz.
        {"stereo 7350 Hz", adts_file(12, 2, V(100, 0), 3), 2, 0x16, 0x10},
        {"configuration 0, long block", adts_file(4, 0, big, 3), 1, 0x12, 0x08},
    };
    for (const Case &c : cases) {
        Opened o(c.file);
        ASSERT_NE(o.h, nullptr) << c.what << " " << o.err;
        EXPECT_EQ(o.info.channels, c.channels) << c.what;
        uint8_t asc[2] = {0, 0};
        uint32_t len = 0;
        ASSERT_EQ(saacfd_get_fmt(o.h, asc, 2, &len), 0) << c.what;
        EXPECT_EQ(len, 2u);
        EXPECT_EQ(asc[0], c.asc0) << c.what;
        EXPECT_EQ(asc[1], c.asc1) << c.what;
        // A buffer that cannot take both bytes is not written and not a success.
        uint8_t one[1] = {0x5A};
        len = 0;
        EXPECT_EQ(saacfd_get_fmt(o.h, one, 1, &len), -4) << c.what;
        EXPECT_EQ(len, 2u);
        EXPECT_EQ(one[0], 0x5A);
        EXPECT_EQ(saacfd_get_fmt(o.h, nullptr, 0, &len), 0) << c.what;
        EXPECT_EQ(len, 2u);
    }
}

// ADIF raw data blocks longer than 2048 bytes (a 5.1 block at a high rate
// can be) are delivered and stepped over like any other.
// The ADIF channel count is what the (last) program configuration
// describes: a channel pair 2, a single channel or an LFE 1, front, side and
// back alike; coupling and data elements none. The two-byte configuration
// carries the standard configuration of that count.
TEST(Aac, AdifChannelsFromTheProgramConfiguration) {
    struct Element {
        bool pair;
    };
    struct Case {
        const char *what;
        std::vector<Element> front, side, back;
        uint32_t lfe, coupling, channels;
        uint8_t asc1;
    } cases[] = {
        {"stereo: one pair", {{true}}, {}, {}, 0, 0, 2, 0x10},
        {"mono", {{false}}, {}, {}, 0, 0, 1, 0x08},
        {"5.1: single, pair, back pair, LFE", {{false}, {true}}, {}, {{true}}, 1, 0, 6, 0x30},
        {"7.1: side and back pairs", {{false}, {true}}, {{true}}, {{true}}, 1, 1, 8, 0x38},
        {"three singles in front", {{false}, {false}, {false}}, {}, {}, 0, 0, 3, 0x18},
    };
    const V stereo = kt::read_data_file("aac/lc_stereo_44k.aac");
    V blocks;
    for (const Frame &f : walk_adts(stereo))
        blocks.insert(blocks.end(), stereo.begin() + long(f.pos + f.header), stereo.begin() + long(f.pos + f.length));
    for (const Case &c : cases) {
        Bits b;
        b.put(0, 1).put(0, 2).put(0, 1).put(64000, 23).put(0, 4).put(0, 20);  // one PCE, constant rate
        b.put(0, 4).put(1, 2).put(4, 4);  // tag, LC, 44.1 kHz
        b.put(uint32_t(c.front.size()), 4).put(uint32_t(c.side.size()), 4).put(uint32_t(c.back.size()), 4);
        b.put(c.lfe, 2).put(0, 3).put(c.coupling, 4).put(0, 3);  // no data elements, no mixdowns
        for (const auto *list : {&c.front, &c.side, &c.back})
            for (const Element &e : *list) b.put(e.pair, 1).put(0, 4);
        for (uint32_t i = 0; i < c.lfe; ++i) b.put(i, 4);
        for (uint32_t i = 0; i < c.coupling; ++i) b.put(0, 1).put(i, 4);
        while (b.bits.size() % 8) b.put(0, 1);
        b.put(0, 8);  // no comment
        V adif = {'A', 'D', 'I', 'F'};
        const V header = b.bytes();
        adif.insert(adif.end(), header.begin(), header.end());
        adif.insert(adif.end(), blocks.begin(), blocks.end());
        Opened o(adif);
        ASSERT_NE(o.h, nullptr) << c.what << " " << o.err;
        EXPECT_EQ(o.info.format, uint32_t(SAACFD_ADIF));
        EXPECT_EQ(o.info.channels, c.channels) << c.what;
        uint8_t asc[2] = {0, 0};
        uint32_t len = 0;
        ASSERT_EQ(saacfd_get_fmt(o.h, asc, 2, &len), 0) << c.what;
        EXPECT_EQ(asc[1], c.asc1) << c.what;
        uint8_t buf[8192];
        int64_t t, e;
        EXPECT_EQ(saacfd_get_frm(o.h, buf, sizeof buf, &len, &t, &e), 0) << c.what;  // the header's end is right
        EXPECT_EQ(len, walk_adts(stereo)[0].length - walk_adts(stereo)[0].header) << c.what;
    }
}

TEST(Aac, AdifBlocksLongerThan2048Bytes) {
    const V big = block_with_data(5, 500), small = block_with_data(1, 300);
    ASSERT_GT(big.size(), 2048u);
    V adif = adif_file({big, small, big, big}, 4, 1, 64000);
    const int64_t dur = 10240000000LL / 44100;
    uint8_t buf[4608];
    {
        Opened o(adif);
        ASSERT_NE(o.h, nullptr) << o.err;
        size_t k = 0;
        for (const V *want : {&big, &small, &big, &big}) {
            uint32_t len = 0;
            int64_t t = -1, e = -1;
            ASSERT_EQ(saacfd_get_frm(o.h, buf, sizeof buf, &len, &t, &e), 0) << k;
            ASSERT_EQ(len, want->size()) << k;
            EXPECT_EQ(std::memcmp(buf, want->data(), len), 0) << k;
            EXPECT_EQ(t, int64_t(k) * dur) << k;
            ++k;
        }
        uint32_t len = 0;
        int64_t t, e;
        EXPECT_EQ(saacfd_get_frm(o.h, buf, sizeof buf, &len, &t, &e), 1);
    }
    Opened o(adif);
    ASSERT_NE(o.h, nullptr);
    int64_t target = 2 * dur, reached = -1;
    ASSERT_EQ(saacfd_seek(o.h, &target, &reached), 0);
    EXPECT_EQ(reached, 2 * dur);
    uint32_t len = 0;
    int64_t t, e;
    ASSERT_EQ(saacfd_get_frm(o.h, buf, sizeof buf, &len, &t, &e), 0);
    EXPECT_EQ(len, big.size());
    EXPECT_EQ(t, 2 * dur);
}

// ---- edge cases ------------------------------------------------------------------

V file(const char *name) { return kt::read_data_file(std::string("aac/") + name); }

TEST(Aac, Id3InFrontAndFormat) {
    V bytes = file("id3v2.aac");
    auto frames = walk_adts(bytes);
    ASSERT_FALSE(frames.empty());
    EXPECT_GT(frames[0].pos, 10u);  // the tag's size
    Opened o(bytes);
    ASSERT_NE(o.h, nullptr);
    uint8_t asc[2];
    uint32_t len = 0;
    ASSERT_EQ(saacfd_get_fmt(o.h, asc, 2, &len), 0);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(asc[0], 0x12);  // LC, 44100 Hz, 2 channels
    EXPECT_EQ(asc[1], 0x10);
}

// A file of exactly one frame is that frame, with the checks of a last
// frame: it ends the file exactly, or a tag follows it.
std::string tag_text(const keloff_tags *t, uint32_t slot) {
    if (!t || !t->text[slot].bytes) return "<none>";
    return std::string(reinterpret_cast<const char *>(t->text[slot].bytes), t->text[slot].length);
}

// An ID3v2 tag in front of the first frame gives the tags, through the
// family and through the door; the frames are those of the file without it.
TEST(Aac, Id3v2TagsInFront) {
    {
        Opened o(file("id3v2.aac"));  // ffmpeg's tag: the title and the encoder
        ASSERT_NE(o.h, nullptr);
        EXPECT_EQ(tag_text(saacfd_get_tags(o.h), 0), "Front");
    }
    {
        // ffmpeg's version 4 tag gives the year as the recording time.
        V v4 = kt::id3v2_tag(4, {{"TDRC", kt::Bytes().u8(3).str("2020-05-01")}}).vec();
        const V one = file("lc_stereo_44k.aac");
        v4.insert(v4.end(), one.begin(), one.end());
        Opened o(v4);
        ASSERT_NE(o.h, nullptr);
        ASSERT_NE(saacfd_get_tags(o.h), nullptr);
        EXPECT_EQ(saacfd_get_tags(o.h)->number[0], 2020);
    }
    const V plain = file("lc_stereo_44k.aac");
    const V png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 1, 2};
    V tagged = kt::id3v2_tag(3, {{"TIT2", kt::Bytes().u8(3).str("Title")},
                                 {"TPE1", kt::Bytes().u8(0).str("Artist")},
                                 {"TALB", kt::Bytes().u8(3).str("Album").u8(0)},
                                 {"TRCK", kt::Bytes().u8(0).str("4/9")},
                                 {"TYER", kt::Bytes().u8(0).str("1999")},
                                 {"APIC", kt::Bytes().u8(0).str("image/png").u8(0).u8(3).u8(0).raw(png)}})
                   .vec();
    tagged.insert(tagged.end(), plain.begin(), plain.end());
    Opened o(tagged);
    ASSERT_NE(o.h, nullptr) << o.err;
    const keloff_tags *t = saacfd_get_tags(o.h);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(tag_text(t, 0), "Title");
    EXPECT_EQ(tag_text(t, 1), "Artist");
    EXPECT_EQ(tag_text(t, 2), "Album");
    EXPECT_EQ(t->number[0], 1999);
    EXPECT_EQ(t->number[1], 4);
    EXPECT_EQ(t->number[2], 9);
    ASSERT_EQ(t->picture_count, 1u);
    EXPECT_EQ(t->picture[0].format, uint32_t(KELOFF_IMAGE_PNG));
    EXPECT_EQ(V(t->picture[0].bytes, t->picture[0].bytes + t->picture[0].size), png);
    size_t frames = 0;
    uint8_t buf[8192];
    uint32_t len;
    int64_t ts, te;
    while (saacfd_get_frm(o.h, buf, sizeof buf, &len, &ts, &te) == 0) ++frames;
    EXPECT_EQ(frames, walk_adts(plain).size());
    // Through the door, with the slot names.
    kt::MemIo m(tagged);
    int32_t err = 0;
    keloff_file *f = keloff_open_io(m.io(), KELOFF_FORMAT_UNKNOWN, &err);
    ASSERT_NE(f, nullptr) << err;
    EXPECT_EQ(tag_text(keloff_tags_of(f), 1), "Artist");
    EXPECT_STREQ(keloff_tag_name(f, 2), "album");
    EXPECT_EQ(keloff_tag_name(f, 5), nullptr);
    keloff_close(f);
    // No tag: none.
    Opened none(plain);
    ASSERT_NE(none.h, nullptr);
    EXPECT_EQ(saacfd_get_tags(none.h), nullptr);
    EXPECT_EQ(saacfd_get_tags(nullptr), nullptr);
    // A failed allocation for the tag fails create.
    kt::for_each_alloc_failure(
        [&] {
            kt::MemIo mem(tagged);
            int64_t d = 0;
            int32_t e = 0;
            void *h = saacfd_create(mem.io(), &d, nullptr, &e);
            if (h) saacfd_delete(h);
            else EXPECT_EQ(e, -1);
        },
        [](int k, const kt::AllocFaults &a) { EXPECT_EQ(a.live(), 0) << k; });
}

TEST(Aac, OneFrameFiles) {
    V bytes = file("lc_stereo_44k.aac");
    auto frames = walk_adts(bytes);
    auto md5s = probe_md5s("lc_stereo_44k.aac");
    ASSERT_GT(frames.size(), 5u);
    const Frame f = frames[5];
    const V one(bytes.begin() + long(f.pos), bytes.begin() + long(f.pos + f.length));
    V trailer = one;
    for (char ch : std::string("TAG")) trailer.push_back(uint8_t(ch));
    trailer.resize(one.size() + 128, ' ');
    V cut(one.begin(), one.end() - 1), longer = one;
    longer.push_back(0);
    struct Case {
        const char *what;
        V file;
        int32_t err;
    } cases[] = {{"one frame", one, 0}, {"one frame and ID3v1", trailer, 0}, {"cut by a byte", cut, -3},
                 {"a byte after it", longer, -3}};
    for (const Case &c : cases) {
        Opened o(c.file);
        ASSERT_EQ(o.err, c.err) << c.what;
        if (c.err) continue;
        EXPECT_EQ(o.info.duration, 10240000000LL / 44100) << c.what;
        uint8_t buf[4096];
        uint32_t len = 0;
        int64_t t = -1, e;
        ASSERT_EQ(saacfd_get_frm(o.h, buf, sizeof buf, &len, &t, &e), 0) << c.what;
        EXPECT_EQ(len, f.length - f.header);
        EXPECT_EQ(t, 0);
        EXPECT_EQ(tool::md5_hex(&c.file[0], f.length), md5s[5]) << c.what;
        EXPECT_EQ(std::memcmp(buf, &one[f.header], len), 0) << c.what;
        EXPECT_EQ(saacfd_get_frm(o.h, buf, sizeof buf, &len, &t, &e), 1) << c.what;
    }
}

// A file cut inside a frame: the frames before it are delivered, the cut
// frame is an error (-3, never a quiet end), then the end. A tag after the
// last whole frame ends it normally, and so does a lone byte that cannot
// tell a cut header from junk.
TEST(Aac, CutLastFrameIsAnError) {
    V bytes = file("lc_stereo_44k.aac");
    auto frames = walk_adts(bytes);
    ASSERT_GT(frames.size(), 3u);
    const Frame &last = frames.back();
    auto upto = [&](size_t n) { return V(bytes.begin(), bytes.begin() + long(n)); };
    V tagged = bytes;
    tagged.insert(tagged.end(), {'T', 'A', 'G'});
    tagged.resize(bytes.size() + 128, ' ');
    struct Case {
        const char *what;
        V file;
        size_t good;
        bool cut;
    } cases[] = {
        {"whole", bytes, frames.size(), false},
        {"ID3v1 after the last frame", tagged, frames.size(), false},
        {"cut inside the last frame", upto(last.pos + last.length - 5), frames.size() - 1, true},
        {"cut inside its header", upto(last.pos + 4), frames.size() - 1, true},
        {"two bytes of its header left", upto(last.pos + 2), frames.size() - 1, true},
        {"one byte of it left", upto(last.pos + 1), frames.size() - 1, false},
    };
    for (const Case &c : cases) {
        Opened o(c.file);
        ASSERT_NE(o.h, nullptr) << c.what << " " << o.err;
        uint8_t buf[8192];
        uint32_t len = 0;
        int64_t t, e;
        for (size_t k = 0; k < c.good; ++k)
            ASSERT_EQ(saacfd_get_frm(o.h, buf, sizeof buf, &len, &t, &e), 0) << c.what << " " << k;
        if (c.cut) {
            EXPECT_EQ(saacfd_get_frm(o.h, buf, sizeof buf, &len, &t, &e), -3) << c.what;
            EXPECT_EQ(len, 0u) << c.what;
        }
        EXPECT_EQ(saacfd_get_frm(o.h, buf, sizeof buf, &len, &t, &e), 1) << c.what;
        EXPECT_EQ(saacfd_get_frm(o.h, buf, sizeof buf, &len, &t, &e), 1) << c.what;
    }
}

// Zeros or text junk after the last frame (no sync word in them): the last
// frame is still delivered, counted in the duration and found by a seek.
TEST(Aac, TrailingBytesAfterTheLastFrame) {
    V bytes = file("lc_stereo_44k.aac");
    auto frames = walk_adts(bytes);
    ASSERT_GT(frames.size(), 3u);
    const int64_t dur = 10240000000LL / 44100;
    V zeros = bytes, text = bytes;
    zeros.resize(bytes.size() + 1000, 0);
    for (int i = 0; i < 5; ++i)
        for (char ch : std::string("junk\r\n")) text.push_back(uint8_t(ch));
    for (const V &f : {zeros, text}) {
        Opened o(f);
        ASSERT_NE(o.h, nullptr) << o.err;
        EXPECT_EQ(o.info.duration, int64_t(frames.size()) * dur);
        uint8_t buf[8192];
        uint32_t len = 0;
        int64_t t, e;
        for (size_t k = 0; k < frames.size(); ++k) {
            ASSERT_EQ(saacfd_get_frm(o.h, buf, sizeof buf, &len, &t, &e), 0) << k;
            ASSERT_EQ(len, frames[k].length - frames[k].header) << k;
        }
        EXPECT_EQ(saacfd_get_frm(o.h, buf, sizeof buf, &len, &t, &e), 1);
        const int64_t target = int64_t(frames.size() - 1) * dur + 10, want = target - 10;
        int64_t reached = -1;
        ASSERT_EQ(saacfd_seek(o.h, &target, &reached), 0);
        EXPECT_EQ(reached, want);
        ASSERT_EQ(saacfd_get_frm(o.h, buf, sizeof buf, &len, &t, &e), 0);
        EXPECT_EQ(len, frames.back().length - frames.back().header);
        EXPECT_EQ(std::memcmp(buf, &f[frames.back().pos + frames.back().header], len), 0);
        EXPECT_EQ(saacfd_get_frm(o.h, buf, sizeof buf, &len, &t, &e), 1);
    }
}

// Frames of two raw data blocks (number_of_raw_data_blocks_in_frame 1, as
// some broadcast encoders write them): each lasts 2048 samples, in the
// times, the duration and seeking. (The reference prober gives such a
// packet the duration of one block; its decoder makes 2048 samples of it.)
TEST(Aac, FramesOfSeveralRawDataBlocks) {
    V bytes = file("lc_stereo_44k.aac");
    auto frames = walk_adts(bytes);
    ASSERT_GT(frames.size(), 8u);
    V two;
    std::vector<V> payloads;
    for (size_t k = 0; k + 1 < frames.size(); k += 2) {
        V pay;
        for (size_t j : {k, k + 1})
            pay.insert(pay.end(), bytes.begin() + long(frames[j].pos + 7), bytes.begin() + long(frames[j].pos + frames[j].length));
        V f = adts_frame(4, 2, pay);
        f[6] = uint8_t((f[6] & 0xFC) | 1);
        two.insert(two.end(), f.begin(), f.end());
        payloads.push_back(pay);
    }
    const int64_t dur = 2 * (10240000000LL / 44100);
    Opened o(two);
    ASSERT_NE(o.h, nullptr) << o.err;
    EXPECT_EQ(o.info.duration, int64_t(payloads.size()) * dur);
    uint8_t buf[8192];
    uint32_t len = 0;
    int64_t t, e;
    for (size_t k = 0; k < payloads.size(); ++k) {
        ASSERT_EQ(saacfd_get_frm(o.h, buf, sizeof buf, &len, &t, &e), 0) << k;
        ASSERT_EQ(len, payloads[k].size()) << k;
        EXPECT_EQ(std::memcmp(buf, payloads[k].data(), len), 0) << k;
        EXPECT_EQ(t, int64_t(k) * dur) << k;
        EXPECT_EQ(e, int64_t(k + 1) * dur) << k;
    }
    EXPECT_EQ(saacfd_get_frm(o.h, buf, sizeof buf, &len, &t, &e), 1);
    const int64_t target = 3 * dur + dur / 2;
    int64_t reached = -1;
    ASSERT_EQ(saacfd_seek(o.h, &target, &reached), 0);
    EXPECT_EQ(reached, 3 * dur);
    ASSERT_EQ(saacfd_get_frm(o.h, buf, sizeof buf, &len, &t, &e), 0);
    EXPECT_EQ(t, 3 * dur);
    EXPECT_EQ(len, payloads[3].size());
}

// Timed metadata between frames: every frame around the tags is delivered,
// and sync-like bytes inside a tag are not taken for a frame.
TEST(Aac, Id3TagsBetweenFrames) {
    V bytes = file("lc_stereo_44k.aac");
    auto frames = walk_adts(bytes);
    ASSERT_GT(frames.size(), 3u);
    // A tag whose text holds a whole valid-looking frame header pair.
    V body = {'T', 'X', 'X', 'X', 0, 0, 0, 40, 0, 0, 3};
    V fake(bytes.begin() + long(frames[1].pos), bytes.begin() + long(frames[1].pos + 7));
    body.insert(body.end(), fake.begin(), fake.end());
    body.resize(11 + 39, 'x');
    V tag = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, uint8_t(body.size())};
    tag.insert(tag.end(), body.begin(), body.end());
    V with_footer = tag;
    with_footer[5] = 0x10;
    with_footer.insert(with_footer.end(), {'3', 'D', 'I', 4, 0, 0x10, 0, 0, 0, uint8_t(body.size())});
    for (const V &t : {tag, with_footer}) {
        V mixed;
        for (size_t k = 0; k < frames.size(); ++k) {
            if (k % 2 == 0) mixed.insert(mixed.end(), t.begin(), t.end());
            mixed.insert(mixed.end(), bytes.begin() + long(frames[k].pos),
                         bytes.begin() + long(frames[k].pos + frames[k].length));
        }
        Opened o(mixed);
        ASSERT_NE(o.h, nullptr) << o.err;
        EXPECT_EQ(o.info.duration, int64_t(frames.size()) * (10240000000LL / 44100));
        uint8_t buf[4096];
        size_t k = 0;
        uint32_t len;
        int64_t time, e;
        while (saacfd_get_frm(o.h, buf, sizeof buf, &len, &time, &e) == 0) {
            ASSERT_LT(k, frames.size());
            ASSERT_EQ(len, frames[k].length - frames[k].header) << k;
            EXPECT_EQ(std::memcmp(buf, &bytes[frames[k].pos + frames[k].header], len), 0) << k;
            ++k;
        }
        EXPECT_EQ(k, frames.size());
    }
}

TEST(Aac, DurationModes) {
    V bytes = file("lc_stereo_44k.aac");
    Opened none(bytes, -2);
    ASSERT_NE(none.h, nullptr);
    EXPECT_EQ(none.info.duration, 0);
    EXPECT_EQ(none.info.seekable, 0u);
    Opened given(bytes, 123456789);
    EXPECT_EQ(given.info.duration, 123456789);
    Opened estimated(bytes, -1);  // fewer than 1000 frames: measured
    Opened scanned(bytes, 0);
    EXPECT_EQ(estimated.info.duration, scanned.info.duration);
    EXPECT_GT(scanned.info.avg_bytes_per_second, 0u);
    EXPECT_EQ(estimated.info.avg_bytes_per_second, scanned.info.avg_bytes_per_second);
    // Longer than 1000 frames: estimated from the first 1000, the byte rate
    // left 0; the full scan measures both.
    V longer;
    for (int i = 0; i < 25; ++i) longer.insert(longer.end(), bytes.begin(), bytes.end());
    Opened est(longer, -1), full(longer, 0);
    ASSERT_NE(est.h, nullptr);
    ASSERT_NE(full.h, nullptr);
    const int64_t frames = int64_t(walk_adts(longer).size());
    ASSERT_GT(frames, 1000);
    EXPECT_EQ(full.info.duration, frames * (10240000000LL / 44100));
    EXPECT_NEAR(double(est.info.duration), double(full.info.duration), double(full.info.duration) * 0.01);
    EXPECT_NE(est.info.duration, full.info.duration);
    EXPECT_EQ(est.info.avg_bytes_per_second, 0u);
    EXPECT_GT(full.info.avg_bytes_per_second, 0u);
}

TEST(Aac, FalseSyncInsideDataIsSkipped) {
    V bytes = file("mono_22k_tns.aac");
    auto frames = walk_adts(bytes);
    ASSERT_GT(frames.size(), 3u);
    // Garbage with a 0xFFF1 pair in front of the first frame.
    V junk = {0x00, 0xFF, 0xF1, 0x50, 0x80, 0x01, 0xFF, 0xFC, 0x12, 0x34};
    junk.insert(junk.end(), bytes.begin(), bytes.end());
    Opened o(junk);
    ASSERT_NE(o.h, nullptr);
    uint8_t buf[8192];
    uint32_t len;
    int64_t t, e;
    ASSERT_EQ(saacfd_get_frm(o.h, buf, sizeof buf, &len, &t, &e), 0);
    EXPECT_EQ(len, frames[0].length - frames[0].header);
}

TEST(Aac, TooSmallBufferIsReportedNotOverrun) {
    Opened o(file("lc_stereo_44k.aac"));
    uint8_t buf[8];
    uint32_t need = 0, len = 0;
    int64_t t, e;
    ASSERT_EQ(saacfd_get_frm(o.h, nullptr, 0, &need, &t, &e), 0);
    EXPECT_EQ(saacfd_get_frm(o.h, buf, sizeof buf, &len, &t, &e), -4);
    EXPECT_EQ(len, need);
    std::vector<uint8_t> big(need);
    EXPECT_EQ(saacfd_get_frm(o.h, big.data(), need, &len, &t, &e), 0);  // not consumed
    EXPECT_EQ(t, 0);
}

TEST(Aac, Seeking) {
    // A long variable-rate file: the fixture's frames repeated to 12 s.
    V one = file("lc_stereo_44k.aac");
    V bytes;
    for (int i = 0; i < 12; ++i) bytes.insert(bytes.end(), one.begin(), one.end());
    Opened o(bytes);
    ASSERT_NE(o.h, nullptr);
    const int64_t dur = 10240000000LL / 44100;
    for (int64_t target : {int64_t(75000000), int64_t(0), int64_t(20000000), int64_t(-5)}) {
        int64_t reached = -1;
        ASSERT_EQ(saacfd_seek(o.h, &target, &reached), 0) << target;
        int64_t want = target <= 0 ? 0 : target / dur * dur;  // the frame that holds the target
        EXPECT_EQ(reached, want) << target;
        uint8_t buf[8192];
        uint32_t len;
        int64_t t, e;
        ASSERT_EQ(saacfd_get_frm(o.h, buf, sizeof buf, &len, &t, &e), 0);
        EXPECT_EQ(t, want);
        EXPECT_GT(e, target);
    }
    // Targets at or far beyond the end, outside what the index covers (a
    // caller-given duration): the end is reached, nothing overflows.
    Opened given(one, 10000000);
    ASSERT_NE(given.h, nullptr);
    Opened tiny(one, 1);
    ASSERT_NE(tiny.h, nullptr);
    for (void *h : {given.h, tiny.h})
        for (int64_t target : {int64_t(60000000), INT64_MAX}) {
            int64_t reached = -1;
            EXPECT_EQ(saacfd_seek(h, &target, &reached), 1) << target;
            uint8_t buf[8192];
            uint32_t len;
            int64_t t, e;
            EXPECT_EQ(saacfd_get_frm(h, buf, sizeof buf, &len, &t, &e), 1);
        }
}

// A long variable-rate file of minimal frames (8 kHz mono, 8-byte frames):
// its index passes the first allocation of 128 entries (5 s each), and
// every seek still lands on the frame that holds the target, from the index
// or, for a caller-given duration, from the estimate in 128-bit arithmetic.
V tiny_adts(uint32_t frames) {
    V out;
    for (uint32_t i = 0; i < frames; ++i) {
        const uint32_t len = 8;  // 7-byte header, one payload byte
        out.insert(out.end(), {0xFF, 0xF1, uint8_t(1 << 6 | 11 << 2), uint8_t(1 << 6 | len >> 11),
                               uint8_t(len >> 3 & 0xFF), uint8_t((len & 7) << 5 | 0x1F), 0xFC, uint8_t(i)});
    }
    return out;
}

TEST(Aac, SeekingALongIndex) {
    const int64_t dur = 10240000000LL / 8000;  // 128 ms
    const uint32_t frames = 6000;              // 768 s: 154 index entries
    Opened o(tiny_adts(frames));
    ASSERT_NE(o.h, nullptr) << o.err;
    ASSERT_EQ(o.info.variable_rate, 1u);
    ASSERT_EQ(o.info.duration, frames * dur);
    for (int64_t target : {int64_t(7000000000), int64_t(6400000000), int64_t(6399999999), int64_t(50000000),
                           int64_t(0), int64_t(frames * dur - 1)}) {
        int64_t reached = -1;
        ASSERT_EQ(saacfd_seek(o.h, &target, &reached), 0) << target;
        EXPECT_EQ(reached, target / dur * dur) << target;
        uint8_t buf[16];
        uint32_t len;
        int64_t t, e;
        ASSERT_EQ(saacfd_get_frm(o.h, buf, sizeof buf, &len, &t, &e), 0) << target;
        EXPECT_EQ(t, reached);
        EXPECT_EQ(buf[0], uint8_t(target / dur)) << target;  // the frame's own number
    }
    // No index beyond the start: the target's share of the bytes.
    Opened given(tiny_adts(frames), frames * dur);
    ASSERT_NE(given.h, nullptr);
    for (int64_t target : {int64_t(3840000000), frames * dur - 2 * dur}) {
        int64_t reached = -1;
        ASSERT_EQ(saacfd_seek(given.h, &target, &reached), 0) << target;
        EXPECT_EQ(reached, target);
        uint8_t buf[16];
        uint32_t len;
        int64_t t, e;
        ASSERT_EQ(saacfd_get_frm(given.h, buf, sizeof buf, &len, &t, &e), 0);
        EXPECT_EQ(buf[0], uint8_t(target / dur)) << target;
    }
}

// What precedes the first frame is scanned once, at create: a seek starts
// from the index without detecting the format again, so its reads do not
// grow with the bytes in front (here 256 KiB of bytes no frame starts with).
TEST(Aac, SeekDoesNotScanWhatPrecedesTheFirstFrame) {
    const V plain = file("lc_stereo_44k.aac");
    V junk(256 * 1024);
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = uint8_t(0x20 + i % 64);
    V bytes = junk;
    for (int i = 0; i < 4; ++i) bytes.insert(bytes.end(), plain.begin(), plain.end());
    Opened o(bytes);
    ASSERT_NE(o.h, nullptr) << o.err;
    const int64_t dur = 10240000000LL / 44100;
    for (int64_t target : {dur * 60 + 5, int64_t(0), dur * 3}) {
        o.mem.clear_log();
        int64_t reached = -1;
        ASSERT_EQ(saacfd_seek(o.h, &target, &reached), 0);
        EXPECT_EQ(reached, target / dur * dur);
        EXPECT_LT(o.mem.bytes_read(), int64_t(bytes.size() - junk.size())) << target;
        uint8_t buf[8192];
        uint32_t len;
        int64_t t, e;
        ASSERT_EQ(saacfd_get_frm(o.h, buf, sizeof buf, &len, &t, &e), 0);
        EXPECT_EQ(t, reached);
    }
}

// A seek whose positioning fails is a failure, not a seek to wherever the
// reader was; the same for time_seek.
TEST(Aac, SeekWithFailingSetpos) {
    V one = file("lc_stereo_44k.aac");
    V bytes;
    for (int i = 0; i < 40; ++i) bytes.insert(bytes.end(), one.begin(), one.end());
    Opened o(bytes);
    ASSERT_NE(o.h, nullptr);
    o.mem.fail_setpos = true;
    int64_t target = 75000000, reached = -1;
    EXPECT_EQ(saacfd_seek(o.h, &target, &reached), -7);
    EXPECT_EQ(reached, -1);
    int64_t time = 5, pos = 100000;
    EXPECT_EQ(saacfd_time_seek(o.h, &time, &pos), -7);
}

// A read callback that fails part-way is an I/O error wherever it stops the
// reader, never the end: the exact-duration create (-4), reading (-7, after
// frames equal to the intact file's) and seeking (-7), ADTS and ADIF alike.
TEST(Aac, FailingReadsAreErrorsNotEnds) {
    const V one = file("lc_stereo_44k.aac");
    V adts;
    for (int i = 0; i < 4; ++i) adts.insert(adts.end(), one.begin(), one.end());
    const struct Case {
        const char *what;
        V bytes;
    } cases[] = {{"adts", adts}, {"adif", to_adif(adts, 4, 2, 64000)}};
    auto read_to_stop = [](void *h, std::vector<V> *frames) {
        uint8_t buf[8192];
        for (;;) {
            uint32_t len = 0;
            int64_t t, e;
            const int32_t rc = saacfd_get_frm(h, buf, sizeof buf, &len, &t, &e);
            if (rc != 0) return rc;
            frames->emplace_back(buf, buf + len);
        }
    };
    for (const Case &c : cases) {
        std::vector<V> intact;
        {
            Opened o(c.bytes);
            ASSERT_NE(o.h, nullptr) << c.what;
            ASSERT_EQ(read_to_stop(o.h, &intact), 1) << c.what;
        }
        const int64_t size = int64_t(c.bytes.size());
        for (int64_t at : {size / 5, size / 2, size - 300}) {
            SCOPED_TRACE(std::string(c.what) + " reads failing from " + std::to_string(at));
            if (c.bytes[0] != 'A') {  // the ADTS scan for the exact duration reads every byte
                kt::MemIo m(c.bytes);
                m.fail_read_at = at;
                int64_t exact = 0;
                int32_t err = 0;
                EXPECT_EQ(saacfd_create(m.io(), &exact, nullptr, &err), nullptr);
                EXPECT_EQ(err, -4);
            }
            Opened o(c.bytes, -2);  // no scan: the reads fail while frames are read
            ASSERT_NE(o.h, nullptr);
            o.mem.fail_read_at = at;
            std::vector<V> got;
            EXPECT_EQ(read_to_stop(o.h, &got), -7);
            ASSERT_LT(got.size(), intact.size());
            for (size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k], intact[k]) << k;
            Opened s(c.bytes);
            ASSERT_NE(s.h, nullptr);
            s.mem.fail_read_at = at;
            int64_t target = s.info.duration - 1, reached = -1;
            if (c.bytes[0] == 'A') target = int64_t(intact.size() - 1) * (10240000000LL / 44100);
            EXPECT_EQ(saacfd_seek(s.h, &target, &reached), -7);
        }
    }
}

// ---- the pre-parser alone ----------------------------------------------------------

TEST(AacPreparse, Channels) {
    V stereo = file("lc_stereo_44k.aac");
    auto f = walk_adts(stereo)[3];
    saacfd_saacd_input in{&stereo[f.pos + f.header], f.length - f.header};
    uint32_t len = 0, ch = 0;
    ASSERT_EQ(saacfd_saacd_pre(44100, &in, &len, &ch), 0);
    EXPECT_EQ(ch, 2u);
    EXPECT_EQ(len, in.size);
    // Cut short of its END: -9; nothing but END: -5.
    for (uint32_t cut : {1u, len / 2, len - 1}) {
        saacfd_saacd_input part{in.data, cut};
        EXPECT_EQ(saacfd_saacd_pre(44100, &part, &len, &ch), -9) << cut;
    }
    const uint8_t end_only[1] = {0xE0};
    saacfd_saacd_input e{end_only, 1};
    EXPECT_EQ(saacfd_saacd_pre(44100, &e, &len, &ch), -5);
    V surround = file("surround_48k_is.aac");
    auto s = walk_adts(surround)[2];
    saacfd_saacd_input in6{&surround[s.pos + s.header], s.length - s.header};
    ASSERT_EQ(saacfd_saacd_pre(48000, &in6, &len, &ch), 0);
    EXPECT_EQ(ch, 6u);
}

// Minimal SCEs (global gain, long window, max_sfb 0, no tools) then END:
// six channels are fine, a seventh is rejected.
TEST(AacPreparse, SeventhChannelRejected) {
    auto block = [](int sces) {
        std::vector<bool> bits;
        auto put = [&](uint32_t v, int n) {
            for (int i = n - 1; i >= 0; --i) bits.push_back((v >> i) & 1);
        };
        for (int i = 0; i < sces; ++i) {
            put(0, 3), put(uint32_t(i), 4);  // SCE, instance tag
            put(100, 8);                     // global_gain
            put(0, 1), put(0, 2), put(0, 1), put(0, 6), put(0, 1);  // ics_info: long, max_sfb 0
            put(0, 3);                       // no pulse, TNS, gain control
        }
        put(7, 3);  // END
        V out((bits.size() + 7) / 8, 0);
        for (size_t i = 0; i < bits.size(); ++i)
            if (bits[i]) out[i / 8] |= uint8_t(0x80 >> (i % 8));
        return out;
    };
    uint32_t len = 0, ch = 0;
    // Main profile prediction (predictor_data_present set) is refused.
    {
        std::vector<bool> bits;
        auto put = [&](uint32_t v, int n) {
            for (int i = n - 1; i >= 0; --i) bits.push_back((v >> i) & 1);
        };
        put(0, 3), put(0, 4), put(100, 8), put(0, 1), put(0, 2), put(0, 1), put(0, 6), put(1, 1), put(0, 16);
        V p((bits.size() + 7) / 8, 0);
        for (size_t i = 0; i < bits.size(); ++i)
            if (bits[i]) p[i / 8] |= uint8_t(0x80 >> (i % 8));
        saacfd_saacd_input in{p.data(), uint32_t(p.size())};
        EXPECT_EQ(saacfd_saacd_pre(44100, &in, &len, &ch), -3);
    }
    V six = block(6), seven = block(7);
    saacfd_saacd_input a{six.data(), uint32_t(six.size())}, b{seven.data(), uint32_t(seven.size())};
    ASSERT_EQ(saacfd_saacd_pre(44100, &a, &len, &ch), 0);
    EXPECT_EQ(ch, 6u);
    EXPECT_EQ(len, (6 * 29 + 3 + 7) / 8u);
    EXPECT_EQ(saacfd_saacd_pre(44100, &b, &len, &ch), -3);
}

TEST(Aac, BadInput) {
    struct Case {
        const char *what;
        V bytes;
        int32_t err;
    } cases[] = {
        {"empty", {}, -3},
        {"garbage", V(5000, 0x33), -3},
        {"lone sync", {0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC}, -3},
    };
    for (const Case &c : cases) {
        Opened o(c.bytes);
        EXPECT_EQ(o.h, nullptr) << c.what;
        EXPECT_EQ(o.err, c.err) << c.what;
    }
    kt::MemIo mem(file("lc_stereo_44k.aac"));
    mem.fail_open_at = 1;
    int32_t err = 0;
    int64_t d = 0;
    EXPECT_EQ(saacfd_create(mem.io(), &d, nullptr, &err), nullptr);
    EXPECT_EQ(err, -4);
    int dummy[8] = {};
    EXPECT_EQ(saacfd_get_frm(dummy, nullptr, 0, nullptr, nullptr, nullptr), -2);
    saacfd_delete(dummy);
    V bytes = file("mono_8k_pns.aac");
    // Failing allocations are reported by code only: nothing is logged.
    testing::internal::CaptureStderr();
    kt::for_each_alloc_failure(
        [&] {
            kt::MemIo m(bytes);
            int32_t e;
            int64_t zero = 0;
            void *h = saacfd_create(m.io(), &zero, nullptr, &e);
            if (h) saacfd_delete(h);
            else EXPECT_EQ(e, -1);
            EXPECT_EQ(m.open_handles(), 0);
        },
        [](int k, const kt::AllocFaults &f) { EXPECT_EQ(f.live(), 0) << k; });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
