// The file I/O record (keloff_file_io): the bytes it hands out after any mix
// of reads and moves, on one handle and on many handles sharing their
// buffers, what it reads from the system for a player's interleaved read of
// a file with two tracks, and allocations failing under the door.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "keloff.h"
#include "keloff_mp4mux.h"
#include "tests/support/faults.h"
#include "tests/support/memio.h"
#include "tests/support/procio.h"

// The door's side of the record (front/fileio.cpp): the group its handles
// share buffers through, as keloff_open makes it.
namespace kl::front {
int32_t file_io_share(keloff_io &io);
void file_io_unshare(keloff_io &io);
bool file_io_lost_memory(keloff_io &io);
}  // namespace kl::front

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

using kt::bytes_read_by_process;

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

// ---- handles sharing their buffers ------------------------------------------

// A file of n bytes of a pseudo-random pattern (no stretch repeats, so a
// byte from the wrong offset shows).
V patterned(size_t n, uint32_t seed) {
    V file(n);
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        file[i] = uint8_t(x >> 24);
    }
    return file;
}

// A small pseudo-random generator, the same sequence on every run.
struct Rng {
    uint64_t x;
    uint64_t next() {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        return x;
    }
    int64_t below(int64_t n) { return n > 0 ? int64_t(next() % uint64_t(n)) : 0; }
};

// One step on handle `h`: read n bytes, move to n, or step by n.
struct Op {
    enum Kind { kRead, kSetpos, kSkip } kind;
    int h;
    int64_t n;
};

// A stream of each track reads its chunks, the track furthest behind going
// next, as a player reads a muxed file: the handles leapfrog each other
// through the file. Chunks are a few bytes to more than a buffer; each is
// reached by a setpos or a skip and read in one to three parts. Backward:
// every track reads its chunks from the last to the first.
std::vector<Op> track_reads(int64_t size, int tracks, bool backward, Rng &rng) {
    struct Chunk {
        int64_t at, n;
    };
    std::vector<std::vector<Chunk>> of{size_t(tracks)};
    for (int64_t at = 0; at < size;) {
        const int t = int(rng.below(tracks));
        // Track 0 has large chunks (now and then more than a buffer), the
        // others small ones.
        int64_t n = t == 0 ? 1000 + rng.below(rng.below(8) == 0 ? 90000 : 6000) : 20 + rng.below(700);
        n = std::min(n, size - at);
        of[size_t(t)].push_back({at, n});
        at += n;
    }
    std::vector<Op> ops;
    std::vector<size_t> done(size_t(tracks), 0);
    std::vector<int64_t> pos(size_t(tracks), 0);
    for (;;) {
        int next = -1;
        double least = 2;
        for (int t = 0; t < tracks; ++t) {
            const auto &c = of[size_t(t)];
            if (done[size_t(t)] == c.size()) continue;
            const double progress = double(done[size_t(t)]) / double(c.size());
            if (progress < least) least = progress, next = t;
        }
        if (next < 0) return ops;
        const auto &c = of[size_t(next)];
        const size_t k = done[size_t(next)]++;
        const Chunk &ch = c[backward ? c.size() - 1 - k : k];
        if (rng.below(3) == 0) ops.push_back({Op::kSkip, next, ch.at - pos[size_t(next)]});
        else ops.push_back({Op::kSetpos, next, ch.at});
        int64_t left = ch.n;
        while (left > 0) {
            const int64_t part = rng.below(2) ? left : 1 + rng.below(left);
            ops.push_back({Op::kRead, next, part});
            left -= part;
        }
        pos[size_t(next)] = ch.at + ch.n;
    }
}

