// acs-trusted: whether nobody but root can have changed what a path names, by the one rule the
// host keeps for what it loads (platform/posix/trusted_path), for the scripts that must ask it
// (the main command checks its build folder, whose programs run as root and as acsdesk).
//
//   acs-trusted [--file] PATH
//
// PATH is taken as the caller will use it (made absolute, "." and ".." taken away by name, as a
// shell's `cd PATH` does). Every link on the way must be root's and lie in a folder that passes the
// rule (itself sticky will do: it only holds the link), since whoever could change that folder
// could point the link elsewhere; and what PATH leads to, with every folder above it, must pass:
// root's and writable by nobody else (a sticky folder above it will do). Status 0 when it passes;
// 1 when it does not, with two lines on standard output: the path of the entry that failed, and
// the reason; 2 on a wrong command line. Not installed: a tool of the source tree.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/trusted_path.h"
#include "tools/command_line.h"

namespace {

// PATH made absolute with its "." and ".." parts and doubled slashes taken away by name.
std::string by_name(const std::string& path) {
  std::string whole = path;
  if (whole.empty() || whole[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return "";
    whole = std::string(cwd) + "/" + whole;
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= whole.size()) {
    std::size_t end = whole.find('/', start);
    if (end == std::string::npos) end = whole.size();
    const std::string part = whole.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

int refuse(const std::string& failed, const std::string& why) {
  std::printf("%s\n%s\n", failed.c_str(), why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* const me = "acs-trusted";
  acs::posix::TrustedKind kind = acs::posix::TrustedKind::folder;
  int first = 1;
  if (argc > 1 && std::string(argv[1]) == "--help") {
    std::printf("Usage: %s [--file] PATH\nWhether nobody but root can have changed what PATH names.\n", me);
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "--file") {
    kind = acs::posix::TrustedKind::file;
    first = 2;
  }
  if (argc - first != 1) return acs::cli::usage_error(me, argc - first < 1 ? "no path given" : "one path only");
  const std::string path = by_name(argv[first]);
  if (path.empty()) return refuse(argv[first], std::string("cannot tell where it is: ") + std::strerror(errno));

  // The links on the way, from the top down.
  std::string why, failed;
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    struct stat st {};
    if (lstat(prefix.c_str(), &st) != 0)
      return refuse(prefix, "cannot inspect " + prefix + ": " + std::strerror(errno));
    if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != 0) return refuse(prefix, prefix + " is a link that is not root's");
      char holder[PATH_MAX];
      if (realpath(folder_of(prefix).c_str(), holder) == nullptr)
        return refuse(folder_of(prefix), "cannot resolve " + folder_of(prefix) + ": " + std::strerror(errno));
      acs::posix::TrustRule holds_a_link;
      holds_a_link.sticky_itself = true;
      if (!acs::posix::trusted_path(holder, acs::posix::TrustedKind::folder, holds_a_link, &why, &failed))
        return refuse(failed, why);
    }
    if (slash == std::string::npos) break;
  }

  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr)
    return refuse(path, "cannot resolve " + path + ": " + std::strerror(errno));
  if (!acs::posix::trusted_path(resolved, kind, acs::posix::TrustRule{}, &why, &failed)) return refuse(failed, why);
  return 0;
}
