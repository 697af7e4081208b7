// Running other programs from the removable drive's helper, and the signals that end it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace acs::removable {

// The path of a program in the system's own folders (/usr/sbin, /usr/bin, /sbin, /bin), "" when
// none of them has it.
std::string find_program(const std::string& name);

// Starts a program with `args` (args[0] its path), standard input from /dev/null, without the
// service manager's socket and with the system's PATH; its standard output into a pipe whose
// reading end goes to *out_fd when given. -1 when it cannot be started.
pid_t spawn(std::vector<std::string> args, int* out_fd);

// Runs a program to its end: its exit status (-1 when it could not run), its output in *out.
int run(std::vector<std::string> args, std::string* out = nullptr);

// Blocks SIGTERM, SIGINT and SIGHUP and answers a descriptor they are read from, so that a stop
// during the start is seen; -1 when none can be had. Programs started later get the mask from
// before.
int ending_signals();

}  // namespace acs::removable
