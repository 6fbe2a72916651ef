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
    // The 9-byte FLV header and the 4-byte size field after it put the first tag at 13.
    size_t p = 13, first_media = 0;
    std::vector<std::pair<size_t, size_t>> media;
    while (p + 11 <= f.size()) {
        // The payload size is 24 bits, big-endian: bytes 00 01 2C give 300. The whole entry is
        // then 315 bytes, with 11 of tag header before the payload and 4 of previous-tag size
        // after it.
        size_t size = size_t(f[p + 1]) << 16 | size_t(f[p + 2]) << 8 | f[p + 3];
        // Type 9 is video and 8 is audio. In H.264 and AAC tags the second payload byte, at p +
        // 12, is the packet type, and 0 marks a sequence header.
        bool header = (f[p] == 9 && f[p + 12] == 0) || (f[p] == 8 && f[p + 12] == 0);
        // Type 18 is script data. first_media ends up just past the last script or sequence header
        // tag, and everything before it is copied once as the prefix. This needs those tags to
        // come before the media in the fixture; a media tag ahead of one would land in the prefix
        // as well as in the repeats.
        if (f[p] == 18 || header) first_media = p + 15 + size;
        else media.push_back({p, 15 + size});
        p += 15 + size;
    }
    out.assign(f.begin(), f.begin() + long(first_media));
    for (int k = 0; k < repeats; ++k)
        for (auto [at, n] : media) {
            // The copy's offset in out, taken before the insert. An index stays valid when the
            // vector reallocates, which a pointer or iterator would not.
            size_t o = out.size();
            out.insert(out.end(), f.begin() + long(at), f.begin() + long(at + n));
            // Moves each repeat on by 1040 ms. With k = 2, a tag at 40 ms becomes 2120, written as
            // 00 08 48 and then 00. FLV stores the low 24 bits first and the top 8 bits in the
            // fourth byte. Only the low 24 are read here, so the fixture's own times must fit in
            // them.
            uint32_t ts = (uint32_t(out[o + 4]) << 16 | uint32_t(out[o + 5]) << 8 | out[o + 6]) + uint32_t(k) * 1040;
            out[o + 4] = uint8_t(ts >> 16);
            out[o + 5] = uint8_t(ts >> 8);
            out[o + 6] = uint8_t(ts);
            out[o + 7] = uint8_t(ts >> 24);
        }
    return out;
}

const std::vector<uint8_t> &repeated() {
    // 3500 repeats of 1040 ms make 3640 s, just over the hour that the seek targets span. The file
    // is built on the first call and kept for later ones.
    static const std::vector<uint8_t> f = long_file(3500);
    return f;
}
const std::vector<uint8_t> &hour() { return kb::input("hour.flv"); }

using Input = const std::vector<uint8_t> &(*)();

