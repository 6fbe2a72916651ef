// A small streaming JSON writer: objects, arrays, strings (escaped, UTF-8
// passed through, invalid bytes replaced), integers and booleans.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tool {

class Json {
public:
    Json &begin_object(std::string_view key = {});
    Json &end_object();
    Json &begin_array(std::string_view key = {});
    Json &end_array();
    Json &str(std::string_view key, std::string_view value);
    Json &num(std::string_view key, int64_t value);
    Json &unum(std::string_view key, uint64_t value);
    Json &boolean(std::string_view key, bool value);
    const std::string &text() const { return out_; }

private:
    void member(std::string_view key);
    std::string out_;
    std::vector<bool> first_;  // per open container: nothing written yet
};

// Valid UTF-8 of `bytes`: invalid sequences become U+FFFD.
std::string utf8_clean(std::string_view bytes);

}  // namespace tool
