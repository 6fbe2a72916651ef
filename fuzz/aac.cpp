// Bytes -> create without the scan (no duration, or one the caller gives),
// every frame with two capacities, seeks (up to the largest target), reading
// on after a time_seek. The scanning creates (exact and estimated duration)
// are fuzz/aac_exact.cpp.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "keloff_aac.h"
#include "tests/support/memio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint32_t len;
    kt::MemIo mem(std::vector<uint8_t>(data, data + size));
    const int64_t modes[] = {-2, 50000000};
    int64_t duration = modes[size % 2];
    saacfd_info info;
    int32_t err;
    void *h = saacfd_create(mem.io(), &duration, &info, &err);
    if (!h) return 0;
    static uint8_t buf[8192];
    uint8_t fmt[2];
    saacfd_get_fmt(h, fmt, 2, &len);
    for (uint32_t cap : {uint32_t(sizeof buf), 100u}) {
        int64_t zero = 0, t, e;
        saacfd_seek(h, &zero, &t);
        for (int i = 0; i < 5000; ++i) {
            int32_t rc = saacfd_get_frm(h, buf, cap, &len, &t, &e);
            if (rc == 1 || rc == -6 || rc == -7 || rc == -4) break;
        }
    }
    for (int64_t target : {int64_t(10000000), info.duration / 2, info.duration + 1, int64_t(-3), INT64_MAX}) {
        int64_t t;
        saacfd_seek(h, &target, &t);
        int64_t e;
        saacfd_get_frm(h, buf, sizeof buf, &len, &t, &e);
    }
    // Reading on from an arbitrary byte position and time.
    int64_t at = int64_t(size / 3), when = 70000000, t, e;
    saacfd_time_seek(h, &when, &at);
    for (int i = 0; i < 3; ++i) saacfd_get_frm(h, buf, sizeof buf, &len, &t, &e);
    saacfd_delete(h);
    return 0;
}
