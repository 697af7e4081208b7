// What the command lines of the tools share: the answer to a wrong command line and the version.
//
// A wrong command line gets two lines on standard error, as GNU's programs answer: the reason, then
// where the whole story is ("Try 'acsmon --help' for more information."), and the status 2. The
// help itself goes to standard output only when it is asked for.
#pragma once

#include <cstdio>
#include <string>

#ifndef ACS_VERSION
#define ACS_VERSION "0"
#endif

namespace acs::cli {

inline constexpr int kExitUsage = 2;

// The line that sends a person from a wrong command line to the help.
inline std::string try_help(const char* program) {
  return std::string("Try '") + program + " --help' for more information.\n";
}

// Says on standard error why the command line is wrong and where the help is; the usage status.
inline int usage_error(const char* program, const std::string& reason) {
  std::fprintf(stderr, "%s: %s\n%s", program, reason.c_str(), try_help(program).c_str());
  return kExitUsage;
}

// After getopt has said the reason itself (it names the program by argv[0]): only the help line.
inline int usage_error_after_getopt(const char* program) {
  std::fputs(try_help(program).c_str(), stderr);
  return kExitUsage;
}

// The --version text: the program and the version of the system it belongs to.
inline std::string version_text(const char* program) { return std::string(program) + " " + ACS_VERSION + "\n"; }

}  // namespace acs::cli
