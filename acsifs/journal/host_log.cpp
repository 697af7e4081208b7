/*
 * Escapes the control characters of each line, then hands it to a capturing sink if one is set, or
 * else to syslog and, when switched on, standard error. One mutex guards the settings and is held
 * through the output, so a sink cannot be deleted while it runs and must not log itself.
 */
#include "acsifs/journal/host_log.h"

#include <syslog.h>

#include <cstdio>
#include <mutex>

namespace acs::ifs {

namespace {

std::mutex g_mutex;
bool g_stderr = true;
const char* g_ident = "acsifs";
LogCapture::Sink* g_sink = nullptr;

int priority_of(LogLevel level) {
  switch (level) {
    case LogLevel::error: return LOG_ERR;
    case LogLevel::warning: return LOG_WARNING;
    case LogLevel::notice: return LOG_NOTICE;
    case LogLevel::info: break;
  }
  return LOG_INFO;
}

// A line never spans two lines of the log, whatever a name in it holds.
std::string one_line(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass unchanged, so UTF-8 names stay readable; a newline, 0x0a, becomes
    // \x0a.
    if (u < 0x20 || u == 0x7f) {
      static const char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

void log_open(bool to_stderr, const char* ident) {
  std::lock_guard lock(g_mutex);
  g_stderr = to_stderr;
  // Only the pointer is kept, so the string must outlive all logging.
  g_ident = ident;
  openlog(ident, LOG_PID | LOG_NDELAY, LOG_DAEMON);
}

void log_to_stderr(bool on) {
  std::lock_guard lock(g_mutex);
  g_stderr = on;
}

void log_line(LogLevel level, const std::string& text, bool security) {
  const std::string line = one_line(text);
  std::lock_guard lock(g_mutex);
  if (g_sink != nullptr) {
    (*g_sink)(level, line);
    return;
  }
  // The text goes in as an argument, so a percent sign in it is not read as a format.
  syslog((security ? LOG_AUTH : LOG_DAEMON) | priority_of(level), "%s", line.c_str());
  if (g_stderr) std::fprintf(stderr, "%s: %s\n", g_ident, line.c_str());
}

LogCapture::LogCapture(Sink sink) {
  std::lock_guard lock(g_mutex);
  g_sink = new Sink(std::move(sink));
}

LogCapture::~LogCapture() {
  std::lock_guard lock(g_mutex);
  delete g_sink;
  g_sink = nullptr;
}

}  // namespace acs::ifs
