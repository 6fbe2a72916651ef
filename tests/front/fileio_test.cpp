// The file I/O record (keloff_file_io): the bytes it hands out after any mix
// of reads and moves, and what it reads from the system for a player's
// interleaved read of a file with two tracks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "keloff.h"
#include "keloff_mp4mux.h"

namespace {

using V = std::vector<uint8_t>;

// A temporary file, removed at the end of the test.
struct TempFile {
    char path[32] = "/tmp/keloff-fileio-XXXXXX";
    int fd;
    TempFile() { fd = mkstemp(path); }
    ~TempFile() {
        if (fd >= 0) ::close(fd);
        ::unlink(path);
    }
};

// Bytes this process has read through read-family system calls so far, or
// -1 where the kernel does not say.
int64_t bytes_read_by_process() {
    FILE *f = std::fopen("/proc/self/io", "r");
    if (!f) return -1;
    char line[128];
    int64_t v = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "rchar:", 6) == 0) v = std::atoll(line + 6);
    std::fclose(f);
    return v;
}

// Every step of a sequence of moves and reads gives the file's bytes and
// position, whether it lands inside the bytes held, just past them, far
// away, at the end or beyond it; reads as large as the buffer and reads
// across its refills alike.
TEST(FrontFileIo, ReadsAndMovesGiveTheFileBytes) {
    TempFile tmp;
    ASSERT_GE(tmp.fd, 0);
    V file(300000);
    for (size_t i = 0; i < file.size(); ++i) file[i] = uint8_t(i * 131 + (i >> 9));
    ASSERT_EQ(::write(tmp.fd, file.data(), file.size()), ssize_t(file.size()));

    enum Op { kRead, kSetpos, kSkip };
    struct Step {
        Op op;
        int64_t n;  // bytes to read, the position, or the step
    };
    const Step steps[] = {
        {kRead, 10},       {kRead, 5000},       {kRead, 3},          {kSkip, 100},        {kRead, 20},
        {kSetpos, 2},      {kRead, 40},         {kSkip, -30},        {kRead, 9000},       {kRead, 70000},
        {kRead, 65536},    {kSetpos, 150000},   {kRead, 1},          {kRead, 30000},      {kRead, 30000},
        {kSkip, 4096},     {kRead, 4096},       {kSetpos, 150001},   {kRead, 12},         {kSetpos, 299990},
        {kRead, 100},      {kRead, 5},          {kSetpos, 299000},   {kRead, 1000},       {kSetpos, 400000},
        {kRead, 10},       {kSetpos, 0},        {kRead, 300000},     {kSetpos, 1000},     {kRead, 64 * 1024 - 1},
    };
    keloff_io io;
    ASSERT_EQ(keloff_file_io(&io, tmp.path), KELOFF_OK);
    keloff_fh h = io.open(&io, KELOFF_OPEN_STREAM, 0);
    ASSERT_NE(h, 0u);
    int64_t pos = 0;
    V got(300000);
    for (size_t k = 0; k < sizeof steps / sizeof steps[0]; ++k) {
        const Step &s = steps[k];
        if (s.op == kRead) {
            int64_t left = pos < int64_t(file.size()) ? int64_t(file.size()) - pos : 0;
            int64_t want = s.n < left ? s.n : left;
            ASSERT_EQ(io.read(h, got.data(), int32_t(s.n)), int32_t(want)) << "step " << k;
            EXPECT_EQ(std::memcmp(got.data(), file.data() + pos, size_t(want)), 0) << "step " << k;
            pos += want;
        } else if (s.op == kSetpos) {
            ASSERT_EQ(io.setpos(h, &s.n), 0) << "step " << k;
            pos = s.n;
        } else {
            ASSERT_EQ(io.skip(h, &s.n), 0) << "step " << k;
            pos += s.n;
        }
        int64_t at = -1;
        EXPECT_EQ(io.getpos(h, &at), 0);
        EXPECT_EQ(at, pos) << "step " << k;
    }
    const int64_t negative = -1;
    EXPECT_NE(io.setpos(h, &negative), 0);
    io.close(h);
}

