// ASF: every frame of every stream of an hour-long file, and seeks, beside
// libavformat over the same bytes in memory when its development package is
// there. The file comes from bench/make_asf.sh (path in KELOFF_ASF_BENCH,
// default /tmp/asf_hour.wmv); without it the benchmarks say so and stop.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "keloff_asf.h"
#include "tests/support/memio.h"

#ifdef KELOFF_HAVE_LAVF
extern "C" {
#include <libavformat/avformat.h>
}
#endif

namespace {

const std::vector<uint8_t> &hour_file() {
    static std::vector<uint8_t> bytes = [] {
        const char *path = std::getenv("KELOFF_ASF_BENCH");
        std::vector<uint8_t> out;
        std::FILE *fp = std::fopen(path ? path : "/tmp/asf_hour.wmv", "rb");
        if (!fp) return out;
        uint8_t buf[1 << 16];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) out.insert(out.end(), buf, buf + n);
        std::fclose(fp);
        return out;
    }();
    return bytes;
}

constexpr int kSeeks = 200;

int64_t seek_target(int i, int64_t duration) { return duration / kSeeks * i + 3333333; }

void BM_KeloffFrames(benchmark::State &state) {
    const auto &bytes = hour_file();
    if (bytes.empty()) return state.SkipWithError("no file: run bench/make_asf.sh /tmp/asf_hour.wmv");
    std::vector<uint8_t> buf(1 << 20);
    int64_t frames = 0;
    for (auto _ : state) {
        kt::MemIo mem(bytes);
        swmfd_info info;
        int32_t err;
        void *f = swmfd_create(mem.io(), nullptr, &info, &err);
        for (uint32_t i = 0; f && i < info.stream_count; ++i) {
            void *s = swmfds_open(f, i, &err);
            uint32_t len;
            int64_t t, e;
            while (s && swmfds_get_frm(s, buf.data(), uint32_t(buf.size()), &len, &t, &e, nullptr) == 0) ++frames;
            swmfds_close(s);
        }
        swmfd_delete(f);
    }
    state.SetItemsProcessed(frames);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_KeloffFrames)->Unit(benchmark::kMillisecond);

void BM_KeloffSeek(benchmark::State &state) {
    const auto &bytes = hour_file();
    if (bytes.empty()) return state.SkipWithError("no file: run bench/make_asf.sh /tmp/asf_hour.wmv");
    kt::MemIo mem(bytes);
    swmfd_info info;
    int32_t err;
    void *f = swmfd_create(mem.io(), nullptr, &info, &err);
    void *s = f ? swmfds_open(f, 0, &err) : nullptr;
    if (!s) return state.SkipWithError("cannot open");
    std::vector<uint8_t> buf(1 << 20);
    for (auto _ : state) {
        for (int i = 0; i < kSeeks; ++i) {
            int64_t target = seek_target(i, info.duration), reached;
            uint32_t len;
            swmfds_seek(s, &target, &reached, 0);
            swmfds_get_frm(s, buf.data(), uint32_t(buf.size()), &len, nullptr, nullptr, nullptr);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kSeeks);
    swmfds_close(s);
    swmfd_delete(f);
}
BENCHMARK(BM_KeloffSeek)->Unit(benchmark::kMillisecond);

#ifdef KELOFF_HAVE_LAVF
struct Mem {
    const std::vector<uint8_t> *bytes;
    int64_t pos;
};

int mem_read(void *op, uint8_t *buf, int size) {
    Mem *m = static_cast<Mem *>(op);
    int64_t left = int64_t(m->bytes->size()) - m->pos;
    if (left <= 0) return AVERROR_EOF;
    int n = left < size ? int(left) : size;
    std::copy(m->bytes->begin() + m->pos, m->bytes->begin() + m->pos + n, buf);
    m->pos += n;
    return n;
}

int64_t mem_seek(void *op, int64_t offset, int whence) {
    Mem *m = static_cast<Mem *>(op);
    if (whence == AVSEEK_SIZE) return int64_t(m->bytes->size());
    whence &= ~AVSEEK_FORCE;
    int64_t p = whence == SEEK_SET ? offset : whence == SEEK_CUR ? m->pos + offset : int64_t(m->bytes->size()) + offset;
    if (p < 0 || p > int64_t(m->bytes->size())) return -1;
    return m->pos = p;
}

struct Lavf {
    Mem mem;
    AVFormatContext *fmt = nullptr;
    explicit Lavf(const std::vector<uint8_t> &bytes) : mem{&bytes, 0} {
        fmt = avformat_alloc_context();
        fmt->pb = avio_alloc_context(static_cast<unsigned char *>(av_malloc(1 << 16)), 1 << 16, 0, &mem, mem_read,
                                     nullptr, mem_seek);
        if (avformat_open_input(&fmt, nullptr, av_find_input_format("asf"), nullptr) < 0) fmt = nullptr;
    }
    ~Lavf() {
        if (!fmt) return;
        AVIOContext *pb = fmt->pb;
        avformat_close_input(&fmt);
        av_freep(&pb->buffer);
        avio_context_free(&pb);
    }
};

void BM_LavfFrames(benchmark::State &state) {
    const auto &bytes = hour_file();
    if (bytes.empty()) return state.SkipWithError("no file: run bench/make_asf.sh /tmp/asf_hour.wmv");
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
BENCHMARK(BM_LavfFrames)->Unit(benchmark::kMillisecond);

void BM_LavfSeek(benchmark::State &state) {
    const auto &bytes = hour_file();
    if (bytes.empty()) return state.SkipWithError("no file: run bench/make_asf.sh /tmp/asf_hour.wmv");
    Lavf l(bytes);
    if (!l.fmt) return state.SkipWithError("cannot open");
    int64_t duration = l.fmt->duration * 10;  // AV_TIME_BASE (us) -> 100 ns
    AVPacket *pkt = av_packet_alloc();
    AVRational tb = l.fmt->streams[0]->time_base;
    for (auto _ : state) {
        for (int i = 0; i < kSeeks; ++i) {
            int64_t ts = av_rescale_q(seek_target(i, duration) / 10, AVRational{1, 1000000}, tb);
            av_seek_frame(l.fmt, 0, ts, AVSEEK_FLAG_BACKWARD);
            while (av_read_frame(l.fmt, pkt) >= 0) {
                bool mine = pkt->stream_index == 0;
                av_packet_unref(pkt);
                if (mine) break;
            }
        }
    }
    av_packet_free(&pkt);
    state.SetItemsProcessed(int64_t(state.iterations()) * kSeeks);
}
BENCHMARK(BM_LavfSeek)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
