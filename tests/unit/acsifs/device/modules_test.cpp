// Loading and unloading driver modules by opening and closing their device file names, with small
// test modules that report every message of their control procedure.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "acsifs/device/device_modules.h"
#include "platform/vxd/vxd_host.h"
#include "tests/support/temp_dir.h"

namespace {

std::mutex said_mutex;
std::vector<std::string> said;

void collect(const char* text) {
  std::lock_guard lock(said_mutex);
  said.emplace_back(text);
}

std::vector<std::string> take_said() {
  std::lock_guard lock(said_mutex);
  return std::exchange(said, {});
}

constexpr std::uint32_t kDeleteOnClose = 0x04000000;

class ModuleDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    acs::vxd::set_debug_sink(collect);
    take_said();
    devhost::ModuleConfig config;
    config.folder = DEVICE_TEST_MODULES;
    config.modules = {{"test.vxd", "TSTDEV  "},
                      {"badname.vxd", "TSTDEV  "},
                      {"refuse.vxd", "TSTDEV  "},
                      {"failinit.vxd", "TSTDEV  "},
                      {"missing.vxd", "TSTDEV  "}};
    config.log = [this](const std::string& text) { logged_.push_back(text); };
    config.state_narrowed = [this] { ++narrowed_; };
    devices_ = std::make_unique<devhost::ModuleDevices>(config);
    me_.pid = getpid();
    me_.uid = getuid();
  }
  void TearDown() override {
    devices_.reset();
    acs::vxd::set_debug_sink(nullptr);
  }

  devhost::HandleId open(std::string_view name = "test.vxd", std::uint32_t flags = kDeleteOnClose) {
    devhost::HandleId h = 0;
    EXPECT_EQ(devices_->open(name, flags, me_, &h), 0u) << name;
    return h;
  }
  std::uint32_t call(devhost::HandleId h, std::uint32_t code, std::vector<std::uint8_t> in,
                     std::vector<std::uint8_t>* out) {
    std::uint32_t returned = 0;
    std::uint32_t result = devices_->control(h, code, in, *out, &returned);
    out->resize(returned);
    return result;
  }
  std::string ioctl_line(std::uint32_t code, std::uint32_t in_size, bool holder) {
    char line[96];
    std::snprintf(line, sizeof line, "ioctl %x %u %d %d", code, in_size, getpid(), holder ? 1 : 0);
    return line;
  }
  acs::vxd::ProcessIdentity my_identity() {
    acs::vxd::ProcessIdentity id;
    char name[256];
    acs::vxd::query_process(getpid(), &id, name, sizeof name);
    return id;
  }

  devhost::Peer me_;
  std::vector<std::string> logged_;
  int narrowed_ = 0;  // calls of state_narrowed
  std::unique_ptr<devhost::ModuleDevices> devices_;
};

TEST_F(ModuleDevicesTest, OpenLoadsControlsReachTheProcedureCloseUnloads) {
  EXPECT_FALSE(devices_->loaded("test.vxd"));
  devhost::HandleId h = open("TEST.VXD");  // file names are compared as Windows does
  EXPECT_TRUE(devices_->loaded("test.vxd"));
  // Loaded, initialised, then the open itself; the opener is not a holder until it is accepted.
  EXPECT_EQ(take_said(), (std::vector<std::string>{"init", ioctl_line(0, 0, false)}));
  EXPECT_EQ(acs::vxd::handles_held(my_identity()), 1);

  std::vector<std::uint8_t> out(8);
  EXPECT_EQ(call(h, 0x8300010C, {1, 2, 3}, &out), 0u);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{3, 2, 1}));
  std::vector<std::uint8_t> none;
  EXPECT_EQ(call(h, 0x83000199, {}, &none), 1u);  // the driver's own answer comes back
  // Each call acts for the caller, who now holds a handle.
  EXPECT_EQ(take_said(),
            (std::vector<std::string>{ioctl_line(0x8300010C, 3, true), ioctl_line(0x83000199, 0, true)}));

  devices_->close(h, devhost::CloseKind::orderly);
  EXPECT_EQ(take_said(), (std::vector<std::string>{ioctl_line(0xFFFFFFFF, 0, false), "exit"}));
  EXPECT_FALSE(devices_->loaded("test.vxd"));
  EXPECT_EQ(acs::vxd::handles_held(my_identity()), 0);
  // A closed handle is gone.
  std::vector<std::uint8_t> out2(1);
  EXPECT_EQ(call(h, 0x83000108, {}, &out2), 6u);
}