// A player reads the two tracks of a file interleaved in time: each track's
// handle hops from one of its chunks to the next over the other track's.
// The record must read about the file's bytes from the system, not a
// buffer's worth of the other track after every hop; and the frames are the
// ones written.
TEST(FrontFileIo, InterleavedReadReadsTheFileAboutOnce) {
    TempFile tmp;
    ASSERT_GE(tmp.fd, 0);
    if (bytes_read_by_process() < 0) GTEST_SKIP() << "no /proc/self/io here";

    // Two AAC tracks whose chunks alternate as a muxer interleaving by time
    // writes them: about 40 frames a chunk, 16 KB and 6 KB.
    const int kFrames = 3000;
    auto frame = [](int track, int i) {
        V f(size_t(track == 0 ? 380 + i * 7 % 41 : 140 + i * 3 % 21));
        for (size_t k = 0; k < f.size(); ++k) f[k] = uint8_t(i * 7 + int(k) + track * 50);
        return f;
    };
    const V asc = {0x12, 0x10};
    keloff_io io;
    ASSERT_EQ(keloff_file_io(&io, tmp.path), KELOFF_OK);
    int32_t err = 0;
    void *m = smp4fm_create(&io, nullptr, &err);
    ASSERT_NE(m, nullptr);
    void *tracks[2];
    for (int t = 0; t < 2; ++t) {
        smp4fm_desc d{};
        d.media_type = 306;
        d.profile = 102;
        d.chunk_capacity = t == 0 ? 16000 : 6000;
        d.width = 44100;
        d.height = 16;
        d.depth = 2;
        d.config = asc.data();
        d.config_len = uint32_t(asc.size());
        tracks[t] = smp4fms_open(m, &d);
        ASSERT_NE(tracks[t], nullptr);
    }
    for (int i = 0; i < kFrames; ++i)
        for (int t = 0; t < 2; ++t) {
            const V f = frame(t, i);
            const uint64_t time = uint64_t(i) * 1024 * 10000000 / 44100;
            ASSERT_EQ(smp4fms_put_frm(tracks[t], f.data(), uint32_t(f.size()), &time, 1), 0);
        }
    smp4fm_delete(m);
    std::ifstream in(tmp.path, std::ios::binary | std::ios::ate);
    const int64_t size = int64_t(in.tellg());
    ASSERT_GT(size, 1000000);

    const int64_t before = bytes_read_by_process();
    keloff_file *f = keloff_open(tmp.path, &err);
    ASSERT_NE(f, nullptr) << err;
    keloff_info info;
    ASSERT_EQ(keloff_get_info(f, &info), KELOFF_OK);
    ASSERT_EQ(info.stream_count, 2u);
    int next_frame[2] = {0, 0};
    int64_t at[2] = {INT64_MIN, INT64_MIN};
    bool done[2] = {false, false};
    V buf(4096);
    while (!done[0] || !done[1]) {
        const int s = done[0] ? 1 : done[1] ? 0 : at[1] < at[0] ? 1 : 0;
        keloff_frame fr;
        int32_t rc = keloff_read(f, uint32_t(s), buf.data(), uint32_t(buf.size()), &fr);
        if (rc == KELOFF_END) {
            done[s] = true;
            continue;
        }
        ASSERT_EQ(rc, KELOFF_OK) << "stream " << s << " frame " << next_frame[s];
        ASSERT_LT(next_frame[s], kFrames);
        EXPECT_EQ(V(buf.begin(), buf.begin() + fr.size), frame(s, next_frame[s])) << "stream " << s;
        at[s] = fr.time;
        ++next_frame[s];
    }
    keloff_close(f);
    const int64_t read = bytes_read_by_process() - before;
    EXPECT_EQ(next_frame[0], kFrames);
    EXPECT_EQ(next_frame[1], kFrames);
    // About 1.12 times the file today (a read-ahead of a sixteenth past each
    // chunk, and the first chunk of each track found by doubling); reading a
    // buffer of the other track after every hop made it 2.2.
    EXPECT_LE(double(read), 1.2 * double(size)) << read << " bytes read for a file of " << size;
}

}  // namespace
