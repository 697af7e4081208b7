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
  // The device host: the control socket through which programs open the guard driver. Off unless
  // a socket is given.
  std::string device_socket;
  std::string device_group;                    // who may use the socket besides root and the owner
  std::string module_folder = "/usr/lib/acs";  // where acsentry.vxd is loaded from
};

// Parses the arguments (argv[0] is the program); false with a message in `error` on bad input.
bool parse_options(int argc, char** argv, Options& out, std::string& error);
// The --help text.
std::string usage(const char* program);

}  // namespace acsifs