// The host is told before the answer of every accepted guard code that may narrow what passes,
// so that it can make the kernel drop what it holds; and when a holder goes while the drive is
// not open.
TEST_F(ModuleDevicesTest, TheHostIsToldOfEveryAcceptedCodeThatMayNarrowWhatPasses) {
  devhost::HandleId h = open();
  struct Case {
    const char* what;
    std::uint32_t code;
    std::vector<std::uint8_t> input;
    bool narrows;
  } cases[] = {
      {"GUARD_OPEN_ALL", 0x83000048, {}, false},    {"GUARD_LOCK_ALL", 0x8300004C, {}, true},
      {"GUARD_SET_DRIVE", 0x83000050, {'A'}, true}, {"GUARD_ALLOW_PATH", 0x83000054, {'P', 0}, true},
      {"GUARD_CLEAR_PATHS", 0x83000058, {}, true},  {"GUARD_SET_PROGRAM", 0x8300005C, {'x', 0}, true},
      {"LOG_START", 0x83000014, {}, false},         {"a code the driver refuses", 0x83000199, {}, false},
  };
  for (const auto& c : cases) {
    narrowed_ = 0;
    std::vector<std::uint8_t> none;
    call(h, c.code, c.input, &none);
    EXPECT_EQ(narrowed_, c.narrows ? 1 : 0) << c.what;
  }
  // A second holder goes while the drive is locked: told. The last one goes with the drive open:
  // not told (the driver unloads).
  devhost::HandleId second = open();
  std::vector<std::uint8_t> none;
  call(h, 0x8300004C, {}, &none);
  narrowed_ = 0;
  devices_->close(second, devhost::CloseKind::orderly);
  EXPECT_EQ(narrowed_, 1);
  call(h, 0x83000048, {}, &none);
  narrowed_ = 0;
  devices_->close(h, devhost::CloseKind::orderly);
  EXPECT_EQ(narrowed_, 0);
  EXPECT_FALSE(devices_->loaded("test.vxd"));
}

// A holder that went without closing (killed, crashed) locks the guard whatever mode its session
// left, for its own handle's end: the lock goes to the driver before the close, the kernel's pages
// are dropped, a line names the holder's pid, and the driver stays loaded with its state. Only a
// close in order with the drive open unloads it.
TEST_F(ModuleDevicesTest, AHolderThatWentWithoutClosingLocksTheGuardAndKeepsTheDriver) {
  struct Case {
    const char* mode;
    std::uint32_t code;
    std::vector<std::uint8_t> input;
    bool last;  // the dropped handle was the last one
  } cases[] = {
      {"open", 0x83000048, {}, true},
      {"locked", 0x8300004C, {}, true},
      {"list", 0x83000054, {'P', 0}, true},
      {"open, with another holder left", 0x83000048, {}, false},
  };
  for (const auto& c : cases) {
    devhost::HandleId h = open();
    devhost::HandleId other = c.last ? 0 : open();
    std::vector<std::uint8_t> none;
    ASSERT_EQ(call(h, c.code, c.input, &none), 0u) << c.mode;
    take_said();
    logged_.clear();
    narrowed_ = 0;
    devices_->close(h, devhost::CloseKind::dropped);
    EXPECT_EQ(take_said(), (std::vector<std::string>{ioctl_line(0x8300004C, 0, !c.last),
                                                     ioctl_line(0xFFFFFFFF, 0, !c.last)}))
        << c.mode;
    EXPECT_TRUE(devices_->loaded("test.vxd")) << c.mode;
    EXPECT_EQ(devices_->mode("test.vxd"), devhost::GuardMode::locked) << c.mode;
    EXPECT_GE(narrowed_, 1) << c.mode;
    ASSERT_FALSE(logged_.empty()) << c.mode;
    EXPECT_NE(logged_[0].find("went without closing it"), std::string::npos) << logged_[0];
    EXPECT_NE(logged_[0].find("pid " + std::to_string(getpid())), std::string::npos) << logged_[0];
    EXPECT_NE(logged_[0].find("the guard is locked"), std::string::npos) << logged_[0];
    // The next holder finds that driver, opens the drive and closes in order: unloaded.
    devhost::HandleId next = c.last ? open() : other;
    ASSERT_EQ(call(next, 0x83000048, {}, &none), 0u);
    devices_->close(next, devhost::CloseKind::orderly);
    EXPECT_FALSE(devices_->loaded("test.vxd")) << c.mode;
    take_said();
  }
  // A close in order with the drive locked keeps the driver too, and locks nothing anew.
  devhost::HandleId h = open();
  std::vector<std::uint8_t> none;
  call(h, 0x8300004C, {}, &none);
  take_said();
  devices_->close(h, devhost::CloseKind::orderly);
  EXPECT_EQ(take_said(), std::vector<std::string>{ioctl_line(0xFFFFFFFF, 0, false)});
  EXPECT_TRUE(devices_->loaded("test.vxd"));
}

