// H.264/HEVC frames handed over as the container stores them
// (keloff_set_nal_form): the stored bytes, equal to the start-code frames
// turned back into lengths, through reads, seeks and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "keloff.h"
#include "tests/support/faults.h"
#include "tests/support/memio.h"
#include "tests/support/nal.h"

namespace {

using V = std::vector<uint8_t>;

V slurp(const std::string &name) {
    std::ifstream in(std::string(KELOFF_TEST_DATA) + "/" + name, std::ios::binary);
    return V((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool nal_video(keloff_file *f, uint32_t i) {
    keloff_stream s;
    return keloff_stream_info(f, i, &s) == KELOFF_OK && (s.codec == KELOFF_CODEC_H264 || s.codec == KELOFF_CODEC_HEVC);
}

struct Frame {
    int32_t rc;
    V data;
    keloff_frame fr;
};

// The next frame of stream i as keloff_read gives it (a buffer of its size).
Frame next(keloff_file *f, uint32_t i) {
    Frame out{0, V(1 << 20), {}};
    out.rc = keloff_read(f, i, out.data.data(), uint32_t(out.data.size()), &out.fr);
    out.data.resize(out.rc == KELOFF_OK ? out.fr.size : 0);
    return out;
}

// Every frame of stream i up to its end or its first failure (kept last);
// with past_errors, failures are kept and reading goes on to the end.
std::vector<Frame> all(keloff_file *f, uint32_t i, bool past_errors = false) {
    std::vector<Frame> out;
    for (int k = 0; k < 100000; ++k) {
        out.push_back(next(f, i));
        if (out.back().rc == KELOFF_END || (out.back().rc != KELOFF_OK && !past_errors)) break;
    }
    return out;
}

void expect_same_frame(const Frame &stored, const Frame &start_codes, const std::string &where) {
    ASSERT_EQ(stored.rc, start_codes.rc) << where;
    EXPECT_EQ(stored.data, kt::length_prefixed(start_codes.data.data(), uint32_t(start_codes.data.size()))) << where;
    EXPECT_EQ(stored.fr.time, start_codes.fr.time) << where;
    EXPECT_EQ(stored.fr.pts, start_codes.fr.pts) << where;
    EXPECT_EQ(stored.fr.end, start_codes.fr.end) << where;
    EXPECT_EQ(stored.fr.flags, start_codes.fr.flags) << where;
}

struct Open {
    kt::MemIo mem;
    keloff_file *f = nullptr;
    explicit Open(const V &bytes) : mem(bytes) { f = keloff_open_io(mem.io(), KELOFF_FORMAT_UNKNOWN, nullptr); }
    ~Open() { keloff_close(f); }
};

const char *const kFixtures[] = {"mp4/h264_aac.mp4",   "mp4/h264_bframes.mp4", "mp4/h264_negcts.mp4",
                                 "mp4/hevc.mp4",       "mp4/hevc_bframes.mp4", "frag/dash.mp4",
                                 "frag/frag_bframes.mp4", "frag/moov_frag.mp4", "frag/piff.mp4",
                                 "frag/iso5.mp4",      "frag/multi_trun.mp4"};

// Set before the first read (the stream's reader is opened by the call) and
// on a stream already read from: every later frame as stored, the same
// times and flags; other streams keep their frames. Stored frames are never
// larger than the stream's largest frame.
TEST(FrontNalForm, StoredFramesOnPlainAndFragmentedFiles) {
    for (const char *name : kFixtures) {
        const V file = slurp(name);
        ASSERT_FALSE(file.empty()) << name;
        Open plain(file), stored(file);
        ASSERT_NE(plain.f, nullptr) << name;
        ASSERT_NE(stored.f, nullptr) << name;
        keloff_info info;
        keloff_get_info(plain.f, &info);
        uint32_t videos = 0;
        for (uint32_t i = 0; i < info.stream_count; ++i) {
            const bool nal = nal_video(stored.f, i);
            videos += nal;
            // Odd streams: a frame read first in start-code form.
            const bool late = i % 2 == 1;
            if (late) {
                const Frame a = next(stored.f, i), b = next(plain.f, i);
                EXPECT_EQ(a.data, b.data) << name << " stream " << i << ": start codes until asked";
            }
            EXPECT_EQ(keloff_set_nal_form(stored.f, i, KELOFF_NAL_LENGTH4), nal ? KELOFF_OK : KELOFF_E_UNSUPPORTED)
                << name << " stream " << i;
            EXPECT_EQ(keloff_set_nal_form(stored.f, i, KELOFF_NAL_LENGTH4), nal ? KELOFF_OK : KELOFF_E_UNSUPPORTED)
                << "asked again";
            const auto want = all(plain.f, i), got = all(stored.f, i);
            ASSERT_EQ(got.size(), want.size()) << name << " stream " << i;
            keloff_stream s;
            keloff_stream_info(stored.f, i, &s);
            for (size_t k = 0; k < want.size(); ++k) {
                const std::string where = std::string(name) + " stream " + std::to_string(i) + " frame " + std::to_string(k);
                if (nal) {
                    expect_same_frame(got[k], want[k], where);
                    if (s.max_frame_size) {
                        EXPECT_LE(got[k].data.size(), s.max_frame_size) << where;
                    }
                } else {
                    EXPECT_EQ(got[k].data, want[k].data) << where;
                }
            }
            EXPECT_EQ(got.back().rc, KELOFF_END) << name << " stream " << i;
        }
        EXPECT_GT(videos, 0u) << name;
    }
}

// The form holds across seeks in every mode; start codes come back when
// asked for, from the next frame on.
TEST(FrontNalForm, HoldsAcrossSeeksAndSwitchesBack) {
    for (const char *name : {"mp4/h264_aac.mp4", "mp4/h264_bframes.mp4", "frag/dash.mp4", "frag/moov_frag.mp4"}) {
        const V file = slurp(name);
        Open plain(file), stored(file);
        ASSERT_NE(stored.f, nullptr) << name;
        ASSERT_EQ(keloff_set_nal_form(stored.f, 0, KELOFF_NAL_LENGTH4), KELOFF_OK) << name;
        keloff_info info;
        keloff_get_info(plain.f, &info);
        for (int32_t mode : {KELOFF_SEEK_AT_OR_BEFORE, KELOFF_SEEK_NEXT, KELOFF_SEEK_NEAREST}) {
            for (int64_t at : {int64_t(0), info.duration / 2, info.duration / 3}) {
                int64_t r1 = -1, r2 = -2;
                const int32_t rc = keloff_seek(plain.f, 0, at, mode, &r1);
                ASSERT_EQ(keloff_seek(stored.f, 0, at, mode, &r2), rc) << name << " " << at;
                if (rc != KELOFF_OK) continue;
                EXPECT_EQ(r2, r1);
                for (int k = 0; k < 3; ++k) expect_same_frame(next(stored.f, 0), next(plain.f, 0), name);
            }
        }
        ASSERT_EQ(keloff_set_nal_form(stored.f, 0, KELOFF_NAL_START_CODES), KELOFF_OK);
        const Frame a = next(stored.f, 0), b = next(plain.f, 0);
        EXPECT_EQ(a.rc, b.rc);
        EXPECT_EQ(a.data, b.data) << name << ": start codes again";
    }
}

// Refused where the stream or its container does not have the form; the
// frames then stay as they were. Bad arguments are KELOFF_E_ARG.
TEST(FrontNalForm, UnsupportedAndBadArguments) {
    // 2-byte NAL lengths: the avcC's lengthSizeMinusOne is 3 in the fixture.
    V two = slurp("mp4/h264_aac.mp4");
    const auto avcc = std::search(two.begin(), two.end(), std::begin("avcC"), std::end("avcC") - 1);
    ASSERT_NE(avcc, two.end());
    ASSERT_EQ(avcc[8] & 3, 3);
    avcc[8] = uint8_t((avcc[8] & ~3) | 1);
    struct Case {
        const char *what;
        V file;
        uint32_t stream;
        int32_t want_start_codes;  // START_CODES on the stream
    } cases[] = {
        {"AAC", slurp("mp4/h264_aac.mp4"), 1, KELOFF_E_UNSUPPORTED},
        {"2-byte lengths", two, 0, KELOFF_OK},
        {"protected samples", slurp("mp4/cenc_plain.mp4"), 0, KELOFF_OK},
        {"AVI keeps start codes", slurp("avi/h264_aac.avi"), 0, KELOFF_OK},
        {"Matroska", slurp("mkv/h264_aac.mkv"), 0, KELOFF_OK},
        {"FLV", slurp("flv/h264_aac.flv"), 1, KELOFF_OK},
    };
    for (const Case &c : cases) {
        Open o(c.file), plain(c.file);
        ASSERT_NE(o.f, nullptr) << c.what;
        EXPECT_EQ(keloff_set_nal_form(o.f, c.stream, KELOFF_NAL_LENGTH4), KELOFF_E_UNSUPPORTED) << c.what;
        EXPECT_EQ(keloff_set_nal_form(o.f, c.stream, KELOFF_NAL_START_CODES), c.want_start_codes) << c.what;
        for (int k = 0; k < 3; ++k) {
            const Frame a = next(o.f, c.stream), b = next(plain.f, c.stream);
            EXPECT_EQ(a.rc, b.rc) << c.what;
            EXPECT_EQ(a.data, b.data) << c.what << ": the frames as before";
        }
    }
    Open o(slurp("mp4/h264_aac.mp4"));
    EXPECT_EQ(keloff_set_nal_form(o.f, 2, KELOFF_NAL_LENGTH4), KELOFF_E_ARG);  // two streams
    EXPECT_EQ(keloff_set_nal_form(o.f, 0, 2), KELOFF_E_ARG);
    EXPECT_EQ(keloff_set_nal_form(nullptr, 0, KELOFF_NAL_LENGTH4), KELOFF_E_ARG);
    int foreign[16] = {};
    EXPECT_EQ(keloff_set_nal_form(reinterpret_cast<keloff_file *>(foreign), 0, 0), KELOFF_E_ARG);
}

// A frame whose last length field is cut short is that frame's
// KELOFF_E_MALFORMED in either form, and the next read goes on; a length
// running past the frame is handed over as stored (start codes: the unit
// runs to the frame's end).
TEST(FrontNalForm, DamagedLengthsInTheFile) {
    const V file = slurp("mp4/h264_aac.mp4");
    const std::vector<Frame> frames = [&] {
        Open o(file);
        EXPECT_EQ(keloff_set_nal_form(o.f, 0, KELOFF_NAL_LENGTH4), KELOFF_OK);
        return all(o.f, 0);
    }();
    // Two frames whose bytes appear once in the file, the first unit's
    // length to be changed.
    std::vector<size_t> picked, offsets;
    for (size_t k = 1; k < frames.size() && picked.size() < 2; ++k) {
        const V &d = frames[k].data;
        if (d.size() < 40) continue;
        auto at = std::search(file.begin(), file.end(), d.begin(), d.end());
        if (at == file.end() || std::search(at + 1, file.end(), d.begin(), d.end()) != file.end()) continue;
        picked.push_back(k);
        offsets.push_back(size_t(at - file.begin()));
        k += 2;
    }
    ASSERT_EQ(picked.size(), 2u);
    V bad = file;
    auto put = [&](size_t at, uint32_t v) {
        for (int b = 0; b < 4; ++b) bad[at + size_t(b)] = uint8_t(v >> (24 - 8 * b));
    };
    const uint32_t cut_size = uint32_t(frames[picked[0]].data.size()), long_size = uint32_t(frames[picked[1]].data.size());
    put(offsets[0], cut_size - 4 - 2);    // two bytes left after the unit: a cut length field
    put(offsets[1], long_size - 4 + 99);  // past the frame's end
    for (uint32_t form : {KELOFF_NAL_START_CODES, KELOFF_NAL_LENGTH4}) {
        Open o(bad);
        ASSERT_EQ(keloff_set_nal_form(o.f, 0, form), KELOFF_OK);
        const auto got = all(o.f, 0, true);
        ASSERT_EQ(got.size(), frames.size()) << form;
        for (size_t k = 0; k < frames.size(); ++k) {
            const std::string where = "form " + std::to_string(form) + " frame " + std::to_string(k);
            if (k == picked[0]) {
                EXPECT_EQ(got[k].rc, KELOFF_E_MALFORMED) << where;
                continue;
            }
            ASSERT_EQ(got[k].rc, frames[k].rc) << where;  // the last: KELOFF_END
            V want = frames[k].data;
            if (k == picked[1]) {
                want = V(bad.begin() + long(offsets[1]), bad.begin() + long(offsets[1] + long_size));
                if (form == KELOFF_NAL_START_CODES) std::copy_n(std::begin({0, 0, 0, 1}), 4, want.begin());
                EXPECT_EQ(got[k].data, want) << where;
            } else {
                const V &d = got[k].data;
                EXPECT_EQ(form == KELOFF_NAL_LENGTH4 ? d : kt::length_prefixed(d.data(), uint32_t(d.size())), want) << where;
            }
        }
    }
    Open o(bad);
    ASSERT_EQ(keloff_set_nal_form(o.f, 0, KELOFF_NAL_LENGTH4), KELOFF_OK);
    for (size_t k = 0; k < picked[0]; ++k) ASSERT_EQ(next(o.f, 0).rc, KELOFF_OK);
    EXPECT_EQ(next(o.f, 0).rc, KELOFF_E_MALFORMED);
    EXPECT_EQ(keloff_family_code(o.f), -3);
    EXPECT_EQ(next(o.f, 0).rc, KELOFF_OK) << "the next frame follows";
}

// A failing allocation (the call opens the stream's reader) or read is an
// error the caller sees, never frames that end early or change form.
TEST(FrontNalForm, FailuresAreErrors) {
    for (const char *name : {"mp4/h264_aac.mp4", "frag/dash.mp4"}) {
        const V bytes = slurp(name);
        const std::vector<Frame> frames = [&] {
            Open o(bytes);
            EXPECT_EQ(keloff_set_nal_form(o.f, 0, KELOFF_NAL_LENGTH4), KELOFF_OK);
            return all(o.f, 0);
        }();
        kt::for_each_alloc_failure(
            [&] {
                kt::MemIo mem(bytes);
                keloff_file *f = keloff_open_io(mem.io(), KELOFF_FORMAT_UNKNOWN, nullptr);
                if (!f) return;
                const int32_t rc = keloff_set_nal_form(f, 0, KELOFF_NAL_LENGTH4);
                if (rc != KELOFF_OK) {
                    EXPECT_EQ(rc, KELOFF_E_NOMEM) << name;
                } else {
                    const auto got = all(f, 0);
                    if (got.back().rc == KELOFF_END) {
                        ASSERT_EQ(got.size(), frames.size()) << name;
                        for (size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k].data, frames[k].data) << name << k;
                    } else {
                        EXPECT_EQ(got.back().rc, KELOFF_E_NOMEM) << name;
                    }
                }
                keloff_close(f);
                EXPECT_EQ(mem.open_handles(), 0) << name;
            },
            [&](int k, const kt::AllocFaults &faults) { EXPECT_EQ(faults.live(), 0) << name << " allocation " << k; });
    }
    // A read callback that fails in the middle of the media.
    const V plain = slurp("mp4/h264_aac.mp4");
    const std::vector<Frame> whole = [&] {
        Open o(plain);
        EXPECT_EQ(keloff_set_nal_form(o.f, 0, KELOFF_NAL_LENGTH4), KELOFF_OK);
        return all(o.f, 0);
    }();
    kt::MemIo mem(plain);
    mem.fail_read_at = int64_t(plain.size() * 3 / 4);
    keloff_file *f = keloff_open_io(mem.io(), KELOFF_FORMAT_UNKNOWN, nullptr);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(keloff_set_nal_form(f, 0, KELOFF_NAL_LENGTH4), KELOFF_OK);
    const auto got = all(f, 0);
    EXPECT_EQ(got.back().rc, KELOFF_E_IO);
    ASSERT_LT(got.size(), whole.size());
    for (size_t k = 0; k + 1 < got.size(); ++k) EXPECT_EQ(got[k].data, whole[k].data) << k;
    keloff_close(f);
}

}  // namespace
