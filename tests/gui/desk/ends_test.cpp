// Every road out of a session ends it in order: a signal that tells the program to end, a lost
// display, a driver's channel that ended, the logout's notice, a login whose housekeeping failed.
// Each leaves the drive locked, the folders hidden, the administrator's grid saved, the logout
// line written and the administrator copies encrypted.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QtGlobal>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <ostream>
#include <thread>
#include <tuple>

#include "acsdesk/windows/admin_window.h"
#include "acsdesk/windows/auth.h"
#include "acsdesk/core/encrypt.h"
#include "acsdesk/windows/application.h"
#include "acsdesk/driver/ip_system.h"
#include "acsdesk/windows/ip_system_window.h"
#include "acsdesk/windows/password.h"
#include "acsdesk/windows/program.h"
#include "acsdesk/core/stats.h"
#include "acsdesk/windows/user_window.h"
#include "common/ctl_codes.h"
#include "platform/win32/attributes.h"
#include "tests/gui/support/gui_test.h"
#include "ui_password.h"

namespace {

namespace fs = std::filesystem;
using gui_testing::account;
using gui_testing::dos_attributes;
using gui_testing::GuiTest;
using gui_testing::Message;
using gui_testing::read_file;
using gui_testing::write_file;

constexpr std::uint32_t kHidden = win32::FILE_ATTRIBUTE_HIDDEN;
const char kUsersCopy[] = "users/users_admin.lst";
const char kLogCopy[] = "stats/stats_admin.log";
const char kOldUsersCopy[] = "the users copy of the last logout\r\n";
const char kOldLogCopy[] = "the log copy of the last logout\r\n";
const char kLostChannel[] =
    "Связь с драйвером защиты прервана: сеанс завершен. Защита диска A: будет восстановлена, когда диск "
    "вернется";

class Ends : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    make_data_files();
    // The copies as the last logout left them: encrypted, with something in them.
    write_file(kUsersCopy, kOldUsersCopy);
    write_file(kLogCopy, kOldLogCopy);
    encrypt_file_in_place(kUsersCopy);
    encrypt_file_in_place(kLogCopy);
    write_users({account("admin", "secret", "administrator", now()), account("ivanov", "qwerty", "user", now())});
    append_log_line("01.04.2026 10:00:00 Пользователь admin вышел из системы");
    fs::create_directory(drive() / "DOCS");
    fs::create_directory(drive() / "ivanov");
    write_file(drive() / "ivanov" / "_", "held");
    start();
    driver.calls.clear();
    users_at_login = read_file("users/users.lst");
    log_at_login = read_file("stats/stats.log");
  }

  static void login(const std::string& name, const std::string& password) {
    Form1->N4Click();
    PasswordDlg->FormActivate();
    PasswordDlg->ui->Edit1->setText(QString::fromStdString(name));
    PasswordDlg->ui->Password->setText(QString::fromStdString(password));
    PasswordDlg->ui->OKBtn->click();
  }

  // Lets the event loop run (the signal's and the channel's notifiers) until done holds, a minute
  // at most.
  static bool wait_until(const std::function<bool()>& done) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
      if (clock.elapsed() > 60000) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
  }

  // The copy lies encrypted, and decrypts to the plain text.
  static void expect_encrypted(const char* copy, const std::string& plain) {
    SCOPED_TRACE(copy);
    ASSERT_TRUE(fs::exists(copy));
    EXPECT_NE(read_file(copy), plain);
    decrypt_file(copy, "plain.out");
    EXPECT_EQ(read_file("plain.out"), plain);
  }

  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const std::string& line : log_lines()) out.push_back(line.substr(line.find(" Польз") + 1));
    return out;
  }
  std::vector<win32::DWORD> codes() const {
    std::vector<win32::DWORD> out;
    for (const auto& c : driver.calls) out.push_back(c.code);
    return out;
  }
  std::vector<std::string> saved_names() const {
    load_users();
    std::vector<std::string> names;
    for (const user& u : globals::user_list) names.push_back(u.username);
    return names;
  }

  // The administrator's session with an account added in the grid and not yet saved.
  void admin_session_with_an_added_account() {
    login("admin", "secret");
    ASSERT_TRUE(Form2->isVisible());
    ASSERT_FALSE(globals::session_role.empty());
    Form2->add(account("petrov", "abcd", "user", 0));
  }

  // The end of an administrator's session as every road out of it must leave things.
  void expect_admin_session_ended() {
    EXPECT_EQ(saved_names(), (std::vector<std::string>{"admin", "ivanov", "petrov"}));
    expect_encrypted(kUsersCopy, users_at_login);
    expect_encrypted(kLogCopy, log_at_login);
    const std::vector<std::string> e = events();
    ASSERT_GE(e.size(), 2u);
    EXPECT_EQ(e[e.size() - 2], "Пользователь admin вошел в систему");
    EXPECT_EQ(e.back(), "Пользователь admin вышел из системы");
    EXPECT_EQ(codes(), (std::vector<win32::DWORD>{acs::GUARD_OPEN_ALL, acs::GUARD_CLEAR_PATHS, acs::GUARD_LOCK_ALL}));
    EXPECT_EQ(dos_attributes(drive() / "DOCS") & kHidden, kHidden);
    EXPECT_EQ(dos_attributes(work() / "users") & kHidden, kHidden);
    EXPECT_TRUE(globals::session_role.empty());
    EXPECT_FALSE(globals::users_copy_in_clear);
    EXPECT_FALSE(globals::log_copy_in_clear);
  }

  std::string users_at_login, log_at_login;
};

