// The login dialog: its check, re-registration, the administrator's housekeeping, activation.
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "acsdesk/windows/admin_window.h"
#include "acsdesk/core/encrypt.h"
#include "acsdesk/windows/application.h"
#include "acsdesk/windows/ip_system_window.h"
#include "acsdesk/windows/password.h"
#include "acsdesk/windows/password_change.h"
#include "acsdesk/core/stats.h"
#include "acsdesk/windows/user_window.h"
#include "common/ctl_codes.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/text_file.h"
#include "platform/win32/attributes.h"
#include "tests/gui/support/gui_test.h"
#include "ui_admin_window.h"
#include "ui_password.h"
#include "ui_password_change.h"

namespace {

using gui_testing::account;
using gui_testing::GuiTest;
using gui_testing::Message;

// Drives the login dialog as a person would and checks the messages, the event log, the driver
// calls and the windows that follow. A test builds the data files at a chosen time, moves the
// clock, starts the program, activates the dialog so that it loads the accounts, and only then
// types and presses OK. The same dialog also answers the exit question, where a right answer ends
// the program instead of starting a session. Results are shared through globals such as user_list,
// current_user and session_user, so the order of these steps matters.
rtl::TDateTime at(int y, int mo, int d, int h = 12, int mi = 0, int s = 0) {
  return rtl::encode_date_time(y, mo, d, h, mi, s);
}

// Both texts begin with a space because events() cuts each log line at the space before its text
// and keeps that space.
const char kLoginLine[] = " Пользователь admin вошел в систему";
const char kFailLine[] = " Ошибка. Пользователь не прошел регистрацию";

class Login : public GuiTest {
 protected:
  // A data folder made at `made` (its keys and time stamp carry that time), the accounts, the
  // program started and the login dialog opened and activated at `login`.
  void prepare(rtl::TDateTime made, const std::vector<user>& users, rtl::TDateTime login) {
    // The clock is set twice: the data files must carry the time they were made, and the program
    // must then start and check the login at the later time.
    set_now(made);
    make_data_files();
    write_users(users);
    set_now(login);
    start();
    open_dialog();
  }
  void open_dialog() {
    // N4Click shows the dialog as a login; FormActivate then reads the accounts, so a change to
    // users.lst after this point is not yet in the list the dialog searches.
    Form1->N4Click();
    PasswordDlg->FormActivate();
  }
  // Fills the fields without pressing OK, for tests that cancel or call the handler themselves.
  void type_login(const std::string& name, const std::string& password) {
    PasswordDlg->ui->Edit1->setText(QString::fromStdString(name));
    PasswordDlg->ui->Password->setText(QString::fromStdString(password));
  }
  void login(const std::string& name, const std::string& password) {
    type_login(name, password);
    PasswordDlg->ui->OKBtn->click();
  }
  // The event lines without their date-time.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const std::string& line : log_lines()) {
      // The failure line holds both words, so "Ошибка." is looked for first; otherwise the cut
      // would fall behind it and lose the start of the text.
      std::size_t cut = line.find(" Ошибка.");
      if (cut == std::string::npos) cut = line.find(" Пользоват");
      out.push_back(cut == std::string::npos ? line : line.substr(cut));
    }
    return out;
  }
  bool admin_session_started() const {
    // Checks that there are calls before back() is used. The last call must be the one that opens
    // the drive, as locking again afterwards would mean no session.
    return Form2->isVisible() && !Form1->isVisible() && !driver.calls.empty() &&
           driver.calls.back().code == acs::GUARD_OPEN_ALL;
  }
  // A refused answer: the dialog stays with the name typed, and the password, checked, has left
  // its field.
  bool dialog_kept_the_name(const std::string& name) const {
    return PasswordDlg->isVisible() && PasswordDlg->ui->Edit1->text().toStdString() == name &&
           PasswordDlg->ui->Password->text().isEmpty();
  }
  bool dialog_closed_and_empty() const {
    return !PasswordDlg->isVisible() && PasswordDlg->ui->Edit1->text().isEmpty() &&
           PasswordDlg->ui->Password->text().isEmpty();
  }
};

const rtl::TDateTime kDay100 = at(2026, 4, 10);  // 10 April 2026 is day 100

TEST_F(Login, DayHelpers) {
  // 31 + 28 + 31 + 10 = 100. The leap year 2024 ends on day 366.
  EXPECT_EQ(day_of_year(kDay100), 100);
  EXPECT_EQ(day_of_year(at(2024, 12, 31)), 366);
  // Seconds count from the first midnight of the month, so the 1st adds no days and the 3rd adds
  // two: 02:01:05 on the 3rd gives 180065.
  EXPECT_EQ(second_of_month(at(2026, 4, 1, 0, 0, 0)), 0);
  EXPECT_EQ(second_of_month(at(2026, 4, 3, 2, 1, 5)), ((2 * 24 + 2) * 60 + 1) * 60 + 5);
}

