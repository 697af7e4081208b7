// The platform's error numbers have one definition: the driver's and file systems' plain names
// (platform/vxd/ifs.h), acsdesk's win32:: names (platform/win32/device.h) and the device channel
// all name the same constants. This file includes all of those headers, which did not compile
// together while two of them defined the names apart.
#include "common/win_errors.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "common/device_wire.h"
#include "platform/vxd/ifs.h"
#include "platform/win32/device.h"

namespace {

TEST(WinErrors, EveryHeaderNamesTheOneDefinition) {
  struct Case {
    const std::uint32_t* plain;  // as the driver and the file systems write it
    const std::uint32_t* win32;  // as acsdesk writes it
    std::uint32_t number;        // the platform's number, which peers rely on
  };
  const Case cases[] = {
      {&ERROR_SUCCESS, &win32::ERROR_SUCCESS, 0},
      {&ERROR_INVALID_FUNCTION, &win32::ERROR_INVALID_FUNCTION, 1},
      {&ERROR_FILE_NOT_FOUND, &win32::ERROR_FILE_NOT_FOUND, 2},
      {&ERROR_ACCESS_DENIED, &win32::ERROR_ACCESS_DENIED, 5},
      {&ERROR_INVALID_HANDLE, &win32::ERROR_INVALID_HANDLE, 6},
      {&ERROR_INVALID_DRIVE, &win32::ERROR_INVALID_DRIVE, 15},
      {&ERROR_NOT_READY, &win32::ERROR_NOT_READY, 21},
      {&ERROR_GEN_FAILURE, &win32::ERROR_GEN_FAILURE, 31},
      {&ERROR_SHARING_VIOLATION, &win32::ERROR_SHARING_VIOLATION, 32},
      {&ERROR_NOT_SUPPORTED, &win32::ERROR_NOT_SUPPORTED, 50},
      {&ERROR_INVALID_PARAMETER, &win32::ERROR_INVALID_PARAMETER, 87},
      {&ERROR_INVALID_NAME, &win32::ERROR_INVALID_NAME, 123},
      {&ERROR_BAD_PATHNAME, &win32::ERROR_BAD_PATHNAME, 161},
      {&ERROR_MORE_DATA, &win32::ERROR_MORE_DATA, 234},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.plain, c.win32) << c.number;
    EXPECT_EQ(*c.plain, c.number);
  }
}

}  // namespace