// Any handle, any step: reads of 1 byte to three buffers, moves anywhere
// (past the end too), next to where the handle is or where another handle
// is (inside or just past the bytes it was reading), steps back and on.
std::vector<Op> random_steps(int64_t size, int handles, int count, Rng &rng) {
    std::vector<Op> ops;
    std::vector<int64_t> pos(size_t(handles), 0);
    for (int i = 0; i < count; ++i) {
        const int h = int(rng.below(handles));
        const int64_t r = rng.below(100);
        int64_t to = -1;
        if (r < 45) {
            const int64_t n = int64_t(1) << rng.below(18);
            ops.push_back({Op::kRead, h, n + rng.below(n)});
            pos[size_t(h)] = std::min(pos[size_t(h)] + n, std::max(pos[size_t(h)], size));
            continue;
        }
        if (r < 65) to = rng.below(size + 1000);
        else if (r < 75) to = pos[size_t(h)] + rng.below(16384) - 8192;
        else if (r < 90) to = pos[size_t(rng.below(handles))] + rng.below(5000) - 500;
        else to = size - rng.below(6000);
        to = std::max<int64_t>(to, 0);
        if (rng.below(2)) ops.push_back({Op::kSetpos, h, to});
        else ops.push_back({Op::kSkip, h, to - pos[size_t(h)]});
        pos[size_t(h)] = to;
    }
    return ops;
}

// Runs ops on the handles and checks every read's count and bytes and every
// position against the file. Reads are not tracked in pos above exactly
// (past the end they stop): the expected position is kept here.
void run_checked(const std::vector<keloff_fh> &fh, const std::vector<const keloff_io *> &io, const V &file,
                 const std::vector<Op> &ops, const std::string &what) {
    std::vector<int64_t> pos(fh.size(), 0);
    V got;
    const int64_t size = int64_t(file.size());
    for (size_t k = 0; k < ops.size(); ++k) {
        const Op &op = ops[k];
        const keloff_io *r = io[size_t(op.h)];
        const keloff_fh h = fh[size_t(op.h)];
        int64_t &p = pos[size_t(op.h)];
        const std::string where = what + ", step " + std::to_string(k) + " (handle " + std::to_string(op.h) + ")";
        if (op.kind == Op::kRead) {
            const int32_t n = int32_t(op.n);
            const int32_t want = int32_t(std::min<int64_t>(n, p < size ? size - p : 0));
            got.assign(size_t(n), 0);
            ASSERT_EQ(r->read(h, got.data(), n), want) << where << " reading " << n << " at " << p;
            ASSERT_EQ(std::memcmp(got.data(), file.data() + p, size_t(want)), 0) << where << " at " << p;
            p += want;
        } else if (op.kind == Op::kSetpos) {
            ASSERT_EQ(r->setpos(h, &op.n), 0) << where;
            p = op.n;
        } else {
            ASSERT_EQ(r->skip(h, &op.n), 0) << where;
            p += op.n;
        }
        int64_t at = -1;
        ASSERT_EQ(r->getpos(h, &at), 0) << where;
        ASSERT_EQ(at, p) << where;
    }
}

// The door's copy of a keloff_file_io record, with the group its handles
// share (released at the end, as keloff_close does).
struct SharedRecord {
    keloff_io io;
    explicit SharedRecord(const char *path) {
        keloff_file_io(&io, path);
        ok = kl::front::file_io_share(io) == KELOFF_OK && io.user16 != 0;
    }
    ~SharedRecord() { kl::front::file_io_unshare(io); }
    bool ok = false;
};