TEST_F(Login, AShortPasswordIsRefusedBeforeAnyLookup) {
  // "abc" is this account's right password, so the refusal shows that the length is checked before
  // the accounts are searched.
  prepare(kDay100, {account("admin", "abc", "administrator", kDay100)}, kDay100);
  login("admin", "abc");
  EXPECT_EQ(messages(), (std::vector<Message>{{"ошибка", "слишком короткий пароль"}}));
  EXPECT_TRUE(log_lines().empty());
  EXPECT_TRUE(dialog_kept_the_name("admin"));
  EXPECT_FALSE(Form2->isVisible());
}

TEST_F(Login, ShortMeansCharactersNotBytes) {
  // Four Cyrillic letters are eight bytes of UTF-8 and a password of four characters.
  prepare(kDay100, {account("admin", "пароль", "administrator", kDay100)}, kDay100);
  // Three letters take six bytes, so a count of bytes would let this through.
  login("admin", "пар");
  EXPECT_EQ(messages(), (std::vector<Message>{{"ошибка", "слишком короткий пароль"}}));
  clear_messages();
  // Four letters pass the length check and fail only at the lookup, hence the other message.
  login("admin", "паро");
  EXPECT_EQ(messages(), (std::vector<Message>{{"ошибка", "Неверное имя или пароль"}}));
}

TEST_F(Login, AWrongNameOrPasswordLogsOneLineWithoutAName) {
  prepare(kDay100, {account("admin", "secret", "administrator", kDay100)}, kDay100);
  struct Case {
    const char* name;
    const char* password;
  };
  std::vector<std::string> expected_events;
  // Name and password must match exactly: another case or a trailing space is a failure, and
  // neither is trimmed or folded.
  for (Case c : {Case{"nobody", "secret"}, Case{"admin", "Secret"}, Case{"Admin", "secret"},
                 Case{"admin ", "secret"}, Case{"admin", "secret "}}) {
    SCOPED_TRACE(std::string(c.name) + "/" + c.password);
    clear_messages();
    login(c.name, c.password);
    // The expected log grows with each case, so a second line or a missing one shows up at once.
    expected_events.push_back(kFailLine);
    EXPECT_EQ(messages(), (std::vector<Message>{{"ошибка", "Неверное имя или пароль"}}));
    EXPECT_EQ(events(), expected_events);
    EXPECT_TRUE(dialog_kept_the_name(c.name));
    EXPECT_FALSE(Form2->isVisible());
  }
}

// Role "user": accepted or sent to re-registration by the age of its last login.
struct AgeCase {
  const char* what;
  rtl::TDateTime last_login;
  rtl::TDateTime login;
  // True when the login is sent to the password change dialog instead of starting a session.
  bool reregistration;
  friend void PrintTo(const AgeCase& c, std::ostream* os) { *os << c.what; }
};

class LoginAge : public Login, public ::testing::WithParamInterface<AgeCase> {};

TEST_P(LoginAge, ByTheDayOfYear) {
  const AgeCase& c = GetParam();
  // The data files are made at the login time, so only the account's last login is old. The
  // administrator takes index 0, which puts ivanov at index 1.
  prepare(c.login,
          {account("admin", "secret", "administrator", c.login),
           account("ivanov", "qwerty", "user", c.last_login)},
          c.login);
  login("ivanov", "qwerty");
  EXPECT_TRUE(dialog_closed_and_empty());
  // A login sent to re-registration leaves current_user at 0, not at the matched index;
  // change_index carries that index to the change dialog instead.
  EXPECT_EQ(globals::current_user, c.reregistration ? 0 : 1);
  if (c.reregistration) {
    EXPECT_EQ(messages(), (std::vector<Message>{{"", "необходима перерегистрация"}}));
    EXPECT_TRUE(OKRightDlg->isVisible());
    EXPECT_EQ(OKRightDlg->ui->Edit1->text().toStdString(), "qwerty");
    EXPECT_EQ(globals::change_index, 1);
    // No login line is written, since no session has started yet.
    EXPECT_TRUE(log_lines().empty());
  } else {
    EXPECT_TRUE(messages().empty());
    EXPECT_FALSE(OKRightDlg->isVisible());
    EXPECT_EQ(globals::session_user.username, "ivanov");
  }
  EXPECT_FALSE(Form2->isVisible());
}

