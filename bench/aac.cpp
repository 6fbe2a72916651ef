// AAC on its own: an hour of ADTS (hour.aac of bench/make_inputs.sh, or the
// path in KELOFF_AAC_BENCH): every frame after the exact-duration create (a
// full scan, "hour") and after a create that does not scan ("hour_noscan"),
// the exact-duration create alone (with its callbacks), random seeks each
// followed by one frame, beside libavformat over the same bytes and the
// floor; and ADIF blocks per second through the raw data block pre-parser
// (the hour's blocks).
#include <vector>

#include "bench/support/harness.h"
#include "bench/support/lavf.h"
#include "keloff_aac.h"

namespace {

const std::vector<uint8_t> &hour() { return kb::input("hour.aac", "KELOFF_AAC_BENCH"); }

// libavformat finds an ADTS position by reading from the start, so both
// sides make few seeks (the same targets).
constexpr int kSeeks = 20;

// The exact duration, as the library finds it: both sides seek to the same
// targets over it.
int64_t duration_of(const std::vector<uint8_t> &bytes) {
    kb::CountIo io(bytes);
    int64_t zero = 0;
    saacfd_info info;
    int32_t err;
    void *h = saacfd_create(io.io(), &zero, &info, &err);
    saacfd_delete(h);
    return h ? info.duration : 0;
}

int64_t read_all(const keloff_io *io, int64_t duration_mode, std::vector<uint8_t> &buf) {
    saacfd_info info;
    int32_t err;
    void *h = saacfd_create(io, &duration_mode, &info, &err);
    int64_t n = 0;
    uint32_t len;
    int64_t t, e;
    while (h && saacfd_get_frm(h, buf.data(), uint32_t(buf.size()), &len, &t, &e) == 0) ++n;
    saacfd_delete(h);
    return n;
}

void frames(benchmark::State &state, int64_t duration_mode) {
    const auto &bytes = hour();
    if (kb::missing(state, bytes)) return;
    std::vector<uint8_t> buf(8192);
    kb::CountIo io(bytes);
    int64_t n = 0;
    for (auto _ : state) {
        io.clear();
        n = read_all(io.io(), duration_mode, buf);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
    kb::io_per_frame(state, io, n);
    kb::peak_memory(state, [&] { read_all(io.io(), duration_mode, buf); });
}
void BM_KeloffFrames(benchmark::State &state, int64_t duration_mode) { frames(state, duration_mode); }
BENCHMARK_CAPTURE(BM_KeloffFrames, hour, int64_t(0))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_KeloffFrames, hour_noscan, int64_t(-2))->Unit(benchmark::kMillisecond);

void BM_KeloffOpen(benchmark::State &state) {
    const auto &bytes = hour();
    if (kb::missing(state, bytes)) return;
    kb::CountIo io(bytes);
    for (auto _ : state) {
        io.clear();
        int64_t zero = 0;
        saacfd_info info;
        int32_t err;
        void *h = saacfd_create(io.io(), &zero, &info, &err);
        if (!h) return state.SkipWithError("cannot open");
        saacfd_delete(h);
    }
    state.counters["calls"] = double(io.calls);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_KeloffOpen)->Name("BM_KeloffOpen/hour")->Unit(benchmark::kMillisecond);

void BM_KeloffSeek(benchmark::State &state) {
    const auto &bytes = hour();
    if (kb::missing(state, bytes)) return;
    kb::CountIo io(bytes);
    int64_t zero = 0;
    saacfd_info info;
    int32_t err;
    void *h = saacfd_create(io.io(), &zero, &info, &err);
    if (!h) return state.SkipWithError("cannot open");
    const auto targets = kb::random_targets(kSeeks, info.duration);
    std::vector<uint8_t> buf(8192);
    io.clear();
    for (auto _ : state) {
        for (int64_t target : targets) {
            int64_t reached, t, e;
            uint32_t len;
            saacfd_seek(h, &target, &reached);
            saacfd_get_frm(h, buf.data(), uint32_t(buf.size()), &len, &t, &e);
        }
    }
    const double seeks = double(state.iterations()) * kSeeks;
    state.counters["bytes/seek"] = double(io.bytes) / seeks;
    state.counters["calls/seek"] = double(io.calls) / seeks;
    state.SetItemsProcessed(int64_t(seeks));
    saacfd_delete(h);
}
BENCHMARK(BM_KeloffSeek)->Name("BM_KeloffSeek/hour")->Unit(benchmark::kMillisecond);

// The raw data blocks of the hour file (its ADTS payloads) through the pre-parser.
void BM_AdifBlocksPreparsed(benchmark::State &state) {
    const auto &bytes = hour();
    if (kb::missing(state, bytes)) return;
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

void BM_Floor(benchmark::State &state) { kb::floor_read(state, hour()); }
BENCHMARK(BM_Floor)->Name("BM_Floor/hour")->Unit(benchmark::kMillisecond);

#ifdef KELOFF_HAVE_LIBAV
void BM_LavfFrames(benchmark::State &state) {
    const auto &bytes = hour();
    if (kb::missing(state, bytes)) return;
    int64_t n = 0;
    for (auto _ : state) {
        kb::Lavf l(bytes, "aac");
        n = l.read_all();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
    kb::peak_memory(state, [&] {
        kb::Lavf l(bytes, "aac");
        l.read_all();
    });
}
BENCHMARK(BM_LavfFrames)->Name("BM_LavfFrames/hour")->Unit(benchmark::kMillisecond);

void BM_LavfOpen(benchmark::State &state) {
    const auto &bytes = hour();
    if (kb::missing(state, bytes)) return;
    for (auto _ : state) {
        kb::Lavf l(bytes, "aac");
        benchmark::DoNotOptimize(l.fmt());
    }
}
BENCHMARK(BM_LavfOpen)->Name("BM_LavfOpen/hour")->Unit(benchmark::kMillisecond);

void BM_LavfSeek(benchmark::State &state) {
    const auto &bytes = hour();
    if (kb::missing(state, bytes)) return;
    kb::Lavf l(bytes, "aac");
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
BENCHMARK(BM_LavfSeek)->Name("BM_LavfSeek/hour")->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
