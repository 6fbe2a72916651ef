// Bytes -> create (each duration mode), every frame with two capacities,
// seeks; and the same bytes through the raw data block pre-parser.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "keloff_aac.h"
#include "tests/support/memio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const uint32_t rates[] = {8000, 22050, 44100, 48000, 96000};
    saacfd_saacd_input in{data, uint32_t(size)};
    uint32_t len, ch;
    saacfd_saacd_pre(rates[size % 5], &in, &len, &ch);

    kt::MemIo mem(std::vector<uint8_t>(data, data + size));
    const int64_t modes[] = {0, -1, -2};
    int64_t duration = modes[size % 3];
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
            if (rc == 1 || rc == -6 || rc == -4) break;
        }
    }
    for (int64_t target : {int64_t(10000000), info.duration / 2, info.duration + 1, int64_t(-3)}) {
        int64_t t;
        saacfd_seek(h, &target, &t);
        int64_t e;
        saacfd_get_frm(h, buf, sizeof buf, &len, &t, &e);
    }
    saacfd_delete(h);
    return 0;
}