// The limit is seven days by day of the year: 107 - 100 = 7 sends the user to re-registration, 106
// - 100 = 6 does not. The year is not counted, so 30 December (day 364) to 10 January (day 10)
// gives -354 and is accepted. The descriptions hold spaces and commas, which GoogleTest does not
// take in test names, so the index names the case.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoginAge,
    ::testing::Values(AgeCase{"day 100, login day 107", at(2026, 4, 10), at(2026, 4, 17), true},
                      AgeCase{"day 100, login day 106", at(2026, 4, 10), at(2026, 4, 16), false},
                      AgeCase{"30 December, login 10 January", at(2025, 12, 30), at(2026, 1, 10), false},
                      AgeCase{"same day", at(2026, 4, 10, 8), at(2026, 4, 10, 20), false}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

TEST_F(Login, AnAdministratorWithAnOldLastLoginLogsInNormally) {
  // Day 1 against day 100 would send a user to re-registration; the age rule does not apply to an
  // administrator.
  prepare(kDay100, {account("admin", "secret", "administrator", at(2020, 1, 1))}, kDay100);
  login("admin", "secret");
  EXPECT_TRUE(messages().empty());
  EXPECT_TRUE(admin_session_started());
  EXPECT_EQ(events(), std::vector<std::string>{kLoginLine});
  EXPECT_TRUE(dialog_closed_and_empty());
  EXPECT_FALSE(OKRightDlg->isVisible());
}

TEST_F(Login, ThreeFailedChallengesSendAUserToReregistrationAtEveryLogin) {
  prepare(kDay100, {account("ivanov", "qwerty", "user", kDay100)}, kDay100);
  // Set in the loaded list after prepare() has activated the dialog. Last login and login are the
  // same day, so only this count can cause the re-registration.
  globals::user_list[0].auth_fail_count = 3;
  login("ivanov", "qwerty");
  EXPECT_EQ(messages(), (std::vector<Message>{{"", "необходима перерегистрация"}}));
  EXPECT_TRUE(OKRightDlg->isVisible());
  // Reloading the accounts keeps the count of a record that stays in its place.
  OKRightDlg->hide();
  clear_messages();
  open_dialog();
  login("ivanov", "qwerty");
  EXPECT_EQ(messages(), (std::vector<Message>{{"", "необходима перерегистрация"}}));
  // Two failures are below the limit of three, and the same login goes through.
  globals::user_list[0].auth_fail_count = 2;
  OKRightDlg->hide();
  clear_messages();
  open_dialog();
  login("ivanov", "qwerty");
  EXPECT_TRUE(messages().empty());
}

TEST_F(Login, AMatchDoesNotStopTheWalk) {
  // Two accounts with one name and password: the later one is the session's.
  user first = account("twin", "secret", "administrator", kDay100);
  user second = account("twin", "secret", "administrator", kDay100);
  // The home path is the only difference between the two records, so it tells which one became the
  // session's.
  second.home_path = "second";
  prepare(kDay100, {first, second}, kDay100);
  login("twin", "secret");
  // The walk goes on after the match at index 0, and the later match at index 1 replaces it.
  EXPECT_EQ(globals::current_user, 1);
  EXPECT_EQ(globals::session_user.home_path, "second");
}

// users.lst rewritten between the dialog's activation and its OK: the walk matched petrov in the
// accounts read at activation, and init reads the new file. The session is petrov's only when
// petrov's record reads back at that position; anything else is a failed login, whatever session
// ran before.
struct RewriteCase {
  const char* what;
  // Names are keys into the accounts map of the test, in file order; the order matters because
  // petrov was matched at position 1.
  std::vector<std::string> rewritten;  // the accounts of the new file, by name
  bool accepted;
  friend void PrintTo(const RewriteCase& c, std::ostream* os) { *os << c.what; }
};

class RewrittenBetweenActivationAndOk : public Login, public ::testing::WithParamInterface<RewriteCase> {};

TEST_P(RewrittenBetweenActivationAndOk, StartsOnlyTheMatchedAccountsSession) {
  const RewriteCase& c = GetParam();
  const user admin = account("admin", "secret", "administrator", kDay100);
  user petrov = account("petrov", "qwerty", "user", kDay100);
  // The variants of petrov differ in one field each: a new home path still counts as the same
  // account, a new password does not.
  const std::map<std::string, user> accounts = {
      {"admin", admin},
      {"petrov", petrov},
      {"petrov, new home",
       [&] {
         user u = petrov;
         u.home_path = "PETROV2";
         return u;
       }()},
      {"petrov, new password", account("petrov", "asdfgh", "user", kDay100)},
      {"sidorov", account("sidorov", "zxcvbn", "user", kDay100)},
  };
  prepare(kDay100, {admin, petrov}, kDay100);
  // An administrator's session before: the previous login's record is the administrator's.
  login("admin", "secret");
  ASSERT_TRUE(admin_session_started());
  // The logout writes its own line and shows its notice, so messages are cleared and the counts
  // taken only after it.
  Form2->ui->admin_n2->trigger();
  ASSERT_TRUE(Form1->isVisible());
  clear_messages();
  const std::size_t lines_before = log_lines().size();
  const std::size_t calls_before = driver.calls.size();

  // The dialog is activated before the file is rewritten; the other way round it would search the
  // new accounts and the two readings could not differ.
  open_dialog();
  std::vector<user> rewritten;
  for (const std::string& name : c.rewritten) rewritten.push_back(accounts.at(name));
  write_users(rewritten);
  login("petrov", "qwerty");

  const std::vector<std::string> lines = log_lines();
  // Accepted or not, the login writes exactly one line. ASSERT also protects the back() calls that
  // follow.
  ASSERT_EQ(lines.size(), lines_before + 1);
  if (c.accepted) {
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(globals::session_user.username, "petrov");
    EXPECT_EQ(globals::session_user.role, "user");
    // Compared with the record read from the new file, so the accepted session must use PETROV2
    // and not the home path seen at activation.
    EXPECT_EQ(globals::session_user.home_path, globals::user_list[1].home_path);
    EXPECT_NE(lines.back().find(" Пользователь petrov вошел в систему"), std::string::npos);
    EXPECT_TRUE(Form3->isVisible());
  } else {
    EXPECT_EQ(messages(), (std::vector<Message>{{"ошибка", "Неверное имя или пароль"}}));
    EXPECT_NE(lines.back().find(kFailLine), std::string::npos);
    EXPECT_TRUE(dialog_kept_the_name("petrov"));
    EXPECT_EQ(globals::session_user.username, "admin");  // untouched, and no session runs with it
    EXPECT_EQ(globals::current_user, 0);
    EXPECT_TRUE(Form1->isVisible());
    EXPECT_FALSE(Form2->isVisible());
    EXPECT_FALSE(Form3->isVisible());
    // A refused login sends the driver nothing, so the drive stays as the logout left it.
    EXPECT_EQ(driver.calls.size(), calls_before);
  }
}

// Position 1 is missing, holds admin, holds sidorov, or holds petrov with another password: each
// of these is refused. Only the last case finds the same name and password there. The descriptions
// serve as test names, so they use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, RewrittenBetweenActivationAndOk,
    ::testing::Values(RewriteCase{"shorter_file", {"admin"}, false},
                      RewriteCase{"another_account_in_its_place", {"petrov", "admin"}, false},
                      RewriteCase{"a_third_account_in_its_place", {"admin", "sidorov"}, false},
                      RewriteCase{"its_password_changed", {"admin", "petrov, new password"}, false},
                      RewriteCase{"same_account_changed_elsewhere", {"admin", "petrov, new home"}, true}),
    [](const auto& param) { return std::string(param.param.what); });

