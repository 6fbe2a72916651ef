// Bytes -> create, every track: seeks in every mode (to the start, a third,
// the middle, the end, past every time, and with no target), each followed
// by a few frames into a buffer that is too small and then one that fits
// (consumed when they do not fit, or kept), with the composition offsets
// and the stream's key-frame table; delete.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "keloff_mp4.h"
#include "tests/support/memio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kt::MemIo mem(std::vector<uint8_t>(data, data + size));
    smp4fd_info info;
    int32_t err = 0;
    void *file = smp4fd_create(mem.io(), nullptr, &info, &err);
    if (!file) return 0;
    static uint8_t buf[1 << 16];
    const uint64_t targets[] = {0, info.duration / 3, info.duration / 2, info.duration, ~uint64_t(0)};
    for (uint32_t t = 0; t < info.stream_count; ++t) {
        void *s = smp4fds_open(file, int32_t(t), &err);
        if (!s) continue;
        uint32_t n;
        int64_t time, end, cto;
        // Every target in every mode, and a seek with no target in each.
        for (int i = 0; i < 30; ++i) {
            uint64_t target = targets[i % 6 < 5 ? i % 6 : 0], out;
            smp4fds_seek(s, i % 6 == 5 ? nullptr : &target, &out, i / 6);
            for (int k = 0; k < 1 + i % 2; ++k) {
                // Every third round the kept reads: a frame that does not
                // fit stays next.
                auto get = i % 3 == 0 ? smp4fds_get_frm_keep : smp4fds_get_frm;
                get(s, buf, 64, &n, &time, &end);
                int32_t rc = get(s, buf, sizeof buf, &n, &time, &end);
                smp4fds_get_cto(s, &cto);
                if (rc == 1 || rc == -1) break;
            }
        }
        uint32_t bytes = 0, count = 0;
        if (smp4fds_get_idx_table(s, nullptr, 0, &bytes, &count) == 0 && bytes <= sizeof buf)
            smp4fds_get_idx_table(s, reinterpret_cast<keloff_idx *>(buf), sizeof buf, &bytes, &count);
        smp4fds_stts_gettime(s, 3, &time);
        smp4fds_close(s);
    }
    smp4fd_delete(file);
    return 0;
}