// The host's own start: the driver loaded and put in the state acsdesk's start-up leaves, for the
// host itself, which holds no handle (the codes act for no holder); the next open finds it.
TEST_F(ModuleDevicesTest, StartLockedLoadsTheDriverInAcsdesksStartUpStateForTheNextOpen) {
  std::string why;
  ASSERT_TRUE(devices_->start_locked("TEST.VXD", "acsdesk", 'A', &why)) << why;
  EXPECT_EQ(take_said(), (std::vector<std::string>{"init", ioctl_line(0x8300005C, 8, false),
                                                   ioctl_line(0x83000050, 1, false),
                                                   ioctl_line(0x8300004C, 0, false)}));
  EXPECT_TRUE(devices_->loaded("test.vxd"));
  EXPECT_EQ(devices_->mode("test.vxd"), devhost::GuardMode::locked);
  EXPECT_EQ(devices_->open_handles(), 0u);
  EXPECT_EQ(acs::vxd::handles_held(my_identity()), 0);
  EXPECT_EQ(narrowed_, 1);
  // The next open shares it, without a second load; a close with the drive locked keeps it.
  devhost::HandleId h = open("test.vxd", 0);
  EXPECT_EQ(take_said(), std::vector<std::string>{ioctl_line(0, 0, false)});
  devices_->close(h, devhost::CloseKind::orderly);
  EXPECT_TRUE(devices_->loaded("test.vxd"));
  // As after a killed holder: the first close in order with the drive open unloads it, even for
  // a handle opened without delete-on-close.
  h = open("test.vxd", 0);
  std::vector<std::uint8_t> none;
  call(h, 0x83000048, {}, &none);
  devices_->close(h, devhost::CloseKind::orderly);
  EXPECT_FALSE(devices_->loaded("test.vxd"));
  take_said();

  struct Case {
    const char* name;
    const char* reason;
  } failures[] = {
      {"nosuch.vxd", "no driver module"},
      {"missing.vxd", "no driver module at"},
      {"failinit.vxd", "failed its initialisation"},
  };
  for (const auto& c : failures) {
    why.clear();
    EXPECT_FALSE(devices_->start_locked(c.name, "acsdesk", 'A', &why)) << c.name;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
    EXPECT_FALSE(devices_->loaded(c.name)) << c.name;
  }
}

