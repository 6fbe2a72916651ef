#pragma once

#include <string>

#include "door.h"

namespace tool {

// Writes the streams of `d` into out_path through a temporary file beside
// it; a stream the MP4 muxer cannot take fails the command unless
// drop_unsupported. H.264 goes from the door to the muxer as the container
// stores it (NAL units after 4-byte lengths) where both take that form,
// else, and always with start_codes, in start-code form. The exit status
// of the command. `in` names the input in messages, `in_path` is the file
// read.
int remux(const std::string &in, const std::string &in_path, Door &d, const std::string &out_path,
          bool drop_unsupported, bool start_codes);

}  // namespace tool