// ---- signals

class EndSignal : public Ends, public ::testing::WithParamInterface<int> {};

TEST_P(EndSignal, EndsTheAdministratorsSessionInOrderAndTheProgramWithItsStatus) {
  const int number = GetParam();
  admin_session_with_an_added_account();
  ASSERT_EQ(raise(number), 0);
  ASSERT_TRUE(wait_until([this] { return program_ends > 0; }));
  EXPECT_EQ(ui::end_program_status(), 128 + number);
  // The loop has ended; main ends the session before the windows go.
  EXPECT_EQ(finish_program(ui::end_program_status()), 128 + number);
  expect_admin_session_ended();
  EXPECT_TRUE(messages().empty());
}

TEST_P(EndSignal, EndsTheUsersSessionInOrder) {
  const int number = GetParam();
  login("ivanov", "qwerty");
  ASSERT_TRUE(globals::session_active);
  ASSERT_EQ(dos_attributes(drive() / "ivanov") & kHidden, 0u);
  // The test's drive is a plain folder, which holds no share modes: a file is held unheld, by its
  // path of this machine.
  globals::held_file1 = win32::CreateFile((drive() / "ivanov" / "_").c_str(), win32::GENERIC_READ, 0, nullptr,
                                 win32::OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(globals::held_file1, win32::INVALID_HANDLE_VALUE);
  ASSERT_TRUE(OKBottomDlg1->Timer1->isActive());
  driver.calls.clear();
  ASSERT_EQ(raise(number), 0);
  ASSERT_TRUE(wait_until([this] { return program_ends > 0; }));
  EXPECT_EQ(finish_program(ui::end_program_status()), 128 + number);
  EXPECT_EQ(codes(), (std::vector<win32::DWORD>{acs::GUARD_CLEAR_PATHS, acs::GUARD_LOCK_ALL}));
  EXPECT_EQ(globals::held_file1, win32::INVALID_HANDLE_VALUE);
  EXPECT_FALSE(OKBottomDlg1->Timer1->isActive());
  EXPECT_FALSE(globals::session_active);
  EXPECT_EQ(dos_attributes(drive() / "ivanov") & kHidden, kHidden);
  EXPECT_EQ(events().back(), "Пользователь ivanov вышел из системы");
  // No administrator copy was touched.
  EXPECT_EQ(saved_names(), (std::vector<std::string>{"admin", "ivanov"}));
}

INSTANTIATE_TEST_SUITE_P(Signals, EndSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& param_info) {
                           return std::string(param_info.param == SIGTERM  ? "SIGTERM"
                                              : param_info.param == SIGINT ? "SIGINT"
                                                                           : "SIGHUP");
                         });