// Several handles of one file reading through the group's buffers give the
// file's bytes whatever the order: tracks leapfrogging each other forward
// and backward, random steps, more handles than the group has buffers (a
// refill then replaces bytes a handle is part way through), handles of
// their own among them, and a handle past the end of the file while another
// reads just before it. A fault here corrupts frames.
TEST(FrontFileIo, SharedHandlesGiveTheFileBytesInAnyOrder) {
    TempFile tmp;
    ASSERT_GE(tmp.fd, 0);
    const V file = patterned(700001, 7);
    ASSERT_EQ(::write(tmp.fd, file.data(), file.size()), ssize_t(file.size()));
    const int64_t size = int64_t(file.size());

    enum Order { kTracks, kBackward, kRandom, kSteps };
    struct Case {
        const char *what;
        Order order;
        int handles;
        int own;  // of them, handles opened through a record without the group
        std::vector<Op> steps;
    };
    const std::vector<Case> cases = {
        {"two tracks", kTracks, 2, 0, {}},
        {"four tracks", kTracks, 4, 0, {}},
        {"four tracks, one handle of its own", kTracks, 4, 1, {}},
        {"two tracks backward", kBackward, 2, 0, {}},
        {"five tracks backward", kBackward, 5, 0, {}},
        {"random, three handles", kRandom, 3, 0, {}},
        {"random, twenty handles (more than the buffers)", kRandom, 20, 0, {}},
        {"random, six handles, two of their own", kRandom, 6, 2, {}},
        // Handle 0 reads a little of a refill that stops short of the end
        // (a small one, after a far jump); handle 1 reads from just past the
        // end of the file, a few bytes past handle 0's buffer; then from
        // inside it and across the end.
        {"past the end next to another handle", kSteps, 2, 0,
         {{Op::kSetpos, 0, size - 3000}, {Op::kRead, 0, 10},     {Op::kSetpos, 1, size + 500},
          {Op::kRead, 1, 10},           {Op::kSetpos, 1, size - 2100}, {Op::kRead, 1, 5000},
          {Op::kRead, 0, 100},          {Op::kSetpos, 0, size - 1},    {Op::kRead, 0, 2}}},
    };
    for (const Case &c : cases) {
        SharedRecord shared(tmp.path);
        ASSERT_TRUE(shared.ok);
        keloff_io own;
        ASSERT_EQ(keloff_file_io(&own, tmp.path), KELOFF_OK);
        std::vector<keloff_fh> fh;
        std::vector<const keloff_io *> io;
        for (int i = 0; i < c.handles; ++i) {
            io.push_back(i < c.own ? &own : &shared.io);
            fh.push_back(io.back()->open(io.back(), i % 2 ? KELOFF_OPEN_VIDEO : KELOFF_OPEN_STREAM, 0));
            ASSERT_NE(fh.back(), 0u) << c.what;
        }
        for (uint64_t seed : {1ull, 2ull, 3ull}) {
            Rng rng{0x9E3779B97F4A7C15ull * seed};
            std::vector<Op> ops = c.order == kTracks     ? track_reads(size, c.handles, false, rng)
                                  : c.order == kBackward ? track_reads(size, c.handles, true, rng)
                                  : c.order == kRandom   ? random_steps(size, c.handles, 4000, rng)
                                                         : c.steps;
            // Every handle starts the round at 0.
            for (int i = 0; i < c.handles; ++i) ops.insert(ops.begin(), {Op::kSetpos, i, 0});
            run_checked(fh, io, file, ops, std::string(c.what) + ", seed " + std::to_string(seed));
            if (HasFatalFailure()) break;
        }
        for (size_t i = 0; i < fh.size(); ++i) io[i]->close(fh[i]);
    }
}

// A handle opened through the group on another file (a record copied with
// another path) reads that file's bytes, not the group's at the same
// offsets.
TEST(FrontFileIo, AnotherFileThroughTheGroupKeepsItsOwnBytes) {
    TempFile a, b;
    ASSERT_GE(a.fd, 0);
    ASSERT_GE(b.fd, 0);
    const V fa = patterned(200000, 11), fb = patterned(200000, 12);
    ASSERT_EQ(::write(a.fd, fa.data(), fa.size()), ssize_t(fa.size()));
    ASSERT_EQ(::write(b.fd, fb.data(), fb.size()), ssize_t(fb.size()));
    SharedRecord shared(a.path);
    ASSERT_TRUE(shared.ok);
    keloff_io other = shared.io;
    other.path = b.path;
    const std::vector<const keloff_io *> io = {&shared.io, &other};
    std::vector<keloff_fh> fh;
    for (const keloff_io *r : io) {
        fh.push_back(r->open(r, KELOFF_OPEN_HEADER, 0));
        ASSERT_NE(fh.back(), 0u);
    }
    V got(4096);
    for (int64_t at : {int64_t(0), int64_t(70000), int64_t(70100), int64_t(199990)})
        for (size_t i = 0; i < 2; ++i) {
            const V &want = i ? fb : fa;
            const int32_t n = int32_t(std::min<int64_t>(4096, int64_t(want.size()) - at));
            ASSERT_EQ(io[i]->setpos(fh[i], &at), 0);
            ASSERT_EQ(io[i]->read(fh[i], got.data(), 4096), n);
            EXPECT_EQ(std::memcmp(got.data(), want.data() + at, size_t(n)), 0) << "file " << i << " at " << at;
        }
    for (size_t i = 0; i < 2; ++i) io[i]->close(fh[i]);
}

