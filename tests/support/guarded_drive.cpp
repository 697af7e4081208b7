#include "tests/support/guarded_drive.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "platform/posix/mount_table.h"
#include "platform/win32/drives.h"
#include "tests/support/host_child.h"

namespace acs::test {

namespace fs = std::filesystem;

std::string GuardedDrive::skip_reason() {
  if (geteuid() != 0) return "needs root to mount with FUSE";
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "needs /dev/fuse";
  return "";
}

GuardedDrive::GuardedDrive(const DriveOptions& options) : log_name_(options.log_name) {
  for (;;) {
    folder_ = std::make_unique<testing_support::TempDir>(testing_support::TempDir::Enter::no, options.prefix);
    const std::string path = folder_->path().string();
    bool shunned = false;
    for (const auto& word : options.shunned_words) shunned = shunned || path.find(word) != std::string::npos;
    if (!shunned) break;
  }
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

GuardedDrive::~GuardedDrive() {
  // The handles go before the host does, so that the last close unloads the driver.
  for (win32::HANDLE h : handles_) win32::CloseHandle(h);
  handles_.clear();
  stop_host();
  unsetenv("ACS_DEVICE_SOCKET");
  win32::forget_drive_mappings();
  // Never walk into something still mounted: the folder stays then.
  if (mounted()) folder_->keep();
}

bool GuardedDrive::mounted() const { return !mount_.empty() && posix::mount_at(mount_.string()).has_value(); }

std::string GuardedDrive::start_host(const HostOptions& options) {
  if (host_ > 0) return "acsifs is running already, pid " + std::to_string(host_);
  std::vector<std::string> extra;
  if (options.open) extra.push_back("--open");
  extra.insert(extra.end(), options.extra.begin(), options.extra.end());
  const std::string modules = options.modules.empty() ? std::string(ACSENTRY_FOLDER) : options.modules;
  host_ = start_acsifs(ACSIFS, socket_, modules, backing_, mount_, log(), options.ends_with_caller, extra);
  if (host_ < 0) return "acsifs could not be started";
  return wait_until_up(host_, [&] {
    struct stat st {};
    return mounted() && stat(mount_.c_str(), &st) == 0 && access(socket_.c_str(), F_OK) == 0;
  });
}

int GuardedDrive::stop_host() {
  int status = -1;
  if (host_ > 0) {
    status = end_child(host_);
    host_ = -1;
  }
  // A host that was killed, or that ended without unmounting, leaves its mount behind.
  if (mounted() && umount2(mount_.c_str(), 0) != 0) umount2(mount_.c_str(), MNT_DETACH);
  return status;
}

void GuardedDrive::kill_host() {
  if (host_ <= 0) return;
  kill(host_, SIGKILL);
  waitpid(host_, nullptr, 0);
  host_ = -1;
}

win32::HANDLE GuardedDrive::open_driver() {
  const win32::HANDLE h =
      win32::CreateFile("\\\\.\\acsentry.vxd", 0, 0, nullptr, 0, win32::FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h != win32::INVALID_HANDLE_VALUE) handles_.push_back(h);
  return h;
}

bool GuardedDrive::close_driver(win32::HANDLE handle) {
  std::erase(handles_, handle);
  return win32::CloseHandle(handle);
}

std::uint32_t GuardedDrive::send(win32::HANDLE handle, std::uint32_t code, std::string_view input,
                                 bool with_zero) {
  std::vector<std::uint8_t> in(input.begin(), input.end());
  if (with_zero) in.push_back(0);
  win32::DWORD returned = 0;
  const bool ok = win32::DeviceIoControl(handle, code, in.data(), static_cast<win32::DWORD>(in.size()),
                                         nullptr, 0, &returned, nullptr);
  return ok ? 0 : win32::GetLastError();
}

}  // namespace acs::test
