// Drive paths reach the drive's mount point and never leave the drive, in every call of the layer;
// other spellings are the working folder's or this machine's.
#include <gtest/gtest.h>

#include "drive_fixture.h"
#include "platform/win32/attributes.h"
#include "platform/win32/files.h"

namespace win32_test {
namespace {

using PathsTest = DriveTest;

TEST_F(PathsTest, SpellingsMapToTheMountPointOrAreRefused) {
  const std::string root = drive_.string();
  struct Case {
    const char* path;
    std::string native;  // empty: refused with the error
    win32::DWORD error;
  } cases[] = {
      {"A:\\", root, 0},
      {"a:", root, 0},
      {"a:\\users\\Ivanov", root + "/users/Ivanov", 0},
      {"A:\\USERS\\..\\KEYS\\.\\k.lst", root + "/KEYS/k.lst", 0},
      {"A:\\X\\..\\..", "", win32::ERROR_BAD_PATHNAME},
      {"a:\\..\\floppy", "", win32::ERROR_BAD_PATHNAME},
      {"A:..", "", win32::ERROR_BAD_PATHNAME},
      {"C:\\X", "", win32::ERROR_INVALID_DRIVE},
      {"users\\users.lst", "users/users.lst", 0},
      {"/srv/acs\\name", "/srv/acs\\name", 0},  // an absolute path is used as it is
  };
  for (const auto& c : cases) {
    std::string native;
    bool ok = win32::native_path(c.path, &native);
    EXPECT_EQ(ok, !c.native.empty()) << c.path;
    if (ok) {
      EXPECT_EQ(native, c.native) << c.path;
    } else {
      EXPECT_EQ(win32::GetLastError(), c.error) << c.path;
    }
  }
  // The host is asked once for the drive, whatever the letter's case.
  EXPECT_EQ(channel_.queries, 2);  // A: once, C: once
}

TEST_F(PathsTest, EveryCallRefusesToClimbOutOfTheDrive) {
  // Beside the drive's mount point lies a folder that a drive path must never reach.
  fs::create_directory(here() / "outside");
  testing_support::write_bytes(here() / "outside" / "f", "secret");
  const std::string out = "A:\\..\\outside";
  const std::string out_file = "A:\\..\\outside\\f";

  EXPECT_EQ(win32::GetFileAttributes(out), win32::INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_BAD_PATHNAME);
  EXPECT_FALSE(win32::SetFileAttributes(out, win32::FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_BAD_PATHNAME);
  EXPECT_EQ(get_attr(here() / "outside"), "(none)");
  EXPECT_EQ(
      win32::CreateFile(out_file.c_str(), win32::GENERIC_READ, 0, nullptr, win32::OPEN_EXISTING, 0, nullptr),
      win32::INVALID_HANDLE_VALUE);
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_BAD_PATHNAME);
  EXPECT_EQ(io_code_of([&] { win32::folder_listing(out); }), 161);
  EXPECT_EQ(io_code_of([&] { win32::set_current_folder(out); }), 161);
  EXPECT_EQ(fs::current_path(), here());
  EXPECT_EQ(io_code_of([&] { win32::delete_file(out_file); }), 161);
  testing_support::write_bytes(here() / "new", "x");
  EXPECT_EQ(io_code_of([&] { win32::replace_file("new", out_file); }), 161);
  EXPECT_EQ(testing_support::read_bytes(here() / "outside" / "f"), "secret");
}

TEST_F(PathsTest, ADriveWithoutMountFailsClearly) {
  struct Case {
    win32::DWORD host_answer;
    const char* text;
  } cases[] = {
      {win32::ERROR_NOT_READY, "I/O error 21"},
      {win32::ERROR_INVALID_DRIVE, "I/O error 15"},
  };
  for (const auto& c : cases) {
    unmount(c.host_answer);
    EXPECT_EQ(win32::GetFileAttributes("A:\\"), win32::INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(win32::GetLastError(), c.host_answer);
    EXPECT_FALSE(win32::SetFileAttributes("A:\\X", 0));
    EXPECT_EQ(win32::GetLastError(), c.host_answer);
    EXPECT_EQ(error_text_of([] { win32::folder_listing("A:\\"); }), c.text);
    EXPECT_EQ(error_text_of([] { win32::set_current_folder("A:"); }), c.text);
    EXPECT_EQ(fs::current_path(), here());
  }
  // A drive that comes back is found again.
  unmount(0);
  EXPECT_EQ(win32::GetFileAttributes("A:\\"), win32::FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(PathsTest, CurrentFolderOnTheDriveAndBack) {
  fs::create_directories(drive_ / "USERS" / "ivanov");
  const std::string start = win32::current_folder();
  EXPECT_EQ(start, here().string());
  struct Case {
    const char* go;
    std::string native;
    std::string spelled;
  } cases[] = {
      {"A:", drive_.string(), "A:\\"},
      {"a:\\", drive_.string(), "A:\\"},
      {"a:\\USERS\\ivanov", (drive_ / "USERS" / "ivanov").string(), "A:\\USERS\\ivanov"},
      {"A:\\USERS\\ivanov\\..", (drive_ / "USERS").string(), "A:\\USERS"},
  };
  for (const auto& c : cases) {
    win32::set_current_folder(c.go);
    EXPECT_EQ(fs::current_path().string(), c.native) << c.go;
    EXPECT_EQ(win32::current_folder(), c.spelled) << c.go;
  }
  win32::set_current_folder(start);
  EXPECT_EQ(fs::current_path(), here());
  EXPECT_EQ(win32::current_folder(), start);
  // A folder that is not there, or a file: the run time's error, and the current folder stays.
  testing_support::write_bytes(here() / "file", "");
  EXPECT_EQ(io_code_of([] { win32::set_current_folder("A:\\NONE"); }), 2);
  EXPECT_EQ(io_code_of([] { win32::set_current_folder("file"); }), 3);
  EXPECT_EQ(fs::current_path(), here());
}

TEST(ModulePath, IsTheRunningProgramsFile) {
  const std::string path = win32::module_path();
  EXPECT_EQ(path, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(std::filesystem::path(path).filename(), "test_win32");
}

}  // namespace
}  // namespace win32_test
