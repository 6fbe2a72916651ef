/*
 * Builds JSON text piece by piece in one growing string. A value or a begin call first goes
 * through member, which writes the comma and the key; begin calls push a flag for the new
 * container and end calls pop it, so they must pair up in order. Strings pass through escape,
 * which shares its UTF-8 check with utf8_clean.
 */
#include "json.h"

#include <cstdio>

namespace tool {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8_seq(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return uint8_t(s[k]); };
    uint8_t c = b(i);
    if (c < 0x80) return 1;
    // Lead bytes 80 to C1 get length 0: they are continuation bytes, or could only start an
    // overlong form.
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((b(i + k) & 0xC0) != 0x80) return 0;
    // The second byte decides the special cases: after E0 a value below A0 is overlong, after ED
    // one above 9F is a surrogate. The next line does the same for F0, and for F4 above U+10FFFF.
    if (n == 3 && ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) > 0x9F))) return 0;
    if (n == 4 && ((c == 0xF0 && b(i + 1) < 0x90) || (c == 0xF4 && b(i + 1) > 0x8F))) return 0;
    return n;
}

void escape(std::string &out, std::string_view s) {
    out += '"';
    for (size_t i = 0; i < s.size();) {
        uint8_t c = uint8_t(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else if (c >= 0x80) {
            size_t n = utf8_seq(s, i);
            if (n == 0) {
                // One replacement per bad byte, moving on by one: 41 E2 82 42 gives A, two U+FFFD
                // and B.
                out += "\xEF\xBF\xBD";
                ++i;
                continue;
            }
            out.append(s.substr(i, n));
            i += n;
            continue;
        } else {
            out += char(c);
        }
        ++i;
    }
    out += '"';
}

}  // namespace

std::string utf8_clean(std::string_view bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size();) {
        size_t n = utf8_seq(bytes, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

// The flag on top of first_ says whether a comma is due. Writing a=1 and b=2 in a new object gives
// "a":1 without a comma, then ,"b":2. An empty key writes no name, which is how array elements are
// made.
void Json::member(std::string_view key) {
    if (!first_.empty()) {
        if (!first_.back()) out_ += ',';
        first_.back() = false;
    }
    if (!key.empty()) {
        escape(out_, key);
        out_ += ':';
    }
}

Json &Json::begin_object(std::string_view key) {
    member(key);
    out_ += '{';
    first_.push_back(true);
    return *this;
}

Json &Json::end_object() {
    out_ += '}';
    first_.pop_back();
    return *this;
}

Json &Json::begin_array(std::string_view key) {
    member(key);
    out_ += '[';
    first_.push_back(true);
    return *this;
}

Json &Json::end_array() {
    out_ += ']';
    first_.pop_back();
    return *this;
}

Json &Json::str(std::string_view key, std::string_view value) {
    member(key);
    escape(out_, value);
    return *this;
}

Json &Json::num(std::string_view key, int64_t value) {
    member(key);
    out_ += std::to_string(value);
    return *this;
}

Json &Json::unum(std::string_view key, uint64_t value) {
    member(key);
    out_ += std::to_string(value);
    return *this;
}

Json &Json::boolean(std::string_view key, bool value) {
    member(key);
    out_ += value ? "true" : "false";
    return *this;
}

}  // namespace tool
