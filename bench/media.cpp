// MP4, AAC and FLAC over the inputs bench/make_inputs.sh makes (the hour of
// H.264 + AAC in MP4, the 1,000,000-frame AAC .m4a, the hour of ADTS AAC,
// the hour of 8 kHz mono FLAC, 5 minutes of 44.1 kHz stereo FLAC), beside
// libavformat over the same bytes in memory and the floor: every frame of
// every stream in decode order (interleaved as a player reads them), open
// only (AAC: with duration 0, the exact one), and 200 random seeks each
// followed by one frame per stream. "q" inputs ask each frame's size before
// reading it.
//
// The "Path" rows open a path as a player using the door does: keloff_open
// over keloff_file_io (the library's own file I/O), every stream of the file
// interleaved as above, and random seeks each followed by one frame per
// stream; beside libavformat opening the same path (its own file I/O). Their
// counter "sys/byte" is the bytes read from the system (read calls, page
// cache hits included) per byte of the file, "sys/seek" the same per seek.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "bench/support/harness.h"
#include "bench/support/lavf.h"
#include "keloff.h"
#include "keloff_aac.h"
#include "keloff_flac.h"
#include "keloff_mp4.h"

namespace {

constexpr int kSeeks = 200;

enum Family { kMp4, kAac, kFlac };

struct Input {
    const char *name, *file, *lavf_format;
    Family family;
    bool size_query;
};

const Input kInputs[] = {
    {"mp4_hour", "hour.mp4", "mp4", kMp4, false},        {"m4a_1m", "1m.m4a", "mp4", kMp4, false},
    {"mp4_hd1min", "hd1min.mp4", "mp4", kMp4, false},
    {"aac_hour", "hour.aac", "aac", kAac, false},        {"flac_hour8k", "hour8k.flac", "flac", kFlac, false},
    {"flac_hour8k_q", "hour8k.flac", "flac", kFlac, true}, {"flac_5min", "5min.flac", "flac", kFlac, false},
    {"flac_5min_q", "5min.flac", "flac", kFlac, true},
};

// One open file of any of the three families.
struct Reader {
    const Input &in;
    void *file = nullptr;
    void *streams[SMP4FD_MAX_TRACKS] = {};
    int count = 0;
    int64_t duration = 0;
    std::vector<uint8_t> &buf;

