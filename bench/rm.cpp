// RealMedia delivery, open and seeking over two long files, this library
// beside libavformat reading the same bytes from memory and the floor:
// "repeated" (the rv10 + AC-3 fixture's packets repeated, with an INDX chunk
// for the video stream) and "hour" (hour.rm from bench/make_inputs.sh).
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/harness.h"
#include "bench/support/lavf.h"
#include "tests/support/build.h"
#include "keloff_rm.h"

namespace {

// Builds one long RealMedia file in memory, takes a second from disk, and runs the same set of
// timed cases over both. Each case receives an Input, a function that yields the bytes, and hands
// those bytes to the library through an I/O record or to libavformat through kb::Lavf. The seek
// and key-table cases take their I/O counters from the log that kt::MemIo keeps, so the log has to
// be cleared wherever a measured span begins. The table at the end registers the cases before main
// runs. The big-endian reader here serves the file builder, as RealMedia stores its numbers high
// byte first.
uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Each repeat is shifted by 1010 ms, so the exact length is 200 * 1010 = 202000 ms, the figure
// lavf_seek uses.
constexpr int kRepeats = 200;  // 200 s of 10 fps video and AC-3

// Keeps everything before the fixture's DATA chunk as it is, writes its packets kRepeats times
// with later timestamps, and appends an index of the key packets. The copied headers still
// describe the short fixture, including its duration.
std::vector<uint8_t> long_file() {
    const std::vector<uint8_t> f = kt::read_data_file("rm/rv10_ac3.rm");
    size_t data = 0;
    // Chunks follow one another, each a 4-byte tag and a 4-byte size that counts the whole chunk,
    // so adding the size lands on the next tag.
    for (size_t p = 0; p + 8 <= f.size(); p += be32(&f[p + 4]))
        if (std::memcmp(&f[p], "DATA", 4) == 0) data = p;
    std::vector<uint8_t> pkts;
    // Filled while the packets are copied, because an index entry needs the packet's place in the
    // new file, not in the fixture.
    std::vector<std::pair<uint32_t, uint32_t>> keys;  // time, offset
    // The DATA header takes 18 bytes: tag 4, size 4, version 2, packet count 4, next-chunk offset
    // 4. The end is capped at the file size in case the chunk's own size reaches past it.
    const size_t body = data + 18, end = data + be32(&f[data + 4]) < f.size() ? data + be32(&f[data + 4]) : f.size();
    uint32_t count = 0;
    for (int r = 0; r < kRepeats; ++r)
        for (size_t p = body; p + 12 <= end; p += (f[p + 2] << 8 | f[p + 3])) {
            // The length covers the 12-byte packet header too, so it serves both as the step to
            // the next packet and as the number of bytes to copy.
            const uint32_t len = uint32_t(f[p + 2] << 8 | f[p + 3]);
            // Moves the packet into its repeat's time slot: a packet at 400 ms in repeat 3 gets
            // 400 + 3 * 1010 = 3430 ms.
            const uint32_t ts = be32(&f[p + 6]) + uint32_t(r) * 1010;
            // Only key packets (flag 2) of stream 0 are indexed. The offset counts from the start
            // of the output file and must be taken before the packet is appended: with DATA at 500
            // and 3000 packet bytes so far, it is 500 + 18 + 3000 = 3518.
            if (f[p + 5] == 0 && (f[p + 11] & 2)) keys.push_back({ts, uint32_t(data + 18 + pkts.size())});
            size_t at = pkts.size();
            pkts.insert(pkts.end(), f.begin() + long(p), f.begin() + long(p + len));
            // Overwrites the copied timestamp, high byte first: 1010 becomes 00 00 03 F2. Without
            // this every repeat would start again at the fixture's first time.
            for (int i = 0; i < 4; ++i) pkts[at + 6 + i] = uint8_t(ts >> (8 * (3 - i)));
            ++count;
        }
    kt::Bytes out;
    out.raw(std::vector<uint8_t>(f.begin(), f.begin() + long(data)));
    // Size and packet count are written anew for the repeated packets. The header must stay 18
    // bytes long, or the offsets already stored in keys would be wrong.
    out.str("DATA").be32(uint32_t(18 + pkts.size())).be16(0).be32(count).be32(0).raw(pkts);
    // The index header is 20 bytes and each entry 14 (version 2, time 4, offset 4, packet number
    // 4), so 3 keys give a chunk of 62 bytes. The second 16-bit zero is the stream number,
    // matching the stream 0 test above.
    out.str("INDX").be32(uint32_t(20 + 14 * keys.size())).be16(0).be32(uint32_t(keys.size())).be16(0).be32(0);
    for (auto [t, o] : keys) out.be16(0).be32(t).be32(o).be32(0);
    return out.vec();
}

const std::vector<uint8_t> &repeated() {
    // Built on the first call and kept until exit, so the cases share one copy.
    static const std::vector<uint8_t> f = long_file();
    return f;
}
const std::vector<uint8_t> &hour() { return kb::input("hour.rm"); }

using Input = const std::vector<uint8_t> &(*)();

// Reads the streams one after another, each closed before the next is opened. Any nonzero result
// ends a stream, not just the end of its data, and a failed open gives 0 frames.
int64_t read_all(const keloff_io *io, std::vector<uint8_t> &buf) {
    int64_t frames = 0;
    srmfd_info info;
    int32_t err;
    void *h = srmfd_create(io, nullptr, &info, &err);
    for (uint32_t i = 0; h && i < info.stream_count; ++i) {
        void *s = srmfds_open(h, int32_t(i), &err);
        uint32_t len;
        int64_t t, e;
        while (s && srmfds_get_frm(s, buf.data(), uint32_t(buf.size()), &len, &t, &e) == 0) ++frames;
        srmfds_close(s);
    }
    srmfd_delete(h);
    return frames;
}

void keloff_frames(benchmark::State &state, Input in) { kb::all_frames(state, in(), 1 << 18, read_all); }

void keloff_open(benchmark::State &state, Input in) {
    const std::vector<uint8_t> &bytes = in();
    if (kb::missing(state, bytes)) return;
    kt::MemIo mem(bytes);
    for (auto _ : state) {
        srmfd_info info;
        int32_t err;
        srmfd_delete(srmfd_create(mem.io(), nullptr, &info, &err));
        // Empties the call log so that it does not grow with the number of iterations.
        mem.clear_log();
    }
}

// The video stream's key-frame table from a fresh open each iteration: the
// INDX chunk's ("repeated"), or a scan of the packet headers ("hour").
void keloff_key_table(benchmark::State &state, Input in) {
    const std::vector<uint8_t> &bytes = in();
    if (kb::missing(state, bytes)) return;
    kt::MemIo mem(bytes);
    std::vector<keloff_idx> idx;
    int64_t calls = 0, bytes_read = 0, entries = 0;
    for (auto _ : state) {
        srmfd_info info;
        int32_t err;
        void *h = srmfd_create(mem.io(), nullptr, &info, &err);
        // The open is timed but not counted: clearing here leaves only the table's own I/O in the
        // counters.
        mem.clear_log();
        uint32_t size = 0, count = 0;
        // The first call passes no buffer and only asks for the byte size and entry count; the
        // second fills the storage sized from them. The I/O of both calls is counted.
        if (!h || srmfd_get_idx_table(h, 0, nullptr, 0, &size, &count) != 0) {
            srmfd_delete(h);
            return state.SkipWithError("no table");
        }
        idx.resize(count);
        srmfd_get_idx_table(h, 0, idx.data(), size, &size, &count);
        calls += int64_t(mem.calls.size());
        bytes_read += mem.bytes_read();
        entries += count;
        srmfd_delete(h);
        mem.clear_log();
    }
    // The totals run over all iterations, so dividing gives figures for one table. Set bytes_read
    // against file_bytes to see how much of the file a table costs.
    const double n = double(state.iterations());
    state.counters["entries"] = double(entries) / n;
    state.counters["calls"] = double(calls) / n;
    state.counters["bytes_read"] = double(bytes_read) / n;
    state.counters["file_bytes"] = double(bytes.size());
}

// One seek (37 s on from the last, around the file) and one frame per
// iteration, on stream 0; with the key-frame table taken first, the seeks
// choose from it.
void keloff_seek_with(benchmark::State &state, Input in, bool table_first);
void keloff_seek(benchmark::State &state, Input in) { keloff_seek_with(state, in, false); }
void keloff_seek_table(benchmark::State &state, Input in) { keloff_seek_with(state, in, true); }

void keloff_seek_with(benchmark::State &state, Input in, bool table_first) {
    const std::vector<uint8_t> &bytes = in();
    if (kb::missing(state, bytes)) return;
    std::vector<uint8_t> buf(1 << 18);
    kt::MemIo mem(bytes);
    srmfd_info info;
    int32_t err;
    void *h = srmfd_create(mem.io(), nullptr, &info, &err);
    void *s = h ? srmfds_open(h, 0, &err) : nullptr;
    if (!s || info.duration <= 0) return state.SkipWithError("cannot open");
    uint32_t size = 0, count = 0;
    // Asks for the size only and drops the answer. It runs before the timed loop, and the log is
    // cleared after it, so neither the open nor the table shows in the per-seek figures.
    if (table_first && srmfds_get_idx_table(s, nullptr, 0, &size, &count) != 0) return state.SkipWithError("no table");
    mem.clear_log();
    int64_t target = 0, reached, failed = 0, calls = 0, bytes_read = 0;
    for (auto _ : state) {
        // Times are in 100 ns units, so a step is 37.1234567 s, wrapped at the duration. The odd
        // fraction keeps later laps from landing on the same targets.
        target = (target + 37 * 10000000 + 1234567) % int64_t(info.duration);
        uint32_t len;
        int64_t t, e;
        // A failed seek reads no frame and is counted instead. Unlike the two per-seek counters,
        // failed_seeks is a total over the run.
        if (srmfds_seek(s, &target, &reached, 0) == 0) srmfds_get_frm(s, buf.data(), uint32_t(buf.size()), &len, &t, &e);
        else ++failed;
        calls += int64_t(mem.calls.size());
        bytes_read += mem.bytes_read();
        mem.clear_log();
    }
    // A file the seek cannot serve would otherwise look fast.
    state.counters["failed_seeks"] = double(failed);
    // What a seek and the frame after it ask of the I/O record (the hour
    // file has no index: the crawl's reads).
    state.counters["calls/seek"] = double(calls) / double(state.iterations());
    state.counters["bytes/seek"] = double(bytes_read) / double(state.iterations());
    srmfds_close(s);
    srmfd_delete(h);
}

#ifdef KELOFF_HAVE_LIBAV
void lavf_frames(benchmark::State &state, Input in) {
    const std::vector<uint8_t> &bytes = in();
    if (kb::missing(state, bytes)) return;
    int64_t frames = 0;
    for (auto _ : state) {
        // Opened afresh in each iteration, so opening and closing are part of the time, as they
        // are in read_all.
        kb::Lavf l(bytes, "rm");
        frames += l.read_all();
    }
    state.SetItemsProcessed(frames);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
    kb::peak_memory(state, [&] { kb::Lavf(bytes, "rm").read_all(); });
}

void lavf_open(benchmark::State &state, Input in) {
    const std::vector<uint8_t> &bytes = in();
    if (kb::missing(state, bytes)) return;
    for (auto _ : state) kb::Lavf l(bytes, "rm");
}

void lavf_seek(benchmark::State &state, Input in) {
    const std::vector<uint8_t> &bytes = in();
    if (kb::missing(state, bytes)) return;
    kb::Lavf l(bytes, "rm");
    if (!l.ok()) return state.SkipWithError("cannot open");
    // ms, the stream's time base: the built file's length as made, else
    // what libavformat found.
    const int64_t duration = in == repeated ? 200 * 1010 : l.fmt()->duration / 1000;
    int64_t target = 0;
    for (auto _ : state) {
        // The same walk as the library's seek case, in milliseconds: on the built file the targets
        // run 37123, 74246, 111369, 148492, 185615, then wrap to 20738.
        target = (target + 37 * 1000 + 123) % duration;
        if (l.seek(0, target) >= 0) l.read_one(-1);
    }
}
#endif

// Initialising this constant is what registers the cases, before main starts; the comma operator
// drops the call's result and yields true. The inputs are named as functions, so writing the table
// loads no file.
const bool registered = (kb::register_cases({{"repeated", repeated}, {"hour", hour}},
                                            {{"BM_KeloffFrames", keloff_frames, benchmark::kMillisecond},
                                             {"BM_KeloffOpen", keloff_open, benchmark::kMicrosecond},
                                             {"BM_KeloffSeek", keloff_seek, benchmark::kMicrosecond},
                                             {"BM_KeloffKeyTable", keloff_key_table, benchmark::kMillisecond},
                                             {"BM_KeloffSeekTable", keloff_seek_table, benchmark::kMicrosecond},
#ifdef KELOFF_HAVE_LIBAV
                                             {"BM_LavfFrames", lavf_frames, benchmark::kMillisecond},
                                             {"BM_LavfOpen", lavf_open, benchmark::kMicrosecond},
                                             {"BM_LavfSeek", lavf_seek, benchmark::kMicrosecond},
#endif
                                            }),
                           true);

}  // namespace

BENCHMARK_MAIN();
