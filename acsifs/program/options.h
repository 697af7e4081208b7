// The command line of acsifs, read with libfuse's own option parser, so that it can be started as
// every FUSE file system is: by hand, by mount(8) and mount.fuse3 (`mount -t fuse.acsifs BACKING
// MOUNT -o drive=A,socket=...`), and from an fstab line. Every setting has a long option and an -o
// form; options may come before or after the two folders.
#pragma once

#include <string>
#include <vector>

#include "acsifs/fuse/fuse_front.h"

namespace acsifs {

// The module folder when none is given: where the package puts acsentry.vxd.
inline constexpr const char* kDefaultModuleFolder = "/usr/lib/acs";

struct Options {
  acs::ifs::FrontOptions front;
  bool foreground = false;
  bool help = false;
  bool version = false;
  // The device host: the control socket through which programs open the guard driver. On unless
  // nosocket is given.
  bool device = true;
  std::string device_socket;                         // absolute; the clients' default unless given
  std::string device_group;                          // who may use the socket besides root and the owner
  std::string module_folder = kDefaultModuleFolder;  // absolute; where acsentry.vxd is loaded from
  // A host that serves the channel loads the driver and locks the drive before the drive answers
  // anything, as acsdesk's start-up leaves it; with this the drive starts open, without a driver.
  bool start_open = false;
};

// Parses the arguments (argv[0] is the program); false with a message in `error` on bad input.
// Relative paths are made absolute against the current folder here, before anything changes it.
bool parse_options(int argc, char** argv, Options& out, std::string& error);
// The --help text.
std::string usage(const char* program);
// The answer to a wrong command line: the reason, then where the help is (two lines).
std::string usage_error_text(const std::string& error);
// The --version text.
std::string version_text();

}  // namespace acsifs
