// How costs grow with the length of a file: the first minute, ten minutes
// and the whole hour of the same content in every family that reads long
// media (1min.*, 10min.*, hour.* of bench/make_inputs.sh; hour8k.flac for
// FLAC), through the format-independent door: open and close; open and
// every frame of every stream interleaved as a player reads them; 100
// random seeks (mode 0 on the first stream) each followed by one frame.
// Per frame and per seek the cost should stay flat; bench/compare.py
// --growth prints the table.
#include <string>
#include <vector>

#include "bench/support/harness.h"
#include "keloff.h"

namespace {

// Every benchmark here takes its bytes from file(), stops early when kb::missing reports them
// absent, and hands them to the library through a kb::CountIo whose counters become the reported
// I/O figures. The format is passed as unknown each time, so the library has to work it out from
// the content. frames() reopens the file on each pass through read_all(), open() times opening and
// closing alone, and seeks() opens once outside the timed loop. main() must register all
// combinations before the run starts.
constexpr int kSeeks = 100;

const std::vector<uint8_t> &file(const std::string &family, const std::string &length) {
    if (family == "flac" && length == "hour") return kb::input("hour8k.flac");
    return kb::input(length + "." + family);
}

// Returns the number of frames read, or -1 when the file does not open, so that a failed open
// differs from a file without frames.
int64_t read_all(const keloff_io *io, std::vector<uint8_t> &buf) {
    int32_t err;
    keloff_file *f = keloff_open_io(io, KELOFF_FORMAT_UNKNOWN, &err);
    if (!f) return -1;
    keloff_info info;
    keloff_get_info(f, &info);
    int64_t n = kb::interleaved(int(info.stream_count), [&](int s, int64_t *time) {
        keloff_frame fr;
        for (;;) {
            int32_t rc = keloff_read(f, uint32_t(s), buf.data(), uint32_t(buf.size()), &fr);
            // A frame larger than buf reports its size in fr.size; buf grows to that and the same
            // stream is asked again. Above 256 MiB (256 << 20 bytes) the retry is refused and the
            // stream ends below.
            if (rc == KELOFF_E_SMALL_BUFFER && fr.size <= (256u << 20)) {
                buf.resize(fr.size);
                continue;
            }
            if (rc != KELOFF_OK) return false;
            *time = fr.time;
            return true;
        }
    });
    keloff_close(f);
    return n;
}

void frames(benchmark::State &state, std::string family, std::string length) {
    const auto &bytes = file(family, length);
    if (kb::missing(state, bytes)) return;
    // Kept outside the loop, so growth forced by a large frame is paid in the first pass and not
    // in later ones.
    std::vector<uint8_t> buf(1 << 20);
    kb::CountIo io(bytes);
    int64_t n = 0;
    for (auto _ : state) {
        // Cleared per pass because n is overwritten, not summed: counters and n then both describe
        // the last pass.
        io.clear();
        n = read_all(io.io(), buf);
    }
    if (n < 0) return state.SkipWithError("cannot open");
    state.counters["frames"] = double(n);
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
    kb::io_per_frame(state, io, n);
    // Must follow io_per_frame: this extra pass goes through the same io and would add to its
    // counts.
    kb::peak_memory(state, [&] { read_all(io.io(), buf); });
}

void open(benchmark::State &state, std::string family, std::string length) {
    const auto &bytes = file(family, length);
    if (kb::missing(state, bytes)) return;
    kb::CountIo io(bytes);
    for (auto _ : state) {
        io.clear();
        int32_t err;
        keloff_file *f = keloff_open_io(io.io(), KELOFF_FORMAT_UNKNOWN, &err);
        if (!f) return state.SkipWithError("cannot open");
        keloff_close(f);
    }
    state.counters["calls"] = double(io.calls);
    state.counters["bytes"] = double(io.bytes);
}

void seeks(benchmark::State &state, std::string family, std::string length) {
    const auto &bytes = file(family, length);
    if (kb::missing(state, bytes)) return;
    kb::CountIo io(bytes);
    int32_t err;
    keloff_file *f = keloff_open_io(io.io(), KELOFF_FORMAT_UNKNOWN, &err);
    if (!f) return state.SkipWithError("cannot open");
    keloff_info info;
    keloff_get_info(f, &info);
    const auto targets = kb::random_targets(kSeeks, info.duration);
    std::vector<uint8_t> buf(1 << 20);
    int64_t failed = 0;
    // Drops the I/O of opening. The loop does not clear again, so the totals cover all iterations
    // and are divided by iterations * kSeeks, e.g. 3 * 100 = 300.
    io.clear();
    for (auto _ : state) {
        for (int64_t target : targets) {
            int64_t reached;
            keloff_frame fr;
            if (keloff_seek(f, 0, target, 0, &reached) != KELOFF_OK) ++failed;
            keloff_read(f, 0, buf.data(), uint32_t(buf.size()), &fr);
        }
    }
    const double n = double(state.iterations()) * kSeeks;
    state.SetItemsProcessed(int64_t(n));
    state.counters["seeks"] = kSeeks;
    // Failures per round of 100 seeks: 6 failures over 3 iterations report 2.
    state.counters["failed_seeks"] = double(failed) / double(state.iterations());
    state.counters["bytes/seek"] = double(io.bytes) / n;
    state.counters["calls/seek"] = double(io.calls) / n;
    keloff_close(f);
}

}  // namespace

int main(int argc, char **argv) {
    for (const char *family : {"mp4", "mkv", "flv", "avi", "asf", "rm", "aac", "flac"})
        for (const char *length : {"1min", "10min", "hour"}) {
            const std::string v = std::string(family) + "_" + length;
            // Gives names such as BM_GrowthFrames/mp4_1min. family and length point to string
            // literals, so they are still valid when the benchmark runs after this loop.
            benchmark::RegisterBenchmark(("BM_GrowthFrames/" + v).c_str(), frames, family, length)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("BM_GrowthOpen/" + v).c_str(), open, family, length)
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(("BM_GrowthSeek/" + v).c_str(), seeks, family, length)
                ->Unit(benchmark::kMillisecond);
        }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