    Reader(const Input &i, const keloff_io *io, std::vector<uint8_t> &b) : in(i), buf(b) {
        int32_t err;
        if (in.family == kMp4) {
            smp4fd_info info;
            file = smp4fd_create(io, nullptr, &info, &err);
            for (uint32_t t = 0; file && t < info.stream_count && t < SMP4FD_MAX_TRACKS; ++t)
                if ((streams[count] = smp4fds_open(file, int32_t(t), &err))) ++count;
            duration = file ? int64_t(info.duration) : 0;
        } else if (in.family == kAac) {
            int64_t exact = 0;
            saacfd_info info;
            file = saacfd_create(io, &exact, &info, &err);
            count = file ? 1 : 0;
            duration = file ? info.duration : 0;
        } else {
            sflacfd_info info;
            file = sflacfd_create(io, nullptr, &info, &err);
            count = file ? 1 : 0;
            duration = file ? info.duration : 0;
        }
    }
    ~Reader() {
        for (int i = 0; i < count && in.family == kMp4; ++i) smp4fds_close(streams[i]);
        if (!file) return;
        if (in.family == kMp4) smp4fd_delete(file);
        else if (in.family == kAac) saacfd_delete(file);
        else sflacfd_delete(file);
    }
    bool frame(int i, int64_t *time) {
        uint32_t len;
        int64_t end;
        uint8_t *b = buf.data();
        uint32_t cap = uint32_t(buf.size());
        switch (in.family) {
        case kMp4:
            return smp4fds_get_frm(streams[i], b, cap, &len, time, &end) == 0;
        case kAac:
            if (in.size_query && saacfd_get_frm(file, nullptr, 0, &len, nullptr, nullptr) != 0) return false;
            return saacfd_get_frm(file, b, cap, &len, time, &end) == 0;
        default:
            if (in.size_query && sflacfd_get_frm(file, nullptr, 0, &len, nullptr, nullptr) != 0) return false;
            return sflacfd_get_frm(file, b, cap, &len, time, &end) == 0;
        }
    }
    void seek(int i, int64_t target) {
        int64_t out;
        if (in.family == kMp4) {
            uint64_t t = uint64_t(target), o;
            smp4fds_seek(streams[i], &t, &o, 0);
        } else if (in.family == kAac) {
            saacfd_seek(file, &target, &out);
        } else {
            sflacfd_seek(file, &target, &out);
        }
    }
    int64_t read_all() {
        return kb::interleaved(count, [this](int i, int64_t *t) { return frame(i, t); });
    }
};

const std::vector<uint8_t> &bytes_of(const Input &in) { return kb::input(in.file); }

void keloff_frames(benchmark::State &state, const Input &in) {
    const auto &bytes = bytes_of(in);
    if (kb::missing(state, bytes)) return;
    std::vector<uint8_t> buf(1 << 20);
    int64_t frames = 0;
    kb::CountIo timed(bytes);  // as the floor reads (kb::all_frames)
    for (auto _ : state) frames += Reader(in, timed.io(), buf).read_all();
    state.SetItemsProcessed(frames);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
    kb::CountIo count(bytes);
    kb::peak_memory(state, [&] { Reader(in, count.io(), buf).read_all(); });
    count.clear();
    kb::io_per_frame(state, count, Reader(in, count.io(), buf).read_all());
}

// The I/O of keloff_frames by itself: the callbacks one read of every frame
// makes (open included), replayed with nothing of the reader around them.
void keloff_replay(benchmark::State &state, const Input &in) {
    const auto &bytes = bytes_of(in);
    if (kb::missing(state, bytes)) return;
    std::vector<uint8_t> buf(1 << 20);
    kb::CallLog log(bytes);
    Reader(in, log.io(), buf).read_all();
    kb::replay_calls(state, bytes, log.calls);
}

void keloff_open(benchmark::State &state, const Input &in) {
    const auto &bytes = bytes_of(in);
    if (kb::missing(state, bytes)) return;
    std::vector<uint8_t> buf(16);
    kt::MemIo mem(bytes);
    for (auto _ : state) {
        Reader r(in, mem.io(), buf);
        if (!r.file) return state.SkipWithError("cannot open");
        mem.clear_log();
    }
}

void keloff_seek(benchmark::State &state, const Input &in) {
    const auto &bytes = bytes_of(in);
    if (kb::missing(state, bytes)) return;
    std::vector<uint8_t> buf(1 << 20);
    kb::CountIo io(bytes);
    Reader r(in, io.io(), buf);
    if (!r.file) return state.SkipWithError("cannot open");
    const std::vector<int64_t> targets = kb::random_targets(kSeeks, r.duration);
    io.clear();
    for (auto _ : state) {
        for (int64_t target : targets)
            for (int i = 0; i < r.count; ++i) {
                int64_t t;
                r.seek(i, target);
                r.frame(i, &t);
            }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kSeeks);
    state.counters["bytes/seek"] = double(io.bytes) / double(state.iterations() * kSeeks);
    state.counters["calls/seek"] = double(io.calls) / double(state.iterations() * kSeeks);
}

#ifdef KELOFF_HAVE_LIBAV
kb::LavfOptions lavf_options() {
    kb::LavfOptions o;
    o.io_buffer = 32768;
    return o;
}

void lavf_frames(benchmark::State &state, const Input &in) {
    const auto &bytes = bytes_of(in);
    if (kb::missing(state, bytes)) return;
    int64_t frames = 0;
    for (auto _ : state) frames += kb::Lavf(bytes, in.lavf_format, lavf_options()).read_all();
    state.SetItemsProcessed(frames);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
    kb::peak_memory(state, [&] { kb::Lavf(bytes, in.lavf_format, lavf_options()).read_all(); });
}

void lavf_open(benchmark::State &state, const Input &in) {
    const auto &bytes = bytes_of(in);
    if (kb::missing(state, bytes)) return;
    for (auto _ : state) kb::Lavf l(bytes, in.lavf_format, lavf_options());
}

void lavf_seek(benchmark::State &state, const Input &in) {
    const auto &bytes = bytes_of(in);
    if (kb::missing(state, bytes)) return;
    kb::Lavf l(bytes, in.lavf_format, lavf_options());
    if (!l.ok()) return state.SkipWithError("cannot open");
    // The targets the library's side uses, over its duration.
    std::vector<uint8_t> buf(16);
    kb::CountIo io(bytes);
    const std::vector<int64_t> targets = kb::random_targets(kSeeks, Reader(in, io.io(), buf).duration);
    for (auto _ : state)
        for (int64_t target : targets) {
            l.seek(-1, l.to_stream_time(-1, target));
            l.read_one_each();
        }
    state.SetItemsProcessed(int64_t(state.iterations()) * kSeeks);
}
#endif

// ---- by path, through the library's file I/O ----------------------------------

struct PathInput {
    const char *name, *file;  // file: in the benchmark folder, or absolute
};

const PathInput kPathInputs[] = {
    {"mp4_hour", "hour.mp4"},          {"mp4_frag_hour", "hour_frag.mp4"},
    {"mp4_small", KELOFF_TEST_DATA "/mp4/h264_aac.mp4"}, {"m4a_1m", "1m.m4a"},
    {"mkv_hour", "hour.mkv"},          {"avi_hour", "hour.avi"},
    {"flv_hour", "hour.flv"},          {"asf_hour", "hour.asf"},
    {"rm_hour", "hour.rm"},
};

// The file's size, or 0 (the benchmark skipped) when it is not there.
int64_t path_size(benchmark::State &state, const std::string &path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) return int64_t(st.st_size);
    state.SkipWithError(("no " + path + ": run bench/make_inputs.sh").c_str());
    return 0;
}

