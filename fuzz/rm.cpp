// Bytes -> create (RealMedia or bare RealAudio), every stream: every frame
// with size queries and two capacities, seeks in every mode, the index
// table; delete.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "keloff_rm.h"
#include "tests/support/memio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kt::MemIo mem(std::vector<uint8_t>(data, data + size));
    srmfd_info info;
    int32_t err;
    void *h = srmfd_create(mem.io(), nullptr, &info, &err);
    if (!h) return 0;
    static std::vector<uint8_t> buf(1 << 20);
    uint32_t len;
    int64_t t, e;
    for (uint32_t i = 0; i < info.stream_count; ++i) {
        uint32_t cfg = 0;
        srmfd_get_format(h, int32_t(i), nullptr, &cfg);
        srmfd_vid_info v;
        srmfd_aud_info a;
        srmfd_get_info_vid(h, int32_t(i), &v);
        srmfd_get_info_aud(h, int32_t(i), &a);
        void *s = srmfds_open(h, int32_t(i), &err);
        if (!s) continue;
        for (uint32_t cap : {uint32_t(buf.size()), 64u}) {
            int64_t zero = 0;
            srmfds_seek(s, &zero, &t, 0);
            for (int k = 0; k < 3000; ++k) {
                int32_t rc = srmfds_get_frm(s, nullptr, 0, &len, &t, &e);
                if (rc == 0) rc = srmfds_get_frm(s, buf.data(), cap, &len, &t, &e);
                // A frame that did not fit stays next: take it with the whole buffer.
                if (rc == -8) rc = srmfds_get_frm(s, buf.data(), uint32_t(buf.size()), &len, &t, &e);
                if (rc == 1 || rc == -4 || rc == -1) break;
            }
        }
        for (int32_t mode = 0; mode < 5; ++mode) {
            for (int64_t target : {int64_t(1), int64_t(5000000), int64_t(info.duration / 2 + 1), INT64_MAX}) {
                srmfds_seek(s, &target, &t, mode);
                srmfds_get_frm(s, buf.data(), uint32_t(buf.size()), &len, &t, &e);
            }
            srmfds_seek(s, nullptr, &t, mode);
            srmfds_get_frm(s, buf.data(), uint32_t(buf.size()), &len, &t, &e);
        }
        uint32_t bytes = 0, count = 0;
        if (srmfds_get_idx_table(s, nullptr, 0, &bytes, &count) == 0 && bytes <= buf.size())
            srmfds_get_idx_table(s, reinterpret_cast<keloff_idx *>(buf.data()), bytes, &bytes, &count);
        srmfd_get_searchidx(s, 0, 5000000);
        srmfds_close(s);
        srmfd_get_idx_table(h, int32_t(i), nullptr, 0, &bytes, &count);
    }
    srmfd_delete(h);
    return 0;
}