TEST_F(Login, AnotherRoleLogsInToNothing) {
  prepare(kDay100, {account("guest", "secret", "guest", kDay100)}, kDay100);
  // Start-up has already sent calls, so the test compares the count before and after instead of
  // expecting none.
  std::size_t sent = driver.calls.size();
  login("guest", "secret");
  // The name and password match, so no error is shown and no failure is logged, but neither a
  // user's nor an administrator's session follows.
  EXPECT_TRUE(messages().empty());
  EXPECT_TRUE(dialog_closed_and_empty());
  EXPECT_TRUE(Form1->isVisible());
  EXPECT_FALSE(Form2->isVisible());
  EXPECT_TRUE(log_lines().empty());
  EXPECT_EQ(driver.calls.size(), sent);
  EXPECT_EQ(globals::current_user, 0);
}

TEST_F(Login, WhileThePasswordChangeDialogIsOpenNoSessionStarts) {
  prepare(kDay100,
          {account("admin", "secret", "administrator", kDay100),
           account("ivanov", "qwerty", "user", at(2026, 1, 2))},
          kDay100);
  login("ivanov", "qwerty");
  ASSERT_TRUE(OKRightDlg->isVisible());
  clear_messages();
  open_dialog();
  login("admin", "secret");
  // The right administrator's answer is accepted without a message, yet it starts nothing while
  // the change dialog is open.
  EXPECT_TRUE(messages().empty());
  EXPECT_TRUE(dialog_closed_and_empty());
  EXPECT_FALSE(Form2->isVisible());
  EXPECT_TRUE(log_lines().empty());
  EXPECT_EQ(globals::current_user, 0);
}

