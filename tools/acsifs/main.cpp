// acsifs: the host of drive A:. It mounts the drive from its backing folder with FUSE and runs every
// file call on it through the IFS hook chain, where a loaded guard driver decides it.
#include <cerrno>
#include <cstdio>
#include <string>

#include "fuse_front.h"
#include "options.h"
#include "platform/ifs/device_service.h"

int main(int argc, char** argv) {
  acsifs::Options opt;
  std::string error;
  if (!acsifs::parse_options(argc, argv, opt, error)) {
    std::fprintf(stderr, "acsifs: %s\n%s", error.c_str(), acsifs::usage(argv[0]).c_str());
    return 2;
  }
  if (opt.help) {
    std::fputs(acsifs::usage(argv[0]).c_str(), stdout);
    return 0;
  }

  acs::ifs::FuseFront front;
  if (int e = front.start(opt.front, error)) {
    std::fprintf(stderr, "acsifs: %s\n", error.c_str());
    return e == EINVAL || e == EPERM || e == ENOTDIR ? 2 : 1;
  }
  // Leave the terminal before any other thread starts.
  if (front.daemonize(opt.foreground) != 0) {
    std::fprintf(stderr, "acsifs: cannot become a daemon\n");
    return 1;
  }
  if (!front.handle_signals()) {
    std::fprintf(stderr, "acsifs: cannot handle signals\n");
    return 1;
  }

  // Services that run beside the drive start here, after the mount and in the daemon.
  std::unique_ptr<devhost::DeviceService> device;
  if (!opt.device_socket.empty()) {
    devhost::ServiceOptions d{opt.device_socket, opt.device_group, opt.module_folder, opt.front.drive_letter,
                              opt.front.mountpoint};
    device = devhost::DeviceService::start(d, &error);
    if (!device) {
      std::fprintf(stderr, "acsifs: device channel: %s\n", error.c_str());
      return 1;
    }
  }

  int r = front.run();
  device.reset();  // closes every handle, which unloads the driver
  return r == 0 ? 0 : 1;
}
