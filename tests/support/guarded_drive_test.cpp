// The guarded drive the driver, stress, road and desk tests stand on: it serves what it is asked to,
// says why when the host does not come up, and its end leaves no host, no mount and no folder
// behind, even after a host was killed. Needs root and /dev/fuse.
#include "tests/support/guarded_drive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/posix/mount_table.h"
#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;
using acs::test::GuardedDrive;
using acs::test::HostOptions;
using testing_support::write_file;

class GuardedDriveFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = GuardedDrive::skip_reason();
    if (!why.empty()) GTEST_SKIP() << why;
    drive_ = std::make_unique<GuardedDrive>(acs::test::DriveOptions("acs-fixture"));
    write_file(drive_->backing() / "PUBLIC.TXT", "for everybody\n");
  }

  // Ends the drive; what it leaves is checked by the caller.
  void end() { drive_.reset(); }

  // An open of a file of the drive by this test (no driver handle, not named acsdesk): 0 or errno.
  int open_error(const std::string& rel) const {
    const int fd = ::open((drive_->mount() / rel).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  }

  std::unique_ptr<GuardedDrive> drive_;
};

// What a program without the driver's handle meets, by the way the host was started.
TEST_F(GuardedDriveFixture, ServesOpenOrGuardedAsAsked) {
  const struct Case {
    const char* what;
    HostOptions options;
    int error;  // of an open of a file on the drive
  } cases[] = {
      {"served open, without the driver", HostOptions().served_open(), 0},
      {"guarded: the driver loaded, the drive locked", HostOptions(), EACCES},
  };
  for (const Case& c : cases) {
    const std::string up = drive_->start_host(c.options);
    ASSERT_EQ(up, "") << c.what;
    EXPECT_TRUE(drive_->mounted()) << c.what;
    EXPECT_TRUE(fs::exists(drive_->socket())) << c.what;
    EXPECT_EQ(open_error("PUBLIC.TXT"), c.error) << c.what;
    const int status = drive_->stop_host();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << ": status " << status;
    EXPECT_FALSE(drive_->mounted()) << c.what;
  }
}

// Its end takes everything down: the host ended and reaped, the mount gone, the folder removed.
TEST_F(GuardedDriveFixture, ItsEndLeavesNoHostNoMountAndNoFolder) {
  ASSERT_EQ(drive_->start_host(HostOptions().served_open()), "");
  const pid_t host = drive_->host();
  const fs::path dir = drive_->dir();
  const std::string mount = drive_->mount().string();
  ASSERT_GT(host, 0);
  ASSERT_NE(drive_->open_driver(), win32::INVALID_HANDLE_VALUE);  // a handle still held at the end
  end();
  EXPECT_EQ(kill(host, 0), -1) << "acsifs " << host << " is still there";
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(acs::posix::mount_at(mount).has_value());
  EXPECT_FALSE(fs::exists(dir));
}

// A killed host leaves a dead mount (calls fail with ENOTCONN); the end takes that down too.
TEST_F(GuardedDriveFixture, AKilledHostsDeadMountIsTakenDownAtTheEnd) {
  ASSERT_EQ(drive_->start_host(HostOptions().served_open()), "");
  drive_->kill_host();
  EXPECT_EQ(drive_->host(), -1);
  EXPECT_TRUE(drive_->mounted());
  EXPECT_EQ(open_error("PUBLIC.TXT"), ENOTCONN);
  const fs::path dir = drive_->dir();
  const std::string mount = drive_->mount().string();
  end();
  EXPECT_FALSE(acs::posix::mount_at(mount).has_value());
  EXPECT_FALSE(fs::exists(dir));
}

// A host that refuses to start is reported with its status, reaped, and nothing is mounted.
TEST_F(GuardedDriveFixture, AHostThatEndsAtStartIsReported) {
  const std::string up =
      drive_->start_host(HostOptions().from_modules((drive_->dir() / "no-such-folder").string()));
  EXPECT_NE(up.find("acsifs ended at start"), std::string::npos) << up;
  EXPECT_EQ(drive_->host(), -1);
  EXPECT_FALSE(drive_->mounted());
  // The drive can still be served afterwards.
  EXPECT_EQ(drive_->start_host(HostOptions().served_open()), "");
  EXPECT_EQ(open_error("PUBLIC.TXT"), 0);
}

}  // namespace
