// Muxer throughput: frames of a long synthetic stream written through an
// I/O record that only counts, beside the raw copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "keloff_mp4mux.h"

namespace {

struct Counter {
    keloff_io io{};
    uint64_t pos = 0;
    Counter() {
        io.user9 = reinterpret_cast<uintptr_t>(this);
        io.open = [](const keloff_io *r, int32_t, uintptr_t) { return keloff_fh(r->user9); };
        io.close = [](keloff_fh) {};
        io.write = [](keloff_fh fh, const void *, int32_t n) {
            reinterpret_cast<Counter *>(fh)->pos += uint64_t(n);
            return n;
        };
        io.getpos = [](keloff_fh fh, int64_t *p) {
            *p = int64_t(reinterpret_cast<Counter *>(fh)->pos);
            return 0;
        };
        io.setpos = [](keloff_fh fh, const int64_t *p) {
            reinterpret_cast<Counter *>(fh)->pos = uint64_t(*p);
            return 0;
        };
    }
};

constexpr int kFrames = 20000;
constexpr uint32_t kFrame = 2000;

void BM_MuxAudioFrames(benchmark::State &state) {
    std::vector<uint8_t> frame(kFrame, 0x11);
    const uint8_t asc[2] = {0x12, 0x10};
    for (auto _ : state) {
        Counter c;
        int32_t err;
        void *m = smp4fm_create(&c.io, nullptr, &err);
        smp4fm_desc d{};
        d.media_type = 306;
        d.profile = 102;
        d.chunk_capacity = 256 * 1024;
        d.width = 48000;
        d.height = 16;
        d.depth = 2;
        d.config = asc;
        d.config_len = 2;
        void *t = smp4fms_open(m, &d);
        for (int i = 0; i < kFrames; ++i) {
            uint64_t time = uint64_t(i) * 213333;
            smp4fms_put_frm(t, frame.data(), kFrame, &time, 1);
        }
        smp4fm_delete(m);
        benchmark::DoNotOptimize(c.pos);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFrames * kFrame);
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}
BENCHMARK(BM_MuxAudioFrames);

// H.264 frames as a demuxer hands them on (start codes, which the muxer
// turns into lengths): a frame of two units, bytes that hold 01s and zero
// pairs but no start code inside a unit, the sizes of a small video's.
void BM_MuxVideoFrames(benchmark::State &state) {
    const uint32_t size = uint32_t(state.range(0));
    std::vector<uint8_t> frame(size);
    uint32_t x = 12345;
    for (auto &b : frame) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
    for (uint32_t i = 4; i + 2 < size; i += 97) frame[i] = frame[i + 1] = 0;  // zero pairs, emulation-safe
    const uint8_t sc[4] = {0, 0, 0, 1};
    std::memcpy(frame.data(), sc, 4);
    frame[4] = 0x65;
    std::memcpy(frame.data() + size / 2, sc, 4);
    frame[size / 2 + 4] = 0x65;
    const uint8_t sps[] = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x0A, 0xAC, 0xD9, 0x41, 0x00};
    const uint8_t pps[] = {0, 0, 0, 1, 0x68, 0xEB, 0xE3, 0xCB};
    for (auto _ : state) {
        Counter c;
        int32_t err;
        void *m = smp4fm_create(&c.io, nullptr, &err);
        smp4fm_desc d{};
        d.media_type = 104;
        d.profile = 100;
        d.level = 10;
        d.width = 64;
        d.height = 48;
        d.depth = 24;
        d.frame_rate = 25;
        d.chunk_capacity = 8 << 20;
        d.sps_count = d.pps_count = 1;
        d.sps[0] = sps, d.sps_len[0] = sizeof sps;
        d.pps[0] = pps, d.pps_len[0] = sizeof pps;
        void *t = smp4fms_open(m, &d);
        for (int i = 0; i < kFrames; ++i) {
            uint64_t time = uint64_t(i) * 400000;
            smp4fms_put_frm_cto(t, frame.data(), size, &time, i % 250 == 0, i % 3 ? 400000 : 0);
        }
        smp4fm_delete(m);
        benchmark::DoNotOptimize(c.pos);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFrames * size);
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}
BENCHMARK(BM_MuxVideoFrames)->Arg(300)->Arg(20000);

// The same bytes copied into a chunk-sized buffer and "written": the floor.
void BM_RawCopy(benchmark::State &state) {
    std::vector<uint8_t> frame(kFrame, 0x11), chunk(256 * 1024);
    for (auto _ : state) {
        size_t used = 0;
        uint64_t written = 0;
        for (int i = 0; i < kFrames; ++i) {
            if (used + kFrame > chunk.size()) written += used, used = 0;
            std::memcpy(chunk.data() + used, frame.data(), kFrame);
            used += kFrame;
        }
        benchmark::DoNotOptimize(written += used);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFrames * kFrame);
}
BENCHMARK(BM_RawCopy);

}  // namespace

BENCHMARK_MAIN();
