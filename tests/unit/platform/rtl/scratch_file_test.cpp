// Scratch files of the atomic replacement: owner-only while they are written, the old file's mode
// only once complete, and a scratch file left by a killed save goes at the next save of the same
// file, while one that a live process holds stays.
#include "platform/rtl/scratch_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/rtl/text_file.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::names_in;
using testing_support::read_bytes;
using testing_support::TempDir;
using testing_support::write_bytes;

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The names in `folder` other than `file`.
std::set<std::string> others(const std::string& folder, const std::string& file) {
  std::set<std::string> names = names_in(folder);
  names.erase(file);
  return names;
}

class ScratchFiles : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directory("users"); }
  TempDir dir_;
};

TEST_F(ScratchFiles, OwnerOnlyWhileWrittenAndTheOldModeOnceInPlace) {
  for (const mode_t old_mode : {0644u, 0640u, 0600u, 0664u, 0604u}) {
    write_bytes("users/users.lst", "old\r\n");
    ASSERT_EQ(chmod("users/users.lst", old_mode), 0);
    {
      rtl::FileReplacement f("users\\users.lst", rtl::FileReplacement::Existing::required);
      f.write_line("new");
      const std::set<std::string> scratch = others("users", "users.lst");
      ASSERT_EQ(scratch.size(), 1u) << old_mode;
      const std::string name = *scratch.begin();
      EXPECT_EQ(name.rfind(".users.lst." + std::to_string(getpid()) + ".", 0), 0u) << name;
      EXPECT_EQ(mode_of("users/" + name), 0600u) << old_mode;
      f.commit();
    }
    EXPECT_EQ(read_bytes("users/users.lst"), "new\r\n");
    EXPECT_EQ(mode_of("users/users.lst"), old_mode);
    EXPECT_EQ(others("users", "users.lst"), std::set<std::string>{});
  }
  // A file made new is its owner's only too.
  {
    rtl::FileReplacement f("users\\fresh", rtl::FileReplacement::Existing::optional);
    f.commit();
  }
  EXPECT_EQ(mode_of("users/fresh"), 0600u);
}

TEST_F(ScratchFiles, AStaleScratchFileOfTheSameFileGoesAtTheNextSave) {
  struct Case {
    const char* name;
    bool held;     // a live process holds it locked
    bool removed;  // what the next save of users.lst does with it
  } cases[] = {
      {".users.lst.4242.aB3xYz", false, true},   {".users.lst.1.000000", false, true},
      {".users.lst.4243.QwErTy", true, false},   {".users.lst.backup", false, false},  // not a scratch name
      {".users.lst.4244.abcdefg", false, false}, {".users.lst.x44.abcdef", false, false},
      {".users.lst..abcdef", false, false},      {"users.lst.4245.abcdef", false, false},
      {".keys.lst.4246.abcdef", false, false},  // another file's
      {".users.lst.4247.ab-def", false, false},
  };
  write_bytes("users/users.lst", "old\r\n");
  std::vector<int> holders;
  for (const auto& c : cases) {
    const std::string path = std::string("users/") + c.name;
    write_bytes(path, "secret");
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    if (c.held) {
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
      holders.push_back(fd);
    }
  }
  // A folder of a scratch name is no scratch file.
  std::filesystem::create_directory("users/.users.lst.4248.abcdef");
  {
    rtl::FileReplacement f("users\\users.lst", rtl::FileReplacement::Existing::required);
    f.write_line("new");
    f.commit();
  }
  EXPECT_EQ(read_bytes("users/users.lst"), "new\r\n");
  for (const auto& c : cases) {
    EXPECT_EQ(std::filesystem::exists(std::string("users/") + c.name), !c.removed) << c.name;
  }
  EXPECT_TRUE(std::filesystem::is_directory("users/.users.lst.4248.abcdef"));
  for (const int fd : holders) close(fd);

  // Once its holder is gone, the held one is stale too.
  {
    rtl::FileReplacement f("users\\users.lst", rtl::FileReplacement::Existing::required);
    f.commit();
  }
  EXPECT_FALSE(std::filesystem::exists("users/.users.lst.4243.QwErTy"));
}

TEST_F(ScratchFiles, AReplacementInProgressKeepsItsScratchFromAnotherSave) {
  write_bytes("users/users.lst", "old\r\n");
  rtl::FileReplacement first("users\\users.lst", rtl::FileReplacement::Existing::required);
  first.write_line("first");
  {
    // A second save of the same file meanwhile (another thread or process of ours) leaves the
    // first one's scratch file alone.
    rtl::FileReplacement second("users\\users.lst", rtl::FileReplacement::Existing::required);
    second.write_line("second");
    second.commit();
  }
  EXPECT_EQ(others("users", "users.lst").size(), 1u);
  first.commit();
  EXPECT_EQ(read_bytes("users/users.lst"), "first\r\n");
  EXPECT_EQ(others("users", "users.lst"), std::set<std::string>{});
}

TEST_F(ScratchFiles, MadeDirectlyTheyAreLockedAndOwnerOnly) {
  umask(0);  // the creation mode does not depend on the umask
  rtl::ScratchFile s;
  ASSERT_EQ(rtl::create_scratch_file("users/keys.lst", &s), 0);
  EXPECT_EQ(mode_of(s.path), 0600u);
  const int other = open(s.path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);  // held by s
  close(other);
  rtl::remove_stale_scratch_files("users/keys.lst");
  EXPECT_TRUE(std::filesystem::exists(s.path));
  close(s.fd);
  rtl::remove_stale_scratch_files("users/keys.lst");
  EXPECT_FALSE(std::filesystem::exists(s.path));
  umask(022);
  // A folder that does not exist: its error, and nothing made.
  rtl::ScratchFile none;
  EXPECT_EQ(rtl::create_scratch_file("missing/keys.lst", &none), ENOENT);
  EXPECT_EQ(none.fd, -1);
}

}  // namespace
