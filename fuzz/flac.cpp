// Bytes -> create, every frame (some first into a buffer too small), seeks,
// the frame searches, delete.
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
    // Every frame; every third asked first into a buffer too small for it
    // (the frame stays next).
    for (int i = 0; i < 5000; ++i) {
        if (i % 3 == 1) sflacfd_get_frm(h, buf.data(), 64, &len, &t, &e);
        int32_t rc = sflacfd_get_frm(h, buf.data(), uint32_t(buf.size()), &len, &t, &e);
        if (rc != 0) break;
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
