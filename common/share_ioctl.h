// The share mode of an open file on drive A:, set by its holder with an ioctl on the descriptor:
//
//   uint32_t mode = acs::ifs::share_deny_write;
//   ioctl(fd, ACS_IOC_SET_SHARE, &mode);     // 0, or -1 with EBUSY on a conflict
//
// The modes are the DOS share modes of an open. From then on the file system of the drive refuses,
// with a sharing violation (EBUSY to the program), every other open of that file that the mode
// denies, and a delete or rename of the file while it is held. An ioctl that would deny an access
// another open handle already has fails with EBUSY and leaves the mode as it was. Closing the
// descriptor releases the file.
#pragma once

#include <cstdint>

namespace acs::ifs {
inline constexpr std::uint32_t share_compatibility = 0x00;  // taken as deny-none
inline constexpr std::uint32_t share_deny_read_write = 0x10;
inline constexpr std::uint32_t share_deny_write = 0x20;
inline constexpr std::uint32_t share_deny_read = 0x30;
inline constexpr std::uint32_t share_deny_none = 0x40;
inline constexpr std::uint32_t share_mask = 0x70;
}  // namespace acs::ifs

// 'A' and 0x51: our own number; the argument is a 32-bit share mode read by the file system. The
// value is what _IOW('A', 0x51, std::uint32_t) of <sys/ioctl.h> makes it (a call that writes its
// argument: direction 1 in bits 30 and 31, the argument's 4 bytes in bits 16 to 29, then the type
// and the number), spelled out so that this header needs no system header.
#define ACS_IOC_SET_SHARE ((1u << 30) | (4u << 16) | (0x41u << 8) | 0x51u)
