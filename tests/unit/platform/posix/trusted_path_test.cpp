// The trusted-path rule: who may own each part of a path, who may write it, where a sticky folder
// will do, and what is refused before anything is looked at (links, paths that are not plain).
#include "platform/posix/trusted_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

using acs::posix::plain_absolute_path;
using acs::posix::trusted_path;
using acs::posix::TrustedKind;
using acs::posix::TrustRule;

// This owner appears only in runs as root, where it is neither root nor the test's own user, so an
// entry given to it by chown belongs to a stranger. The id one below it serves as a second
// stranger that owns nothing in the tree.
constexpr uid_t kNobody = 65534;

// A test's tree: BASE/up/item, BASE made by mkdtemp in /tmp (sticky, root's), so a run as root
// has a whole chain of root's folders to start from.
class TrustedPathTest : public ::testing::Test {
 protected:
  // The umask can take bits away from the 0755 asked for here, so the tests that depend on an
  // exact mode set it again with chmod. The item itself is left for each test to make, because its
  // kind and mode vary.
  void SetUp() override {
    up_ = dir_.path().string() + "/up";
    item_ = up_ + "/item";
    ASSERT_EQ(mkdir(up_.c_str(), 0755), 0);
    // Run as another user, the test's own user is trusted as the further owner.
    if (geteuid() != 0) rule_.also = geteuid();
  }
  // Giving an entry to another user takes root's rights, so the cases that call chown with a
  // foreign id ask this first and are left out otherwise.
  bool root() const { return geteuid() == 0; }
  testing_support::TempDir dir_{testing_support::TempDir::Enter::no};
  std::string up_, item_;
  // In a run as root the further owner stays at its default. The refusals that say "is not root's"
  // rely on that, since with another owner set the wording is "is owned by another user".
  TrustRule rule_;
};

// Each case builds the item anew, sets modes and owners on it and on the folder above, and asks
// for a verdict. A sticky folder above passes with 01777, since the sticky bit keeps other users
// from renaming or removing entries they don't own. The same mode on the path itself is refused
// unless sticky_itself is set, and that flag does not excuse 0777 without the sticky bit.
TEST_F(TrustedPathTest, EachPartMustBeATrustedOwnersAndWritableByNobodyElse) {
  struct Case {
    const char* what;
    TrustedKind kind;
    mode_t item_mode;
    mode_t up_mode;
    bool item_nobodys;   // the item given to another user (root only)
    bool up_nobodys;     // the folder above it given to another user (root only)
    bool sticky_itself;  // the rule's sticky_itself
    // A null reason doubles as the expected verdict: the case passes exactly when there is nothing
    // to say.
    const char* reason;  // what the refusal says; nullptr when it passes
  } cases[] = {
      {"a folder of the owner's", TrustedKind::folder, 0755, 0755, false, false, false, nullptr},
      {"a folder its group may write", TrustedKind::folder, 0775, 0755, false, false, false,
       "item is writable by group or others"},
      {"a folder others may write", TrustedKind::folder, 0757, 0755, false, false, false,
       "item is writable by group or others"},
      {"a sticky folder others may write, named itself", TrustedKind::folder, 01777, 0755, false, false, false,
       "item is writable by group or others"},
      {"a sticky folder others may write, holding what is checked apart", TrustedKind::folder, 01777, 0755,
       false, false, true, nullptr},
      {"a folder others may write, not sticky, holding what is checked apart", TrustedKind::folder, 0777,
       0755, false, false, true, "item is writable by group or others"},
      {"a folder above others may write", TrustedKind::folder, 0755, 0777, false, false, false,
       "up is writable by group or others"},
      {"a folder above its group may write", TrustedKind::folder, 0755, 0775, false, false, false,
       "up is writable by group or others"},
      {"a sticky folder above others may write", TrustedKind::folder, 0755, 01777, false, false, false, nullptr},
      {"a folder of another user's", TrustedKind::folder, 0755, 0755, true, false, false, "item is not root's"},
      {"a folder above of another user's", TrustedKind::folder, 0755, 0755, false, true, false, "up is not root's"},
      {"a file of the owner's", TrustedKind::file, 0755, 0755, false, false, false, nullptr},
      {"a file others may write", TrustedKind::file, 0646, 0755, false, false, false,
       "item is writable by group or others"},
      {"a file of another user's", TrustedKind::file, 0644, 0755, true, false, false, "item is not root's"},
      {"a file in a sticky folder others may write", TrustedKind::file, 0644, 01777, false, false, false, nullptr},
  };
  for (const auto& c : cases) {
    if ((c.item_nobodys || c.up_nobodys) && !root()) continue;  // only root gives files away
    // The mode given at creation is a placeholder. The umask would strip group and other write
    // bits from it, so the chmod calls below set the exact bits, the sticky one included.
    if (c.kind == TrustedKind::folder)
      ASSERT_EQ(mkdir(item_.c_str(), 0700), 0) << c.what;
    else
      std::ofstream(item_) << "x";
    ASSERT_EQ(chmod(item_.c_str(), c.item_mode), 0) << c.what;
    ASSERT_EQ(chmod(up_.c_str(), c.up_mode), 0) << c.what;
    if (c.item_nobodys) {
      ASSERT_EQ(chown(item_.c_str(), kNobody, kNobody), 0);
    }
    if (c.up_nobodys) {
      ASSERT_EQ(chown(up_.c_str(), kNobody, kNobody), 0);
    }
    // The flag is set on a copy, so one case's sticky_itself does not carry over to the next.
    TrustRule rule = rule_;
    rule.sticky_itself = c.sticky_itself;
    std::string why;
    const bool trusted = trusted_path(item_, c.kind, rule, &why);
    EXPECT_EQ(trusted, c.reason == nullptr) << c.what << ": " << why;
    if (c.reason) {
      EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
    }
    // The folder goes back to the test's own user and to 0755, as a later case sets its mode but
    // not its owner and would otherwise inherit the stranger. The item must go too, or the next
    // mkdir would fail because the name is taken.
    ASSERT_EQ(chown(up_.c_str(), geteuid(), getegid()), 0);
    ASSERT_EQ(chmod(up_.c_str(), 0755), 0);
    std::error_code ec;
    std::filesystem::remove(item_, ec);
  }
}

