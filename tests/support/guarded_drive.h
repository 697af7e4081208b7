// One guarded drive A: for a test: a fresh folder holding the backing folder, the mount point and the
// device socket, acsifs run as its own program on them (started in the foreground, waited for by its
// READY=1, ended with SIGTERM), and the driver's control handles the test opened. Whatever happens,
// the object's end closes the handles, ends the host, takes the mount down and removes the folder
// (left in place only when its mount could not be taken down, so nothing is walked into). Needs
// root and /dev/fuse (skip_reason says so).
//
// The driver, stress, road and desk tests build their fixtures on it; it links acs_win32 and
// acs_posix and knows where acsifs and the guard driver's module were built.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/win32/device.h"
#include "tests/support/temp_dir.h"

namespace acs::test {

struct DriveOptions {
  explicit DriveOptions(std::string name = "acs-drive") : prefix(std::move(name)) {}
  std::string prefix;  // the folder's name: PREFIX-XXXXXX in the temporary folder
  // Words the folder's path must not hold (acsdesk hides every folder around its working folder
  // whose path holds keys, stats or users): a name that holds one is drawn again.
  std::vector<std::string> shunned_words;
  std::string log_name = "host.log";  // in the folder; every host started appends to it
};

struct HostOptions {
  // Served open (acsifs's --open), without the driver until a program opens its device path; by
  // default the host loads the driver and locks the drive before it answers anything, as a host
  // served for acsdesk does.
  bool open = false;
  std::string modules;             // the module folder; empty: the build's, with the real acsentry.vxd
  std::vector<std::string> extra;  // further options of acsifs (such as --allow-other)
  bool ends_with_caller = false;   // the host gets SIGTERM when the starting thread ends

  // The same, changed in one point.
  HostOptions served_open() const { return with_field(&HostOptions::open, true); }
  HostOptions from_modules(std::string folder) const {
    return with_field(&HostOptions::modules, std::move(folder));
  }
  HostOptions with(std::vector<std::string> options) const {
    return with_field(&HostOptions::extra, std::move(options));
  }
  HostOptions ending_with_caller() const { return with_field(&HostOptions::ends_with_caller, true); }

 private:
  template <class T>
  HostOptions with_field(T HostOptions::*field, T value) const {
    HostOptions changed = *this;
    changed.*field = std::move(value);
    return changed;
  }
};

class GuardedDrive {
 public:
  // Why a guarded drive cannot be served here, or empty when it can.
  static std::string skip_reason();

  // Makes the folder (mode 0755), the backing folder in it (0700) and the mount point, and points
  // this process's device channel (ACS_DEVICE_SOCKET) at the drive's socket. Throws when the folder
  // cannot be made.
  explicit GuardedDrive(const DriveOptions& options = DriveOptions());
  ~GuardedDrive();
  GuardedDrive(const GuardedDrive&) = delete;
  GuardedDrive& operator=(const GuardedDrive&) = delete;

  // Starts acsifs and waits until it says READY=1 with the drive mounted and its socket there.
  // Empty when it serves; otherwise why not (a host that ended at start is reaped).
  std::string start_host(const HostOptions& options = {});
  // Ends the host (SIGTERM, SIGKILL after a minute) and takes the mount down. Answers the host's
  // wait status, or -1 when no host was running.
  int stop_host();
  // Kills the host with SIGKILL and reaps it; its dead mount stays until stop_host or the end.
  void kill_host();
  // Something is mounted at the mount point (a dead host's mount too).
  bool mounted() const;
  pid_t host() const { return host_; }

  // A control handle of the driver (INVALID_HANDLE_VALUE, with the error in GetLastError, when it
  // could not be opened), kept until close_driver or the end.
  win32::HANDLE open_driver();
  // Closes a handle open_driver gave; false when the close failed.
  bool close_driver(win32::HANDLE handle);
  // One control call: 0, or the error code.
  static std::uint32_t send(win32::HANDLE handle, std::uint32_t code, std::string_view input = {},
                            bool with_zero = false);

  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& backing() const { return backing_; }
  const std::filesystem::path& mount() const { return mount_; }
  const std::string& socket() const { return socket_; }
  std::filesystem::path log() const { return dir_ / log_name_; }

 private:
  std::unique_ptr<testing_support::TempDir> folder_;
  std::filesystem::path dir_, backing_, mount_;
  std::string socket_, log_name_;
  pid_t host_ = -1;
  std::vector<win32::HANDLE> handles_;
};

}  // namespace acs::test
