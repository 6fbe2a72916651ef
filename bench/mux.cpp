// Muxer throughput: frames of a long synthetic stream written through an
// I/O record that only counts, beside the raw copy of the same bytes; and
// the hour file's frames put as `keloff remux` puts them, into that record
// and into a file, beside writing the same bytes (the floor of the writes).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/support/harness.h"
#include "keloff.h"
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

// The hour file's video and audio frames as the door delivers them (H.264
// in start-code form), in the order remux puts them (by time), read once.
struct Hour {
    struct Frame {
        uint32_t track, size;
        size_t at;
        uint64_t time;
        int32_t key;
        int64_t cto;
    };
    std::vector<uint8_t> bytes, sps, pps, asc;
    std::vector<Frame> frames;
    uint32_t sample_rate = 0;
    uint64_t media = 0;
};

const Hour &hour() {
    static const Hour h = [] {
        Hour h;
        const std::string path = kb::bench_dir() + "/hour.mp4";
        keloff_io io;
        keloff_file_io(&io, path.c_str());
        keloff_open_status st;
        keloff_file *f = keloff_open_ex(&io, KELOFF_FORMAT_UNKNOWN, "mp4", nullptr, &st);
        if (!f) return h;
        keloff_stream v, a;
        if (keloff_stream_info(f, 0, &v) != KELOFF_OK || keloff_stream_info(f, 1, &a) != KELOFF_OK ||
            v.codec != KELOFF_CODEC_H264 || a.codec != KELOFF_CODEC_AAC) {
            keloff_close(f);
            return h;
        }
        // The configuration's two units (SPS, PPS), each with its start code.
        std::vector<size_t> at;
        for (size_t i = 0; i + 4 <= v.config_size; ++i)
            if (!v.config[i] && !v.config[i + 1] && !v.config[i + 2] && v.config[i + 3] == 1) at.push_back(i);
        if (at.size() != 2) {
            keloff_close(f);
            return h;
        }
        h.sps.assign(v.config + at[0], v.config + at[1]);
        h.pps.assign(v.config + at[1], v.config + v.config_size);
        h.asc.assign(a.config, a.config + a.config_size);
        h.sample_rate = a.sample_rate;
        std::vector<uint8_t> buf(1 << 22);
        keloff_frame next[2];
        bool more[2];
        std::vector<uint8_t> pending[2];
        auto read = [&](uint32_t s) {
            more[s] = keloff_read(f, s, buf.data(), uint32_t(buf.size()), &next[s]) == KELOFF_OK;
            if (more[s]) pending[s].assign(buf.data(), buf.data() + next[s].size);
        };
        read(0), read(1);
        for (;;) {
            int s = !more[0] ? (more[1] ? 1 : -1) : !more[1] ? 0 : next[1].time < next[0].time ? 1 : 0;
            if (s < 0) break;
            const keloff_frame &fr = next[s];
            h.frames.push_back({uint32_t(s), fr.size, h.bytes.size(), uint64_t(fr.time),
                                (fr.flags & KELOFF_FRAME_KEY) ? 1 : 0, (fr.flags & KELOFF_FRAME_PTS) ? fr.pts - fr.time : 0});
            h.bytes.insert(h.bytes.end(), pending[s].begin(), pending[s].end());
            read(uint32_t(s));
        }
        h.media = h.bytes.size();
        keloff_close(f);
        return h;
    }();
    return h;
}

