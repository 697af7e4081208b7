#include "guarded_host.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "common/ctl_codes.h"
#include "platform/win32/drives.h"
#include "tests/support/host_child.h"

namespace stress {

using namespace std::chrono_literals;

void GuardedHost::SetUp() {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount with FUSE";
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/fuse";
  folder_ = std::make_unique<testing_support::TempDir>(testing_support::TempDir::Enter::no, "acs-stress");
  dir_ = folder_->path();
  chmod(dir_.c_str(), 0755);
  backing_ = dir_ / "backing";
  mount_ = dir_ / "A";
  socket_ = (dir_ / "device.sock").string();
  fs::create_directories(backing_);
  chmod(backing_.c_str(), 0700);
  fs::create_directories(mount_);
  setenv("ACS_DEVICE_SOCKET", socket_.c_str(), 1);
}

void GuardedHost::TearDown() {
  if (driver_ != win32::INVALID_HANDLE_VALUE) {
    // Leave the drive open, so that the last close unloads the driver.
    send(acs::GUARD_OPEN_ALL);
    win32::CloseHandle(driver_);
    driver_ = win32::INVALID_HANDLE_VALUE;
  }
  stop_host();
  unsetenv("ACS_DEVICE_SOCKET");
  win32::forget_drive_mappings();
  if (!mounted()) folder_.reset();
}

bool GuardedHost::mounted() const {
  struct stat a {
  }, b{};
  if (stat(mount_.c_str(), &a) != 0) return errno == ENOTCONN;  // a dead host's mount
  return stat(dir_.c_str(), &b) == 0 && a.st_dev != b.st_dev;
}

void GuardedHost::start_host() {
  // Served open, without the driver, until a test opens it: each sets the state it measures.
  host_ = acs::test::start_acsifs(ACSIFS, socket_, ACSENTRY_FOLDER, backing_, mount_, dir_ / "host.log", false,
                                  {"--open"});
  struct stat st {};
  const std::string why = acs::test::wait_until_up(host_, [&] {
    return mounted() && stat(mount_.c_str(), &st) == 0 && access(socket_.c_str(), F_OK) == 0;
  });
  if (!why.empty()) FAIL() << why;
}

void GuardedHost::stop_host() {
  if (host_ > 0) {
    const int status = acs::test::end_child(host_);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "acsifs ended with status " << status;
    host_ = -1;
  }
  if (!mount_.empty() && mounted()) umount2(mount_.c_str(), MNT_DETACH);
}

void GuardedHost::kill_host() {
  ASSERT_GT(host_, 0);
  kill(host_, SIGKILL);
  waitpid(host_, nullptr, 0);
  host_ = -1;
}

void GuardedHost::open_driver() {
  driver_ =
      win32::CreateFile("\\\\.\\acsentry.vxd", 0, 0, nullptr, 0, win32::FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(driver_, win32::INVALID_HANDLE_VALUE) << "error " << win32::GetLastError();
  ASSERT_EQ(send(acs::GUARD_SET_DRIVE, "A"), 0u);
}

std::uint32_t GuardedHost::send(std::uint32_t code, std::string_view input, bool with_zero) {
  std::vector<std::uint8_t> in(input.begin(), input.end());
  if (with_zero) in.push_back(0);
  win32::DWORD returned = 0;
  bool ok = win32::DeviceIoControl(driver_, code, in.data(), static_cast<win32::DWORD>(in.size()), nullptr, 0,
                                   &returned, nullptr);
  return ok ? 0 : win32::GetLastError();
}

void GuardedHost::write_backing(const std::string& rel, const std::string& text) {
  fs::create_directories((backing_ / rel).parent_path());
  std::ofstream(backing_ / rel, std::ios::binary) << text;
}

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
      int e = errno;
      ::close(fd);
      return "error " + std::to_string(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace stress
