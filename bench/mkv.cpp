// Matroska: every frame of an hour-long file (bench/mkv_long.sh), and
// seeks across it, beside libavformat reading the same file when its
// development package was found.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "keloff_mkv.h"
#include "tests/support/memio.h"

#ifdef KELOFF_HAVE_LIBAV
extern "C" {
#include <libavformat/avformat.h>
}
#endif

namespace {

std::string path() {
    const char *p = std::getenv("KELOFF_BENCH_MKV");
    return p ? p : "/tmp/keloff_bench_long.mkv";
}

const std::vector<uint8_t> &file_bytes() {
    static std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b;
        if (FILE *f = std::fopen(path().c_str(), "rb")) {
            std::fseek(f, 0, SEEK_END);
            b.resize(size_t(std::ftell(f)));
            std::fseek(f, 0, SEEK_SET);
            if (std::fread(b.data(), 1, b.size(), f) != b.size()) b.clear();
            std::fclose(f);
        }
        return b;
    }();
    return bytes;
}

void BM_MkvAllFrames(benchmark::State &state) {
    const std::vector<uint8_t> &bytes = file_bytes();
    if (bytes.empty()) {
        state.SkipWithError("run bench/mkv_long.sh first");
        return;
    }
    std::vector<uint8_t> buf(1 << 20);
    int64_t frames = 0;
    for (auto _ : state) {
        kt::MemIo mem(bytes);
        smkvd_info info;
        int32_t err;
        void *h = smkvd_create(mem.io(), nullptr, &info, &err);
        for (uint32_t i = 0; h && i < info.track_count; ++i) {
            void *s = smkvds_open(h, int32_t(i), &err);
            uint32_t len;
            uint64_t t, e;
            while (s && smkvds_get_frm(s, buf.data(), uint32_t(buf.size()), &len, &t, &e) == 0) ++frames;
            smkvds_close(s);
        }
        smkvd_delete(h);
    }
    state.SetItemsProcessed(frames);
}
BENCHMARK(BM_MkvAllFrames)->Unit(benchmark::kMillisecond);

void BM_MkvSeek(benchmark::State &state) {
    const std::vector<uint8_t> &bytes = file_bytes();
    if (bytes.empty()) {
        state.SkipWithError("run bench/mkv_long.sh first");
        return;
    }
    kt::MemIo mem(bytes);
    smkvd_info info;
    int32_t err;
    void *h = smkvd_create(mem.io(), nullptr, &info, &err);
    void *s = smkvds_open(h, 0, &err);
    uint64_t k = 0;
    for (auto _ : state) {
        uint64_t t = (k++ * 7919 % 3600) * 10000000ull, out;
        smkvds_seek(s, &t, &out, 0);
        uint32_t len;
        uint64_t a, b;
        smkvds_get_frm(s, nullptr, 0, &len, &a, &b);
    }
    smkvds_close(s);
    smkvd_delete(h);
}
BENCHMARK(BM_MkvSeek);

#ifdef KELOFF_HAVE_LIBAV
void BM_AvformatAllFrames(benchmark::State &state) {
    if (file_bytes().empty()) {
        state.SkipWithError("run bench/mkv_long.sh first");
        return;
    }
    int64_t frames = 0;
    AVPacket *pkt = av_packet_alloc();
    for (auto _ : state) {
        AVFormatContext *fc = nullptr;
        if (avformat_open_input(&fc, path().c_str(), nullptr, nullptr) != 0) break;
        while (av_read_frame(fc, pkt) >= 0) {
            ++frames;
            av_packet_unref(pkt);
        }
        avformat_close_input(&fc);
    }
    av_packet_free(&pkt);
    state.SetItemsProcessed(frames);
}
BENCHMARK(BM_AvformatAllFrames)->Unit(benchmark::kMillisecond);

void BM_AvformatSeek(benchmark::State &state) {
    AVFormatContext *fc = nullptr;
    if (file_bytes().empty() || avformat_open_input(&fc, path().c_str(), nullptr, nullptr) != 0) {
        state.SkipWithError("no file");
        return;
    }
    AVPacket *pkt = av_packet_alloc();
    uint64_t k = 0;
    for (auto _ : state) {
        int64_t t = int64_t(k++ * 7919 % 3600) * AV_TIME_BASE;
        av_seek_frame(fc, -1, t, AVSEEK_FLAG_BACKWARD);
        if (av_read_frame(fc, pkt) >= 0) av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fc);
}
BENCHMARK(BM_AvformatSeek);
#endif

}  // namespace

BENCHMARK_MAIN();