// What the process read from the system since the last call to it (the
// bytes of its own look at /proc/self/io left out).
struct SystemBytes {
    int64_t last = kb::system_bytes_read();
    int64_t own = 0;
    SystemBytes() {
        int64_t again = kb::system_bytes_read();
        own = again - last;
        last = again;
    }
    int64_t since() {
        int64_t now = kb::system_bytes_read();
        int64_t d = now - last - own;
        last = now;
        return d;
    }
};

// Stream i's next frame through the door into buf (grown when the frame does
// not fit): false at the stream's end or on a failure.
bool door_frame(keloff_file *f, int i, std::vector<uint8_t> &buf, int64_t *time) {
    keloff_frame fr;
    for (;;) {
        int32_t rc = keloff_read(f, uint32_t(i), buf.data(), uint32_t(buf.size()), &fr);
        if (rc == KELOFF_E_SMALL_BUFFER && fr.size > buf.size()) {
            buf.resize(fr.size);
            continue;
        }
        if (rc != KELOFF_OK) return false;
        *time = fr.time;
        return true;
    }
}

uint32_t stream_count(keloff_file *f) {
    keloff_info info{};
    keloff_get_info(f, &info);
    return info.stream_count;
}

void path_frames(benchmark::State &state, const PathInput &in) {
    const std::string path = kb::input_path(in.file);
    const int64_t size = path_size(state, path);
    if (!size) return;
    std::vector<uint8_t> buf(1 << 16);
    int64_t frames = 0, sys = 0;
    SystemBytes counter;
    for (auto _ : state) {
        counter.since();
        int32_t err = 0;
        keloff_file *f = ::keloff_open(path.c_str(), &err);
        if (!f) return state.SkipWithError(("cannot open: " + std::to_string(err)).c_str());
        frames += kb::interleaved(int(stream_count(f)), [&](int i, int64_t *t) { return door_frame(f, i, buf, t); });
        keloff_close(f);
        sys += counter.since();
    }
    state.SetItemsProcessed(frames);
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
    state.counters["sys/byte"] = double(sys) / double(int64_t(state.iterations()) * size);
}

void path_seek(benchmark::State &state, const PathInput &in) {
    const std::string path = kb::input_path(in.file);
    if (!path_size(state, path)) return;
    int32_t err = 0;
    keloff_file *f = ::keloff_open(path.c_str(), &err);
    if (!f) return state.SkipWithError(("cannot open: " + std::to_string(err)).c_str());
    keloff_info info{};
    keloff_get_info(f, &info);
    const std::vector<int64_t> targets = kb::random_targets(kSeeks, info.duration);
    std::vector<uint8_t> buf(1 << 16);
    int64_t sys = 0;
    SystemBytes counter;
    for (auto _ : state) {
        counter.since();
        for (int64_t target : targets)
            for (uint32_t i = 0; i < info.stream_count; ++i) {
                int64_t reached, t;
                if (keloff_seek(f, i, target, KELOFF_SEEK_AT_OR_BEFORE, &reached) == KELOFF_OK)
                    door_frame(f, int(i), buf, &t);
            }
        sys += counter.since();
    }
    keloff_close(f);
    state.SetItemsProcessed(int64_t(state.iterations()) * kSeeks);
    state.counters["sys/seek"] = double(sys) / double(state.iterations() * kSeeks);
}

