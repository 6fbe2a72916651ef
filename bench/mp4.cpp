// MP4 reading and seeking, beside libavformat (where installed) over the
// same bytes in memory.
// The file (5 minutes of 320x240 H.264 at 25 fps with a key frame every
// 2 s, and AAC) is made once with ffmpeg into the build folder.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef KELOFF_HAVE_LIBAV
extern "C" {
#include <libavformat/avformat.h>
}
#endif

#include "keloff_mp4.h"
#include "tests/support/memio.h"

namespace {

const std::vector<uint8_t> &file_bytes() {
    static std::vector<uint8_t> bytes = [] {
        // KELOFF_BENCH_MP4 names another input (the hour file, a long .m4a).
        const char *given = std::getenv("KELOFF_BENCH_MP4");
        const std::string path = given ? given : std::string(KELOFF_BENCH_DIR) + "/bench_mp4_input.mp4";
        FILE *f = std::fopen(path.c_str(), "rb");
        if (!f && !given) {
            const std::string cmd =
                "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=300 -f lavfi "
                "-i sine=frequency=440:sample_rate=44100:duration=300 -c:v libx264 -preset ultrafast -g 50 "
                "-b:v 200k -c:a aac -b:a 64k -shortest '" + path + "'";
            if (std::system(cmd.c_str()) != 0) return std::vector<uint8_t>{};
            f = std::fopen(path.c_str(), "rb");
            if (!f) return std::vector<uint8_t>{};
        }
        if (!f) return std::vector<uint8_t>{};
        std::vector<uint8_t> out;
        uint8_t buf[65536];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
        std::fclose(f);
        return out;
    }();
    return bytes;
}

// ---- keloff ------------------------------------------------------------------

void BM_KeloffRead(benchmark::State &state) {
    const auto &bytes = file_bytes();
    if (bytes.empty()) return state.SkipWithError("no input (ffmpeg)");
    std::vector<uint8_t> buf(1 << 20);
    int64_t frames = 0;
    for (auto _ : state) {
        kt::MemIo mem(bytes);
        smp4fd_info info;
        int32_t err;
        void *file = smp4fd_create(mem.io(), nullptr, &info, &err);
        for (uint32_t t = 0; file && t < info.stream_count; ++t) {
            void *s = smp4fds_open(file, int32_t(t), &err);
            uint32_t size;
            int64_t time, end;
            while (s && smp4fds_get_frm(s, buf.data(), uint32_t(buf.size()), &size, &time, &end) == 0) ++frames;
            smp4fds_close(s);
        }
        smp4fd_delete(file);
    }
    state.SetItemsProcessed(frames);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_KeloffRead)->Unit(benchmark::kMillisecond);

constexpr int kSeeks = 200;

// Seeks to 200 spread times (to the key frame at or before), one frame read
// after each, on the video stream.
void BM_KeloffSeek(benchmark::State &state) {
    const auto &bytes = file_bytes();
    if (bytes.empty()) return state.SkipWithError("no input (ffmpeg)");
    std::vector<uint8_t> buf(1 << 20);
    kt::MemIo mem(bytes);
    smp4fd_info info;
    int32_t err;
    void *file = smp4fd_create(mem.io(), nullptr, &info, &err);
    const int32_t stream = int32_t(state.range(0));
    void *s = file && uint32_t(stream) < info.stream_count ? smp4fds_open(file, stream, &err) : nullptr;
    if (!s) {
        smp4fd_delete(file);
        return state.SkipWithError("no such stream");
    }
    const uint64_t span = info.duration ? info.duration : 2900000000ull;
    int64_t calls = 0, bytes_read = 0;
    for (auto _ : state) {
        mem.clear_log();
        for (int i = 0; i < kSeeks; ++i) {
            uint64_t t = uint64_t((i * 7919) % kSeeks) * (span / kSeeks), reached = 0;
            smp4fds_seek(s, &t, &reached, 0);
            uint32_t size;
            int64_t time, end;
            smp4fds_get_frm(s, buf.data(), uint32_t(buf.size()), &size, &time, &end);
            benchmark::DoNotOptimize(reached);
        }
        calls += int64_t(mem.calls.size());
        bytes_read += mem.bytes_read();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kSeeks);
    const double seeks = double(state.iterations()) * kSeeks;
    state.counters["calls/seek"] = double(calls) / seeks;
    state.counters["bytes/seek"] = double(bytes_read) / seeks;
    smp4fds_close(s);
    smp4fd_delete(file);
}
BENCHMARK(BM_KeloffSeek)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// ---- libavformat ---------------------------------------------------------------
#ifdef KELOFF_HAVE_LIBAV

struct Mem {
    const std::vector<uint8_t> *bytes;
    int64_t pos = 0;
};

int mem_read(void *opaque, uint8_t *buf, int n) {
    Mem *m = static_cast<Mem *>(opaque);
    int64_t left = int64_t(m->bytes->size()) - m->pos;
    if (left <= 0) return AVERROR_EOF;
    if (n > left) n = int(left);
    std::memcpy(buf, m->bytes->data() + m->pos, size_t(n));
    m->pos += n;
    return n;
}

int64_t mem_seek(void *opaque, int64_t off, int whence) {
    Mem *m = static_cast<Mem *>(opaque);
    if (whence == AVSEEK_SIZE) return int64_t(m->bytes->size());
    whence &= ~AVSEEK_FORCE;
    int64_t p = whence == SEEK_SET ? off : whence == SEEK_CUR ? m->pos + off : int64_t(m->bytes->size()) + off;
    if (p < 0) return -1;
    m->pos = p;
    return p;
}

struct Lavf {
    Mem mem;
    AVFormatContext *fmt = nullptr;
    explicit Lavf(const std::vector<uint8_t> &bytes) : mem{&bytes} {
        uint8_t *iobuf = static_cast<uint8_t *>(av_malloc(32768));
        AVIOContext *pb = avio_alloc_context(iobuf, 32768, 0, &mem, mem_read, nullptr, mem_seek);
        fmt = avformat_alloc_context();
        fmt->pb = pb;
        if (avformat_open_input(&fmt, nullptr, av_find_input_format("mp4"), nullptr) != 0) {
            avio_context_free(&pb);
            fmt = nullptr;
        }
    }
    ~Lavf() {
        if (!fmt) return;
        AVIOContext *pb = fmt->pb;
        avformat_close_input(&fmt);
        av_freep(&pb->buffer);
        avio_context_free(&pb);
    }
};

void BM_LavfRead(benchmark::State &state) {
    const auto &bytes = file_bytes();
    if (bytes.empty()) return state.SkipWithError("no input (ffmpeg)");
    int64_t frames = 0;
    AVPacket *pkt = av_packet_alloc();
    for (auto _ : state) {
        Lavf l(bytes);
        while (l.fmt && av_read_frame(l.fmt, pkt) >= 0) {
            ++frames;
            av_packet_unref(pkt);
        }
    }
    av_packet_free(&pkt);
    state.SetItemsProcessed(frames);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_LavfRead)->Unit(benchmark::kMillisecond);

void BM_LavfSeek(benchmark::State &state) {
    const auto &bytes = file_bytes();
    if (bytes.empty()) return state.SkipWithError("no input (ffmpeg)");
    Lavf l(bytes);
    if (!l.fmt) return state.SkipWithError("open failed");
    const int stream = int(state.range(0));
    if (stream >= int(l.fmt->nb_streams)) return state.SkipWithError("no such stream");
    AVPacket *pkt = av_packet_alloc();
    const AVRational tb = l.fmt->streams[stream]->time_base;
    const int64_t span = l.fmt->duration > 0 ? l.fmt->duration * 10 : 2900000000ll;
    for (auto _ : state) {
        for (int i = 0; i < kSeeks; ++i) {
            int64_t hns = int64_t((i * 7919) % kSeeks) * (span / kSeeks);
            int64_t ts = av_rescale_q(hns, AVRational{1, 10000000}, tb);
            av_seek_frame(l.fmt, stream, ts, AVSEEK_FLAG_BACKWARD);
            while (av_read_frame(l.fmt, pkt) >= 0) {  // the first packet of the stream
                bool video = pkt->stream_index == stream;
                av_packet_unref(pkt);
                if (video) break;
            }
        }
    }
    av_packet_free(&pkt);
    state.SetItemsProcessed(int64_t(state.iterations()) * kSeeks);
}
BENCHMARK(BM_LavfSeek)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

BENCHMARK_MAIN();
