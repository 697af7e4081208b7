// acsctl: a small command-line stand-in for acsdesk's side of the driver channel.
//
// It opens the driver as acsdesk does (which loads it, and unloads it when the last holder closes
// while the drive is open; a driver kept loaded locked or in list mode is found again and shared)
// and then reads one command a line from its standard input, sending exactly the bytes acsdesk would,
// answering "ok" or "error N" on its standard output for each. It holds the driver's handle until it
// reads "quit" or the end of its input. Commands:
//
//   start              as acsdesk's start-up: its own program name, drive A, then lock
//   admin              as an administrator's login: open everything
//   user FOLDER...     as a user's login: allow each folder (relative to the drive's root)
//   logout             clear the folders, then lock
//   lock | open | clear | allow FOLDER | drive LETTER | program NAME    one control code each
//   cat PATH           prints the file at PATH, read by this program itself (the holder)
//   quit
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "acsdesk/ip_system.h"
#include "common/ctl_codes.h"

namespace {

void usage(FILE* out) {
  std::fputs(
      "Usage: acsctl [-s SOCKET]\n"
      "Opens the guard driver and sends it acsdesk's control codes, one command a line from\n"
      "standard input, answering \"ok\" or \"error N\" for each:\n"
      "  start            own program name, drive A, lock (acsdesk's start-up)\n"
      "  admin            open everything (an administrator's login)\n"
      "  user FOLDER...   allow each folder, e.g. USERS\\IVANOV (a user's login)\n"
      "  logout           clear the folders, then lock\n"
      "  lock | open | clear | allow FOLDER | drive LETTER | program NAME\n"
      "  cat PATH         print a file, read by this program (the driver's holder)\n"
      "  quit             close the driver and end (so does the end of input)\n"
      "  -s, --socket PATH  the host's control socket (default: $ACS_DEVICE_SOCKET, else\n"
      "                     /run/acsifs.sock)\n"
      "When the driver's last holder ends while the drive is locked or in list mode (acsdesk\n"
      "killed or crashed), the host keeps the driver loaded in that state: it stays until acsdesk\n"
      "starts again and locks anew, or until root clears it with \"echo open | acsctl\", whose\n"
      "close then unloads the driver.\n"
      "Exit status: 0 when every command succeeded, 1 when the driver cannot be opened or a\n"
      "command failed, 2 for bad options.\n",
      out);
}

std::string self_path() {
  std::vector<char> buf(4096);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string("acsctl");
}

bool cat(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    std::printf("cannot read %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) std::fwrite(buf, 1, n, stdout);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  static const option long_options[] = {
      {"socket", required_argument, nullptr, 's'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  int c;
  while ((c = getopt_long(argc, argv, "s:h", long_options, nullptr)) != -1) {
    switch (c) {
      case 's': setenv("ACS_DEVICE_SOCKET", optarg, 1); break;
      case 'h': usage(stdout); return 0;
      default: usage(stderr); return 2;
    }
  }
  if (optind < argc) {
    usage(stderr);
    return 2;
  }
  if (!open_driver()) {
    std::fprintf(stderr, "acsctl: cannot open the driver through %s (error %u)\n",
                 win32::device_socket_path().c_str(), win32::GetLastError());
    return 1;
  }
  int status = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    if (!(in >> command)) continue;
    std::vector<std::string> args;
    for (std::string a; in >> a;) args.push_back(a);
    bool ok = true;
    bool known = true;
    if (command == "quit") {
      break;
    } else if (command == "start" && args.empty()) {
      ok = driver_set_program(self_path()) && driver_set_drive('A') && driver_command(acs::GUARD_LOCK_ALL);
    } else if (command == "admin" && args.empty()) {
      ok = driver_command(acs::GUARD_OPEN_ALL);
    } else if (command == "user" && !args.empty()) {
      for (const auto& folder : args) ok = ok && driver_allow_path(folder);
    } else if (command == "logout" && args.empty()) {
      ok = driver_clear_paths() && driver_command(acs::GUARD_LOCK_ALL);
    } else if (command == "lock" && args.empty()) {
      ok = driver_command(acs::GUARD_LOCK_ALL);
    } else if (command == "open" && args.empty()) {
      ok = driver_command(acs::GUARD_OPEN_ALL);
    } else if (command == "clear" && args.empty()) {
      ok = driver_clear_paths();
    } else if (command == "allow" && args.size() == 1) {
      ok = driver_allow_path(args[0]);
    } else if (command == "drive" && args.size() == 1 && args[0].size() == 1) {
      ok = driver_set_drive(args[0][0]);
    } else if (command == "program" && args.size() == 1) {
      ok = driver_set_program(args[0]);
    } else if (command == "cat" && args.size() == 1) {
      ok = cat(args[0]);
      win32::SetLastError(ok ? 0 : 5);
    } else {
      known = false;
    }
    if (!known) {
      std::printf("error: unknown command or wrong arguments: %s\n", line.c_str());
      status = 1;
    } else if (ok) {
      std::printf("ok\n");
    } else {
      std::printf("error %u\n", win32::GetLastError());
      status = 1;
    }
    std::fflush(stdout);
  }
  win32::CloseHandle(driver_handle);
  return status;
}
