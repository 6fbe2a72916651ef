// MD5 (RFC 1321), for frame hashes comparable with other tools' output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tool {

class Md5 {
public:
    Md5();
    void update(const void *data, size_t size);
    std::string hex();  // finishes; lower-case 32 hex digits

private:
    void block(const uint8_t *p);
    uint32_t s_[4];
    uint64_t bytes_ = 0;
    uint8_t buf_[64];
    size_t fill_ = 0;
};

std::string md5_hex(const void *data, size_t size);

}  // namespace tool
