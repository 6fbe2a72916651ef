// Every stream of the ffmpeg-made fixtures against what ffprobe reported
// (tests/data/flv/*.probe): frame count, sizes, MD5 of the bytes, decode
// times, codec configuration, picture size and sample rate. AVC frames come
// out with start codes; they are turned back into 4-byte lengths (the form
// ffprobe hashed) to compare. The rewritten layouts must give the packets of
// the file they were made from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keloff_flv.h"
#include "tests/support/memio.h"
#include "tests/support/probe.h"
#include "tools/keloff/md5.h"

namespace {

// Pairs a file with the probe it is held to; the two names differ where a rewritten layout must
// still give the packets of its source.
struct Case {
    const char *file;
    const char *probe;  // the probe whose packets the file must give
};

// The three entries checked against h264_aac.flv differ from it in layout alone. A new fixture
// needs a probe of its own or one with the same packets, tags and stream properties.
const Case kCases[] = {
    {"h264_aac.flv", "h264_aac.flv"},         {"h264_aac_kfi.flv", "h264_aac_kfi.flv"},
    {"h264_bframes.flv", "h264_bframes.flv"}, {"flv1_mp3.flv", "flv1_mp3.flv"},
    {"mp3_only.flv", "mp3_only.flv"},         {"aac_only.flv", "aac_only.flv"},
    {"pcm_11025.flv", "pcm_11025.flv"},       {"adpcm_22050.flv", "adpcm_22050.flv"},
    {"pcm_u8_44100.flv", "pcm_u8_44100.flv"}, {"speex.flv", "speex.flv"},
    {"nelly_44100.flv", "nelly_44100.flv"},   {"no_metadata.flv", "h264_aac.flv"},
    {"no_flags.flv", "h264_aac.flv"},         {"odd_prevsize.flv", "h264_aac.flv"},
    {"many_scripts.flv", "many_scripts.flv"}, {"tagged.flv", "tagged.flv"},
    {"late_ts.flv", "late_ts.flv"},
};

// Start-code units back to 4-byte big-endian lengths.
std::vector<uint8_t> to_lengths(const std::vector<uint8_t> &f) {
    // Offsets of the 4-byte start codes. The bound is written as i + 4 <= size so that input under
    // 4 bytes cannot wrap round; it yields an empty result.
    std::vector<size_t> at;
    for (size_t i = 0; i + 4 <= f.size(); ++i)
        if (f[i] == 0 && f[i + 1] == 0 && f[i + 2] == 0 && f[i + 3] == 1) at.push_back(i);
    std::vector<uint8_t> out;
    for (size_t k = 0; k < at.size(); ++k) {
        // A unit runs from just after its code to the next code, or to the end for the last. So 00
        // 00 00 01 65 88 becomes 00 00 00 02 65 88.
        size_t b = at[k] + 4, e = k + 1 < at.size() ? at[k + 1] : f.size();
        uint32_t n = uint32_t(e - b);
        out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        out.insert(out.end(), f.begin() + long(b), f.begin() + long(e));
    }
    return out;
}

// avcC -> its parameter sets after start codes, as the library gives them.
std::vector<uint8_t> avcc_units(const std::vector<uint8_t> &x) {
    std::vector<uint8_t> out;
    // Skips the version, profile, compatibility, level and length-size bytes, which leaves at on
    // the count of sequence parameter sets.
    size_t at = 5;
    for (int list = 0; list < 2; ++list) {
        // The first pass reads the sequence set count from the low five bits (0xE1 gives 1), the
        // second the picture set count from a whole byte. Anything after the second list is
        // ignored.
        size_t n = list == 0 ? x[at] & 0x1F : x[at];
        ++at;
        for (size_t i = 0; i < n; ++i) {
            // Each set has a 16-bit big-endian length before it, so at moves on by 2 + len.
            size_t len = size_t(x[at]) << 8 | x[at + 1];
            out.insert(out.end(), {0, 0, 0, 1});
            out.insert(out.end(), x.begin() + long(at + 2), x.begin() + long(at + 2 + len));
            at += 2 + len;
        }
    }
    return out;
}

// Holds no state: each test builds its own io and decoder from the Case, so cases can run alone or
// in any order.
class Oracle : public ::testing::TestWithParam<Case> {};

TEST_P(Oracle, StreamsAndFramesMatchTheProber) {
    const Case &c = GetParam();
    kt::Probe probe = kt::read_probe(std::string("flv/") + c.probe + ".probe");
    ASSERT_TRUE(probe.ok()) << probe.error;
    kt::MemIo io(kt::read_data_file(std::string("flv/") + c.file));
    sflvd_info info;
    int32_t err = 1;
    void *h = sflvd_create(io.io(), nullptr, &info, &err);
    ASSERT_NE(h, nullptr) << err;
    // Creating the decoder must close whatever it opened; each stream opened later gets a handle
    // from io again.
    EXPECT_EQ(io.open_handles(), 0);
    uint32_t matched = 0;
    for (uint32_t i = 0; i < info.stream_count; ++i) {
        // Tag type 9 is video in FLV; any other type is compared as audio.
        bool video = info.tag_type[i] == 9;
        int pi = probe.first_index(video ? "video" : "audio");
        ASSERT_GE(pi, 0) << c.file;
        const kt::ProbeStream &ps = probe.streams.at(pi);
        ++matched;
        // Codec configuration: avcC as start-code units, AAC's
        // AudioSpecificConfig as stored. ffprobe reports none for the other
        // codecs, for which the first tag's body is the format data.
        uint32_t flen = 0;
        // Two calls: a null buffer yields only the size in flen, then the second fills a buffer of
        // that size.
        ASSERT_EQ(sflvd_get_format(h, int32_t(i), nullptr, &flen), 0);
        std::vector<uint8_t> fmt(flen);
        ASSERT_EQ(sflvd_get_format(h, int32_t(i), fmt.data(), &flen), 0);
        if (ps.codec == "h264") {
            EXPECT_EQ(fmt, avcc_units(ps.extradata)) << c.file;
        }
        if (ps.codec == "aac") {
            EXPECT_EQ(fmt, ps.extradata) << c.file;
        }
        if (video) {
            sflvd_vid_info v;
            ASSERT_EQ(sflvd_get_info_vid(h, int32_t(i), &v), 0);
            EXPECT_EQ(int64_t(v.width), ps.width) << c.file;
            EXPECT_EQ(int64_t(v.height), ps.height) << c.file;
        } else {
            sflvd_aud_info a;
            ASSERT_EQ(sflvd_get_info_aud(h, int32_t(i), &a), 0);
            EXPECT_EQ(int64_t(a.sample_rate), ps.sample_rate) << c.file;
            EXPECT_EQ(int64_t(a.channels), ps.channels) << c.file;
        }
        int32_t serr = 1;
        void *s = sflvds_open(h, int32_t(i), &serr);
        ASSERT_NE(s, nullptr) << serr;
        EXPECT_EQ(io.open_modes().back(), video ? 6 : 2);
        // Before a frame has been read there is none to judge, so the answer is -2 and neither yes
        // nor no.
        EXPECT_EQ(sflvds_frm_is_key(s), -2);
        size_t n = 0;
        for (;; ++n) {
            uint32_t need = 0;
            uint64_t t = 0, nx = 0;
            // With a null buffer the call reports size and times without moving on, so the next
            // call must deliver the same frame. A result of 1 marks the end of the stream.
            int32_t rc = sflvds_get_frm(s, nullptr, 0, &need, &t, &nx);
            if (rc == 1) break;
            ASSERT_EQ(rc, 0);
            // At least one byte is allocated because data() of an empty vector may be null, which
            // would turn the read into another size query.
            std::vector<uint8_t> buf(need ? need : 1);
            uint32_t len = 0;
            ASSERT_EQ(sflvds_get_frm(s, buf.data(), need, &len, &t, &nx), 0);
            ASSERT_EQ(len, need);
            buf.resize(len);
            // Stops the test on a surplus frame before ps.packets is indexed past its end; a
            // shortfall shows up in the count check after the loop.
            ASSERT_LT(n, ps.packets.size()) << c.file;
            const kt::ProbePacket &p = ps.packets[n];
            std::vector<uint8_t> hashed = ps.codec == "h264" ? to_lengths(buf) : buf;
            EXPECT_EQ(hashed.size(), p.size) << c.file << " frame " << n;
            EXPECT_EQ(tool::md5_hex(hashed.data(), hashed.size()), p.md5) << c.file << " frame " << n;
            // The probe's dts is in milliseconds and the library's times are in 100 ns units, so a
            // dts of 40 must come out as 400000.
            EXPECT_EQ(int64_t(t), p.dts * 10000) << c.file << " frame " << n;
            // Refers to the frame just delivered, so it has to be asked before the next read.
            EXPECT_EQ(sflvds_frm_is_key(s) == 1, p.key()) << c.file << " frame " << n;
            // The last frame has no successor in the probe, so its next time is left unchecked.
            if (n + 1 < ps.packets.size()) {
                EXPECT_EQ(int64_t(nx), ps.packets[n + 1].dts * 10000);
            }
        }
        EXPECT_EQ(n, ps.packets.size()) << c.file;
        sflvds_close(s);
    }
    // One is expected for each kind the probe lists, 2 for a file with audio and video. This
    // catches a stream the decoder failed to report, which the loop alone would pass over.
    EXPECT_EQ(matched, uint32_t(probe.first_index("video") >= 0) + uint32_t(probe.first_index("audio") >= 0));
    // onMetaData's texts as the prober lists them.
    const keloff_tags *tags = sflvd_get_tags(h);
    ASSERT_NE(tags, nullptr);
    // The numbers are indexes into tags->text. A name the probe lacks must have a null slot, not
    // an empty string.
    const std::pair<const char *, int> kSlots[] = {{"title", 0}, {"artist", 1}, {"album", 2}, {"genre", 3},
                                                   {"composer", 6}, {"date", 8}};
    for (const auto &[name, slot] : kSlots) {
        auto it = probe.tags.find(name);
        const keloff_text &t = tags->text[slot];
        if (it == probe.tags.end()) {
            EXPECT_EQ(t.bytes, nullptr) << c.file << " " << name;
            continue;
        }
        ASSERT_NE(t.bytes, nullptr) << c.file << " " << name;
        EXPECT_EQ(t.code, uint32_t(KELOFF_TEXT_UTF8));
        // Built from pointer and length, so the check does not depend on a terminating zero.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(t.bytes), t.length), it->second) << c.file;
    }
    sflvd_delete(h);
    EXPECT_EQ(io.open_handles(), 0);
}

// Seeks with and without the onMetaData index land on key frames of the
// prober's list: mode 0 at or before the target, mode 1 after it, mode 3
// on the nearer of the two; the frame read next is that packet.
TEST_P(Oracle, SeeksLandOnKeyFrames) {
    const Case &c = GetParam();
    kt::Probe probe = kt::read_probe(std::string("flv/") + c.probe + ".probe");
    ASSERT_TRUE(probe.ok()) << probe.error;
    kt::MemIo io(kt::read_data_file(std::string("flv/") + c.file));
    sflvd_info info;
    void *h = sflvd_create(io.io(), nullptr, &info, nullptr);
    ASSERT_NE(h, nullptr);
    for (uint32_t i = 0; i < info.stream_count; ++i) {
        bool video = info.tag_type[i] == 9;
        const kt::ProbeStream &ps = probe.streams.at(probe.first_index(video ? "video" : "audio"));
        // For audio every packet counts as a place to land; for video only key frames do.
        std::vector<int64_t> keys;
        for (const kt::ProbePacket &p : ps.packets)
            if (!video || p.key()) keys.push_back(p.dts * 10000);
        ASSERT_FALSE(keys.empty());
        void *s = sflvds_open(h, int32_t(i), nullptr);
        ASSERT_NE(s, nullptr);
        // 0.15, 0.41, 0.6 and 0.87 s. The same stream handle serves all targets and modes, so
        // seeks also start from wherever the previous one ended.
        for (int64_t target : {int64_t(1500000), int64_t(4100000), int64_t(6000000), int64_t(8700000)}) {
            // A target ahead of the first key has no key at or before it, as can happen when a
            // stream starts late.
            if (target < keys.front()) continue;
            for (int mode : {0, 1, 3}) {
                // Set again for each mode, since the seek takes t by pointer and could change it.
                uint64_t t = uint64_t(target), out = 0;
                int32_t rc = sflvds_seek(s, &t, &out, mode);
                // Relies on keys being in ascending order: before ends as the last key not past
                // the target, after_t as the first one past it, or -1 if there is none. With keys
                // 0, 5000000 and 10000000 and target 6000000 they are 5000000 and 10000000.
                int64_t before = keys.front(), after_t = -1;
                for (int64_t k : keys) {
                    if (k <= target) before = k;
                    if (k > target && after_t < 0) after_t = k;
                }
                // Past the last key, mode 1 has nowhere to go and must report an error.
                if (mode == 1 && after_t < 0) {
                    EXPECT_NE(rc, 0) << c.file << " " << target;
                    continue;
                }
                ASSERT_EQ(rc, 0) << c.file << " mode " << mode << " target " << target;
                // In the example above mode 3 compares 4000000 with 1000000 and picks before. With
                // no later key it falls back to before as well.
                int64_t want = mode == 0 ? before : mode == 1 ? after_t
                               : (after_t >= 0 && after_t - target <= target - before) ? after_t : before;
                // At equal distance either key is accepted, and want takes the library's choice so
                // that the comparison below holds.
                if (mode == 3 && after_t >= 0 && after_t - target == target - before) {
                    EXPECT_TRUE(int64_t(out) == before || int64_t(out) == after_t);
                    want = int64_t(out);
                }
                EXPECT_EQ(int64_t(out), want) << c.file << " stream " << i << " mode " << mode << " target " << target;
                // A size query is enough to learn the time of the frame that would be read next;
                // it must equal the time the seek reported.
                uint32_t need = 0;
                uint64_t pts = 0;
                ASSERT_EQ(sflvds_get_frm(s, nullptr, 0, &need, &pts, nullptr), 0);
                EXPECT_EQ(pts, out);
            }
        }
        sflvds_close(s);
    }
    sflvd_delete(h);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Oracle, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) {
                             // Test names may hold only letters, digits and underscores, so
                             // h264_aac.flv becomes h264_aac_flv. Names must stay distinct after
                             // this change.
                             std::string n = i.param.file;
                             // isalnum is undefined for negative values, which a plain char can
                             // have, so the character is cast first.
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

}  // namespace
