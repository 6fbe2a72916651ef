#pragma once

#include <string>

#include "family.h"

namespace tool {

// Writes every stream of `d` the MP4 muxer supports into out_path; the
// exit status of the command.
int remux(const std::string &in, const Family &f, Demuxer &d, const std::string &out_path);

}  // namespace tool
