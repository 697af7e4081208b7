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

std::int64_t fixed_clock() { return 1709214358;  /* 2024-02-29 13:45:58 UTC */ }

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
  if (old_tz != nullptr) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
  // The system clock: a date after 2020.
  EXPECT_GT(IFSMgr_Get_DOSTime() >> 25, 40u);
}

TEST(RealTime, MonotonicNanosecondTicks) {
  const std::uint64_t a = VTD_Get_Real_Time();
  timespec pause{0, 2000000};  // 2 ms
  nanosleep(&pause, nullptr);
  const std::uint64_t b = VTD_Get_Real_Time();
  EXPECT_GE(b - a, 2000000u);
  EXPECT_LT(b - a, 5 * VTD_TICKS_PER_SECOND);
}

}  // namespace
