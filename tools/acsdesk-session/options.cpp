/*
 * Turns the launcher's arguments into a CommandLine, and checks and rewrites the display names
 * found there. The parser only sorts words into fields: it does not call the name checks, so a
 * result of Parsed::run says nothing about whether a display name is acceptable. The X and Wayland
 * helpers work on strings alone and share no state. An empty Wayland name is turned down by
 * wayland_name_ok but not by wayland_socket_path, so the check belongs before the path is built.
 */
#include "tools/acsdesk-session/options.h"

#include <sys/un.h>

#include <cctype>

namespace acs::session {

namespace {

// Looks at the half-open range [from, to). An empty range is not a number, which is what refuses
// ":" and ":0.".
bool digits(const std::string& s, std::size_t from, std::size_t to) {
  if (from >= to) return false;
  for (std::size_t i = from; i < to; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

std::string slashes_as_underscores(std::string s) {
  for (char& c : s)
    if (c == '/') c = '_';
  return s;
}

// Where the display's number ends (before a screen's ".N", when there is one), or npos when the
// name does not end in ":N" or ":N.M".
std::size_t display_number_end(const std::string& display) {
  const std::size_t colon = display.rfind(':');
  if (colon == std::string::npos) return std::string::npos;
  // The search starts at the colon so that dots in the host are passed over: in "a.b:10.1" the
  // colon is at 3 and the dot found is at 6, which is returned.
  const std::size_t dot = display.find('.', colon);
  if (dot == std::string::npos) return digits(display, colon + 1, display.size()) ? display.size() : std::string::npos;
  // Only the first dot after the colon splits the number, so ":0.1.2" fails on the "1.2" left for
  // the screen.
  if (!digits(display, colon + 1, dot) || !digits(display, dot + 1, display.size())) return std::string::npos;
  return dot;
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args, const char* display_env,
                               const char* xauthority_env) {
  CommandLine c;
  Options& o = c.options;
  o.display = display_env != nullptr ? display_env : "";
  o.xauthority = xauthority_env != nullptr ? xauthority_env : "";
  const auto wrong = [&c](std::string reason) {
    c.what = Parsed::wrong;
    c.reason = std::move(reason);
    return c;
  };
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Points at the field that takes the next word, or stays null for words without a value. A
    // repeated option overwrites the earlier value, and the environment's.
    std::string* value = nullptr;
    if (a == "--display")
      value = &o.display;
    else if (a == "--wayland-display")
      value = &o.wayland;
    else if (a == "--xauthority")
      value = &o.xauthority;
    else if (a == "--socket")
      value = &o.socket;
    else if (a == "--account")
      value = &o.account;
    else if (a == "--log")
      value = &o.log;
    if (value != nullptr) {
      // The next word is taken whatever it looks like: "--log --a11y" sets the log to "--a11y".
      if (i + 1 >= args.size()) return wrong(a + " needs a value");
      *value = args[++i];
      continue;
    }
    if (a == "--a11y") {
      o.a11y = true;
    } else if (a == "-h" || a == "--help") {
      // Ends the parse at once, so mistakes after the help option are not reported, while one
      // before it is.
      c.what = Parsed::help;
      return c;
    } else if (a == "--") {
      // Steps over "--" so that a data folder starting with "-" can follow.
      ++i;
      break;
    } else if (!a.empty() && a[0] == '-') {
      return wrong("unknown option " + a);
    } else {
      break;
    }
  }
  // Cannot wrap, since i never passes args.size(). For "--a11y /d /p", i is 1 and 2 words are
  // left.
  const std::size_t left = args.size() - i;
  if (left < 1) return wrong("missing the data folder");
  if (left > 2) return wrong("unexpected argument " + args[i + 2] + " (only the data folder and the program are taken)");
  o.data = args[i];
  // An empty program word keeps the default program.
  if (left == 2 && !args[i + 1].empty()) o.program = args[i + 1];
  c.what = Parsed::run;
  return c;
}

std::string usage_text() {
  const std::string me = kMe;
  return "Usage: " + me + " [options] DATA-FOLDER [ACSDESK-PROGRAM]\n"
         "Runs ACSDESK-PROGRAM (default /usr/bin/acsdesk) as the account 'acsdesk' in DATA-FOLDER, on the\n"
         "display, which is opened to that account alone while the program runs. Root only.\n"
         "  --display DISPLAY     the person's display (default: $DISPLAY)\n"
         "  --wayland-display NAME\n"
         "                        run on this Wayland display instead (Qt's wayland platform; the display\n"
         "                        and X authority are then not used): the compositor's socket, a path or\n"
         "                        a name in $XDG_RUNTIME_DIR; its owner is the person\n"
         "  --xauthority FILE     the person's X authority file (default: $XAUTHORITY)\n"
         "  --socket PATH         the host's device socket, when it is not /run/acsifs.sock\n"
         "  --account NAME        the account to run as (default: acsdesk)\n"
         "  --log FILE            append the program's output to FILE instead of this terminal\n"
         "  --a11y                give the program a session bus of its own with the accessibility bus\n"
         "                        on it, and QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1\n"
         "  -h, --help            this text\n"
         "Exit status: the program's own; 1 when something was refused before it started, 2 for bad usage.\n";
}

bool display_name_ok(const std::string& display) {
  const std::size_t colon = display.rfind(':');
  if (colon == std::string::npos || display_number_end(display) == std::string::npos) return false;
  // Checks the host only, as the rest has passed as digits. An empty host, as in ":0", is
  // accepted.
  for (std::size_t i = 0; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(display[i]);
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '/' && c != '-') return false;
  }
  return true;
}

// ":0" and ":0.1" both give ":0", so the screens of one display share a key.
std::string display_key(const std::string& display) {
  const std::size_t end = display_number_end(display);
  return slashes_as_underscores(end == std::string::npos ? display : display.substr(0, end));
}

bool wayland_name_ok(const std::string& name) {
  if (name.empty()) return false;
  for (const char ch : name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '/' && c != '+' && c != '-') return false;
  }
  return true;
}

bool wayland_socket_path(const std::string& name, const char* runtime_dir, std::string* path, std::string* why) {
  std::string p = name;
  if (p[0] != '/') {
    if (runtime_dir == nullptr || *runtime_dir == '\0') {
      *why = "the Wayland display " + name + " is a name without XDG_RUNTIME_DIR: give the socket's path";
      return false;
    }
    std::string dir = runtime_dir;
    // The folder is not empty here, so back() is defined. "/run/user/1000/" and "wayland-0" join
    // with a single slash.
    if (dir.back() == '/') dir.pop_back();
    p = dir + "/" + name;
  }
  // A length equal to the array is refused too, which leaves room for the terminating null.
  if (p.size() >= sizeof(sockaddr_un{}.sun_path)) {
    *why = "the Wayland display's path is too long for a socket: " + p;
    return false;
  }
  *path = p;
  return true;
}

std::string wayland_key(const std::string& socket_path) { return "wayland" + slashes_as_underscores(socket_path); }

}  // namespace acs::session
