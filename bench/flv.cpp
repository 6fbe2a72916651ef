// FLV delivery and seek speed over a long file (the H.264 + AAC fixture's
// media tags repeated about an hour's worth, timestamps moved on), beside
// merely reading its bytes through the memory record.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "keloff_flv.h"
#include "tests/support/memio.h"

#ifdef KELOFF_HAVE_LIBAV
extern "C" {
#include <libavformat/avformat.h>
}
#endif

namespace {

// Header and onMetaData as in the fixture, then its audio and video tags
// (not the sequence headers) repeated with their times shifted.
std::vector<uint8_t> long_file(int repeats) {
    std::vector<uint8_t> f = kt::read_data_file("flv/h264_aac.flv"), out;
    size_t p = 13, first_media = 0;
    std::vector<std::pair<size_t, size_t>> media;
    while (p + 11 <= f.size()) {
        size_t size = size_t(f[p + 1]) << 16 | size_t(f[p + 2]) << 8 | f[p + 3];
        bool header = (f[p] == 9 && f[p + 12] == 0) || (f[p] == 8 && f[p + 12] == 0);
        if (f[p] == 18 || header) first_media = p + 15 + size;
        else media.push_back({p, 15 + size});
        p += 15 + size;
    }
    out.assign(f.begin(), f.begin() + long(first_media));
    for (int k = 0; k < repeats; ++k)
        for (auto [at, n] : media) {
            size_t o = out.size();
            out.insert(out.end(), f.begin() + long(at), f.begin() + long(at + n));
            uint32_t ts = (uint32_t(out[o + 4]) << 16 | uint32_t(out[o + 5]) << 8 | out[o + 6]) + uint32_t(k) * 1040;
            out[o + 4] = uint8_t(ts >> 16);
            out[o + 5] = uint8_t(ts >> 8);
            out[o + 6] = uint8_t(ts);
            out[o + 7] = uint8_t(ts >> 24);
        }
    return out;
}

const std::vector<uint8_t> &file() {
    static const std::vector<uint8_t> f = long_file(3500);
    return f;
}

void BM_FlvFrames(benchmark::State &state) {
    const std::vector<uint8_t> &bytes = file();
    std::vector<uint8_t> buf(1 << 20);
    int64_t frames = 0;
    for (auto _ : state) {
        kt::MemIo mem(bytes);
        uint64_t hour = 36000000000ull;
        void *h = sflvd_create(mem.io(), &hour, nullptr, nullptr);
        for (int i = 0; h && i < 2; ++i) {
            void *s = sflvds_open(h, i, nullptr);
            uint32_t len;
            while (s && sflvds_get_frm(s, buf.data(), uint32_t(buf.size()), &len, nullptr, nullptr) == 0) ++frames;
            sflvds_close(s);
        }
        sflvd_delete(h);
    }
    state.SetItemsProcessed(frames);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_FlvFrames)->Unit(benchmark::kMillisecond);

void BM_FlvSeek(benchmark::State &state) {
    const std::vector<uint8_t> &bytes = file();
    kt::MemIo mem(bytes);
    uint64_t hour = 36000000000ull;
    void *h = sflvd_create(mem.io(), &hour, nullptr, nullptr);
    void *s = sflvds_open(h, 1, nullptr);
    uint64_t k = 0;
    for (auto _ : state) {
        uint64_t t = (k++ * 7919 % 3600) * 10000000ull, out = 0;
        benchmark::DoNotOptimize(sflvds_seek(s, &t, &out, 0));
        mem.clear_log();
    }
    sflvds_close(s);
    sflvd_delete(h);
}
BENCHMARK(BM_FlvSeek);

void BM_RawRead(benchmark::State &state) {
    const std::vector<uint8_t> &bytes = file();
    std::vector<uint8_t> buf(4096);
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

#ifdef KELOFF_HAVE_LIBAV
// libavformat over the same bytes in memory: every packet, and seeks.
struct Mem {
    const std::vector<uint8_t> *b;
    size_t pos;
};

int mem_read(void *opaque, uint8_t *buf, int n) {
    Mem *m = static_cast<Mem *>(opaque);
    size_t left = m->b->size() - m->pos;
    if (left == 0) return AVERROR_EOF;
    size_t k = size_t(n) < left ? size_t(n) : left;
    std::copy(m->b->begin() + long(m->pos), m->b->begin() + long(m->pos + k), buf);
    m->pos += k;
    return int(k);
}

int64_t mem_seek(void *opaque, int64_t off, int whence) {
    Mem *m = static_cast<Mem *>(opaque);
    if (whence == AVSEEK_SIZE) return int64_t(m->b->size());
    int64_t p = whence == SEEK_SET ? off : whence == SEEK_CUR ? int64_t(m->pos) + off : int64_t(m->b->size()) + off;
    if (p < 0 || p > int64_t(m->b->size())) return -1;
    m->pos = size_t(p);
    return p;
}

struct Lavf {
    Mem mem;
    AVFormatContext *fmt = nullptr;
    explicit Lavf(const std::vector<uint8_t> &b) : mem{&b, 0} {
        uint8_t *io_buf = static_cast<uint8_t *>(av_malloc(65536));
        AVIOContext *io = avio_alloc_context(io_buf, 65536, 0, &mem, mem_read, nullptr, mem_seek);
        fmt = avformat_alloc_context();
        fmt->pb = io;
        if (avformat_open_input(&fmt, nullptr, av_find_input_format("flv"), nullptr) < 0) fmt = nullptr;
        if (fmt) avformat_find_stream_info(fmt, nullptr);
    }
    ~Lavf() {
        if (!fmt) return;
        AVIOContext *io = fmt->pb;
        avformat_close_input(&fmt);
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};

void BM_LavfFrames(benchmark::State &state) {
    const std::vector<uint8_t> &bytes = file();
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
    const std::vector<uint8_t> &bytes = file();
    Lavf l(bytes);
    uint64_t k = 0;
    int video = l.fmt ? av_find_best_stream(l.fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0) : -1;
    for (auto _ : state) {
        int64_t t = int64_t(k++ * 7919 % 3600) * 1000;  // ms, the stream's time base
        if (l.fmt && video >= 0) benchmark::DoNotOptimize(av_seek_frame(l.fmt, video, t, AVSEEK_FLAG_BACKWARD));
    }
}
BENCHMARK(BM_LavfSeek);
#endif

}  // namespace

BENCHMARK_MAIN();
