// The launcher's command line, read as its callers write it, and the rules for the display and
// Wayland names it hands on.
#include "tools/acsdesk-session/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using acs::session::parse_command_line;
using acs::session::Parsed;

// The display, Xauthority, account and program given here differ from the environment's values and
// the defaults, so a field filled from the wrong source shows. For example :3 must win over the :0
// passed as the environment's display.
TEST(LauncherCommandLine, OptionsThenTheDataFolderAndTheProgram) {
  const auto line = parse_command_line({"--display", ":3", "--xauthority", "/x/a", "--socket", "/run/s", "--account",
                                        "desk", "--log", "/l", "--a11y", "--wayland-display", "w-0", "data", "/p"},
                                       ":0", "/env/auth");
  // The options mean something only on a line that is to be run, so a refused line stops the test
  // here and prints the parser's reason.
  ASSERT_EQ(line.what, Parsed::run) << line.reason;
  const auto& o = line.options;
  EXPECT_EQ(o.display, ":3");
  EXPECT_EQ(o.xauthority, "/x/a");
  EXPECT_EQ(o.socket, "/run/s");
  EXPECT_EQ(o.account, "desk");
  EXPECT_EQ(o.log, "/l");
  EXPECT_TRUE(o.a11y);
  EXPECT_EQ(o.wayland, "w-0");
  EXPECT_EQ(o.data, "data");
  EXPECT_EQ(o.program, "/p");
}

// The last two arguments of the parser stand for the environment, null when a variable is not set;
// null becomes an empty string in the options. In the last row "--data" comes after "--" and is
// therefore the data folder, which leaves "prog" as the program.
TEST(LauncherCommandLine, DefaultsComeFromTheEnvironmentAndTheInstalledProgram) {
  const struct {
    std::vector<std::string> args;
    const char* display_env;
    const char* xauthority_env;
    std::string display, xauthority, program;
  } cases[] = {
      {{"data"}, ":0", "/a", ":0", "/a", "/usr/bin/acsdesk"},
      {{"data"}, nullptr, nullptr, "", "", "/usr/bin/acsdesk"},
      {{"data", ""}, nullptr, nullptr, "", "", "/usr/bin/acsdesk"},  // an empty program is the default
      {{"--display", "", "data"}, ":0", nullptr, "", "", "/usr/bin/acsdesk"},  // an empty value is a value
      {{"--", "--data", "prog"}, nullptr, nullptr, "", "", "prog"},         // "--" ends the options
  };
  for (const auto& c : cases) {
    const auto line = parse_command_line(c.args, c.display_env, c.xauthority_env);
    // Every row needs at least one argument, because args[0] labels its failures.
    ASSERT_EQ(line.what, Parsed::run) << c.args[0] << ": " << line.reason;
    EXPECT_EQ(line.options.display, c.display) << c.args[0];
    EXPECT_EQ(line.options.xauthority, c.xauthority) << c.args[0];
    EXPECT_EQ(line.options.program, c.program) << c.args[0];
    // No row gives --account, so the default is the same for all and needs no column.
    EXPECT_EQ(line.options.account, "acsdesk");
  }
}

// The line is read from left to right and the first thing that settles it wins: -h before
// --frobnicate is help, --frobnicate before --help is an error. The data folder ends the options,
// so in data --display :1 x the program is "--display" and :1 is the first argument too many.
TEST(LauncherCommandLine, AWrongLineSaysWhyAndHelpIsAnsweredWhereItComes) {
  const struct {
    std::vector<std::string> args;
    Parsed what;
    std::string reason;
  } cases[] = {
      {{}, Parsed::wrong, "missing the data folder"},
      {{"--a11y"}, Parsed::wrong, "missing the data folder"},
      {{"--display"}, Parsed::wrong, "--display needs a value"},
      {{"--socket", "/s", "--log"}, Parsed::wrong, "--log needs a value"},
      {{"data", "--wayland-display"}, Parsed::run, ""},  // after the data folder nothing is an option
      {{"--frobnicate", "data"}, Parsed::wrong, "unknown option --frobnicate"},
      {{"--display=:0", "data"}, Parsed::wrong, "unknown option --display=:0"},
      {{"-", "data"}, Parsed::wrong, "unknown option -"},
      {{"data", "/usr/bin/acsdesk", "extra"}, Parsed::wrong,
       "unexpected argument extra (only the data folder and the program are taken)"},
      {{"data", "--display", ":1", "x"}, Parsed::wrong, "unexpected argument :1 (only the data folder and the program are taken)"},
      {{"--help"}, Parsed::help, ""},
      {{"--display", ":0", "-h", "--frobnicate"}, Parsed::help, ""},
      {{"--frobnicate", "--help"}, Parsed::wrong, "unknown option --frobnicate"},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Quotes keep empty arguments and spaces visible, and joining them all also works for the row
    // without arguments, where args[0] does not exist.
    for (const auto& a : c.args) shown += " '" + a + "'";
    // Without any display in the environment a line can still be Parsed::run: a missing display is
    // not the parser's error.
    const auto line = parse_command_line(c.args, nullptr, nullptr);
    EXPECT_EQ(line.what, c.what) << shown;
    EXPECT_EQ(line.reason, c.reason) << shown;
  }
}

