// Turns the command line into an Options record, or into one sentence saying why it cannot.
// parse_options first rewrites the arguments so that libfuse's parser can match them, then checks
// for values that are missing, and then lets fuse_opt_parse call process for each argument. One
// table, kSettings, drives the rewriting, the parser's templates, the reading of values and the
// error texts. State travels through Parse, which carries the Options being filled, the folder
// names and the first error. The FUSE version macro must stand before libfuse's headers, which
// read it to choose their interface.
#define FUSE_USE_VERSION 312
#include "acsifs/program/options.h"

#include <fuse3/fuse.h>
#include <fuse3/fuse_opt.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "acsifs/device/device_host.h"
#include "common/device_wire.h"

#ifndef ACS_VERSION
// Used only when the build passes no version of its own.
#define ACS_VERSION "0"
#endif

namespace acsifs {

namespace {

// Reads a decimal number from 0 to max; out is written only on success. A sign is refused up front
// because strtoul would accept "-1" and wrap it to a huge value. With max 256, "12" gives 12,
// while "12x", "300" and the empty text fail.
bool parse_number(std::string_view text, unsigned long max, unsigned long& out) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  const std::string s(text);
  char* end = nullptr;
  // strtoul reports overflow only through errno and does not clear it on success, so an old value
  // would look like a failure.
  errno = 0;
  unsigned long v = std::strtoul(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
  out = v;
  return true;
}

// The path against the current folder, when it is relative: a daemon leaves its folder for /, and a
// relative name must still mean what it meant where the command was given.
std::string absolute(const std::string& path) {
  // An empty path stays empty, so callers that refuse one must test it before or after this call.
  if (path.empty() || path[0] == '/') return path;
  // With a null buffer getcwd allocates the result itself, hence the free below. If the current
  // folder cannot be read, the path is returned as it was given.
  char* cwd = getcwd(nullptr, 0);
  if (cwd == nullptr) return path;
  std::string base = cwd;
  std::free(cwd);
  if (path == ".") return base;
  std::string rel = path;
  while (rel.compare(0, 2, "./") == 0) rel.erase(0, 2);
  // In /srv, "././a" becomes "/srv/a". The root is dropped from the join so that "a" in / becomes
  // "/a" and not "//a". A ".." is left in the path as it stands.
  return (base == "/" ? "" : base) + "/" + rel;
}

// The settings: each has a short or long option on the command line and a name inside -o.
enum Key {
  // Keys start at 1 because libfuse keeps negative keys for itself, such as the two that process
  // tests for.
  kHelp = 1,
  kVersion,
  kForeground,
  kDebug,
  kDrive,
  kAllowOther,
  kOwner,
  kGroup,
  kThreads,
  kSocket,
  kNoSocket,
  kSocketGroup,
  kModules,
  kOpen,
};

// One row of the settings table. A new setting needs a key, a row here, a case in set() and its
// lines in usage().
struct Setting {
  Key key;
  const char* short_name;  // "-l", or nullptr
  const char* long_name;   // "--drive", or nullptr
  const char* sub_name;    // "drive" inside -o, or nullptr
  // Decides the template's ending: with a value "-l " and "--drive=", without one the bare name,
  // which must then match exactly.
  bool takes_value;
};

constexpr Setting kSettings[] = {
    {kHelp, "-h", "--help", nullptr, false},
    {kVersion, "-V", "--version", nullptr, false},
    {kForeground, "-f", "--foreground", nullptr, false},
    {kDebug, "-d", "--debug", "debug", false},
    {kDrive, "-l", "--drive", "drive", true},
    {kAllowOther, nullptr, "--allow-other", "allow_other", false},
    {kOwner, nullptr, "--owner", "owner", true},
    {kGroup, nullptr, "--group", "group", true},
    {kThreads, nullptr, "--threads", "threads", true},
    {kSocket, nullptr, "--socket", "socket", true},
    {kNoSocket, nullptr, "--no-socket", "nosocket", false},
    {kSocketGroup, nullptr, "--socket-group", "socket_group", true},
    {kModules, nullptr, "--modules", "modules", true},
    {kOpen, nullptr, "--open", "open", false},
};

// The templates for libfuse's parser: "-l " takes the value joined or as the next argument,
// "--drive=" the value after its "=" (the form "--drive A" is joined to it first), "drive=" inside -o.
struct Templates {
  // Owns the characters that opts points to, so it must live, unchanged, as long as opts is in
  // use. A copy of this object would still point into the first one's strings.
  std::vector<std::string> text;
  std::vector<fuse_opt> opts;
  Templates() {
    // All texts are stored before any pointer is taken: a push_back can move the strings, and a
    // short string keeps its characters inside itself, so earlier pointers would dangle.
    for (const Setting& s : kSettings) {
      if (s.short_name != nullptr) text.push_back(std::string(s.short_name) + (s.takes_value ? " " : ""));
      if (s.long_name != nullptr) text.push_back(std::string(s.long_name) + (s.takes_value ? "=" : ""));
      if (s.sub_name != nullptr) text.push_back(std::string(s.sub_name) + (s.takes_value ? "=" : ""));
    }
    std::size_t i = 0;
    for (const Setting& s : kSettings) {
      // The second pass walks the same rows in the same order, so i stays on the row's own texts.
      // The drive has three names and uses three entries with the same key; help has two.
      const std::size_t n = (s.short_name ? 1 : 0) + (s.long_name ? 1 : 0) + (s.sub_name ? 1 : 0);
      for (std::size_t k = 0; k < n; ++k, ++i) opts.push_back(FUSE_OPT_KEY(text[i].c_str(), s.key));
    }
    // libfuse finds the end of the list by this entry.
    opts.push_back(FUSE_OPT_END);
  }
};

// What mount(8) and mount.fuse3 hand a FUSE file system besides its own settings.
// Passed to the kernel mount as they are:
constexpr std::string_view kMountFlags[] = {
    "rw",         "ro",    "dev",     "nodev",      "suid",
    "nosuid",     "exec",  "noexec",  "async",      "sync",
    "dirsync",    "atime", "noatime", "nodiratime", "default_permissions",
    "allow_root",
};
// Accepted and of no effect here: mount(8)'s own options, the access-time variants FUSE keeps to
// itself, and the name and type, which are always the drive's letter and acsifs.
constexpr std::string_view kIgnored[] = {
    "defaults",    "auto",          "noauto",   "user",       "users",    "nouser",
    "owner",       "group",         "nofail",   "_netdev",    "relatime", "norelatime",
    "strictatime", "nostrictatime", "lazytime", "nolazytime", "diratime",
};

// What process carries from one argument to the next. It borrows the Options; the positionals are
// kept in order and counted only after the parse.
struct Parse {
  Options* out;
  std::vector<std::string> positionals;
  std::string error;
};

// The keys that reach this come from the templates, which are built from the same table, so the
// loop finds its row; the last return only gives the function a value on every path.
const Setting& setting_of(int key) {
  for (const Setting& s : kSettings) {
    if (s.key == key) return s;
  }
  return kSettings[0];
}

// The value of a setting in the argument libfuse matched: "-lA" (also from "-l A"), "--drive=A"
// or "drive=A".
std::string value_of(const Setting& s, std::string_view arg) {
  // The long form is tested first, since "--" also begins with "-". The added 1 skips the "=":
  // "--drive=A" loses 8 characters and "drive=A" loses 6, while "-lA" loses just its 2.
  if (s.long_name != nullptr && arg.substr(0, 2) == "--") {
    arg.remove_prefix(std::strlen(s.long_name) + 1);
  } else if (s.short_name != nullptr && arg.substr(0, 1) == "-") {
    arg.remove_prefix(std::strlen(s.short_name));
  } else {
    arg.remove_prefix(std::strlen(s.sub_name) + 1);
  }
  return std::string(arg);
}

// Stores one setting, or returns false with the reason in p.error. Arguments arrive in order, so a
// later one overrides an earlier one with the same setting.
bool set(Parse& p, int key, const std::string& value) {
  Options& o = *p.out;
  auto bad = [&p](const std::string& what) {
    p.error = what;
    return false;
  };
  switch (key) {
    case kHelp: o.help = true; break;
    case kVersion: o.version = true; break;
    case kForeground: o.foreground = true; break;
    case kDebug:
      // The request trace goes to standard error alone, so debugging also keeps the host in the
      // foreground.
      o.front.debug = true;
      o.foreground = true;
      break;
    case kDrive: {
      const std::size_t n = value.size();
      // The length is tested before the first character is read, so an empty value is refused
      // safely. "a" and "A:" pass, "AB" and "1" do not; the letter's case is kept as given.
      if (!((n == 1) || (n == 2 && value[1] == ':')) ||
          !((value[0] >= 'A' && value[0] <= 'Z') || (value[0] >= 'a' && value[0] <= 'z')))
        return bad("bad drive letter: " + value);
      o.front.drive_letter = value[0];
      break;
    }
    case kAllowOther: o.front.allow_other = true; break;
    case kOwner: {
      unsigned long v;
      // The largest unsigned value is left out because, as a uid, it is -1, which system calls
      // take to mean no user. Digits are tried as a number before a name, and a number is accepted
      // even if no account has it.
      if (parse_number(value, UINT_MAX - 1, v)) {
        o.front.uid = static_cast<uid_t>(v);
      } else if (passwd* pw = getpwnam(value.c_str())) {
        o.front.uid = pw->pw_uid;
      } else {
        return bad("unknown user: " + value);
      }
      break;
    }
    case kGroup: {
      unsigned long v;
      // Same rule as for the owner: a number first, then a name from the group database, with the
      // value that means -1 kept out.
      if (parse_number(value, UINT_MAX - 1, v)) {
        o.front.gid = static_cast<gid_t>(v);
      } else if (group* gr = getgrnam(value.c_str())) {
        o.front.gid = gr->gr_gid;
      } else {
        return bad("unknown group: " + value);
      }
      break;
    }
    case kThreads: {
      unsigned long v;
      // parse_number has only an upper limit, so 0 needs its own test.
      if (!parse_number(value, 256, v) || v == 0) return bad("bad thread count: " + value);
      o.front.max_threads = static_cast<unsigned>(v);
      break;
    }
    case kSocket:
      if (value.empty()) return bad("empty socket path (nosocket serves the drive without one)");
      // Naming a socket also turns the channel on, so of --no-socket and --socket the later one
      // decides.
      o.device_socket = absolute(value);
      o.device = true;
      break;
    // Only the switch changes; the path stays set.
    case kNoSocket: o.device = false; break;
    case kSocketGroup: {
      std::string why;
      // The group is checked here so that a wrong one ends as a command-line error, before
      // anything starts. The text is stored, not the resolved id.
      if (!devhost::resolve_group(value, &why)) return bad("socket group: " + why);
      o.device_group = value;
      break;
    }
    case kModules:
      if (value.empty()) return bad("empty module folder");
      o.module_folder = absolute(value);
      break;
    case kOpen: o.start_open = true; break;
  }
  return true;
}

// An -o option that is not one of ours: a mount option passed on, one ignored, or an error.
bool mount_option(Parse& p, std::string_view opt) {
  // Without an "=" find returns npos and the name is the whole option. Only the test for fsname
  // and its like uses it; the flag lists compare the whole text, so "ro=1" is unknown.
  const std::string_view name = opt.substr(0, opt.find('='));
  for (std::string_view f : kMountFlags) {
    if (opt == f) {
      p.out->front.mount_options.emplace_back(opt);
      return true;
    }
  }
  // A bare "owner" or "group" ends here as mount(8)'s option, because the settings' templates are
  // "owner=" and "group=" and need the "=".
  for (std::string_view f : kIgnored) {
    if (opt == f) return true;
  }
  if (name == "fsname" || name == "subtype" || name == "comment" || name.substr(0, 2) == "x-") return true;
  // Named apart from the unknown options so that the user learns why it is refused.
  if (opt == "auto_unmount") {
    p.error = "auto_unmount is not allowed: a host that ends must leave its mount failing closed";
    return false;
  }
  p.error = "unknown mount option: " + std::string(opt);
  return false;
}

// Why an argument that begins with "-" is none of the settings: a setting without its value, one
// that takes none given one, or no setting at all.
std::string option_error(std::string_view arg) {
  // A last "--drive" has nothing to be joined with and gets "needs a value"; "--foreground=yes"
  // gets "takes no value". Short flags cannot be bundled: "-fd" matches no name and is reported as
  // unknown.
  const std::string_view name = arg.substr(0, arg.find('='));
  for (const Setting& s : kSettings) {
    const bool named = (s.long_name != nullptr && name == s.long_name) ||
                       (s.short_name != nullptr && name == s.short_name);
    if (!named) continue;
    if (s.takes_value && name == arg) return "option " + std::string(name) + " needs a value";
    if (!s.takes_value && name != arg) return "option " + std::string(name) + " takes no value";
  }
  return "unknown option " + std::string(arg);
}

// libfuse's callback for each argument. Returning 0 drops the argument from the parser's output,
// as everything needed is already in Parse; -1 stops the parse, with the reason in p.error.
int process(void* data, const char* arg, int key, fuse_args*) {
  Parse& p = *static_cast<Parse*>(data);
  if (key == FUSE_OPT_KEY_NONOPT) {
    p.positionals.emplace_back(arg);
    return 0;
  }
  if (key == FUSE_OPT_KEY_OPT) {
    // A leading "-" marks a command-line option; names from inside -o come without one and may
    // still be mount options.
    if (arg[0] == '-') {
      p.error = option_error(arg);
      return -1;
    }
    return mount_option(p, arg) ? 0 : -1;
  }
  const Setting& s = setting_of(key);
  return set(p, key, s.takes_value ? value_of(s, arg) : std::string()) ? 0 : -1;
}

}  // namespace

// The default socket and module folder come from their constants, but limits such as 1 to 256
// threads are plain text here and must be changed together with set().
std::string usage(const char* program) {
  std::string p = program != nullptr ? program : "acsifs";
  return "Usage: " + p +
         " [options] BACKING-FOLDER MOUNT-POINT [options]\n"
         "Serves drive A: (or the drive given) from BACKING-FOLDER at MOUNT-POINT through\n"
         "FUSE; every call on the mount passes the file-system hook chain before it\n"
         "reaches the folder. Beside it, it serves the guard driver's device channel on a\n"
         "Unix socket.\n"
         "\n"
         "The backing folder must be reachable by its owner only and must not lie inside\n"
         "the mount point, nor the mount point inside it. Runs as a daemon unless -f is\n"
         "given, and returns only once the drive and the socket are up (or with the\n"
         "reason they cannot be). Unmount with fusermount3 -u MOUNT-POINT (or umount), or\n"
         "stop it with SIGTERM, SIGINT or SIGHUP; SIGUSR1 and SIGUSR2 are ignored.\n"
         "\n"
         "Options:\n"
         "Every setting has a long option and a name for -o, as mount -t fuse.acsifs and\n"
         "a line of fstab give it; options may come before or after the two folders.\n"
         "  -l, --drive LETTER, -o drive=LETTER\n"
         "                        the drive letter of the mount (default A)\n"
         "  -f, --foreground      stay in the foreground (and tell systemd when ready,\n"
         "                        through NOTIFY_SOCKET)\n"
         "  -d, --debug, -o debug\n"
         "                        trace every FUSE request on standard error (implies -f)\n"
         "      --allow-other, -o allow_other\n"
         "                        let every user of the machine reach the drive (root, or\n"
         "                        user_allow_other in /etc/fuse.conf)\n"
         "      --owner USER, -o owner=USER\n"
         "                        the owner shown for every file and folder (default: the\n"
         "                        host's user)\n"
         "      --group GROUP, -o group=GROUP\n"
         "                        the group shown for every file and folder (default: the\n"
         "                        host's group)\n"
         "      --threads N, -o threads=N\n"
         "                        worker threads at most (1 to 256, default 8)\n"
         "      --socket PATH, -o socket=PATH\n"
         "                        the driver's device channel (default " +
         std::string(devwire::kDefaultSocket) +
         ",\n"
         "                        where programs look unless ACS_DEVICE_SOCKET says\n"
         "                        otherwise); mode 0660: only root, the host's user and\n"
         "                        the socket group may connect\n"
         "      --no-socket, -o nosocket\n"
         "                        serve the drive alone, without the channel\n"
         "      --socket-group GROUP, -o socket_group=GROUP\n"
         "                        the group allowed on the socket (default: none)\n"
         "      --modules FOLDER, -o modules=FOLDER\n"
         "                        where the driver module acsentry.vxd is loaded from\n"
         "                        (default " +
         std::string(kDefaultModuleFolder) +
         ")\n"
         "      --open, -o open   start with the drive open and no driver loaded, for a\n"
         "                        host served without acsdesk (by default the driver is\n"
         "                        loaded and the drive locked before it answers anything)\n"
         "  -o rw,ro,nosuid,nodev,noexec,noatime,...\n"
         "                        the usual mount flags, passed on to the mount;\n"
         "                        mount(8)'s own options (defaults, noauto, nofail,\n"
         "                        _netdev, x-...) are taken and do nothing; auto_unmount\n"
         "                        is refused\n"
         "  -V, --version         the version\n"
         "  -h, --help            this text\n"
         "\n"
         "Exit status:\n"
         "  0  once the drive is served (a daemon), or after a clean unmount (-f)\n"
         "  1  when the host cannot start or fails while running\n"
         "  2  when the command line is wrong\n";
}

// Adds the program's name and the hint; main prints it to standard error and exits with 2.
std::string usage_error_text(const std::string& error) {
  return "acsifs: " + error + "\nTry 'acsifs --help' for more information.\n";
}

// fuse_pkgversion is asked at run time, so it names the library actually loaded.
std::string version_text() {
  return std::string("acsifs ") + ACS_VERSION + "\nFUSE library version " + fuse_pkgversion() + "\n";
}

// The arguments with each "--drive A" joined into "--drive=A": libfuse's template for a separate
// value would also match every longer option that begins with the same name.
std::vector<std::string> joined_long_values(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    out.push_back(a);
    // The program's name is copied without being compared to any option.
    if (i == 0) continue;
    // What follows "--" is a folder name even if it looks like an option, so it is copied
    // untouched.
    if (a == "--") {
      for (++i; i < argc; ++i) out.emplace_back(argv[i]);
      break;
    }
    // The value of -o is copied together with it, so it is never taken for a long option itself.
    if (a == "-o" && i + 1 < argc) {
      out.emplace_back(argv[++i]);
      continue;
    }
    for (const Setting& s : kSettings) {
      // The next argument is taken whatever it is: "--drive --debug" becomes "--drive=--debug",
      // which set() then refuses as a drive letter.
      if (s.takes_value && s.long_name != nullptr && a == s.long_name && i + 1 < argc) {
        // Appended piece by piece: GCC 12's -Wrestrict misreads `"=" + std::string(...)` here.
        out.back().append(1, '=').append(argv[++i]);
        break;
      }
    }
  }
  return out;
}

