// Bytes -> subtitle create (the first four bytes are the frame-rate hint:
// 0, NaN, negative and huge rates all come up), every stream read with
// several capacities and the size query (no entry may end before it
// starts), seeks, the TTML head, delete.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "keloff_sub.h"
#include "tests/support/memio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    uint32_t hint;
    std::memcpy(&hint, data, 4);
    kt::MemIo mem(std::vector<uint8_t>(data + 4, data + size));
    ssub_info info;
    int32_t err = 0;
    void *h = ssub_create(mem.io(), &hint, &info, &err);
    if (!h) return 0;
    static uint8_t head[SSUB_HEAD_SIZE];
    uint32_t len = 0;
    ssub_get_head(h, head, &len);
    static const uint32_t capacities[] = {4096, 1, 3, 64};
    std::vector<uint8_t> buf(65536);
    for (uint32_t i = 0; i < info.streams; ++i) {
        ssubs_info si;
        ssub_get_info(h, i, &si);
        void *s = ssubs_open(h, i);
        if (!s) continue;
        uint64_t start, end;
        for (uint32_t cap : capacities) {
            uint64_t zero = 0;
            ssubs_seek(s, &zero);
            for (int k = 0; k < 100000; ++k) {
                uint32_t need = 0;
                if (ssubs_get_frm(s, nullptr, 0, &need, &start, &end) != 0) break;
                if (need > si.max_text_len + 1) __builtin_trap();  // the record's promise
                int32_t rc = ssubs_get_frm(s, buf.data(), cap, &len, &start, &end);
                if (rc == -3) rc = ssubs_get_frm(s, buf.data(), uint32_t(buf.size()), &len, &start, &end);
                if ((rc == 0 || rc == 1) && end < start) __builtin_trap();  // no cue ends before it starts
                if (rc != 0) break;
            }
        }
        const uint64_t targets[] = {1, 10000000, info.duration / 2, info.duration, UINT64_MAX};
        for (uint64_t t : targets) {
            uint64_t at = t;
            ssubs_seek(s, &at);
            ssubs_get_frm(s, buf.data(), 256, &len, &start, &end);
        }
        ssubs_close(s);
    }
    ssub_delete(h);
    return 0;
}
