#include "platform/posix/mount_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "platform/posix/fd.h"

namespace acs::posix {

namespace {

bool octal(char c, char highest) { return c >= '0' && c <= highest; }

// The next blank-separated field of the line from *pos on, *pos moved past it and its blank.
std::optional<std::string_view> next_field(std::string_view line, std::size_t* pos) {
  if (*pos > line.size()) return std::nullopt;
  const std::size_t end = line.find(' ', *pos);
  const std::string_view field = line.substr(*pos, end == std::string_view::npos ? end : end - *pos);
  *pos = end == std::string_view::npos ? line.size() + 1 : end + 1;
  if (field.empty()) return std::nullopt;
  return field;
}

bool number(std::string_view text, unsigned* out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string unescape_mount_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1], '3') && octal(field[i + 2], '7') &&
        octal(field[i + 3], '7')) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

bool parse_mount_line(std::string_view line, MountEntry* out) {
  std::size_t pos = 0;
  std::optional<std::string_view> f[6];
  for (auto& field : f) {
    field = next_field(line, &pos);
    if (!field) return false;
  }
  // major:minor
  const std::size_t colon = f[2]->find(':');
  if (colon == std::string_view::npos || !number(f[2]->substr(0, colon), &out->major) ||
      !number(f[2]->substr(colon + 1), &out->minor))
    return false;
  out->root = unescape_mount_field(*f[3]);
  out->mount_point = unescape_mount_field(*f[4]);
  out->options = std::string(*f[5]);
  // The optional fields end at a lone "-".
  for (;;) {
    const auto optional = next_field(line, &pos);
    if (!optional) return false;
    if (*optional == "-") break;
  }
  const auto type = next_field(line, &pos);
  const auto source = next_field(line, &pos);
  const auto super = next_field(line, &pos);
  if (!type || !source || !super) return false;
  out->type = unescape_mount_field(*type);
  out->source = unescape_mount_field(*source);
  out->super_options = unescape_mount_field(*super);
  return true;
}

std::vector<MountEntry> parse_mount_table(std::string_view table) {
  std::vector<MountEntry> out;
  std::size_t start = 0;
  while (start < table.size()) {
    std::size_t end = table.find('\n', start);
    if (end == std::string_view::npos) end = table.size();
    MountEntry e;
    if (parse_mount_line(table.substr(start, end - start), &e)) out.push_back(std::move(e));
    start = end + 1;
  }
  return out;
}

std::vector<MountEntry> read_mount_table() {
  const Fd fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {};
  std::string table;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    table.append(buf, static_cast<std::size_t>(n));
  }
  return parse_mount_table(table);
}

std::optional<MountEntry> mount_at(const std::string& path) {
  std::optional<MountEntry> found;
  for (auto& e : read_mount_table())
    if (e.mount_point == path) found = std::move(e);
  return found;
}

}  // namespace acs::posix
