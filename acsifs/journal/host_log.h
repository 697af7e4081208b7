// The host's log: one function, log_line, for every line the host writes about what it does
// (starting, mounting, the control socket, driver loads and unloads, refused peers and modules,
// the unmount). Lines go to syslog (ident "acsifs", facility daemon), which reaches the journal
// where one runs, and to standard error while the host has a terminal (the foreground, and the
// start of a daemon until it detaches). Tests capture the lines instead (LogCapture).
#pragma once

#include <functional>
#include <string>

namespace acs::ifs {

// How much a line matters: syslog's own priorities.
enum class LogLevel { error, warning, notice, info };

// Opens syslog for the host; `to_stderr` also copies each line to standard error. `ident` names
// the program in both (the host's helpers log through the same function under their own name).
void log_open(bool to_stderr, const char* ident = "acsifs");
// Stops the copies to standard error (a daemon that has left its terminal).
void log_to_stderr(bool on);
// Writes one line: syslog gets it with the level, standard error as "acsifs: text". `security`
// marks the lines about who may reach the guard and what state it keeps: they go to syslog's
// authorization facility instead of the daemon one. Control characters in the text are written
// as \xNN, so no name can split a line or forge another.
void log_line(LogLevel level, const std::string& text, bool security = false);

// While one lives, every line goes to its function instead of syslog and standard error.
class LogCapture {
 public:
  using Sink = std::function<void(LogLevel, const std::string&)>;
  explicit LogCapture(Sink sink);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
};

}  // namespace acs::ifs
