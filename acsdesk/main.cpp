// acsdesk: the guard's desktop program. Started in its working folder, the folder that holds its
// keys, stats and users folders.
#include <QApplication>

#include <cstdio>
#include <cstring>
#include <string>

#include "acsdesk/windows/application.h"
#include "acsdesk/driver/ip_system.h"
#include "acsdesk/windows/program.h"

#ifndef ACS_VERSION
#define ACS_VERSION "0"
#endif

namespace {

constexpr char kHelp[] =
    "Usage: acsdesk [--help | --version]\n"
    "The desktop program of the guard of drive A: (its windows speak Russian). It loads the guard\n"
    "driver through the device socket of acsifs, hides the folders of drive A: and locks the drive;\n"
    "people log in to it from its main window, \"Защита информации\". It needs a display.\n"
    "\n"
    "Start it in its working folder, the data folder acsinit makes (keys, stats and users), as\n"
    "the account acsdesk, never as the person at the display; the launcher acsdesk-session (and\n"
    "the desktop entry, through it) starts it so.\n"
    "\n"
    "Options:\n"
    "  -h, --help      this text\n"
    "  -V, --version   the version\n"
    "\n"
    "Environment:\n"
    "  ACS_DEVICE_SOCKET   the host's device socket, when it is not /run/acsifs.sock\n"
    "\n"
    "Exit status: 0 when the program ended by \"Выйти\" or its main window's close; 128 and the\n"
    "signal's number when SIGTERM, SIGINT or SIGHUP ended it (the running session ended in order\n"
    "first); 2 when the command line is wrong.\n";

// What the command line asks for. acsdesk takes no other argument: a person starts it as it is.
enum class Asked { run, help, version, wrong };

Asked read_command_line(int argc, char** argv, std::string& wrong) {
  Asked asked = Asked::run;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) {
      if (asked == Asked::run) asked = Asked::help;
    } else if (std::strcmp(a, "-V") == 0 || std::strcmp(a, "--version") == 0) {
      if (asked == Asked::run) asked = Asked::version;
    } else {
      wrong = a[0] == '-' && a[1] != '\0' ? "unknown option '" + std::string(a) + "'"
                                          : "unexpected argument '" + std::string(a) + "'";
      return Asked::wrong;
    }
  }
  return asked;
}

}  // namespace

int main(int argc, char** argv) {
  // The command line is read before Qt opens the display: the help and the version need none.
  std::string wrong;
  switch (read_command_line(argc, argv, wrong)) {
    case Asked::help:
      std::fputs(kHelp, stdout);
      return 0;
    case Asked::version:
      std::fputs("acsdesk " ACS_VERSION "\n", stdout);
      return 0;
    case Asked::wrong:
      std::fprintf(stderr, "acsdesk: %s\nTry 'acsdesk --help' for more information.\n", wrong.c_str());
      return 2;
    case Asked::run:
      break;
  }
  QApplication app(argc, argv);
  // The program ends only by "Выйти" or by the main window's close, never because its last
  // visible window was closed (a user could otherwise end the guard of their own session).
  app.setQuitOnLastWindowClosed(false);
  if (const std::string trouble = ui::prepare_application(); !trouble.empty()) {
    std::fprintf(stderr, "acsdesk: %s\n", trouble.c_str());
  }
  start_program();
  int status = app.exec();
  // Told to end by a signal: the session that runs ends in order before anything goes.
  status = finish_program(status);
  destroy_windows();
  // Closing the driver's handle unloads the driver.
  if (globals::driver_handle != win32::INVALID_HANDLE_VALUE) win32::CloseHandle(globals::driver_handle);
  return status;
}
