// MP4 stream by stream: 5min.mp4 of bench/make_inputs.sh (5 minutes of
// 320x240 H.264 at 25 fps with a key frame every 2 s, and AAC; or the path
// in KELOFF_BENCH_MP4, the hour file or a long .m4a): every frame of each
// stream in turn, and 200 spread seeks (to the key frame at or before, mode
// 0) each followed by one frame, on the video ("Seek") and the audio stream
// ("SeekAudio"), beside libavformat over the same bytes and the floor.
// bench/media.cpp reads the same family interleaved, as a player does.
// "Door" rows read hour.mp4 (or KELOFF_BENCH_DOOR_MP4) through keloff.h,
// interleaved, over a memory record (with the callbacks per frame) and
// over keloff_file_io by path (with the system's read calls per frame and
// the bytes read over the file's size, from /proc/self/io).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/harness.h"
#include "bench/support/lavf.h"
#include "keloff.h"
#include "keloff_mp4.h"

namespace {

const std::vector<uint8_t> &file_bytes() { return kb::input("5min.mp4", "KELOFF_BENCH_MP4"); }

constexpr int kSeeks = 200;

int64_t read_all(const keloff_io *io, std::vector<uint8_t> &buf) {
    smp4fd_info info;
    int32_t err;
    int64_t n = 0;
    void *file = smp4fd_create(io, nullptr, &info, &err);
    for (uint32_t t = 0; file && t < info.stream_count; ++t) {
        void *s = smp4fds_open(file, int32_t(t), &err);
        uint32_t size;
        int64_t time, end;
        while (s && smp4fds_get_frm(s, buf.data(), uint32_t(buf.size()), &size, &time, &end) == 0) ++n;
        smp4fds_close(s);
    }
    smp4fd_delete(file);
    return n;
}

void BM_KeloffFrames(benchmark::State &state) {
    const auto &bytes = file_bytes();
    if (kb::missing(state, bytes)) return;
    std::vector<uint8_t> buf(1 << 20);
    kb::CountIo io(bytes);
    int64_t n = 0;
    for (auto _ : state) {
        io.clear();
        n = read_all(io.io(), buf);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
    kb::io_per_frame(state, io, n);
    kb::peak_memory(state, [&] { read_all(io.io(), buf); });
}
BENCHMARK(BM_KeloffFrames)->Name("BM_KeloffFrames/5min")->Unit(benchmark::kMillisecond);

// The targets: spread over the duration in a scattered order.
uint64_t target_of(int i, uint64_t span) { return uint64_t((i * 7919) % kSeeks) * (span / kSeeks); }

void seeks(benchmark::State &state, int32_t stream) {
    const auto &bytes = file_bytes();
    if (kb::missing(state, bytes)) return;
    std::vector<uint8_t> buf(1 << 20);
    kb::CountIo io(bytes);
    smp4fd_info info;
    int32_t err;
    void *file = smp4fd_create(io.io(), nullptr, &info, &err);
    void *s = file && uint32_t(stream) < info.stream_count ? smp4fds_open(file, stream, &err) : nullptr;
    if (!s) {
        smp4fd_delete(file);
        return state.SkipWithError("no such stream");
    }
    const uint64_t span = info.duration ? info.duration : 2900000000ull;
    io.clear();
    for (auto _ : state) {
        for (int i = 0; i < kSeeks; ++i) {
            uint64_t t = target_of(i, span), reached = 0;
            smp4fds_seek(s, &t, &reached, 0);
            uint32_t size;
            int64_t time, end;
            smp4fds_get_frm(s, buf.data(), uint32_t(buf.size()), &size, &time, &end);
            benchmark::DoNotOptimize(reached);
        }
    }
    const double n = double(state.iterations()) * kSeeks;
    state.SetItemsProcessed(int64_t(n));
    state.counters["calls/seek"] = double(io.calls) / n;
    state.counters["bytes/seek"] = double(io.bytes) / n;
    smp4fds_close(s);
    smp4fd_delete(file);
}
void BM_KeloffSeek(benchmark::State &state) { seeks(state, 0); }
BENCHMARK(BM_KeloffSeek)->Name("BM_KeloffSeek/5min")->Unit(benchmark::kMicrosecond);
void BM_KeloffSeekAudio(benchmark::State &state) { seeks(state, 1); }
BENCHMARK(BM_KeloffSeekAudio)->Name("BM_KeloffSeekAudio/5min")->Unit(benchmark::kMicrosecond);

// ---- through the door -------------------------------------------------------------

const char *kDoorEnv = "KELOFF_BENCH_DOOR_MP4";

std::string door_path() {
    const char *o = std::getenv(kDoorEnv);
    return o && *o ? o : kb::bench_dir() + "/hour.mp4";
}

const std::vector<uint8_t> &door_bytes() { return kb::input("hour.mp4", kDoorEnv); }

// Every frame of every stream, interleaved as a player reads them, into a
// buffer of the largest frame size the streams report.
int64_t door_frames(keloff_file *f, std::vector<uint8_t> &buf) {
    keloff_info info;
    if (!f || keloff_get_info(f, &info) != KELOFF_OK) return 0;
    for (uint32_t i = 0; i < info.stream_count; ++i) {
        keloff_stream s;
        if (keloff_stream_info(f, i, &s) == KELOFF_OK && s.max_frame_size > buf.size()) buf.resize(s.max_frame_size);
    }
    return kb::interleaved(int(info.stream_count), [&](int i, int64_t *t) {
        keloff_frame fr;
        if (keloff_read(f, uint32_t(i), buf.data(), uint32_t(buf.size()), &fr) != KELOFF_OK) return false;
        *t = fr.time;
        return true;
    });
}

int64_t door_read_all(const keloff_io *io, std::vector<uint8_t> &buf) {
    int32_t err = 0;
    keloff_file *f = keloff_open_io(io, KELOFF_FORMAT_MP4, &err);
    const int64_t n = door_frames(f, buf);
    keloff_close(f);
    return n;
}

void BM_DoorFrames(benchmark::State &state) { kb::all_frames(state, door_bytes(), 1 << 16, door_read_all); }
BENCHMARK(BM_DoorFrames)->Name("BM_DoorFrames/hour")->Unit(benchmark::kMillisecond);

// The process's read system calls and bytes read so far ("syscr", "rchar").
bool process_reads(int64_t *calls, int64_t *bytes) {
    std::FILE *f = std::fopen("/proc/self/io", "r");
    if (!f) return false;
    char line[128];
    *calls = *bytes = -1;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "syscr:", 6) == 0) *calls = std::atoll(line + 6);
        if (std::strncmp(line, "rchar:", 6) == 0) *bytes = std::atoll(line + 6);
    }
    std::fclose(f);
    return *calls >= 0 && *bytes >= 0;
}