TEST_F(Login, WithoutTheUserDatabaseEveryLoginIsRefused) {
  set_now(kDay100);
  make_data_files();
  // Removed after the data files are made, so the rest of the data folder is complete and only the
  // account list is absent.
  std::filesystem::remove("users/users.lst");
  start();
  Form1->N4Click();
  // Called directly, so run_handler is needed to turn the read error into a message instead of
  // letting the exception reach the test.
  ui::run_handler([] { PasswordDlg->FormActivate(); });
  EXPECT_EQ(messages(), (std::vector<Message>{{"", "File not found"}}));
  clear_messages();
  login("admin", "secret");
  // With no accounts loaded the search finds nobody, and the answer is the same as for a wrong
  // password.
  EXPECT_EQ(messages(), (std::vector<Message>{{"ошибка", "Неверное имя или пароль"}}));
}

// Whatever the check finds, the typed password has left its field once it is done, and the check
// itself saw the password as typed: the next answer typed in is checked the same way.
TEST_F(Login, EveryCheckTakesThePasswordOutOfItsField) {
  prepare(kDay100,
          {account("admin", "секрет", "administrator", kDay100),
           account("ivanov", "qwerty", "user", kDay100 - 30)},
          kDay100);
  struct Case {
    const char* what;
    const char* name;
    const char* password;
    // The full list of messages, so an additional one would fail the case.
    std::vector<Message> shown;
  };
  const Case refused[] = {
      {"too short", "admin", "сек", {{"ошибка", "слишком короткий пароль"}}},
      {"wrong", "admin", "секреТ", {{"ошибка", "Неверное имя или пароль"}}},
      {"another account's", "ivanov", "секрет", {{"ошибка", "Неверное имя или пароль"}}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    clear_messages();
    login(c.name, c.password);
    EXPECT_EQ(messages(), c.shown);
    EXPECT_TRUE(dialog_kept_the_name(c.name));
    EXPECT_FALSE(Form2->isVisible());
  }
  // Sent to re-registration: the password the check accepted is in the change dialog's old
  // password field only.
  clear_messages();
  login("ivanov", "qwerty");
  EXPECT_EQ(messages(), (std::vector<Message>{{"", "необходима перерегистрация"}}));
  EXPECT_TRUE(dialog_closed_and_empty());
  EXPECT_EQ(OKRightDlg->ui->Edit1->text().toStdString(), "qwerty");
  // The change dialog must be closed before the administrator's login below, because no session
  // starts while it is open.
  OKRightDlg->ui->CancelBtn->click();
  EXPECT_TRUE(OKRightDlg->ui->Edit1->text().isEmpty());
  // The right answer, typed after the refusals, starts the session and leaves both fields empty.
  clear_messages();
  open_dialog();
  login("admin", "секрет");
  EXPECT_TRUE(messages().empty());
  EXPECT_TRUE(admin_session_started());
  EXPECT_TRUE(dialog_closed_and_empty());
}

TEST_F(Login, CancelClosesAndEmptiesBothFields) {
  prepare(kDay100, {account("admin", "secret", "administrator", kDay100)}, kDay100);
  // The answer is a right one, so an empty log shows that cancelling did not check it. A cancelled
  // login writes no line, unlike a cancelled exit question.
  type_login("admin", "secret");
  PasswordDlg->ui->CancelBtn->click();
  EXPECT_TRUE(dialog_closed_and_empty());
  EXPECT_TRUE(messages().empty());
  EXPECT_TRUE(log_lines().empty());
}

// ---- "Выйти": only an administrator's name and password end the guard ----

class ExitQuestion : public Login {
 protected:
  // The accounts in users.lst, a folder on drive A:, the program started (the folder hidden, the
  // drive locked) and "Выйти" chosen: the dialog is open and activated.
  void choose_exit() {
    set_now(kDay100);
    make_data_files();
    // One account for each kind of role, so that tests can give right passwords which are still
    // not an administrator's.
    write_users({account("admin", "secret", "administrator", kDay100),
                 account("ivanov", "qwerty", "user", kDay100), account("guest", "guest1", "guest", kDay100)});
    // The folder has to exist before start(), which is when the drive's folders are listed and
    // hidden.
    std::filesystem::create_directories(drive() / "DOCS");
    start();
    // Copied before the question is opened, so that calls caused by the dialog itself would be
    // seen as a difference.
    started_calls = driver.calls;
    Form1->N2Click();
    PasswordDlg->FormActivate();
  }
  bool docs_hidden() const {
    return (gui_testing::dos_attributes(drive() / "DOCS") & win32::FILE_ATTRIBUTE_HIDDEN) != 0;
  }
  // Nothing was opened or shown, and the program goes on at its locked main window.
  void expect_nothing_changed() {
    // Compares the whole list of calls, not only its end, so opening the drive and locking it
    // again would be noticed too.
    EXPECT_EQ(driver.calls, started_calls);
    EXPECT_TRUE(docs_hidden());
    EXPECT_EQ(program_ends, 0);
    EXPECT_TRUE(Form1->isVisible());
    EXPECT_FALSE(Form2->isVisible());
  }
  std::vector<gui_testing::ScriptedDriver::Call> started_calls;
};

TEST_F(ExitQuestion, AsksBeforeItOpensAnything) {
  choose_exit();
  EXPECT_TRUE(PasswordDlg->isVisible());
  // The dialog keeps what it was opened for, and OK and the ways of cancelling act by it.
  EXPECT_EQ(PasswordDlg->purpose(), TPasswordDlg::Purpose::exit);
  EXPECT_EQ(PasswordDlg->windowTitle().toStdString(), "Ввод пароля");
  EXPECT_TRUE(messages().empty());
  EXPECT_TRUE(log_lines().empty());
  expect_nothing_changed();
}

TEST_F(ExitQuestion, AnAdministratorsAnswerOpensTheDriveShowsTheFoldersAndEnds) {
  choose_exit();
  login("admin", "secret");
  // Exactly one more call than at start-up: the drive is opened once and not locked again.
  auto expected = started_calls;
  expected.push_back({acs::GUARD_OPEN_ALL, {}});
  EXPECT_EQ(driver.calls, expected);
  EXPECT_FALSE(docs_hidden());
  EXPECT_EQ(program_ends, 1);
  EXPECT_TRUE(messages().empty());
  // Ending the guard is not a login, so no login line is written.
  EXPECT_TRUE(log_lines().empty());
  EXPECT_TRUE(dialog_closed_and_empty());
  EXPECT_FALSE(Form2->isVisible());  // no session was started on the way out
}

TEST_F(ExitQuestion, AWrongAnswerChangesNothingAndLogsOneLine) {
  choose_exit();
  struct Case {
    const char* what;
    const char* name;
    const char* password;
  };
  const Case cases[] = {
      {"wrong password", "admin", "secreT"},
      {"unknown name", "nobody", "secret"},
      {"name in another case", "Admin", "secret"},
      {"a user's account", "ivanov", "qwerty"},
      {"an account of another role", "guest", "guest1"},
  };
  std::vector<std::string> expected_events;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear_messages();
    login(c.name, c.password);
    expected_events.push_back(kFailLine);
    EXPECT_EQ(messages(), (std::vector<Message>{{"ошибка", "Неверное имя или пароль"}}));
    EXPECT_EQ(events(), expected_events);
    EXPECT_TRUE(dialog_kept_the_name(c.name));
    // A refusal must not turn the question into a login, or the next right answer would start a
    // session instead of ending the program.
    EXPECT_EQ(PasswordDlg->purpose(), TPasswordDlg::Purpose::exit);
    expect_nothing_changed();
  }
  // The question still stands: the administrator's answer now ends the program.
  clear_messages();
  // Typed into the same open dialog, without choosing the menu item again.
  login("admin", "secret");
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(program_ends, 1);
  EXPECT_EQ(driver.calls.back().code, acs::GUARD_OPEN_ALL);
}

