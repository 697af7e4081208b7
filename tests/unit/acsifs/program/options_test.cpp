// The command line of acsifs: every setting in its long and -o forms, in any order around the two
// folders, relative paths made absolute, the mount flags passed on, and clear errors.
#include "acsifs/program/options.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/device_wire.h"
#include "platform/win32/device.h"

namespace {

struct Parsed {
  bool ok = false;
  acsifs::Options opt;
  std::string error;
};

Parsed parse(std::initializer_list<const char*> args) {
  std::vector<std::string> owned = {"acsifs"};
  for (const char* a : args) owned.emplace_back(a);
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  Parsed p;
  p.ok = acsifs::parse_options(static_cast<int>(owned.size()), argv.data(), p.opt, p.error);
  return p;
}

std::string cwd() {
  char* c = getcwd(nullptr, 0);
  std::string s = c;
  std::free(c);
  return s;
}

TEST(AcsifsOptions, EachSettingWorksInItsLongAndMountOptionForms) {
  struct Case {
    const char* what;
    std::initializer_list<const char*> args;
  } cases[] = {
      {"long options before",
       {"--drive", "B", "--socket", "/s/x.sock", "--socket-group", "0", "--modules", "/m", "--allow-other",
        "--owner", "0", "--group", "0", "--threads", "3", "--open", "-f", "/b", "/mnt"}},
      {"long options after",
       {"/b", "/mnt", "--drive=B", "--socket=/s/x.sock", "--socket-group=0", "--modules=/m", "--allow-other",
        "--owner=0", "--group=0", "--threads=3", "--open", "--foreground"}},
      {"-o after",
       {"/b", "/mnt", "-f", "-o",
        "drive=B,socket=/s/x.sock,socket_group=0,modules=/m,allow_other,owner=0,group=0,open", "-othreads=3"}},
      {"-o before, short options between",
       {"-o", "drive=B:,socket=/s/x.sock", "/b", "-lB", "-o",
        "socket_group=0,modules=/m,allow_other,owner=0,group=0,threads=3,open", "/mnt", "-f"}},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    ASSERT_TRUE(p.ok) << c.what << ": " << p.error;
    EXPECT_EQ(p.opt.front.drive_letter, 'B') << c.what;
    EXPECT_EQ(p.opt.device_socket, "/s/x.sock") << c.what;
    EXPECT_EQ(p.opt.device_group, "0") << c.what;
    EXPECT_EQ(p.opt.module_folder, "/m") << c.what;
    EXPECT_TRUE(p.opt.front.allow_other) << c.what;
    EXPECT_EQ(p.opt.front.uid, 0u) << c.what;
    EXPECT_EQ(p.opt.front.gid, 0u) << c.what;
    EXPECT_EQ(p.opt.front.max_threads, 3u) << c.what;
    EXPECT_TRUE(p.opt.foreground) << c.what;
    EXPECT_TRUE(p.opt.device) << c.what;
    EXPECT_TRUE(p.opt.start_open) << c.what;
    EXPECT_EQ(p.opt.front.backing, "/b") << c.what;
    EXPECT_EQ(p.opt.front.mountpoint, "/mnt") << c.what;
    EXPECT_TRUE(p.opt.front.mount_options.empty()) << c.what;
  }
}

TEST(AcsifsOptions, TheDefaultsAreTheClientsSocketAndThePackagesModuleFolder) {
  Parsed p = parse({"/b", "/mnt"});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.opt.front.drive_letter, 'A');
  EXPECT_FALSE(p.opt.foreground);
  EXPECT_TRUE(p.opt.device);
  EXPECT_FALSE(p.opt.start_open);  // a host with the channel starts locked
  EXPECT_EQ(p.opt.device_socket, devwire::kDefaultSocket);
  EXPECT_EQ(p.opt.module_folder, "/usr/lib/acs");
  EXPECT_EQ(p.opt.front.uid, getuid());
  // The programs that talk to the host look at the same socket.
  const char* saved = std::getenv("ACS_DEVICE_SOCKET");
  std::string keep = saved ? saved : "";
  unsetenv("ACS_DEVICE_SOCKET");
  EXPECT_EQ(win32::device_socket_path(), p.opt.device_socket);
  if (saved) setenv("ACS_DEVICE_SOCKET", keep.c_str(), 1);
  // The help says where it is.
  EXPECT_NE(acsifs::usage("acsifs").find(devwire::kDefaultSocket), std::string::npos);
}

TEST(AcsifsOptions, RelativePathsAreMadeAbsoluteAgainstTheCurrentFolder) {
  const std::string here = cwd();
  Parsed p = parse({"back", "./mnt", "--socket", "rel.sock", "-o", "modules=../mods"});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.opt.front.backing, here + "/back");
  EXPECT_EQ(p.opt.front.mountpoint, here + "/mnt");
  EXPECT_EQ(p.opt.device_socket, here + "/rel.sock");
  EXPECT_EQ(p.opt.module_folder, here + "/../mods");
}

