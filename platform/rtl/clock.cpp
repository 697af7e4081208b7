#include "platform/rtl/clock.h"

#include <sys/time.h>
#include <ctime>

namespace rtl {
namespace {

std::function<TDateTime()>& clock_override() {
  static std::function<TDateTime()> clock;
  return clock;
}

// Days from 30 December 1899 to 1 January 1970.
constexpr double kUnixEpochDays = 25569.0;

TDateTime system_now() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm local{};
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &local);
  // Local wall-clock time, as the workstation's clock shows it.
  const double local_secs =
      static_cast<double>(secs + local.tm_gmtoff) + static_cast<double>(tv.tv_usec) / 1e6;
  return kUnixEpochDays + local_secs / 86400.0;
}

}  // namespace

TDateTime now() {
  auto& clock = clock_override();
  return clock ? clock() : system_now();
}

void set_clock(std::function<TDateTime()> clock) { clock_override() = std::move(clock); }

}  // namespace rtl
