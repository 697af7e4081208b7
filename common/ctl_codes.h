// The control codes of the guard driver: the one definition that acsdesk, acsmon and acsentry share.
//
// A code is built from the device type, the access, the function number and the transfer method,
// packed as the platform's DeviceIoControl codes are.
#pragma once

#include <cstdint>

namespace acs {

constexpr std::uint32_t make_ctl_code(std::uint32_t device_type, std::uint32_t function, std::uint32_t method,
                                      std::uint32_t access) {
  return (device_type << 16) | (access << 14) | (function << 2) | method;
}

constexpr std::uint32_t kGuardDeviceType = 0x8300;
constexpr std::uint32_t kMethodBuffered = 0;
constexpr std::uint32_t kMethodNeither = 3;
constexpr std::uint32_t kAnyAccess = 0;

// Logging codes, for a reader of the activity log.
constexpr std::uint32_t LOG_CLEAR = make_ctl_code(kGuardDeviceType, 1, kMethodBuffered, kAnyAccess);
constexpr std::uint32_t LOG_READ = make_ctl_code(kGuardDeviceType, 2, kMethodNeither, kAnyAccess);
constexpr std::uint32_t LOG_STOP = make_ctl_code(kGuardDeviceType, 4, kMethodBuffered, kAnyAccess);
constexpr std::uint32_t LOG_START = make_ctl_code(kGuardDeviceType, 5, kMethodBuffered, kAnyAccess);
constexpr std::uint32_t LOG_SET_FILTER = make_ctl_code(kGuardDeviceType, 6, kMethodBuffered, kAnyAccess);
constexpr std::uint32_t LOG_SET_TIMING = make_ctl_code(kGuardDeviceType, 7, kMethodBuffered, kAnyAccess);

// Protection codes, sent by acsdesk.
constexpr std::uint32_t GUARD_OPEN_ALL = make_ctl_code(kGuardDeviceType, 18, kMethodBuffered, kAnyAccess);
constexpr std::uint32_t GUARD_LOCK_ALL = make_ctl_code(kGuardDeviceType, 19, kMethodBuffered, kAnyAccess);
constexpr std::uint32_t GUARD_SET_DRIVE = make_ctl_code(kGuardDeviceType, 20, kMethodBuffered, kAnyAccess);
constexpr std::uint32_t GUARD_ALLOW_PATH = make_ctl_code(kGuardDeviceType, 21, kMethodBuffered, kAnyAccess);
constexpr std::uint32_t GUARD_CLEAR_PATHS = make_ctl_code(kGuardDeviceType, 22, kMethodBuffered, kAnyAccess);
constexpr std::uint32_t GUARD_SET_PROGRAM = make_ctl_code(kGuardDeviceType, 23, kMethodBuffered, kAnyAccess);

// Sent by the platform itself when a handle to the driver is opened and when it is closed.
constexpr std::uint32_t CTL_HANDLE_OPENED = 0;
constexpr std::uint32_t CTL_HANDLE_CLOSED = 0xFFFFFFFFu;

// Sizes the codes read or need.
constexpr std::uint32_t LOG_READ_MIN_OUTPUT = 0x3FFF7;  // at least one page's worth of records
constexpr std::uint32_t FILTER_BLOCK_SIZE = 1026;
constexpr std::uint32_t PROGRAM_NAME_ROOM = 264;  // 263 characters and the zero byte

// The values are part of the driver's interface: peers build them on their own.
static_assert(LOG_CLEAR == 0x83000004u);
static_assert(LOG_READ == 0x8300000Bu);
static_assert(LOG_STOP == 0x83000010u);
static_assert(LOG_START == 0x83000014u);
static_assert(LOG_SET_FILTER == 0x83000018u);
static_assert(LOG_SET_TIMING == 0x8300001Cu);
static_assert(GUARD_OPEN_ALL == 0x83000048u);
static_assert(GUARD_LOCK_ALL == 0x8300004Cu);
static_assert(GUARD_SET_DRIVE == 0x83000050u);
static_assert(GUARD_ALLOW_PATH == 0x83000054u);
static_assert(GUARD_CLEAR_PATHS == 0x83000058u);
static_assert(GUARD_SET_PROGRAM == 0x8300005Cu);

}  // namespace acs
