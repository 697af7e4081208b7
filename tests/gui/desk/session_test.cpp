// An administrator's session from its start to its end: the driver's state, the folders, the
// windows, the event lines; and the end of a session in its order.
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <filesystem>

#include "acsdesk/windows/add_user.h"
#include "acsdesk/windows/admin_window.h"
#include "acsdesk/windows/auth.h"
#include "acsdesk/windows/encrypt_window.h"
#include "acsdesk/windows/application.h"
#include "acsdesk/windows/ip_system_window.h"
#include "acsdesk/windows/password.h"
#include "acsdesk/windows/user_window.h"
#include "common/ctl_codes.h"
#include "platform/win32/attributes.h"
#include "tests/gui/support/gui_test.h"
#include "ui_add_user.h"
#include "ui_password.h"

namespace {

namespace fs = std::filesystem;
using gui_testing::account;
using gui_testing::dos_attributes;
using gui_testing::GuiTest;
using gui_testing::Message;
using gui_testing::ScriptedDriver;

// Takes an administrator's session through the real windows against a scripted driver, from login
// to end. The fixture seeds the accounts and the DOCS folder, starts the program and then forgets
// the driver calls made so far, so a test sees only what its own steps send. After login_admin(),
// tests usually call end_session() through ui::run_handler and compare driver codes, folder
// attributes, visible windows, messages and log lines. All of this meets in the globals and the
// global window pointers.
constexpr std::uint32_t kHidden = win32::FILE_ATTRIBUTE_HIDDEN;
constexpr std::uint32_t kReadOnly = win32::FILE_ATTRIBUTE_READONLY;

// The directory iterator's own descriptor is counted too, so one count means little; compare two
// counts made the same way.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class Session : public GuiTest {
 protected:
  // Account order matters: admin is index 0 and ivanov index 1, the numbers current_user selects
  // by. DOCS becomes read-only before start() so that the tests can tell whether hiding and
  // showing it disturbs its other attribute.
  void SetUp() override {
    GuiTest::SetUp();
    make_data_files();
    write_users(
        {account("admin", "secret", "administrator", now()), account("ivanov", "qwerty", "user", now())});
    fs::create_directory(drive() / "DOCS");
    gui_testing::set_dos_attributes(drive() / "DOCS", kReadOnly);
    start();
    driver.calls.clear();
  }
  // FormActivate() is called directly, so the login does not depend on the window system
  // activating the dialog. The name and password must match the account written in SetUp().
  void login_admin() {
    Form1->N4Click();
    PasswordDlg->FormActivate();
    PasswordDlg->ui->Edit1->setText("admin");
    PasswordDlg->ui->Password->setText("secret");
    PasswordDlg->ui->OKBtn->click();
  }
  // Keeps the order of the calls but drops their input; a test that cares about the bytes reads
  // driver.calls itself.
  std::vector<win32::DWORD> codes() const {
    std::vector<win32::DWORD> out;
    for (const auto& c : driver.calls) out.push_back(c.code);
    return out;
  }
  // Cuts whatever stands before "Пользователь", so the varying start of a line is not compared. If
  // the word is missing, find() gives npos, npos + 1 wraps to 0 and the whole line comes back,
  // which makes the mismatch readable.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const std::string& line : log_lines()) out.push_back(line.substr(line.find(" Польз") + 1));
    return out;
  }
};