TEST_F(ModuleDevicesTest, ASecondOpenSharesTheLoadedModule) {
  devhost::HandleId a = open();
  devhost::HandleId b = open();
  EXPECT_EQ(take_said(), (std::vector<std::string>{"init", ioctl_line(0, 0, false), ioctl_line(0, 0, true)}));
  EXPECT_EQ(acs::vxd::handles_held(my_identity()), 2);
  std::vector<std::uint8_t> out(1);
  EXPECT_EQ(call(a, 0x83000104, {9}, &out), 0u);
  out.resize(1);
  EXPECT_EQ(call(b, 0x83000108, {}, &out), 0u);
  EXPECT_EQ(out, std::vector<std::uint8_t>{9});  // one module, one state
  devices_->close(a, devhost::CloseKind::orderly);
  EXPECT_TRUE(devices_->loaded("test.vxd"));
  devices_->close(b, devhost::CloseKind::orderly);
  EXPECT_FALSE(devices_->loaded("test.vxd"));
}

TEST_F(ModuleDevicesTest, AReloadStartsFromTheInitialState) {
  devhost::HandleId h = open();
  std::vector<std::uint8_t> out(1);
  call(h, 0x83000104, {42}, &out);
  devices_->close(h, devhost::CloseKind::orderly);
  h = open();
  out.assign(1, 0xFF);
  EXPECT_EQ(call(h, 0x83000108, {}, &out), 0u);
  EXPECT_EQ(out, std::vector<std::uint8_t>{0});
  devices_->close(h, devhost::CloseKind::orderly);
  for (const auto& text : logged_) ADD_FAILURE() << text;  // e.g. "still resident"
}

TEST_F(ModuleDevicesTest, AHandleWithoutDeleteOnCloseKeepsTheModuleWhileOpen) {
  devhost::HandleId plain = open("test.vxd", 0);
  devhost::HandleId doc = open();
  devices_->close(doc, devhost::CloseKind::orderly);
  EXPECT_TRUE(devices_->loaded("test.vxd"));  // never unloaded under a handle that reaches it
  std::vector<std::uint8_t> out(1);
  EXPECT_EQ(call(plain, 0x83000108, {}, &out), 0u);
  devices_->close(plain, devhost::CloseKind::orderly);
  EXPECT_FALSE(devices_->loaded("test.vxd"));

  // Without any delete-on-close handle the module stays loaded after the last close.
  plain = open("test.vxd", 0);
  devices_->close(plain, devhost::CloseKind::orderly);
  EXPECT_TRUE(devices_->loaded("test.vxd"));
  take_said();
  devices_.reset();  // the host's end unloads it
  EXPECT_EQ(take_said(), std::vector<std::string>{"exit"});
}

TEST_F(ModuleDevicesTest, OpensThatFailSayWhyAndLeaveNothingLoaded) {
  struct Case {
    const char* name;
    std::uint32_t error;
    std::vector<std::string> said;
  } cases[] = {
      {"nosuch.vxd", 2, {}},
      {"missing.vxd", 2, {}},  // listed, but no file in the folder
      {"../test.vxd", 2, {}},  // never a path
      {"badname.vxd", 2, {}},  // checked before any message is sent
      {"failinit.vxd", 2, {"init"}},
      {"refuse.vxd", 5, {"init", "ioctl 0 0 " + std::to_string(getpid()) + " 0", "exit"}},
  };
  for (const auto& c : cases) {
    devhost::HandleId h = 0;
    EXPECT_EQ(devices_->open(c.name, kDeleteOnClose, me_, &h), c.error) << c.name;
    EXPECT_EQ(take_said(), c.said) << c.name;
    EXPECT_FALSE(devices_->loaded(c.name)) << c.name;
  }
  EXPECT_EQ(devices_->open_handles(), 0u);
  EXPECT_EQ(acs::vxd::handles_held(my_identity()), 0);

  // A peer whose process is already gone holds nothing.
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  devhost::Peer gone = me_;
  gone.pid = child;
  devhost::HandleId h = 0;
  EXPECT_EQ(devices_->open("test.vxd", kDeleteOnClose, gone, &h), 5u);
  EXPECT_FALSE(devices_->loaded("test.vxd"));
}

