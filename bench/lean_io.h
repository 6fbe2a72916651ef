// What the AAC and FLAC benchmarks share: the file's bytes, a lean memory
// I/O record (no call log, only counters) so that the library pays what a
// buffered caller record costs, the plain read of the same bytes (the
// floor), and libavformat over the same bytes in memory when it is there.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "keloff_core.h"

#ifdef KELOFF_HAVE_LIBAV
extern "C" {
#include <libavformat/avformat.h>
}
#endif

namespace bench {

// The file at $var, else at /tmp/<name>; empty when it is missing.
inline const std::vector<uint8_t> &input(const char *var, const char *name) {
    // Keyed by name alone: a second call with the same name returns the first result, even if var
    // differs.
    static std::vector<std::pair<std::string, std::vector<uint8_t>>> cache;
    for (auto &e : cache)
        if (e.first == name) return e.second;
    const char *path = std::getenv(var);
    std::string p = path ? path : std::string("/tmp/") + name;
    std::vector<uint8_t> out;
    // A file that cannot be opened leaves out empty, and the empty entry is cached too, so it is
    // not tried again.
    if (std::FILE *fp = std::fopen(p.c_str(), "rb")) {
        uint8_t buf[1 << 16];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) out.insert(out.end(), buf, buf + n);
        std::fclose(fp);
    }
    cache.emplace_back(name, std::move(out));
    return cache.back().second;
}

// A caller I/O record over bytes in memory: one handle at a time, counted.
struct LeanIo {
    keloff_io rec{};
    const std::vector<uint8_t> *bytes;
    int64_t pos = 0;
    int64_t calls = 0, read_bytes = 0;

    // Keeps only a pointer to b, which must outlive this object. The lambdas capture nothing, as
    // plain function pointers require; open finds the object through user9, the other callbacks
    // through the handle.
    explicit LeanIo(const std::vector<uint8_t> &b) : bytes(&b) {
        rec.open = [](const keloff_io *io, int32_t, uintptr_t) -> keloff_fh {
            LeanIo *m = self(io);
            ++m->calls;
            // The handle is the object itself and pos is its only position, so a second open would
            // rewind the first handle.
            m->pos = 0;
            return reinterpret_cast<keloff_fh>(m);
        };
        rec.close = [](keloff_fh fh) { ++of(fh)->calls; };
        rec.read = [](keloff_fh fh, void *dst, int32_t n) -> int32_t {
            LeanIo *m = of(fh);
            ++m->calls;
            int64_t left = int64_t(m->bytes->size()) - m->pos;
            // Clamps to what is left: with 10,000 bytes and pos 8,192, a request for 4,096 gives
            // 1,808 and the next gives 0. A position past the end also gives 0.
            int32_t got = left <= 0 ? 0 : left < n ? int32_t(left) : n;
            if (got > 0) std::memcpy(dst, m->bytes->data() + m->pos, size_t(got));
            m->pos += got;
            m->read_bytes += got;
            return got;
        };
        rec.write = [](keloff_fh, const void *, int32_t) -> int32_t { return 0; };
        rec.getpos = [](keloff_fh fh, int64_t *p) -> int32_t {
            ++of(fh)->calls;
            *p = of(fh)->pos;
            return 0;
        };
        rec.setpos = [](keloff_fh fh, const int64_t *p) -> int32_t {
            LeanIo *m = of(fh);
            ++m->calls;
            // The end itself is a valid position. A rejected one leaves pos as it was, though the
            // call is counted.
            if (*p < 0 || *p > int64_t(m->bytes->size())) return -1;
            m->pos = *p;
            return 0;
        };
        rec.skip = [](keloff_fh fh, const int64_t *n) -> int32_t {
            LeanIo *m = of(fh);
            ++m->calls;
            // May land past the end; the next read then finds nothing left and returns 0.
            m->pos += *n;
            return 0;
        };
        rec.getsize = [](keloff_fh fh, int64_t *s) -> int32_t {
            ++of(fh)->calls;
            *s = int64_t(of(fh)->bytes->size());
            return 0;
        };
        // Ties the record to this address: a copied LeanIo would still send open to the original
        // object.
        rec.user9 = reinterpret_cast<uintptr_t>(this);
    }
    static LeanIo *self(const keloff_io *io) { return reinterpret_cast<LeanIo *>(io->user9); }
    static LeanIo *of(keloff_fh fh) { return reinterpret_cast<LeanIo *>(fh); }
    const keloff_io *io() const { return &rec; }
};

