// Bytes -> create (with or without a side-car index cut from the input's
// tail), every stream: frames with size queries and two capacities, seeks in
// every mode, the key-frame table; delete.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "keloff_asf.h"
#include "tests/support/memio.h"

namespace {

// Each round asks for the size with no buffer, then reads the frame into buf. cap must not exceed
// buf.size(), as only cap is passed on. The loop ends at the first code other than 0, or after
// 3000 frames.
void read_stream(void *s, std::vector<uint8_t> &buf, uint32_t cap) {
    uint32_t len;
    int64_t t, e;
    swmfds_frm_info fi;
    for (int i = 0; i < 3000; ++i) {
        int32_t rc = swmfds_get_frm(s, nullptr, 0, &len, &t, &e, nullptr);
        if (rc != 0) break;
        rc = swmfds_get_frm(s, buf.data(), cap, &len, &t, &e, &fi);
        if (rc != 0 && rc != SWMFD_ERR_CAPACITY) break;
        // A frame larger than cap ends the pass too, so the passes with cap 64 stop at the first
        // one that does not fit.
        if (rc == SWMFD_ERR_CAPACITY) break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    size_t media = size;
    // The process id keeps fuzzers running side by side off each other's file; being static, the
    // string also outlives the reader given its c_str().
    static std::string path = "/tmp/keloff_fuzz_asf_" + std::to_string(getpid());
    bool sidecar = size > 64 && (data[size - 1] & 1);
    if (sidecar) {
        // A quarter of the input, at most 4096 bytes: 1000 bytes split into 750 of media and 250
        // of index, 40000 into 35904 and 4096.
        size_t tail = size / 4 < 4096 ? size / 4 : 4096;
        media = size - tail;
        std::FILE *fp = std::fopen((path + ".index").c_str(), "wb");
        if (!fp) return 0;
        std::fwrite(data + media, 1, tail, fp);
        std::fclose(fp);
    }
    kt::MemIo mem(std::vector<uint8_t>(data, data + media));
    // The path is passed without the ".index" suffix the side-car was written under.
    if (sidecar) mem.mutable_io()->path = path.c_str();
    swmfd_info info;
    int32_t err;
    void *h = swmfd_create(mem.io(), nullptr, &info, &err);
    if (!h) return 0;
    static std::vector<uint8_t> buf(1 << 20);
    for (uint32_t i = 0; i < info.stream_count; ++i) {
        uint32_t n = 0;
        swmfd_get_format(h, i, nullptr, &n);
        swmfd_vid_info v;
        swmfd_aud_info a;
        swmfd_get_info_vid(h, i, &v);
        swmfd_get_info_aud(h, i, &a);
        void *s = swmfds_open(h, i, &err);
        if (!s) continue;
        read_stream(s, buf, uint32_t(buf.size()));
        int64_t t = 0;
        for (int mode = 0; mode < 4; ++mode) {
            // Besides the middle, the start and the end, a negative time and the largest one try
            // the range checks.
            for (int64_t target : {info.duration / 2, int64_t(1), info.duration, int64_t(-1), INT64_MAX}) {
                swmfds_seek(s, &target, &t, mode);
                read_stream(s, buf, 64);
            }
            swmfds_seek(s, nullptr, &t, mode);
        }
        uint32_t bytes = 0, count = 0;
        if (swmfds_get_idx_table(s, nullptr, 0, &bytes, &count) == 0) {
            // At least one element, so an empty table is still fetched through a real pointer and
            // not as another size query.
            std::vector<keloff_idx> idx(count ? count : 1);
            swmfds_get_idx_table(s, idx.data(), bytes, &bytes, &count);
        }
        swmfds_close(s);
        // Asked of the file, once the stream's own handle is closed.
        swmfd_get_idx_table(h, i, nullptr, 0, &bytes, &count);
    }
    swmfd_delete(h);
    return 0;
}
