// The device host as acsifs runs it beside its drive: the driver modules of a module folder behind
// the control socket. One call starts it (with the driver loaded and the drive locked, unless told
// otherwise); destroying it ends every connection, closes every handle, unloads the driver and
// removes the socket.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "acsifs/device/device_host.h"
#include "acsifs/device/device_modules.h"

namespace devhost {

struct ServiceOptions {
  std::string socket_path;    // e.g. /run/acsifs.sock, where clients look by default
  std::string group;          // name or number of the group whose members may connect; empty: none
  std::string module_folder;  // where acsentry.vxd is loaded from
  char drive_letter = 'A';
  std::string mount_point;  // answered to drive queries; made absolute here
  // Makes the kernel drop what it holds of the drive's files (the front end's drop_kernel_pages),
  // called before a guard code that may narrow what passes is answered.
  std::function<void()> drop_kernel_pages;
  // Loads the driver and locks the drive before the socket takes its first peer, with the
  // program name acsdesk sends and the drive letter set as its start-up sets them; off for a
  // host served without acsdesk, whose drive starts open with no driver loaded.
  bool start_locked = true;
  std::string program = "acsdesk";
};

class DeviceService {
 public:
  // Starts serving; nullptr with the reason in *error.
  static std::unique_ptr<DeviceService> start(const ServiceOptions& options, std::string* error);
  ~DeviceService();

 private:
  DeviceService() = default;
  std::unique_ptr<ModuleDevices> devices_;
  std::unique_ptr<DeviceServer> server_;
};

}  // namespace devhost