TEST_F(Ends, NoSessionStartsOnceTheProgramIsEndingAndTheCopiesGoBackEncrypted) {
  // A signal that comes while a login's housekeeping still runs (its messages wait for OK).
  ASSERT_EQ(raise(SIGTERM), 0);
  ASSERT_TRUE(wait_until([this] { return program_ends > 0; }));
  login("admin", "secret");
  EXPECT_FALSE(Form2->isVisible());
  EXPECT_TRUE(codes().empty());
  EXPECT_TRUE(globals::session_role.empty());
  EXPECT_EQ(finish_program(ui::end_program_status()), 128 + SIGTERM);
  expect_encrypted(kUsersCopy, users_at_login);
  expect_encrypted(kLogCopy, log_at_login);
}

TEST_F(Ends, WithoutASessionASignalEndsTheProgramAndChangesNothing) {
  ASSERT_EQ(raise(SIGINT), 0);
  ASSERT_TRUE(wait_until([this] { return program_ends > 0; }));
  const std::string log_before = read_file("stats/stats.log");
  EXPECT_EQ(finish_program(ui::end_program_status()), 128 + SIGINT);
  EXPECT_TRUE(codes().empty());
  EXPECT_EQ(read_file("stats/stats.log"), log_before);
  expect_encrypted(kUsersCopy, kOldUsersCopy);
}

// ---- the logout's notice

TEST_F(Ends, TheCopiesAreEncryptedBeforeTheLogoutsNoticeAndASignalThenEndsNothingTwice) {
  admin_session_with_an_added_account();
  bool encrypted_at_notice = false;
  on_message([&](const Message& m) {
    if (m.text != "Вы вышли из системы") return;
    encrypted_at_notice = !globals::users_copy_in_clear && !globals::log_copy_in_clear && read_file(kUsersCopy) != users_at_login;
    // The program is told to end while the notice is showing.
    raise(SIGTERM);
    wait_until([this] { return program_ends > 0; });
  });
  Form2->admin_n2Click();
  EXPECT_TRUE(encrypted_at_notice);
  EXPECT_EQ(messages(), (std::vector<Message>{{"", "Вы вышли из системы"}}));
  EXPECT_EQ(program_ends, 1);
  EXPECT_EQ(finish_program(ui::end_program_status()), 128 + SIGTERM);
  expect_admin_session_ended();
  // One logout line of this session (beside the last one's): the session's end had run whole
  // before the program's.
  const std::vector<std::string> e = events();
  EXPECT_EQ(std::count(e.begin(), e.end(), "Пользователь admin вышел из системы"), 2);
}

TEST_F(Ends, ALogoutLineThatCouldNotBeWrittenLeavesNothingForTheExitToEnd) {
  admin_session_with_an_added_account();
  fs::remove("stats/stats.log");
  ui::run_handler([] { Form2->admin_n2Click(); });
  EXPECT_EQ(messages(), (std::vector<Message>{{"", "Вы вышли из системы"}, {"", "File not found"}}));
  EXPECT_TRUE(globals::session_role.empty());
  // "Выйти", answered with the administrator's password, opens the drive, and the program's end
  // leaves it open.
  driver.calls.clear();
  Form1->N2Click();
  PasswordDlg->FormActivate();
  PasswordDlg->ui->Edit1->setText("admin");
  PasswordDlg->ui->Password->setText("secret");
  PasswordDlg->ui->OKBtn->click();
  EXPECT_EQ(finish_program(0), 0);
  EXPECT_EQ(codes(), std::vector<win32::DWORD>{acs::GUARD_OPEN_ALL});
  EXPECT_EQ(dos_attributes(drive() / "DOCS") & kHidden, 0u);
}

// ---- a lost display

TEST_F(Ends, ALostDisplayEndsTheSessionInOrderAsTheWindowSystemTellsIt) {
  admin_session_with_an_added_account();
  // What the window system's layer says before it exits the process.
  qWarning("The X11 connection broke (error 1). Did the X11 server die?");
  expect_admin_session_ended();
  EXPECT_TRUE(globals::program_ending);
  // Told again, it ends nothing twice.
  const std::size_t lines = log_lines().size();
  qWarning("The X11 connection broke (error 1). Did the X11 server die?");
  EXPECT_EQ(log_lines().size(), lines);
  // Other warnings end nothing.
  EXPECT_TRUE(messages().empty());
}

// Qt's wayland layer tells of a lost compositor from the user-interface thread or from the thread
// that reads the compositor's events, and exits the process as soon as the warning returns: the
// session is ended on the user-interface thread, and a reader's warning returns only after that.
struct WaylandLoss {
  const char* name;
  const char* warning;
};
const WaylandLoss kWaylandLosses[] = {
    {"Broke", "The Wayland connection broke. Did the Wayland compositor die?"},
    {"FatalError", "The Wayland connection experienced a fatal error: Protocol error"},
};
void PrintTo(const WaylandLoss& loss, std::ostream* out) { *out << loss.warning; }