// An allocation the group needs and cannot have is a failed open or read
// (-1, the position where the read began), never a short read that looks
// like the end of the file; the group remembers it for the door, and the
// same read succeeds once memory is there.
TEST(FrontFileIo, AllocationFailuresAreFailuresTheDoorCanTell) {
    TempFile tmp;
    ASSERT_GE(tmp.fd, 0);
    const V file = patterned(300000, 5);
    ASSERT_EQ(::write(tmp.fd, file.data(), file.size()), ssize_t(file.size()));
    {
        keloff_io io;
        keloff_file_io(&io, tmp.path);
        kt::AllocFaults faults(1);
        EXPECT_EQ(kl::front::file_io_share(io), KELOFF_E_NOMEM);
        EXPECT_EQ(io.user16, 0u);
    }
    SharedRecord shared(tmp.path);
    ASSERT_TRUE(shared.ok);
    const keloff_io *io = &shared.io;
    {
        kt::AllocFaults faults(1);
        EXPECT_EQ(io->open(io, KELOFF_OPEN_STREAM, 0), 0u);
    }
    EXPECT_TRUE(kl::front::file_io_lost_memory(shared.io));
    EXPECT_FALSE(kl::front::file_io_lost_memory(shared.io));  // told once
    keloff_fh a = io->open(io, KELOFF_OPEN_STREAM, 0), b = io->open(io, KELOFF_OPEN_STREAM, 0);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    V got(100);
    ASSERT_EQ(io->read(a, got.data(), 100), 100);  // a is part way through the group's one buffer
    const int64_t far = 200000;
    ASSERT_EQ(io->setpos(b, &far), 0);
    {
        kt::AllocFaults faults(1);  // b's refill wants a second buffer
        EXPECT_EQ(io->read(b, got.data(), 100), -1);
        EXPECT_TRUE(faults.failed());
    }
    int64_t at = -1;
    EXPECT_EQ(io->getpos(b, &at), 0);
    EXPECT_EQ(at, far);
    EXPECT_TRUE(kl::front::file_io_lost_memory(shared.io));
    ASSERT_EQ(io->read(b, got.data(), 100), 100);
    EXPECT_EQ(std::memcmp(got.data(), file.data() + far, 100), 0);
    ASSERT_EQ(io->read(a, got.data(), 100), 100);
    EXPECT_EQ(std::memcmp(got.data(), file.data() + 100, 100), 0);
    io->close(a);
    io->close(b);
}

// What the door gives for a file opened by path, every allocation failing
// in turn: the intact run up to a call that fails with KELOFF_E_NOMEM (never
// another code, never a stream that ends early), and nothing left
// allocated.
struct Event {
    int32_t stream, rc;
    uint32_t size;
    int64_t time;
    uint64_t hash;
    bool operator==(const Event &o) const {
        return stream == o.stream && rc == o.rc && size == o.size && time == o.time && hash == o.hash;
    }
};

