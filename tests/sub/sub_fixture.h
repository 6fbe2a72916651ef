// Reading whole subtitle streams in tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "keloff_sub.h"
#include "tests/support/memio.h"

namespace kt {

struct SubCue {
    uint64_t start = 0, end = 0;
    std::string text;
    int rc = 0;
};

inline std::vector<uint8_t> bytes_of(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Every entry of stream `index` from the first one, with a buffer of `cap`.
inline std::vector<SubCue> read_all(void *h, uint32_t index = 0, uint32_t cap = 4096, int *last_rc = nullptr) {
    std::vector<SubCue> out;
    void *s = ssubs_open(h, index);
    if (!s) return out;
    std::vector<uint8_t> buf(cap ? cap : 1);
    // The count only bounds the loop, should a stream never report its end.
    for (int i = 0; i < 10000000; ++i) {
        SubCue c;
        uint32_t len = 0;
        c.rc = ssubs_get_frm(s, buf.data(), cap, &len, &c.start, &c.end);
        if (last_rc) *last_rc = c.rc;
        if (c.rc < 0) break;
        // A return of 1 comes either with the last entry, which is kept, or from a call after it,
        // with no text and both times 0, which is dropped.
        if (c.rc == 1 && out.size() && (out.back().rc == 1 || out.back().rc == 0) && len == 0 && c.start == 0 &&
            c.end == 0)
            break;  // called after the last entry
        c.text.assign(reinterpret_cast<char *>(buf.data()), len);
        out.push_back(c);
        if (c.rc == 1) break;
    }
    ssubs_close(s);
    return out;
}

struct SubFile {
    // Declared before h so that it is destroyed after it: ssub_delete in the destructor still
    // finds the callbacks h was created with.
    MemIo mem;
    void *h = nullptr;
    ssub_info info{};
    int32_t err = 0;
    explicit SubFile(std::vector<uint8_t> bytes, const uint32_t *hint = nullptr) : mem(std::move(bytes)) {
        h = ssub_create(mem.io(), hint, &info, &err);
    }
    ~SubFile() { ssub_delete(h); }
};

}  // namespace kt
