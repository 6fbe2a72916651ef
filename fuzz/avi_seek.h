// The AVI seek fuzzing of fuzz/avi_seek.cpp and fuzz/avi_scan.cpp: create in
// each index mode given; on every stream, seeks in every mode (absolute and
// relative, the four modes and a bad one, to targets across the duration and
// beyond it) between frame reads, and the key-frame table after them; delete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "keloff_avi.h"
#include "tests/support/memio.h"

inline int seek_in_modes(const uint8_t *data, size_t size, std::initializer_list<uint32_t> modes) {
    static std::vector<uint8_t> buf(1 << 20);
    for (uint32_t mode : modes) {
        kt::MemIo mem(std::vector<uint8_t>(data, data + size));
        savid_info info;
        int32_t err;
        void *h = savid_create(mem.io(), &mode, &info, &err);
        if (!h) continue;
        for (uint32_t i = 0; i < info.stream_count; ++i) {
            void *s = savids_open(h, i, &err);
            if (!s) continue;
            uint32_t len, bytes, count;
            int64_t a = 0, b;
            // A few frames, then seeks from where the reading stands.
            for (int n = 0; n < 120; ++n) {
                if (savids_get_frm(s, buf.data(), uint32_t(buf.size()), &len, &a, &b) != 0) break;
                if (n % 40 == 10) {
                    int64_t t = a / 2;
                    savids_seek(s, &t, &b, n % 4);
                    savids_seek(s, nullptr, &b, 1 + n % 2);
                }
            }
            int64_t targets[] = {0, 1, int64_t(info.duration / 2), int64_t(info.duration), INT64_MAX, -5};
            for (int64_t t : targets)
                for (int m = 0; m < 5; ++m) {
                    mem.clear_log();  // the record's call log is not what is fuzzed
                    savids_seek(s, &t, &a, m);
                    savids_get_frm(s, m & 1 ? nullptr : buf.data(), m & 1 ? 0 : uint32_t(buf.size()), &len, &a, &b);
                }
            if (savids_get_idx_table(s, nullptr, 0, &bytes, &count) == 0 && bytes <= buf.size())
                savids_get_idx_table(s, reinterpret_cast<keloff_idx *>(buf.data()), uint32_t(buf.size()), &bytes,
                                     &count);
            savids_close(s);
        }
        savid_delete(h);
    }
    return 0;
}