class LostWaylandDisplay : public Ends, public ::testing::WithParamInterface<std::tuple<WaylandLoss, bool>> {};

TEST_P(LostWaylandDisplay, EndsTheSessionInOrderBeforeTheWarningReturns) {
  const char* warning = std::get<0>(GetParam()).warning;
  const bool from_reader = std::get<1>(GetParam());
  admin_session_with_an_added_account();
  if (!from_reader) {
    qWarning("%s", warning);
  } else {
    std::atomic<bool> returned{false};
    bool ended_first = false;
    std::thread reader([&] {
      qWarning("%s", warning);
      ended_first = globals::session_role.empty() && !globals::users_copy_in_clear && !globals::log_copy_in_clear;
      returned = true;
    });
    // The session's end waits for this thread's event loop.
    const bool back = wait_until([&] { return returned.load(); });
    reader.join();
    ASSERT_TRUE(back);
    EXPECT_TRUE(ended_first);
  }
  expect_admin_session_ended();
  EXPECT_TRUE(globals::program_ending);
  EXPECT_TRUE(messages().empty());
}

INSTANTIATE_TEST_SUITE_P(Warnings, LostWaylandDisplay,
                         ::testing::Combine(::testing::ValuesIn(kWaylandLosses), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<LostWaylandDisplay::ParamType>& param_info) {
                           return std::string(std::get<0>(param_info.param).name) +
                                  (std::get<1>(param_info.param) ? "FromTheEventReader" : "FromTheUserInterfaceThread");
                         });

TEST_F(Ends, OtherWarningsEndNoSession) {
  admin_session_with_an_added_account();
  qWarning("QXcbConnection: XCB error: 3 (BadWindow)");
  qWarning("The Wayland connection is slow");
  std::thread other([] { qWarning("QWaylandDisplay: an unknown global"); });
  other.join();
  EXPECT_EQ(globals::session_role, "administrator");
  EXPECT_FALSE(globals::program_ending);
}

// ---- the driver's channel

TEST_F(Ends, AChannelThatEndedEndsTheUsersSessionSaysSoOnceAndTheProtectionComesBack) {
  login("ivanov", "qwerty");
  ASSERT_TRUE(globals::session_active);
  driver.calls.clear();
  driver.end_connections();
  ASSERT_TRUE(wait_until([this] { return !messages().empty(); }));
  EXPECT_EQ(codes(), (std::vector<win32::DWORD>{acs::GUARD_CLEAR_PATHS, acs::GUARD_LOCK_ALL}));
  EXPECT_FALSE(globals::session_active);
  EXPECT_EQ(globals::held_file1, win32::INVALID_HANDLE_VALUE);
  EXPECT_FALSE(OKBottomDlg1->Timer1->isActive());
  EXPECT_EQ(events().back(), "Пользователь ivanov вышел из системы");
  EXPECT_TRUE(Form1->isVisible());
  EXPECT_FALSE(Form3->isVisible());
  EXPECT_EQ(globals::driver_handle, win32::INVALID_HANDLE_VALUE);
  EXPECT_TRUE(globals::driver_channel_lost);
  // Said once, however long the loop runs.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  EXPECT_EQ(messages(), (std::vector<Message>{{"ошибка", kLostChannel}}));
  clear_messages();

  // Until a host answers again, no session starts, and the administrator's copies stay encrypted.
  driver.absent = true;
  login("admin", "secret");
  EXPECT_EQ(messages(), (std::vector<Message>{{"", "диск A: не защищен: вход возможен, когда диск вернется"}}));
  EXPECT_FALSE(Form2->isVisible());
  EXPECT_TRUE(codes() == (std::vector<win32::DWORD>{acs::GUARD_CLEAR_PATHS, acs::GUARD_LOCK_ALL}));
  EXPECT_FALSE(globals::users_copy_in_clear);
  EXPECT_NE(read_file(kUsersCopy), read_file("users/users.lst"));
  PasswordDlg->CancelBtnClick();
  clear_messages();

  auto* retry = Form1->findChild<QTimer*>("ReconnectTimer");
  ASSERT_NE(retry, nullptr);
  EXPECT_TRUE(retry->isActive());
  QMetaObject::invokeMethod(retry, "timeout");
  EXPECT_TRUE(retry->isActive());
  EXPECT_EQ(driver.opened.size(), 1u);

  // The host is back: the start-up protection runs on the new channel, which is watched again.
  driver.absent = false;
  driver.calls.clear();
  QMetaObject::invokeMethod(retry, "timeout");
  EXPECT_FALSE(retry->isActive());
  EXPECT_EQ(driver.opened.size(), 2u);
  EXPECT_NE(globals::driver_handle, win32::INVALID_HANDLE_VALUE);
  EXPECT_FALSE(globals::driver_channel_lost);
  EXPECT_EQ(codes(), (std::vector<win32::DWORD>{acs::GUARD_SET_PROGRAM, acs::GUARD_SET_DRIVE, acs::GUARD_LOCK_ALL}));
  EXPECT_EQ(dos_attributes(drive() / "ivanov") & kHidden, kHidden);
  EXPECT_TRUE(messages().empty());
  login("admin", "secret");
  EXPECT_TRUE(Form2->isVisible());
  driver.end_connections();
  ASSERT_TRUE(wait_until([this] { return !messages().empty(); }));
  EXPECT_EQ(messages(), (std::vector<Message>{{"ошибка", kLostChannel}}));
}

