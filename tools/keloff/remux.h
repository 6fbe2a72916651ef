#pragma once

#include <string>

#include "door.h"

namespace tool {

// Writes the streams of `d` into out_path through a temporary file beside
// it; a stream the MP4 muxer cannot take fails the command unless
// drop_unsupported. The exit status of the command.
// `in` names the input in messages, `in_path` is the file read.
int remux(const std::string &in, const std::string &in_path, Door &d, const std::string &out_path,
          bool drop_unsupported);

}  // namespace tool
