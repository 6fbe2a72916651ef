// Pieces every benchmark shares: its inputs, the floor (a plain read of the
// same bytes through the same memory record), what the library asked of the
// record per frame, and the peak memory of one run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/memio.h"

namespace kb {

// $KELOFF_BENCH_DIR, else the folder the build was configured with.
std::string bench_dir();

// A file of bench_dir() (or an absolute path), read whole; empty when it is
// not there. Kept for the process: benchmarks call it from every run.
const std::vector<uint8_t> &input(const std::string &name);

// The same, with an environment variable that may name another path.
const std::vector<uint8_t> &input(const std::string &name, const char *env_override);

// The path input(name) reads: name itself when absolute, else in bench_dir().
std::string input_path(const std::string &name);

// Bytes this process has passed through read-family system calls so far
// (/proc/self/io "rchar": page-cache hits count, as they cost a call and a
// copy), or -1 where the kernel does not say.
int64_t system_bytes_read();

// Stops the benchmark with a message naming the script when `bytes` is empty.
bool missing(benchmark::State &state, const std::vector<uint8_t> &bytes);

// The floor: every byte read through the memory record (CountIo, as the
// frame loops are timed over) in 4 KiB reads.
void floor_read(benchmark::State &state, const std::vector<uint8_t> &bytes);


// An in-memory I/O record that only counts: no copy of the bytes, no log, so
// that the peak memory of a run and its callbacks per frame are the
// library's own (kt::MemIo logs every call). Every open gives its own
// position.
class CountIo {
public:
    explicit CountIo(const std::vector<uint8_t> &bytes);
    CountIo(const CountIo &) = delete;
    CountIo &operator=(const CountIo &) = delete;
    const keloff_io *io() const { return &rec_; }
    int64_t calls = 0, bytes = 0;
    void clear() { calls = bytes = 0; }

private:
    struct Handle {
        CountIo *owner;
        int64_t pos;
    };
    keloff_io rec_{};
    const std::vector<uint8_t> &data_;
    std::deque<Handle> handles_;
};

// The callbacks a run makes, in order, recorded through a record that
// serves the bytes as CountIo does; replay_calls times them again on a
// CountIo with nothing of the reader around them: what the I/O of that
// run costs by itself (setpos and read callbacks, each read's copy).
struct Call {
    int32_t op;      // slot number: 0 open, 1 close, 2 read, 4 getpos, 5 setpos, 6 skip, 7 getsize, 8 query
    int32_t handle;  // the open it belongs to, numbered from 0
    int64_t arg;     // read: bytes asked; setpos: position; skip: count; open: mode
};
class CallLog {
public:
    explicit CallLog(const std::vector<uint8_t> &bytes);
    CallLog(const CallLog &) = delete;
    CallLog &operator=(const CallLog &) = delete;
    const keloff_io *io() const { return &rec_; }
    std::vector<Call> calls;
    struct Handle {
        CallLog *owner;
        int32_t number;
        keloff_fh inner;
    };
    // The record the calls are forwarded to, as logged.
    const keloff_io *inner() const { return inner_.io(); }
    void log(const Handle &h, int32_t op, int64_t arg) { calls.push_back({op, h.number, arg}); }

private:
    CountIo inner_;
    keloff_io rec_{};
    std::deque<Handle> handles_;
};
void replay_calls(benchmark::State &state, const std::vector<uint8_t> &bytes, const std::vector<Call> &calls);

// Callbacks and bytes the record served per frame since its last clear(), as
// the counters "calls/frame" and "bytes/frame".
void io_per_frame(benchmark::State &state, const CountIo &io, int64_t frames);

// Peak heap of one run of `work` (every malloc of the process, the
// library's and libavformat's alike), in KiB above what was allocated when
// it started, as the counter "peak_KiB". Whatever `work` needs that is not
// part of the measurement (the file's bytes, the memory record) is made
// before the call. Nothing is set where the heap is not counted (a
// sanitizer build).
void peak_memory(benchmark::State &state, const std::function<void()> &work);

// The all-frames benchmark of a family: read_all(io, buf) opens the file
// through io, reads every frame of every stream into buf and returns how
// many. Timed over a CountIo, the floor's record (kt::MemIo's log of every
// call would be timed with the library); the peak heap and the callbacks
// per frame come from runs over it after.
using ReadAll = int64_t (*)(const keloff_io *io, std::vector<uint8_t> &buf);
void all_frames(benchmark::State &state, const std::vector<uint8_t> &bytes, size_t buffer, ReadAll read_all);

// An input made or read once, and the benchmarks run over each: registered
// as "<name>/<input>", with the floor of every input as "BM_Floor/<input>".
using Input = const std::vector<uint8_t> &(*)();
struct Case {
    const char *name;
    void (*run)(benchmark::State &, Input);
    benchmark::TimeUnit unit;
};
void register_cases(std::initializer_list<std::pair<const char *, Input>> inputs, std::initializer_list<Case> cases);

// Reads n streams interleaved as a player does: the stream furthest behind
// in time goes next, until all have ended. read(i, &time) delivers stream
// i's next frame and its time, false at its end. Returns the frames read.
template <class Read>
int64_t interleaved(int n, Read read) {
    constexpr int kMax = 64;
    int64_t at[kMax];
    bool done[kMax];
    if (n > kMax) n = kMax;
    for (int i = 0; i < n; ++i) at[i] = INT64_MIN, done[i] = false;
    int64_t frames = 0;
    for (;;) {
        int next = -1;
        for (int i = 0; i < n; ++i)
            if (!done[i] && (next < 0 || at[i] < at[next])) next = i;
        if (next < 0) return frames;
        if (read(next, &at[next])) ++frames;
        else done[next] = true;
    }
}

// Seek targets spread at random over [0, duration) (100 ns), the same for
// every run and both readers.
std::vector<int64_t> random_targets(int count, int64_t duration);

}  // namespace kb
