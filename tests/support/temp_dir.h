// Test helpers: a fresh folder per test, and the names in a folder (files.h reads and writes files).
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>

#include "tests/support/files.h"

namespace testing_support {

// A fresh folder for a test: PREFIX-XXXXXX in the folder `under` (the system's temporary folder
// unless given), made by mkdtemp and so reachable by its owner only; a test that wants others in
// changes its mode. With Enter::yes it is the current folder while the object lives, and the folder
// that was current before is current again afterwards. It is removed with everything in it when the
// object goes (unless kept), folders the test made read-only included. Throws when the folder
// cannot be made.
class TempDir {
 public:
  enum class Enter { no, yes };

  explicit TempDir(Enter enter = Enter::yes, const std::string& prefix = "acs-test",
                   const std::filesystem::path& under = std::filesystem::temp_directory_path()) {
    std::string pattern = (under / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed in " + under.string());
    path_ = pattern;
    if (enter == Enter::yes) {
      previous_ = std::filesystem::current_path();
      std::filesystem::current_path(path_);
    }
  }
  ~TempDir() {
    std::error_code ec;
    if (!previous_.empty()) std::filesystem::current_path(previous_, ec);
    if (kept_) return;
    if (std::filesystem::remove_all(path_, ec) != static_cast<std::uintmax_t>(-1) && !ec) return;
    // A folder without write or search permission keeps its entries: open them all up, then again.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ec);
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code ignored;
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
      }
    }
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The folder is left in place when the object goes (for one that still has a file system
  // mounted in it, which a removal would walk into).
  void keep() { kept_ = true; }

 private:
  std::filesystem::path path_;
  std::filesystem::path previous_;
  bool kept_ = false;
};

// The names in a folder (without . and ..).
inline std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

}  // namespace testing_support
