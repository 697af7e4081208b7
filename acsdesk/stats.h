// The event log of acsdesk, stats\stats.log, and the dangerous-action report made from it,
// stats\stats_analyzed.log.
#pragma once

#include <string_view>

#include "platform/rtl/clock.h"

// When the last "write" or "fail" line was logged; the zero date-time before the first one.
extern rtl::TDateTime last_event_time;

// Appends the line and CR LF to stats\stats.log, which must exist, and returns when the line is on
// disk.
void append_log_line(std::string_view line);

// Logs one event: "login", "logout", "fail", "write", "auth_fail" or "login_fail" with the user's
// name (not used by "login_fail"). The line starts with the date-time text of now. Any other
// keyword logs nothing.
void log_event(std::string_view keyword, std::string_view username);

// Makes the report: the lines of stats\stats.log that contain "Ошибка." replace the report's
// content, the log is emptied and stats\analyze.time gets the time of the report.
void analyze_log();
