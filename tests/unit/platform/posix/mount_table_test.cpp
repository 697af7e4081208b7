// The mount table: its escapes, its lines (optional fields, a dead connection's minor number, what
// is not of its form), and this process's own table, with a mount point whose name needs escapes.
#include "platform/posix/mount_table.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

using acs::posix::MountEntry;
using acs::posix::mount_at;
using acs::posix::parse_mount_line;
using acs::posix::parse_mount_table;
using acs::posix::unescape_mount_field;

TEST(MountTable, EscapesAreUndoneOnlyWhereTheyAreWhole) {
  const struct {
    std::string field, bytes;
  } cases[] = {
      {"/media/A", "/media/A"},
      {"/media/my\\040stick", "/media/my stick"},
      {"\\011tab\\012newline\\134backslash", "\ttab\nnewline\\backslash"},
      {"\\0400", " 0"},                // three digits only
      {"\\377", "\xff"},               // the highest byte
      {"\\400", "\\400"},              // beyond a byte: not an escape
      {"\\080", "\\080"},              // 8 is no octal digit
      {"\\04", "\\04"},                // cut short at the end
      {"ends with \\", "ends with \\"},  // a lone backslash
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unescape_mount_field(c.field), c.bytes) << c.field;
}

TEST(MountTable, ALineGivesEachFieldUnescaped) {
  const struct {
    const char* line;
    MountEntry entry;
  } cases[] = {
      {"36 35 0:52 / /media/my\\040stick rw,nosuid,nodev shared:1 master:2 - fuse.acsifs "
       "acsifs\\040A rw,user_id=0,group_id=0",
       {0, 52, "/", "/media/my stick", "rw,nosuid,nodev", "fuse.acsifs", "acsifs A", "rw,user_id=0,group_id=0"}},
      {"25 1 8:17 /sub /run/acs/backing/sdb1 rw,noexec - vfat /dev/sdb1 rw,fmask=0077",
       {8, 17, "/sub", "/run/acs/backing/sdb1", "rw,noexec", "vfat", "/dev/sdb1", "rw,fmask=0077"}},
  };
  for (const auto& c : cases) {
    MountEntry e;
    ASSERT_TRUE(parse_mount_line(c.line, &e)) << c.line;
    EXPECT_EQ(e.major, c.entry.major) << c.line;
    EXPECT_EQ(e.minor, c.entry.minor) << c.line;
    EXPECT_EQ(e.root, c.entry.root) << c.line;
    EXPECT_EQ(e.mount_point, c.entry.mount_point) << c.line;
    EXPECT_EQ(e.options, c.entry.options) << c.line;
    EXPECT_EQ(e.type, c.entry.type) << c.line;
    EXPECT_EQ(e.source, c.entry.source) << c.line;
    EXPECT_EQ(e.super_options, c.entry.super_options) << c.line;
  }
}

TEST(MountTable, ALineNotOfTheTablesFormIsRefused) {
  const char* lines[] = {
      "",
      "36 35 0:52 / /media/A rw",                            // no separator, no type
      "36 35 0:52 / /media/A rw shared:1 fuse.acsifs acsifs rw",  // no separator
      "36 35 0:52 / /media/A rw - fuse.acsifs",              // no source, no super options
      "36 35 52 / /media/A rw - tmpfs tmpfs rw",             // no major:minor
      "36 35 0:x / /media/A rw - tmpfs tmpfs rw",            // a minor that is no number
      "36  35 0:52 / /media/A rw - tmpfs tmpfs rw",          // an empty field
  };
  for (const char* line : lines) {
    MountEntry e;
    EXPECT_FALSE(parse_mount_line(line, &e)) << line;
  }
}

TEST(MountTable, ATableKeepsItsOrderAndLeavesOutWhatItCannotRead) {
  const auto table = parse_mount_table(
      "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "garbage\n"
      "2 1 0:40 / /media/A rw - tmpfs tmpfs rw\n"
      "3 2 0:41 / /media/A rw - fuse.acsifs acsifs rw");  // the last line without its newline
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].mount_point, "/");
  EXPECT_EQ(table[1].type, "tmpfs");
  EXPECT_EQ(table[2].type, "fuse.acsifs") << "the later mount at /media/A covers the earlier";
  EXPECT_EQ(table[2].minor, 41u);
}

TEST(MountTable, ThisProcessesTableNamesItsMounts) {
  const auto root = mount_at("/");
  ASSERT_TRUE(root.has_value()) << "/ is mounted in every process";
  testing_support::TempDir dir(testing_support::TempDir::Enter::no);
  const std::string point = dir.path().string() + "/a stick\\with\ttabs";
  ASSERT_TRUE(std::filesystem::create_directory(point));
  EXPECT_FALSE(mount_at(point).has_value()) << "a folder that is no mount point";
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  if (::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << std::strerror(errno);
  const auto mounted = mount_at(point);
  ::umount2(point.c_str(), MNT_DETACH);
  ASSERT_TRUE(mounted.has_value()) << "the table escapes the blank, the tab and the backslash";
  EXPECT_EQ(mounted->type, "tmpfs");
  EXPECT_FALSE(mount_at(point).has_value()) << "unmounted again";
}

}  // namespace
