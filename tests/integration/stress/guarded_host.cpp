/*
 * Gives each stress test a real drive whose host process can be started, stopped or killed in
 * mid-test. SetUp creates the drive and copies its paths, the test starts the host and may then
 * open the driver, and TearDown undoes these in reverse. Control calls share the handle in
 * driver_, while the backing helpers reach files directly, not through the mount.
 */
#include "guarded_host.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "common/ctl_codes.h"

namespace stress {

void GuardedHost::SetUp() {
  const std::string why = acs::test::GuardedDrive::skip_reason();
  if (!why.empty()) GTEST_SKIP() << why;
  drive_ = std::make_unique<acs::test::GuardedDrive>(acs::test::DriveOptions("acs-stress"));
  dir_ = drive_->dir();
  backing_ = drive_->backing();
  mount_ = drive_->mount();
}

void GuardedHost::TearDown() {
  if (driver_ != win32::INVALID_HANDLE_VALUE) {
    // Leave the drive open, so that the last close unloads the driver.
    send(acs::GUARD_OPEN_ALL);
    drive_->close_driver(driver_);
    driver_ = win32::INVALID_HANDLE_VALUE;
  }
  // Null when SetUp skipped the test, as TearDown still runs then.
  if (drive_) stop_host();
  drive_.reset();
}

void GuardedHost::start_host() {
  // Served open, without the driver, until a test opens it: each sets the state it measures.
  const std::string why = drive_->start_host(acs::test::HostOptions().served_open());
  if (!why.empty()) FAIL() << why;
}

void GuardedHost::stop_host() {
  // Taken before the stop, so that the exit status is judged only if there was a host to end.
  const bool was_running = drive_->host() > 0;
  const int status = drive_->stop_host();
  if (was_running) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "acsifs ended with status " << status;
  }
}

void GuardedHost::kill_host() {
  ASSERT_GT(drive_->host(), 0);
  drive_->kill_host();
}

void GuardedHost::open_driver() {
  driver_ = drive_->open_driver();
  // A failure here leaves only this function, before any control call is sent; the calling test
  // goes on.
  ASSERT_NE(driver_, win32::INVALID_HANDLE_VALUE) << "error " << win32::GetLastError();
  ASSERT_EQ(send(acs::GUARD_SET_DRIVE, "A"), 0u);
}

std::uint32_t GuardedHost::send(std::uint32_t code, std::string_view input, bool with_zero) {
  return acs::test::GuardedDrive::send(driver_, code, input, with_zero);
}

void GuardedHost::write_backing(const std::string& rel, const std::string& text) {
  fs::create_directories((backing_ / rel).parent_path());
  std::ofstream(backing_ / rel, std::ios::binary) << text;
}

// A file that cannot be opened gives an empty string, just like an empty file.
std::string GuardedHost::read_backing(const std::string& rel) const {
  std::ifstream in(backing_ / rel, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "error " + std::to_string(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      // Bytes read before the failure are dropped, so a partial file is not returned as content.
      return "error " + std::to_string(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace stress
