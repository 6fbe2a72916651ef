// FLAC: an hour of 8 kHz mono (small frames) and five minutes of 44.1 kHz
// stereo (bench/make_aacflac.sh; $KELOFF_FLAC_BENCH_8K, $KELOFF_FLAC_BENCH_5MIN
// or /tmp/flac_hour_8k.flac, /tmp/flac_5min.flac): every frame, every frame
// with a size query before it, open, 1000 random seeks each followed by one
// frame, beside libavformat over the same bytes and a plain read of them.
#include <vector>

#include "bench/lean_io.h"
#include "keloff_flac.h"

namespace {

const std::vector<uint8_t> &file(int which) {
    return which == 0 ? bench::input("KELOFF_FLAC_BENCH_8K", "flac_hour_8k.flac")
                      : bench::input("KELOFF_FLAC_BENCH_5MIN", "flac_5min.flac");
}
#define NEED_FILE(bytes) \
    if ((bytes).empty()) return state.SkipWithError("no file: run bench/make_aacflac.sh")

void frames(benchmark::State &state, bool query) {
    const auto &bytes = file(int(state.range(0)));
    NEED_FILE(bytes);
    std::vector<uint8_t> buf(1 << 20);
    int64_t frames = 0;
    bench::LeanIo *last = nullptr;
    for (auto _ : state) {
        delete last;
        last = new bench::LeanIo(bytes);
        int64_t zero = 0;
        sflacfd_info info;
        int32_t err;
        void *h = sflacfd_create(last->io(), &zero, &info, &err);
        uint32_t len;
        int64_t t, e;
        while (h) {
            if (query && sflacfd_get_frm(h, nullptr, 0, &len, &t, &e) != 0) break;
            if (sflacfd_get_frm(h, buf.data(), uint32_t(buf.size()), &len, &t, &e) != 0) break;
            ++frames;
        }
        sflacfd_delete(h);
    }
    state.SetItemsProcessed(frames);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
    bench::per_frame(state, *last, frames / int64_t(state.iterations()));
    delete last;
}
void BM_FlacFrames(benchmark::State &state) { frames(state, false); }
BENCHMARK(BM_FlacFrames)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
void BM_FlacQueryAndFrames(benchmark::State &state) { frames(state, true); }
BENCHMARK(BM_FlacQueryAndFrames)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_FlacOpen(benchmark::State &state) {
    const auto &bytes = file(int(state.range(0)));
    NEED_FILE(bytes);
    for (auto _ : state) {
        bench::LeanIo io(bytes);
        int64_t zero = 0;
        sflacfd_info info;
        int32_t err;
        void *h = sflacfd_create(io.io(), &zero, &info, &err);
        if (!h) return state.SkipWithError("cannot open");
        sflacfd_delete(h);
    }
}
BENCHMARK(BM_FlacOpen)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_FlacSeeks(benchmark::State &state) {
    const auto &bytes = file(int(state.range(0)));
    NEED_FILE(bytes);
    bench::LeanIo io(bytes);
    int64_t zero = 0;
    sflacfd_info info;
    int32_t err;
    void *h = sflacfd_create(io.io(), &zero, &info, &err);
    if (!h) return state.SkipWithError("cannot open");
    const auto targets = bench::seek_targets(info.duration, 1000);
    std::vector<uint8_t> buf(1 << 20);
    io.read_bytes = 0;
    for (auto _ : state) {
        for (int64_t target : targets) {
            int64_t reached, t, e;
            uint32_t len;
            sflacfd_seek(h, &target, &reached);
            sflacfd_get_frm(h, buf.data(), uint32_t(buf.size()), &len, &t, &e);
        }
    }
    state.counters["bytes/seek"] = double(io.read_bytes) / double(state.iterations() * 1000);
    state.SetItemsProcessed(int64_t(state.iterations()) * 1000);
    sflacfd_delete(h);
}
BENCHMARK(BM_FlacSeeks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_FlacRawRead(benchmark::State &state) {
    NEED_FILE(file(int(state.range(0))));
    bench::raw_read(state, file(int(state.range(0))));
}
BENCHMARK(BM_FlacRawRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

#ifdef KELOFF_HAVE_LIBAV
void BM_LavfFlacFrames(benchmark::State &state) {
    NEED_FILE(file(int(state.range(0))));
    bench::lavf_frames(state, file(int(state.range(0))), "flac");
}
BENCHMARK(BM_LavfFlacFrames)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
void BM_LavfFlacOpen(benchmark::State &state) {
    NEED_FILE(file(int(state.range(0))));
    bench::lavf_open(state, file(int(state.range(0))), "flac");
}
BENCHMARK(BM_LavfFlacOpen)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
void BM_LavfFlacSeeks(benchmark::State &state) {
    NEED_FILE(file(int(state.range(0))));
    bench::lavf_seeks(state, file(int(state.range(0))), "flac", 1000);
}
BENCHMARK(BM_LavfFlacSeeks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
