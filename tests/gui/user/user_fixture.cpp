#include "tests/gui/user/user_fixture.h"

#include <QApplication>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <thread>

#include "acsdesk/windows/auth.h"
#include "acsdesk/windows/ip_system_window.h"
#include "acsdesk/windows/password.h"
#include "acsdesk/windows/user_window.h"
#include "ui_auth.h"

namespace user_testing {

namespace {

void reset_unit_state() {
  globals::write_seen = globals::attr_seen = globals::write_pending = false;
  globals::challenge_user = user{};
  globals::question_index = 0;
  globals::expected_answer.clear();
  globals::expected_value = 0;
  globals::answered = true;
  globals::function_mode = false;
}

}  // namespace

void UserTest::SetUp() {
  GuiTest::SetUp();
  reset_unit_state();
}

void UserTest::TearDown() {
  GuiTest::TearDown();
  reset_unit_state();
}

user UserTest::ivanov() const { return gui_testing::account("ivanov", "pass", "user", now()); }

void UserTest::login(const std::vector<user>& users, int index) {
  make_data_files();
  // The key set above draws from the real generator; the challenge's draws are the test's.
  rtl::set_random_source(&draws);
  write_users(users);
  start();
  load_users();
  globals::current_user = index;
  globals::session_user = globals::user_list.at(static_cast<std::size_t>(index));
  begin_session(globals::session_user);
  driver.calls.clear();
  clear_messages();
}

void UserTest::tick() { QMetaObject::invokeMethod(OKBottomDlg1->Timer1, "timeout"); }

void UserTest::answer(const std::string& reply) {
  OKBottomDlg1->ui->Edit1->setText(QString::fromStdString(reply));
  OKBottomDlg1->ui->OKBtn->click();
}

void UserTest::press_cancel() { OKBottomDlg1->ui->CancelBtn->click(); }

void UserTest::press_help() { OKBottomDlg1->ui->Button1->click(); }

std::vector<std::string> UserTest::events() const {
  std::vector<std::string> out;
  for (const std::string& line : log_lines()) {
    // The date-time text is the short date, a blank and the long time: the text follows the
    // second blank.
    std::size_t first = line.find(' ');
    std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    // With "10.04.2026 12:00:05 Text" the blanks are at 10 and 19, giving " Text" with its leading
    // blank. A line with fewer than two blanks stays whole.
    out.push_back(second == std::string::npos ? line : line.substr(second));
  }
  return out;
}

bool UserTest::wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Reports from the watchers' threads reach the handlers only while events are processed here;
    // the short sleep keeps the loop from spinning.
    QApplication::processEvents(QEventLoop::AllEvents, 50);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string login_line(const std::string& name) { return " Пользователь " + name + " вошел в систему"; }
std::string logout_line(const std::string& name) { return " Пользователь " + name + " вышел из системы"; }
std::string write_line(const std::string& name) {
  return " Пользователь " + name + " совершил запись в файл";
}
std::string fail_line(const std::string& name) {
  return " Ошибка. Пользователю " + name + " отказано в доступе к файлу";
}
std::string auth_fail_line(const std::string& name) {
  return " Ошибка. Пользователь " + name + " не прошел аутентификацию";
}

}  // namespace user_testing
