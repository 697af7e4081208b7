// The bytes acsdesk sends to the driver, read through a recording device channel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acsdesk/driver/ip_system.h"
#include "common/ctl_codes.h"
#include "platform/win32/device.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

class RecordingDriver : public win32::DeviceChannel {
 public:
  struct Call {
    win32::DWORD code;
    Bytes input;
    std::size_t output_size;
  };
  win32::DWORD open(std::string_view name, win32::DWORD flags, std::uint64_t* c) override {
    if (absent) return win32::ERROR_FILE_NOT_FOUND;
    opened = std::string(name);
    open_flags = flags;
    *c = 1;
    return 0;
  }
  win32::DWORD control(std::uint64_t, win32::DWORD code, std::span<const std::uint8_t> in,
                       std::span<std::uint8_t> out, win32::DWORD*) override {
    calls.push_back({code, Bytes(in.begin(), in.end()), out.size()});
    return answer;
  }
  void close(std::uint64_t) override {}
  win32::DWORD query_drive(char, std::string*) override { return win32::ERROR_INVALID_DRIVE; }

  bool absent = false;
  win32::DWORD answer = 0;
  std::string opened;
  win32::DWORD open_flags = 0;
  std::vector<Call> calls;
};

class IpSystemDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    win32::set_device_channel(&driver_);
    ASSERT_TRUE(open_driver());
  }
  void TearDown() override {
    if (globals::driver_handle != win32::INVALID_HANDLE_VALUE) win32::CloseHandle(globals::driver_handle);
    globals::driver_handle = win32::INVALID_HANDLE_VALUE;
    win32::set_device_channel(nullptr);
  }
  RecordingDriver driver_;
};

Bytes text(std::string_view s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

TEST_F(IpSystemDriver, OpensTheDevicePathForUnloadOnClose) {
  EXPECT_EQ(driver_.opened, "acsentry.vxd");
  EXPECT_EQ(driver_.open_flags, 0x04000000u);
}

TEST_F(IpSystemDriver, EachOperationSendsExactlyItsBytes) {
  struct Case {
    const char* what;
    bool (*send)();
    win32::DWORD code;
    Bytes input;
  } cases[] = {
      {"lock", [] { return driver_command(acs::GUARD_LOCK_ALL); }, 0x8300004C, {}},
      {"open", [] { return driver_command(acs::GUARD_OPEN_ALL); }, 0x83000048, {}},
      {"drive", [] { return driver_set_drive('A'); }, 0x83000050, {0x41}},
      {"allow", [] { return driver_allow_path("users\\ivanov"); }, 0x83000054, text("users\\ivanov")},
      {"allow empty", [] { return driver_allow_path(""); }, 0x83000054, {0}},
      // Texts cross to the driver in the ANSI code page, Windows-1251.
      {"allow cyrillic", [] { return driver_allow_path("ДОМ"); }, 0x83000054, {0xC4, 0xCE, 0xCC, 0}},
      {"clear", [] { return driver_clear_paths(); }, 0x83000058, {}},
      {"program", [] { return driver_set_program("C:\\ACS\\acsdesk.exe"); }, 0x8300005C, text("acsdesk")},
  };
  for (const auto& c : cases) {
    driver_.calls.clear();
    EXPECT_TRUE(c.send()) << c.what;
    ASSERT_EQ(driver_.calls.size(), 1u) << c.what;
    EXPECT_EQ(driver_.calls[0].code, c.code) << c.what;
    EXPECT_EQ(driver_.calls[0].input, c.input) << c.what;
    EXPECT_EQ(driver_.calls[0].output_size, 0u) << c.what;  // no output buffer, ever
  }
}

TEST_F(IpSystemDriver, ProgramNameIsTheFileNameWithoutExtension) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"C:\\ACS\\acsdesk.exe", "acsdesk"},
      {"/opt/acs/acsdesk", "acsdesk"},    // this system's module paths
      {"/opt/acs.d/acsdesk", "acsdesk"},  // a point in a folder is no extension
      {"A:acsdesk.exe", "acsdesk"},
      {"my.prog.exe", "my.prog"},  // from the last point on
      {"AcsDesk.EXE", "AcsDesk"},  // the case as the system reports it
      {"C:\\a\\verylongname.exe", "verylongname"},
  };
  for (const auto& c : cases) EXPECT_EQ(program_name_of(c.path), c.name) << c.path;
}

TEST_F(IpSystemDriver, FailuresAreReportedNotHidden) {
  driver_.answer = 1;
  EXPECT_FALSE(driver_command(0x83000099));
  EXPECT_EQ(win32::GetLastError(), 1u);
  // No driver: the handle is invalid and every later call fails quietly.
  win32::CloseHandle(globals::driver_handle);
  driver_.absent = true;
  EXPECT_FALSE(open_driver());
  EXPECT_EQ(globals::driver_handle, win32::INVALID_HANDLE_VALUE);
  EXPECT_FALSE(driver_command(acs::GUARD_LOCK_ALL));
  EXPECT_FALSE(driver_set_drive('A'));
}

}  // namespace
