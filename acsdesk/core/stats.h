// The event log of acsdesk, stats\stats.log, and the dangerous-action report made from it,
// stats\stats_analyzed.log.
#pragma once

#include <string_view>

#include "platform/rtl/clock.h"

namespace globals {

// When the last "write" or "fail" line was logged; the zero date-time before the first one.
extern rtl::TDateTime last_event_time;

}  // namespace globals

// Appends the line and CR LF to stats\stats.log, which must exist, and returns when the line is on
// disk.
void append_log_line(std::string_view line);

// Logs one event: "login", "logout", "fail", "write", "auth_fail" or "login_fail" with the user's
// name (not used by "login_fail"). The line starts with the date-time text of now. Any other
// keyword logs nothing.
void log_event(std::string_view keyword, std::string_view username);

// Logs that a file a user session holds by its rights could not be held at login (missing, or
// open in another program in a way the hold cannot share): an error line, so that the report
// keeps it, naming the user and the path that was opened. Nothing else of the session changes.
void log_unheld_file(std::string_view username, std::string_view path);

// Makes the report: the lines of stats\stats.log that contain "Ошибка." replace the report's
// content, the log is emptied and stats\analyze.time gets the time of the report.
void analyze_log();
