// Subtitle index build and delivery over 100,000-cue files of each format,
// beside libavformat reading the same bytes (SubRip, ASS, SAMI, MicroDVD;
// it has no TTML reader).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "keloff_sub.h"
#include "tests/support/memio.h"

#ifdef KELOFF_HAVE_LIBAV
extern "C" {
#include <libavformat/avformat.h>
}
#endif

namespace {

constexpr int kCues = 100000;

std::string clock(int ms, const char *sep, int frac_digits) {
    char b[32];
    int h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, f = ms % 1000;
    if (frac_digits == 2)
        std::snprintf(b, sizeof b, "%d:%02d:%02d%s%02d", h, m, s, sep, f / 10);
    else
        std::snprintf(b, sizeof b, "%02d:%02d:%02d%s%03d", h, m, s, sep, f);
    return b;
}

enum Kind { kSrt, kAss, kSami, kTtml, kMicroDvd };

const std::vector<uint8_t> &file_of(Kind k) {
    static std::vector<uint8_t> files[5];
    std::vector<uint8_t> &out = files[k];
    if (!out.empty()) return out;
    std::string s;
    s.reserve(size_t(kCues) * 90);
    if (k == kAss) s += "[Script Info]\nScriptType: v4.00+\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, "
                        "MarginR, MarginV, Effect, Text\n";
    if (k == kSami) s += "<SAMI><HEAD><STYLE><!-- .ENCC { Name: English; lang: en-US; } --></STYLE></HEAD><BODY>\n";
    if (k == kTtml) s += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<tt xml:lang=\"en\"><body><div>\n";
    for (int i = 0; i < kCues; ++i) {
        int start = i * 2000 + 500, end = start + 1500;
        std::string text = "Cue number " + std::to_string(i) + " says hello";
        switch (k) {
        case kSrt:
            s += std::to_string(i + 1) + "\n" + clock(start, ",", 3) + " --> " + clock(end, ",", 3) + "\n" + text + "\n\n";
            break;
        case kAss:
            s += "Dialogue: 0," + clock(start, ".", 2) + "," + clock(end, ".", 2) + ",Default,,0,0,0,,{\\i1}" + text + "\n";
            break;
        case kSami:
            s += "<SYNC Start=" + std::to_string(start) + "><P Class=ENCC>" + text + "\n<SYNC Start=" +
                 std::to_string(end) + "><P Class=ENCC>&nbsp;\n";
            break;
        case kTtml:
            s += "<p begin=\"" + clock(start, ".", 3) + "\" end=\"" + clock(end, ".", 3) + "\">" + text + "</p>\n";
            break;
        case kMicroDvd:
            s += "{" + std::to_string(start / 40) + "}{" + std::to_string(end / 40) + "}" + text + "|second line\n";
            break;
        }
    }
    if (k == kSami) s += "</BODY></SAMI>\n";
    if (k == kTtml) s += "</div></body></tt>\n";
    out.assign(s.begin(), s.end());
    return out;
}

void keloff_run(benchmark::State &state, Kind k) {
    const std::vector<uint8_t> &bytes = file_of(k);
    std::vector<uint8_t> buf(4096);
    float fps = 25;
    uint32_t hint;
    std::memcpy(&hint, &fps, 4);
    int64_t cues = 0;
    for (auto _ : state) {
        kt::MemIo mem(bytes);
        ssub_info info;
        int32_t err;
        void *h = ssub_create(mem.io(), &hint, &info, &err);
        if (!h) return state.SkipWithError("create failed");
        void *s = ssubs_open(h, 0);
        uint32_t len;
        uint64_t t0, t1;
        while (ssubs_get_frm(s, buf.data(), uint32_t(buf.size()), &len, &t0, &t1) == 0) ++cues;
        for (int i = 0; i < 100; ++i) {
            uint64_t t = info.duration / 100 * uint64_t(i);
            ssubs_seek(s, &t);
            ssubs_get_frm(s, buf.data(), uint32_t(buf.size()), &len, &t0, &t1);
        }
        ssubs_close(s);
        ssub_delete(h);
    }
    state.SetItemsProcessed(cues);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

void BM_KeloffSrt(benchmark::State &s) { keloff_run(s, kSrt); }
void BM_KeloffAss(benchmark::State &s) { keloff_run(s, kAss); }
void BM_KeloffSami(benchmark::State &s) { keloff_run(s, kSami); }
void BM_KeloffTtml(benchmark::State &s) { keloff_run(s, kTtml); }
void BM_KeloffMicroDvd(benchmark::State &s) { keloff_run(s, kMicroDvd); }
BENCHMARK(BM_KeloffSrt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeloffAss)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeloffSami)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeloffTtml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeloffMicroDvd)->Unit(benchmark::kMillisecond);