int64_t read_all(const keloff_io *io, std::vector<uint8_t> &buf) {
    int64_t frames = 0;
    // 3600 s in 100 ns units. The local name hides the function hour() in this scope.
    uint64_t hour = 36000000000ull;
    void *h = sflvd_create(io, &hour, nullptr, nullptr);
    // Tries stream indexes 0 and 1 without asking for the stream count; one that does not open
    // adds no frames.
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

// Seeks as a player makes them: 200 random targets over the hour, each a
// mode-0 seek on the video stream followed by that stream's first frame
// (libavformat's side does the same). "Seek" keeps one open file for every
// iteration, so libavformat's index of the packets it has read grows over
// the run; "SeekCold" opens the file afresh for every 20 seeks, the first
// seeks a player makes after opening it.
constexpr int kSeeks = 200;
// Must not exceed kSeeks, because the cold cases index targets() with it. They use the first 20 of
// the same 200 targets.
constexpr int kColdSeeks = 20;
constexpr uint64_t kHour = 36000000000ull;

// One list, made once and shared by the warm and cold cases of both libraries, so all of them seek
// to the same places. It spans kHour and not the measured length of the file.
const std::vector<int64_t> &targets() {
    static const std::vector<int64_t> t = kb::random_targets(kSeeks, int64_t(kHour));
    return t;
}

// Owns an open file and its video stream for as long as it lives. The stream stays null when the
// file does not open or has no video, so callers test it before seeking. Do not copy an object:
// both copies would close the same handles.
struct KeloffVideo {
    void *file = nullptr, *stream = nullptr;
    explicit KeloffVideo(const keloff_io *io) {
        uint64_t hour = kHour;
        sflvd_info info{};
        file = sflvd_create(io, &hour, &info, nullptr);
        for (uint32_t i = 0; file && i < info.stream_count; ++i)
            if (info.tag_type[i] == 9) stream = sflvds_open(file, int32_t(i), nullptr);
    }
    ~KeloffVideo() {
        // The stream was opened from the file, so it is closed first.
        sflvds_close(stream);
        sflvd_delete(file);
    }
    // False when the seek or the frame fails.
    bool seek_and_read(int64_t target, std::vector<uint8_t> &buf) {
        uint64_t t = uint64_t(target), out = 0;
        uint32_t len = 0;
        // The frame is read only if the seek returned 0, so a failed seek costs no read and counts
        // as one failure.
        return sflvds_seek(stream, &t, &out, 0) == 0 &&
               sflvds_get_frm(stream, buf.data(), uint32_t(buf.size()), &len, nullptr, nullptr) == 0;
    }
};

void keloff_seek(benchmark::State &state, Input in) {
    const std::vector<uint8_t> &bytes = in();
    if (kb::missing(state, bytes)) return;
    std::vector<uint8_t> buf(1 << 20);
    kb::CountIo io(bytes);
    KeloffVideo v(io.io());
    if (!v.stream) return state.SkipWithError("cannot open");
    // Leaves the open out of the per-seek counters, which then add up over all iterations.
    io.clear();
    int64_t failed = 0;
    for (auto _ : state)
        for (int64_t t : targets()) failed += !v.seek_and_read(t, buf);
    state.SetItemsProcessed(int64_t(state.iterations()) * kSeeks);
    state.counters["bytes/seek"] = double(io.bytes) / double(state.iterations() * kSeeks);
    state.counters["calls/seek"] = double(io.calls) / double(state.iterations() * kSeeks);
    // Failures per pass over the 200 targets: 400 in 2 iterations shows as 200, meaning that every
    // seek failed.
    state.counters["failed_seeks"] = double(failed) / double(state.iterations());
}

void keloff_seek_cold(benchmark::State &state, Input in) {
    const std::vector<uint8_t> &bytes = in();
    if (kb::missing(state, bytes)) return;
    std::vector<uint8_t> buf(1 << 20);
    kt::MemIo mem(bytes);
    for (auto _ : state) {
        // Constructed inside the loop, so each iteration times an open, 20 seeks with their reads,
        // and the close.
        KeloffVideo v(mem.io());
        if (!v.stream) return state.SkipWithError("cannot open");
        for (int i = 0; i < kColdSeeks; ++i) benchmark::DoNotOptimize(v.seek_and_read(targets()[size_t(i)], buf));
        mem.clear_log();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kColdSeeks);
}

#ifdef KELOFF_HAVE_LIBAV
// One set of options for all the libavformat cases here, so their results can be compared with
// each other.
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

int video_of(const kb::Lavf &l) {
    // av_find_best_stream returns a negative error when there is no video stream, and a file that
    // did not open gives -1, so callers need only one test for below 0.
    return l.ok() ? av_find_best_stream(l.fmt(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0) : -1;
}

bool lavf_seek_and_read(kb::Lavf &l, int video, int64_t target) {
    // libavformat reports failure as a negative value, so 0 and above counts as success, unlike
    // the == 0 test on the Keloff side. A failed seek skips the read here too.
    return l.seek(video, l.to_stream_time(video, target)) >= 0 && l.read_one(video);
}

void lavf_seek(benchmark::State &state, Input in) {
    const std::vector<uint8_t> &bytes = in();
    if (kb::missing(state, bytes)) return;
    kb::Lavf l(bytes, "flv", kLavf);
    int video = video_of(l);
    if (video < 0) return state.SkipWithError("cannot open");
    int64_t failed = 0;
    for (auto _ : state)
        for (int64_t t : targets()) failed += !lavf_seek_and_read(l, video, t);
    state.SetItemsProcessed(int64_t(state.iterations()) * kSeeks);
    state.counters["failed_seeks"] = double(failed) / double(state.iterations());
}

void lavf_seek_cold(benchmark::State &state, Input in) {
    const std::vector<uint8_t> &bytes = in();
    if (kb::missing(state, bytes)) return;
    for (auto _ : state) {
        kb::Lavf l(bytes, "flv", kLavf);
        int video = video_of(l);
        if (video < 0) return state.SkipWithError("cannot open");
        for (int i = 0; i < kColdSeeks; ++i) benchmark::DoNotOptimize(lavf_seek_and_read(l, video, targets()[size_t(i)]));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kColdSeeks);
}
#endif

// The comma operator runs register_cases and then yields true, so initialising this constant
// registers the cases before main starts. Inputs are given as functions, and each case gets its
// bytes by calling in().
const bool registered = (kb::register_cases({{"repeated", repeated}, {"hour", hour}},
                                            {{"BM_KeloffFrames", keloff_frames, benchmark::kMillisecond},
                                             {"BM_KeloffOpen", keloff_open, benchmark::kMicrosecond},
                                             {"BM_KeloffSeek", keloff_seek, benchmark::kMillisecond},
                                             {"BM_KeloffSeekCold", keloff_seek_cold, benchmark::kMillisecond},
#ifdef KELOFF_HAVE_LIBAV
                                             {"BM_LavfFrames", lavf_frames, benchmark::kMillisecond},
                                             {"BM_LavfOpen", lavf_open, benchmark::kMicrosecond},
                                             {"BM_LavfSeek", lavf_seek, benchmark::kMillisecond},
                                             {"BM_LavfSeekCold", lavf_seek_cold, benchmark::kMillisecond},
#endif
                                            }),
                           true);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
