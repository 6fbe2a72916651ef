// Bytes -> the ID3v2 tag parser (as an "ID32" item or an MP4 file's caller
// would hand it), into the tag block of an open MP4 file; every text and
// picture it leaves must lie in readable bytes. Twice, so that replacing
// what the first pass set is covered too. Then the same bytes into a block
// of its own by the rule AAC and FLAC use (fill only what is unset, the
// pictures copied), read after the bytes are gone.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/id3v2.h"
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
    smp4fd_delete(file);
    kl::Tags own{};
    own.init();
    {
        std::vector<uint8_t> copy(data, data + size);
        kl::id3v2_frames(own, copy.data(), copy.size(), {kl::Keep::first, true});
        kl::id3v2_frames(own, copy.data(), copy.size(), {kl::Keep::first, true});
    }
    sum += fuzz::touch(&own);
    own.release();
    asm volatile("" : : "r"(sum));  // the reads stay
    return 0;
}
