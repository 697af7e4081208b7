// The clock of the run-time layer: the one place acsdesk asks for "now".
//
// A date-time value counts days since midnight of 30 December 1899 (the zero date-time); the
// fraction is the time of day. Tests replace the clock with a fixed or scripted one.
#pragma once

#include <functional>

namespace rtl {

using TDateTime = double;

// The current local date and time.
TDateTime now();

// Replaces the clock; an empty function restores the system clock.
void set_clock(std::function<TDateTime()> clock);

}  // namespace rtl
