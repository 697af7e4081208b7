#include "common/ctl_codes.h"

#include <gtest/gtest.h>

namespace {

// The packing of a code, seen from its parts; the twelve values themselves are checked at compile
// time beside their definitions.
TEST(MakeCtlCode, PacksEachFieldAtItsPlace) {
  struct Case {
    std::uint32_t device, function, method, access, expected;
  };
  const Case cases[] = {
      {0, 0, 0, 0, 0},
      {0x8300, 0, 0, 0, 0x83000000},
      {0, 1, 0, 0, 0x4},
      {0, 0, 3, 0, 0x3},
      {0, 0, 0, 1, 0x4000},
      {0, 0, 0, 3, 0xC000},
      {0x8300, 0xFFF, 3, 3, 0x8300FFFF},
      {0x22, 0x800, 0, 0, 0x00222000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(acs::make_ctl_code(c.device, c.function, c.method, c.access), c.expected)
        << std::hex << c.device << " " << c.function << " " << c.method << " " << c.access;
  }
}

}  // namespace