TEST_F(Session, AnAdministratorsSessionOpensTheDriveAndShowsTheFolders) {
  // Start-up has already hidden the folder; without this the later check that login shows it would
  // prove nothing.
  ASSERT_EQ(dos_attributes(drive() / "DOCS"), kHidden | kReadOnly);
  login_admin();
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(codes(), std::vector<win32::DWORD>{acs::GUARD_OPEN_ALL});
  EXPECT_EQ(driver.calls[0].input, gui_testing::Bytes{});
  // Login takes off the hidden bit alone: hidden plus read-only becomes read-only, not 0.
  EXPECT_EQ(dos_attributes(drive() / "DOCS"), kReadOnly);
  EXPECT_EQ(dos_attributes(work() / "users"), 0u);
  EXPECT_FALSE(Form1->isVisible());
  EXPECT_TRUE(Form2->isVisible());
  EXPECT_TRUE(Form2->isMaximized());
  EXPECT_FALSE(PasswordDlg->isVisible());
  EXPECT_EQ(events(), std::vector<std::string>{"Пользователь admin вошел в систему"});
  // An administrator's login leaves this flag false, so tests that watch it being cleared must
  // first set it themselves.
  EXPECT_FALSE(globals::session_active);
}

TEST_F(Session, TheEndLocksReleasesAsksThenHidesAndLogs) {
  login_admin();
  driver.calls.clear();
  Form4->show();
  OKBottomDlg->show();
  OKBottomDlg->ui->Edit1->setText("petrov");
  OKBottomDlg->ui->Edit8->setText("answer");
  OKBottomDlg1->Timer1->start();
  // What stands when the logout message is shown.
  struct AtMessage {
    std::vector<win32::DWORD> codes;
    bool main_window, admin_window, rsa_window, add_user, timer, folders_shown;
    std::size_t lines;
  } seen{};
  // Runs in the middle of end_session(), when the logout message is shown, and so separates the
  // steps before the message from those after it. The values are assigned by position and must
  // follow the member order of AtMessage.
  on_message([&](const Message&) {
    seen = {codes(),
            Form1->isVisible(),
            Form2->isVisible(),
            Form4->isVisible(),
            OKBottomDlg->isVisible(),
            OKBottomDlg1->Timer1->isActive(),
            (dos_attributes(drive() / "DOCS") & kHidden) == 0,
            log_lines().size()};
  });
  globals::session_active = true;
  ui::run_handler([] { end_session("administrator"); });

  EXPECT_EQ(messages(), (std::vector<Message>{{"", "Вы вышли из системы"}}));
  EXPECT_EQ(seen.codes, (std::vector<win32::DWORD>{acs::GUARD_CLEAR_PATHS, acs::GUARD_LOCK_ALL}));
  EXPECT_TRUE(seen.main_window);
  EXPECT_FALSE(seen.admin_window);
  EXPECT_FALSE(seen.rsa_window);
  EXPECT_FALSE(seen.add_user);
  EXPECT_FALSE(seen.timer);
  // The drive is already locked here, but DOCS is hidden only after the message.
  EXPECT_TRUE(seen.folders_shown);
  // Just the login line: the logout line is written after the message.
  EXPECT_EQ(seen.lines, 1u);

  EXPECT_EQ(codes(), (std::vector<win32::DWORD>{acs::GUARD_CLEAR_PATHS, acs::GUARD_LOCK_ALL}));
  EXPECT_EQ(dos_attributes(drive() / "DOCS"), kHidden | kReadOnly);
  EXPECT_EQ(dos_attributes(work() / "keys"), kHidden);
  EXPECT_EQ(events(), (std::vector<std::string>{"Пользователь admin вошел в систему",
                                                "Пользователь admin вышел из системы"}));
  EXPECT_FALSE(globals::session_active);
  EXPECT_TRUE(Form1->isVisible());
  EXPECT_FALSE(OKBottomDlg1->isVisible());
  // The add-user dialog was hidden by its own hide: the name is gone, the answers stay.
  EXPECT_TRUE(OKBottomDlg->ui->Edit1->text().isEmpty());
  EXPECT_EQ(OKBottomDlg->ui->Edit8->text().toStdString(), "answer");
  EXPECT_EQ(globals::current_user, 0);
}

