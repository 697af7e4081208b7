// Files opened for reading with a share mode, where the file system has no share modes: a path of
// this machine is opened without a hold; a drive path is held or not opened at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "drive_fixture.h"

namespace win32_test {
namespace {

using win32::DWORD;
using win32::HANDLE;

HANDLE open_for_reading(const std::string& path, DWORD share) {
  return win32::CreateFile(path.c_str(), win32::GENERIC_READ, share, nullptr, win32::OPEN_EXISTING, 0,
                           nullptr);
}

using HeldFilesTest = DriveTest;

TEST_F(HeldFilesTest, APathOfThisMachineOpensWithoutAHold) {
  testing_support::write_bytes(here() / "f.txt", "content");
  for (DWORD share : {DWORD{0}, win32::FILE_SHARE_READ}) {
    SCOPED_TRACE(share);
    HANDLE h = open_for_reading((here() / "f.txt").string(), share);
    ASSERT_NE(h, win32::INVALID_HANDLE_VALUE);
    EXPECT_EQ(win32::GetLastError(), win32::ERROR_SUCCESS);
    // Nothing on this file system keeps others out: they read and write as before.
    EXPECT_EQ(testing_support::read_bytes(here() / "f.txt"), "content");
    int fd = ::open((here() / "f.txt").c_str(), O_WRONLY | O_APPEND);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
    // Not a device: no control calls on it.
    EXPECT_FALSE(win32::DeviceIoControl(h, 0x83000048, nullptr, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(win32::GetLastError(), win32::ERROR_INVALID_FUNCTION);
    EXPECT_TRUE(win32::CloseHandle(h));
    EXPECT_FALSE(win32::CloseHandle(h));
    EXPECT_EQ(win32::GetLastError(), win32::ERROR_INVALID_HANDLE);
  }
}

TEST_F(HeldFilesTest, OpensThatFail) {
  testing_support::write_bytes(here() / "f.txt", "");
  testing_support::write_bytes(drive_ / "ON_A.TXT", "");
  fs::create_directory(here() / "folder");
  ASSERT_EQ(mkfifo((here() / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    DWORD access, disposition;
    DWORD error;
  } cases[] = {
      {"none.txt", win32::GENERIC_READ, win32::OPEN_EXISTING, win32::ERROR_FILE_NOT_FOUND},
      {"no_folder\\f.txt", win32::GENERIC_READ, win32::OPEN_EXISTING, win32::ERROR_PATH_NOT_FOUND},
      {"f.txt\\below", win32::GENERIC_READ, win32::OPEN_EXISTING, win32::ERROR_PATH_NOT_FOUND},
      {"folder", win32::GENERIC_READ, win32::OPEN_EXISTING, win32::ERROR_ACCESS_DENIED},
      {"fifo", win32::GENERIC_READ, win32::OPEN_EXISTING, win32::ERROR_ACCESS_DENIED},  // and no wait
      {"", win32::GENERIC_READ, win32::OPEN_EXISTING, win32::ERROR_PATH_NOT_FOUND},
      {"f.txt", 0x40000000, win32::OPEN_EXISTING, win32::ERROR_NOT_SUPPORTED},  // writing
      {"f.txt", win32::GENERIC_READ, 1, win32::ERROR_NOT_SUPPORTED},            // creating
      // The drive here is a plain folder, which cannot hold a file: the open is refused rather
      // than given without the hold it asks for.
      {"A:\\ON_A.TXT", win32::GENERIC_READ, win32::OPEN_EXISTING, win32::ERROR_NOT_SUPPORTED},
      {"A:\\NONE.TXT", win32::GENERIC_READ, win32::OPEN_EXISTING, win32::ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(win32::CreateFile(c.path.c_str(), c.access, 0, nullptr, c.disposition, 0, nullptr),
              win32::INVALID_HANDLE_VALUE)
        << c.path;
    EXPECT_EQ(win32::GetLastError(), c.error) << c.path;
  }
}

}  // namespace
}  // namespace win32_test