TEST(AcsifsOptions, NoSocketServesTheDriveAlone) {
  for (auto args : {std::initializer_list<const char*>{"/b", "/mnt", "--no-socket"},
                    std::initializer_list<const char*>{"-o", "nosocket", "/b", "/mnt"},
                    std::initializer_list<const char*>{"/b", "/mnt", "-o", "rw,nosocket"}}) {
    Parsed p = parse(args);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_FALSE(p.opt.device);
  }
}

TEST(AcsifsOptions, MountFlagsArePassedOnAndMountsOwnOptionsIgnored) {
  // What mount(8) and mount.fuse3 add to an fstab line's options.
  Parsed p = parse({"/b", "/mnt", "-o",
                    "rw,nosuid,nodev,noexec,noatime,dev,suid,defaults,noauto,user,_netdev,nofail,"
                    "relatime,x-systemd.automount,comment=x,fsname=other,subtype=acsifs,owner,group"});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.opt.front.mount_options,
            (std::vector<std::string>{"rw", "nosuid", "nodev", "noexec", "noatime", "dev", "suid"}));
  EXPECT_EQ(p.opt.front.uid, getuid()) << "owner without a value is mount's own option";
}

TEST(AcsifsOptions, DebugStaysInTheForeground) {
  for (auto args : {std::initializer_list<const char*>{"-d", "/b", "/mnt"},
                    std::initializer_list<const char*>{"/b", "/mnt", "-o", "debug"}}) {
    Parsed p = parse(args);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_TRUE(p.opt.front.debug);
    EXPECT_TRUE(p.opt.foreground);
  }
}

TEST(AcsifsOptions, HelpAndVersionNeedNoFolders) {
  for (auto args : {std::initializer_list<const char*>{"--help"}, std::initializer_list<const char*>{"-h"}}) {
    Parsed p = parse(args);
    EXPECT_TRUE(p.ok && p.opt.help) << p.error;
  }
  for (auto args : {std::initializer_list<const char*>{"--version"}, std::initializer_list<const char*>{"-V"},
                    std::initializer_list<const char*>{"/b", "--version"}}) {
    Parsed p = parse(args);
    EXPECT_TRUE(p.ok && p.opt.version) << p.error;
  }
  EXPECT_EQ(acsifs::version_text().rfind("acsifs ", 0), 0u);
}

TEST(AcsifsOptions, BadCommandLinesAreRefusedWithTheReason) {
  struct Case {
    std::initializer_list<const char*> args;
    const char* why;
  } cases[] = {
      {{}, "missing the backing folder and the mount point"},
      {{"/b"}, "missing the mount point after /b"},
      {{"/b", "/mnt", "/third"}, "unexpected argument /third"},
      {{"/b", "/mnt", "--frobnicate"}, "unknown option --frobnicate"},
      {{"/b", "/mnt", "-x"}, "unknown option -x"},
      // A setting without its value at the end of the line, or a value given to one that takes none.
      {{"/b", "/mnt", "--drive"}, "option --drive needs a value"},
      {{"/b", "/mnt", "--socket"}, "option --socket needs a value"},
      {{"/b", "/mnt", "-l"}, "option -l needs a value"},
      {{"/b", "/mnt", "-o"}, "option -o needs a value"},
      {{"/b", "/mnt", "-o", "-l"}, "-o takes mount options, not -l"},
      {{"-l", "-o", "/b", "/mnt"}, "bad drive letter: -o"},
      {{"/b", "/mnt", "--help=yes"}, "option --help takes no value"},
      {{"/b", "/mnt", "--no-socket=1"}, "option --no-socket takes no value"},
      {{"/b", "/mnt", "-o", "frobnicate"}, "unknown mount option: frobnicate"},
      {{"/b", "/mnt", "-o", "auto_unmount"}, "auto_unmount is not allowed"},
      {{"/b", "/mnt", "-o", "max_read=65536"}, "unknown mount option: max_read=65536"},
      {{"--drive", "1", "/b", "/mnt"}, "bad drive letter: 1"},
      {{"-o", "drive=AB", "/b", "/mnt"}, "bad drive letter: AB"},
      {{"--threads", "0", "/b", "/mnt"}, "bad thread count: 0"},
      {{"-o", "threads=257", "/b", "/mnt"}, "bad thread count: 257"},
      {{"--owner", "no-such-user-here", "/b", "/mnt"}, "unknown user: no-such-user-here"},
      {{"-o", "group=no-such-group-here", "/b", "/mnt"}, "unknown group: no-such-group-here"},
      {{"--socket-group", "no-such-group-here", "/b", "/mnt"}, "no such group: no-such-group-here"},
      {{"-o", "socket=", "/b", "/mnt"}, "empty socket path"},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    std::string line;
    for (const char* a : c.args) line += std::string(a) + " ";
    EXPECT_FALSE(p.ok) << line;
    EXPECT_NE(p.error.find(c.why), std::string::npos) << line << ": " << p.error;
  }
}

}  // namespace
