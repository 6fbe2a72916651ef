// The key-frame test over hand-made frame prefixes of each coding, and the
// media type lookups the families store.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "kelocmn.h"
#include "tests/support/faults.h"

namespace {

using V = std::vector<uint8_t>;

// Runs the test on an exact-size heap copy, so ASan catches a read past it.
int32_t key(uint32_t type, const V &bytes) {
    // An empty vector still gets a one-byte block, so the code under test sees a non-null pointer
    // with length 0. That keeps the empty case apart from the null pointer passed at the end of
    // Codings.
    std::unique_ptr<uint8_t[]> p(new uint8_t[bytes.size() ? bytes.size() : 1]);
    // data() of an empty vector may be null, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (!bytes.empty()) std::memcpy(p.get(), bytes.data(), bytes.size());
    // The raw code goes back; callers compare it with 0 and rely on no particular non-zero value.
    return scmn_is_vkeyfrm(type, p.get(), uint32_t(bytes.size()));
}

struct Case {
    const char *what;
    uint32_t type;
    // HEVC rows write the first header byte as type << 1, because the NAL type sits above the
    // byte's lowest bit: type 19 becomes 0x26, and the 1 after it is the second header byte.
    V bytes;
    // False also stands for input that gives no answer: cut, malformed, empty or of an unknown
    // coding. Such a row does not tell an inter frame from a failure to parse.
    bool is_key;
};

// Several rows differ from their neighbour in the coding-type bits alone. In H.263 the last byte
// 0x08 is 000 010 0 0: three flags, format 2, intra; 0x0A sets the next bit and is inter. In
// MPEG-2 the 0x0F after the temporal reference byte is 00 001 111, type 1 (I), while 0x17 is 00
// 010 111, type 2 (P). Keep the other bits equal when adding such a pair.
TEST(KeyFrame, Codings) {
    // The low five bits of an AVC header byte give the unit type: 0x65 is 5 (IDR), 0x41 is 1
    // (non-IDR slice), 0x67 is 7 (SPS). The prefix 00 00 01 65 can therefore be a start code with
    // an IDR header or a length of 0x165. In the p slice row the next byte, 0x41, is the real
    // header, so taking the start-code reading would wrongly report a key frame.
    const Case cases[] = {
        // AVC, start-code form: the first VCL unit decides.
        {"avc idr", SCMN_MT_AVC, {0, 0, 0, 1, 0x65, 0x88}, true},
        {"avc 5-byte probe", SCMN_MT_AVC, {0, 0, 0, 1, 0x65}, true},
        {"avc sps pps idr", SCMN_MT_AVC, {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0xB8}, true},
        {"avc aud then non-idr", SCMN_MT_AVC, {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x41, 0x9A}, false},
        {"avc sei only", SCMN_MT_AVC, {0, 0, 1, 0x06, 0x05, 0x10}, false},
        {"avc forbidden bit", SCMN_MT_AVC, {0, 0, 0, 1, 0xE5}, false},
        // AVC, 4-byte length prefixes.
        {"avc len idr", SCMN_MT_AVC, {0, 0, 0, 2, 0x65, 0x88}, true},
        {"avc len sps then idr", SCMN_MT_AVC, {0, 0, 0, 2, 0x67, 0x42, 0, 0, 0, 1, 0x65}, true},
        {"avc len non-idr", SCMN_MT_AVC, {0, 0, 0, 2, 0x41, 0x9A}, false},
        {"avc len past data", SCMN_MT_AVC, {0, 0, 0, 9, 0x67, 0x42}, false},
        {"avc len zero", SCMN_MT_AVC, {0, 0, 0, 0, 0x65}, false},
        // A 4-byte length of 256..511 (00 00 01 xx) against a 3-byte start
        // code at byte 0: the low length byte is no NAL header.
        {"avc len 0x125 non-ref slice (x264)", SCMN_MT_AVC,
         {0x00, 0x00, 0x01, 0x25, 0x01, 0x9E, 0x62, 0x6A, 0x41, 0x37, 0xD8, 0x21, 0x3D, 0xB3, 0x76, 0xAE}, false},
        {"avc len 0x165 p slice (x264)", SCMN_MT_AVC,
         {0x00, 0x00, 0x01, 0x65, 0x41, 0x9E, 0x85, 0x45, 0x11, 0x2C, 0x19, 0x7F, 0xD7, 0xD1, 0xF5, 0xFF}, false},
        {"avc len 0x1f0 idr", SCMN_MT_AVC, {0, 0, 1, 0xF0, 0x65, 0x88, 0x84, 0x21}, true},
        {"avc len 0x105 sei then idr cut", SCMN_MT_AVC, {0, 0, 1, 0x05, 0x06, 0x05, 0x11, 0x22}, false},
        {"avc 3-byte start idr", SCMN_MT_AVC, {0, 0, 1, 0x65, 0x88, 0x84, 0x21}, true},
        {"avc 3-byte start p slice", SCMN_MT_AVC, {0, 0, 1, 0x41, 0x9A, 0x02, 0x21}, false},
        {"avc 3-byte start sps pps idr", SCMN_MT_AVC,
         {0, 0, 1, 0x67, 0x64, 0x00, 0x1F, 0xAC, 0, 0, 1, 0x68, 0xEE, 0x3C, 0, 0, 1, 0x65, 0x88}, true},
        {"avc 3-byte start, 4 bytes", SCMN_MT_AVC, {0, 0, 1, 0x65}, true},
        {"hevc len 0x128 trail (x265)", SCMN_MT_HEVC,
         {0x00, 0x00, 0x01, 0x28, 0x10, 0x01, 0xE7, 0x62, 0x2D, 0x7F, 0xDC, 0x61, 0x69, 0x04, 0x19, 0x23}, false},
        {"hevc len 0x102 idr", SCMN_MT_HEVC, {0, 0, 1, 0x02, 19 << 1, 1, 0xAF, 0x10}, true},
        {"hevc 3-byte start aud vps (x265)", SCMN_MT_HEVC,
         {0x00, 0x00, 0x01, 0x46, 0x01, 0x50, 0x00, 0x00, 0x00, 0x01, 0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF,
          0, 0, 1, 21 << 1, 1, 0xAF},
         true},
        {"hevc 3-byte start trail", SCMN_MT_HEVC, {0, 0, 1, 1 << 1, 1, 0xD0, 0x21}, false},
        // HEVC: IRAP 16..23.
        {"hevc idr_w_radl", SCMN_MT_HEVC, {0, 0, 0, 1, 19 << 1, 1}, true},
        {"hevc cra", SCMN_MT_HEVC, {0, 0, 1, 21 << 1, 1}, true},
        {"hevc vps sps then trail", SCMN_MT_HEVC, {0, 0, 0, 1, 32 << 1, 1, 0, 0, 1, 33 << 1, 1, 0, 0, 1, 1 << 1, 1}, false},
        {"hevc len idr", SCMN_MT_HEVC, {0, 0, 0, 2, 20 << 1, 1}, true},
        {"hevc rsv_irap 23", SCMN_MT_HEVC, {0, 0, 1, 23 << 1, 1}, true},
        {"hevc rsv 24", SCMN_MT_HEVC, {0, 0, 1, 24 << 1, 1}, false},
        // MPEG-4 Visual: first VOP.
        {"mp4v vol then i-vop", SCMN_MT_MPEG4V, {0, 0, 1, 0x20, 0x08, 0, 0, 1, 0xB6, 0x10}, true},
        {"mp4v p-vop", SCMN_MT_MPEG4V, {0, 0, 1, 0xB6, 0x50}, false},
        {"mp4v b-vop", SCMN_MT_MPEG4V, {0, 0, 1, 0xB6, 0x90}, false},
        {"mp4v vop code cut", SCMN_MT_MPEG4V, {0, 0, 1, 0xB6}, false},
        // H.263: 22-bit PSC, TR, PTYPE "10", 3 flags, format, coding type.
        {"h263 qcif intra", SCMN_MT_H263, {0x00, 0x00, 0x80, 0x02, 0x08}, true},
        {"h263 qcif inter", SCMN_MT_H263, {0x00, 0x00, 0x80, 0x02, 0x0A}, false},
        {"h263 cut", SCMN_MT_H263, {0x00, 0x00, 0x80}, false},
        {"h263 bad psc", SCMN_MT_H263, {0x00, 0x01, 0x80, 0x02, 0x08}, false},
        {"mp4v short header", SCMN_MT_MPEG4V, {0x00, 0x00, 0x80, 0x02, 0x08}, true},
        // MPEG-1/2: picture_coding_type after the 10-bit temporal reference.
        {"mpeg2 seq then I", SCMN_MT_MPEG2V, {0, 0, 1, 0xB3, 0x14, 0, 0, 1, 0x00, 0x00, 0x0F}, true},
        {"mpeg2 P", SCMN_MT_MPEG2V, {0, 0, 1, 0x00, 0x00, 0x17}, false},
        // VP8 / VP9.
        {"vp8 key", SCMN_MT_VP8, {0x50, 0x42, 0x00, 0x9D, 0x01, 0x2A, 0x80}, true},
        {"vp8 inter", SCMN_MT_VP8, {0x51, 0x42, 0x00, 0x9D, 0x01, 0x2A}, false},
        {"vp9 key profile 0", SCMN_MT_VP9, {0x82, 0x49, 0x83, 0x42, 0x00}, true},
        {"vp9 inter", SCMN_MT_VP9, {0x86, 0x00, 0x00, 0x00}, false},
        {"vp9 cut sync", SCMN_MT_VP9, {0x82, 0x49}, false},
        // AV1: temporal delimiter, then a frame OBU with KEY_FRAME.
        {"av1 td + key frame", SCMN_MT_AV1, {0x12, 0x00, 0x32, 0x01, 0x10}, true},
        {"av1 inter frame", SCMN_MT_AV1, {0x12, 0x00, 0x32, 0x01, 0x30}, false},
        {"av1 leb128 cut", SCMN_MT_AV1, {0x12, 0x80}, false},
        // VP6 in its Flash wrappings.
        {"vp6f key", SCMN_MT_VP6F, {0x00, 0x00, 0x01}, true},
        {"vp6f inter", SCMN_MT_VP6F, {0x00, 0x80}, false},
        {"vp6a needs offset", SCMN_MT_VP6A, {0, 0, 0, 0}, false},
        // Intra-only and sync-only codings; codings the bytes cannot tell.
        {"mjpeg", SCMN_MT_MJPEG, {0xFF, 0xD8}, true},
        {"aac", SCMN_MT_AAC, {0x21}, true},
        {"wmv3 unknown", SCMN_MT_WMV3, {0x00}, false},
        {"no media type", SCMN_MT_NONE, {0x00}, false},
        {"empty", SCMN_MT_AVC, {}, false},
    };
    for (const Case &c : cases) EXPECT_EQ(key(c.type, c.bytes) != 0, c.is_key) << c.what;
    // key() cannot make this call, as it passes a real block even for no bytes. The length is
    // non-zero so that the null pointer itself has to be noticed.
    EXPECT_EQ(scmn_is_vkeyfrm(SCMN_MT_AVC, nullptr, 5), 0);
}

// Start-code scans over long runs of zeros and 00 00 01 look-alikes end.
TEST(KeyFrame, LongNoiseEnds) {
    // Without a 01 byte there is no start code, and read as a length prefix the first four bytes
    // give 0.
    V zeros(4096, 0);
    EXPECT_EQ(key(SCMN_MT_AVC, zeros), 0);
    // No two zero bytes here, so no start code can begin anywhere.
    V ones(4096, 1);
    EXPECT_EQ(key(SCMN_MT_MPEG4V, ones), 0);
    // The inserted zeros join the run: the 01 lands at offset 4098 and the IDR header 0x65 at
    // 4099. The scan has to get through the whole run and must not give up on the leading 00 00 00
    // 00 as an empty length-prefixed unit.
    V tail = zeros;
    tail.insert(tail.end(), {0, 0, 1, 0x65});
    EXPECT_NE(key(SCMN_MT_AVC, tail), 0);
}

// Packs four characters with the first in the lowest byte, so "avc1" becomes 0x31637661. The
// string must hold at least four characters.
uint32_t tag(const char *s) {
    // Each character goes through uint8_t first: where char is signed, a value of 0x80 or more
    // would otherwise be sign-extended and set the higher bytes too.
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

TEST(MediaType, FourCcMaps) {
    struct Row {
        uint32_t fourcc;
        // The lookup is part of the row because the same tag can map differently: "divx" gives
        // MPEG-4 through scmn_fcc2mt but the DRM type through scmn_fcc2mt_drm.
        uint32_t (*fn)(uint32_t);
        uint32_t type;
    } rows[] = {
        {tag("avc1"), scmn_fcc2mt, SCMN_MT_AVC},       {tag("H264"), scmn_fcc2mt_vid, SCMN_MT_AVC},
        {tag("mp4v"), scmn_fcc2mt, SCMN_MT_MPEG4V},    {tag("s263"), scmn_fcc2mt, SCMN_MT_H263},
        {tag("hvc1"), scmn_fcc2mt, SCMN_MT_HEVC},      {tag("mp4a"), scmn_fcc2mt, SCMN_MT_AAC},
        {0x55, scmn_fcc2mt_aud, SCMN_MT_MP3},          {0xFF, scmn_fcc2mt_aud, SCMN_MT_AAC},
        {tag("samr"), scmn_fcc2mt, SCMN_MT_AMR_NB},    {tag("sawb"), scmn_fcc2mt, SCMN_MT_AMR_WB},
        {tag("sqcp"), scmn_fcc2mt, SCMN_MT_QCELP},     {tag("sevc"), scmn_fcc2mt, SCMN_MT_EVRC},
        {tag("tx3g"), scmn_fcc2mt_sub, SCMN_MT_TX3G},  {tag("divx"), scmn_fcc2mt, SCMN_MT_MPEG4V},
        {tag("divx"), scmn_fcc2mt_drm, SCMN_MT_DIVX_DRM},
        // The tags ffmpeg writes into AVI files.
        {tag("FMP4"), scmn_fcc2mt_vid, SCMN_MT_MPEG4V}, {tag("xvid"), scmn_fcc2mt_vid, SCMN_MT_MPEG4V},
        {tag("mpg2"), scmn_fcc2mt_vid, SCMN_MT_MPEG2V}, {tag("MP43"), scmn_fcc2mt_vid, SCMN_MT_MSMPEG4V3},
        {tag("MP42"), scmn_fcc2mt_vid, SCMN_MT_MSMPEG4V2}, {tag("VP80"), scmn_fcc2mt_vid, SCMN_MT_VP8},
        {tag("VP90"), scmn_fcc2mt_vid, SCMN_MT_VP9},  {tag("AV01"), scmn_fcc2mt_vid, SCMN_MT_AV1},
        {tag("theo"), scmn_fcc2mt_vid, SCMN_MT_THEORA}, {tag("FLV1"), scmn_fcc2mt_vid, SCMN_MT_SPARK},
        {0x2000, scmn_fcc2mt_aud, SCMN_MT_AC3},       {0xF1AC, scmn_fcc2mt_aud, SCMN_MT_FLAC},
        {0x566F, scmn_fcc2mt_aud, SCMN_MT_VORBIS},
        // A kind's function looks only at its own table.
        {tag("avc1"), scmn_fcc2mt_aud, SCMN_MT_NONE},  {tag("mp4a"), scmn_fcc2mt_vid, SCMN_MT_NONE},
        {tag("zzzz"), scmn_fcc2mt, SCMN_MT_NONE},      {0, scmn_fcc2mt, SCMN_MT_NONE},
        {0xFFFFFFFFu, scmn_fcc2mt, SCMN_MT_NONE},
    };
    // The tag is printed in hex with its characters in reverse order, as the first one is the
    // lowest byte.
    for (const Row &r : rows) EXPECT_EQ(r.fn(r.fourcc), r.type) << std::hex << r.fourcc;
}

TEST(AlignedAlloc, Aligned) {
    // Sizes below, at and well above the 32-byte alignment; 31 and 4097 are not multiples of it,
    // so a size need not be rounded by the caller.
    for (size_t size : {size_t(1), size_t(31), size_t(32), size_t(4097)}) {
        void *p = scmn_malloc_align32(size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 32, 0u);
        // Writing all the requested bytes lets ASan catch a block whose alignment padding was
        // taken out of the usable size.
        std::memset(p, 0xA5, size);
        scmn_mfree_align32(p);
    }
    // Freeing null must do nothing, as with free().
    scmn_mfree_align32(nullptr);
}

// Aligned blocks go through the test allocation hook like the library's:
// counted, failed on demand, freed back to it.
TEST(AlignedAlloc, ThroughTheAllocationHook) {
    {
        // The inner block ends this object's life before the failing one is built, so the two
        // never exist together.
        kt::AllocFaults faults;
        void *p = scmn_malloc_align32(100);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 32, 0u);
        std::memset(p, 0xA5, 100);
        // One request makes one allocation; any room needed for alignment has to come from that
        // same block.
        EXPECT_EQ(faults.allocations(), 1);
        EXPECT_EQ(faults.live(), 1);
        scmn_mfree_align32(p);
        EXPECT_EQ(faults.live(), 0);
    }
    // The argument 1 picks the first allocation as the one to fail.
    kt::AllocFaults failing(1);
    EXPECT_EQ(scmn_malloc_align32(100), nullptr);
    // Shows that the null came from the injected failure and not from a refusal before allocating.
    EXPECT_TRUE(failing.failed());
}

}  // namespace
