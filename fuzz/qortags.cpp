// Bytes -> the vendor recording tag parser (the body of an "smta" box),
// through its entry point on an open MP4 file; then the record it fills.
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
    smp4fd_get_qortags(file, bytes.data(), uint32_t(bytes.size()));
    smp4fd_qortag q;
    if (smp4fd_get_info_qortag(file, &q) != 0) __builtin_trap();
    smp4fd_delete(file);
    return 0;
}
