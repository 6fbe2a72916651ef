// Bytes -> create, every stream: frames through the size query and into a
// small buffer, seeks in every mode with and without a time, index table.
// One input in four is read with every read past two thirds of it failing.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "keloff_flv.h"
#include "tests/support/memio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kt::MemIo mem(std::vector<uint8_t>(data, data + size));
    // The division comes first: 303 bytes give 303 % 4 == 3 and a failing point of 202. Other
    // sizes leave the field as constructed.
    if (size % 4 == 3) mem.fail_read_at = int64_t(size / 3 * 2);
    sflvd_info info;
    int32_t err;
    void *h = sflvd_create(mem.io(), nullptr, &info, &err);
    if (!h) return 0;
    static std::vector<uint8_t> buf(1 << 20);
    for (uint32_t i = 0; i < info.stream_count; ++i) {
        uint32_t fl = 0;
        // The first call has no buffer and yields the length; the format is fetched only if it
        // fits in buf.
        if (sflvd_get_format(h, int32_t(i), nullptr, &fl) == 0 && fl <= buf.size())
            sflvd_get_format(h, int32_t(i), buf.data(), &fl);
        void *s = sflvds_open(h, int32_t(i), &err);
        if (!s) continue;
        uint32_t len;
        uint64_t t, n;
        for (int k = 0; k < 5000; ++k) {
            int32_t rc = sflvds_get_frm(s, nullptr, 0, &len, &t, &n);
            if (rc != 0) break;
            // Rounds 0, 3, 6 and so on offer just 16 bytes. The resulting SFLVD_ERR_BUFFER does
            // not end the loop, so reading goes on after a refusal, with 5000 rounds as the limit.
            rc = sflvds_get_frm(s, buf.data(), k % 3 ? uint32_t(buf.size()) : 16u, &len, &t, &n);
            if (rc != 0 && rc != SFLVD_ERR_BUFFER) break;
        }
        for (int mode = 0; mode < 4; ++mode) {
            // The times are unsigned, so adding 1 to the largest possible duration wraps to 0 and
            // is still a valid target.
            for (uint64_t target : {uint64_t(0), info.duration / 3, info.duration, info.duration + 1, UINT64_MAX}) {
                uint64_t out;
                if (sflvds_seek(s, &target, &out, mode) == 0)
                    sflvds_get_frm(s, buf.data(), uint32_t(buf.size()), &len, &t, &n);
            }
            uint64_t out;
            sflvds_seek(s, nullptr, &out, mode);
            // Unlike after the timed seeks, a frame is read here whether or not the seek
            // succeeded.
            sflvds_get_frm(s, buf.data(), uint32_t(buf.size()), &len, &t, &n);
        }
        uint32_t bytes = 0, count = 0;
        if (sflvds_get_idx_table(s, nullptr, 0, &bytes, &count) == 0 && bytes <= buf.size())
            sflvds_get_idx_table(s, reinterpret_cast<keloff_idx *>(buf.data()), bytes, &bytes, &count);
        sflvds_close(s);
    }
    uint32_t bytes = 0, count = 0;
    // The index is fixed at 1 whatever stream_count says, so a file with a single stream, whose
    // only index is 0, is asked for one it does not have.
    sflvd_get_idx_table(h, 1, nullptr, 0, &bytes, &count);
    sflvd_delete(h);
    return 0;
}
