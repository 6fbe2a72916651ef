// FLAC on its own: an hour of 8 kHz mono (small frames, "hour8k") and five
// minutes of 44.1 kHz stereo ("5min"), hour8k.flac and 5min.flac of
// bench/make_inputs.sh (or the paths in KELOFF_FLAC_BENCH_8K,
// KELOFF_FLAC_BENCH_5MIN): every frame, every frame with a size query before
// it ("_q"), open, 1000 random seeks each followed by one frame, beside
// libavformat over the same bytes and the floor.
#include <vector>

#include "bench/support/harness.h"
#include "bench/support/lavf.h"
#include "keloff_flac.h"

namespace {

// Measures FLAC reading on two inputs, chosen by an index that each case passes on: 0 is the 8 kHz
// file and any other value the 5-minute one. Frame cases run read_all, which opens, drains and
// closes the file, so opening is part of their time. Seek cases open once, draw their targets from
// the duration and time only the seek and the read after it. I/O counters come from a CountIo, and
// where it is cleared decides whether they cover one pass or the whole run.
const std::vector<uint8_t> &file(int which) {
    return which == 0 ? kb::input("hour8k.flac", "KELOFF_FLAC_BENCH_8K") : kb::input("5min.flac", "KELOFF_FLAC_BENCH_5MIN");
}

constexpr int kSeeks = 1000;

// The duration as the library finds it: both sides seek to the same targets
// over it.
int64_t duration_of(const std::vector<uint8_t> &bytes) {
    kb::CountIo io(bytes);
    int64_t zero = 0;
    sflacfd_info info;
    int32_t err;
    void *h = sflacfd_create(io.io(), &zero, &info, &err);
    // info is a local struct, so its duration can still be read after the handle is gone; h itself
    // is only tested for null. A file that does not open gives 0.
    sflacfd_delete(h);
    return h ? info.duration : 0;
}

int64_t read_all(const keloff_io *io, bool query, std::vector<uint8_t> &buf) {
    int64_t zero = 0, n = 0;
    sflacfd_info info;
    int32_t err;
    void *h = sflacfd_create(io, &zero, &info, &err);
    uint32_t len;
    int64_t t, e;
    while (h) {
        // The query passes no buffer and a capacity of 0, and must return 0 for the loop to go on
        // to the real read of the same frame. Only the real read is counted, so n is the same with
        // and without queries. Any nonzero result, whether end of stream or error, ends the loop.
        if (query && sflacfd_get_frm(h, nullptr, 0, &len, &t, &e) != 0) break;
        if (sflacfd_get_frm(h, buf.data(), uint32_t(buf.size()), &len, &t, &e) != 0) break;
        ++n;
    }
    sflacfd_delete(h);
    return n;
}

void BM_KeloffFrames(benchmark::State &state, int which, bool query) {
    const auto &bytes = file(which);
    if (kb::missing(state, bytes)) return;
    std::vector<uint8_t> buf(1 << 20);
    kb::CountIo io(bytes);
    int64_t n = 0;
    for (auto _ : state) {
        // Cleared in each iteration so that the counters cover one pass, as n does: it is
        // overwritten, not summed. That makes them match in io_per_frame, while the item count has
        // to be multiplied by the iterations.
        io.clear();
        n = read_all(io.io(), query, buf);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
    // Must come before peak_memory, whose callback reads the whole file again through the same io
    // and would add to the counters.
    kb::io_per_frame(state, io, n);
    kb::peak_memory(state, [&] { read_all(io.io(), query, buf); });
}
BENCHMARK_CAPTURE(BM_KeloffFrames, hour8k, 0, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_KeloffFrames, hour8k_q, 0, true)->Unit(benchmark::kMillisecond);
// The case name is only turned into text for the benchmark's name, so it may begin with a digit.
BENCHMARK_CAPTURE(BM_KeloffFrames, 5min, 1, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_KeloffFrames, 5min_q, 1, true)->Unit(benchmark::kMillisecond);

void BM_KeloffOpen(benchmark::State &state, int which) {
    const auto &bytes = file(which);
    if (kb::missing(state, bytes)) return;
    kb::CountIo io(bytes);
    for (auto _ : state) {
        // Declared inside the loop so that each create is handed 0, whatever the one before did
        // through the pointer.
        int64_t zero = 0;
        sflacfd_info info;
        int32_t err;
        void *h = sflacfd_create(io.io(), &zero, &info, &err);
        // After SkipWithError the timed loop must be left at once, which the return does.
        if (!h) return state.SkipWithError("cannot open");
        sflacfd_delete(h);
    }
}
BENCHMARK_CAPTURE(BM_KeloffOpen, hour8k, 0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_KeloffOpen, 5min, 1)->Unit(benchmark::kMicrosecond);

void BM_KeloffSeek(benchmark::State &state, int which) {
    const auto &bytes = file(which);
    if (kb::missing(state, bytes)) return;
    kb::CountIo io(bytes);
    int64_t zero = 0;
    sflacfd_info info;
    int32_t err;
    void *h = sflacfd_create(io.io(), &zero, &info, &err);
    if (!h) return state.SkipWithError("cannot open");
    const auto targets = kb::random_targets(kSeeks, info.duration);
    std::vector<uint8_t> buf(1 << 20);
    // Drops what the open has read, so only seeks and the frames after them are counted. The
    // counters then run on through all iterations.
    io.clear();
    for (auto _ : state) {
        for (int64_t target : targets) {
            int64_t reached, t, e;
            uint32_t len;
            sflacfd_seek(h, &target, &reached);
            sflacfd_get_frm(h, buf.data(), uint32_t(buf.size()), &len, &t, &e);
        }
    }
    // The divisor for counters that cover the whole run: 3 iterations make 3000 seeks. It is a
    // double so that the per-seek figures keep their fractions.
    const double seeks = double(state.iterations()) * kSeeks;
    state.counters["bytes/seek"] = double(io.bytes) / seeks;
    state.counters["calls/seek"] = double(io.calls) / seeks;
    state.SetItemsProcessed(int64_t(seeks));
    sflacfd_delete(h);
}
BENCHMARK_CAPTURE(BM_KeloffSeek, hour8k, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_KeloffSeek, 5min, 1)->Unit(benchmark::kMillisecond);

void BM_Floor(benchmark::State &state, int which) { kb::floor_read(state, file(which)); }
BENCHMARK_CAPTURE(BM_Floor, hour8k, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Floor, 5min, 1)->Unit(benchmark::kMillisecond);

#ifdef KELOFF_HAVE_LIBAV
void BM_LavfFrames(benchmark::State &state, int which) {
    const auto &bytes = file(which);
    if (kb::missing(state, bytes)) return;
    int64_t n = 0;
    for (auto _ : state) {
        kb::Lavf l(bytes, "flac");
        // Each pass reads the same file, so the last count stands for all of them and is
        // multiplied by the iterations below.
        n = l.read_all();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
    kb::peak_memory(state, [&] {
        kb::Lavf l(bytes, "flac");
        l.read_all();
    });
}
BENCHMARK_CAPTURE(BM_LavfFrames, hour8k, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LavfFrames, 5min, 1)->Unit(benchmark::kMillisecond);

void BM_LavfOpen(benchmark::State &state, int which) {
    const auto &bytes = file(which);
    if (kb::missing(state, bytes)) return;
    for (auto _ : state) {
        kb::Lavf l(bytes, "flac");
        // Keeps the compiler from treating the opened context as unused.
        benchmark::DoNotOptimize(l.fmt());
    }
}
BENCHMARK_CAPTURE(BM_LavfOpen, hour8k, 0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_LavfOpen, 5min, 1)->Unit(benchmark::kMicrosecond);

void BM_LavfSeek(benchmark::State &state, int which) {
    const auto &bytes = file(which);
    if (kb::missing(state, bytes)) return;
    // Opened once, outside the timed loop, like the handle in BM_KeloffSeek. Whatever libavformat
    // keeps between seeks therefore carries over from one iteration to the next.
    kb::Lavf l(bytes, "flac");
    if (!l.ok()) return state.SkipWithError("libavformat cannot open the file");
    const auto targets = kb::random_targets(kSeeks, duration_of(bytes));
    for (auto _ : state) {
        for (int64_t target : targets) {
            l.seek(0, l.to_stream_time(0, target));
            l.read_one(0);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kSeeks);
}
BENCHMARK_CAPTURE(BM_LavfSeek, hour8k, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LavfSeek, 5min, 1)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
