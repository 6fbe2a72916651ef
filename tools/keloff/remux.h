#pragma once

#include <string>

#include "door.h"

namespace tool {

// Writes the streams of `d` into out_path through a temporary file beside
// it; a stream the MP4 muxer cannot take fails the command unless
// drop_unsupported. The exit status of the command.
int remux(const std::string &in, Door &d, const std::string &out_path, bool drop_unsupported);

}  // namespace tool
