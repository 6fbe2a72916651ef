// AVI delivery and seeking over an hour-long file built here (25 fps video
// of 600-byte frames with a key frame a second, 0.1 s PCM chunks between
// them, an idx1 index), beside libavformat reading the same bytes from
// memory when its development package is installed.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "keloff_avi.h"
#include "tests/support/memio.h"

#if defined(KELOFF_HAVE_LIBAV) || defined(KELOFF_HAVE_LAVF)
#define AVI_WITH_LAVF 1
extern "C" {
#include <libavformat/avformat.h>
}
#endif

namespace {

constexpr uint32_t kFrames = 25 * 3600;

void put32(std::vector<uint8_t> &v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
void put16(std::vector<uint8_t> &v, uint32_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}
void str(std::vector<uint8_t> &v, const char *s) { v.insert(v.end(), s, s + 4); }
void patch(std::vector<uint8_t> &v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (8 * i));
}

const std::vector<uint8_t> &hour_file() {
    static std::vector<uint8_t> f;
    if (!f.empty()) return f;
    std::vector<uint8_t> h;
    str(h, "avih");
    put32(h, 56);
    for (uint32_t x : {40000u, 0u, 0u, 0x10u, kFrames, 0u, 2u, 0u, 320u, 240u, 0u, 0u, 0u, 0u}) put32(h, x);
    auto strl = [&](const char *type, const char *handler, uint32_t scale, uint32_t rate, uint32_t length,
                    uint32_t sample, const std::vector<uint8_t> &strf) {
        std::vector<uint8_t> s;
        str(s, "strh");
        put32(s, 56);
        str(s, type);
        str(s, handler);
        for (uint32_t x : {0u, 0u, 0u, scale, rate, 0u, length, 65536u, 0u, sample}) put32(s, x);
        put32(s, 0);
        put32(s, 0);
        str(s, "strf");
        put32(s, uint32_t(strf.size()));
        s.insert(s.end(), strf.begin(), strf.end());
        str(h, "LIST");
        put32(h, uint32_t(s.size() + 4));
        str(h, "strl");
        h.insert(h.end(), s.begin(), s.end());
    };
    std::vector<uint8_t> bmp;
    for (uint32_t x : {40u, 320u, 240u}) put32(bmp, x);
    put16(bmp, 1), put16(bmp, 24), str(bmp, "XVID");
    for (int i = 0; i < 5; ++i) put32(bmp, 0);
    strl("vids", "XVID", 1, 25, kFrames, 0, bmp);
    std::vector<uint8_t> wav;
    put16(wav, 1), put16(wav, 1), put32(wav, 8000), put32(wav, 16000), put16(wav, 2), put16(wav, 16), put16(wav, 0);
    strl("auds", "\1\0\0\0", 2, 16000, kFrames / 25 * 8000, 2, wav);
    str(f, "RIFF");
    put32(f, 0);
    str(f, "AVI ");
    str(f, "LIST");
    put32(f, uint32_t(h.size() + 4));
    str(f, "hdrl");
    f.insert(f.end(), h.begin(), h.end());
    str(f, "LIST");
    size_t movi_size = f.size();
    put32(f, 0);
    size_t movi = f.size();
    str(f, "movi");
    std::vector<uint8_t> idx;
    auto chunk = [&](const char *id, uint32_t size, uint32_t flags, uint8_t fillv) {
        str(idx, id);
        put32(idx, flags);
        put32(idx, uint32_t(f.size() - movi));
        put32(idx, size);
        str(f, id);
        put32(f, size);
        f.insert(f.end(), size, fillv);
    };
    for (uint32_t i = 0; i < kFrames; ++i) {
        chunk("00dc", 600, i % 25 == 0 ? 0x10 : 0, uint8_t(i));
        if (i % 25 % 5 == 4) chunk("01wb", 3200, 0x10, uint8_t(i));  // 0.1 s of 16-bit mono at 16 kHz
    }
    patch(f, movi_size, uint32_t(f.size() - movi));
    str(f, "idx1");
    put32(f, uint32_t(idx.size()));
    f.insert(f.end(), idx.begin(), idx.end());
    patch(f, 4, uint32_t(f.size() - 8));
    return f;
}

// Every frame of both streams, interleaved as a player would.
void BM_AviReadAll(benchmark::State &state) {
    const std::vector<uint8_t> &bytes = hour_file();
    std::vector<uint8_t> buf(1 << 16);
    int64_t frames = 0;
    kt::MemIo mem(bytes);  // one copy of the bytes; every open reads them afresh
    for (auto _ : state) {
        uint32_t mode = 0;
        savid_info info;
        int32_t err;
        void *h = savid_create(mem.io(), &mode, &info, &err);
        void *v = savids_open(h, 0, &err), *a = savids_open(h, 1, &err);
        uint32_t len;
        int64_t t, e, vt = 0, at = 0;
        bool vdone = false, adone = false;
        while (!vdone || !adone) {
            bool video = !vdone && (adone || vt <= at);
            void *s = video ? v : a;
            if (savids_get_frm(s, buf.data(), uint32_t(buf.size()), &len, &t, &e) != 0) {
                (video ? vdone : adone) = true;
                continue;
            }
            (video ? vt : at) = t;
            ++frames;
        }
        mem.clear_log();
        savids_close(v);
        savids_close(a);
        savid_delete(h);
    }
    state.SetItemsProcessed(frames);
}
BENCHMARK(BM_AviReadAll)->Unit(benchmark::kMillisecond);

// 200 seeks over the hour in a scattered order, each followed by one frame.
void BM_AviSeek(benchmark::State &state) {
    const std::vector<uint8_t> &bytes = hour_file();
    std::vector<uint8_t> buf(1 << 16);
    kt::MemIo mem(bytes);
    for (auto _ : state) {
        uint32_t mode = 0;
        savid_info info;
        int32_t err;
        void *h = savid_create(mem.io(), &mode, &info, &err);
        void *v = savids_open(h, 0, &err);
        uint32_t len;
        int64_t t, e;
        for (int i = 0; i < 200; ++i) {
            int64_t target = int64_t((i * 7919) % 3600) * 10000000 + 3000000, out;
            savids_seek(v, &target, &out, 0);
            savids_get_frm(v, buf.data(), uint32_t(buf.size()), &len, &t, &e);
        }
        mem.clear_log();
        savids_close(v);
        savid_delete(h);
    }
}
BENCHMARK(BM_AviSeek)->Unit(benchmark::kMillisecond);

#ifdef AVI_WITH_LAVF
struct Mem {
    const uint8_t *data;
    int64_t size, pos;
};
int mem_read(void *o, uint8_t *buf, int n) {
    Mem *m = static_cast<Mem *>(o);
    int64_t left = m->size - m->pos;
    if (left <= 0) return AVERROR_EOF;
    if (n > left) n = int(left);
    std::memcpy(buf, m->data + m->pos, size_t(n));
    m->pos += n;
    return n;
}
int64_t mem_seek(void *o, int64_t off, int whence) {
    Mem *m = static_cast<Mem *>(o);
    if (whence == AVSEEK_SIZE) return m->size;
    int64_t p = (whence & ~AVSEEK_FORCE) == SEEK_CUR ? m->pos + off : (whence & ~AVSEEK_FORCE) == SEEK_END ? m->size + off : off;
    if (p < 0 || p > m->size) return -1;
    m->pos = p;
    return p;
}
AVFormatContext *lavf_open(Mem &mem) {
    AVFormatContext *fmt = avformat_alloc_context();
    fmt->pb = avio_alloc_context(static_cast<unsigned char *>(av_malloc(1 << 16)), 1 << 16, 0, &mem, mem_read,
                                 nullptr, mem_seek);
    if (avformat_open_input(&fmt, nullptr, av_find_input_format("avi"), nullptr) < 0) return nullptr;
    return fmt;
}
void lavf_close(AVFormatContext *fmt) {
    AVIOContext *pb = fmt->pb;
    avformat_close_input(&fmt);
    av_freep(&pb->buffer);
    avio_context_free(&pb);
}

void BM_LavfReadAll(benchmark::State &state) {
    const std::vector<uint8_t> &bytes = hour_file();
    int64_t frames = 0;
    AVPacket *pkt = av_packet_alloc();
    for (auto _ : state) {
        Mem mem{bytes.data(), int64_t(bytes.size()), 0};
        AVFormatContext *fmt = lavf_open(mem);
        while (fmt && av_read_frame(fmt, pkt) >= 0) {
            ++frames;
            av_packet_unref(pkt);
        }
        if (fmt) lavf_close(fmt);
    }
    av_packet_free(&pkt);
    state.SetItemsProcessed(frames);
}
BENCHMARK(BM_LavfReadAll)->Unit(benchmark::kMillisecond);

void BM_LavfSeek(benchmark::State &state) {
    const std::vector<uint8_t> &bytes = hour_file();
    AVPacket *pkt = av_packet_alloc();
    for (auto _ : state) {
        Mem mem{bytes.data(), int64_t(bytes.size()), 0};
        AVFormatContext *fmt = lavf_open(mem);
        for (int i = 0; fmt && i < 200; ++i) {
            int64_t target = int64_t((i * 7919) % 3600) * 25 + 7;  // frames at 25 fps
            av_seek_frame(fmt, 0, target, AVSEEK_FLAG_BACKWARD);
            if (av_read_frame(fmt, pkt) >= 0) av_packet_unref(pkt);
        }
        if (fmt) lavf_close(fmt);
    }
    av_packet_free(&pkt);
}
BENCHMARK(BM_LavfSeek)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
