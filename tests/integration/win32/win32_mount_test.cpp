// acsdesk's system calls on a real drive A:, served by the host's FUSE front end: attributes set
// through the drive are what other programs read, folder listings come through the mount, and a
// held file keeps other programs out as its share mode says until it is closed.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mount_fixture.h"
// The host's headers name the driver's attribute bits as macros; this test speaks acsdesk's.
#undef FILE_ATTRIBUTE_READONLY
#undef FILE_ATTRIBUTE_HIDDEN
#undef FILE_ATTRIBUTE_SYSTEM
#undef FILE_ATTRIBUTE_DIRECTORY
#undef FILE_ATTRIBUTE_ARCHIVE
#include "platform/win32/attributes.h"
#include "platform/win32/device.h"
#include "platform/win32/drives.h"
#include "platform/win32/files.h"

namespace {

using acs::test::Child;
using acs::test::run;
using acs::test::RunResult;
using win32::DWORD;

// The drive query answers the test's mount point for A:.
class MountChannel final : public win32::DeviceChannel {
 public:
  explicit MountChannel(std::string root) : root_(std::move(root)) {}
  DWORD open(std::string_view, DWORD, std::uint64_t*) override { return win32::ERROR_FILE_NOT_FOUND; }
  DWORD control(std::uint64_t, DWORD, std::span<const std::uint8_t>, std::span<std::uint8_t>,
                DWORD*) override {
    return win32::ERROR_INVALID_HANDLE;
  }
  void close(std::uint64_t) override {}
  DWORD query_drive(char letter, std::string* mount_point) override {
    if (letter != 'A') return win32::ERROR_INVALID_DRIVE;
    if (gone) return win32::ERROR_NOT_READY;  // as the real channel answers with no host
    *mount_point = root_;
    return 0;
  }
  bool gone = false;  // the host has stopped: nobody answers for the drive

 private:
  std::string root_;
};

class Win32MountTest : public acs::test::MountTest {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    channel_ = std::make_unique<MountChannel>(mnt_);
    win32::forget_drive_mappings();
    win32::set_device_channel(channel_.get());
  }
  void TearDown() override {
    win32::set_device_channel(nullptr);
    win32::forget_drive_mappings();
    MountTest::TearDown();
  }

  // user.DOSATTRIB as getfattr reads it through the mount.
  std::string getfattr(const std::string& rel) {
    RunResult r = run({"getfattr", "--only-values", "-n", "user.DOSATTRIB", m(rel)});
    return r.status == 0 ? r.out : "error: " + r.err;
  }

  std::unique_ptr<MountChannel> channel_;
};

bool have_getfattr() { return run({"getfattr", "--version"}).status == 0; }

