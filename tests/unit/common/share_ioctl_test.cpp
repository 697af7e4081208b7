// The share-mode ioctl number is spelled out in common/share_ioctl.h, so that the header needs no
// system header; it must be the number the system's own encoding gives, or the host would never
// recognise the call acsdesk makes.
#include "common/share_ioctl.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

namespace {

TEST(ShareIoctl, TheNumberIsTheSystemsEncodingOfAWriteOfA32BitMode) {
  EXPECT_EQ(static_cast<unsigned long>(ACS_IOC_SET_SHARE),
            static_cast<unsigned long>(_IOW('A', 0x51, std::uint32_t)));
}

}  // namespace
