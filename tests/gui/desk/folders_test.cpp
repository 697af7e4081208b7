// Start-up's listing and hiding of the folders, and showing them again at "Выйти".
#include <QLineEdit>
#include <QPushButton>

#include <filesystem>

#include "acsdesk/windows/encrypt_window.h"
#include "acsdesk/driver/ip_system.h"
#include "acsdesk/windows/ip_system_window.h"
#include "acsdesk/windows/password.h"
#include "acsdesk/windows/program.h"
#include "common/ctl_codes.h"
#include "platform/win32/attributes.h"
#include "tests/gui/support/gui_test.h"
#include "ui_password.h"

namespace {

namespace fs = std::filesystem;
using gui_testing::dos_attributes;
using gui_testing::GuiTest;
using gui_testing::Message;
using gui_testing::ScriptedDriver;
using gui_testing::set_dos_attributes;
using gui_testing::zero_terminated;

// Starts the program on a scratch drive and working folder and compares DOS attributes and driver
// calls with what start-up, exit and closing the window should leave. Start-up sends the program's
// name and the drive, hides folders and then locks; an administrator's exit opens the drive and
// takes the hidden attribute off again. The link between the two is globals::drive_folders, which
// start-up fills, so folders have to be made before start() to be covered.
constexpr std::uint32_t kHidden = win32::FILE_ATTRIBUTE_HIDDEN;
constexpr std::uint32_t kReadOnly = win32::FILE_ATTRIBUTE_READONLY;
constexpr std::uint32_t kSystem = win32::FILE_ATTRIBUTE_SYSTEM;

class Folders : public GuiTest {
 protected:
  // Makes the folder (and its parents) with the given attributes.
  fs::path folder(const fs::path& path, std::uint32_t attributes = 0) {
    fs::create_directories(path);
    if (attributes != 0) set_dos_attributes(path, attributes);
    return path;
  }
  // The data files with one administrator, made before start().
  void make_administrator() {
    // The data files come first and the account list is then written over them; both must be in
    // place before start() and the exit dialog.
    make_data_files();
    write_users({gui_testing::account("admin", "secret", "administrator", 0)});
  }
  // "Выйти", answered with the administrator's name and password.
  static void exit_as_administrator() {
    // N2Click opens the dialog for the exit question and FormActivate loads the accounts the
    // answer is checked against, so both come before the fields are filled.
    Form1->N2Click();
    PasswordDlg->FormActivate();
    PasswordDlg->ui->Edit1->setText("admin");
    PasswordDlg->ui->Password->setText("secret");
    PasswordDlg->ui->OKBtn->click();
  }
  // The three calls of an undisturbed start-up, in order. Tests compare the whole list, so an
  // extra or a missing call fails them too.
  std::vector<ScriptedDriver::Call> start_calls() const {
    return {{acs::GUARD_SET_PROGRAM, zero_terminated("desk_gui_test")},
            {acs::GUARD_SET_DRIVE, {'A'}},
            {acs::GUARD_LOCK_ALL, {}}};
  }
};

struct Expect {
  fs::path path;
  std::uint32_t attributes;
};

void expect_attributes(const std::vector<Expect>& expected) {
  for (const Expect& e : expected) {
    EXPECT_EQ(dos_attributes(e.path), e.attributes) << e.path;
  }
}

TEST_F(Folders, StartUpHidesTheDrivesFoldersAndTheDataFoldersThenLocks) {
  fs::path docs = folder(drive() / "DOCS");
  fs::path users = folder(drive() / "USERS", kReadOnly);
  fs::path deeper = folder(drive() / "USERS" / "IVANOV");
  fs::path hidden_before = folder(drive() / "SECRET", kHidden);
  // A system folder is left as it is: it gets no hidden attribute and is missing from
  // drive_folders below.
  fs::path system = folder(drive() / "SYS", kSystem);
  gui_testing::write_file(drive() / "ROOT.TXT", "x");
  fs::path other = folder(work() / "other");
  fs::path capital = folder(work() / "Users");
  // The name only contains "keys", which is enough to be hidden, while "Users" with a capital
  // letter is not: the match looks inside the name and minds the case.
  fs::path named = folder(work() / "mykeys2");

  start();

  EXPECT_EQ(driver.calls, start_calls());
  EXPECT_TRUE(messages().empty());
  // Hiding adds to the attributes: USERS keeps read-only. Only the top level of the drive is
  // touched, so USERS\IVANOV stays at 0.
  expect_attributes({{docs, kHidden},
                     {users, kHidden | kReadOnly},
                     {deeper, 0},
                     {hidden_before, kHidden},
                     {system, kSystem},
                     {drive() / "ROOT.TXT", 0},
                     {work() / "keys", kHidden},
                     {work() / "stats", kHidden},
                     {work() / "users", kHidden},
                     {named, kHidden},
                     {other, 0},
                     {capital, 0},
                     {drive(), 0},
                     {work(), 0}});
  // SECRET is missing because it was hidden before start-up. What is not listed here is not shown
  // again at exit.
  EXPECT_EQ(globals::drive_folders, (std::vector<std::string>{"A:\\DOCS", "A:\\USERS"}));
  EXPECT_TRUE(Form1->isVisible());
}

TEST_F(Folders, ExitOpensTheDriveShowsTheFoldersAndEndsAtOnce) {
  fs::path docs = folder(drive() / "DOCS", kReadOnly);
  fs::path hidden_before = folder(drive() / "SECRET", kHidden);
  make_administrator();
  start();
  // Makes sure that start-up really hid the folder, or the check after the exit would prove
  // nothing.
  ASSERT_EQ(dos_attributes(docs), kHidden | kReadOnly);
  exit_as_administrator();
  auto expected = start_calls();
  expected.push_back({acs::GUARD_OPEN_ALL, {}});
  EXPECT_EQ(driver.calls, expected);
  // DOCS loses only the hidden attribute and keeps read-only; SECRET, hidden by someone else,
  // stays hidden.
  expect_attributes(
      {{docs, kReadOnly}, {work() / "keys", 0}, {work() / "users", 0}, {hidden_before, kHidden}});
  EXPECT_EQ(program_ends, 1);
  EXPECT_TRUE(messages().empty());
  EXPECT_FALSE(PasswordDlg->isVisible());
}

TEST_F(Folders, AFolderMadeAfterStartUpIsNeitherHiddenNorShown) {
  make_administrator();
  start();
  // Made hidden after start-up listed the drive, so it is not on the list that exit works through
  // and keeps its attribute.
  fs::path late = folder(drive() / "LATE", kHidden);
  exit_as_administrator();
  EXPECT_EQ(dos_attributes(late), kHidden);
}

TEST_F(Folders, AWorkingFolderInsideUsersHasEveryListedPathHidden) {
  fs::path outer = folder(work() / "users" / "acs");
  fs::path sub = folder(outer / "docs");
  // The working folder's path now contains "users", so even docs, whose own name matches nothing,
  // is hidden. This must be set before start().
  fs::current_path(outer);
  start();
  expect_attributes({{work() / "users", kHidden}, {outer, kHidden}, {sub, kHidden}, {work(), 0}});
}

TEST_F(Folders, AFloppyWithoutFoldersHidesOnlyTheProgramsFolders) {
  start();
  EXPECT_TRUE(globals::drive_folders.empty());
  EXPECT_EQ(driver.calls, start_calls());
  EXPECT_EQ(dos_attributes(work() / "stats"), kHidden);
}

TEST_F(Folders, WithoutDriveAStartUpShowsTheErrorHidesNothingAndDoesNotLock) {
  fs::path docs = folder(drive() / "DOCS");
  // The driver accepts the drive letter, but listing the drive then fails, so the sequence stops
  // before GUARD_LOCK_ALL.
  driver.no_drive = true;
  start();
  // The drive's "invalid drive" input/output error.
  EXPECT_EQ(messages(), (std::vector<Message>{{"", "I/O error 15"}}));
  EXPECT_EQ(driver.calls,
            (std::vector<ScriptedDriver::Call>{{acs::GUARD_SET_PROGRAM, zero_terminated("desk_gui_test")},
                                               {acs::GUARD_SET_DRIVE, {'A'}}}));
  // The error comes before any hiding, so the program's own keys folder is still visible as well.
  expect_attributes({{docs, 0}, {work() / "keys", 0}});
  EXPECT_TRUE(Form1->isVisible());
  // The error ends only the protection steps; the windows are still created and the working folder
  // is unchanged.
  EXPECT_NE(Form4, nullptr);
  EXPECT_EQ(fs::current_path(), work());
}

TEST_F(Folders, ClosingTheMainWindowEndsTheProgramAndLeavesTheFoldersHidden) {
  fs::path docs = folder(drive() / "DOCS");
  start();
  gui_testing::close_by_title_bar(Form1);
  EXPECT_EQ(program_ends, 1);
  // No GUARD_OPEN_ALL follows: closing the window asks for no password, and so it leaves the drive
  // locked.
  EXPECT_EQ(driver.calls, start_calls());
  EXPECT_EQ(dos_attributes(docs), kHidden);
}

}  // namespace