// One remux's muxer work over the hour's frames: the two tracks as the tool
// opens them, 512 KiB chunks, each frame copied into the place
// smp4fms_frm_buffer gives (the door's copy) and put there.
void mux_hour(const Hour &h, const keloff_io *io) {
    int32_t err;
    void *m = smp4fm_create(io, nullptr, &err);
    smp4fm_desc v{};
    v.media_type = 104;
    v.profile = h.sps[5];
    v.level = h.sps[7];
    v.chunk_capacity = 8 << 20;
    v.width = 64;
    v.height = 48;
    v.depth = 24;
    v.frame_rate = 25;
    v.sps_count = v.pps_count = 1;
    v.sps[0] = h.sps.data(), v.sps_len[0] = uint32_t(h.sps.size());
    v.pps[0] = h.pps.data(), v.pps_len[0] = uint32_t(h.pps.size());
    smp4fm_desc a{};
    a.media_type = 306;
    a.profile = 102;
    a.chunk_capacity = 1 << 20;
    a.width = h.sample_rate;
    a.height = 16;
    a.depth = 1;
    a.config = h.asc.data();
    a.config_len = uint32_t(h.asc.size());
    void *t[2] = {smp4fms_open(m, &v), smp4fms_open(m, &a)};
    for (void *track : t) smp4fms_set_chunk_size(track, 512 * 1024);
    for (const Hour::Frame &f : h.frames) {
        uint8_t *at;
        uint32_t room;
        if (smp4fms_frm_buffer(t[f.track], f.size, &at, &room) != 0) break;
        std::memcpy(at, h.bytes.data() + f.at, f.size);
        if (smp4fms_put_frm_cto(t[f.track], at, f.size, &f.time, f.key, f.cto) != 0) break;
    }
    smp4fm_finish(m);
    smp4fm_delete(m);
}

// A file of its own for the runs that write, removed at the end.
struct Scratch {
    std::string dir, path;
    Scratch() {
        char tmpl[] = "/tmp/keloff-bench-mux-XXXXXX";
        if (mkdtemp(tmpl)) dir = tmpl, path = dir + "/out.mp4";
    }
    ~Scratch() {
        if (dir.empty()) return;
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
};

bool no_hour(benchmark::State &state, const Hour &h) {
    if (!h.frames.empty()) return false;
    state.SkipWithError(("no H.264+AAC hour.mp4 in " + kb::bench_dir() + ": run bench/make_inputs.sh").c_str());
    return true;
}

void hour_counters(benchmark::State &state, const Hour &h) {
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(h.media));
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(h.frames.size()));
}

// The muxer alone: nothing leaves the process.
void BM_MuxHourToCounter(benchmark::State &state) {
    const Hour &h = hour();
    if (no_hour(state, h)) return;
    for (auto _ : state) {
        Counter c;
        mux_hour(h, &c.io);
        benchmark::DoNotOptimize(c.pos);
    }
    hour_counters(state, h);
}
BENCHMARK(BM_MuxHourToCounter)->Unit(benchmark::kMillisecond);

// The same into a file through keloff_file_io (the page cache; the file is
// removed between runs, untimed).
void BM_MuxHourToFile(benchmark::State &state) {
    const Hour &h = hour();
    if (no_hour(state, h)) return;
    Scratch s;
    keloff_io io;
    keloff_file_io(&io, s.path.c_str());
    for (auto _ : state) {
        mux_hour(h, &io);
        state.PauseTiming();
        unlink(s.path.c_str());
        state.ResumeTiming();
    }
    hour_counters(state, h);
}
BENCHMARK(BM_MuxHourToFile)->Unit(benchmark::kMillisecond);

// The floor of the writes: the same bytes written to a new file in 512 KiB
// writes, from a buffer the size of a chunk.
void BM_WriteHourBytes(benchmark::State &state) {
    const Hour &h = hour();
    if (no_hour(state, h)) return;
    Scratch s;
    std::vector<uint8_t> chunk(512 * 1024);
    for (auto _ : state) {
        int fd = open(s.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        for (size_t at = 0; fd >= 0 && at < h.bytes.size(); at += chunk.size()) {
            const size_t n = h.bytes.size() - at < chunk.size() ? h.bytes.size() - at : chunk.size();
            std::memcpy(chunk.data(), h.bytes.data() + at, n);
            if (write(fd, chunk.data(), n) != ssize_t(n)) break;
        }
        if (fd >= 0) close(fd);
        state.PauseTiming();
        unlink(s.path.c_str());
        state.ResumeTiming();
    }
    hour_counters(state, h);
}
BENCHMARK(BM_WriteHourBytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
