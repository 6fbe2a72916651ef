// Bytes -> create, every frame with two capacities, seeks, delete.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "keloff_flac.h"
#include "tests/support/memio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kt::MemIo mem(std::vector<uint8_t>(data, data + size));
    sflacfd_info info;
    int32_t err;
    int64_t zero = 0;
    void *h = sflacfd_create(mem.io(), &zero, &info, &err);
    if (!h) return 0;
    static std::vector<uint8_t> buf(1 << 20);
    uint32_t len;
    int64_t t, e;
    for (uint32_t cap : {uint32_t(buf.size()), 64u}) {
        int64_t start = 0;
        sflacfd_seek(h, &start, &t);
        for (int i = 0; i < 5000; ++i) {
            int32_t rc = sflacfd_get_frm(h, buf.data(), cap, &len, &t, &e);
            if (rc == 1 || rc == -4) break;
        }
    }
    for (int64_t target : {info.duration / 2, info.duration, int64_t(-1), int64_t(1) << 40, INT64_MAX}) {
        sflacfd_seek(h, &target, &t);
        sflacfd_get_frm(h, buf.data(), uint32_t(buf.size()), &len, &t, &e);
    }
    uint64_t number;
    sflacfd_find_prev_frm(h, &number);
    sflacfd_find_frm(h, &number, &len);
    sflacfd_delete(h);
    return 0;
}