TEST_F(Win32MountTest, AttributesThroughTheDriveAreWhatOtherProgramsSee) {
  if (!have_getfattr()) GTEST_SKIP() << "getfattr (package attr) is not installed";
  ASSERT_EQ(mkdir(b("DOCS").c_str(), 0700), 0);
  write_backing("NOTE.TXT", "n");
  set_backing_attr("NOTE.TXT", "0x21");
  mount();
  struct Case {
    std::string path;  // as the program spells it
    std::string rel;   // the entry on the mount
    DWORD start;       // what the drive holds at first
  } cases[] = {
      {"A:\\DOCS", "DOCS", win32::FILE_ATTRIBUTE_DIRECTORY},
      {"a:\\docs", "DOCS", win32::FILE_ATTRIBUTE_DIRECTORY},  // names without regard to case
      {"A:\\Note.txt", "NOTE.TXT", win32::FILE_ATTRIBUTE_READONLY | win32::FILE_ATTRIBUTE_ARCHIVE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(win32::GetFileAttributes(c.path), c.start);
    ASSERT_TRUE(
        win32::SetFileAttributes(c.path, win32::GetFileAttributes(c.path) | win32::FILE_ATTRIBUTE_HIDDEN));
    char want[16];
    std::snprintf(want, sizeof want, "0x%x", static_cast<unsigned>(c.start | win32::FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(getfattr(c.rel), want);
    EXPECT_EQ(win32::GetFileAttributes(c.path), c.start | win32::FILE_ATTRIBUTE_HIDDEN);
    ASSERT_TRUE(
        win32::SetFileAttributes(c.path, win32::GetFileAttributes(c.path) & ~win32::FILE_ATTRIBUTE_HIDDEN));
    std::snprintf(want, sizeof want, "0x%x", static_cast<unsigned>(c.start));
    EXPECT_EQ(getfattr(c.rel), want);
  }
  // What another program sets, the program reads.
  ASSERT_EQ(run({"setfattr", "-n", "user.DOSATTRIB", "-v", "\"0x6\"", m("DOCS")}).status, 0);
  EXPECT_EQ(win32::GetFileAttributes("A:\\DOCS"),
            win32::FILE_ATTRIBUTE_DIRECTORY | win32::FILE_ATTRIBUTE_HIDDEN | win32::FILE_ATTRIBUTE_SYSTEM);
  // A read-only file set through the drive refuses another program's write.
  RunResult wr = run({"sh", "-c", "echo more >> " + m("NOTE.TXT")});
  EXPECT_NE(wr.status, 0);
  EXPECT_EQ(read_backing("NOTE.TXT"), "n");
  // Missing entries fail with the system's error.
  EXPECT_EQ(win32::GetFileAttributes("A:\\NONE"), win32::INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(win32::SetFileAttributes("A:\\NONE", 0));
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_FILE_NOT_FOUND);
}

// A drive that goes while the program runs (its stick pulled, its host stopped) is "no drive" from
// the next call on, as at start-up without one, not the empty folder left where it was mounted; a
// drive that comes back at the same place is found again.
TEST_F(Win32MountTest, ADriveThatGoesIsNoDriveUntilItComesBack) {
  ASSERT_EQ(mkdir(b("DOCS").c_str(), 0700), 0);
  mount();
  ASSERT_EQ(win32::GetFileAttributes("A:\\DOCS"), win32::FILE_ATTRIBUTE_DIRECTORY);
  unmount();
  channel_->gone = true;
  EXPECT_EQ(win32::GetFileAttributes("A:\\DOCS"), win32::INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_NOT_READY);
  std::string native;
  EXPECT_FALSE(win32::native_path("A:\\", &native));
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_NOT_READY);
  channel_->gone = false;
  mount();
  EXPECT_EQ(win32::GetFileAttributes("A:\\DOCS"), win32::FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(Win32MountTest, FolderListingsOfTheDrive) {
  for (const char* f : {"users", "users/IVANOV", "users/petrov", "keys", "Stats", "HIDDEN", "SYS"})
    ASSERT_EQ(mkdir(b(f).c_str(), 0700), 0) << f;
  write_backing("FILE.TXT", "");
  set_backing_attr("HIDDEN", "0x2");
  set_backing_attr("SYS", "0x4");
  mount();
  EXPECT_EQ(win32::folder_listing("A:\\"), (std::vector<std::string>{"A:\\keys", "A:\\Stats", "A:\\users"}));
  // The way down as spelled, the subfolders as the drive keeps them.
  EXPECT_EQ(win32::folder_listing("a:\\USERS"),
            (std::vector<std::string>{"A:\\USERS", "A:\\USERS\\IVANOV", "A:\\USERS\\petrov"}));
  // Hiding a folder through the drive takes it out of the next listing.
  ASSERT_TRUE(win32::SetFileAttributes("A:\\keys",
                                       win32::GetFileAttributes("A:\\keys") | win32::FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(win32::folder_listing("A:\\"), (std::vector<std::string>{"A:\\Stats", "A:\\users"}));
  // The drive as the current folder, and back.
  const std::string start = win32::current_folder();
  win32::set_current_folder("A:");
  EXPECT_EQ(win32::current_folder(), "A:\\");
  EXPECT_EQ(win32::folder_listing(win32::current_folder()),
            (std::vector<std::string>{"A:\\Stats", "A:\\users"}));
  win32::set_current_folder(start);
  EXPECT_EQ(win32::current_folder(), start);
}

// The files are held by win32_calls, a process that starts no other program: a program started
// while a file on the drive is held would carry the holder's descriptor through its start (see
// win32_calls.cpp).
class Holder {
 public:
  explicit Holder(const std::string& mount_point) : child_({WIN32_CALLS, mount_point}) {}
  // "ok ID" or "err ERROR".
  std::string open(const std::string& path, DWORD share) {
    return child_.ask("open " + path + " " + std::to_string(share));
  }
  std::string close(const std::string& id) { return child_.ask("close " + id); }

 private:
  Child child_;
};

std::string sharing_violation() { return "err " + std::to_string(win32::ERROR_SHARING_VIOLATION); }

// The kernel tells the drive that a program's last descriptor of a file is closed after close()
// has returned, on its own time: what the closed handle held lasts until then. Calls `done`
// until it holds, a minute at most; false when it never did.
template <typename Done>
bool once_released(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST_F(Win32MountTest, AHeldFileKeepsOtherProgramsOutAsItsShareModeSays) {
  ASSERT_EQ(mkdir(b("USERS").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(b("USERS/IVANOV").c_str(), 0700), 0);
  write_backing("USERS/IVANOV/plan.txt", "plan\n");
  mount();
  const std::string file = m("USERS/IVANOV/plan.txt");
  struct Case {
    DWORD share;
    bool others_read, others_write;
  } cases[] = {
      {0, false, false},                      // no sharing: nobody else gets in
      {win32::FILE_SHARE_READ, true, false},  // read-only sharing: readers pass, writers are busy
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.share);
    Holder holder(mnt_);
    // Spelled as a session spells it: a small drive letter, the home folder, the file. (The writer
    // of the case before may not be released yet.)
    std::string held;
    once_released(
        [&] { return (held = holder.open("a:\\USERS\\IVANOV\\plan.txt", c.share)) != sharing_violation(); });
    ASSERT_EQ(held.rfind("ok ", 0), 0u) << held;
    RunResult rd = run({"cat", file});
    EXPECT_EQ(rd.status == 0, c.others_read) << rd.err;
    if (c.others_read) {
      EXPECT_EQ(rd.out, "plan\n");
    } else {
      EXPECT_NE(rd.err.find("busy"), std::string::npos) << rd.err;
    }
    RunResult wr = run({"sh", "-c", "echo more >> " + file});
    EXPECT_EQ(wr.status == 0, c.others_write) << wr.err;
    EXPECT_NE(wr.err.find("busy"), std::string::npos) << wr.err;
    EXPECT_NE(run({"rm", "-f", file}).status, 0) << "a held file is not deleted";
    EXPECT_NE(run({"mv", file, m("USERS/IVANOV/other.txt")}).status, 0) << "nor renamed";
    // A second open of the same program is another open too.
    const std::string again = holder.open("A:\\USERS\\IVANOV\\PLAN.TXT", win32::FILE_SHARE_READ);
    EXPECT_EQ(again.rfind("ok ", 0) == 0, c.others_read) << again;
    if (!c.others_read) {
      EXPECT_EQ(again, sharing_violation());
    } else {
      EXPECT_EQ(holder.close(again.substr(3)), "ok");
    }
    // Closing releases the file: everyone gets in again.
    EXPECT_EQ(holder.close(held.substr(3)), "ok");
    RunResult after;
    EXPECT_TRUE(once_released([&] { return (after = run({"cat", file})).status == 0; })) << after.err;
    EXPECT_EQ(after.out, "plan\n");
    EXPECT_TRUE(once_released([&] {
      return run({acs::test::helper_path(), "open", file, "w"}).out == "ok\n";
    }));
    EXPECT_EQ(holder.close(held.substr(3)), "err " + std::to_string(win32::ERROR_INVALID_HANDLE));
  }
  EXPECT_EQ(read_backing("USERS/IVANOV/plan.txt"), "plan\n");
}

TEST_F(Win32MountTest, AFileAnotherProgramWritesCannotBeHeld) {
  write_backing("f.txt", "x");
  mount();
  Holder holder(mnt_);
  Child writer({acs::test::helper_path()});
  ASSERT_EQ(writer.ask("open 1 " + m("f.txt") + " w"), "ok");
  for (DWORD share : {DWORD{0}, win32::FILE_SHARE_READ}) {
    EXPECT_EQ(holder.open("A:\\f.txt", share), sharing_violation()) << share;
  }
  ASSERT_EQ(writer.ask("close 1"), "ok");
  std::string held;
  once_released([&] { return (held = holder.open("A:\\f.txt", 0)) != sharing_violation(); });
  ASSERT_EQ(held.rfind("ok ", 0), 0u) << held;
  EXPECT_EQ(writer.ask("open 2 " + m("f.txt") + " r"), "err " + std::to_string(EBUSY));
  EXPECT_EQ(holder.close(held.substr(3)), "ok");
  std::string reopened;
  once_released([&] {
    return (reopened = writer.ask("open 2 " + m("f.txt") + " r")) != "err " + std::to_string(EBUSY);
  });
  EXPECT_EQ(reopened, "ok");
  EXPECT_EQ(holder.open("A:\\NONE.TXT", 0), "err " + std::to_string(win32::ERROR_FILE_NOT_FOUND));
}

}  // namespace
