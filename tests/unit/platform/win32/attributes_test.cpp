// DOS attributes on real folders and files: read and set through the drive or on a path of this
// machine, the other bits kept, the folder bit from the entry's kind.
#include <gtest/gtest.h>

#include "drive_fixture.h"
#include "platform/win32/attributes.h"

namespace win32_test {
namespace {

using win32::DWORD;
constexpr DWORD R = win32::FILE_ATTRIBUTE_READONLY, H = win32::FILE_ATTRIBUTE_HIDDEN,
                S = win32::FILE_ATTRIBUTE_SYSTEM, D = win32::FILE_ATTRIBUTE_DIRECTORY,
                A = win32::FILE_ATTRIBUTE_ARCHIVE;

using AttributesTest = DriveTest;

TEST_F(AttributesTest, HidingAndShowingKeepTheOtherBits) {
  fs::create_directory(drive_ / "DOCS");
  fs::create_directory(here() / "keys");
  testing_support::write_bytes(drive_ / "F.TXT", "x");
  struct Case {
    std::string path;    // as the program spells it
    fs::path real;       // the entry it is
    std::string before;  // its user.DOSATTRIB, "" for none
    DWORD read_before;
  } cases[] = {
      {"A:\\DOCS", drive_ / "DOCS", "", D},
      {"a:\\DOCS", drive_ / "DOCS", "0x25", D | R | S | A},  // a small drive letter
      {"A:\\F.TXT", drive_ / "F.TXT", "0x21", R | A},
      {(here() / "keys").string(), here() / "keys", "0x1", D | R},
      {"keys", here() / "keys", "0x4", D | S},  // relative to the working folder
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.before.empty()) {
      removexattr(c.real.c_str(), "user.DOSATTRIB");
    } else {
      set_attr(c.real, c.before);
    }
    const DWORD before = win32::GetFileAttributes(c.path);
    EXPECT_EQ(before, c.read_before);
    // hide_folders: the current attributes with the hidden bit set.
    ASSERT_TRUE(win32::SetFileAttributes(c.path, before | H));
    EXPECT_EQ(win32::GetFileAttributes(c.path), c.read_before | H);
    // The folder bit is never stored, only the attribute bits in the text form.
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>((c.read_before | H) & ~D));
    EXPECT_EQ(get_attr(c.real), text);
    // show_folders: the hidden bit cleared, the rest as it was.
    ASSERT_TRUE(win32::SetFileAttributes(c.path, win32::GetFileAttributes(c.path) & ~H));
    EXPECT_EQ(win32::GetFileAttributes(c.path), c.read_before);
  }
}

TEST_F(AttributesTest, ValuesOfOtherFormsAndFailures) {
  testing_support::write_bytes(here() / "f", "");
  struct Case {
    std::string value;  // written as user.DOSATTRIB
    DWORD read;
  } cases[] = {
      {std::string("0x22\0\x04\x00extra", 12), H | A},  // a longer value of another program
      {"0X3", R | H},
      {"0x10", 0},    // a folder bit on a file is not the file's kind
      {"hidden", 0},  // no value we know
      {"0x", 0},
      {"0x12345678901", 0},  // too long to be attributes
  };
  for (const auto& c : cases) {
    set_attr(here() / "f", c.value);
    EXPECT_EQ(win32::GetFileAttributes("f"), c.read) << c.value;
  }
  struct Missing {
    std::string path;
    DWORD error;
  } missing[] = {
      {"none", win32::ERROR_FILE_NOT_FOUND},
      {"A:\\NONE\\X", win32::ERROR_FILE_NOT_FOUND},
      {"f/below", win32::ERROR_PATH_NOT_FOUND},
  };
  for (const auto& m : missing) {
    EXPECT_EQ(win32::GetFileAttributes(m.path), win32::INVALID_FILE_ATTRIBUTES) << m.path;
    EXPECT_EQ(win32::GetLastError(), m.error) << m.path;
    EXPECT_FALSE(win32::SetFileAttributes(m.path, H)) << m.path;
    EXPECT_EQ(win32::GetLastError(), m.error) << m.path;
  }
  // Bits beyond the DOS attribute byte are refused, and nothing changes.
  set_attr(here() / "f", "0x1");
  EXPECT_FALSE(win32::SetFileAttributes("f", 0x100 | H));
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(get_attr(here() / "f"), "0x1");
}

TEST_F(AttributesTest, AFileSystemWithoutUserAttributes) {
  // /proc keeps no user extended attributes: folders read as folders, files as nothing set, and a
  // set stores nothing and says so.
  EXPECT_EQ(win32::GetFileAttributes("/proc"), D);
  EXPECT_EQ(win32::GetFileAttributes("/proc/version"), 0u);
  EXPECT_FALSE(win32::SetFileAttributes("/proc/version", H));
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_NOT_SUPPORTED);
  EXPECT_EQ(win32::GetFileAttributes("/proc/version"), 0u);
}

}  // namespace
}  // namespace win32_test
