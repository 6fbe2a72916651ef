// AAC delivery speed: ADTS frames and ADIF blocks (sized by the pre-parser)
// of a long file per second, beside merely reading the file's bytes through
// the same memory I/O record.
#include <benchmark/benchmark.h>

#include <vector>

#include "keloff_aac.h"
#include "tests/support/memio.h"

namespace {

std::vector<uint8_t> adts_file() {
    std::vector<uint8_t> one = kt::read_data_file("aac/lc_stereo_44k.aac"), out;
    for (int i = 0; i < 200; ++i) out.insert(out.end(), one.begin(), one.end());
    return out;
}

// ADIF: a header for 44.1 kHz stereo LC (one program config element with
// one front CPE, 64 kbit/s), then the raw data blocks.
std::vector<uint8_t> adif_file(const std::vector<uint8_t> &adts) {
    std::vector<bool> bits;
    auto put = [&](uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bits.push_back((v >> i) & 1);
    };
    put(0, 1), put(0, 2), put(0, 1), put(64000, 23), put(0, 4), put(0, 20);
    put(0, 4), put(1, 2), put(4, 4), put(1, 4), put(0, 4), put(0, 4), put(0, 2), put(0, 3), put(0, 4);
    put(0, 3), put(1, 1), put(0, 4);
    while (bits.size() % 8) bits.push_back(false);
    put(0, 8);
    std::vector<uint8_t> out = {'A', 'D', 'I', 'F'};
    for (size_t i = 0; i < bits.size(); i += 8) {
        uint8_t b = 0;
        for (int k = 0; k < 8; ++k) b = uint8_t(b << 1 | bits[i + size_t(k)]);
        out.push_back(b);
    }
    for (size_t at = 0; at + 7 <= adts.size();) {
        uint32_t l = uint32_t((adts[at + 3] & 3) << 11 | adts[at + 4] << 3 | adts[at + 5] >> 5);
        if (l < 7) break;
        out.insert(out.end(), adts.begin() + long(at + 7), adts.begin() + long(at + l));
        at += l;
    }
    return out;
}

void deliver(benchmark::State &state, const std::vector<uint8_t> &bytes) {
    std::vector<uint8_t> buf(8192);
    int64_t frames = 0;
    for (auto _ : state) {
        kt::MemIo mem(bytes);
        int64_t none = -2;
        saacfd_info info;
        int32_t err;
        void *h = saacfd_create(mem.io(), &none, &info, &err);
        uint32_t len;
        int64_t t, e;
        while (h && saacfd_get_frm(h, buf.data(), uint32_t(buf.size()), &len, &t, &e) == 0) ++frames;
        saacfd_delete(h);
    }
    state.SetItemsProcessed(frames);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

void BM_AdtsFrames(benchmark::State &state) { deliver(state, adts_file()); }
BENCHMARK(BM_AdtsFrames);

void BM_AdifBlocks(benchmark::State &state) { deliver(state, adif_file(adts_file())); }
BENCHMARK(BM_AdifBlocks);

void BM_RawRead(benchmark::State &state) {
    std::vector<uint8_t> bytes = adts_file(), buf(4096);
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

}  // namespace

BENCHMARK_MAIN();
