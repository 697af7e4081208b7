// acsifs-removable: makes a plugged-in USB stick drive A:, guarded, and takes it down again.
//
//   acsifs-removable [--config FILE] match
//     run by udev (IMPORT{program}) for a removable USB partition with a FAT, exFAT or NTFS file
//     system: prints ACS_GUARD=1 when the settings guard this stick. A settings file that cannot
//     be read claims the stick all the same, so that a broken file never hands a stick to the
//     desktop's auto-mounter; the service then refuses it with the reason.
//   acsifs-removable [--config FILE] serve DEVICE
//     the command of acsifs-removable@DEVICE.service: mounts /dev/DEVICE privately under
//     /run/acs/backing/DEVICE (0700, root's) with nosuid,nodev,noexec, with the kernel's file
//     system where the kernel has one and a FUSE one otherwise, runs acsifs on it at the drive's
//     mount point with the device socket, and waits. SIGTERM (systemctl stop, or the device gone,
//     which stops the unit) ends it: acsifs unmounts the drive (cutting its connection if it does
//     not end in time, so a program holding a file gets an error, never a hang), then the private
//     mount is unmounted and its folder removed. It never checks or formats the stick.
//
// One stick at a time is drive A:: a second is left unmounted, and the journal says why.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "acsifs/journal/host_log.h"
#include "removable_config.h"
#include "removable_serve.h"
#include "tools/command_line.h"

namespace {

using acs::ifs::log_line;
using acs::ifs::LogLevel;
namespace rm = acs::removable;

#ifndef ACS_DEFAULT_CONFIG
#define ACS_DEFAULT_CONFIG "/etc/acs/acsifs.conf"
#endif

constexpr char kProgram[] = "acsifs-removable";

void usage(FILE* out) {
  std::fputs(
      "Usage: acsifs-removable [--config FILE] match\n"
      "       acsifs-removable [--config FILE] serve DEVICE\n"
      "Serves a plugged-in USB stick as the guarded drive A: (see acsifs(8)).\n"
      "\n"
      "Commands:\n"
      "  match           for udev: prints ACS_GUARD=1 when the settings guard the\n"
      "                  stick that the device properties in the environment describe\n"
      "  serve DEVICE    for acsifs-removable@DEVICE.service: mounts /dev/DEVICE\n"
      "                  privately under /run/acs/backing/DEVICE, serves it as drive\n"
      "                  A: with acsifs until SIGTERM, then unmounts both and removes\n"
      "                  the folder\n"
      "\n"
      "Options:\n"
      "  --config FILE   the settings (default " ACS_DEFAULT_CONFIG ")\n"
      "  -h, --help      this text\n"
      "  -V, --version   the version\n",
      out);
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::optional<std::string> read_line_file(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return std::nullopt;
  char buf[512];
  std::string s;
  if (std::fgets(buf, sizeof buf, f) != nullptr) s = buf;
  std::fclose(f);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The stick's names as USBGuard reads them: the USB device above the block device in sysfs
// (idVendor, idProduct, serial, product), else udev's own properties.
rm::DeviceIds device_ids() {
  rm::DeviceIds ids;
  const std::string devpath = env("DEVPATH");
  if (!devpath.empty() && devpath.find("..") == std::string::npos) {
    std::string dir = "/sys" + devpath;
    while (dir.size() > 4) {
      if (auto vendor = read_line_file(dir + "/idVendor")) {
        ids.vendor = *vendor;
        ids.product = read_line_file(dir + "/idProduct").value_or("");
        ids.serial = read_line_file(dir + "/serial").value_or("");
        ids.name = read_line_file(dir + "/product").value_or("");
        return ids;
      }
      dir.erase(dir.rfind('/'));
    }
  }
  ids.vendor = env("ID_VENDOR_ID");
  ids.product = env("ID_MODEL_ID");
  ids.serial = env("ID_SERIAL_SHORT");
  ids.name = env("ID_MODEL_ENC").empty() ? env("ID_MODEL") : rm::udev_decode(env("ID_MODEL_ENC"));
  return ids;
}

int match(const std::string& config_path) {
  rm::Config c;
  std::string error;
  if (!rm::load_config(config_path, c, error)) {
    log_line(LogLevel::error, "claiming the stick although the settings cannot be read: " + error);
    std::puts("ACS_GUARD=1");
    return 0;
  }
  const std::string fs = env("ID_FS_TYPE");
  if (!rm::filesystem_allowed(c, fs)) return 0;
  if (rm::guarded(c, device_ids())) std::puts("ACS_GUARD=1");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string config = ACS_DEFAULT_CONFIG;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      usage(stdout);
      return 0;
    }
    if (a == "-V" || a == "--version") {
      std::fputs(acs::cli::version_text(kProgram).c_str(), stdout);
      return 0;
    }
    if (a == "--config" || a == "--config=") {
      if (a == "--config" && i + 1 < argc && argv[i + 1][0] != '\0') {
        config = argv[++i];
      } else {
        return acs::cli::usage_error(kProgram, "--config needs the settings file");
      }
    } else if (a.rfind("--config=", 0) == 0) {
      config = a.substr(9);
    } else if (a.size() > 1 && a[0] == '-') {
      return acs::cli::usage_error(kProgram, "unknown option " + a);
    } else {
      args.push_back(a);
    }
  }
  if (args.empty()) return acs::cli::usage_error(kProgram, "missing the command: match, or serve DEVICE");
  if (args[0] != "match" && args[0] != "serve") {
    return acs::cli::usage_error(kProgram, "unknown command " + args[0] + " (match, or serve DEVICE)");
  }
  if (args[0] == "match" && args.size() > 1) {
    return acs::cli::usage_error(kProgram, "unexpected argument " + args[1] + " (match takes none)");
  }
  if (args[0] == "serve" && args.size() != 2) {
    return acs::cli::usage_error(
        kProgram, args.size() < 2 ? "serve needs the DEVICE, such as sdb1"
                                  : "unexpected argument " + args[2] + " (serve takes one DEVICE)");
  }
  // Under systemd standard error is the journal already; elsewhere it carries a copy of each line.
  acs::ifs::log_open(env("JOURNAL_STREAM").empty(), "acsifs-removable");
  return args[0] == "match" ? match(config) : rm::serve(config, args[1]);
}