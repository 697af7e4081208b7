// The folder cache and the folder-name table of the file system beneath drive A:, on their own.
#include "acsifs/backing/folder_cache.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace acs::ifs {
namespace {

FolderPtr folder() { return std::make_shared<FolderRef>(); }

TEST(FolderCache, DropTakesTheFolderAndWhatIsBelowItOnly) {
  FolderCache cache(16);
  std::uint64_t epoch = 0;
  const std::vector<std::string> keys = {"\\A", "\\A\\B", "\\A\\B\\C", "\\AB", "\\A]", "\\B"};
  cache.find("", epoch);
  for (const auto& k : keys) cache.keep(k, folder(), epoch);
  ASSERT_EQ(cache.size(), keys.size());
  cache.drop_tree("\\A");
  struct Case {
    const char* key;
    bool kept;
  };
  // "\\AB" and "\\A]" sort beside the dropped subtree but are not below it.
  for (const Case& c : {Case{"\\A", false}, Case{"\\A\\B", false}, Case{"\\A\\B\\C", false},
                        Case{"\\AB", true}, Case{"\\A]", true}, Case{"\\B", true}})
    EXPECT_EQ(cache.find(c.key, epoch) != nullptr, c.kept) << c.key;
}

TEST(FolderCache, AFolderFoundByAWalkThatADropOvertookIsNotKept) {
  FolderCache cache(16);
  std::uint64_t walk = 0;
  cache.find("\\A", walk);  // a walk begins
  cache.drop_tree("\\X");   // a drop anywhere meanwhile
  cache.keep("\\A", folder(), walk);
  std::uint64_t now = 0;
  EXPECT_EQ(cache.find("\\A", now), nullptr);
  cache.keep("\\A", folder(), now);
  EXPECT_NE(cache.find("\\A", now), nullptr);
}

// Past the bound, the folders not used since the last sweep go; when every one was used, the first
// quarter in the order of their paths (and one more, for the folder being kept).
TEST(FolderCache, PastItsBoundLetsGoOfTheUnusedFirst) {
  FolderCache cache(4);
  std::uint64_t epoch = 0;
  cache.find("", epoch);
  for (const char* k : {"\\A", "\\B", "\\C", "\\D"}) cache.keep(k, folder(), epoch);
  cache.keep("\\E", folder(), epoch);  // all four used: A and B go
  std::uint64_t e = 0;
  cache.find("\\D", e);  // D used again, C not
  cache.keep("\\F", folder(), epoch);
  cache.keep("\\G", folder(), epoch);  // C, unused since the sweep, goes
  struct Case {
    const char* key;
    bool kept;
  };
  for (const Case& c : {Case{"\\A", false}, Case{"\\B", false}, Case{"\\C", false}, Case{"\\D", true},
                        Case{"\\E", true}, Case{"\\F", true}, Case{"\\G", true}})
    EXPECT_EQ(cache.find(c.key, e) != nullptr, c.kept) << c.key;
  EXPECT_EQ(cache.size(), 4u);
}

TEST(FolderCache, BoundZeroKeepsNothing) {
  FolderCache cache(0);
  std::uint64_t epoch = 0;
  cache.keep("\\A", folder(), epoch);
  EXPECT_EQ(cache.size(), 0u);
}

TEST(FolderCache, FoldedKeyUpperCasesLatinLettersOnly) {
  EXPECT_EQ(folded_key({}), "");
  EXPECT_EQ(folded_key({"Dir", "sub.txt"}), "\\DIR\\SUB.TXT");
  EXPECT_EQ(folded_key({"\xd0\xb4ok"}), "\\\xd0\xb4OK");  // "дok": the Cyrillic letter stays
}

// A real folder whose names the table reads.
class FolderNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/folder-names-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    path_ = tmpl;
    fd_ = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd_, &st), 0);
    key_ = {st.st_dev, st.st_ino};
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    std::system(("rm -rf '" + path_ + "'").c_str());
  }
  void make(const std::string& name) {
    int f = openat(fd_, name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(f, 0);
    close(f);
  }
  std::string found(const std::string& name) {
    std::string actual = "unset";
    EXPECT_TRUE(!failed(names_.find(fd_, key_, name, actual)));
    return actual;
  }

  std::string path_;
  int fd_ = -1;
  FileKey key_{};
  FolderNames names_;
};

TEST_F(FolderNamesTest, FindsANameWithoutRegardToTheCaseOfAToZ) {
  make("Readme.Txt");
  EXPECT_EQ(found("README.TXT"), "Readme.Txt");
  EXPECT_EQ(found("readme.txt"), "Readme.Txt");
  EXPECT_EQ(found("Readme.Txt"), "Readme.Txt");
  EXPECT_EQ(found("OTHER"), "");
  EXPECT_EQ(names_.size(), 1u);
}

// Two spellings of one name (made behind the drive's back; the drive never makes them): the names
// are read with the exact spelling first, and that one stands for both from then on.
TEST_F(FolderNamesTest, TheExactSpellingComesFirstWhenTheNamesAreRead) {
  make("abc");
  make("ABC");
  for (const std::string spelling : {"abc", "ABC"}) {
    FolderNames fresh;
    std::string actual;
    ASSERT_FALSE(failed(fresh.find(fd_, key_, spelling, actual)));
    EXPECT_EQ(actual, spelling);
    ASSERT_FALSE(failed(fresh.find(fd_, key_, "Abc", actual)));
    EXPECT_EQ(actual, spelling);
  }
}

TEST_F(FolderNamesTest, ANameMadeOrRemovedBehindItsBackIsSeen) {
  // An old change time, so that the name made next moves it whatever the clock's granularity.
  const timespec old[2] = {{946684800, 0}, {946684800, 0}};
  ASSERT_EQ(futimens(fd_, old), 0);
  EXPECT_EQ(found("LATE"), "");
  make("late");
  EXPECT_EQ(found("LATE"), "late");
  ASSERT_EQ(unlinkat(fd_, "late", 0), 0);
  EXPECT_EQ(found("LATE"), "");
}

TEST_F(FolderNamesTest, TheDrivesOwnChangesKeepTheTable) {
  EXPECT_EQ(found("NEW"), "");
  make("New");
  const std::string added = "New";
  names_.changed(fd_, key_, nullptr, &added);
  EXPECT_EQ(found("NEW"), "New");
  ASSERT_EQ(unlinkat(fd_, "New", 0), 0);
  names_.changed(fd_, key_, &added, nullptr);
  EXPECT_EQ(found("NEW"), "");
  names_.forget(key_);
  EXPECT_EQ(names_.size(), 0u);
}

TEST_F(FolderNamesTest, AFolderRemovedBehindItsBackHasNoNames) {
  ASSERT_EQ(rmdir(path_.c_str()), 0);
  std::string actual = "unset";
  bool gone = false;
  EXPECT_FALSE(failed(names_.find(fd_, key_, "ANY", actual, nullptr, nullptr, &gone)));
  EXPECT_TRUE(gone);
  EXPECT_EQ(actual, "");
}

}  // namespace
}  // namespace acs::ifs