TEST_F(ExitQuestion, AShortPasswordIsRefusedAsAtALoginWithoutALine) {
  choose_exit();
  login("admin", "sec");
  EXPECT_EQ(messages(), (std::vector<Message>{{"ошибка", "слишком короткий пароль"}}));
  // The length check comes before the lookup, so this refusal is not logged as a failed attempt.
  EXPECT_TRUE(log_lines().empty());
  EXPECT_TRUE(dialog_kept_the_name("admin"));
  expect_nothing_changed();
}

// The ways a person cancels the dialog.
struct CancelCase {
  const char* what;
  std::function<void()> cancel;
  friend void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.what; }
};

class ExitCancelled : public ExitQuestion, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(ExitCancelled, LogsOneLineAndTheNextShowingIsALogin) {
  choose_exit();
  // A right answer is typed but not confirmed, so an exit after the cancel would show that it had
  // been checked.
  type_login("admin", "secret");
  GetParam().cancel();
  EXPECT_TRUE(dialog_closed_and_empty());
  EXPECT_TRUE(messages().empty());
  // Giving up the exit question is logged like a wrong answer.
  EXPECT_EQ(events(), std::vector<std::string>{kFailLine});
  expect_nothing_changed();
  // The purpose goes back to login on cancel; if it stayed at exit, the next administrator to log
  // in would end the program.
  EXPECT_EQ(PasswordDlg->purpose(), TPasswordDlg::Purpose::login);
  // "Вход" then asks for a login, and the same answer starts the administrator's session.
  open_dialog();
  login("admin", "secret");
  EXPECT_TRUE(admin_session_started());
  EXPECT_EQ(program_ends, 0);
  EXPECT_EQ(events(), (std::vector<std::string>{kFailLine, kLoginLine}));
}

