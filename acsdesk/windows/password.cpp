#include "acsdesk/windows/password.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>

#include <cstdint>
#include <utility>

#include "acsdesk/core/encrypt.h"
#include "acsdesk/windows/application.h"
#include "acsdesk/windows/password_change.h"
#include "acsdesk/windows/typed_secret.h"
#include "acsdesk/core/stats.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/date_time.h"
#include "ui_password.h"

TPasswordDlg* PasswordDlg = nullptr;
int globals::current_user = 0;
user globals::session_user;

namespace {

constexpr const char* kTimeStamp = "stats\\analyze.time";
constexpr const char* kUsersCopy = "users/users_admin.lst";
constexpr const char* kLogCopy = "stats/stats_admin.log";
constexpr std::uint32_t kReportAge = 259200;  // three days in seconds

std::string text_of(const QString& s) { return s.toStdString(); }

}  // namespace

int day_of_year(rtl::TDateTime value) { return rtl::decode_date_time(value).day_of_year; }

int second_of_month(rtl::TDateTime value) {
  rtl::DateTimeFields f = rtl::decode_date_time(value);
  return (((f.day - 1) * 24 + f.hour) * 60 + f.minute) * 60 + f.second;
}

TPasswordDlg::TPasswordDlg(Links links, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                          Qt::WindowStaysOnTopHint),
      ui(new Ui::TPasswordDlg),
      links_(std::move(links)) {
  ui->setupUi(this);
  setFixedSize(sizeHint().expandedTo(size()));
  ui::connect(ui->OKBtn, &QPushButton::clicked, this, [this] { OKBtnClick(); });
  ui::connect(ui->CancelBtn, &QPushButton::clicked, this, [this] { CancelBtnClick(); });
}

TPasswordDlg::~TPasswordDlg() { delete ui; }

bool TPasswordDlg::event(QEvent* event) {
  if (event->type() == QEvent::WindowActivate && !ui::is_return_from_message(this)) {
    ui::run_handler([this] { FormActivate(); });
  }
  return QDialog::event(event);
}

void TPasswordDlg::reject() {
  ui::run_handler([this] { CancelBtnClick(); });
}

void TPasswordDlg::FormActivate() {
  ui->Edit1->setFocus();
  load_users();
}

void TPasswordDlg::open_for(Purpose purpose) {
  purpose_ = purpose;
  show();
}

void TPasswordDlg::show_in_front() {
  show();
  raise();
  activateWindow();
}

void TPasswordDlg::close_and_empty() {
  // Hidden rather than closed: this also runs inside the dialog's own close event.
  QDialog::hide();
  ui->Edit1->clear();
  wipe_field(ui->Password);
  purpose_ = Purpose::login;
}

void TPasswordDlg::CancelBtnClick() {
  const bool exit_asked = purpose_ == Purpose::exit;
  close_and_empty();
  if (exit_asked) log_event("login_fail", "");
}

void TPasswordDlg::OKBtnClick() {
  const std::string name = text_of(ui->Edit1->text());
  // The password leaves its field for this one check, whatever it finds: a refused one is typed
  // again, and none waits in the dialog.
  const TypedSecret typed(ui->Password);
  const std::string& password = typed.text();
  if (rtl::utf8_length(password) < 4) {
    ui::message_box("ошибка", "слишком короткий пароль");
    return;
  }
  if (purpose_ == Purpose::exit) {
    exit_check(name, password);
    return;
  }
  bool found = false;
  const std::size_t count = globals::user_list.size();
  for (std::size_t i = 0; i < count; ++i) {
    // init reloads user_list during the walk; a file that shrank meanwhile ends the walk where
    // its records end.
    if (i >= globals::user_list.size()) break;
    const user& record = globals::user_list[i];
    if (record.username != name || !matches_stored(record.password, password)) continue;
    const int index = static_cast<int>(i);
    if (record.role == "user" &&
        (day_of_year(rtl::now()) - day_of_year(record.last_login) > 6 || record.auth_fail_count > 2)) {
      ui::message_box("", "необходима перерегистрация");
      OKRightDlg->set_old_password(password);
      OKRightDlg->show();
      OKRightDlg->get_index(index);
      found = true;
      continue;
    }
    const std::string matched_password = record.password;  // init replaces the record
    links_.reload_accounts();
    // The reload reads the file as it is now, which may have been rewritten since the dialog's
    // activation: the session is the matched account's only when its record reads back at this
    // position, with this name and a stored password the typed one still matches. Any other
    // record there (or none, in a shorter file) belongs to someone else, and the login fails.
    if (i >= globals::user_list.size() || globals::user_list[i].username != name ||
        (globals::user_list[i].password != matched_password && !matches_stored(globals::user_list[i].password, password))) {
      continue;
    }
    found = true;
    globals::session_user = globals::user_list[i];
    globals::current_user = index;
  }
  if (!found) {
    ui::message_box("ошибка", "Неверное имя или пароль");
    log_event("login_fail", "");
    return;
  }
  if (!OKRightDlg->isVisible()) {
    if (globals::session_user.role == "administrator") {
      // A login that fails once the copies were decrypted (a bad time stamp, no event log) starts
      // no session: the copies go back to their encrypted form before the error is shown.
      ui::undo_on_error(
          [this] {
            admin_housekeeping();
            links_.begin_session(globals::session_user);
          },
          [] {
            if (globals::session_role.empty()) {
              if (globals::users_copy_in_clear) (void)ui::run_step(encrypt_users_copy);
              if (globals::log_copy_in_clear) (void)ui::run_step(encrypt_log_copy);
            }
          });
    } else {
      links_.begin_session(globals::session_user);
    }
  }
  close_and_empty();
}

void TPasswordDlg::exit_check(const std::string& name, const std::string& password) {
  bool administrator = false;
  for (const user& record : globals::user_list) {
    if (record.username == name && matches_stored(record.password, password) &&
        record.role == "administrator") {
      administrator = true;
      break;
    }
  }
  if (!administrator) {
    ui::message_box("ошибка", "Неверное имя или пароль");
    log_event("login_fail", "");
    return;
  }
  close_and_empty();
  links_.exit_program();
}

bool globals::users_copy_in_clear = false;
bool globals::log_copy_in_clear = false;

void encrypt_users_copy() {
  encrypt_file_in_place(kUsersCopy);
  globals::users_copy_in_clear = false;
}

void encrypt_log_copy() {
  encrypt_file_in_place(kLogCopy);
  globals::log_copy_in_clear = false;
}

void admin_housekeeping() {
  load_keys();
  decrypt_file_in_place(kUsersCopy);
  globals::users_copy_in_clear = true;
  decrypt_file_in_place(kLogCopy);
  globals::log_copy_in_clear = true;
  make_admin_copies();
  if (day_of_year(rtl::now()) - day_of_year(globals::key_date) > 4) {
    ui::message_box("", "Срок действия ключей истек. Ключи заменены");
    gen_keys();
    save_keys();
  }
  rtl::TDateTime stamp = read_time_stamp(kTimeStamp);
  std::uint32_t age = static_cast<std::uint32_t>(second_of_month(rtl::now())) -
                      static_cast<std::uint32_t>(second_of_month(stamp));
  if (age > kReportAge) {
    analyze_log();
    write_time_stamp(kTimeStamp);
    ui::message_box("", "Создан отчет опасных действий");
  }
}

void TPasswordDlg::showEvent(QShowEvent* event) {
  // Centred on the screen, whichever window was active when it opened.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect area = screen->availableGeometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
  }
  QDialog::showEvent(event);
}
