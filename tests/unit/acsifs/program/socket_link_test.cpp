// Where acsifs serves its device socket when the path is a link: the package's own link, root's
// and into a folder only root may change, is followed (its folder made again when it went with
// the service); every other link is refused with the reason, and nothing is made for it.
#include "acsifs/program/socket_link.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr const char* kOthers = "is writable by group or others";

class SocketLinkTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "links and folders of root's and of others need root";
    char name[] = "/tmp/acs_socket_link.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    // The link's folder (as /run) and the runtime folder it leads into (as /run/acsifs).
    run_ = dir_ + "/run";
    runtime_ = run_ + "/acsifs";
    ASSERT_EQ(mkdir(run_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(runtime_.c_str(), 0755), 0);
    link_ = run_ + "/acsifs.sock";
    target_ = runtime_ + "/acsifs.sock";
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void make_link(const std::string& to) { ASSERT_EQ(symlink(to.c_str(), link_.c_str()), 0) << to; }

  std::string dir_, run_, runtime_, link_, target_;
};

TEST_F(SocketLinkTest, APathThatIsNoLinkIsServedAsItIs) {
  std::string served, error;
  ASSERT_TRUE(acsifs::socket_behind_link(link_, served, error)) << error;
  EXPECT_EQ(served, link_);
  std::ofstream(link_) << "a file, which the socket's own checks refuse later\n";
  ASSERT_TRUE(acsifs::socket_behind_link(link_, served, error)) << error;
  EXPECT_EQ(served, link_);
}

TEST_F(SocketLinkTest, ThePackagesLinkLeadsToWhereTheSocketIsServed) {
  struct Case {
    const char* what;
    std::function<std::string(SocketLinkTest&)> prepare;  // answers the link's target
  } cases[] = {
      {"into the runtime folder", [](SocketLinkTest& t) { return t.target_; }},
      {"from a sticky folder",
       [](SocketLinkTest& t) {
         chmod(t.run_.c_str(), 01777);
         return t.target_;
       }},
      {"into a folder below a sticky one",
       [](SocketLinkTest& t) {
         const std::string sticky = t.dir_ + "/sticky";
         mkdir(sticky.c_str(), 0755);
         chmod(sticky.c_str(), 01777);
         mkdir((sticky + "/acsifs").c_str(), 0755);
         return sticky + "/acsifs/acsifs.sock";
       }},
      {"to a stale socket file's place",
       [](SocketLinkTest& t) {
         std::ofstream(t.target_) << "";
         return t.target_;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = c.prepare(*this);
    make_link(target);
    std::string served, error;
    EXPECT_TRUE(acsifs::socket_behind_link(link_, served, error)) << error;
    EXPECT_EQ(served, target);
    fs::remove(link_);
    fs::remove(target_);
    fs::remove_all(dir_ + "/sticky");
    chmod(run_.c_str(), 0755);
  }
}

TEST_F(SocketLinkTest, ARuntimeFolderThatWentWithTheServiceIsMadeAgainRootsAnd0755) {
  ASSERT_EQ(rmdir(runtime_.c_str()), 0);
  make_link(target_);
  const mode_t old_mask = umask(077);  // the folder's mode is the rule's, not the caller's mask
  std::string served, error;
  const bool ok = acsifs::socket_behind_link(link_, served, error);
  umask(old_mask);
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(served, target_);
  struct stat st {};
  ASSERT_EQ(lstat(runtime_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(SocketLinkTest, AnyOtherLinkIsRefusedWithItsReasonAndNothingIsMade) {
  struct Case {
    const char* what;
    std::function<std::string(SocketLinkTest&)> prepare;  // answers the link's target
    const char* reason;
  } cases[] = {
      {"a link of another user's",
       [](SocketLinkTest& t) {
         symlink(t.target_.c_str(), t.link_.c_str());
         lchown(t.link_.c_str(), 65534, 65534);
         return std::string();
       },
       "the link is not root's"},
      {"a link in a folder others may change",
       [](SocketLinkTest& t) {
         chmod(t.run_.c_str(), 0777);
         return t.target_;
       },
       kOthers},
      {"a relative target", [](SocketLinkTest&) { return std::string("acsifs/acsifs.sock"); },
       "plain absolute path"},
      {"a target that climbs", [](SocketLinkTest& t) { return t.runtime_ + "/../acsifs/acsifs.sock"; },
       "plain absolute path"},
      {"a target folder others may change",
       [](SocketLinkTest& t) {
         chmod(t.runtime_.c_str(), 0777);
         return t.target_;
       },
       kOthers},
      {"a sticky target folder",
       [](SocketLinkTest& t) {
         chmod(t.runtime_.c_str(), 01777);
         return t.target_;
       },
       kOthers},
      {"a target folder of another user's",
       [](SocketLinkTest& t) {
         chown(t.runtime_.c_str(), 65534, 65534);
         return t.target_;
       },
       "is not root's"},
      {"a folder above the target that others may change",
       [](SocketLinkTest& t) {
         const std::string open = t.dir_ + "/open";
         mkdir(open.c_str(), 0777);
         chmod(open.c_str(), 0777);
         mkdir((open + "/acsifs").c_str(), 0755);
         return open + "/acsifs/acsifs.sock";
       },
       kOthers},
      {"a missing target folder below a folder others may change",
       [](SocketLinkTest& t) {
         const std::string open = t.dir_ + "/open";
         mkdir(open.c_str(), 0777);
         chmod(open.c_str(), 0777);
         return open + "/acsifs/acsifs.sock";
       },
       kOthers},
      {"a target folder that is a link",
       [](SocketLinkTest& t) {
         symlink(t.runtime_.c_str(), (t.dir_ + "/elsewhere").c_str());
         return t.dir_ + "/elsewhere/acsifs.sock";
       },
       "is not a folder"},
      {"a target that is another link",
       [](SocketLinkTest& t) {
         symlink("/tmp/somewhere.sock", t.target_.c_str());
         return t.target_;
       },
       "leads to another link"},
      {"a target whose folders are missing",
       [](SocketLinkTest& t) { return t.dir_ + "/gone/acsifs/acsifs.sock"; }, "cannot inspect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = c.prepare(*this);
    if (!target.empty()) make_link(target);
    std::string served, error;
    EXPECT_FALSE(acsifs::socket_behind_link(link_, served, error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_NE(error.find("--socket"), std::string::npos) << "the mend: " << error;
    EXPECT_EQ(fs::exists(dir_ + "/open/acsifs"), std::string(c.what) == "a folder above the target that others may change")
        << "a folder was made for a refused link";
    EXPECT_FALSE(fs::exists(dir_ + "/gone"));
    // Back to the package's layout for the next case.
    fs::remove_all(dir_ + "/open");
    fs::remove(dir_ + "/elsewhere");
    fs::remove(link_);
    fs::remove(target_);
    chmod(run_.c_str(), 0755);
    chmod(runtime_.c_str(), 0755);
    chown(runtime_.c_str(), 0, 0);
  }
}

}  // namespace