// Every stream of f read interleaved (the stream furthest behind next), then
// two seeks on every stream with a frame after each; f is closed. The first
// failing call ends the run.
std::vector<Event> door_transcript(keloff_file *f) {
    std::vector<Event> out;
    keloff_info info{};
    keloff_get_info(f, &info);
    out.push_back({-1, 0, info.stream_count, info.duration, 0});
    V buf(1 << 20);
    int64_t at[8];
    bool done[8] = {};
    const uint32_t n = std::min<uint32_t>(info.stream_count, 8);
    for (uint32_t i = 0; i < n; ++i) at[i] = INT64_MIN;
    auto frame = [&](uint32_t s) {
        keloff_frame fr;
        const int32_t rc = keloff_read(f, s, buf.data(), uint32_t(buf.size()), &fr);
        uint64_t h = 1469598103934665603ull;
        for (uint32_t k = 0; rc == KELOFF_OK && k < fr.size; ++k) h = (h ^ buf[k]) * 1099511628211ull;
        out.push_back({int32_t(s), rc, rc == KELOFF_OK ? fr.size : 0, rc == KELOFF_OK ? fr.time : 0, h});
        if (rc == KELOFF_OK) at[s] = fr.time;
        return rc;
    };
    bool failed = false;
    for (;;) {
        int s = -1;
        for (uint32_t i = 0; i < n; ++i)
            if (!done[i] && (s < 0 || at[i] < at[s])) s = int(i);
        if (s < 0) break;
        const int32_t rc = frame(uint32_t(s));
        if (rc == KELOFF_END) done[s] = true;
        else if (rc != KELOFF_OK) failed = true;
        if (failed) break;
    }
    // Two seeks on every stream, a frame after each.
    for (int64_t t : {info.duration / 2, int64_t(0)})
        for (uint32_t s = 0; !failed && s < n; ++s) {
            int64_t reached = 0;
            const int32_t rc = keloff_seek(f, s, t, KELOFF_SEEK_AT_OR_BEFORE, &reached);
            out.push_back({int32_t(s), rc, 0, reached, 1});
            failed = rc != KELOFF_OK && rc != KELOFF_E_UNSUPPORTED && rc != KELOFF_E_NOT_FOUND;
            if (!failed && rc == KELOFF_OK) failed = frame(s) < 0;
        }
    keloff_close(f);
    return out;
}

std::vector<Event> door_run(const char *path) {
    int32_t err = 0;
    keloff_file *f = keloff_open(path, &err);
    if (!f) return {{-1, err, 0, 0, 0}};
    return door_transcript(f);
}

TEST(FrontFileIo, DoorByPathWithEveryAllocationFailingInTurn) {
    for (const char *name : {"mp4/h264_aac.mp4", "mkv/h264_aac.mkv", "flv/h264_aac.flv", "asf/index_object.wmv",
                             "avi/xvid_mp3.avi"}) {
        const std::string path = std::string(KELOFF_TEST_DATA) + "/" + name;
        const std::vector<Event> intact = door_run(path.c_str());
        ASSERT_GT(intact.size(), 10u) << name;
        ASSERT_EQ(intact[0].rc, 0) << name;
        int k = 0;
        const int allocations = kt::for_each_alloc_failure(
            [&] {
                ++k;
                const std::vector<Event> got = door_run(path.c_str());
                size_t i = 0;
                while (i < got.size() && i < intact.size() && got[i] == intact[i]) ++i;
                if (i == got.size() && i == intact.size()) return;
                ASSERT_LT(i, got.size()) << name << ", allocation " << k << ": the run stopped early";
                EXPECT_EQ(got[i].rc, KELOFF_E_NOMEM)
                    << name << ", allocation " << k << ": call " << i << " of stream " << got[i].stream;
                EXPECT_EQ(i + 1, got.size()) << name << ", allocation " << k;
            },
            [&](int, const kt::AllocFaults &faults) { EXPECT_EQ(faults.live(), 0) << name << ", allocation " << k; });
        EXPECT_GT(allocations, 3) << name;
    }
}