// The folders above the item stay root's while the item is the stranger's, so the first check
// passes only if both owners are accepted along one path. With the further owner moved to a
// different id the same tree is refused, which shows that the owner is compared and not merely
// that one was named.
TEST_F(TrustedPathTest, AFurtherOwnerIsTrustedBesideRootAndNoOneElse) {
  if (!root()) GTEST_SKIP() << "only root gives files away";
  ASSERT_EQ(mkdir(item_.c_str(), 0755), 0);
  ASSERT_EQ(chown(item_.c_str(), kNobody, kNobody), 0);
  std::string why;
  TrustRule rule;
  rule.also = kNobody;
  EXPECT_TRUE(trusted_path(item_, TrustedKind::folder, rule, &why)) << why;
  rule.also = kNobody - 1;
  EXPECT_FALSE(trusted_path(item_, TrustedKind::folder, rule, &why));
  EXPECT_NE(why.find("item is owned by another user"), std::string::npos) << why;
}

// The links point to entries of the right kind with acceptable modes, so the link itself is the
// only thing left to refuse. In up-link/item the last part is a real folder, and the refusal names
// the link in the middle of the path.
TEST_F(TrustedPathTest, WhatIsNotTheKindAskedForOrALinkIsRefused) {
  ASSERT_EQ(mkdir(item_.c_str(), 0755), 0);
  const std::string file = up_ + "/file";
  std::ofstream(file) << "x";
  ASSERT_EQ(symlink(item_.c_str(), (up_ + "/folder-link").c_str()), 0);
  ASSERT_EQ(symlink(file.c_str(), (up_ + "/file-link").c_str()), 0);
  ASSERT_EQ(symlink(up_.c_str(), (dir_.path().string() + "/up-link").c_str()), 0);
  const struct {
    std::string path;
    TrustedKind kind;
    const char* reason;
  } cases[] = {
      {item_, TrustedKind::file, "item is not a plain file"},
      {file, TrustedKind::folder, "file is not a folder"},
      {up_ + "/folder-link", TrustedKind::folder, "folder-link is not a folder: it is a link"},
      {up_ + "/file-link", TrustedKind::file, "file-link is not a plain file: it is a link"},
      {dir_.path().string() + "/up-link/item", TrustedKind::folder, "up-link is not a folder: it is a link"},
      {up_ + "/missing", TrustedKind::folder, "cannot inspect"},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_FALSE(trusted_path(c.path, c.kind, rule_, &why)) << c.path;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.path << ": " << why;
  }
}

// This covers the optional last argument, which receives the full path of the offending entry.
// With both modes at 0777 the item is reported and not its parent, so the walk starts at the path
// itself and goes upward.
TEST_F(TrustedPathTest, TheEntryThatFailsIsNamed) {
  ASSERT_EQ(mkdir(item_.c_str(), 0755), 0);
  const struct {
    const char* what;
    mode_t item_mode;
    mode_t up_mode;
    std::string failed;  // empty when the path passes
  } cases[] = {
      {"nothing wrong", 0755, 0755, ""},
      {"the path itself", 0777, 0755, item_},
      {"a folder above it", 0755, 0777, up_},
      {"both: the path itself is looked at first", 0777, 0777, item_},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(chmod(item_.c_str(), c.item_mode), 0);
    ASSERT_EQ(chmod(up_.c_str(), c.up_mode), 0);
    // The stale text proves that the argument is written on success as well: a path that passes
    // must leave it empty.
    std::string why, failed = "stale";
    EXPECT_EQ(trusted_path(item_, TrustedKind::folder, rule_, &why, &failed), c.failed.empty()) << c.what;
    EXPECT_EQ(failed, c.failed) << c.what << ": " << why;
  }
  ASSERT_EQ(chmod(up_.c_str(), 0755), 0);
}

// No tree is needed, because the refusals concern the text of the path. /usr/../tmp is turned down
// for its form wherever it would lead, and a trailing slash is allowed only when the path is /
// alone.
TEST(TrustedPath, OnlyAPlainAbsolutePathIsLookedAt) {
  const struct {
    const char* path;
    bool plain;
  } cases[] = {
      {"/", true},          {"/usr/lib/acs", true}, {"", false},          {"usr/lib", false},
      {"/usr/../tmp", false}, {"/usr/./lib", false}, {"/usr//lib", false}, {"/usr/lib/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plain_absolute_path(c.path), c.plain) << c.path;
    std::string why;
    if (!c.plain) {
      EXPECT_FALSE(trusted_path(c.path, TrustedKind::folder, TrustRule{}, &why)) << c.path;
      EXPECT_NE(why.find("is not a plain absolute path"), std::string::npos) << c.path << ": " << why;
    }
  }
  // / itself: root's on every machine, and writable by nobody else.
  std::string why;
  EXPECT_TRUE(trusted_path("/", TrustedKind::folder, TrustRule{}, &why)) << why;
}

}  // namespace
