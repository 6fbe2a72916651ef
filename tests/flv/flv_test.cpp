// Built files for what ffmpeg does not write: header and metadata edge
// cases, the sound rate table, SPS sizes, sequence headers as frames, small
// buffers, the HEVC forms, bounded seeks, and allocation and callback
// failures on a real file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "keloff.h"
#include "keloff_flv.h"
#include "tests/flv/flv_build.h"
#include "tests/support/faults.h"
#include "tests/support/memio.h"
#include "tests/support/probe.h"

namespace {

// The file information record: 432 bytes where 64-bit fields are 8-aligned
// (arm64, x86-64, 32-bit ARM), 364 on i386.
#if defined(__i386__)
static_assert(sizeof(sflvd_info) == 364 && offsetof(sflvd_info, duration) == 28, "i386 layout");
#else
static_assert(sizeof(sflvd_info) == 432 && offsetof(sflvd_info, duration) == 32, "8-aligned layout");
#endif
static_assert(offsetof(sflvd_info, regions) == offsetof(sflvd_info, region_count) + 4, "regions follow");
static_assert(sizeof(sflvd_vid_info) == 36 && sizeof(sflvd_aud_info) == 36, "nine words");

using kt::Bytes;
namespace fb = kt::flv;

struct Open {
    kt::MemIo io;
    void *h = nullptr;
    sflvd_info info{};
    int32_t err = 99;
    explicit Open(const std::vector<uint8_t> &b) : io(b) { h = sflvd_create(io.io(), nullptr, &info, &err); }
    ~Open() { sflvd_delete(h); }
};

struct Frame {
    int32_t rc;
    std::vector<uint8_t> data;
    uint64_t pts;
};

Frame read(void *s) {
    uint32_t need = 0;
    uint64_t t = 0, n = 0;
    int32_t rc = sflvds_get_frm(s, nullptr, 0, &need, &t, &n);
    if (rc != 0) return {rc, {}, 0};
    std::vector<uint8_t> b(need ? need : 1);
    uint32_t len = 0;
    rc = sflvds_get_frm(s, b.data(), need, &len, &t, &n);
    b.resize(len);
    return {rc, b, t};
}

const std::vector<uint8_t> kPps = {0x68, 0xCE, 0x3C, 0x80};

// A video file: onMetaData, an AVC sequence header and `frames` frames of
// one NAL unit each (a key frame every 10), 40 ms apart.
Bytes avc_file(uint32_t frames, uint32_t length_size = 4, std::vector<std::pair<std::string, Bytes>> meta = {}) {
    Bytes f = fb::header(1);
    if (!meta.empty()) f.raw(fb::tag(18, 0, fb::on_metadata(meta)));
    Bytes cfg = fb::avcc({fb::sps(10, 8, true)}, {kPps}, length_size);
    f.raw(fb::tag(9, 0, Bytes().raw({0x17, 0, 0, 0, 0}).raw(cfg)));
    for (uint32_t i = 0; i < frames; ++i) {
        Bytes body;
        body.u8(i % 10 == 0 ? 0x17 : 0x27).raw({1, 0, 0, 0});
        uint32_t n = 20 + i % 7;
        for (uint32_t k = length_size; k-- > 0;) body.u8((n >> (8 * k)) & 0xFF);
        body.u8(i % 10 == 0 ? 0x65 : 0x41).fill(n - 1, uint8_t(i));
        f.raw(fb::tag(9, i * 40, body));
    }
    return f;
}

TEST(FlvCreate, RefusesWhatIsNotFlvWithItsCode) {
    struct C {
        const char *what;
        std::vector<uint8_t> bytes;
        int32_t err;
    };
    const C cases[] = {
        {"short signature", {'F', 'L'}, SFLVD_ERR_HANDLE},
        {"not FLV", Bytes().str("FLX").u8(1).u8(5).be32(9).be32(0), SFLVD_ERR_FORMAT},
        {"version 2", Bytes().str("FLV").u8(2).u8(5).be32(9).be32(0), SFLVD_ERR_FORMAT},
        {"header cut", Bytes().str("FLV").u8(1).u8(5), SFLVD_ERR_OPEN},
        {"no stream at all", fb::header(0), SFLVD_OK},
        {"streams declared, none there", fb::header(5), SFLVD_ERR_FORMAT},
        {"video without any size", Bytes(fb::header(1)).raw(fb::tag(9, 0, Bytes().raw({0x14, 0x00}))),
         SFLVD_ERR_FORMAT},
        {"sound format 15", Bytes(fb::header(4)).raw(fb::tag(8, 0, Bytes().raw({0xF2, 0}))), SFLVD_ERR_FORMAT},
    };
    for (const C &c : cases) {
        Open o(c.bytes);
        EXPECT_EQ(o.h, nullptr) << c.what;
        EXPECT_EQ(o.err, c.err) << c.what;
        EXPECT_EQ(o.io.open_handles(), 0) << c.what;
    }
    kt::MemIo io(fb::header(4));
    io.fail_open_at = 1;
    int32_t err = 0;
    EXPECT_EQ(sflvd_create(io.io(), nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(err, SFLVD_ERR_OPEN);
    EXPECT_EQ(io.calls.size(), 1u);
}

TEST(FlvCreate, StreamsFromTagsWhenTheFlagsSayNothingAndDeclaredStreamsThatNeverComeAreDropped) {
    Bytes audio = fb::tag(8, 0, Bytes().raw({0x3E}).fill(16, 0x55));
    Bytes f = fb::header(0);
    f.raw(audio);
    Bytes v = avc_file(3);
    f.raw(std::vector<uint8_t>(v.vec().begin() + 13, v.vec().end()));
    Open o(f);
    ASSERT_NE(o.h, nullptr) << o.err;
    EXPECT_EQ(o.info.stream_count, 2u);
    EXPECT_EQ(o.info.tag_type[0], 8u);
    EXPECT_EQ(o.info.tag_type[1], 9u);
    // The flags say audio and video, the file holds video only.
    Bytes g = avc_file(3);
    g.data()[4] = 5;
    Open p(g);
    ASSERT_NE(p.h, nullptr) << p.err;
    EXPECT_EQ(p.info.stream_count, 1u);
    EXPECT_EQ(p.info.tag_type[0], 9u);
    EXPECT_EQ(p.info.has_audio, 0u);
}

// Video that starts seconds after the audio (a recorder that waits for the
// camera): 300 audio tags before the first video tag. Both streams are
// found, with the header's flags and without them.
TEST(FlvCreate, AStreamWhoseTagsComeLateIsStillFound) {
    Bytes v = avc_file(3);
    for (uint8_t flags : {5, 0}) {
        Bytes f = fb::header(flags);
        for (uint32_t i = 0; i < 300; ++i) f.raw(fb::tag(8, i * 23, Bytes().raw({0x3E}).fill(16, uint8_t(i))));
        f.raw(std::vector<uint8_t>(v.vec().begin() + 13, v.vec().end()));
        Open o(f);
        ASSERT_NE(o.h, nullptr) << o.err;
        ASSERT_EQ(o.info.stream_count, 2u) << int(flags);
        EXPECT_EQ(o.info.tag_type[1], 9u);
        int32_t err = 0;
        void *s = sflvds_open(o.h, 1, &err);
        ASSERT_NE(s, nullptr) << err;
        int frames = 0;
        for (Frame fr = read(s); fr.rc == 0; fr = read(s)) ++frames;
        EXPECT_EQ(frames, 3);
        sflvds_close(s);
    }
}

TEST(FlvMetadata, KeysTypesAndLimits) {
    std::vector<std::pair<std::string, Bytes>> meta = {
        {"duration", fb::amf_number(12.5)},
        {"width", Bytes().u8(2).raw(fb::amf_name("not a number"))},  // wrong type: skipped
        {"keyframes", Bytes()
                          .u8(3)
                          .raw(fb::amf_name("filepositions"))
                          .raw(fb::amf_numbers({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}))
                          .raw(fb::amf_name("times"))
                          .raw(fb::amf_numbers({0, 1, 2, 3, 4, 5, 6, 7, 8}))
                          .raw({0, 0, 9})},
        {std::string(33, 'x'), fb::amf_number(1)},
        {"height", fb::amf_number(99)},  // after the parse stopped
    };
    Bytes f = fb::header(1).raw(fb::tag(18, 0, fb::on_metadata(meta)));
    kt::MemIo io(f);
    const keloff_io *rec = io.io();
    keloff_fh fh = rec->open(rec, 0, 0);
    sflvd_metadata m;
    std::memset(&m, 0, sizeof m);
    uint64_t media_start = 0;
    ASSERT_EQ(sflvd_metadata_init(rec, fh, 13, &m, &media_start), 0);
    EXPECT_EQ(media_start, f.size());
    EXPECT_EQ(m.duration, 12.5);
    EXPECT_EQ(m.width, 0.0);
    EXPECT_EQ(m.filepositions_count, 10u);
    EXPECT_EQ(m.times_count, 9u);
    EXPECT_EQ(m.keyframe_count, 9u);
    EXPECT_EQ(m.height, 0.0);
    sflvd_metadata_deinit(&m);
    EXPECT_EQ(m.filepositions, nullptr);
    rec->close(fh);

    Open o(avc_file(2, 4, {{"duration", fb::amf_number(12.5)}}));
    ASSERT_NE(o.h, nullptr);
    EXPECT_EQ(o.info.duration, 125000000u);
    EXPECT_EQ(o.info.regions[0].offset, o.info.regions[0].offset);
    // Counts beyond the body and strings longer than it end the parse, not
    // the file.
    Bytes bad = fb::header(1);
    bad.raw(fb::tag(18, 0, Bytes().u8(2).raw(fb::amf_name("onMetaData")).u8(8).be32(0xFFFFFFFF)
                                .raw(fb::amf_name("times")).u8(10).be32(0x7FFFFFFF).raw(fb::amf_number(1))));
    Bytes v = avc_file(2);
    bad.raw(std::vector<uint8_t>(v.vec().begin() + 13, v.vec().end()));
    Open b(bad);
    ASSERT_NE(b.h, nullptr) << b.err;
}

// onMetaData whose properties come in a plain AMF object instead of an ECMA
// array (recordings of some servers): read the same way; a value of another
// type is still no metadata.
TEST(FlvMetadata, PropertiesInAnObject) {
    Bytes v = avc_file(2);
    const std::vector<uint8_t> tags(v.vec().begin() + 13, v.vec().end());
    struct {
        uint8_t form;
        uint64_t duration;
    } cases[] = {{3, 125000000u}, {2, 400000u}};  // 2 (a string): the last tag's time
    for (const auto &c : cases) {
        Bytes body = Bytes().u8(2).raw(fb::amf_name("onMetaData")).u8(c.form);
        if (c.form == 3) body.raw(fb::amf_name("duration")).raw(fb::amf_number(12.5)).raw({0, 0, 9});
        else body.raw(fb::amf_name("duration"));
        Bytes f = fb::header(1).raw(fb::tag(18, 0, body));
        f.raw(tags);
        Open o(f);
        ASSERT_NE(o.h, nullptr) << o.err;
        EXPECT_EQ(o.info.duration, c.duration) << int(c.form);
    }
}

// onMetaData written after the first frames: its values are read, and the
// frames before it are still delivered.
TEST(FlvMetadata, AfterTheFirstFrames) {
    Bytes v = avc_file(6);
    // The tags of avc_file: the sequence header, then six frames.
    std::vector<Bytes> tags;
    for (size_t p = 13; p + 11 <= v.size();) {
        size_t n = 11 + (size_t(v.data()[p + 1]) << 16 | size_t(v.data()[p + 2]) << 8 | v.data()[p + 3]) + 4;
        tags.push_back(Bytes().raw(std::vector<uint8_t>(v.vec().begin() + long(p), v.vec().begin() + long(p + n))));
        p += n;
    }
    ASSERT_EQ(tags.size(), 7u);
    Bytes f = fb::header(1);
    for (size_t i = 0; i < tags.size(); ++i) {
        if (i == 3) f.raw(fb::tag(18, 80, fb::on_metadata({{"duration", fb::amf_number(12.5)}})));
        f.raw(tags[i]);
    }
    Open o(f);
    ASSERT_NE(o.h, nullptr) << o.err;
    EXPECT_EQ(o.info.duration, 125000000u);
    int32_t err = 0;
    void *s = sflvds_open(o.h, 0, &err);
    ASSERT_NE(s, nullptr) << err;
    int frames = 0;
    for (Frame fr = read(s); fr.rc == 0; fr = read(s)) ++frames;
    EXPECT_EQ(frames, 6);
    sflvds_close(s);
}

TEST(FlvAudio, RatesOfTheFormat) {
    struct C {
        uint8_t flags;
        uint32_t rate, channels, bits, tag;
    };
    const C cases[] = {
        {0x02, 5512, 1, 16, 0x6d63706c},  {0x06, 11025, 1, 16, 0x6d63706c}, {0x0B, 22050, 2, 16, 0x6d63706c},
        {0x6E, 44100, 1, 16, 0x20206d6e}, {0x4A, 16000, 1, 16, 0x36316d6e}, {0x50, 8000, 1, 8, 0x2c386d6e},
        {0xB2, 16000, 1, 16, 0x2c787073},
    };
    for (const C &c : cases) {
        Open o(Bytes(fb::header(4)).raw(fb::tag(8, 0, Bytes().u8(c.flags).fill(32, 1))));
        ASSERT_NE(o.h, nullptr) << int(c.flags);
        sflvd_aud_info a;
        ASSERT_EQ(sflvd_get_info_aud(o.h, 0, &a), 0);
        EXPECT_EQ(a.sample_rate, c.rate) << int(c.flags);
        EXPECT_EQ(a.channels, c.channels) << int(c.flags);
        EXPECT_EQ(a.bits_per_sample, c.bits) << int(c.flags);
        EXPECT_EQ(a.codec_tag, c.tag) << int(c.flags);
    }
    // AAC: explicit 24-bit rate (frequency index 15), object type 31 + 6 bits.
    fb::Bits asc;
    asc.put(5, 31).put(6, 3).put(4, 15).put(24, 7350 * 2).put(4, 2);
    Bytes body = Bytes().raw({0xAF, 0}).raw(asc.bytes());
    Bytes f = fb::header(4).raw(fb::tag(8, 0, body)).raw(fb::tag(8, 23, Bytes().raw({0xAF, 1, 9, 8, 7})));
    Open o(f);
    ASSERT_NE(o.h, nullptr) << o.err;
    sflvd_aud_info a;
    ASSERT_EQ(sflvd_get_info_aud(o.h, 0, &a), 0);
    EXPECT_EQ(a.sample_rate, 14700u);
    EXPECT_EQ(a.channels, 2u);
    void *s = sflvds_open(o.h, 0, nullptr);
    ASSERT_NE(s, nullptr);
    Frame fr = read(s);  // the sequence header is no frame
    EXPECT_EQ(fr.rc, 0);
    EXPECT_EQ(fr.data, (std::vector<uint8_t>{9, 8, 7}));
    EXPECT_EQ(fr.pts, 230000u);
    EXPECT_EQ(read(s).rc, 1);
    sflvds_close(s);
    // A stream whose first tag is already a raw frame keeps it.
    Open r(Bytes(fb::header(4))
               .raw(fb::tag(8, 0, Bytes().raw({0xAF, 1, 5, 6})))
               .raw(fb::tag(8, 23, Bytes().raw({0xAF, 1, 7}))));
    ASSERT_NE(r.h, nullptr) << r.err;
    void *rs = sflvds_open(r.h, 0, nullptr);
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(read(rs).data, (std::vector<uint8_t>{5, 6}));
    EXPECT_EQ(read(rs).data, (std::vector<uint8_t>{7}));
    sflvds_close(rs);
}

// Picture sizes from the first frame's header, and from onMetaData where
// the frame holds none.
TEST(FlvVideo, PictureHeaders) {
    struct C {
        const char *what;
        Bytes body;
        bool metadata;  // width 64, height 48 in onMetaData
        uint32_t w, h;
        int32_t err;    // 0: opens
    };
    fb::Bits h263;  // picture start code, version 0, size 1 (16-bit)
    h263.put(17, 1).put(5, 0).put(8, 0).put(3, 1).put(16, 200).put(16, 100).put(2, 0).put(1, 0).put(5, 4).put(1, 0);
    const C cases[] = {
        {"Sorenson H.263, 16-bit size", Bytes().u8(0x12).raw(h263.bytes()), false, 200, 100, 0},
        {"screen video", Bytes().u8(0x13).be16(0x3000 | 320).be16(0x3000 | 240).fill(4), false, 320, 240, 0},
        {"VP6 intra frame", Bytes().u8(0x14).u8(0x48).raw({0x00, 0x00, 0x00, 0x00}).raw({0x08, 0x0B, 0x08, 0x0B}),
         false, 16 * 11 - 4, 16 * 8 - 8, 0},
        {"VP6A", Bytes().u8(0x15).u8(0x00).be24(7).raw({0x00, 0x00, 0x00, 0x00, 4, 5, 4, 5}), false, 80, 64, 0},
        {"VP6 inter frame, size from onMetaData", Bytes().u8(0x24).u8(0).raw({0x80, 0, 0, 0, 0, 0}), true, 64, 48, 0},
        {"VP6 inter frame, no size", Bytes().u8(0x24).u8(0).raw({0x80, 0, 0, 0, 0, 0}), false, 0, 0, SFLVD_ERR_FORMAT},
    };
    for (const C &c : cases) {
        Bytes f = fb::header(1);
        if (c.metadata)
            f.raw(fb::tag(18, 0, fb::on_metadata({{"width", fb::amf_number(64)}, {"height", fb::amf_number(48)}})));
        f.raw(fb::tag(9, 0, c.body));
        Open o(f);
        EXPECT_EQ(o.err, c.err) << c.what;
        if (!o.h) continue;
        sflvd_vid_info v;
        ASSERT_EQ(sflvd_get_info_vid(o.h, 0, &v), 0);
        EXPECT_EQ(v.width, c.w) << c.what;
        EXPECT_EQ(v.height, c.h) << c.what;
    }
}

TEST(FlvVideo, SpsSizesAndParameterSets) {
    // Field coding doubles the map units: 17 + 1 of them are 576 lines.
    Bytes f = fb::header(1);
    Bytes cfg = fb::avcc({fb::sps(45, 18, false), fb::sps(45, 18, false)}, {kPps});
    f.raw(fb::tag(9, 0, Bytes().raw({0x17, 0, 0, 0, 0}).raw(cfg)));
    Open o(f);
    ASSERT_NE(o.h, nullptr) << o.err;
    sflvd_vid_info v;
    ASSERT_EQ(sflvd_get_info_vid(o.h, 0, &v), 0);
    EXPECT_EQ(v.width, 720u);
    EXPECT_EQ(v.height, 576u);
    EXPECT_EQ(v.max_frame_size, 720u * 576 * 3 / 2);
    uint32_t n = 0;
    ASSERT_EQ(sflvd_get_format(o.h, 0, nullptr, &n), 0);
    std::vector<uint8_t> fmt(n);
    ASSERT_EQ(sflvd_get_format(o.h, 0, fmt.data(), &n), 0);
    int units = 0;
    for (size_t i = 0; i + 4 <= fmt.size(); ++i)
        units += fmt[i] == 0 && fmt[i + 1] == 0 && fmt[i + 2] == 0 && fmt[i + 3] == 1;
    EXPECT_EQ(units, 3);
    EXPECT_EQ(fmt.size(), 3 * 4 + 2 * fb::sps(45, 18, false).size() + kPps.size());
}

TEST(FlvVideo, FramesInStartCodeFormSequenceHeadersAndSmallBuffers) {
    // 2-byte lengths: every frame 2 bytes longer than its units.
    Bytes f = avc_file(3, 2);
    Bytes cfg = fb::avcc({fb::sps(10, 8, true)}, {kPps}, 2);
    f.raw(fb::tag(9, 120, Bytes().raw({0x17, 0, 0, 0, 0}).raw(cfg)));  // mid-stream sequence header
    f.raw(fb::tag(9, 160, Bytes().raw({0x17, 2, 0, 0, 0})));          // end of sequence: no frame
    Open o(f);
    ASSERT_NE(o.h, nullptr) << o.err;
    void *s = sflvds_open(o.h, 0, nullptr);
    ASSERT_NE(s, nullptr);
    Frame a = read(s);
    ASSERT_EQ(a.rc, 0);
    ASSERT_EQ(a.data.size(), 4u + 20);
    EXPECT_EQ(std::vector<uint8_t>(a.data.begin(), a.data.begin() + 5), (std::vector<uint8_t>{0, 0, 0, 1, 0x65}));
    // One byte short: -4 with the size, and the next call gives the next frame.
    std::vector<uint8_t> small(24);
    uint32_t len = 0;
    EXPECT_EQ(sflvds_get_frm(s, small.data(), 24, &len, nullptr, nullptr), SFLVD_ERR_BUFFER);
    EXPECT_EQ(len, 25u);
    Frame c = read(s);
    EXPECT_EQ(c.pts, 800000u);
    uint32_t fl = 0;
    sflvds_get_format(s, nullptr, &fl);
    std::vector<uint8_t> fmt(fl);
    sflvds_get_format(s, fmt.data(), &fl);
    // The sequence header as a frame is checked against the capacity too.
    EXPECT_EQ(sflvds_get_frm(s, small.data(), 3, &len, nullptr, nullptr), SFLVD_ERR_BUFFER);
    EXPECT_EQ(len, fmt.size());
    EXPECT_EQ(read(s).rc, 1);
    // Back from the end to the key frame; the sequence header comes again.
    uint64_t at = 1;
    ASSERT_EQ(sflvds_seek(s, nullptr, &at, 2), 0);
    EXPECT_EQ(at, 0u);
    EXPECT_EQ(read(s).data, a.data);
    read(s);
    read(s);
    Frame d = read(s);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.data, fmt);  // the parameter sets, as the format data
    sflvds_close(s);
}

TEST(FlvVideo, HevcByCodecIdAndByTheExtendedHeader) {
    std::vector<uint8_t> vps = {0x40, 1, 2}, sps = {0x42, 1, 3}, pps = {0x44, 1, 4};
    std::vector<std::pair<std::string, Bytes>> meta = {{"width", fb::amf_number(64)},
                                                       {"height", fb::amf_number(48)}};
    Bytes unit = Bytes().be32(3).raw({0x26, 1, 0xAA});
    std::vector<uint8_t> expect_cfg = {0, 0, 0, 1, 0x40, 1, 2, 0, 0, 0, 1, 0x42, 1, 3, 0, 0, 0, 1, 0x44, 1, 4};
    std::vector<uint8_t> expect_frame = {0, 0, 0, 1, 0x26, 1, 0xAA};
    // Codec id 12: the AVC packet layout.
    Bytes a = fb::header(1).raw(fb::tag(18, 0, fb::on_metadata(meta)));
    a.raw(fb::tag(9, 0, Bytes().raw({0x1C, 0, 0, 0, 0}).raw(fb::hvcc(vps, sps, pps))));
    a.raw(fb::tag(9, 0, Bytes().raw({0x1C, 1, 0, 0, 0}).raw(unit)));
    // Extended header: sequence start, coded frames with and without a
    // composition time, a FourCC and a packet type not read here, sequence end.
    Bytes x = fb::header(1).raw(fb::tag(18, 0, fb::on_metadata(meta)));
    x.raw(fb::tag(9, 0, Bytes().u8(0x90).str("hvc1").raw(fb::hvcc(vps, sps, pps))));
    x.raw(fb::tag(9, 0, Bytes().u8(0x91).str("hvc1").be24(0).raw(unit)));
    x.raw(fb::tag(9, 40, Bytes().u8(0xA1).str("zzzz").be24(0).raw(unit)));
    x.raw(fb::tag(9, 40, Bytes().u8(0xA4).str("hvc1").raw(unit)));
    x.raw(fb::tag(9, 40, Bytes().u8(0xA3).str("hvc1").raw(unit)));
    x.raw(fb::tag(9, 80, Bytes().u8(0x92).str("hvc1")));
    for (const Bytes *f : {&a, &x}) {
        Open o(*f);
        ASSERT_NE(o.h, nullptr) << o.err;
        EXPECT_EQ(o.info.codec_tag[0], 0x31637668u);
        uint32_t n = 0;
        sflvd_get_format(o.h, 0, nullptr, &n);
        std::vector<uint8_t> cfg(n);
        sflvd_get_format(o.h, 0, cfg.data(), &n);
        EXPECT_EQ(cfg, expect_cfg);
        void *s = sflvds_open(o.h, 0, nullptr);
        ASSERT_NE(s, nullptr);
        Frame fr = read(s);
        EXPECT_EQ(fr.data, expect_frame);
        if (f == &x) {
            Frame g = read(s);
            EXPECT_EQ(g.data, expect_frame);
            EXPECT_EQ(g.pts, 400000u);
        }
        EXPECT_EQ(read(s).rc, 1);
        sflvds_close(s);
    }
}

// An x265 configuration (from the MP4 fixtures' prober view) gives the
// picture size through its SPS, without onMetaData; AV1 opens without a size.
TEST(FlvVideo, HevcSizeFromItsSpsAndSizelessAv1) {
    kt::Probe p = kt::read_probe("mp4/hevc.mp4.probe");
    ASSERT_TRUE(p.ok()) << p.error;
    const kt::ProbeStream *v = p.first("video");
    ASSERT_NE(v, nullptr);
    Bytes hv;
    hv.raw(v->extradata);
    Bytes f = fb::header(1).raw(fb::tag(9, 0, Bytes().raw({0x1C, 0, 0, 0, 0}).raw(hv)));
    Open o(f);
    ASSERT_NE(o.h, nullptr) << o.err;
    sflvd_vid_info vi;
    ASSERT_EQ(sflvd_get_info_vid(o.h, 0, &vi), 0);
    EXPECT_EQ(int64_t(vi.width), v->width);
    EXPECT_EQ(int64_t(vi.height), v->height);

    Bytes av1 = fb::header(1).raw(fb::tag(9, 0, Bytes().u8(0x90).str("av01").raw({0x81, 0x00, 0x0C, 0x00})));
    av1.raw(fb::tag(9, 0, Bytes().u8(0x91).str("av01").raw({0x12, 0x00, 0x0A, 0x0B})));
    Open a(av1);
    ASSERT_NE(a.h, nullptr) << a.err;
    EXPECT_EQ(a.info.codec_tag[0], 0x31307661u);
    uint32_t n = 0;
    ASSERT_EQ(sflvd_get_format(a.h, 0, nullptr, &n), 0);
    EXPECT_EQ(n, 4u);  // av1C as stored
    void *s = sflvds_open(a.h, 0, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(read(s).data, (std::vector<uint8_t>{0x12, 0x00, 0x0A, 0x0B}));
    sflvds_close(s);
}

// Every PreviousTagSize wrong (as some writers leave them).
void spoil_trailers(Bytes &f) {
    for (size_t p = 13; p + 11 <= f.size();) {
        size_t size = size_t(f.data()[p + 1]) << 16 | size_t(f.data()[p + 2]) << 8 | f.data()[p + 3];
        size_t t = p + 11 + size;
        if (t + 4 > f.size()) break;
        f.data()[t] ^= 0x5A;
        f.data()[t + 3] ^= 0x33;
        p = t + 4;
    }
}

TEST(FlvSeek, CostIsBoundedWhateverTheLength) {
    size_t calls[3];
    for (int k = 0; k < 3; ++k) {
        uint32_t frames = k == 0 ? 2000 : 8000;
        Bytes f = avc_file(frames, 4, {{"duration", fb::amf_number(frames * 0.04)}});
        if (k == 2) spoil_trailers(f);  // the resynchronisation cannot lean on them
        Open o(f);
        ASSERT_NE(o.h, nullptr);
        void *s = sflvds_open(o.h, 0, nullptr);
        ASSERT_NE(s, nullptr);
        o.io.clear_log();
        uint64_t t = uint64_t(frames) * 400000 / 2 + 50000, out = 0;
        ASSERT_EQ(sflvds_seek(s, &t, &out, 0), 0);
        EXPECT_EQ(out % 4000000, 0u);  // a key frame (every tenth, 0.4 s apart)
        EXPECT_LE(out, t);
        EXPECT_GT(out + 4000000, t);
        calls[k] = o.io.calls.size();
        Frame fr = read(s);
        EXPECT_EQ(fr.pts, out);
        EXPECT_EQ(fr.data[4], 0x65);
        sflvds_close(s);
    }
    // The crawl looks at a fixed window of tags, whatever the length.
    EXPECT_LT(calls[1], 4000u);
    EXPECT_LT(calls[1], calls[0] + calls[0] / 2);
    EXPECT_LT(calls[2], calls[0] * 2);
}

// A duration that is off (onMetaData's or the caller's) puts the estimate
// seconds away from the target: the seek still lands on the key frame at
// or before it, and its cost stays near that of an exact duration.
TEST(FlvSeek, ADurationThatIsOffCostsLittleMore) {
    const uint32_t frames = 8000;  // 320 s
    std::vector<size_t> calls;
    for (double scale : {1.0, 0.97, 1.03, 0.5, 2.0}) {
        SCOPED_TRACE(scale);
        Bytes f = avc_file(frames, 4, {{"duration", fb::amf_number(frames * 0.04 * scale)}});
        Open o(f);
        ASSERT_NE(o.h, nullptr);
        void *s = sflvds_open(o.h, 0, nullptr);
        ASSERT_NE(s, nullptr);
        size_t most = 0;
        for (uint64_t t : {uint64_t(1000) * 10000000 / 7, uint64_t(1600) * 1000000 + 50000, uint64_t(2900) * 1000000}) {
            o.io.clear_log();
            uint64_t out = 0;
            ASSERT_EQ(sflvds_seek(s, &t, &out, 0), 0);
            EXPECT_EQ(out, t / 4000000 * 4000000);  // the key frame at or before T
            most = std::max(most, o.io.calls.size());
            EXPECT_EQ(read(s).pts, out);
        }
        calls.push_back(most);
        sflvds_close(s);
    }
    // A few hundred callbacks: the estimate is narrowed by the tags' times,
    // and the key frame behind a tag close to T is searched close to it.
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_LT(calls[i], 1000u) << i;
}

// Sizes past the file, times that go back or wrap their 32 bits: every read
// and seek ends with a documented code, and reading stops at the damage.
TEST(FlvHostile, DamagedLayoutsEndCleanly) {
    struct C {
        const char *what;
        Bytes file;
        size_t frames;  // delivered before the end
    };
    Bytes past = avc_file(20);
    uint32_t last_tag_size = uint32_t(past.data()[past.size() - 2]) << 8 | past.data()[past.size() - 1];
    past.data()[past.size() - 4 - last_tag_size + 1] = 0x7F;  // the last tag's DataSize runs past the end
    Bytes back = avc_file(20);
    Bytes wrap = avc_file(20);
    size_t p = 13, k = 0;
    while (p + 11 <= back.size()) {
        size_t size = size_t(back.data()[p + 1]) << 16 | size_t(back.data()[p + 2]) << 8 | back.data()[p + 3];
        back.data()[p + 6] = uint8_t(200 - 9 * k);  // going backwards
        wrap.data()[p + 7] = k < 10 ? 0xFF : 0x00;  // past 2^32 - 1 ms and back to 0
        p += 15 + size;
        ++k;
    }
    const C cases[] = {{"size past the end", past, 19}, {"times backwards", back, 20}, {"times wrap", wrap, 20}};
    for (const C &c : cases) {
        Open o(c.file);
        ASSERT_NE(o.h, nullptr) << c.what << " " << o.err;
        void *s = sflvds_open(o.h, 0, nullptr);
        ASSERT_NE(s, nullptr) << c.what;
        size_t n = 0;
        Frame f;
        while ((f = read(s)).rc == 0 && n < 1000) ++n;
        EXPECT_EQ(f.rc, 1) << c.what;
        EXPECT_EQ(n, c.frames) << c.what;
        for (int mode = 0; mode < 4; ++mode)
            for (uint64_t t : {uint64_t(0), uint64_t(3000000), uint64_t(1) << 40, UINT64_MAX}) {
                uint64_t out = 0;
                int32_t rc = sflvds_seek(s, &t, &out, mode);
                EXPECT_TRUE(rc == 0 || rc == 1 || rc == SFLVD_ERR_FORMAT) << c.what << " " << rc;
                int32_t r = read(s).rc;
                EXPECT_TRUE(r == 0 || r == 1) << c.what;
            }
        sflvds_close(s);
    }
}

// A frame whose units leave bytes too few for a length field at the end of
// its tag: that frame's -3 (at the size query where lengths are read for
// it, else at the read), and the next call delivers the frame after it.
TEST(FlvHostile, FramesWhoseUnitsDoNotFillTheirTagAreErrorsOfTheirOwn) {
    for (uint32_t ls : {4u, 2u}) {
        Bytes f = avc_file(4, ls);
        // Frame 1: its unit's length one short of the tag, one byte left over.
        size_t p = 13, k = 0;
        while (p + 11 <= f.size()) {
            size_t size = size_t(f.data()[p + 1]) << 16 | size_t(f.data()[p + 2]) << 8 | f.data()[p + 3];
            if (k++ == 2) f.data()[p + 11 + 5 + ls - 1] -= 1;  // after the sequence header and frame 0
            p += 15 + size;
        }
        Open o(f);
        ASSERT_NE(o.h, nullptr) << o.err;
        void *s = sflvds_open(o.h, 0, nullptr);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(read(s).pts, 0u);
        uint32_t need = 0, len = 0;
        uint64_t t = 0;
        std::vector<uint8_t> buf(256);
        int32_t rc = sflvds_get_frm(s, nullptr, 0, &need, &t, nullptr);
        if (ls == 4) {
            ASSERT_EQ(rc, 0);  // 4-byte lengths keep the size: the units are read with the frame
            rc = sflvds_get_frm(s, buf.data(), need, &len, &t, nullptr);
        }
        EXPECT_EQ(rc, SFLVD_ERR_FORMAT) << ls;
        EXPECT_EQ(t, 400000u);
        Frame n = read(s);
        EXPECT_EQ(n.rc, 0);
        EXPECT_EQ(n.pts, 800000u) << "the frame after it, whole";
        EXPECT_EQ(n.data.size(), 4u + 22);
        sflvds_close(s);
    }
}

// Index positions that miss their tags by a few bytes: the tag is found by
// resynchronising near the position, the time decides; every seek lands on
// a key frame.
TEST(FlvSeek, IndexPositionsThatMissTheirTags) {
    auto meta = [](const std::vector<double> &pos) {
        std::vector<std::pair<std::string, Bytes>> m = {
            {"duration", fb::amf_number(1.6)},
            {"keyframes", Bytes()
                              .u8(3)
                              .raw(fb::amf_name("filepositions"))
                              .raw(fb::amf_numbers(pos))
                              .raw(fb::amf_name("times"))
                              .raw(fb::amf_numbers({0, 0.4, 0.8, 1.2}))
                              .raw({0, 0, 9})}};
        return m;
    };
    Bytes probe = avc_file(40, 4, meta({0, 0, 0, 0}));
    std::vector<double> keys;  // where the key frames' tags start
    for (size_t p = 13; p + 11 <= probe.size();) {
        size_t size = size_t(probe.data()[p + 1]) << 16 | size_t(probe.data()[p + 2]) << 8 | probe.data()[p + 3];
        if (probe.data()[p] == 9 && probe.data()[p + 11] == 0x17 && probe.data()[p + 12] == 1)
            keys.push_back(double(p));
        p += 15 + size;
    }
    ASSERT_EQ(keys.size(), 4u);
    Bytes f = avc_file(40, 4, meta({keys[0], keys[1] + 5, keys[2] - 7, keys[3] + 1}));
    Open o(f);
    ASSERT_NE(o.h, nullptr);
    void *s = sflvds_open(o.h, 0, nullptr);
    ASSERT_NE(s, nullptr);
    uint32_t bytes = 0, count = 0;
    ASSERT_EQ(sflvds_get_idx_table(s, nullptr, 0, &bytes, &count), 0);
    EXPECT_EQ(count, 4u);
    for (uint64_t want : {uint64_t(4000000), uint64_t(8000000), uint64_t(12000000)}) {
        for (int mode : {0, 3}) {
            uint64_t t = want + 100000, out = 0;
            ASSERT_EQ(sflvds_seek(s, &t, &out, mode), 0) << want;
            EXPECT_EQ(out, want);
            Frame fr = read(s);
            EXPECT_EQ(fr.pts, want);
            EXPECT_EQ(fr.data[4], 0x65);
        }
    }
    sflvds_close(s);
}

TEST(FlvFaults, AllocationFailuresGiveMemoryCodesAndLeakNothing) {
    std::vector<uint8_t> bytes = kt::read_data_file("flv/h264_aac_kfi.flv");
    int clean = kt::for_each_alloc_failure(
        [&] {
            kt::MemIo io(bytes);
            int32_t err = 0;
            void *h = sflvd_create(io.io(), nullptr, nullptr, &err);
            if (!h) {
                EXPECT_EQ(err, SFLVD_ERR_MEMORY);
                return;
            }
            for (int i = 0; i < 2; ++i) {
                int32_t serr = 0;
                void *s = sflvds_open(h, i, &serr);
                if (!s) {
                    EXPECT_EQ(serr, SFLVD_ERR_MEMORY);
                    continue;
                }
                int32_t rc;
                int frames = 0;
                while ((rc = read(s).rc) == 0) ++frames;
                EXPECT_TRUE(rc == 1 || rc == SFLVD_ERR_MEMORY) << rc;
                if (rc == 1) {
                    EXPECT_EQ(frames, i == 0 ? 45 : 25);
                }
                uint64_t t = 5000000, out = 0;
                sflvds_seek(s, &t, &out, 3);
                sflvds_close(s);
            }
            uint32_t bytes_out = 0, count = 0;
            int32_t rc = sflvd_get_idx_table(h, 1, nullptr, 0, &bytes_out, &count);
            EXPECT_TRUE(rc == 0 || rc == SFLVD_ERR_MEMORY) << rc;
            if (rc == 0) {
                EXPECT_EQ(count, 3u);
            }
            sflvd_delete(h);
            EXPECT_EQ(io.open_handles(), 0);
        },
        [](int, const kt::AllocFaults &f) { EXPECT_EQ(f.live(), 0); });
    EXPECT_GT(clean, 10);  // create, two opens, index blocks, sequence-header copies
}

TEST(FlvFaults, FailingCallbacksAreErrorsNotShorterStreams) {
    std::vector<uint8_t> bytes = kt::read_data_file("flv/h264_aac.flv");
    {
        kt::MemIo io(bytes);
        io.fail_getsize = true;
        int32_t err = 0;
        EXPECT_EQ(sflvd_create(io.io(), nullptr, nullptr, &err), nullptr);
        EXPECT_EQ(err, SFLVD_ERR_OPEN);
        EXPECT_EQ(io.open_handles(), 0);
    }
    {
        kt::MemIo io(bytes);
        io.fail_setpos = true;
        int32_t err = 0;
        EXPECT_EQ(sflvd_create(io.io(), nullptr, nullptr, &err), nullptr);
        EXPECT_EQ(err, SFLVD_ERR_OPEN);
    }
    {
        kt::MemIo io(bytes);
        void *h = sflvd_create(io.io(), nullptr, nullptr, nullptr);
        ASSERT_NE(h, nullptr);
        io.fail_open_at = 2;
        int32_t err = 0;
        EXPECT_EQ(sflvds_open(h, 1, &err), nullptr);
        EXPECT_EQ(err, SFLVD_ERR_OPEN);
        void *s = sflvds_open(h, 1, &err);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(read(s).rc, 0);
        io.fail_setpos = true;
        int32_t rc = 0;
        for (int i = 0; i < 100 && rc == 0; ++i) rc = read(s).rc;
        EXPECT_EQ(rc, SFLVD_ERR_OPEN);
        uint64_t t = 5000000, out = 0;
        EXPECT_EQ(sflvds_seek(s, &t, &out, 0), SFLVD_ERR_OPEN);
        sflvds_close(s);
        sflvd_delete(h);
        EXPECT_EQ(io.open_handles(), 0);
    }
}

// Through the door: a byte rate from onMetaData's sizes that does not fit
// 32 bits as bits per second is unknown (0), not wrapped.
TEST(FlvDoor, BitRateFromOnMetaDataDoesNotWrap) {
    for (double videosize : {1e6, 1e12}) {
        Bytes f = avc_file(5, 4, {{"duration", fb::amf_number(10)}, {"framerate", fb::amf_number(25)},
                                  {"videosize", fb::amf_number(videosize)}});
        kt::MemIo io(f);
        int32_t err = 0;
        keloff_file *kf = keloff_open_io(io.io(), KELOFF_FORMAT_FLV, &err);
        ASSERT_NE(kf, nullptr) << err;
        keloff_stream si{};
        ASSERT_EQ(keloff_stream_info(kf, 0, &si), KELOFF_OK);
        EXPECT_EQ(si.bit_rate, videosize < 1e7 ? 800000u : 0u) << videosize;
        keloff_close(kf);
    }
}

TEST(FlvApi, BadHandlesAndArguments) {
    int32_t x = 0;
    EXPECT_EQ(sflvd_get_info(nullptr, nullptr), SFLVD_ERR_HANDLE);
    EXPECT_EQ(sflvd_get_info(&x, nullptr), SFLVD_ERR_HANDLE);
    EXPECT_EQ(sflvds_get_frm(&x, nullptr, 0, nullptr, nullptr, nullptr), SFLVD_ERR_HANDLE);
    EXPECT_EQ(sflvd_get_tags(&x), nullptr);
    EXPECT_EQ(sflvd_get_metadata(nullptr), nullptr);
    Open o(kt::read_data_file("flv/h264_aac.flv"));
    ASSERT_NE(o.h, nullptr);
    ASSERT_NE(sflvd_get_metadata(o.h), nullptr);
    EXPECT_EQ(sflvd_get_metadata(o.h)->framerate, 25.0);
    EXPECT_EQ(sflvd_get_metadata(o.h)->width, 160.0);
    EXPECT_EQ(sflvds_open(o.h, 2, nullptr), nullptr);
    EXPECT_EQ(sflvds_get_frm(o.h, nullptr, 0, nullptr, nullptr, nullptr), SFLVD_ERR_HANDLE);
    void *s = sflvds_open(o.h, 0, nullptr);
    ASSERT_NE(s, nullptr);
    uint64_t t = 0;
    EXPECT_EQ(sflvds_seek(s, &t, nullptr, 4), SFLVD_ERR_HANDLE);
    EXPECT_EQ(sflvds_seek(s, nullptr, nullptr, 0), SFLVD_ERR_HANDLE);
    EXPECT_EQ(sflvd_get_info(s, &o.info), SFLVD_ERR_HANDLE);
    EXPECT_EQ(sflvds_get_idx_table(s, nullptr, 0, nullptr, nullptr), SFLVD_ERR_NO_INDEX);
    sflvds_close(s);
}

}  // namespace