#ifdef KELOFF_HAVE_LIBAV
void lavf_path_frames(benchmark::State &state, const PathInput &in) {
    const std::string path = kb::input_path(in.file);
    const int64_t size = path_size(state, path);
    if (!size) return;
    int64_t frames = 0, sys = 0;
    SystemBytes counter;
    for (auto _ : state) {
        counter.since();
        frames += kb::Lavf(path).read_all();
        sys += counter.since();
    }
    state.SetItemsProcessed(frames);
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
    state.counters["sys/byte"] = double(sys) / double(int64_t(state.iterations()) * size);
}

void lavf_path_seek(benchmark::State &state, const PathInput &in) {
    const std::string path = kb::input_path(in.file);
    if (!path_size(state, path)) return;
    kb::Lavf l(path);
    if (!l.ok()) return state.SkipWithError("cannot open");
    // The targets of the library's side, over its duration.
    int32_t err = 0;
    keloff_file *f = ::keloff_open(path.c_str(), &err);
    keloff_info info{};
    if (f) keloff_get_info(f, &info);
    keloff_close(f);
    const std::vector<int64_t> targets = kb::random_targets(kSeeks, info.duration);
    int64_t sys = 0;
    SystemBytes counter;
    for (auto _ : state) {
        counter.since();
        for (int64_t target : targets) {
            l.seek(-1, l.to_stream_time(-1, target));
            l.read_one_each();
        }
        sys += counter.since();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kSeeks);
    state.counters["sys/seek"] = double(sys) / double(state.iterations() * kSeeks);
}
#endif

struct Register {
    Register() {
        for (const PathInput &in : kPathInputs) {
            auto add = [&in](const char *what, void (*fn)(benchmark::State &, const PathInput &),
                             benchmark::TimeUnit u) {
                benchmark::RegisterBenchmark((std::string(what) + "/" + in.name).c_str(),
                                             [fn, &in](benchmark::State &s) { fn(s, in); })
                    ->Unit(u);
            };
            add("BM_PathFrames", path_frames, benchmark::kMillisecond);
            add("BM_PathSeek", path_seek, benchmark::kMillisecond);
#ifdef KELOFF_HAVE_LIBAV
            add("BM_LavfPathFrames", lavf_path_frames, benchmark::kMillisecond);
            add("BM_LavfPathSeek", lavf_path_seek, benchmark::kMillisecond);
#endif
        }
        for (const Input &in : kInputs) {
            auto add = [&in](const char *what, void (*fn)(benchmark::State &, const Input &), benchmark::TimeUnit u) {
                benchmark::RegisterBenchmark((std::string(what) + "/" + in.name).c_str(),
                                             [fn, &in](benchmark::State &s) { fn(s, in); })
                    ->Unit(u);
            };
            add("BM_KeloffFrames", keloff_frames, benchmark::kMillisecond);
            add("BM_KeloffReplay", keloff_replay, benchmark::kMillisecond);
            if (!in.size_query) {
                add("BM_KeloffOpen", keloff_open, benchmark::kMicrosecond);
                add("BM_KeloffSeek", keloff_seek, benchmark::kMillisecond);
            }
#ifdef KELOFF_HAVE_LIBAV
            if (!in.size_query) {  // libavformat has no such question: the plain input's run stands
                add("BM_LavfFrames", lavf_frames, benchmark::kMillisecond);
                add("BM_LavfOpen", lavf_open, benchmark::kMicrosecond);
                add("BM_LavfSeek", lavf_seek, benchmark::kMillisecond);
            }
#endif
            if (!in.size_query)
                add("BM_Floor", [](benchmark::State &s, const Input &i) { kb::floor_read(s, bytes_of(i)); },
                    benchmark::kMillisecond);
        }
    }
} registered;

}  // namespace

BENCHMARK_MAIN();
