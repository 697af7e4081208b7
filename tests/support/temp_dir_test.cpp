// The shared test folder: where it is made, who may enter it, and that nothing of it stays behind.
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

TEST(TempDir, IsAFreshOwnerOnlyFolderThatGoesWithEverythingInIt) {
  const fs::path before = fs::current_path();
  fs::path made;
  {
    TempDir dir(TempDir::Enter::no, "acs-tempdir");
    made = dir.path();
    EXPECT_EQ(made.parent_path(), fs::temp_directory_path());
    EXPECT_EQ(made.filename().string().rfind("acs-tempdir-", 0), 0u);
    EXPECT_EQ(fs::current_path(), before);
    struct stat st {};
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A folder the test closed to everyone, with a file in it.
    fs::create_directories(made / "shut" / "inner");
    testing_support::write_bytes(made / "shut" / "inner" / "f", "x");
    fs::permissions(made / "shut" / "inner", fs::perms::owner_read);
    fs::permissions(made / "shut", fs::perms::none);
  }
  EXPECT_FALSE(fs::exists(made));
}

TEST(TempDir, EnteredIsTheCurrentFolderUntilItGoes) {
  const fs::path before = fs::current_path();
  fs::path made;
  {
    TempDir dir;
    made = dir.path();
    EXPECT_EQ(fs::current_path(), made);
  }
  EXPECT_EQ(fs::current_path(), before);
  EXPECT_FALSE(fs::exists(made));
}

}  // namespace
