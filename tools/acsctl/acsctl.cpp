// acsctl: a small command-line stand-in for acsdesk's side of the driver channel.
//
// It opens the driver as acsdesk does (which loads it, and unloads it when the last holder closes
// while the drive is open; a driver kept loaded locked or in list mode is found again and shared)
// and then reads one command a line from its standard input, sending exactly the bytes acsdesk would,
// answering "ok" or "error N" on its standard output for each, and "error: ..." with the reason for
// a line it cannot take. It holds the driver's handle until it reads "quit" or the end of its input.
// A command's argument is the rest of its line, blanks inside included (folder names may hold
// them); blanks around it are left out. Commands:
//
//   start              as acsdesk's start-up: its own program name, drive A, then lock
//   admin              as an administrator's login: open everything
//   user FOLDER        as a user's login: allow the folder (relative to the drive's root)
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
#include <string>
#include <vector>

#include "acsdesk/driver/ip_system.h"
#include "common/ctl_codes.h"
#include "tools/command_line.h"

namespace {

constexpr char kProgram[] = "acsctl";

void usage(FILE* out) {
  std::fputs(
      "Usage: acsctl [-s SOCKET]\n"
      "Opens the guard driver and sends it acsdesk's control codes, one command a line\n"
      "from standard input, answering \"ok\" or \"error N\" for each (\"error: ...\" and the\n"
      "reason for an unknown command or a wrong argument). An argument is the rest of\n"
      "the line, blanks inside it included, so \"user USERS\\IVAN PETROV\" allows the one\n"
      "folder USERS\\IVAN PETROV.\n"
      "\n"
      "Commands:\n"
      "  start           own program name, drive A, lock (acsdesk's start-up)\n"
      "  admin           open everything (an administrator's login)\n"
      "  user FOLDER     allow the folder, e.g. USERS\\IVANOV (a user's login; \"allow\"\n"
      "                  adds more)\n"
      "  logout          clear the folders, then lock\n"
      "  lock            lock the drive: only the guard's own program reaches it\n"
      "  open            open the whole drive\n"
      "  clear           forget the allowed folders\n"
      "  allow FOLDER    allow one more folder (list mode)\n"
      "  drive LETTER    the drive the guard watches\n"
      "  program NAME    the program the guard lets through (acsdesk's own)\n"
      "  cat PATH        print a file, read by this program (the driver's holder)\n"
      "  quit            close the driver and end (so does the end of input)\n"
      "\n"
      "The state these commands set lives in the driver, and the driver only while\n"
      "some program holds it open (acsctl holds it until quit or the end of its\n"
      "input). When its last holder closes while the drive is open, the driver is\n"
      "unloaded and its state is gone: the next load starts afresh, open and guarding\n"
      "drive E:, not A:. When the last holder ends while the drive is locked or in\n"
      "list mode (acsdesk killed or crashed, or \"echo start | acsctl\"), the host keeps\n"
      "the driver loaded in that state, so the guard fails closed: it stays until\n"
      "acsdesk starts again and locks anew, or until root clears it with\n"
      "\"echo open | acsctl\", whose close then unloads the driver.\n"
      "\n"
      "Options:\n"
      "  -s, --socket PATH  the host's control socket (default: $ACS_DEVICE_SOCKET,\n"
      "                     else /run/acsifs.sock)\n"
      "  -h, --help         this text\n"
      "  -V, --version      the version\n"
      "\n"
      "Exit status:\n"
      "  0  when every command succeeded\n"
      "  1  when the driver cannot be opened or a command failed\n"
      "  2  when the command line is wrong\n",
      out);
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The command word of a line and the rest of it, blanks around each left out.
void split_command(const std::string& line, std::string* command, std::string* rest) {
  std::size_t at = 0, end = line.size();
  while (at < end && blank(line[at])) ++at;
  while (end > at && blank(line[end - 1])) --end;
  std::size_t word = at;
  while (word < end && !blank(line[word])) ++word;
  *command = line.substr(at, word - at);
  while (word < end && blank(line[word])) ++word;
  *rest = line.substr(word, end - word);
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
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  // getopt names the program by argv[0] in what it says of a wrong option: the bare name, as the
  // help line gives it.
  argv[0] = const_cast<char*>(kProgram);
  int c;
  while ((c = getopt_long(argc, argv, "s:hV", long_options, nullptr)) != -1) {
    switch (c) {
      case 's': setenv("ACS_DEVICE_SOCKET", optarg, 1); break;
      case 'h': usage(stdout); return 0;
      case 'V': std::fputs(acs::cli::version_text(kProgram).c_str(), stdout); return 0;
      default: return acs::cli::usage_error_after_getopt(kProgram);
    }
  }
  if (optind < argc) {
    return acs::cli::usage_error(kProgram, std::string("unexpected argument ") + argv[optind] +
                                               " (the commands come on standard input, one a line)");
  }
  if (!open_driver()) {
    std::fprintf(stderr, "acsctl: cannot open the driver through %s (error %u)\n",
                 win32::device_socket_path().c_str(), win32::GetLastError());
    return 1;
  }
  int status = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string command, arg;
    split_command(line, &command, &arg);
    if (command.empty()) continue;
    // What the command takes: nothing, or one argument (a folder, a name, a path, a letter).
    enum class Takes { nothing, text, letter };
    struct Command {
      const char* name;
      Takes takes;
    };
    static const Command commands[] = {
        {"quit", Takes::nothing}, {"start", Takes::nothing},  {"admin", Takes::nothing},
        {"user", Takes::text},    {"logout", Takes::nothing}, {"lock", Takes::nothing},
        {"open", Takes::nothing}, {"clear", Takes::nothing},  {"allow", Takes::text},
        {"drive", Takes::letter}, {"program", Takes::text},   {"cat", Takes::text},
    };
    const Command* known = nullptr;
    for (const auto& k : commands)
      if (command == k.name) known = &k;
    const char* wrong = nullptr;
    if (known == nullptr) {
      std::printf("error: unknown command \"%s\"\n", command.c_str());
    } else if (known->takes == Takes::nothing && !arg.empty()) {
      wrong = "takes no argument";
    } else if (known->takes == Takes::text && arg.empty()) {
      wrong = known->name == std::string("user") || known->name == std::string("allow") ? "needs a folder"
                                                                                        : "needs an argument";
    } else if (known->takes == Takes::letter && arg.size() != 1) {
      wrong = "needs one drive letter";
    }
    if (wrong != nullptr) std::printf("error: %s %s\n", command.c_str(), wrong);
    if (known == nullptr || wrong != nullptr) {
      status = 1;
      std::fflush(stdout);
      continue;
    }
    bool ok = true;
    if (command == "quit") {
      break;
    } else if (command == "start") {
      ok = driver_set_program(self_path()) && driver_set_drive('A') && driver_command(acs::GUARD_LOCK_ALL);
    } else if (command == "admin" || command == "open") {
      ok = driver_command(acs::GUARD_OPEN_ALL);
    } else if (command == "user" || command == "allow") {
      ok = driver_allow_path(arg);
    } else if (command == "logout") {
      ok = driver_clear_paths() && driver_command(acs::GUARD_LOCK_ALL);
    } else if (command == "lock") {
      ok = driver_command(acs::GUARD_LOCK_ALL);
    } else if (command == "clear") {
      ok = driver_clear_paths();
    } else if (command == "drive") {
      ok = driver_set_drive(arg[0]);
    } else if (command == "program") {
      ok = driver_set_program(arg);
    } else if (command == "cat") {
      ok = cat(arg);
      win32::SetLastError(ok ? 0 : 5);
    }
    if (ok) {
      std::printf("ok\n");
    } else {
      std::printf("error %u\n", win32::GetLastError());
      status = 1;
    }
    std::fflush(stdout);
  }
  win32::CloseHandle(globals::driver_handle);
  return status;
}
