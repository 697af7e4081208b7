// Real-time ticks and the packed DOS date and time.
#include <time.h>

#include <atomic>

#include "platform/vxd/ifs.h"
#include "platform/vxd/vxd_host.h"

namespace acs::vxd {
namespace {

std::atomic<WallClock> g_wall_clock{nullptr};
std::atomic<MonotonicClock> g_monotonic_clock{nullptr};

}  // namespace

void set_wall_clock(WallClock clock) { g_wall_clock.store(clock); }
void set_monotonic_clock(MonotonicClock clock) { g_monotonic_clock.store(clock); }

std::uint32_t pack_dos_time(int year, int month, int day, int hour, int minute, int second) {
  if (year < 1980) return (0u << 25) | (1u << 21) | (1u << 16);  // 1980-01-01 00:00:00
  if (year > 2107) {
    return (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u;
  }
  const auto date = static_cast<std::uint32_t>(((year - 1980) << 9) | (month << 5) | day);
  const auto time = static_cast<std::uint32_t>((hour << 11) | (minute << 5) | (second / 2));
  return (date << 16) | time;
}

}  // namespace acs::vxd

extern "C" uint64_t VTD_Get_Real_Time(void) {
  std::uint64_t seconds = 0;
  std::uint64_t nanoseconds = 0;
  const acs::vxd::MonotonicClock clock = acs::vxd::g_monotonic_clock.load(std::memory_order_relaxed);
  if (clock != nullptr) {
    const std::uint64_t now = clock();
    seconds = now / 1000000000ull;
    nanoseconds = now % 1000000000ull;
  } else {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    seconds = static_cast<std::uint64_t>(ts.tv_sec);
    nanoseconds = static_cast<std::uint64_t>(ts.tv_nsec);
  }
  // Whole seconds and the ticks of the part of a second: no product overflows, and the count never
  // goes back at a second's end.
  return seconds * VTD_TICKS_PER_SECOND + nanoseconds * VTD_TICKS_PER_SECOND / 1000000000ull;
}

extern "C" uint32_t IFSMgr_Get_DOSTime(void) {
  const acs::vxd::WallClock clock = acs::vxd::g_wall_clock.load();
  const time_t now = clock != nullptr ? static_cast<time_t>(clock()) : time(nullptr);
  tm local{};
  if (localtime_r(&now, &local) == nullptr) return acs::vxd::pack_dos_time(1980, 1, 1, 0, 0, 0);
  // A leap second (60) is kept inside the field's range.
  const int second = local.tm_sec > 59 ? 59 : local.tm_sec;
  return acs::vxd::pack_dos_time(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                 local.tm_min, second);
}
