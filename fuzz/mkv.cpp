// Bytes -> create with both option values, every stream read to the end
// with size queries and key flags, seeks in every mode between reads, the
// index table. With the second option value the crawl's cluster list is
// built with a node limit of 4, so that files of a few clusters take its
// sparse form.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "formats/mkv/context.h"
#include "keloff_mkv.h"
#include "tests/support/memio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static std::vector<uint8_t> buf(1 << 20);
    for (uint32_t options : {0u, 1u}) {
        kt::MemIo mem(std::vector<uint8_t>(data, data + size));
        smkvd_info info;
        int32_t err;
        void *h = smkvd_create(mem.io(), &options, &info, &err);
        if (!h) return 0;
        for (uint32_t i = 0; i < info.track_count; ++i) {
            uint32_t n = 0;
            smkvd_get_format(h, int32_t(i), nullptr, &n);
            n = uint32_t(buf.size());
            smkvd_get_format(h, int32_t(i), buf.data(), &n);
            void *s = smkvds_open(h, int32_t(i), &err);
            if (!s) continue;
            if (options) kl::mkv::make_cluster_list(*kl::mkv::stream_of(s), 4);
            uint32_t len;
            uint64_t t, e;
            for (int round = 0; round < 5; ++round) {
                for (int k = 0; k < 2000; ++k) {
                    int32_t rc = smkvds_get_frm(s, nullptr, 0, &len, &t, &e);
                    if (rc != 0) break;
                    rc = smkvds_get_frm(s, buf.data(), k % 7 == 3 ? 16 : uint32_t(buf.size()), &len, &t, &e);
                    if (rc != 0 && rc != SMKVD_ERR_BUFFER) break;
                    int32_t key;
                    smkvds_get_frm_key(s, &key);
                    if (round > 0 && k > 20) break;
                }
                uint64_t target = info.duration / uint64_t(round + 1), out;
                smkvds_seek(s, round == 2 ? nullptr : &target, &out, round % 4);
            }
            uint64_t far = UINT64_MAX / 2, out;
            smkvds_seek(s, &far, &out, 0);
            smkvds_seek_crawl(s, &far, &out, 1);
            uint32_t bytes = 0, count = 0;
            if (smkvds_get_idx_table(s, nullptr, 0, &bytes, &count) == 0 && bytes <= buf.size())
                smkvds_get_idx_table(s, reinterpret_cast<keloff_idx *>(buf.data()), bytes, &bytes, &count);
            smkvds_close(s);
        }
        smkvd_delete(h);
    }
    return 0;
}
