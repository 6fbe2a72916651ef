// Matroska: every frame of an hour-long file (hour.mkv from
// bench/make_inputs.sh, or the path in KELOFF_BENCH_MKV), open only, and
// seeks across it, beside libavformat reading the same file and the floor.
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/support/harness.h"
#include "bench/support/lavf.h"
#include "keloff_mkv.h"

namespace {

// The keloff benchmarks read these bytes from memory, while the libavformat ones use them only to
// check that the file is there and then open path(), so both functions must name the same file. On
// the keloff side a file handle comes first, then a stream handle per track, and they are released
// in the reverse order. Both seek benchmarks walk the same scattered seconds of an hour, which
// keeps their figures comparable.
const std::vector<uint8_t> &file_bytes() { return kb::input("hour.mkv", "KELOFF_BENCH_MKV"); }

// libavformat reads the file itself, by path.
std::string path() {
    const char *p = std::getenv("KELOFF_BENCH_MKV");
    // A variable that is set but empty counts as unset.
    return p && *p ? p : kb::bench_dir() + "/hour.mkv";
}

// Reads track after track, not interleaved. If the file does not open, the loop is skipped and the
// result is 0.
int64_t read_all(const keloff_io *io, std::vector<uint8_t> &buf) {
    int64_t frames = 0;
    smkvd_info info;
    int32_t err;
    void *h = smkvd_create(io, nullptr, &info, &err);
    for (uint32_t i = 0; h && i < info.track_count; ++i) {
        void *s = smkvds_open(h, int32_t(i), &err);
        uint32_t len;
        uint64_t t, e;
        while (s && smkvds_get_frm(s, buf.data(), uint32_t(buf.size()), &len, &t, &e) == 0) ++frames;
        smkvds_close(s);
    }
    smkvd_delete(h);
    return frames;
}

void BM_KeloffFrames(benchmark::State &state) { kb::all_frames(state, file_bytes(), 1 << 20, read_all); }
BENCHMARK(BM_KeloffFrames)->Unit(benchmark::kMillisecond);

void BM_KeloffOpen(benchmark::State &state) {
    const std::vector<uint8_t> &bytes = file_bytes();
    if (kb::missing(state, bytes)) return;
    kt::MemIo mem(bytes);
    for (auto _ : state) {
        smkvd_info info;
        int32_t err;
        smkvd_delete(smkvd_create(mem.io(), nullptr, &info, &err));
        // Keeps the record's log from piling up over the iterations.
        mem.clear_log();
    }
}
BENCHMARK(BM_KeloffOpen)->Unit(benchmark::kMicrosecond);

// One seek to a scattered time and one frame per iteration, on track 0.
void BM_KeloffSeek(benchmark::State &state) {
    const std::vector<uint8_t> &bytes = file_bytes();
    if (kb::missing(state, bytes)) return;
    kt::MemIo mem(bytes);
    smkvd_info info;
    int32_t err;
    void *h = smkvd_create(mem.io(), nullptr, &info, &err);
    void *s = h ? smkvds_open(h, 0, &err) : nullptr;
    if (!s) return state.SkipWithError("cannot open");
    // Drops what opening read, so bytes/seek covers the loop alone.
    mem.clear_log();
    uint64_t k = 0;
    for (auto _ : state) {
        // 7919 and 3600 share no factor, so 3,600 iterations hit each second of the hour once: 0,
        // 719, 1438 and so on. A second is 10,000,000 units, so 719 becomes 7,190,000,000.
        uint64_t t = (k++ * 7919 % 3600) * 10000000ull, out;
        smkvds_seek(s, &t, &out, 0);
        uint32_t len;
        uint64_t a, b;
        // With no buffer and a capacity of 0, no frame data is copied out to the caller.
        smkvds_get_frm(s, nullptr, 0, &len, &a, &b);
    }
    state.counters["bytes/seek"] = double(mem.bytes_read()) / double(state.iterations());
    smkvds_close(s);
    smkvd_delete(h);
}
BENCHMARK(BM_KeloffSeek);

#ifdef KELOFF_HAVE_LIBAV
void BM_LavfFrames(benchmark::State &state) {
    if (kb::missing(state, file_bytes())) return;
    int64_t frames = 0;
    for (auto _ : state) {
        kb::Lavf l(path());
        if (!l.ok()) return state.SkipWithError("libavformat cannot open it");
        frames += l.read_all();
    }
    state.SetItemsProcessed(frames);
    // A separate pass after the timed loop, so measuring memory does not affect the times.
    kb::peak_memory(state, [&] { kb::Lavf(path()).read_all(); });
}
BENCHMARK(BM_LavfFrames)->Unit(benchmark::kMillisecond);

void BM_LavfOpen(benchmark::State &state) {
    if (kb::missing(state, file_bytes())) return;
    for (auto _ : state) kb::Lavf l(path());
}
BENCHMARK(BM_LavfOpen)->Unit(benchmark::kMicrosecond);

void BM_LavfSeek(benchmark::State &state) {
    if (kb::missing(state, file_bytes())) return;
    kb::Lavf l(path());
    if (!l.ok()) return state.SkipWithError("no file");
    uint64_t k = 0;
    for (auto _ : state) {
        // The same seconds as BM_KeloffSeek, in AV_TIME_BASE units because stream -1 names no
        // stream with a time base of its own.
        l.seek(-1, int64_t(k++ * 7919 % 3600) * AV_TIME_BASE);
        l.read_one(-1);
    }
}
BENCHMARK(BM_LavfSeek);
#endif

void BM_Floor(benchmark::State &state) { kb::floor_read(state, file_bytes()); }
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
