// FLAC delivery speed over a long file (the stereo fixture's frames
// repeated), beside merely reading its bytes through the memory record.
#include <benchmark/benchmark.h>

#include <vector>

#include "keloff_flac.h"
#include "tests/support/memio.h"

namespace {

// The fixture's header, then its frames repeated: frame numbers repeat too,
// which the demuxer does not mind (times follow the numbers).
std::vector<uint8_t> long_file() {
    std::vector<uint8_t> f = kt::read_data_file("flac/stereo_16bit.flac"), out;
    size_t first = 0;
    for (size_t i = 42; i + 1 < f.size(); ++i)
        if (f[i] == 0xFF && f[i + 1] == 0xF8) {
            first = i;
            break;
        }
    out.assign(f.begin(), f.begin() + long(first));
    for (int k = 0; k < 100; ++k) out.insert(out.end(), f.begin() + long(first), f.end());
    return out;
}

void BM_FlacFrames(benchmark::State &state) {
    std::vector<uint8_t> bytes = long_file(), buf(1 << 16);
    int64_t frames = 0;
    for (auto _ : state) {
        kt::MemIo mem(bytes);
        int64_t given = 10000000;
        sflacfd_info info;
        int32_t err;
        void *h = sflacfd_create(mem.io(), &given, &info, &err);
        uint32_t len;
        int64_t t, e;
        while (h && sflacfd_get_frm(h, buf.data(), uint32_t(buf.size()), &len, &t, &e) == 0) ++frames;
        sflacfd_delete(h);
    }
    state.SetItemsProcessed(frames);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_FlacFrames);

void BM_RawRead(benchmark::State &state) {
    std::vector<uint8_t> bytes = long_file(), buf(4096);
    for (auto _ : state) {
        kt::MemIo mem(bytes);
        keloff_fh fh = mem.io()->open(mem.io(), 0, 0);
        while (mem.io()->read(fh, buf.data(), 4096) > 0) {
        }
        mem.io()->close(fh);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_RawRead);

}  // namespace

BENCHMARK_MAIN();
