// A read callback that fails part-way is an I/O error (-6) wherever the
// family stops for want of bytes: at create, while reading a stream, while
// seeking, in the key-frame index and in the tag reader and read buffer.
// It never looks like the end of a stream or a file cut short, and reading
// goes on from the frame that failed once the callback works again.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "keloff.h"
#include "keloff_flv.h"
#include "tests/flv/flv_build.h"
#include "tests/support/memio.h"

namespace {

using kt::Bytes;
namespace fb = kt::flv;

// Video (AVC, a key frame every 10) and AAC audio, 30 frames of each
// interleaved, with a duration in onMetaData so that create reads only the
// file's first tags. `tags` holds where every tag starts.
struct Built {
    std::vector<uint8_t> bytes;
    std::vector<size_t> tags;
    std::vector<size_t> video;  // positions of the video frame tags
};

Built av_file(bool duration = true, double index_position = -1) {
    Built b;
    Bytes f = fb::header(5);
    auto add = [&](const Bytes &t) {
        b.tags.push_back(f.size());
        f.raw(t);
    };
    std::vector<std::pair<std::string, Bytes>> meta;
    if (duration) meta.push_back({"duration", fb::amf_number(1.2)});
    meta.push_back({"width", fb::amf_number(160)});
    if (index_position >= 0)  // one key frame, video frame 10 at 0.4 s
        meta.push_back({"keyframes", Bytes()
                                         .u8(3)
                                         .raw(fb::amf_name("filepositions"))
                                         .raw(fb::amf_numbers({index_position}))
                                         .raw(fb::amf_name("times"))
                                         .raw(fb::amf_numbers({0.4}))
                                         .raw({0, 0, 9})});
    add(fb::tag(18, 0, fb::on_metadata(meta)));
    Bytes cfg = fb::avcc({fb::sps(10, 8, true)}, {{0x68, 0xCE, 0x3C, 0x80}});
    add(fb::tag(9, 0, Bytes().raw({0x17, 0, 0, 0, 0}).raw(cfg)));
    add(fb::tag(8, 0, Bytes().raw({0xAF, 0, 0x12, 0x10})));
    for (uint32_t i = 0; i < 30; ++i) {
        Bytes v;
        uint32_t n = 40 + i % 5;
        v.u8(i % 10 == 0 ? 0x17 : 0x27).raw({1, 0, 0, 0}).be32(n).u8(i % 10 == 0 ? 0x65 : 0x41).fill(n - 1, uint8_t(i));
        b.video.push_back(f.size());
        add(fb::tag(9, i * 40, v));
        add(fb::tag(8, i * 40 + 10, Bytes().raw({0xAF, 1}).fill(30 + i % 3, uint8_t(0x80 + i))));
    }
    b.bytes = f.vec();
    return b;
}

struct Frame {
    std::vector<uint8_t> data;
    uint64_t pts;
    bool operator==(const Frame &o) const { return data == o.data && pts == o.pts; }
};

// One frame through a size query and a read; rc the first non-zero code.
int32_t read_one(void *s, Frame *out) {
    uint32_t need = 0;
    uint64_t t = 0, n = 0;
    int32_t rc = sflvds_get_frm(s, nullptr, 0, &need, &t, &n);
    if (rc != 0) return rc;
    out->data.assign(need ? need : 1, 0);
    uint32_t len = 99;
    rc = sflvds_get_frm(s, out->data.data(), need, &len, &t, &n);
    if (rc != 0) {
        EXPECT_EQ(len, 0u);
        return rc;
    }
    out->data.resize(len);
    out->pts = t;
    return 0;
}

// Frames until a code other than 0, appended to `frames`.
int32_t read_on(void *s, std::vector<Frame> *frames) {
    for (int i = 0; i < 1000; ++i) {
        Frame f;
        int32_t rc = read_one(s, &f);
        if (rc != 0) return rc;
        frames->push_back(f);
    }
    return 99;
}

TEST(FlvFailingReads, StreamsStopWithAnIoErrorAndGoOnFromTheFrameThatFailed) {
    const Built b = av_file();
    const size_t v10 = b.video[10];
    size_t next_after_v10 = 0;
    for (size_t i = 0; i + 1 < b.tags.size(); ++i)
        if (b.tags[i] == v10) next_after_v10 = b.tags[i + 1];
    struct C {
        const char *where;
        size_t at;
    };
    const C cases[] = {
        {"in a tag header", v10 + 5},
        {"in a body", v10 + 11 + 20},
        {"in the previous-size field", next_after_v10 - 2},
    };
    for (int32_t stream = 0; stream < 2; ++stream) {
        kt::MemIo whole(b.bytes);
        void *h = sflvd_create(whole.io(), nullptr, nullptr, nullptr);
        ASSERT_NE(h, nullptr);
        void *s = sflvds_open(h, stream, nullptr);
        std::vector<Frame> intact;
        ASSERT_EQ(read_on(s, &intact), SFLVD_END);
        ASSERT_EQ(intact.size(), 30u);
        sflvds_close(s);
        sflvd_delete(h);
        for (const C &c : cases) {
            SCOPED_TRACE(std::string(c.where) + ", stream " + std::to_string(stream));
            kt::MemIo io(b.bytes);
            h = sflvd_create(io.io(), nullptr, nullptr, nullptr);
            ASSERT_NE(h, nullptr);
            io.fail_read_at = int64_t(c.at);
            int32_t err = 99;
            s = sflvds_open(h, stream, &err);
            ASSERT_NE(s, nullptr) << err;
            std::vector<Frame> got;
            EXPECT_EQ(read_on(s, &got), SFLVD_ERR_OPEN);
            EXPECT_LT(got.size(), intact.size());
            EXPECT_EQ(read_on(s, &got), SFLVD_ERR_OPEN) << "a second call fails the same way";
            io.fail_read_at = -1;
            EXPECT_EQ(read_on(s, &got), SFLVD_END);
            EXPECT_TRUE(got == intact) << got.size() << " frames";
            sflvds_close(s);
            sflvd_delete(h);
            EXPECT_EQ(io.open_handles(), 0);
        }
    }
}

TEST(FlvFailingReads, SeeksAreIoErrorsAndAFailedSeekLeavesReadingWhereItWas) {
    const Built b = av_file();
    for (int32_t stream = 0; stream < 2; ++stream) {
        for (int32_t mode : {0, 1, 3}) {
            SCOPED_TRACE("stream " + std::to_string(stream) + ", mode " + std::to_string(mode));
            kt::MemIo io(b.bytes);
            void *h = sflvd_create(io.io(), nullptr, nullptr, nullptr);
            ASSERT_NE(h, nullptr);
            void *s = sflvds_open(h, stream, nullptr);
            ASSERT_NE(s, nullptr);
            Frame f;
            for (int i = 0; i < 3; ++i) ASSERT_EQ(read_one(s, &f), 0);
            io.fail_read_at = int64_t(b.video[12]);
            uint64_t t = 8000000, out = 0;
            EXPECT_EQ(sflvds_seek(s, &t, &out, mode), SFLVD_ERR_OPEN);
            io.fail_read_at = -1;
            ASSERT_EQ(read_one(s, &f), 0);
            EXPECT_EQ(f.pts, uint64_t(3 * 40 + (stream == 0 ? 10 : 0)) * 10000) << "the fourth frame";
            // A seek that finds nothing (no key frame after the last) leaves
            // reading where it was too.
            if (mode == 1) {
                t = 11900000;
                EXPECT_EQ(sflvds_seek(s, &t, &out, 1), SFLVD_END);
                ASSERT_EQ(read_one(s, &f), 0);
                EXPECT_EQ(f.pts, uint64_t(4 * 40 + (stream == 0 ? 10 : 0)) * 10000) << "the fifth frame";
            }
            sflvds_close(s);
            sflvd_delete(h);
        }
    }
}

TEST(FlvFailingReads, CreateAndTheIndexFailWithAnIoError) {
    // Every read at create: onMetaData, the sequence headers, the first tag
    // of the second stream (which would otherwise be dropped as absent), the
    // last tags when onMetaData gives no duration.
    const Built b = av_file();
    const Built nodur = av_file(false);
    struct C {
        const char *where;
        const Built &file;
        size_t at;
    };
    const C cases[] = {
        {"the signature", b, 1},
        {"onMetaData's body", b, b.tags[0] + 20},
        {"the video sequence header", b, b.tags[1] + 15},
        {"the audio stream's first tag header", b, b.tags[2] + 3},
        {"the last tags, no duration", nodur, nodur.bytes.size() - 3},
    };
    for (const C &c : cases) {
        kt::MemIo io(c.file.bytes);
        io.fail_read_at = int64_t(c.at);
        int32_t err = 99;
        EXPECT_EQ(sflvd_create(io.io(), nullptr, nullptr, &err), nullptr) << c.where;
        EXPECT_EQ(err, SFLVD_ERR_OPEN) << c.where;
        EXPECT_EQ(io.open_handles(), 0) << c.where;
    }

    // The onMetaData key-frame index checks the byte its first position
    // points at: a failing read there is no reason to open without it.
    kt::MemIo io(kt::read_data_file("flv/h264_aac_kfi.flv"));
    sflvd_info info{};
    void *h = sflvd_create(io.io(), nullptr, &info, nullptr);
    ASSERT_NE(h, nullptr);
    const sflvd_metadata *m = sflvd_get_metadata(h);
    ASSERT_TRUE(m && m->keyframe_count > 0);
    int32_t video = info.tag_type[0] == 9 ? 0 : 1;
    uint32_t bytes = 0, count = 0;
    ASSERT_EQ(sflvd_get_idx_table(h, video, nullptr, 0, &bytes, &count), SFLVD_OK);
    io.fail_read_at = int64_t(m->filepositions[0]);
    EXPECT_EQ(sflvd_get_idx_table(h, video, nullptr, 0, &bytes, &count), SFLVD_ERR_OPEN);
    int32_t err = 99;
    EXPECT_EQ(sflvds_open(h, video, &err), nullptr);
    EXPECT_EQ(err, SFLVD_ERR_OPEN);
    sflvd_delete(h);
    EXPECT_EQ(io.open_handles(), 0);

    // Through the door: the index cannot be checked, so the file does not
    // open as one whose video has no key-frame table.
    const Built first = av_file(true, 0);
    const Built kfi = av_file(true, double(first.video[10]));
    ASSERT_EQ(kfi.video[10], first.video[10]);
    for (bool failing : {false, true}) {
        kt::MemIo door(kfi.bytes);
        door.fail_read_at = failing ? int64_t(kfi.video[10]) : -1;
        int32_t e = 0;
        keloff_file *kf = keloff_open_io(door.io(), KELOFF_FORMAT_FLV, &e);
        if (failing) {
            EXPECT_EQ(kf, nullptr);
            EXPECT_EQ(e, KELOFF_E_IO);
        } else {
            ASSERT_NE(kf, nullptr) << e;
            keloff_stream si{};
            ASSERT_EQ(keloff_stream_info(kf, 1, &si), KELOFF_OK);
            EXPECT_EQ(si.keys, KELOFF_KEYS_TABLE);
        }
        keloff_close(kf);
        EXPECT_EQ(door.open_handles(), 0);
    }
}

TEST(FlvFailingReads, TagReaderAndReadBufferTellACutFileFromAFailingRead) {
    // Two tags, then a header cut after 5 bytes.
    Bytes f = fb::header(1);
    f.raw(fb::tag(9, 0, Bytes().raw({0x27, 1, 0, 0, 0}).fill(20, 1)));
    f.raw(fb::tag(9, 40, Bytes().raw({0x27, 1, 0, 0, 0}).fill(20, 2)));
    const uint64_t third = f.size();
    f.raw({9, 0, 0, 9, 0});
    const uint64_t size = f.size();
    struct C {
        const char *what;
        int64_t fail_at;  // -1: the file as it is
        uint64_t end;
        int32_t next, read;
    };
    const C cases[] = {
        {"cut header", -1, size, SFLVD_ERR_FORMAT, SFLVD_ERR_FORMAT},
        {"no audio tag before the end", -1, third, SFLVD_ERR_HANDLE, SFLVD_ERR_FORMAT},
        {"failing read", int64_t(third) + 2, size, SFLVD_ERR_OPEN, SFLVD_ERR_OPEN},
    };
    for (const C &c : cases) {
        kt::MemIo io(f);
        io.fail_read_at = c.fail_at;
        const keloff_io *rec = io.io();
        keloff_fh fh = rec->open(rec, 0, 0);
        sflvd_tag t;
        uint64_t start = 13;
        EXPECT_EQ(sflvd_tag_next(rec, fh, &start, 8, 0, &c.end, &t), c.next) << c.what;
        int64_t p = int64_t(third);
        rec->setpos(fh, &p);
        EXPECT_EQ(sflvd_tag_read(rec, fh, &t), c.read) << c.what;
        rec->close(fh);
    }

    // The read buffer: 1 for a file shorter than asked, -6 for a failing read.
    uint8_t buf[64];
    sflvd_rdbuf rd;
    for (int64_t fail_at : {int64_t(-1), int64_t(10)}) {
        kt::MemIo io(f);
        io.fail_read_at = fail_at;
        const keloff_io *rec = io.io();
        keloff_fh fh = rec->open(rec, 0, 0);
        int64_t p = int64_t(third) - 20;
        rec->setpos(fh, &p);
        EXPECT_EQ(sflvd_rdbuf_init(&rd, buf, 16, rec, fh, 1), fail_at < 0 ? 0 : SFLVD_ERR_OPEN);
        EXPECT_EQ(sflvd_rdbuf_init(&rd, buf, 64, rec, fh, 1), fail_at < 0 ? 1 : SFLVD_ERR_OPEN);
        EXPECT_EQ(sflvd_rdbuf_remained(&rd), 0u);
        rec->close(fh);
    }
}

}  // namespace
