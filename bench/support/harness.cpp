/*
 * Feeds a reader from files held in memory and reports its speed, callbacks, bytes and peak heap
 * to Google Benchmark. input() loads a file once and hands out a reference; CountIo serves those
 * bytes through a keloff_io callback record and counts as it goes. CallLog puts a CountIo behind a
 * second record and notes what passes through, and replay_calls issues that list again with no
 * reader involved. The byte vectors are held by reference, so they must outlive the records built
 * over them.
 */
#include "bench/support/harness.h"

#include "tests/support/procio.h"

#include "bench/support/heap.h"

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <map>

namespace kb {

std::string bench_dir() {
    const char *d = std::getenv("KELOFF_BENCH_DIR");
    return d && *d ? d : KELOFF_BENCH_DIR;
}

namespace {

std::vector<uint8_t> read_whole(const std::string &path) {
    std::vector<uint8_t> out;
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    uint8_t buf[1 << 16];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}

}  // namespace

std::string input_path(const std::string &name) { return !name.empty() && name[0] == '/' ? name : bench_dir() + "/" + name; }

int64_t system_bytes_read() { return kt::bytes_read_by_process(); }

const std::vector<uint8_t> &input(const std::string &name, const char *env_override) {
    // Keyed by the resolved path. std::map never moves its nodes, so returned references stay
    // valid as later files are added. A file that cannot be opened is cached as an empty vector,
    // so creating it later in the run has no effect.
    static std::map<std::string, std::vector<uint8_t>> files;
    const char *o = env_override ? std::getenv(env_override) : nullptr;
    std::string path = o && *o ? o : input_path(name);
    auto it = files.find(path);
    if (it == files.end()) it = files.emplace(path, read_whole(path)).first;
    return it->second;
}

const std::vector<uint8_t> &input(const std::string &name) { return input(name, nullptr); }

bool missing(benchmark::State &state, const std::vector<uint8_t> &bytes) {
    if (!bytes.empty()) return false;
    state.SkipWithError(("no input in " + bench_dir() + ": run bench/make_inputs.sh").c_str());
    return true;
}

void floor_read(benchmark::State &state, const std::vector<uint8_t> &bytes) {
    if (missing(state, bytes)) return;
    std::vector<uint8_t> buf(4096);
    CountIo mem(bytes);  // the record the frame loops are timed over
    for (auto _ : state) {
        // Each open starts at position 0, so no rewind is needed. A 10000-byte input takes four
        // reads: 4096, 4096, 1808 and the 0 that ends the loop.
        keloff_fh fh = mem.io()->open(mem.io(), 0, 0);
        while (mem.io()->read(fh, buf.data(), 4096) > 0) {
        }
        mem.io()->close(fh);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

CountIo::CountIo(const std::vector<uint8_t> &bytes) : data_(bytes) {
    // The callbacks are captureless function pointers, so open finds its object through this
    // field; a copied record would still point at the first object.
    rec_.user9 = reinterpret_cast<uintptr_t>(this);
    rec_.open = [](const keloff_io *r, int32_t, uintptr_t) {
        CountIo *c = reinterpret_cast<CountIo *>(r->user9);
        ++c->calls;
        // A deque leaves its elements in place on push_back, so an element's address can serve as
        // the file handle.
        c->handles_.push_back(Handle{c, 0});
        return reinterpret_cast<keloff_fh>(&c->handles_.back());
    };
    rec_.close = [](keloff_fh fh) { ++reinterpret_cast<Handle *>(fh)->owner->calls; };
    rec_.read = [](keloff_fh fh, void *dst, int32_t n) -> int32_t {
        Handle *h = reinterpret_cast<Handle *>(fh);
        CountIo *c = h->owner;
        int64_t left = int64_t(c->data_.size()) - h->pos;
        // Clamps the request to what is left: with 100 bytes, position 90 and n = 32, 10 bytes are
        // copied. A negative n, or a position that setpos or skip moved past the end, gives 0 and
        // leaves the position alone.
        int64_t got = n < 0 || left < 0 ? 0 : n < left ? n : left;
        if (got > 0) std::memcpy(dst, c->data_.data() + h->pos, size_t(got));
        h->pos += got;
        ++c->calls;
        c->bytes += got;
        return int32_t(got);
    };
    rec_.write = [](keloff_fh fh, const void *, int32_t) -> int32_t {
        ++reinterpret_cast<Handle *>(fh)->owner->calls;
        return 0;
    };
    rec_.getpos = [](keloff_fh fh, int64_t *pos) -> int32_t {
        Handle *h = reinterpret_cast<Handle *>(fh);
        ++h->owner->calls;
        *pos = h->pos;
        return 0;
    };
    rec_.setpos = [](keloff_fh fh, const int64_t *pos) -> int32_t {
        Handle *h = reinterpret_cast<Handle *>(fh);
        ++h->owner->calls;
        if (*pos < 0) return -1;
        h->pos = *pos;
        return 0;
    };
    rec_.skip = [](keloff_fh fh, const int64_t *n) -> int32_t {
        Handle *h = reinterpret_cast<Handle *>(fh);
        ++h->owner->calls;
        if (h->pos + *n < 0) return -1;
        h->pos += *n;
        return 0;
    };
    rec_.getsize = [](keloff_fh fh, int64_t *size) -> int32_t {
        Handle *h = reinterpret_cast<Handle *>(fh);
        ++h->owner->calls;
        *size = int64_t(h->owner->data_.size());
        return 0;
    };
    rec_.query = [](keloff_fh fh, int32_t, int32_t *answer) -> int32_t {
        ++reinterpret_cast<Handle *>(fh)->owner->calls;
        *answer = 0;
        return 0;
    };
}

namespace {

CallLog::Handle &logged(keloff_fh fh) { return *reinterpret_cast<CallLog::Handle *>(fh); }
// Logs the call and gives the record it goes on to.
const keloff_io *pass(keloff_fh fh, int32_t op, int64_t arg) {
    CallLog::Handle &h = logged(fh);
    // Logged before the call is made, so a request the inner record refuses is in the list as
    // well.
    h.owner->log(h, op, arg);
    return h.owner->inner();
}

}  // namespace

CallLog::CallLog(const std::vector<uint8_t> &bytes) : inner_(bytes) {
    rec_.user9 = reinterpret_cast<uintptr_t>(this);
    rec_.open = [](const keloff_io *r, int32_t mode, uintptr_t hint) {
        CallLog *c = reinterpret_cast<CallLog *>(r->user9);
        // The inner open runs first because the new Handle stores its result. The number is the
        // deque's size before the push, so opens count 0, 1, 2, matching the index replay_calls
        // gets from its own vector.
        keloff_fh fh = c->inner()->open(c->inner(), mode, hint);
        c->handles_.push_back(Handle{c, int32_t(c->handles_.size()), fh});
        c->log(c->handles_.back(), 0, mode);
        return reinterpret_cast<keloff_fh>(&c->handles_.back());
    };
    rec_.close = [](keloff_fh fh) { pass(fh, 1, 0)->close(logged(fh).inner); };
    rec_.read = [](keloff_fh fh, void *dst, int32_t n) { return pass(fh, 2, n)->read(logged(fh).inner, dst, n); };
    // Forwarded without pass(), so writes leave no entry in the log.
    rec_.write = [](keloff_fh fh, const void *src, int32_t n) {
        return logged(fh).owner->inner()->write(logged(fh).inner, src, n);
    };
    rec_.getpos = [](keloff_fh fh, int64_t *pos) { return pass(fh, 4, 0)->getpos(logged(fh).inner, pos); };
    rec_.setpos = [](keloff_fh fh, const int64_t *pos) { return pass(fh, 5, *pos)->setpos(logged(fh).inner, pos); };
    rec_.skip = [](keloff_fh fh, const int64_t *n) { return pass(fh, 6, *n)->skip(logged(fh).inner, n); };
    rec_.getsize = [](keloff_fh fh, int64_t *size) { return pass(fh, 7, 0)->getsize(logged(fh).inner, size); };
    rec_.query = [](keloff_fh fh, int32_t code, int32_t *answer) {
        return pass(fh, 8, code)->query(logged(fh).inner, code, answer);
    };
}

void replay_calls(benchmark::State &state, const std::vector<uint8_t> &bytes, const std::vector<Call> &calls) {
    if (missing(state, bytes) || calls.empty()) return;
    CountIo io(bytes);
    const keloff_io *r = io.io();
    std::vector<uint8_t> buf(1 << 20);
    std::vector<keloff_fh> open;
    for (auto _ : state) {
        // Logged handle numbers start from 0, so the vector must too; otherwise a second iteration
        // would pick up the first one's handles.
        open.clear();
        for (const Call &c : calls) {
            if (c.op == 0) {
                open.push_back(r->open(r, int32_t(c.arg), 0));
                continue;
            }
            keloff_fh fh = open[size_t(c.handle)];
            int64_t v = c.arg, out = 0;
            int32_t answer = 0;
            switch (c.op) {
            case 1: r->close(fh); break;
            // The log holds the size asked for, which may exceed the buffer; the cap of 1 MiB
            // keeps the copy in bounds.
            case 2: r->read(fh, buf.data(), int32_t(c.arg < int64_t(buf.size()) ? c.arg : int64_t(buf.size()))); break;
            case 4: r->getpos(fh, &out); break;
            case 5: r->setpos(fh, &v); break;
            case 6: r->skip(fh, &v); break;
            case 7: r->getsize(fh, &out); break;
            default: r->query(fh, int32_t(c.arg), &answer); break;
            }
        }
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
    state.counters["calls"] = double(calls.size());
}

void io_per_frame(benchmark::State &state, const CountIo &io, int64_t frames) {
    // Avoids a division by zero and leaves both counters unset.
    if (frames <= 0) return;
    state.counters["calls/frame"] = double(io.calls) / double(frames);
    state.counters["bytes/frame"] = double(io.bytes) / double(frames);
}

void all_frames(benchmark::State &state, const std::vector<uint8_t> &bytes, size_t buffer, ReadAll read_all) {
    if (missing(state, bytes)) return;
    std::vector<uint8_t> buf(buffer);
    int64_t frames = 0;
    CountIo timed(bytes);
    for (auto _ : state) frames += read_all(timed.io(), buf);
    state.SetItemsProcessed(frames);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
    CountIo count(bytes);
    peak_memory(state, [&] { read_all(count.io(), buf); });
    // The peak run has already counted its calls; dropping them leaves the counters with the next
    // run alone.
    count.clear();
    // The record is passed by reference and read only after read_all, an argument here, has
    // returned, so the counters are complete.
    io_per_frame(state, count, read_all(count.io(), buf));
}

void register_cases(std::initializer_list<std::pair<const char *, Input>> inputs, std::initializer_list<Case> cases) {
    // The function pointers are copied into the lambdas because the initializer lists are gone by
    // the time the benchmarks run. An Input is called inside the run, so registering does not load
    // its bytes.
    for (const auto &[input, bytes] : inputs) {
        for (const Case &c : cases)
            benchmark::RegisterBenchmark((std::string(c.name) + "/" + input).c_str(),
                                         [run = c.run, bytes = bytes](benchmark::State &s) { run(s, bytes); })
                ->Unit(c.unit);
        benchmark::RegisterBenchmark((std::string("BM_Floor/") + input).c_str(),
                                     [bytes = bytes](benchmark::State &s) { floor_read(s, bytes()); })
            ->Unit(benchmark::kMillisecond);
    }
}

void peak_memory(benchmark::State &state, const std::function<void()> &work) {
    // Without heap counting the work is not run at all, so callers must not depend on its side
    // effects.
    if (!heap_counted()) return;
    size_t start = heap_reset_peak();
    work();
    // The mark was reset to start and can only rise during the work, so the difference is not
    // negative: from 5 MiB to a peak of 7 MiB gives 2048.
    state.counters["peak_KiB"] = double(heap_peak() - start) / 1024.0;
}

std::vector<int64_t> random_targets(int count, int64_t duration) {
    std::vector<int64_t> out;
    // xorshift from a fixed seed, so each call repeats the same sequence. The seed must not be
    // zero, or every value would be zero.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < count && duration > 0; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        out.push_back(int64_t(x % uint64_t(duration)));
    }
    return out;
}

}  // namespace kb