TEST_F(Ends, AChannelThatEndedSavesTheAdministratorsGridAndEncryptsTheCopies) {
  admin_session_with_an_added_account();
  driver.end_connections();
  ASSERT_TRUE(wait_until([this] { return !messages().empty(); }));
  expect_admin_session_ended();
  EXPECT_FALSE(Form2->isVisible());
  EXPECT_TRUE(Form1->isVisible());
}

TEST_F(Ends, AChannelThatEndsWhileTheLogoutsNoticeShowsEndsTheSessionOnce) {
  login("ivanov", "qwerty");
  ASSERT_TRUE(globals::session_active);
  on_message([this](const Message& m) {
    if (m.text != "Вы вышли из системы") return;
    driver.end_connections();
    wait_until([] { return globals::session_role.empty(); });
  });
  Form3->user_n2Click();
  EXPECT_EQ(messages(), (std::vector<Message>{{"", "Вы вышли из системы"}, {"ошибка", kLostChannel}}));
  const std::vector<std::string> e = events();
  EXPECT_EQ(std::count(e.begin(), e.end(), "Пользователь ivanov вышел из системы"), 1);
  EXPECT_FALSE(globals::session_active);
  EXPECT_EQ(dos_attributes(drive() / "ivanov") & kHidden, kHidden);
  EXPECT_TRUE(Form1->isVisible());
}

// ---- a login whose housekeeping failed

struct SpoiltLogin {
  const char* name;
  std::function<void()> spoil;
  // Each copy was renewed from its current file before the failure (else it held, decrypted,
  // what the last logout had encrypted).
  bool users_renewed, log_renewed;
};

class FailedHousekeeping : public Ends, public ::testing::WithParamInterface<SpoiltLogin> {};

TEST_P(FailedHousekeeping, LeavesNoCopyInClear) {
  GetParam().spoil();
  login("admin", "secret");
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_FALSE(Form2->isVisible());
  EXPECT_TRUE(globals::session_role.empty());
  EXPECT_FALSE(globals::users_copy_in_clear);
  EXPECT_FALSE(globals::log_copy_in_clear);
  expect_encrypted(kUsersCopy, GetParam().users_renewed ? users_at_login : kOldUsersCopy);
  if (fs::exists(kLogCopy)) expect_encrypted(kLogCopy, GetParam().log_renewed ? log_at_login : kOldLogCopy);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailedHousekeeping,
    ::testing::Values(SpoiltLogin{"no_time_stamp", [] { fs::remove("stats/analyze.time"); }, true, true},
                      SpoiltLogin{"bad_time_stamp", [] { write_file("stats/analyze.time", "never\r\n"); }, true, true},
                      SpoiltLogin{"no_event_log", [] { fs::remove("stats/stats.log"); }, true, false},
                      SpoiltLogin{"no_log_copy", [] { fs::remove(kLogCopy); }, false, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
