// RealMedia delivery and seeking over a long file (the rv10 + AC-3
// fixture's packets repeated, with an INDX chunk for the video stream),
// this library beside libavformat reading the same bytes from memory.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "keloff_rm.h"
#include "tests/support/memio.h"

#ifdef KELOFF_HAVE_LIBAV
extern "C" {
#include <libavformat/avformat.h>
}
#endif

namespace {

uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put32(std::vector<uint8_t> &v, uint32_t x) {
    for (int i = 3; i >= 0; --i) v.push_back(uint8_t(x >> (8 * i)));
}
void put16(std::vector<uint8_t> &v, uint32_t x) {
    v.push_back(uint8_t(x >> 8));
    v.push_back(uint8_t(x));
}

constexpr int kRepeats = 200;  // 200 s of 10 fps video and AC-3

std::vector<uint8_t> long_file() {
    std::vector<uint8_t> f = kt::read_data_file("rm/rv10_ac3.rm"), out;
    size_t data = 0;
    for (size_t p = 0; p + 8 <= f.size(); p += be32(&f[p + 4]))
        if (std::memcmp(&f[p], "DATA", 4) == 0) data = p;
    out.assign(f.begin(), f.begin() + long(data));
    std::vector<uint8_t> pkts;
    std::vector<std::pair<uint32_t, uint32_t>> keys;  // time, offset
    const size_t body = data + 18, end = data + be32(&f[data + 4]) < f.size() ? data + be32(&f[data + 4]) : f.size();
    uint32_t count = 0;
    for (int r = 0; r < kRepeats; ++r)
        for (size_t p = body; p + 12 <= end; p += (f[p + 2] << 8 | f[p + 3])) {
            const uint32_t len = uint32_t(f[p + 2] << 8 | f[p + 3]);
            const uint32_t ts = be32(&f[p + 6]) + uint32_t(r) * 1010;
            if (f[p + 5] == 0 && (f[p + 11] & 2)) keys.push_back({ts, uint32_t(data + 18 + pkts.size())});
            size_t at = pkts.size();
            pkts.insert(pkts.end(), f.begin() + long(p), f.begin() + long(p + len));
            for (int i = 0; i < 4; ++i) pkts[at + 6 + i] = uint8_t(ts >> (8 * (3 - i)));
            ++count;
        }
    out.insert(out.end(), {'D', 'A', 'T', 'A'});
    put32(out, uint32_t(18 + pkts.size()));
    put16(out, 0);
    put32(out, count);
    put32(out, 0);
    out.insert(out.end(), pkts.begin(), pkts.end());
    out.insert(out.end(), {'I', 'N', 'D', 'X'});
    put32(out, uint32_t(20 + 14 * keys.size()));
    put16(out, 0);
    put32(out, uint32_t(keys.size()));
    put16(out, 0);
    put32(out, 0);
    for (auto [t, o] : keys) {
        put16(out, 0);
        put32(out, t);
        put32(out, o);
        put32(out, 0);
    }
    return out;
}

const std::vector<uint8_t> &file() {
    static const std::vector<uint8_t> f = long_file();
    return f;
}

void BM_RmFrames(benchmark::State &state) {
    std::vector<uint8_t> buf(1 << 18);
    int64_t frames = 0;
    for (auto _ : state) {
        kt::MemIo mem(file());
        srmfd_info info;
        int32_t err;
        void *h = srmfd_create(mem.io(), nullptr, &info, &err);
        for (uint32_t i = 0; h && i < info.stream_count; ++i) {
            void *s = srmfds_open(h, int32_t(i), &err);
            uint32_t len;
            int64_t t, e;
            while (s && srmfds_get_frm(s, buf.data(), uint32_t(buf.size()), &len, &t, &e) == 0) ++frames;
            srmfds_close(s);
        }
        srmfd_delete(h);
    }
    state.SetItemsProcessed(frames);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file().size()));
}
BENCHMARK(BM_RmFrames);

void BM_RmSeek(benchmark::State &state) {
    std::vector<uint8_t> buf(1 << 18);
    kt::MemIo mem(file());
    srmfd_info info;
    int32_t err;
    void *h = srmfd_create(mem.io(), nullptr, &info, &err);
    void *s = srmfds_open(h, 0, &err);
    int64_t target = 0, reached;
    for (auto _ : state) {
        target = (target + 37 * 10000000 + 1234567) % int64_t(info.duration);
        uint32_t len;
        int64_t t, e;
        if (srmfds_seek(s, &target, &reached, 0) == 0) srmfds_get_frm(s, buf.data(), uint32_t(buf.size()), &len, &t, &e);
    }
    srmfds_close(s);
    srmfd_delete(h);
}
BENCHMARK(BM_RmSeek);

#ifdef KELOFF_HAVE_LIBAV
struct Mem {
    const std::vector<uint8_t> *bytes;
    int64_t pos;
};
int mem_read(void *opaque, uint8_t *dst, int n) {
    Mem *m = static_cast<Mem *>(opaque);
    int64_t left = int64_t(m->bytes->size()) - m->pos;
    if (left <= 0) return AVERROR_EOF;
    if (n > left) n = int(left);
    std::memcpy(dst, m->bytes->data() + m->pos, size_t(n));
    m->pos += n;
    return n;
}
int64_t mem_seek(void *opaque, int64_t off, int whence) {
    Mem *m = static_cast<Mem *>(opaque);
    if (whence == AVSEEK_SIZE) return int64_t(m->bytes->size());
    if (whence == SEEK_CUR) off += m->pos;
    if (whence == SEEK_END) off += int64_t(m->bytes->size());
    m->pos = off;
    return off;
}

struct Lavf {
    Mem mem{&file(), 0};
    AVFormatContext *fmt = nullptr;
    AVIOContext *io = nullptr;
    Lavf() {
        io = avio_alloc_context(static_cast<uint8_t *>(av_malloc(65536)), 65536, 0, &mem, mem_read, nullptr, mem_seek);
        fmt = avformat_alloc_context();
        fmt->pb = io;
        avformat_open_input(&fmt, nullptr, av_find_input_format("rm"), nullptr);
    }
    ~Lavf() {
        avformat_close_input(&fmt);
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};

void BM_LavfFrames(benchmark::State &state) {
    av_log_set_level(AV_LOG_QUIET);
    int64_t frames = 0;
    AVPacket *pkt = av_packet_alloc();
    for (auto _ : state) {
        Lavf l;
        while (av_read_frame(l.fmt, pkt) >= 0) {
            ++frames;
            av_packet_unref(pkt);
        }
    }
    av_packet_free(&pkt);
    state.SetItemsProcessed(frames);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file().size()));
}
BENCHMARK(BM_LavfFrames);

void BM_LavfSeek(benchmark::State &state) {
    av_log_set_level(AV_LOG_QUIET);
    Lavf l;
    AVPacket *pkt = av_packet_alloc();
    const int64_t duration = 200 * 1010;  // ms, the stream's time base
    int64_t target = 0;
    for (auto _ : state) {
        target = (target + 37 * 1000 + 123) % duration;
        if (av_seek_frame(l.fmt, 0, target, AVSEEK_FLAG_BACKWARD) >= 0 && av_read_frame(l.fmt, pkt) >= 0)
            av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
}
BENCHMARK(BM_LavfSeek);
#endif

}  // namespace

BENCHMARK_MAIN();
