/*
 * Checks the settings reader and its neighbours: which USB sticks a settings text guards, which
 * texts are refused and why, and how device names and udev strings are handled. The rule tests
 * pass text straight to `parse_config`, and the guard tables then hand the resulting `Config` to
 * `guarded` with a stick's ids. The last group goes through `load_config` instead, with a real
 * file in a fresh folder for each test, because there the file's owner, mode and kind count as
 * well as its text.
 */
#include "removable_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace rm = acs::removable;

namespace {

// A text that fails to parse marks the test as failed but does not stop it: `EXPECT_TRUE` carries
// on, and the caller gets `c` as the parser left it.
rm::Config parsed(const std::string& text) {
  rm::Config c;
  std::string error;
  EXPECT_TRUE(rm::parse_config(text, c, error)) << error;
  return c;
}

// The fields are vendor id, product id, serial and name, in that order. The two sticks differ in
// all four, so a rule written for one cannot match the other by chance.
const rm::DeviceIds kCruzer{"0781", "5567", "4C530001230212105244", "Cruzer Blade"};
const rm::DeviceIds kKingston{"0951", "1666", "E0D55EA574", "DataTraveler 3.0"};

struct GuardCase {
  const char* settings;
  rm::DeviceIds device;
  bool guarded;
};

class Guard : public ::testing::TestWithParam<GuardCase> {};

TEST_P(Guard, NamesTheSticksAsTheRulesSay) {
  const GuardCase& g = GetParam();
  EXPECT_EQ(rm::guarded(parsed(g.settings), g.device), g.guarded) << g.settings;
}

// Attributes on one line must all agree, while separate lines are alternatives. With id 0781:5567
// and name "DataTraveler 3.0" on one line, kCruzer has the id but not the name and stays
// unguarded; with two id lines, kKingston fails the first, matches 0951:1666 on the second and is
// guarded.
INSTANTIATE_TEST_SUITE_P(
    Rules, Guard,
    ::testing::Values(
        GuardCase{"", kCruzer, true},  // default: every stick
        GuardCase{"# nothing\n\n", kKingston, true}, GuardCase{"guard all\n", kKingston, true},
        GuardCase{"guard none\n", kCruzer, false}, GuardCase{"guard id 0781:5567\n", kCruzer, true},
        GuardCase{"guard id 0781:5567\n", kKingston, false},
        GuardCase{"guard id 0781:*\n", kCruzer, true},  // any product of the vendor
        GuardCase{"guard id 0781:*\n", kKingston, false},
        GuardCase{"guard id 0781:5567\n", {"0781", "5568", "", ""}, false},  // another product
        GuardCase{"guard id 0781:5567\n", {"0781", "5567", "", ""}, true},   // no serial: id alone
        GuardCase{"guard id 0781:5567 serial \"4C530001230212105244\"\n", kCruzer, true},
        GuardCase{"guard id 0781:5567 serial \"4C530001230212105245\"\n", kCruzer, false},
        GuardCase{"guard id 0781:5567 serial \"4c530001230212105244\"\n", kCruzer, false},  // serial exact
        GuardCase{"guard name \"Cruzer Blade\"\n", kCruzer, true},  // a quoted name with a blank
        GuardCase{"guard name \"Cruzer\"\n", kCruzer, false},       // not a prefix match
        GuardCase{"guard id 0781:5567 name \"DataTraveler 3.0\"\n", kCruzer, false},    // all must agree
        GuardCase{"guard id 0781:5567 serial \"\"\n", {"0781", "5567", "", ""}, true},  // an empty serial
        GuardCase{"guard id 0781:5567 serial \"\"\n", kCruzer, false},
        GuardCase{"guard id 0781:5567\nguard id 0951:1666\n", kKingston, true},  // any line guards
        GuardCase{"guard id 0781:5567\nguard all\n", kKingston, true}));

// Each direction is tried, since folding the case of only the settings or only the device would
// still pass one of them. Serials differ here: they are compared exactly. The table above
// registers as Rules/Guard, so this plain suite can share the name.
TEST(Guard, HexadecimalIdsMatchInEitherCase) {
  EXPECT_TRUE(rm::guarded(parsed("guard id 090C:1000\n"), {"090c", "1000", "", ""}));
  EXPECT_TRUE(rm::guarded(parsed("guard id 090c:1000\n"), {"090C", "1000", "", ""}));
}

// `error_has` is only a part of the expected message, so a case pins down the reason, and the line
// number where it matters, without the full wording.
struct BadCase {
  const char* settings;
  const char* error_has;
};

class BadSettings : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadSettings, AreRefusedWithTheLineAndTheReason) {
  rm::Config c;
  std::string error;
  EXPECT_FALSE(rm::parse_config(GetParam().settings, c, error)) << GetParam().settings;
  EXPECT_NE(error.find(GetParam().error_has), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Errors, BadSettings,
    ::testing::Values(
        BadCase{"mount /media/A\nmountpoint /x\n", "line 2: unknown setting: mountpoint"},
        BadCase{"guard\n", "line 1: guard takes"}, BadCase{"guard id 781:5567\n", "id must be"},
        BadCase{"guard id 0781-5567\n", "id must be"}, BadCase{"guard id 0781:55g7\n", "id must be"},
        BadCase{"guard id 0781:5567 serial\n", "guard takes"},
        BadCase{"guard id 0781:5567 colour \"red\"\n", "unknown or repeated guard attribute: colour"},
        BadCase{"guard id 0781:5567 id 0781:5568\n", "repeated"},
        BadCase{"guard ID 0781:5567\n", "unknown or repeated guard attribute: ID"},
        BadCase{"guard name \"Cruzer Blade\n", "not closed"},
        BadCase{"guard \"id\" 0781:5567\n", "not quoted"},
        BadCase{"guard none\nguard all\n", "exclude each other"}, BadCase{"drive AB\n", "one letter"},
        BadCase{"drive 1\n", "one letter"}, BadCase{"mount media/A\n", "absolute path"},
        BadCase{"host\n", "absolute path"}, BadCase{"socket /a /b\n", "absolute path"},
        BadCase{"filesystems ext4\n", "unknown file system: ext4"},
        BadCase{"fusefat-write maybe\n", "yes or no"}, BadCase{"stop-timeout 0\n", "1 to 600"},
        BadCase{"stop-timeout 10s\n", "1 to 600"}));

TEST(Settings, TakeEachValueAndKeepTheDefaultsOtherwise) {
  rm::Config d = parsed("");
  EXPECT_EQ(d.drive, 'A');
  EXPECT_EQ(d.mount, "/media/A");
  EXPECT_EQ(d.socket_group, "acsdesk");
  EXPECT_FALSE(d.fusefat_write);
  ASSERT_EQ(d.options.size(), 1u);
  EXPECT_EQ(d.options[0], "--allow-other");

  // The text also varies its form: leading blanks and a CRLF ending on the first line, and no
  // newline after the last. The drive letter is given in lower case and expected back as 'B'.
  rm::Config c = parsed(
      "  drive b\r\n"
      "mount /media/stick\n"
      "socket /run/x/s.sock\n"
      "socket-group wheel\n"
      "host /opt/acs/acsifs\n"
      "modules /opt/acs/lib\n"
      "options --allow-other --owner ivan\n"
      "filesystems exfat\n"
      "fusefat-write yes\n"
      "stop-timeout 3");
  EXPECT_EQ(c.drive, 'B');
  EXPECT_EQ(c.mount, "/media/stick");
  EXPECT_EQ(c.socket, "/run/x/s.sock");
  EXPECT_EQ(c.socket_group, "wheel");
  EXPECT_EQ(c.host, "/opt/acs/acsifs");
  EXPECT_EQ(c.modules, "/opt/acs/lib");
  EXPECT_EQ(c.options, (std::vector<std::string>{"--allow-other", "--owner", "ivan"}));
  // Naming exfat alone replaces the allowed list rather than adding to it, so vfat is refused.
  EXPECT_TRUE(rm::filesystem_allowed(c, "exfat"));
  EXPECT_FALSE(rm::filesystem_allowed(c, "vfat"));
  EXPECT_TRUE(c.fusefat_write);
  EXPECT_EQ(c.stop_timeout, 3);
}

// An empty `options` line is not the same as none: without the line the default `--allow-other`
// stays, with it the list is emptied.
TEST(Settings, AnEmptyOptionsLineLeavesTheHostWithoutFurtherOptions) {
  EXPECT_TRUE(parsed("options\n").options.empty());
}

// A good name has no slash, blank, newline or shell character and does not start with a dot; the
// long run of digits covers the length limit.
TEST(DeviceName, OnlyPlainKernelNamesPass) {
  for (const char* good : {"sdb1", "sdc", "loop7", "mmcblk0p1", "nvme0n1p2", "dm-3"})
    EXPECT_TRUE(rm::valid_device_name(good)) << good;
  for (const char* bad : {"", "..", ".hidden", "sdb1/../../etc", "sd b1", "sdb1\n", "a;b", "x$y",
                          "0123456789012345678901234567890123456789012345678901234567890123456789"})
    EXPECT_FALSE(rm::valid_device_name(bad)) << bad;
}

// The doubled backslashes put a literal `\x20` in the input. Each one becomes a blank: the one
// between the words stays, the four at the end are dropped.
TEST(UdevText, DecodesEscapesAndDropsThePadding) {
  EXPECT_EQ(rm::udev_decode("Cruzer\\x20Blade\\x20\\x20\\x20\\x20"), "Cruzer Blade");
  EXPECT_EQ(rm::udev_decode("DataTraveler\\x203.0"), "DataTraveler 3.0");
  EXPECT_EQ(rm::udev_decode("ends\\x2"), "ends\\x2");  // a cut escape stays as it is
  EXPECT_EQ(rm::udev_decode("no\\xzz"), "no\\xzz");
}

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/acs_removable_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/acsifs.conf";
  }
  // The file goes first because `rmdir` removes only an empty folder. A test that wrote no file
  // makes `remove` fail, which does no harm.
  void TearDown() override {
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  // The temporary stream closes at the end of its statement, so the text is on file before the
  // mode changes. `chmod` sets the mode exactly, whatever the umask left at creation.
  void write(const std::string& text, mode_t mode) {
    std::ofstream(path_) << text;
    ASSERT_EQ(chmod(path_.c_str(), mode), 0);
  }
  std::string dir_, path_;
};

