// DOS date and time packing, and the two clocks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "platform/vxd/ifs.h"
#include "platform/vxd/vxd.h"
#include "platform/vxd/vxd_host.h"

namespace {

TEST(DosTime, Packing) {
  struct Case {
    int y, mo, d, h, mi, s;
    std::uint32_t packed;
  };
  const Case cases[] = {
      {1980, 1, 1, 0, 0, 0, 0x00210000u},
      // 2024-02-29: (44 << 9 | 2 << 5 | 29) = 0x585D; 13:45:58: (13 << 11 | 45 << 5 | 29) = 0x6DBD
      {2024, 2, 29, 13, 45, 58, 0x585D6DBDu},
      {2024, 2, 29, 13, 45, 59, 0x585D6DBDu},   // odd seconds round down
      {2107, 12, 31, 23, 59, 58, 0xFF9FBF7Du},  // the last moment a DOS stamp holds
      {1979, 12, 31, 23, 59, 59, 0x00210000u},  // before the epoch: its first moment
      {2108, 1, 1, 0, 0, 0, 0xFF9FBF7Du},       // after the last year: its last moment
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.y);
    EXPECT_EQ(acs::vxd::pack_dos_time(c.y, c.mo, c.d, c.h, c.mi, c.s), c.packed);
  }
}

std::int64_t fixed_clock() { return 1709214358; /* 2024-02-29 13:45:58 UTC */ }

TEST(DosTime, ServiceUsesLocalTimeOfTheClock) {
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz != nullptr ? old_tz : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  acs::vxd::set_wall_clock(&fixed_clock);
  EXPECT_EQ(IFSMgr_Get_DOSTime(), 0x585D6DBDu);
  setenv("TZ", "MSK-3", 1);  // three hours east
  tzset();
  EXPECT_EQ(IFSMgr_Get_DOSTime(), 0x585D6DBDu + (3u << 11));
  acs::vxd::set_wall_clock(nullptr);
  if (old_tz != nullptr)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  // The system clock: a date after 2020.
  EXPECT_GT(IFSMgr_Get_DOSTime() >> 25, 40u);
}

TEST(RealTime, MonotonicTicksOfTheSystemClock) {
  const std::uint64_t a = VTD_Get_Real_Time();
  timespec pause{0, 2000000};  // 2 ms
  nanosleep(&pause, nullptr);
  const std::uint64_t b = VTD_Get_Real_Time();
  EXPECT_GE(b - a, 2 * VTD_TICKS_PER_SECOND / 1000);
  EXPECT_LT(b - a, 5 * VTD_TICKS_PER_SECOND);
}

std::uint64_t g_now_ns = 0;
std::uint64_t scripted_monotonic() { return g_now_ns; }

// The count runs at the real platform's timer rate, 1.193182 MHz, so the low 32 bits a record's time
// field holds span about an hour (they wrapped after 4.3 s while the count was in nanoseconds).
TEST(RealTime, TicksAtTheTimersRate) {
  struct Case {
    std::uint64_t ns;
    std::uint64_t ticks;
  };
  const Case cases[] = {
      {0, 0},
      {838, 0},  // one tick is 0.838 us
      {839, 1},
      {999999999, 1193181},
      {1000000000, 1193182},                // one second
      {3599000000000, 4294262018},          // still below 2^32 after 3,599 s
      {3600000000000, 4295455200},          // past it after an hour
      {31536000000000000, 37628187552000},  // a year of uptime: no overflow
  };
  acs::vxd::set_monotonic_clock(&scripted_monotonic);
  for (const Case& c : cases) {
    g_now_ns = c.ns;
    EXPECT_EQ(VTD_Get_Real_Time(), c.ticks) << c.ns;
  }
  acs::vxd::set_monotonic_clock(nullptr);
  static_assert(VTD_TICKS_PER_SECOND == 1193182);
}

}  // namespace