#ifdef KELOFF_HAVE_LIBAV

struct Mem {
    const std::vector<uint8_t> *bytes;
    int64_t pos;
};

int mem_read(void *op, uint8_t *buf, int size) {
    Mem *m = static_cast<Mem *>(op);
    int64_t left = int64_t(m->bytes->size()) - m->pos;
    if (left <= 0) return AVERROR_EOF;
    int n = left < size ? int(left) : size;
    std::memcpy(buf, m->bytes->data() + m->pos, size_t(n));
    m->pos += n;
    return n;
}

int64_t mem_seek(void *op, int64_t offset, int whence) {
    Mem *m = static_cast<Mem *>(op);
    if (whence == AVSEEK_SIZE) return int64_t(m->bytes->size());
    if (whence == SEEK_SET) m->pos = offset;
    else if (whence == SEEK_CUR) m->pos += offset;
    else if (whence == SEEK_END) m->pos = int64_t(m->bytes->size()) + offset;
    return m->pos;
}

// libavformat reads the whole file at open, as our index build does; then
// every packet and the same 100 seeks.
void lavf_run(benchmark::State &state, Kind k, const char *format) {
    const std::vector<uint8_t> &bytes = file_of(k);
    int64_t cues = 0;
    AVPacket *pkt = av_packet_alloc();
    for (auto _ : state) {
        Mem mem{&bytes, 0};
        AVFormatContext *fmt = avformat_alloc_context();
        fmt->pb = avio_alloc_context(static_cast<unsigned char *>(av_malloc(4096)), 4096, 0, &mem, mem_read, nullptr,
                                     mem_seek);
        AVDictionary *opts = nullptr;
        if (k == kMicroDvd) av_dict_set(&opts, "subfps", "25", 0);
        AVIOContext *pb = fmt->pb;
        if (avformat_open_input(&fmt, nullptr, av_find_input_format(format), &opts) < 0) {
            av_dict_free(&opts);
            state.SkipWithError("libavformat cannot open it");
            break;
        }
        av_dict_free(&opts);
        while (av_read_frame(fmt, pkt) >= 0) {
            ++cues;
            av_packet_unref(pkt);
        }
        int64_t duration = int64_t(kCues) * 2000 * 1000;  // microseconds
        for (int i = 0; i < 100; ++i) {
            avformat_seek_file(fmt, -1, INT64_MIN, duration / 100 * i, duration / 100 * i, 0);
            if (av_read_frame(fmt, pkt) >= 0) av_packet_unref(pkt);
        }
        avformat_close_input(&fmt);
        av_freep(&pb->buffer);
        avio_context_free(&pb);
    }
    av_packet_free(&pkt);
    state.SetItemsProcessed(cues);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

void BM_LavfSrt(benchmark::State &s) { lavf_run(s, kSrt, "srt"); }
void BM_LavfAss(benchmark::State &s) { lavf_run(s, kAss, "ass"); }
void BM_LavfSami(benchmark::State &s) { lavf_run(s, kSami, "sami"); }
void BM_LavfMicroDvd(benchmark::State &s) { lavf_run(s, kMicroDvd, "microdvd"); }
BENCHMARK(BM_LavfSrt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LavfAss)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LavfSami)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LavfMicroDvd)->Unit(benchmark::kMillisecond);

#endif

}  // namespace

BENCHMARK_MAIN();
