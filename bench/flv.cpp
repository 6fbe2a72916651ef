// FLV delivery, open and seek speed over two long files, beside libavformat
// over the same bytes in memory and the floor: "repeated" (the H.264 + AAC
// fixture's media tags repeated about an hour's worth, timestamps moved on)
// and "hour" (hour.flv from bench/make_inputs.sh).
#include <vector>

#include "bench/support/harness.h"
#include "bench/support/lavf.h"
#include "keloff_flv.h"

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

const std::vector<uint8_t> &repeated() {
    static const std::vector<uint8_t> f = long_file(3500);
    return f;
}
const std::vector<uint8_t> &hour() { return kb::input("hour.flv"); }

using Input = const std::vector<uint8_t> &(*)();

int64_t read_all(const keloff_io *io, std::vector<uint8_t> &buf) {
    int64_t frames = 0;
    uint64_t hour = 36000000000ull;
    void *h = sflvd_create(io, &hour, nullptr, nullptr);
    for (int i = 0; h && i < 2; ++i) {
        void *s = sflvds_open(h, i, nullptr);
        uint32_t len;
        while (s && sflvds_get_frm(s, buf.data(), uint32_t(buf.size()), &len, nullptr, nullptr) == 0) ++frames;
        sflvds_close(s);
    }
    sflvd_delete(h);
    return frames;
}

void keloff_frames(benchmark::State &state, Input in) { kb::all_frames(state, in(), 1 << 20, read_all); }

void keloff_open(benchmark::State &state, Input in) {
    const std::vector<uint8_t> &bytes = in();
    if (kb::missing(state, bytes)) return;
    kt::MemIo mem(bytes);
    for (auto _ : state) {
        uint64_t hour = 36000000000ull;
        sflvd_delete(sflvd_create(mem.io(), &hour, nullptr, nullptr));
        mem.clear_log();
    }
}

// One seek per iteration on stream 1, no frame read.
void keloff_seek(benchmark::State &state, Input in) {
    const std::vector<uint8_t> &bytes = in();
    if (kb::missing(state, bytes)) return;
    kt::MemIo mem(bytes);
    uint64_t hour = 36000000000ull;
    void *h = sflvd_create(mem.io(), &hour, nullptr, nullptr);
    void *s = h ? sflvds_open(h, 1, nullptr) : nullptr;
    if (!s) return state.SkipWithError("cannot open");
    uint64_t k = 0;
    for (auto _ : state) {
        uint64_t t = (k++ * 7919 % 3600) * 10000000ull, out = 0;
        benchmark::DoNotOptimize(sflvds_seek(s, &t, &out, 0));
        mem.clear_log();
    }
    sflvds_close(s);
    sflvd_delete(h);
}

#ifdef KELOFF_HAVE_LIBAV
const kb::LavfOptions kLavf{1 << 16, true};

void lavf_frames(benchmark::State &state, Input in) {
    const std::vector<uint8_t> &bytes = in();
    if (kb::missing(state, bytes)) return;
    int64_t frames = 0;
    for (auto _ : state) {
        kb::Lavf l(bytes, "flv", kLavf);
        frames += l.read_all();
    }
    state.SetItemsProcessed(frames);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
    kb::peak_memory(state, [&] { kb::Lavf(bytes, "flv", kLavf).read_all(); });
}

void lavf_open(benchmark::State &state, Input in) {
    const std::vector<uint8_t> &bytes = in();
    if (kb::missing(state, bytes)) return;
    for (auto _ : state) kb::Lavf l(bytes, "flv", kLavf);
}

void lavf_seek(benchmark::State &state, Input in) {
    const std::vector<uint8_t> &bytes = in();
    if (kb::missing(state, bytes)) return;
    kb::Lavf l(bytes, "flv", kLavf);
    int video = l.ok() ? av_find_best_stream(l.fmt(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0) : -1;
    if (video < 0) return state.SkipWithError("cannot open");
    uint64_t k = 0;
    for (auto _ : state) {
        int64_t t = int64_t(k++ * 7919 % 3600) * 1000;  // ms, the stream's time base
        benchmark::DoNotOptimize(l.seek(video, t));
    }
}
#endif

const bool registered = (kb::register_cases({{"repeated", repeated}, {"hour", hour}},
                                            {{"BM_KeloffFrames", keloff_frames, benchmark::kMillisecond},
                                             {"BM_KeloffOpen", keloff_open, benchmark::kMicrosecond},
                                             {"BM_KeloffSeek", keloff_seek, benchmark::kNanosecond},
#ifdef KELOFF_HAVE_LIBAV
                                             {"BM_LavfFrames", lavf_frames, benchmark::kMillisecond},
                                             {"BM_LavfOpen", lavf_open, benchmark::kMicrosecond},
                                             {"BM_LavfSeek", lavf_seek, benchmark::kNanosecond},
#endif
                                            }),
                           true);

}  // namespace

BENCHMARK_MAIN();
