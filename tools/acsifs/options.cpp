/*
 * Turns the command line into the settings the host starts with, and holds the help text that
 * describes them. The settings already in the caller's structure serve as defaults, and each
 * option read overwrites its own, so the last of two equal options wins. Bad input ends the parse
 * at once with a message, which main prints above the help text before it exits with 2. Ids and
 * the thread count pass through one strict number reader.
 */
#include "options.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <grp.h>
#include <pwd.h>

namespace acsifs {

namespace {

// Only a whole decimal number from 0 to max is taken, and `out` is untouched on failure. With max
// 256, "16" gives 16, while "16x", "257" and an empty text are refused.
bool parse_number(const char* text, unsigned long max, unsigned long& out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  // strtoul reports an overflow through errno but never clears it, so an older error would
  // otherwise refuse a good number.
  errno = 0;
  unsigned long v = std::strtoul(text, &end, 10);
  // strtoul accepts a minus sign and wraps the value round, hence the separate look at the first
  // character.
  if (errno != 0 || *end != '\0' || v > max || text[0] == '-') return false;
  out = v;
  return true;
}

}  // namespace

// The defaults and limits in this text are written out by hand, so a change to one in the code
// needs the same change here.
std::string usage(const char* program) {
  std::string p = program != nullptr ? program : "acsifs";
  return "Usage: " + p +
         " [options] BACKING-FOLDER MOUNT-POINT\n"
         "Serves drive A: (or the drive given) from BACKING-FOLDER at MOUNT-POINT through FUSE;\n"
         "every call on the mount passes the file-system hook chain before it reaches the folder.\n"
         "The backing folder must be reachable by its owner only and must not lie inside the mount\n"
         "point, nor the mount point inside it. Runs as a daemon unless -f is given; unmount with\n"
         "fusermount3 -u MOUNT-POINT (or umount) or stop it with SIGTERM.\n"
         "\n"
         "Options:\n"
         "  -l, --drive LETTER   drive letter of the mount (default A)\n"
         "  -f, --foreground     stay in the foreground\n"
         "  -d, --debug          trace every FUSE request on stderr (implies -f)\n"
         "      --allow-other    let every user of the machine reach the drive (root, or\n"
         "                       user_allow_other in /etc/fuse.conf)\n"
         "      --owner USER     owner shown for every file and folder (default: the host's user)\n"
         "      --group GROUP    group shown for every file and folder (default: the host's group)\n"
         "      --threads N      worker threads at most (1 to 256, default 16)\n"
         "      --socket PATH    serve the driver's device channel on this Unix socket\n"
         "                       (programs look at /run/acsifs.sock unless ACS_DEVICE_SOCKET\n"
         "                       says otherwise); mode 0660, only root, the host's user and\n"
         "                       the --socket-group may connect\n"
         "      --socket-group GROUP  the group allowed on the socket (default: none)\n"
         "      --modules FOLDER the folder acsentry.vxd is loaded from (default /usr/lib/acs)\n"
         "  -h, --help           this text\n";
}

// On false, `out` may be partly filled and is not to be used.
bool parse_options(int argc, char** argv, Options& out, std::string& error) {
  // Starting at 1000 keeps the long-only options clear of the character codes the short ones
  // return.
  enum { kAllowOther = 1000, kOwner, kGroup, kThreads, kSocket, kSocketGroup, kModules };
  static const option longs[] = {
      {"drive", required_argument, nullptr, 'l'},
      {"foreground", no_argument, nullptr, 'f'},
      {"debug", no_argument, nullptr, 'd'},
      {"allow-other", no_argument, nullptr, kAllowOther},
      {"owner", required_argument, nullptr, kOwner},
      {"group", required_argument, nullptr, kGroup},
      {"threads", required_argument, nullptr, kThreads},
      {"socket", required_argument, nullptr, kSocket},
      {"socket-group", required_argument, nullptr, kSocketGroup},
      {"modules", required_argument, nullptr, kModules},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  // Set before the loop, so that --owner and --group can replace them.
  out.front.uid = getuid();
  out.front.gid = getgid();
  optind = 1;
  opterr = 0;
  for (;;) {
    // The leading + stops at the first argument that is not an option: in "/b /m -f" the -f counts
    // as a third argument and the line is refused. Options therefore go before the two folders.
    int c = getopt_long(argc, argv, "+l:fdh", longs, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'l': {
        const char* t = optarg;
        std::size_t n = std::strlen(t);
        // Takes "A" or "A:" in either case; only the letter is kept, its case unchanged.
        if (!((n == 1) || (n == 2 && t[1] == ':')) ||
            !((t[0] >= 'A' && t[0] <= 'Z') || (t[0] >= 'a' && t[0] <= 'z'))) {
          error = std::string("bad drive letter: ") + t;
          return false;
        }
        out.front.drive_letter = t[0];
        break;
      }
      case 'f': out.foreground = true; break;
      case 'd':
        out.front.debug = true;
        out.foreground = true;
        break;
      case kAllowOther: out.front.allow_other = true; break;
      case kOwner: {
        unsigned long v;
        // A number is tried before a name, so a user name made of digits is read as an id. The top
        // value, UINT_MAX, is left out because as a uid_t it is -1, which system calls take as no
        // id.
        if (parse_number(optarg, UINT_MAX - 1, v)) {
          out.front.uid = static_cast<uid_t>(v);
        } else if (passwd* pw = getpwnam(optarg)) {
          out.front.uid = pw->pw_uid;
        } else {
          error = std::string("unknown user: ") + optarg;
          return false;
        }
        break;
      }
      case kGroup: {
        unsigned long v;
        if (parse_number(optarg, UINT_MAX - 1, v)) {
          out.front.gid = static_cast<gid_t>(v);
        } else if (group* gr = getgrnam(optarg)) {
          out.front.gid = gr->gr_gid;
        } else {
          error = std::string("unknown group: ") + optarg;
          return false;
        }
        break;
      }
      case kThreads: {
        unsigned long v;
        // parse_number has no lower limit, so zero is refused here.
        if (!parse_number(optarg, 256, v) || v == 0) {
          error = std::string("bad thread count: ") + optarg;
          return false;
        }
        out.front.max_threads = static_cast<unsigned>(v);
        break;
      }
      case kSocket: out.device_socket = optarg; break;
      case kSocketGroup: out.device_group = optarg; break;
      case kModules: out.module_folder = optarg; break;
      // Returns before the folders are counted, so -h works without them.
      case 'h': out.help = true; return true;
      default:
        error = optopt != 0 ? std::string("unknown or incomplete option -") + static_cast<char>(optopt)
                            : std::string("unknown or incomplete option ") + argv[optind - 1];
        return false;
    }
  }
  if (argc - optind != 2) {
    error = "expected the backing folder and the mount point";
    return false;
  }
  out.front.backing = argv[optind];
  out.front.mountpoint = argv[optind + 1];
  return true;
}

}  // namespace acsifs
