// Bytes -> create with the scan (exact duration, or estimated from the
// first 1000 frames) with the index it builds, then seeks across that
// duration (through the index and past it) with a frame after each.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "keloff_aac.h"
#include "tests/support/memio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kt::MemIo mem(std::vector<uint8_t>(data, data + size));
    int64_t duration = size % 2 ? -1 : 0;
    saacfd_info info;
    int32_t err;
    void *h = saacfd_create(mem.io(), &duration, &info, &err);
    if (!h) return 0;
    static uint8_t buf[8192];
    uint32_t len;
    for (int64_t target : {info.duration / 3, info.duration - 1, int64_t(0), info.duration + 1, int64_t(75000000)}) {
        int64_t t, e;
        if (saacfd_seek(h, &target, &t) != 0) continue;
        saacfd_get_frm(h, buf, sizeof buf, &len, &t, &e);
    }
    saacfd_delete(h);
    return 0;
}
