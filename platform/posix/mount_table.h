// This process's table of mounts, as the kernel lists it in /proc/self/mountinfo: one line a mount,
//
//   id parent major:minor root mount-point options [optional fields...] - type source super-options
//
// with a blank, a tab, a newline and a backslash inside a field written as an octal escape (\040,
// \011, \012, \134). Reading the table never touches the file systems it names, so asking whether
// a path is a mount point never reaches a guarded drive (nor its guard, nor its activity log), and
// a dead FUSE mount answers it like any other.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace acs::posix {

// One mount of the table, its fields unescaped.
struct MountEntry {
  unsigned major = 0;
  unsigned minor = 0;         // of a FUSE mount: its connection's number in /sys/fs/fuse/connections
  std::string root;           // the folder of its file system that is mounted
  std::string mount_point;
  std::string options;        // the mount's own: rw,nosuid,...
  std::string type;           // fuse.acsifs, vfat, tmpfs, ...
  std::string source;
  std::string super_options;  // the file system's
};

// A field with its octal escapes undone: a backslash and three octal digits (the first 0 to 3) are
// that byte; anything else, a lone backslash included, stays as it is.
std::string unescape_mount_field(std::string_view field);

// Reads one line of the table (without its newline); false, leaving *out unspecified, for a line
// that is not of the table's form.
bool parse_mount_line(std::string_view line, MountEntry* out);

// The table's mounts in its order: a later mount at a path covers the earlier ones there. Empty
// when the table cannot be read; lines not of its form are left out.
std::vector<MountEntry> read_mount_table();
// The same, of a table's text (for tests, and readers that have the text already).
std::vector<MountEntry> parse_mount_table(std::string_view table);

// The mount a path reaches: the last one at exactly that path (as the table writes it: an absolute
// path without links), if any.
std::optional<MountEntry> mount_at(const std::string& path);

}  // namespace acs::posix
