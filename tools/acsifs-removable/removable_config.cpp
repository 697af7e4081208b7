/*
 * Turns a line-based settings file into a Config and answers questions from it: whether a device
 * falls under the guard rules and whether a file system type is listed. load_config opens and
 * checks the file, then hands its text to parse_config, which splits each line into words and
 * writes the settings straight into the Config, with guard lines going through parse_guard.
 * Settings that no line names keep what the caller put there. A failure returns false with a
 * reason, which load_config prefixes with the path. The last two functions work on plain strings
 * and need no Config.
 */
#include "removable_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace acs::removable {

namespace {

// Splits a line into words: blanks separate them, a double-quoted word may hold blanks, \" and \\.
bool split_words(const std::string& line, std::vector<std::string>& words, std::vector<bool>& quoted,
                 std::string& error) {
  // words and quoted grow together, so quoted[i] always describes words[i]. A quote counts only at
  // the start of a word: a"b is one plain word, while "a"b gives two words, a and b. An empty pair
  // of quotes yields an empty word.
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t') {
      ++i;
      continue;
    }
    std::string w;
    if (line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // Inside quotes a backslash makes the next character literal, whatever it is, so an
        // escaped quote does not end the word.
        if (c == '\\' && i < line.size()) c = line[i++];
        w += c;
      }
      if (!closed) {
        error = "a quoted text is not closed";
        return false;
      }
      quoted.push_back(true);
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') w += line[i++];
      quoted.push_back(false);
    }
    words.push_back(w);
  }
  return true;
}

bool hex4(const std::string& s) {
  return s.size() == 4 &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::string lower(std::string s) {
  // The cast matters because tolower is undefined for negative values, which a plain char above
  // 127 may have.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool parse_guard(const std::vector<std::string>& w, const std::vector<bool>& quoted, Config& out,
                 std::string& error) {
  // Only the bare words count here; a quoted "all" falls through to the length check and is
  // refused.
  if (w.size() == 2 && !quoted[1] && (w[1] == "all" || w[1] == "none")) {
    if (w[1] == "none") {
      out.guard_none = true;
    } else {
      GuardRule r;
      r.all = true;
      out.guard.push_back(r);
    }
    return true;
  }
  // Key plus pairs makes an odd count: guard serial X has 3 words and passes, guard serial X name
  // has 4 and fails.
  if (w.size() < 3 || (w.size() - 1) % 2 != 0) {
    error = "guard takes all, none, or pairs of id, serial and name with their values";
    return false;
  }
  GuardRule r;
  bool have_id = false;
  for (std::size_t i = 1; i < w.size(); i += 2) {
    const std::string& key = w[i];
    const std::string& value = w[i + 1];
    if (quoted[i]) {
      error = "a guard attribute's name is not quoted";
      return false;
    }
    // The flag belongs to the condition so that a second id drops to the last branch and is
    // reported as repeated; serial and name work the same way.
    if (key == "id" && !have_id) {
      const auto colon = value.find(':');
      const std::string v = colon == std::string::npos ? value : value.substr(0, colon);
      const std::string p = colon == std::string::npos ? "" : value.substr(colon + 1);
      if (colon == std::string::npos || !hex4(v) || (p != "*" && !hex4(p))) {
        error = "id must be VVVV:PPPP or VVVV:* in hexadecimal: " + value;
        return false;
      }
      r.vendor = lower(v);
      // An empty product stands for any product: 1A2B:* is stored as vendor 1a2b with an empty
      // product. Lower case is needed because guarded compares against lowered ids.
      r.product = p == "*" ? "" : lower(p);
      have_id = true;
    } else if (key == "serial" && !r.has_serial) {
      r.serial = value;
      r.has_serial = true;
    } else if (key == "name" && !r.has_name) {
      r.name = value;
      r.has_name = true;
    } else {
      error = "unknown or repeated guard attribute: " + key;
      return false;
    }
  }
  // The rule is added only once the whole line is accepted, so a bad line leaves no partial rule.
  out.guard.push_back(r);
  return true;
}

bool absolute_path(const std::string& v) {
  // An embedded NUL is refused because C calls would stop there and see a shorter path than the
  // one configured.
  return !v.empty() && v[0] == '/' && v.find('\0') == std::string::npos;
}

}  // namespace

