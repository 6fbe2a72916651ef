// AAC: an hour of ADTS (bench/make_aacflac.sh; $KELOFF_AAC_BENCH or
// /tmp/aac_hour.aac): every frame, create with the exact duration (one scan
// of the file), 1000 random seeks each followed by one frame, beside
// libavformat over the same bytes and a plain read of them; and ADIF blocks
// per second through the raw data block pre-parser (the hour's blocks).
#include <vector>

#include "bench/lean_io.h"
#include "keloff_aac.h"

namespace {

const std::vector<uint8_t> &hour() { return bench::input("KELOFF_AAC_BENCH", "aac_hour.aac"); }
#define NEED_FILE(bytes) \
    if ((bytes).empty()) return state.SkipWithError("no file: run bench/make_aacflac.sh")

void frames(benchmark::State &state, int64_t duration_mode) {
    const auto &bytes = hour();
    NEED_FILE(bytes);
    std::vector<uint8_t> buf(8192);
    int64_t frames = 0;
    bench::LeanIo *last = nullptr;
    for (auto _ : state) {
        delete last;
        last = new bench::LeanIo(bytes);
        saacfd_info info;
        int32_t err;
        void *h = saacfd_create(last->io(), &duration_mode, &info, &err);
        uint32_t len;
        int64_t t, e;
        while (h && saacfd_get_frm(h, buf.data(), uint32_t(buf.size()), &len, &t, &e) == 0) ++frames;
        saacfd_delete(h);
    }
    state.SetItemsProcessed(frames);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
    bench::per_frame(state, *last, frames / int64_t(state.iterations()));
    delete last;
}
void BM_AacFrames(benchmark::State &state) { frames(state, -2); }
BENCHMARK(BM_AacFrames)->Unit(benchmark::kMillisecond);
void BM_AacOpenAndFrames(benchmark::State &state) { frames(state, 0); }
BENCHMARK(BM_AacOpenAndFrames)->Unit(benchmark::kMillisecond);

void BM_AacOpenExactDuration(benchmark::State &state) {
    const auto &bytes = hour();
    NEED_FILE(bytes);
    int64_t calls = 0;
    for (auto _ : state) {
        bench::LeanIo io(bytes);
        int64_t zero = 0;
        saacfd_info info;
        int32_t err;
        void *h = saacfd_create(io.io(), &zero, &info, &err);
        if (!h) return state.SkipWithError("cannot open");
        saacfd_delete(h);
        calls = io.calls;
    }
    state.counters["calls"] = double(calls);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_AacOpenExactDuration)->Unit(benchmark::kMillisecond);

void BM_AacSeeks(benchmark::State &state) {
    const auto &bytes = hour();
    NEED_FILE(bytes);
    bench::LeanIo io(bytes);
    int64_t zero = 0;
    saacfd_info info;
    int32_t err;
    void *h = saacfd_create(io.io(), &zero, &info, &err);
    if (!h) return state.SkipWithError("cannot open");
    const auto targets = bench::seek_targets(info.duration, 1000);
    std::vector<uint8_t> buf(8192);
    io.read_bytes = 0;
    for (auto _ : state) {
        for (int64_t target : targets) {
            int64_t reached, t, e;
            uint32_t len;
            saacfd_seek(h, &target, &reached);
            saacfd_get_frm(h, buf.data(), uint32_t(buf.size()), &len, &t, &e);
        }
    }
    state.counters["bytes/seek"] = double(io.read_bytes) / double(state.iterations() * 1000);
    state.SetItemsProcessed(int64_t(state.iterations()) * 1000);
    saacfd_delete(h);
}
BENCHMARK(BM_AacSeeks)->Unit(benchmark::kMillisecond);

// The raw data blocks of the hour file (its ADTS payloads) through the pre-parser.
void BM_AdifBlocksPreparsed(benchmark::State &state) {
    const auto &bytes = hour();
    NEED_FILE(bytes);
    struct Block {
        size_t at;
        uint32_t size;
    };
    std::vector<Block> blocks;
    for (size_t at = 0; at + 7 <= bytes.size() && blocks.size() < 20000;) {
        uint32_t l = uint32_t((bytes[at + 3] & 3) << 11 | bytes[at + 4] << 3 | bytes[at + 5] >> 5);
        if (bytes[at] != 0xFF || l < 7) break;
        uint32_t header = (bytes[at + 1] & 1) ? 7 : 9;
        blocks.push_back({at + header, l - header});
        at += l;
    }
    int64_t n = 0;
    for (auto _ : state) {
        for (const Block &b : blocks) {
            saacfd_saacd_input in{bytes.data() + b.at, b.size};
            uint32_t len, ch;
            if (saacfd_saacd_pre(44100, &in, &len, &ch) == 0) ++n;
        }
    }
    state.SetItemsProcessed(n);
}
BENCHMARK(BM_AdifBlocksPreparsed)->Unit(benchmark::kMillisecond);

void BM_AacRawRead(benchmark::State &state) {
    NEED_FILE(hour());
    bench::raw_read(state, hour());
}
BENCHMARK(BM_AacRawRead)->Unit(benchmark::kMillisecond);

#ifdef KELOFF_HAVE_LIBAV
void BM_LavfAacFrames(benchmark::State &state) {
    NEED_FILE(hour());
    bench::lavf_frames(state, hour(), "aac");
}
BENCHMARK(BM_LavfAacFrames)->Unit(benchmark::kMillisecond);
void BM_LavfAacOpen(benchmark::State &state) {
    NEED_FILE(hour());
    bench::lavf_open(state, hour(), "aac");
}
BENCHMARK(BM_LavfAacOpen)->Unit(benchmark::kMillisecond);
void BM_LavfAacSeeks(benchmark::State &state) {
    NEED_FILE(hour());
    // libavformat finds an ADTS position by reading from the start: a few
    // seeks show the cost per seek.
    bench::lavf_seeks(state, hour(), "aac", 10);
}
BENCHMARK(BM_LavfAacSeeks)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
