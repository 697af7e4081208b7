// The launcher's command line and the rules for the names it is given, apart from anything it
// does with them, so that its refusals can be tested without root, a display or an account.
#pragma once

#include <string>
#include <vector>

namespace acs::session {

inline constexpr const char* kMe = "acsdesk-session";

struct Options {
  std::string display;     // --display, else $DISPLAY
  std::string xauthority;  // --xauthority, else $XAUTHORITY
  std::string wayland;     // --wayland-display
  std::string socket;      // --socket: the host's device socket, when not the default one
  std::string account = "acsdesk";
  std::string log;         // --log: the program's output is appended there
  bool a11y = false;
  std::string data;
  std::string program = "/usr/bin/acsdesk";
};

enum class Parsed { run, help, wrong };

struct CommandLine {
  Parsed what = Parsed::wrong;
  Options options;
  std::string reason;  // why it is wrong
};

// Reads the arguments (without the program's name) left to right: options up to the first word
// that is none (or "--"), then the data folder and, at most, the program. The display and the X
// authority file start as the environment gives them (null: unset).
CommandLine parse_command_line(const std::vector<std::string>& args, const char* display_env,
                               const char* xauthority_env);

std::string usage_text();

// An X display name as the launcher takes it: a host of letters, digits, ".", "_", "/" and "-",
// then ":" and the display's number, and a screen's number after a "." (":0", "host:10.1"). It is
// handed to xhost and into the program's environment, so nothing else gets through.
bool display_name_ok(const std::string& display);

// The display's part of the launchers' record names: the name without its screen, "/" as "_".
std::string display_key(const std::string& display);

// A Wayland display name as the launcher takes it: letters, digits, ".", "_", "/", "+" and "-".
bool wayland_name_ok(const std::string& name);

// Where the compositor's socket is: the path itself, or a name in the runtime folder (as Wayland's
// clients find it). False with the refusal in *why when a name comes without a runtime folder or
// the path is too long for a socket.
bool wayland_socket_path(const std::string& name, const char* runtime_dir, std::string* path, std::string* why);

// The compositor socket's part of the launchers' record names.
std::string wayland_key(const std::string& socket_path);

}  // namespace acs::session