bool parse_config(const std::string& text, Config& out, std::string& error) {
  std::size_t start = 0;
  int number = 0;
  bool filesystems_seen = false;
  bool options_seen = false;
  // The bound includes text.size(), so empty text and the piece after a final newline each get one
  // pass as an empty line and then break.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') {
      if (end == text.size()) break;
      continue;
    }
    std::vector<std::string> w;
    std::vector<bool> quoted;
    std::string why;
    auto fail = [&](const std::string& reason) {
      error = "line " + std::to_string(number) + ": " + reason;
      return false;
    };
    if (!split_words(line, w, quoted, why)) return fail(why);
    // w has at least one word here, because blank lines were skipped above.
    const std::string& key = w[0];
    auto one_value = [&]() -> const std::string* {
      if (w.size() != 2) return nullptr;
      return &w[1];
    };
    if (key == "guard") {
      if (!parse_guard(w, quoted, out, why)) return fail(why);
    } else if (key == "filesystems") {
      if (w.size() < 2) return fail("filesystems names at least one of vfat, exfat, ntfs");
      // The first such line replaces the preset list and later ones add to it. The options key
      // follows the same pattern, so options with no words empties the list.
      if (!filesystems_seen) out.filesystems.clear();
      filesystems_seen = true;
      for (std::size_t i = 1; i < w.size(); ++i) {
        if (w[i] != "vfat" && w[i] != "exfat" && w[i] != "ntfs") return fail("unknown file system: " + w[i]);
        out.filesystems.push_back(w[i]);
      }
    } else if (key == "drive") {
      const std::string* v = one_value();
      if (v == nullptr || v->size() != 1 || !std::isalpha(static_cast<unsigned char>((*v)[0])))
        return fail("drive takes one letter");
      out.drive = static_cast<char>(std::toupper(static_cast<unsigned char>((*v)[0])));
    } else if (key == "mount" || key == "socket" || key == "modules" || key == "host") {
      const std::string* v = one_value();
      if (v == nullptr || !absolute_path(*v)) return fail(key + " takes one absolute path");
      std::string& field = key == "mount"     ? out.mount
                           : key == "socket"  ? out.socket
                           : key == "modules" ? out.modules
                                              : out.host;
      // A repeated key overwrites the earlier value, so the last line wins.
      field = *v;
    } else if (key == "socket-group") {
      const std::string* v = one_value();
      if (v == nullptr) return fail("socket-group takes one group name");
      out.socket_group = *v;
    } else if (key == "options") {
      if (!options_seen) out.options.clear();
      options_seen = true;
      out.options.insert(out.options.end(), w.begin() + 1, w.end());
    } else if (key == "fusefat-write") {
      const std::string* v = one_value();
      if (v == nullptr || (*v != "yes" && *v != "no")) return fail("fusefat-write takes yes or no");
      out.fusefat_write = *v == "yes";
    } else if (key == "stop-timeout") {
      const std::string* v = one_value();
      char* endp = nullptr;
      errno = 0;
      const long n = v == nullptr ? 0 : std::strtol(v->c_str(), &endp, 10);
      // The null test comes first since endp is set only when strtol ran. Checking *endp rejects
      // trailing text such as 10s, and errno catches overflow; 600 passes, 601 does not.
      if (v == nullptr || v->empty() || *endp != '\0' || errno != 0 || n < 1 || n > 600)
        return fail("stop-timeout takes a number of seconds from 1 to 600");
      out.stop_timeout = static_cast<int>(n);
    } else {
      return fail("unknown setting: " + key);
    }
    if (end == text.size()) break;
  }
  // Checked after the loop so that the order of the guard lines does not matter.
  if (out.guard_none && !out.guard.empty()) {
    error = "guard none and other guard lines exclude each other";
    return false;
  }
  return true;
}

bool load_config(const std::string& path, Config& out, std::string& error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // A missing file counts as success and leaves out untouched, so the caller's presets apply.
    if (errno == ENOENT) return true;
    error = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  // Checking the open descriptor rather than the path ensures that the file examined is the one
  // read below.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    error = path + ": not a plain file";
    return false;
  }
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    close(fd);
    error = path + ": must be owned by root and writable by nobody else";
    return false;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is built before close, which may change errno.
      error = path + ": " + std::strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Exactly 1048576 bytes still pass; the test runs after each block, so the text overshoots by
    // at most 4096 bytes before it is refused.
    if (text.size() > 1 << 20) {
      close(fd);
      error = path + ": too long";
      return false;
    }
  }
  close(fd);
  if (!parse_config(text, out, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

bool guarded(const Config& c, const DeviceIds& ids) {
  if (c.guard_none) return false;
  // With no guard lines at all, every device is guarded.
  if (c.guard.empty()) return true;
  const std::string vendor = lower(ids.vendor);
  const std::string product = lower(ids.product);
  for (const GuardRule& r : c.guard) {
    if (r.all) return true;
    // All attributes given in a rule must match, while one matching rule is enough. Serial and
    // name use flags instead of emptiness, so a rule with an empty serial matches only devices
    // whose serial is empty.
    if (!r.vendor.empty() && r.vendor != vendor) continue;
    if (!r.product.empty() && r.product != product) continue;
    if (r.has_serial && r.serial != ids.serial) continue;
    if (r.has_name && r.name != ids.name) continue;
    return true;
  }
  return false;
}

bool filesystem_allowed(const Config& c, const std::string& fs_type) {
  // The comparison is exact and case-sensitive, and an empty list allows nothing.
  return std::find(c.filesystems.begin(), c.filesystems.end(), fs_type) != c.filesystems.end();
}

bool valid_device_name(const std::string& name) {
  // Refusing a leading dot rules out . and .., and the character set below leaves out the slash,
  // so an accepted name is a single path component.
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    const auto u = static_cast<unsigned char>(ch);
    return std::isalnum(u) || ch == '_' || ch == '-' || ch == '.';
  });
}

std::string udev_decode(const std::string& enc) {
  std::string out;
  for (std::size_t i = 0; i < enc.size(); ++i) {
    // Only a complete escape is decoded: My\x20Disk becomes My Disk, while a cut-off \x2 at the
    // end is kept as written.
    if (enc[i] == '\\' && i + 3 < enc.size() && enc[i + 1] == 'x' &&
        std::isxdigit(static_cast<unsigned char>(enc[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(enc[i + 3]))) {
      out += static_cast<char>(std::stoi(enc.substr(i + 2, 2), nullptr, 16));
      // Together with the loop's own step this skips all four characters of the escape. Trimming
      // comes after decoding, so encoded spaces at either end are removed too.
      i += 3;
    } else {
      out += enc[i];
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  while (!out.empty() && out.front() == ' ') out.erase(out.begin());
  return out;
}

}  // namespace acs::removable