// What is wrong with an option that takes its value from the next argument: none there ("-o" or
// "-l" last), or an -o followed by another option; nothing when all is well. libfuse's parser
// would only say so on standard error by itself.
std::string value_problem(const std::vector<std::string>& args) {
  // Expects the joined list, in which the separate values still to be checked belong to -o or a
  // short option.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    bool takes_next = a == "-o";
    for (const Setting& s : kSettings) {
      if (s.takes_value && s.short_name != nullptr && a == s.short_name) takes_next = true;
    }
    if (!takes_next) continue;
    if (i + 1 == args.size()) return "option " + a + " needs a value";
    // Steps over the value, so that it is not examined as an option in its turn.
    ++i;
    if (a == "-o" && !args[i].empty() && args[i][0] == '-') return "-o takes mount options, not " + args[i];
  }
  return {};
}

// On false, error holds the reason and out may be partly filled, so it must not be used. On
// success both folders are set, unless help or version was asked for.
bool parse_options(int argc, char** argv, Options& out, std::string& error) {
  static const Templates templates;
  // Defaults go in before the parse, so that options given by the user replace them.
  out.front.uid = getuid();
  out.front.gid = getgid();
  out.device_socket = devwire::kDefaultSocket;
  Parse p{&out, {}, {}};
  std::vector<std::string> joined = joined_long_values(argc, argv);
  if (std::string problem = value_problem(joined); !problem.empty()) {
    error = problem;
    return false;
  }
  std::vector<char*> joined_argv;
  // These pointers lead into joined, which must not change or go away until the parse is over.
  for (auto& a : joined) joined_argv.push_back(a.data());
  joined_argv.push_back(nullptr);
  // The count leaves out the closing null. FUSE_ARGS_INIT marks the array as not allocated by
  // libfuse, so libfuse will not free these strings.
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(joined.size()), joined_argv.data());
  const int rc = fuse_opt_parse(&args, &p, templates.opts.data(), process);
  // After a successful parse args holds a new list allocated by libfuse, which is released here.
  fuse_opt_free_args(&args);
  if (rc != 0) {
    // libfuse can fail without process having set a reason, hence the general text.
    error = p.error.empty() ? "bad command line" : p.error;
    return false;
  }
  // Help and version need no folders, so they return before the count. The whole line has been
  // parsed by then: "-h" with an unknown option is still an error.
  if (out.help || out.version) return true;
  if (p.positionals.empty()) {
    error = "missing the backing folder and the mount point";
    return false;
  }
  if (p.positionals.size() == 1) {
    error = "missing the mount point after " + p.positionals[0];
    return false;
  }
  if (p.positionals.size() > 2) {
    error = "unexpected argument " + p.positionals[2] + " (only the backing folder and the mount point are taken)";
    return false;
  }
  out.front.backing = absolute(p.positionals[0]);
  out.front.mountpoint = absolute(p.positionals[1]);
  return true;
}

}  // namespace acsifs