// A name is an optional host part, a colon, a number and at most one ".number" for the screen; the
// host part may also hold dots, dashes, underscores and slashes. The key drops the screen, so
// :99.1 gives :99, and turns slashes into underscores, so it has no folder separators.
TEST(LauncherNames, OnlyDisplayNamesOfLettersAndNumbersPass) {
  const struct {
    const char* display;
    bool ok;
    // Null for the refused names, whose key is not asked for.
    const char* key;
  } cases[] = {
      {":0", true, ":0"},
      {":99.1", true, ":99"},
      {"localhost:10.0", true, "localhost:10"},
      {"host.example-1_x:3", true, "host.example-1_x:3"},
      {"/tmp/.X11-unix/X0:0", true, "_tmp_.X11-unix_X0:0"},
      {"", false, nullptr},
      {":", false, nullptr},
      {"0", false, nullptr},
      {":x", false, nullptr},
      {":0.", false, nullptr},
      {":0.1.2", false, nullptr},
      {":0;touch /tmp/x", false, nullptr},
      {"$(id):0", false, nullptr},
      {"a b:0", false, nullptr},
      {"a:1:2", false, nullptr},
      {":0\n", false, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(acs::session::display_name_ok(c.display), c.ok) << c.display;
    if (c.key != nullptr) {
      EXPECT_EQ(acs::session::display_key(c.display), c.key) << c.display;
    }
  }
}

// A name that starts with a slash is the path itself; another one is joined to the runtime folder
// with a single slash, whether or not the folder ends in one. An empty runtime folder counts as
// none.
TEST(LauncherNames, AWaylandNameIsFoundAsItsClientsFindIt) {
  // With its leading slash this makes a path of 121 bytes, more than the 108 that a Unix socket
  // address holds on Linux. Its characters are all allowed, so the name passes and only the path
  // fails.
  const std::string long_name(120, 'w');
  const struct {
    std::string name;
    const char* runtime;
    bool name_ok;
    // Says that a path could be formed from the name; the test makes no socket at any of these
    // paths.
    bool found;
    // Compared whole when it is a path, but only looked for inside the message when it is a
    // reason.
    std::string path_or_reason;
  } cases[] = {
      {"wayland-0", "/run/user/1000", true, true, "/run/user/1000/wayland-0"},
      {"wayland-0", "/run/user/1000/", true, true, "/run/user/1000/wayland-0"},
      {"/run/user/1000/wayland-1", nullptr, true, true, "/run/user/1000/wayland-1"},
      {"a+b.c_d-0", "/r", true, true, "/r/a+b.c_d-0"},
      {"wayland-0", nullptr, true, false, "is a name without XDG_RUNTIME_DIR: give the socket's path"},
      {"wayland-0", "", true, false, "is a name without XDG_RUNTIME_DIR"},
      {"/" + long_name, nullptr, true, false, "too long for a socket"},
      {"w;touch /tmp/x", "/r", false, false, ""},
      {"", "/r", false, false, ""},
      {"w 0", "/r", false, false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(acs::session::wayland_name_ok(c.name), c.name_ok) << c.name;
    // A refused name is not turned into a path, so the last two columns of its row are not used.
    if (!c.name_ok) continue;
    std::string path, why;
    EXPECT_EQ(acs::session::wayland_socket_path(c.name, c.runtime, &path, &why), c.found) << c.name;
    if (c.found)
      EXPECT_EQ(path, c.path_or_reason) << c.name;
    else
      EXPECT_NE(why.find(c.path_or_reason), std::string::npos) << c.name << ": " << why;
  }
  // Each slash becomes an underscore, and the leading one also parts the word wayland from the
  // rest.
  EXPECT_EQ(acs::session::wayland_key("/run/user/1000/wayland-0"), "wayland_run_user_1000_wayland-0");
}

}  // namespace