// Nothing has created `path_` at this point; `SetUp` only makes the folder.
TEST_F(SettingsFile, AMissingFileGivesTheDefaults) {
  rm::Config c;
  std::string error;
  EXPECT_TRUE(rm::load_config(path_, c, error)) << error;
  EXPECT_EQ(c.mount, "/media/A");
}

TEST_F(SettingsFile, IsReadWhenOnlyItsOwnerMayWriteIt) {
  if (geteuid() != 0) GTEST_SKIP() << "the file must be root's: run as root";
  write("mount /media/B\n", 0644);
  rm::Config c;
  std::string error;
  EXPECT_TRUE(rm::load_config(path_, c, error)) << error;
  EXPECT_EQ(c.mount, "/media/B");
}

TEST_F(SettingsFile, OneOthersMayWriteIsRefused) {
  // The file names the program run as root: one anybody could change would hand root to them.
  write("host /tmp/evil\n", 0666);
  rm::Config c;
  std::string error;
  EXPECT_FALSE(rm::load_config(path_, c, error));
  EXPECT_NE(error.find("writable by nobody else"), std::string::npos) << error;
}

TEST_F(SettingsFile, ABadLineIsReportedWithTheFileName) {
  if (geteuid() != 0) GTEST_SKIP() << "the file must be root's: run as root";
  write("guard id nonsense\n", 0600);
  rm::Config c;
  std::string error;
  EXPECT_FALSE(rm::load_config(path_, c, error));
  EXPECT_NE(error.find(path_ + ": line 1"), std::string::npos) << error;
}

// `path_` is itself the link here, and `TearDown` removes that link, not the file it points to.
TEST_F(SettingsFile, ALinkIsNotFollowed) {
  ASSERT_EQ(symlink("/etc/passwd", path_.c_str()), 0);
  rm::Config c;
  std::string error;
  EXPECT_FALSE(rm::load_config(path_, c, error));
}

}  // namespace
