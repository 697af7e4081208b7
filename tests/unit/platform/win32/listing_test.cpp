// The folder listing of a directory list box: the way down from the root, the folder itself, then
// its visible subfolders sorted without regard to letter case.
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "drive_fixture.h"
#include "platform/win32/files.h"

namespace win32_test {
namespace {

using Strings = std::vector<std::string>;

class ListingTest : public DriveTest {
 protected:
  // Folders under a base, each with a DOS attribute text or "" for none.
  void make(const fs::path& base, const std::vector<std::pair<std::string, std::string>>& folders) {
    for (const auto& [name, attr] : folders) {
      fs::create_directories(base / name);
      if (!attr.empty()) set_attr(base / name, attr);
    }
  }
};

TEST_F(ListingTest, DriveRootListsItsVisibleFoldersInCaseFreeOrder) {
  make(drive_, {{"users", ""},
                {"Stats", "0x20"},
                {"keys", "0x1"},  // read-only is still listed
                {"beta", ""},
                {"Alpha", ""},
                {"HIDDEN", "0x2"},
                {"SYSTEM", "0x4"},
                {"both", "0x6"},
                {"Яблоко", ""},
                {"аист", ""},
                {"users/inner", ""}});  // deeper folders are not the root's
  testing_support::write_bytes(drive_ / "FILE.TXT", "files are not folders");
  const Strings want = {"A:\\Alpha", "A:\\beta", "A:\\keys",  "A:\\Stats",
                        "A:\\users", "A:\\аист", "A:\\Яблоко"};
  EXPECT_EQ(win32::folder_listing("A:\\"), want);
  EXPECT_EQ(win32::folder_listing("a:"), want);
}

TEST_F(ListingTest, AFolderBelowTheRootListsTheWayDownAndItsSubfolders) {
  make(drive_, {{"USERS/ivanov/b", ""}, {"USERS/ivanov/A", ""}, {"USERS/ivanov/.x", "0x2"}});
  struct Case {
    const char* folder;
    Strings want;
  } cases[] = {
      {"A:\\USERS\\ivanov",
       {"A:\\USERS", "A:\\USERS\\ivanov", "A:\\USERS\\ivanov\\A", "A:\\USERS\\ivanov\\b"}},
      // A small letter, "." and "..", slashes: the way down resolved, in the drive's spelling.
      {"a:/USERS\\.\\x\\..\\ivanov\\",
       {"A:\\USERS", "A:\\USERS\\ivanov", "A:\\USERS\\ivanov\\A", "A:\\USERS\\ivanov\\b"}},
      {"A:\\USERS\\ivanov\\A", {"A:\\USERS", "A:\\USERS\\ivanov", "A:\\USERS\\ivanov\\A"}},
  };
  for (const auto& c : cases) EXPECT_EQ(win32::folder_listing(c.folder), c.want) << c.folder;
}

TEST_F(ListingTest, AFolderOfThisMachineListsItsRealPath) {
  // The working folder as the program meets it: data folders, one hidden by an earlier run.
  const fs::path work = here() / "acs" / "work";
  make(work, {{"users", ""}, {"keys", "0x12"}, {"stats", ""}, {"Docs", ""}});
  fs::create_directory_symlink(work, here() / "shortcut");
  Strings want;
  for (fs::path p = work; p != p.root_path(); p = p.parent_path()) want.insert(want.begin(), p.string());
  want.push_back((work / "Docs").string());
  want.push_back((work / "stats").string());
  want.push_back((work / "users").string());
  EXPECT_EQ(win32::folder_listing(work.string()), want);
  EXPECT_EQ(win32::folder_listing((here() / "shortcut").string()), want);
  ASSERT_EQ(chdir(work.c_str()), 0);
  EXPECT_EQ(win32::folder_listing(win32::current_folder()), want);
  EXPECT_EQ(win32::folder_listing("."), want);
}

TEST_F(ListingTest, TheRootOfThisMachineHasNoWayDown) {
  const Strings listing = win32::folder_listing("/");
  ASSERT_FALSE(listing.empty());
  for (const std::string& p : listing) {
    EXPECT_EQ(p.rfind('/'), 0u) << p;  // "/NAME": only subfolders of the root
    EXPECT_TRUE(fs::is_directory(p)) << p;
  }
}

TEST_F(ListingTest, AFolderThatIsNotThereRaisesTheRunTimesError) {
  testing_support::write_bytes(drive_ / "FILE.TXT", "");
  struct Case {
    std::string folder;
    int code;
  } cases[] = {
      {"A:\\NONE", 2},
      {"A:\\FILE.TXT", 3},
      {(here() / "none").string(), 2},
      {(drive_ / "FILE.TXT").string(), 3},
  };
  for (const auto& c : cases)
    EXPECT_EQ(io_code_of([&] { win32::folder_listing(c.folder); }), c.code) << c.folder;
}

}  // namespace
}  // namespace win32_test
