// Bytes -> create in index modes 0-2; every stream read to its end with size
// queries and a small buffer, the key-frame table, the average key-frame
// interval and the dumps; delete. Seeking is fuzz/avi_seek.cpp's (it costs
// several times the reading, scanning seeks most).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "keloff_avi.h"
#include "tests/support/memio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static std::vector<uint8_t> buf(1 << 20);
    for (uint32_t mode = 0; mode < 3; ++mode) {
        kt::MemIo mem(std::vector<uint8_t>(data, data + size));
        savid_info info;
        int32_t err;
        void *h = savid_create(mem.io(), &mode, &info, &err);
        if (!h) continue;
        for (uint32_t i = 0; i < info.stream_count; ++i) {
            void *s = savids_open(h, i, &err);
            if (!s) continue;
            uint32_t len, bytes, count;
            int64_t a, b;
            for (int n = 0; n < 3000; ++n) {
                int32_t rc = savids_get_frm(s, nullptr, 0, &len, &a, &b);
                if (rc != 0) break;
                uint32_t cap = n % 7 == 3 ? len / 2 : uint32_t(buf.size());
                rc = savids_get_frm(s, buf.data(), cap, &len, &a, &b);
                if (rc != 0 && rc != -8) break;
                if (n % 64 == 0) mem.clear_log();  // the record's call log is not what is fuzzed
            }
            if (savids_get_idx_table(s, nullptr, 0, &bytes, &count) == 0 && bytes <= buf.size())
                savids_get_idx_table(s, reinterpret_cast<keloff_idx *>(buf.data()), uint32_t(buf.size()), &bytes,
                                     &count);
            uint64_t avg;
            savids_get_keyfrm_avg_interval(s, &avg);
            savids_dump(s, buf.data(), &len, uint32_t(buf.size()));
            savids_close(s);
        }
        uint32_t len;
        savid_get_strd(h, buf.data(), &len);
        savid_dump(h, buf.data(), 1, uint32_t(buf.size()));
        savid_get_info(h, &info);
        savid_delete(h);
    }
    return 0;
}
