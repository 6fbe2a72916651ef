// The one status every internal function of the library speaks. Each
// family maps it to its entry points' return codes in one place (api.cpp).
#pragma once

#include <cstdint>

namespace kl {

enum class Status : int8_t {
    ok,         // done; go on
    end,        // no more data (a stream's end, a walk's last element)
    malformed,  // the file breaks its format where that cannot be read past
    io,         // a callback failed (open, read, seek, size)
    nomem,      // an allocation failed
};

// Failures that must reach the caller as the entry point's error code and
// never turn into a shorter result that looks complete.
constexpr bool is_hard_failure(Status s) { return s == Status::io || s == Status::nomem; }

}  // namespace kl
