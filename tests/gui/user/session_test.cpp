// begin_session for an account of role "user": the "login" line, the windows, the bytes sent to
// the driver, the folders' attributes, the files held by their rights, the challenge and the
// watchers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QTimer>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "acsdesk/core/stats.h"
#include "acsdesk/windows/admin_window.h"
#include "acsdesk/windows/application.h"
#include "acsdesk/windows/auth.h"
#include "acsdesk/windows/ip_system_window.h"
#include "acsdesk/windows/password.h"
#include "acsdesk/windows/user_window.h"
#include "common/ctl_codes.h"
#include "platform/rtl/codepage.h"
#include "tests/gui/user/user_fixture.h"
#include "tests/support/guarded_drive.h"

namespace {

namespace fs = std::filesystem;
using gui_testing::dos_attributes;
using gui_testing::ScriptedDriver;
using gui_testing::set_dos_attributes;
using gui_testing::zero_terminated;
using user_testing::login_line;
using user_testing::UserTest;

constexpr std::uint32_t kReadOnly = 0x01, kHidden = 0x02, kSystem = 0x04, kArchive = 0x20;

class BeginUserSession : public UserTest {
 protected:
  // The program started with the data files and the accounts; the driver's record and the
  // messages start after start-up.
  void start_with(const std::vector<user>& users) {
    make_data_files();
    write_users(users);
    start();
    load_users();
    driver.calls.clear();
    clear_messages();
  }
  void begin(int index) {
    globals::current_user = index;
    globals::session_user = globals::user_list.at(static_cast<std::size_t>(index));
    begin_session(globals::session_user);
  }
  void make_folder(const std::string& name, std::uint32_t attributes) {
    fs::create_directories(drive() / name);
    set_dos_attributes(drive() / name, attributes);
  }
};

ScriptedDriver::Call allow(const std::string& folder_utf8) {
  return {acs::GUARD_ALLOW_PATH, zero_terminated(rtl::utf8_to_ansi(folder_utf8))};
}

// ---- the bytes sent to the driver ----

struct FoldersCase {
  const char* name;
  std::string home;
  std::array<std::string, 2> allowed;
  std::vector<ScriptedDriver::Call> sent;
};

class SentToDriver : public BeginUserSession, public ::testing::WithParamInterface<FoldersCase> {};

TEST_P(SentToDriver, TheHomeFolderThenEachAllowedFolderThatIsNotNone) {
  const FoldersCase& c = GetParam();
  user u = ivanov();
  u.home_path = c.home;
  u.allowed = c.allowed;
  start_with({u});
  begin(0);
  EXPECT_EQ(driver.calls, c.sent);
  EXPECT_TRUE(messages().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Folders, SentToDriver,
    ::testing::Values(
        FoldersCase{"none_allowed", "ivanov", {"_", "_"}, {allow("ivanov")}},
        FoldersCase{"first_allowed", "ivanov", {"common", "_"}, {allow("ivanov"), allow("common")}},
        FoldersCase{"second_only", "ivanov", {"_", "docs\\2026"}, {allow("ivanov"), allow("docs\\2026")}},
        FoldersCase{"both_in_order", "ivanov", {"b", "a"}, {allow("ivanov"), allow("b"), allow("a")}},
        // Windows-1251 bytes, not UTF-8 ("и" is the one byte 0xE8).
        FoldersCase{"cyrillic",
                    "иванов",
                    {"общая", "_"},
                    {{acs::GUARD_ALLOW_PATH, {0xE8, 0xE2, 0xE0, 0xED, 0xEE, 0xE2, 0}}, allow("общая")}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- attributes ----

TEST_F(BeginUserSession, ClearsOnlyTheHiddenBitOfTheHomeAndAllowedFolders) {
  user u = ivanov();
  u.allowed = {"common", "_"};
  start_with({u});
  // As start-up and a past session may leave them; "_" is a real folder here, yet names none.
  make_folder("ivanov", kReadOnly | kHidden | kSystem);
  make_folder("common", kHidden | kArchive);
  make_folder("_", kHidden);
  make_folder("petrov", kHidden);
  make_folder("ivanov/inner", kHidden);
  begin(0);
  EXPECT_EQ(dos_attributes(drive() / "ivanov"), kReadOnly | kSystem);
  EXPECT_EQ(dos_attributes(drive() / "common"), kArchive);
  EXPECT_EQ(dos_attributes(drive() / "_"), kHidden);
  EXPECT_EQ(dos_attributes(drive() / "petrov"), kHidden);
  EXPECT_EQ(dos_attributes(drive() / "ivanov/inner"), kHidden);
}

TEST_F(BeginUserSession, MissingFoldersAreSkippedSilentlyAndStillSent) {
  user u = ivanov();
  u.allowed = {"gone", "common"};
  start_with({u});
  make_folder("common", kHidden);
  begin(0);
  EXPECT_EQ(driver.calls,
            (std::vector<ScriptedDriver::Call>{allow("ivanov"), allow("gone"), allow("common")}));
  EXPECT_EQ(dos_attributes(drive() / "common"), 0u);
  EXPECT_FALSE(fs::exists(drive() / "ivanov"));
  EXPECT_TRUE(messages().empty());
  EXPECT_TRUE(globals::session_active);
}

// ---- the session's state ----

TEST_F(BeginUserSession, LogsInShowsTheMinimisedUserWindowAndStartsTheChallengeAndWatchers) {
  start_with({gui_testing::account("admin", "pass", "administrator", now()), ivanov()});
  make_folder("ivanov", kHidden);
  begin(1);
  EXPECT_EQ(events(), std::vector<std::string>{login_line("ivanov")});
  EXPECT_FALSE(Form1->isVisible());
  EXPECT_TRUE(Form3->isVisible());
  EXPECT_TRUE(Form3->isMinimized());
  EXPECT_FALSE(Form2->isVisible());
  EXPECT_TRUE(globals::session_active);
  // The challenge waits for its first tick: nothing is posed at the login.
  EXPECT_TRUE(OKBottomDlg1->Timer1->isActive());
  EXPECT_EQ(OKBottomDlg1->Timer1->interval(), 70000);
  EXPECT_FALSE(OKBottomDlg1->isVisible());
  EXPECT_EQ(globals::challenge_user, globals::session_user);
  EXPECT_TRUE(globals::answered);
  EXPECT_EQ(globals::question_index, 0);
  EXPECT_EQ(Form3->ShellChangeNotifier1->root(), "A:\\ivanov");
  EXPECT_EQ(Form3->ShellChangeNotifier2->root(), "A:\\ivanov");
  EXPECT_TRUE(messages().empty());
}

TEST_F(BeginUserSession, AnotherRoleStartsNothing) {
  user u = ivanov();
  u.role = "guest";
  start_with({u});
  begin(0);
  EXPECT_TRUE(driver.calls.empty());
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(Form1->isVisible());
  EXPECT_FALSE(Form3->isVisible());
  EXPECT_FALSE(globals::session_active);
  EXPECT_FALSE(OKBottomDlg1->Timer1->isActive());
  EXPECT_EQ(Form3->ShellChangeNotifier1->root(), "A:\\");
}

TEST_F(BeginUserSession, WithoutTheEventLogNothingOfTheSessionStarts) {
  start_with({ivanov()});
  fs::remove(work() / "stats" / "stats.log");
  globals::current_user = 0;
  globals::session_user = globals::user_list[0];
  ui::run_handler([] { begin_session(globals::session_user); });
  EXPECT_EQ(messages(), (std::vector<gui_testing::Message>{{"", "File not found"}}));
  EXPECT_TRUE(driver.calls.empty());
  EXPECT_TRUE(Form1->isVisible());
  EXPECT_FALSE(globals::session_active);
  EXPECT_FALSE(OKBottomDlg1->Timer1->isActive());
}

// ---- the held files, on a real drive ----

// What another open of a file may do.
enum class Others { everything, read_only, nothing };

// Drive A: served by acsifs (the tests' guarded drive, served open: the scripted channel stands
// for the driver) from a backing folder, so that share modes are real: the test's own opens are
// refused as any other program's are.
class HeldFiles : public BeginUserSession {
 protected:
  void SetUp() override {
    BeginUserSession::SetUp();
    const std::string why = acs::test::GuardedDrive::skip_reason();
    if (!why.empty()) GTEST_SKIP() << "the held files need a real drive: " << why;
    drive_ = std::make_unique<acs::test::GuardedDrive>(acs::test::DriveOptions("acs-held"));
    fs::create_directories(drive_->backing() / "ivanov");
    for (const char* f : {"a.txt", "b.txt"}) std::ofstream(drive_->backing() / "ivanov" / f) << "text";
    const std::string up = drive_->start_host(acs::test::HostOptions().served_open());
    ASSERT_EQ(up, "");
    driver.mount_point = drive_->mount().string();
  }
  void TearDown() override {
    // The handles go before the drive does.
    for (win32::HANDLE* h : {&globals::held_file1, &globals::held_file2}) {
      if (*h != win32::INVALID_HANDLE_VALUE) win32::CloseHandle(*h);
      *h = win32::INVALID_HANDLE_VALUE;
    }
    drive_.reset();
    BeginUserSession::TearDown();
  }
  // What another open of the file may do now.
  Others others_on(const std::string& name) {
    const std::string path = (drive_->mount() / "ivanov" / name).string();
    const bool can_read = opens(path, O_RDONLY);
    const bool can_write = opens(path, O_WRONLY);
    if (can_read && can_write) return Others::everything;
    if (can_read) return Others::read_only;
    EXPECT_FALSE(can_write) << name << " refuses readers but not writers";
    return Others::nothing;
  }
  static bool opens(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    EXPECT_EQ(errno, EBUSY) << path;
    return false;
  }

  std::unique_ptr<acs::test::GuardedDrive> drive_;
};

struct HoldCase {
  const char* name;
  std::array<std::string, 2> files;
  std::array<std::string, 2> file1, file2;
  bool held1, held2;
  Others others1, others2;               // on a.txt and b.txt
  std::vector<std::string> unheld = {};  // the paths the login's error lines name, in order
};

class HoldModes : public HeldFiles, public ::testing::WithParamInterface<HoldCase> {};

using O = Others;

TEST_P(HoldModes, EachFileIsHeldByItsRights) {
  const HoldCase& c = GetParam();
  user u = ivanov();
  u.allowed_files = c.files;
  u.file1 = c.file1;
  u.file2 = c.file2;
  start_with({u});
  begin(0);
  EXPECT_EQ(globals::held_file1 != win32::INVALID_HANDLE_VALUE, c.held1);
  EXPECT_EQ(globals::held_file2 != win32::INVALID_HANDLE_VALUE, c.held2);
  EXPECT_EQ(others_on("a.txt"), c.others1);
  EXPECT_EQ(others_on("b.txt"), c.others2);
  // A file that cannot be held shows nothing: the event log says so, once the session is whole.
  EXPECT_TRUE(messages().empty());
  EXPECT_TRUE(globals::session_active);
  std::vector<std::string> expected{user_testing::login_line("ivanov")};
  for (const std::string& path : c.unheld) {
    expected.push_back(" Ошибка. Файл пользователя ivanov не удержан: " + path);
  }
  EXPECT_EQ(events(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rights, HoldModes,
    ::testing::Values(
        HoldCase{"both_read_only",
                 {"a.txt", "b.txt"},
                 {"r", "_"},
                 {"r", "_"},
                 true,
                 true,
                 O::read_only,
                 O::read_only},
        HoldCase{
            "both_no_access", {"a.txt", "b.txt"}, {"_", "_"}, {"_", "_"}, true, true, O::nothing, O::nothing},
        HoldCase{"read_only_and_no_access",
                 {"a.txt", "b.txt"},
                 {"r", "_"},
                 {"_", "_"},
                 true,
                 true,
                 O::read_only,
                 O::nothing},
        // A file the user may write is not held, whatever its read right.
        HoldCase{"writable_not_held",
                 {"a.txt", "b.txt"},
                 {"r", "w"},
                 {"_", "w"},
                 false,
                 false,
                 O::everything,
                 O::everything},
        // The defaults of an account without allowed files: a file named _ that does not exist.
        HoldCase{
            "none_named", {"_", "_"}, {"r", "_"}, {"r", "_"}, false, false, O::everything, O::everything},
        HoldCase{"second_missing",
                 {"a.txt", "missing.txt"},
                 {"_", "_"},
                 {"_", "_"},
                 true,
                 false,
                 O::nothing,
                 O::everything,
                 {"a:\\ivanov\\missing.txt"}},
        // Files named by their path on the drive rather than inside the home folder.
        HoldCase{"drive_paths",
                 {"ivanov\\a.txt", "\\ivanov\\b.txt"},
                 {"r", "_"},
                 {"_", "_"},
                 false,
                 false,
                 O::everything,
                 O::everything,
                 {"a:\\ivanov\\ivanov\\a.txt", "a:\\ivanov\\\\ivanov\\b.txt"}},
        // Both rights name one file: the read-only hold comes first, then the hold without
        // sharing conflicts with it and fails, which the login's error line says.
        HoldCase{"one_file_twice",
                 {"a.txt", "a.txt"},
                 {"_", "_"},
                 {"r", "_"},
                 false,
                 true,
                 O::read_only,
                 O::everything,
                 {"a:\\ivanov\\a.txt"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