void BM_DoorFramesPath(benchmark::State &state) {
    const std::string path = door_path();
    const auto &bytes = door_bytes();
    if (kb::missing(state, bytes)) return;
    std::vector<uint8_t> buf(1 << 16);
    int64_t frames = 0, n = 0;
    for (auto _ : state) {
        int32_t err = 0;
        keloff_file *f = keloff_open(path.c_str(), &err);
        if (!f) return state.SkipWithError("cannot open");
        frames += n = door_frames(f, buf);
        keloff_close(f);
    }
    state.SetItemsProcessed(frames);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
    int64_t c0, b0, c1, b1;
    int32_t err = 0;
    if (n > 0 && process_reads(&c0, &b0)) {
        keloff_file *f = keloff_open(path.c_str(), &err);
        door_frames(f, buf);
        keloff_close(f);
        if (process_reads(&c1, &b1)) {
            state.counters["syscr/frame"] = double(c1 - c0) / double(n);
            state.counters["read/file"] = double(b1 - b0) / double(bytes.size());
        }
    }
}
BENCHMARK(BM_DoorFramesPath)->Name("BM_DoorFramesPath/hour")->Unit(benchmark::kMillisecond);

void BM_DoorFloor(benchmark::State &state) { kb::floor_read(state, door_bytes()); }
BENCHMARK(BM_DoorFloor)->Name("BM_Floor/hour")->Unit(benchmark::kMillisecond);

void BM_Floor(benchmark::State &state) { kb::floor_read(state, file_bytes()); }
BENCHMARK(BM_Floor)->Name("BM_Floor/5min")->Unit(benchmark::kMillisecond);

#ifdef KELOFF_HAVE_LIBAV
void BM_LavfFrames(benchmark::State &state) {
    const auto &bytes = file_bytes();
    if (kb::missing(state, bytes)) return;
    int64_t n = 0;
    for (auto _ : state) {
        kb::Lavf l(bytes, "mp4");
        n = l.read_all();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
    kb::peak_memory(state, [&] {
        kb::Lavf l(bytes, "mp4");
        l.read_all();
    });
}
BENCHMARK(BM_LavfFrames)->Name("BM_LavfFrames/5min")->Unit(benchmark::kMillisecond);

void lavf_seeks(benchmark::State &state, int stream) {
    const auto &bytes = file_bytes();
    if (kb::missing(state, bytes)) return;
    kb::Lavf l(bytes, "mp4");
    if (!l.ok()) return state.SkipWithError("open failed");
    if (stream >= int(l.fmt()->nb_streams)) return state.SkipWithError("no such stream");
    const uint64_t span = l.fmt()->duration > 0 ? uint64_t(l.fmt()->duration) * 10 : 2900000000ull;
    for (auto _ : state) {
        for (int i = 0; i < kSeeks; ++i) {
            l.seek(stream, l.to_stream_time(stream, int64_t(target_of(i, span))));
            l.read_one(stream);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kSeeks);
}
void BM_LavfSeek(benchmark::State &state) { lavf_seeks(state, 0); }
BENCHMARK(BM_LavfSeek)->Name("BM_LavfSeek/5min")->Unit(benchmark::kMicrosecond);
void BM_LavfSeekAudio(benchmark::State &state) { lavf_seeks(state, 1); }
BENCHMARK(BM_LavfSeekAudio)->Name("BM_LavfSeekAudio/5min")->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

BENCHMARK_MAIN();
