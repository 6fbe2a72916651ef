// Bytes -> the ID3v2 tag parser (as an "ID32" item or an MP4 file's caller
// would hand it), into the tag block of an open MP4 file; every text and
// picture it leaves must lie in readable bytes. Twice, so that replacing
// what the first pass set is covered too.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/tags_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kt::MemIo mem(fuzz::host_file());
    smp4fd_info info;
    int32_t err = 0;
    void *file = smp4fd_create(mem.io(), nullptr, &info, &err);
    if (!file) __builtin_trap();
    // An exact-size copy, so a read past the end is caught.
    std::vector<uint8_t> bytes(data, data + size);
    uint32_t sum = 0;
    for (int pass = 0; pass < 2; ++pass) {
        smp4fd_parse_id3v2(file, bytes.data(), uint32_t(bytes.size()));
        sum += fuzz::touch(info.tags);
    }
    asm volatile("" : : "r"(sum));  // the reads stay
    smp4fd_delete(file);
    return 0;
}
