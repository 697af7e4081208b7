// The command line of acsifs.
#pragma once

#include <string>
#include <vector>

#include "fuse_front.h"

namespace acsifs {

struct Options {
  acs::ifs::FrontOptions front;
  bool foreground = false;
  bool help = false;
  // Options of the services that run beside the drive are added here.
};

// Parses the arguments (argv[0] is the program); false with a message in `error` on bad input.
bool parse_options(int argc, char** argv, Options& out, std::string& error);
// The --help text.
std::string usage(const char* program);

}  // namespace acsifs