TEST_F(Session, TheLogoutLineNamesTheAccountAtCurrentUser) {
  login_admin();
  // The administrator is still the one logged in; only the index moves, which shows that the
  // logged name is looked up at the end of the session.
  globals::current_user = 1;
  ui::run_handler([] { end_session("administrator"); });
  EXPECT_EQ(events().back(), "Пользователь ivanov вышел из системы");
  EXPECT_EQ(globals::current_user, 1);
}

TEST_F(Session, WithoutTheEventLogTheEndStopsBeforeItsLastTwoSteps) {
  login_admin();
  // Removed only after the login, which writes its own line to this log.
  fs::remove("stats/stats.log");
  globals::session_active = true;
  ui::run_handler([] { end_session("administrator"); });
  EXPECT_EQ(messages(), (std::vector<Message>{{"", "Вы вышли из системы"}, {"", "File not found"}}));
  // The flag is cleared after the log line is written, so the failed write leaves it set, while
  // the folders and windows are already dealt with.
  EXPECT_TRUE(globals::session_active);
  EXPECT_EQ(dos_attributes(drive() / "DOCS"), kHidden | kReadOnly);
  EXPECT_TRUE(Form1->isVisible());
  EXPECT_FALSE(Form2->isVisible());
}

TEST_F(Session, HeldFilesAreReleasedAtTheEnd) {
  login_admin();
  fs::create_directory(drive() / "IVANOV");
  gui_testing::write_file(drive() / "IVANOV" / "a.txt", "a");
  // The test's drive is a plain folder, which holds no share modes: the file is opened unheld.
  const std::size_t open_before = open_descriptors();
  globals::held_file1 = win32::CreateFile((drive() / "IVANOV" / "a.txt").c_str(), win32::GENERIC_READ, 0, nullptr,
                                 win32::OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(globals::held_file1, win32::INVALID_HANDLE_VALUE);
  ASSERT_EQ(open_descriptors(), open_before + 1);
  ui::run_handler([] { end_session("user"); });
  // Shows that the handle was really closed, not merely overwritten with INVALID_HANDLE_VALUE.
  EXPECT_EQ(open_descriptors(), open_before);
  EXPECT_EQ(globals::held_file1, win32::INVALID_HANDLE_VALUE);
  EXPECT_EQ(globals::held_file2, win32::INVALID_HANDLE_VALUE);
  EXPECT_EQ(messages(), (std::vector<Message>{{"", "Вы вышли из системы"}}));
}

TEST_F(Session, AnotherRoleClosesNoWindowButDoesEveryOtherStep) {
  login_admin();
  driver.calls.clear();
  Form4->show();
  // The role only chooses which windows to close; the name in the log line still comes from the
  // account, not from this text.
  ui::run_handler([] { end_session("guest"); });
  EXPECT_TRUE(Form2->isVisible());
  EXPECT_TRUE(Form4->isVisible());
  EXPECT_TRUE(Form1->isVisible());
  EXPECT_EQ(codes(), (std::vector<win32::DWORD>{acs::GUARD_CLEAR_PATHS, acs::GUARD_LOCK_ALL}));
  EXPECT_EQ(dos_attributes(drive() / "DOCS"), kHidden | kReadOnly);
  EXPECT_EQ(events().back(), "Пользователь admin вышел из системы");
}

TEST_F(Session, TheUserWindowsLogoutHidesItAndEndsTheUsersSession) {
  login_admin();
  // Sets the windows by hand as a user's session has them. A minimised window still counts as
  // visible in Qt, so the later check on Form3 does show that the logout hid it.
  Form2->hide();
  Form1->hide();
  Form3->showMinimized();
  driver.calls.clear();
  Form3->user_n2Click();
  EXPECT_FALSE(Form3->isVisible());
  EXPECT_TRUE(Form1->isVisible());
  EXPECT_EQ(codes(), (std::vector<win32::DWORD>{acs::GUARD_CLEAR_PATHS, acs::GUARD_LOCK_ALL}));
  EXPECT_EQ(messages(), (std::vector<Message>{{"", "Вы вышли из системы"}}));
}

}  // namespace
