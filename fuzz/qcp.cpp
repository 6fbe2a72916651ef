// Bytes -> create, every packet with several capacities, seeks, delete.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "keloff_qcp.h"
#include "tests/support/memio.h"

// Drives one handle through a pass of reads from the start for each capacity, then single reads
// after seeks; input that create refuses ends the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kt::MemIo mem(std::vector<uint8_t>(data, data + size));
    sqcpfd_info info;
    int32_t err = 0;
    void *h = sqcpfd_create(mem.io(), nullptr, &info, &err);
    if (!h) return 0;
    // None may exceed the 4096 bytes of buf.
    static const int32_t capacities[] = {35, 1, 100, 4096};
    uint8_t buf[4096];
    int32_t len;
    int64_t t, next;
    for (int32_t cap : capacities) {
        int64_t zero = 0;
        sqcpfd_seek(h, &zero, &t);
        for (int i = 0; i < 100000; ++i) {
            int32_t rc = sqcpfd_get_frm(h, buf, cap, &len, &t, &next);
            // At capacity 1 a zero length also ends the pass, which could otherwise spin for
            // 100000 rounds.
            if (rc != 0 || (len == 0 && cap < 35)) break;
        }
    }
    const int64_t targets[] = {0, 1, 10000000, 15000000, info.duration / 2, info.duration, INT64_MAX, -1};
    for (int64_t target : targets) {
        // A packet is read only where the seek returned 0.
        if (sqcpfd_seek(h, &target, &t) == 0) sqcpfd_get_frm(h, buf, 100, &len, &t, &next);
    }
    sqcpfd_delete(h);
    return 0;
}
