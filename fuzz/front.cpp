// Bytes -> the format-independent door: detection, every stream read with a
// buffer that grows on demand (a frame that does not fit must stay next),
// seeks in every mode between reads, the key-frame table, the properties
// and tag names, the structure diagnosis; close.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "keloff.h"
#include "tests/support/memio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kt::MemIo mem(std::vector<uint8_t>(data, data + size));
    char said[128];
    keloff_diagnose(mem.io(), KELOFF_FORMAT_MP4, said, sizeof said);
    if (std::strlen(said) >= sizeof said) std::abort();
    int32_t err = 0;
    keloff_file *f = keloff_open_io(mem.io(), KELOFF_FORMAT_UNKNOWN, &err);
    if (!f) return 0;
    keloff_info info;
    keloff_get_info(f, &info);
    for (uint32_t i = 0; i < info.property_count; ++i) {
        keloff_property p;
        if (keloff_property_at(f, i, &p) != KELOFF_OK || !p.name || !p.value || !p.value[0]) std::abort();
    }
    for (uint32_t i = 0; i < KELOFF_TAG_NUMBERS; ++i)
        if (!keloff_tag_number_name(f, i)) std::abort();
    std::vector<uint8_t> buf(64);
    for (uint32_t s = 0; s < info.stream_count; ++s) {
        keloff_stream st;
        keloff_stream_info(f, s, &st);
        uint32_t count = 0;
        if (keloff_index(f, s, nullptr, 0, &count) == KELOFF_OK && count < 100000) {
            std::vector<keloff_idx> idx(count + 1);
            keloff_index(f, s, idx.data(), count + 1, &count);
        }
        for (int i = 0; i < 5000; ++i) {
            if (i % 11 == 5 && i < 120) {
                int64_t reached = 0;
                keloff_seek(f, s, info.duration > 0 ? info.duration / (1 + i % 4) : i, i % 4, &reached);
            }
            keloff_frame fr;
            int32_t rc = keloff_read(f, s, buf.data(), uint32_t(buf.size()), &fr);
            if (rc == KELOFF_E_SMALL_BUFFER) {
                if (fr.size <= buf.size()) std::abort();  // it said the frame does not fit
                if (fr.size > (64u << 20)) break;
                buf.resize(fr.size);
                continue;
            }
            if (rc != KELOFF_OK) break;
        }
    }
    keloff_close(f);
    if (mem.open_handles() != 0) std::abort();
    return 0;
}