// The floor: the file's bytes read in 4096-byte pieces through the record.
inline void raw_read(benchmark::State &state, const std::vector<uint8_t> &bytes) {
    std::vector<uint8_t> buf(4096);
    for (auto _ : state) {
        LeanIo io(bytes);
        keloff_fh fh = io.rec.open(io.io(), 0, 0);
        // Stops at the first empty read, so a 10,000-byte file takes four calls: 4,096, 4,096,
        // 1,808 and 0.
        while (io.rec.read(fh, buf.data(), 4096) > 0) {
        }
        io.rec.close(fh);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

// Seek targets: `n` pseudo-random times in [0, duration).
inline std::vector<int64_t> seek_targets(int64_t duration, int n) {
    std::vector<int64_t> out;
    // A fixed non-zero seed gives the same sequence on every run, so runs with equal duration and
    // n seek to the same places. Xorshift would stay at zero if started there.
    uint64_t x = 0x2545F4914F6CDD1Dull;
    for (int i = 0; i < n; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        // The unsigned remainder keeps the target below duration; an unknown duration of 0 gives
        // targets of 0 instead of a division by zero.
        out.push_back(duration > 0 ? int64_t(x % uint64_t(duration)) : 0);
    }
    return out;
}

// io must have counted exactly the reading of these frames. With no frames the counters are left
// out, which avoids dividing by zero.
inline void per_frame(benchmark::State &state, const LeanIo &io, int64_t frames) {
    if (frames <= 0) return;
    state.counters["calls/frame"] = double(io.calls) / double(frames);
    state.counters["bytes/frame"] = double(io.read_bytes) / double(frames);
}

#ifdef KELOFF_HAVE_LIBAV
// Owns one libavformat context reading from memory. The I/O context holds the address of mem, so
// an object must stay where it was built. A null fmt means the open failed, and callers test for
// it.
struct Lavf {
    struct Mem {
        const std::vector<uint8_t> *bytes;
        int64_t pos;
    } mem;
    AVFormatContext *fmt = nullptr;

    static int read(void *op, uint8_t *buf, int size) {
        Mem *m = static_cast<Mem *>(op);
        int64_t left = int64_t(m->bytes->size()) - m->pos;
        // libavformat expects AVERROR_EOF at the end of the data, not a count of 0.
        if (left <= 0) return AVERROR_EOF;
        int n = left < size ? int(left) : size;
        std::memcpy(buf, m->bytes->data() + m->pos, size_t(n));
        m->pos += n;
        return n;
    }
    static int64_t seek(void *op, int64_t offset, int whence) {
        Mem *m = static_cast<Mem *>(op);
        // A question about the size, not a move, so pos stays put.
        if (whence == AVSEEK_SIZE) return int64_t(m->bytes->size());
        // AVSEEK_FORCE is a flag added to whence; it has to go before the comparisons with
        // SEEK_SET and SEEK_CUR.
        whence &= ~AVSEEK_FORCE;
        int64_t p = whence == SEEK_SET ? offset : whence == SEEK_CUR ? m->pos + offset : int64_t(m->bytes->size()) + offset;
        if (p < 0 || p > int64_t(m->bytes->size())) return -1;
        return m->pos = p;
    }
    Lavf(const std::vector<uint8_t> &bytes, const char *format) : mem{&bytes, 0} {
        fmt = avformat_alloc_context();
        // Set before the open, so libavformat reads through these callbacks and needs no file
        // name. The buffer comes from av_malloc because libavformat may free or replace it.
        fmt->pb = avio_alloc_context(static_cast<unsigned char *>(av_malloc(1 << 16)), 1 << 16, 0, &mem, read,
                                     nullptr, seek);
        if (avformat_open_input(&fmt, nullptr, av_find_input_format(format), nullptr) < 0) fmt = nullptr;
    }
    ~Lavf() {
        if (!fmt) return;
        // Saved first, because closing the input frees fmt, while a caller-supplied I/O context is
        // left to the caller. Its buffer is freed through pb, since it may no longer be the one
        // allocated above.
        AVIOContext *pb = fmt->pb;
        avformat_close_input(&fmt);
        av_freep(&pb->buffer);
        avio_context_free(&pb);
    }
};

// Each iteration opens, reads and closes, all of it timed. frames adds up over the iterations, so
// it is reported without multiplying.
inline void lavf_frames(benchmark::State &state, const std::vector<uint8_t> &bytes, const char *format) {
    int64_t frames = 0;
    AVPacket *pkt = av_packet_alloc();
    for (auto _ : state) {
        Lavf l(bytes, format);
        while (l.fmt && av_read_frame(l.fmt, pkt) >= 0) {
            ++frames;
            av_packet_unref(pkt);
        }
    }
    av_packet_free(&pkt);
    state.SetItemsProcessed(frames);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

inline void lavf_open(benchmark::State &state, const std::vector<uint8_t> &bytes, const char *format) {
    for (auto _ : state) {
        Lavf l(bytes, format);
        benchmark::DoNotOptimize(l.fmt);
    }
}

inline void lavf_seeks(benchmark::State &state, const std::vector<uint8_t> &bytes, const char *format, int n) {
    Lavf l(bytes, format);
    if (!l.fmt) return state.SkipWithError("libavformat cannot open the file");
    // Read one packet so the demuxer knows its stream (duration from the header).
    AVPacket *pkt = av_packet_alloc();
    // libavformat counts microseconds, the targets 100 ns units: an hour is 3,600,000,000 and
    // becomes 36,000,000,000. An unknown, negative duration becomes 0.
    const int64_t duration = l.fmt->duration > 0 ? l.fmt->duration * 10 : 0;
    const auto targets = seek_targets(duration, n);
    AVRational tb = l.fmt->streams[0]->time_base;
    for (auto _ : state) {
        for (int64_t target : targets) {
            // Back to microseconds, then to the time base of stream 0, as a seek on a given stream
            // expects: 25,000,000 becomes 2,500,000 and, at 1/1000, 2,500.
            av_seek_frame(l.fmt, 0, av_rescale_q(target / 10, AVRational{1, 1000000}, tb), AVSEEK_FLAG_BACKWARD);
            if (av_read_frame(l.fmt, pkt) >= 0) av_packet_unref(pkt);
        }
    }
    av_packet_free(&pkt);
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
}
#endif

}  // namespace bench