// Every fixture of every family opened by path (handles sharing their
// buffers, in the access pattern of each family's streams read interleaved
// and sought) gives what the same bytes give through a memory record.
TEST(FrontFileIo, EveryFixtureByPathAsFromMemory) {
    namespace fs = std::filesystem;
    const std::string data = KELOFF_TEST_DATA;
    std::vector<std::string> files;
    for (const auto &e : fs::recursive_directory_iterator(data)) {
        const std::string ext = e.path().extension().string();
        if (e.is_regular_file() && ext != ".probe" && ext != ".json" && ext != ".csv" && ext != ".sh" &&
            ext != ".py" && ext != ".index" && ext != ".md" && ext != ".txt")
            files.push_back(e.path().string());
    }
    std::sort(files.begin(), files.end());
    ASSERT_GT(files.size(), 50u);
    int opened = 0;
    for (const std::string &path : files) {
        std::ifstream in(path, std::ios::binary);
        kt::MemIo mem(V((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
        keloff_io rec = *mem.io();  // the path too, for a side-car index
        rec.path = path.c_str();
        const size_t dot = path.rfind('.');
        const std::string ext = dot == std::string::npos || path.find('/', dot) != std::string::npos
                                    ? std::string()
                                    : path.substr(dot + 1);
        keloff_open_status st;
        keloff_file *m = keloff_open_ex(&rec, KELOFF_FORMAT_UNKNOWN, ext.c_str(), nullptr, &st);
        const std::vector<Event> want = m ? door_transcript(m) : std::vector<Event>{{-1, st.code, 0, 0, 0}};
        const std::vector<Event> got = door_run(path.c_str());
        opened += m != nullptr;
        ASSERT_EQ(got.size(), want.size()) << path;
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_TRUE(got[i] == want[i]) << path << ": call " << i << " of stream " << got[i].stream << ": code "
                                           << got[i].rc << " size " << got[i].size << ", from memory code "
                                           << want[i].rc << " size " << want[i].size;
    }
    EXPECT_GT(opened, 50);
}

// A player reads the two tracks of a file interleaved in time: each track's
// handle hops from one of its chunks to the next over the other track's.
// The record must read about the file's bytes from the system, not a
// buffer's worth of the other track after every hop, nor the other track's
// chunks once more for each stream; and the frames are the ones written.
// The tracks' chunks are about 40 frames (16 KB and 6 KB), or one frame
// each, put in time order (two rates), as a muxer interleaving finely
// writes them (about 530 bytes a pair, as in an hour of small H.264 + AAC).
// A walk from header to header (a fragmented file's "moof" boxes, a few
// hundred bytes each, 20 KB of media between) through a header handle
// reads little past each header; a stream handle hopping the same way
// reads at least 4 KiB at each (a system call per few KiB is its floor),
// and both give the file's bytes.
TEST(FrontFileIo, HeaderWalksReadLittlePastEachHeader) {
    if (bytes_read_by_process() < 0) GTEST_SKIP() << "no /proc/self/io here";
    TempFile tmp;
    ASSERT_GE(tmp.fd, 0);
    V file(4 << 20);
    for (size_t i = 0; i < file.size(); ++i) file[i] = uint8_t(i * 29 + (i >> 11));
    ASSERT_EQ(::write(tmp.fd, file.data(), file.size()), ssize_t(file.size()));
    keloff_io io;
    ASSERT_EQ(keloff_file_io(&io, tmp.path), KELOFF_OK);
    const int64_t kHop = 20000, kHeader = 568;
    const int hops = int(int64_t(file.size()) / kHop) - 1;
    for (int32_t mode : {KELOFF_OPEN_HEADER, KELOFF_OPEN_STREAM}) {
        keloff_fh fh = io.open(&io, mode, 0);
        ASSERT_NE(fh, 0u);
        const int64_t before = bytes_read_by_process();
        for (int k = 0; k < hops; ++k) {
            const int64_t at = k * kHop;
            ASSERT_EQ(io.setpos(fh, &at), 0);
            uint8_t h[8], body[kHeader - 8];
            ASSERT_EQ(io.read(fh, h, 8), 8);
            ASSERT_EQ(io.read(fh, body, int32_t(sizeof body)), int32_t(sizeof body));
            ASSERT_EQ(std::memcmp(h, &file[size_t(at)], 8), 0);
            ASSERT_EQ(std::memcmp(body, &file[size_t(at) + 8], sizeof body), 0);
        }
        const double per_hop = double(bytes_read_by_process() - before) / hops;
        io.close(fh);
        if (mode == KELOFF_OPEN_HEADER)
            EXPECT_LE(per_hop, 1100.0) << "a 4 KiB refill at each header read 4096";
        else
            EXPECT_GE(per_hop, 4096.0);
    }
}

TEST(FrontFileIo, InterleavedReadReadsTheFileAboutOnce) {
    if (bytes_read_by_process() < 0) GTEST_SKIP() << "no /proc/self/io here";
    struct Case {
        const char *what;
        uint32_t capacity[2];  // chunk bytes per track
        int rate[2];           // sample rates: a frame is 1024 samples
    };
    const Case cases[] = {
        {"chunks of about 40 frames", {16000, 6000}, {44100, 44100}},
        {"one frame a chunk", {420, 160}, {44100, 22050}},
    };
    auto frame = [](int track, int i) {
        V f(size_t(track == 0 ? 380 + i * 7 % 41 : 140 + i * 3 % 21));
        for (size_t k = 0; k < f.size(); ++k) f[k] = uint8_t(i * 7 + int(k) + track * 50);
        return f;
    };
    for (const Case &c : cases) {
        TempFile tmp;
        ASSERT_GE(tmp.fd, 0);
        const int kFrames = 3000;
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
            d.chunk_capacity = c.capacity[t];
            d.width = uint32_t(c.rate[t]);
            d.height = 16;
            d.depth = 2;
            d.config = asc.data();
            d.config_len = uint32_t(asc.size());
            tracks[t] = smp4fms_open(m, &d);
            ASSERT_NE(tracks[t], nullptr);
        }
        // In time order: the track whose next frame starts first goes next.
        int put[2] = {0, 0};
        while (put[0] < kFrames || put[1] < kFrames) {
            const int t = put[1] >= kFrames ? 0
                          : put[0] >= kFrames ? 1
                          : int64_t(put[1]) * c.rate[0] < int64_t(put[0]) * c.rate[1] ? 1
                                                                                         : 0;
            const V f = frame(t, put[t]);
            const uint64_t time = uint64_t(put[t]) * 1024 * 10000000 / uint64_t(c.rate[t]);
            ASSERT_EQ(smp4fms_put_frm(tracks[t], f.data(), uint32_t(f.size()), &time, 1), 0);
            ++put[t];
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
            ASSERT_EQ(rc, KELOFF_OK) << c.what << ": stream " << s << " frame " << next_frame[s];
            ASSERT_LT(next_frame[s], kFrames);
            EXPECT_EQ(V(buf.begin(), buf.begin() + fr.size), frame(s, next_frame[s])) << c.what << ": stream " << s;
            at[s] = fr.time;
            ++next_frame[s];
        }
        keloff_close(f);
        const int64_t read = bytes_read_by_process() - before;
        EXPECT_EQ(next_frame[0], kFrames) << c.what;
        EXPECT_EQ(next_frame[1], kFrames) << c.what;
        // Each handle reading the other track's chunks through a buffer of
        // its own made it 1.12 (large chunks) and 1.78 (one frame a chunk);
        // 2.2 and more before its read-ahead followed its hops.
        std::printf("%s: %.4f times the file read from the system\n", c.what, double(read) / double(size));
        EXPECT_LE(double(read), 1.1 * double(size)) << c.what << ": " << read << " bytes read for a file of " << size;
    }
}

}  // namespace
