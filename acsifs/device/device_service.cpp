#include "acsifs/device/device_service.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace devhost {

std::unique_ptr<DeviceService> DeviceService::start(const ServiceOptions& options, std::string* error) {
  ServerConfig server;
  server.socket_path = options.socket_path;
  server.drive_letter = options.drive_letter;
  if (!options.group.empty()) {
    server.group = resolve_group(options.group, error);
    if (!server.group) return nullptr;
  }
  char resolved[PATH_MAX];
  if (!realpath(options.mount_point.c_str(), resolved)) {
    if (error) *error = "mount point " + options.mount_point + ": " + std::strerror(errno);
    return nullptr;
  }
  server.mount_point = resolved;
  struct stat st {};
  if (stat(options.module_folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (error) *error = "no module folder " + options.module_folder;
    return nullptr;
  }
  if (!realpath(options.module_folder.c_str(), resolved)) {
    if (error) *error = "module folder " + options.module_folder + ": " + std::strerror(errno);
    return nullptr;
  }
  ModuleConfig modules;
  modules.folder = resolved;
  modules.state_narrowed = options.drop_kernel_pages;

  std::unique_ptr<DeviceService> service(new DeviceService);
  service->devices_ = std::make_unique<ModuleDevices>(modules);
  if (options.start_locked) {
    std::string why;
    if (!service->devices_->start_locked(modules.modules.front().file_name, options.program,
                                         options.drive_letter, &why)) {
      if (error) *error = "cannot lock the drive at start: " + why;
      return nullptr;
    }
  }
  service->server_ = std::make_unique<DeviceServer>(server, *service->devices_);
  if (!service->server_->start(error)) return nullptr;
  return service;
}

DeviceService::~DeviceService() {
  // Connections first (they close their handles), then the modules.
  server_.reset();
  devices_.reset();
}

}  // namespace devhost