// The button, the Esc key and the title bar reach the dialog by different events and must all
// leave the same state.
INSTANTIATE_TEST_SUITE_P(
    Ways, ExitCancelled,
    ::testing::Values(CancelCase{"Cancel", [] { PasswordDlg->ui->CancelBtn->click(); }},
                      CancelCase{"Esc", [] { QTest::keyClick(PasswordDlg->ui->Edit1, Qt::Key_Escape); }},
                      CancelCase{"title_bar_close", [] { gui_testing::close_by_title_bar(PasswordDlg); }}),
    [](const auto& param) { return std::string(param.param.what); });

TEST_F(ExitQuestion, VkhodWhileTheQuestionIsOpenMakesItALogin) {
  choose_exit();
  // Choosing the login item changes the purpose of the dialog already open, so the same answer now
  // starts a session and the program goes on.
  Form1->N4Click();
  EXPECT_EQ(PasswordDlg->purpose(), TPasswordDlg::Purpose::login);
  login("admin", "secret");
  EXPECT_TRUE(admin_session_started());
  EXPECT_EQ(program_ends, 0);
}

// ---- the administrator's housekeeping ----

class Housekeeping : public Login {
 protected:
  // The raw contents of the key file, to tell whether the keys were rewritten at all.
  std::string keys_file() const { return gui_testing::read_file("keys/keys.lst"); }
};

struct KeyCase {
  const char* what;
  rtl::TDateTime key_date;
  rtl::TDateTime login;
  bool replaced;
  friend void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.what; }
};

class KeyExpiry : public Housekeeping, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyExpiry, ByTheDayOfYear) {
  const KeyCase& c = GetParam();
  // The files are made at the key date, so the keys carry it when the clock moves on to the login.
  prepare(c.key_date, {account("admin", "secret", "administrator", c.key_date)}, c.login);
  // The report is not due, so that only the keys speak.
  set_now(c.login);
  // prepare() has stamped the file with the key date. Five days later the report would be due and
  // would add a second message, so the stamp is renewed at the login time.
  write_time_stamp("stats\\analyze.time");
  std::string before = keys_file();
  login("admin", "secret");
  if (c.replaced) {
    EXPECT_EQ(messages(), (std::vector<Message>{{"", "Срок действия ключей истек. Ключи заменены"}}));
    EXPECT_NE(keys_file(), before);
    // Reads the keys back from the file, so the date checked is the stored one and not a value
    // left in memory.
    load_keys();
    EXPECT_EQ(day_of_year(globals::key_date), day_of_year(c.login));
  } else {
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(keys_file(), before);
  }
  // Replacing the keys does not hold up the login: the session starts in either case.
  EXPECT_TRUE(admin_session_started());
}

// Keys expire after five days by day of the year: 15 - 10 = 5 replaces them, 14 - 10 = 4 does not.
// From 28 December (day 362) to 3 January (day 3) the difference is -359, and they are kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyExpiry,
    ::testing::Values(KeyCase{"day 10, login day 15", at(2026, 1, 10), at(2026, 1, 15), true},
                      KeyCase{"day 10, login day 14", at(2026, 1, 10), at(2026, 1, 14), false},
                      KeyCase{"late December, early January", at(2025, 12, 28), at(2026, 1, 3), false}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

struct ReportCase {
  const char* what;
  // When the last report was made, as kept in stats/analyze.time.
  rtl::TDateTime stamp;
  rtl::TDateTime login;
  bool made;
  friend void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.what; }
};