// Only a module that nobody but root and the host's user could have placed is loaded: neither the
// module, its folder nor any folder above it up to / may be writable by others (a sticky folder
// such as /tmp excepted, whose entries others cannot rename).
TEST(ModuleTrust, AModuleOthersCouldHavePlacedIsNeverLoaded) {
  struct Case {
    const char* what;
    mode_t folder_mode;
    mode_t file_mode;
    bool other_owner;
    bool as_link;
    mode_t parent_mode;  // the folder that holds the module folder
    bool parent_other_owner;
    bool through_link;  // the module folder is named by a link beside the parent
    std::uint32_t error;
  } cases[] = {
      {"owner-only folder and file", 0755, 0755, false, false, 0755, false, false, 0},
      {"folder writable by others", 0777, 0755, false, false, 0755, false, false, 2},
      {"folder writable by its group", 0775, 0755, false, false, 0755, false, false, 2},
      {"file writable by others", 0755, 0757, false, false, 0755, false, false, 2},
      {"file owned by another user", 0755, 0755, true, false, 0755, false, false, 2},
      {"file is a link", 0755, 0755, false, true, 0755, false, false, 2},
      {"parent writable by others", 0755, 0755, false, false, 0777, false, false, 2},
      {"parent writable by its group", 0755, 0755, false, false, 0775, false, false, 2},
      {"parent owned by another user", 0755, 0755, false, false, 0755, true, false, 2},
      {"parent writable by others but sticky", 0755, 0755, false, false, 01777, false, false, 0},
      {"through a link, the real parent writable by others", 0755, 0755, false, false, 0777, false, true, 2},
      {"through a link to a trusted folder", 0755, 0755, false, false, 0755, false, true, 0},
  };
  const std::string source = std::string(DEVICE_TEST_MODULES) + "/test.vxd";
  for (const auto& c : cases) {
    if ((c.other_owner || c.parent_other_owner) && geteuid() != 0) continue;  // only root gives files away
    const testing_support::TempDir dir(testing_support::TempDir::Enter::no, "acs-modules");
    const std::string base = dir.path().string();
    const std::string parent = base + "/up";
    const std::string folder = parent + "/modules";
    ASSERT_EQ(mkdir(parent.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string target = folder + "/test.vxd";
    if (c.as_link) {
      ASSERT_EQ(symlink(source.c_str(), target.c_str()), 0);
    } else {
      ASSERT_EQ(std::system(("cp " + source + " " + target).c_str()), 0);
      ASSERT_EQ(chmod(target.c_str(), c.file_mode), 0);
      if (c.other_owner) {
        ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
      }
    }
    ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);
    ASSERT_EQ(chmod(parent.c_str(), c.parent_mode), 0);
    if (c.parent_other_owner) {
      ASSERT_EQ(chown(parent.c_str(), 65534, 65534), 0);
    }
    std::string named = folder;
    if (c.through_link) {
      named = base + "/link";
      ASSERT_EQ(symlink(folder.c_str(), named.c_str()), 0);
    }

    devhost::ModuleConfig config;
    config.folder = named;
    config.modules = {{"test.vxd", "TSTDEV  "}};
    std::vector<std::string> logged;
    config.log = [&logged](const std::string& text) { logged.push_back(text); };
    {
      devhost::ModuleDevices devices(config);
      devhost::Peer me;
      me.pid = getpid();
      me.uid = getuid();
      devhost::HandleId h = 0;
      EXPECT_EQ(devices.open("test.vxd", kDeleteOnClose, me, &h), c.error) << c.what;
      EXPECT_EQ(devices.loaded("test.vxd"), c.error == 0) << c.what;
      if (c.error != 0) {
        EXPECT_FALSE(logged.empty()) << c.what;
      }
    }
    take_said();
  }
}

TEST_F(ModuleDevicesTest, TheHostsEndClosesEveryHandleAndUnloads) {
  open();
  open();
  take_said();
  devices_.reset();
  EXPECT_EQ(take_said(), (std::vector<std::string>{ioctl_line(0xFFFFFFFF, 0, true),
                                                   ioctl_line(0xFFFFFFFF, 0, false), "exit"}));
  EXPECT_EQ(acs::vxd::handles_held(my_identity()), 0);
}

}  // namespace
