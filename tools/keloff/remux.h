#pragma once

#include <string>

#include "door.h"

namespace tool {

// Writes every stream of `d` the MP4 muxer supports into out_path; the
// exit status of the command.
int remux(const std::string &in, Door &d, const std::string &out_path);

}  // namespace tool