class Report : public Housekeeping, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(Report, BySecondsOfTheMonth) {
  const ReportCase& c = GetParam();
  // Keys and account carry the login time, so the keys are not due and the report's message is the
  // only one possible.
  prepare(c.login, {account("admin", "secret", "administrator", c.login)}, c.login);
  set_now(c.stamp);
  write_time_stamp("stats\\analyze.time");
  set_now(c.login);
  // Gives the log one line to report on. It also tells the outcomes apart: one event is left if
  // the report emptied the log, two if it did not.
  append_log_line("21.03.2026 10:00:00 Ошибка. Пользователь не прошел регистрацию");
  login("admin", "secret");
  if (c.made) {
    EXPECT_EQ(messages(), (std::vector<Message>{{"", "Создан отчет опасных действий"}}));
    // Making the report moves its stamp to the login time, from which the next three days are
    // counted.
    EXPECT_EQ(rtl::date_time_to_str(read_time_stamp("stats\\analyze.time")), rtl::date_time_to_str(c.login));
    EXPECT_TRUE(std::filesystem::exists("stats/stats_analyzed.log"));
    // The log was emptied by the report, then the login was written.
    EXPECT_EQ(events(), std::vector<std::string>{kLoginLine});
  } else {
    EXPECT_TRUE(messages().empty());
    EXPECT_FALSE(std::filesystem::exists("stats/stats_analyzed.log"));
    // The line added above and the login's own line.
    EXPECT_EQ(events().size(), 2u);
  }
  EXPECT_TRUE(admin_session_started());
}

// The limit is 3 * 86400 = 259200 seconds within the month, and it must be exceeded: exactly that
// is not due, one second more is. Across months only the position in the month counts. 28 March
// 10:00 is second 2368800 and 2 April 09:00 is 118800, which are 2250000 apart, so a report is
// made. 1 March 10:00 is 36000, only 82800 away, so none is.
INSTANTIATE_TEST_SUITE_P(
    Cases, Report,
    ::testing::Values(
        ReportCase{"three days exactly", at(2026, 4, 10, 14, 5, 9), at(2026, 4, 13, 14, 5, 9), false},
        ReportCase{"three days and a second", at(2026, 4, 10, 14, 5, 8), at(2026, 4, 13, 14, 5, 9), true},
        ReportCase{"later in the previous month", at(2026, 3, 28, 10), at(2026, 4, 2, 9), true},
        ReportCase{"earlier in the previous month", at(2026, 3, 1, 10), at(2026, 4, 2, 9), false}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

// A failing step ends the login check there: the error is shown, the dialog stays filled, no
// session starts and no "login" line is written; what was done before stays done.
struct FailureCase {
  const char* what;
  const char* removed;
  const char* shown;
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.what; }
};

class HousekeepingFailure : public Housekeeping, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(HousekeepingFailure, EndsTheLoginCheckThere) {
  const FailureCase& c = GetParam();
  prepare(kDay100, {account("admin", "secret", "administrator", kDay100)}, kDay100);
  // Removed after start-up and activation, so that the failure happens in the login check and not
  // earlier.
  std::filesystem::remove(c.removed);
  // A value that no record here has, so the 0 expected below shows that the check reset it.
  globals::current_user = 7;
  type_login("admin", "secret");
  // The handler is called directly, and run_handler turns its exception into the single message
  // expected below.
  ui::run_handler([] { PasswordDlg->OKBtnClick(); });
  EXPECT_EQ(messages(), (std::vector<Message>{{"", c.shown}}));
  EXPECT_TRUE(dialog_kept_the_name("admin"));
  EXPECT_FALSE(Form2->isVisible());
  EXPECT_TRUE(Form1->isVisible());
  EXPECT_TRUE(log_lines().empty());
  EXPECT_EQ(globals::current_user, 0);
  EXPECT_EQ(globals::user_list.size(), 1u);
  // The grid had been filled from the accounts before the failing step and stays filled. ASSERT
  // keeps a missing cell from being dereferenced in the next line.
  ASSERT_NE(Form2->ui->StringGrid1->item(1, 0), nullptr);
  EXPECT_EQ(Form2->ui->StringGrid1->item(1, 0)->text().toStdString(), "admin");
  // Start-up has sent calls of its own, so the test looks for the opening call instead of
  // expecting an empty list.
  for (const auto& call : driver.calls) EXPECT_NE(call.code, acs::GUARD_OPEN_ALL);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HousekeepingFailure,
    ::testing::Values(FailureCase{"no keys", "keys/keys.lst", "File not found"},
                      FailureCase{"no user copy", "users/users_admin.lst", "File not found"},
                      FailureCase{"no log copy", "stats/stats_admin.log", "File not found"},
                      FailureCase{"no time stamp", "stats/analyze.time", "File not found"}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

TEST_F(Housekeeping, TheCopiesAreRenewedFromTheCurrentFiles) {
  prepare(kDay100, {account("admin", "secret", "administrator", kDay100)}, kDay100);
  login("admin", "secret");
  ASSERT_TRUE(admin_session_started());
  // During the session the copy lies in plain form, so it can be compared with the current file
  // byte for byte.
  EXPECT_EQ(gui_testing::read_file("users/users_admin.lst"), gui_testing::read_file("users/users.lst"));
  // The copy was taken before the "login" line.
  EXPECT_EQ(gui_testing::read_file("stats/stats_admin.log"), "");
}

}  // namespace
