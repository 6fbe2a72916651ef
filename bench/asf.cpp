// ASF: every frame of every stream of an hour-long file, open only, and
// seeks, beside libavformat over the same bytes in memory and the floor. The
// file is hour.asf from bench/make_inputs.sh (or the path in
// KELOFF_ASF_BENCH).
#include <vector>

#include "bench/support/harness.h"
#include "bench/support/lavf.h"
#include "keloff_asf.h"

namespace {

// Measures one in-memory ASF file with Google Benchmark, through the Keloff reader and through
// libavformat. The cases take their bytes from hour_file(). Frame and open cases open the file
// again in each pass, while seek cases open it once before the timed loop, so only seeking and
// reading are timed there. Both seek cases get their positions from seek_target, which keeps the
// two sides' work comparable.
const std::vector<uint8_t> &hour_file() { return kb::input("hour.asf", "KELOFF_ASF_BENCH"); }

constexpr int kSeeks = 200;

// Target i of kSeeks evenly spaced ones, in 100 ns units. For an hour, 36000000000 / 200 is a step
// of 18 s, so i = 1 gives 183333333 (18.33 s) and i = 199 gives 3582.33 s. The added third of a
// second keeps target 0 off the very start. Targets stay inside the file only while the step is
// longer than that offset, so for durations above about 67 s.
int64_t seek_target(int i, int64_t duration) { return duration / kSeeks * i + 3333333; }

// Every frame of each stream in turn; the number of frames.
int64_t read_all(const keloff_io *io, std::vector<uint8_t> &buf) {
    int64_t frames = 0;
    swmfd_info info;
    int32_t err;
    void *f = swmfd_create(io, nullptr, &info, &err);
    // f is tested first, so info is not read after a failed create. A stream that does not open
    // adds no frames and the loop goes on to the next.
    for (uint32_t i = 0; f && i < info.stream_count; ++i) {
        void *s = swmfds_open(f, i, &err);
        uint32_t len;
        int64_t t, e;
        while (s && swmfds_get_frm(s, buf.data(), uint32_t(buf.size()), &len, &t, &e, nullptr) == 0) ++frames;
        swmfds_close(s);
    }
    swmfd_delete(f);
    return frames;
}

void BM_KeloffFrames(benchmark::State &state) { kb::all_frames(state, hour_file(), 1 << 20, read_all); }
BENCHMARK(BM_KeloffFrames)->Unit(benchmark::kMillisecond);

void BM_KeloffOpen(benchmark::State &state) {
    const auto &bytes = hour_file();
    if (kb::missing(state, bytes)) return;
    kt::MemIo mem(bytes);
    for (auto _ : state) {
        swmfd_info info;
        int32_t err;
        swmfd_delete(swmfd_create(mem.io(), nullptr, &info, &err));
        mem.clear_log();
    }
}
BENCHMARK(BM_KeloffOpen)->Unit(benchmark::kMicrosecond);

void BM_KeloffSeek(benchmark::State &state) {
    const auto &bytes = hour_file();
    if (kb::missing(state, bytes)) return;
    kt::MemIo mem(bytes);
    swmfd_info info;
    int32_t err;
    void *f = swmfd_create(mem.io(), nullptr, &info, &err);
    void *s = f ? swmfds_open(f, 0, &err) : nullptr;
    if (!s) return state.SkipWithError("cannot open");
    std::vector<uint8_t> buf(1 << 20);
    for (auto _ : state) {
        // Clearing at the start of each pass leaves only the last pass in the log, which is why
        // bytes/seek below divides by kSeeks alone and not by the iterations as well.
        mem.clear_log();
        for (int i = 0; i < kSeeks; ++i) {
            int64_t target = seek_target(i, info.duration), reached;
            uint32_t len;
            swmfds_seek(s, &target, &reached, 0);
            swmfds_get_frm(s, buf.data(), uint32_t(buf.size()), &len, nullptr, nullptr, nullptr);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kSeeks);
    state.counters["bytes/seek"] = double(mem.bytes_read()) / kSeeks;
    swmfds_close(s);
    swmfd_delete(f);
}
BENCHMARK(BM_KeloffSeek)->Unit(benchmark::kMillisecond);

#ifdef KELOFF_HAVE_LIBAV
void BM_LavfFrames(benchmark::State &state) {
    const auto &bytes = hour_file();
    if (kb::missing(state, bytes)) return;
    int64_t frames = 0;
    for (auto _ : state) {
        kb::Lavf l(bytes, "asf");
        // Summed over all iterations, so the total goes to SetItemsProcessed without multiplying.
        frames += l.read_all();
    }
    state.SetItemsProcessed(frames);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
    kb::peak_memory(state, [&] { kb::Lavf(bytes, "asf").read_all(); });
}
BENCHMARK(BM_LavfFrames)->Unit(benchmark::kMillisecond);

void BM_LavfOpen(benchmark::State &state) {
    const auto &bytes = hour_file();
    if (kb::missing(state, bytes)) return;
    for (auto _ : state) kb::Lavf l(bytes, "asf");
}
BENCHMARK(BM_LavfOpen)->Unit(benchmark::kMicrosecond);

void BM_LavfSeek(benchmark::State &state) {
    const auto &bytes = hour_file();
    if (kb::missing(state, bytes)) return;
    kb::Lavf l(bytes, "asf");
    if (!l.ok()) return state.SkipWithError("cannot open");
    // seek_target adds its offset in 100 ns units, so the duration must be in them too: 3600000000
    // us becomes 36000000000.
    int64_t duration = l.fmt()->duration * 10;  // AV_TIME_BASE (us) -> 100 ns
    for (auto _ : state) {
        for (int i = 0; i < kSeeks; ++i) {
            l.seek(0, l.to_stream_time(0, seek_target(i, duration)));
            l.read_one(0);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kSeeks);
}
BENCHMARK(BM_LavfSeek)->Unit(benchmark::kMillisecond);
#endif

void BM_Floor(benchmark::State &state) { kb::floor_read(state, hour_file()); }
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
