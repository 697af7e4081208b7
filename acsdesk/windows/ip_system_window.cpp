#include "acsdesk/windows/ip_system_window.h"

#include <QCloseEvent>
#include <QSocketNotifier>
#include <QTimer>

#include "acsdesk/windows/add_user.h"
#include "acsdesk/windows/admin_window.h"
#include "acsdesk/windows/auth.h"
#include "acsdesk/windows/encrypt_window.h"
#include "acsdesk/windows/application.h"
#include "acsdesk/driver/ip_system.h"
#include "acsdesk/windows/password.h"
#include "acsdesk/core/stats.h"
#include "acsdesk/windows/user_window.h"
#include "common/ctl_codes.h"
#include "platform/rtl/error.h"
#include "platform/rtl/string_list.h"
#include "platform/win32/attributes.h"
#include "platform/win32/files.h"
#include "ui_ip_system_window.h"

TForm1* Form1 = nullptr;

std::vector<std::string> globals::program_folders;
std::vector<std::string> globals::drive_folders;

bool globals::session_active = false;
win32::HANDLE globals::held_file1 = win32::INVALID_HANDLE_VALUE;
win32::HANDLE globals::held_file2 = win32::INVALID_HANDLE_VALUE;

std::string globals::session_role;
bool globals::program_ending = false;
bool globals::driver_channel_lost = false;

namespace {

// How often a lost driver's device path is tried again.
constexpr int kReconnectInterval = 1000;

}  // namespace

TForm1::TForm1(QWidget* parent) : QMainWindow(parent), ui(new Ui::TForm1) {
  ui->setupUi(this);
  move(255, 175);
  ui::connect(ui->N2, &QAction::triggered, this, [this] { N2Click(); });
  ui::connect(ui->N4, &QAction::triggered, this, [this] { N4Click(); });
  reconnect_timer_ = new QTimer(this);
  reconnect_timer_->setObjectName("ReconnectTimer");
  reconnect_timer_->setInterval(kReconnectInterval);
  ui::connect(reconnect_timer_, &QTimer::timeout, this, [this] { reconnect_tick(); });
  globals::driver_channel_lost = false;
  ui::run_handler(start_protection);
  watch_driver();
}

TForm1::~TForm1() { delete ui; }

void TForm1::N2Click() { PasswordDlg->open_for(TPasswordDlg::Purpose::exit); }

void TForm1::N4Click() { PasswordDlg->open_for(TPasswordDlg::Purpose::login); }

void exit_program() {
  driver_command(acs::GUARD_OPEN_ALL);
  show_folders();
  ui::end_program();
}

void TForm1::closeEvent(QCloseEvent* event) {
  event->accept();
  ui::end_program();
}

namespace {

bool names_a_data_folder(const std::string& path) {
  // Anywhere in the full path, in this exact case: a working folder inside a folder named users
  // has every listed path hidden.
  for (const char* word : {"keys", "stats", "users"}) {
    if (path.find(word) != std::string::npos) return true;
  }
  return false;
}

void set_hidden(const std::string& path, bool hidden) {
  win32::DWORD attributes = win32::GetFileAttributes(path);
  if (attributes == win32::INVALID_FILE_ATTRIBUTES) return;
  if (hidden) {
    attributes |= win32::FILE_ATTRIBUTE_HIDDEN;
  } else {
    attributes &= ~win32::FILE_ATTRIBUTE_HIDDEN;
  }
  win32::SetFileAttributes(path, attributes);
}

void set_folders_hidden(bool hidden) {
  for (const std::string& path : globals::drive_folders) set_hidden(path, hidden);
  for (const std::string& path : globals::program_folders) {
    if (names_a_data_folder(path)) set_hidden(path, hidden);
  }
}

}  // namespace

void TForm1::watch_driver() {
  delete driver_watch_;
  driver_watch_ = nullptr;
  const int descriptor = win32::device_end_descriptor(globals::driver_handle);
  if (descriptor < 0) return;
  driver_watch_ = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
  ui::connect(driver_watch_, &QSocketNotifier::activated, this, [this] { driver_channel_ended(); });
}

void TForm1::driver_channel_ended() {
  if (driver_watch_ == nullptr || !win32::device_has_ended(globals::driver_handle)) return;
  // The descriptor goes with the handle: the watch stops first (its own signal is running).
  driver_watch_->setEnabled(false);
  driver_watch_->deleteLater();
  driver_watch_ = nullptr;
  globals::driver_channel_lost = true;
  const std::vector<std::string> failures = close_session(true);
  win32::CloseHandle(globals::driver_handle);
  globals::driver_handle = win32::INVALID_HANDLE_VALUE;
  // Tried while the person reads the message, too.
  reconnect_timer_->start();
  ui::message_box("ошибка",
                  "Связь с драйвером защиты прервана: сеанс завершен. Защита диска A: будет восстановлена, "
                  "когда диск вернется");
  for (const std::string& failure : failures) ui::message_box("", failure);
}

void TForm1::reconnect_tick() {
  if (!open_driver()) return;
  reconnect_timer_->stop();
  globals::driver_channel_lost = false;
  // The drive is locked even when a step of the start-up fails on the returning drive.
  ui::run_handler([] { ui::undo_on_error(protect_drive, [] { driver_command(acs::GUARD_LOCK_ALL); }); });
  watch_driver();
}

void start_protection() {
  open_driver();
  protect_drive();
}

void protect_drive() {
  driver_set_program(win32::module_path());
  driver_set_drive('A');
  globals::program_folders = win32::folder_listing(win32::current_folder());
  const std::string working_folder = win32::current_folder();
  // A floppy's current folder is its root.
  win32::set_current_folder("A:");
  globals::drive_folders = win32::folder_listing(win32::current_folder());
  win32::set_current_folder(working_folder);
  hide_folders();
  driver_command(acs::GUARD_LOCK_ALL);
}

void hide_folders() { set_folders_hidden(true); }

void show_folders() { set_folders_hidden(false); }

namespace {

// The protected drive's root, as the user record's folders are joined to it.
const std::string drive_root = "A:\\";

bool rights_are(const std::array<std::string, 2>& rights, const char* read, const char* write) {
  return rights[0] == read && rights[1] == write;
}

// Opens an existing allowed file for reading with the share mode, into the handle; a failed open
// leaves an invalid handle, and its path is added to `unheld` unless the record names no file
// there ("_").
void hold_file(win32::HANDLE* held, const std::string& path, const std::string& name, win32::DWORD share_mode,
               std::vector<std::string>& unheld) {
  *held = win32::CreateFile(path.c_str(), win32::GENERIC_READ, share_mode, nullptr, win32::OPEN_EXISTING, 0,
                            nullptr);
  if (*held == win32::INVALID_HANDLE_VALUE && name != "_") unheld.push_back(path);
}

// Holds the two allowed files by their rights: read only lets others read them, no access lets
// others do nothing with them; a file the user may write is not held. Gives the paths of the
// files it could not hold.
std::vector<std::string> hold_allowed_files(const user& record) {
  const std::string home = "a:\\" + record.home_path + "\\";
  const std::string& name1 = record.allowed_files[0];
  const std::string& name2 = record.allowed_files[1];
  std::vector<std::string> unheld;
  const win32::DWORD read_only = win32::FILE_SHARE_READ;
  if (rights_are(record.file1, "r", "_")) hold_file(&globals::held_file1, home + name1, name1, read_only, unheld);
  if (rights_are(record.file2, "r", "_")) hold_file(&globals::held_file2, home + name2, name2, read_only, unheld);
  if (rights_are(record.file1, "_", "_")) hold_file(&globals::held_file1, home + name1, name1, 0, unheld);
  if (rights_are(record.file2, "_", "_")) hold_file(&globals::held_file2, home + name2, name2, 0, unheld);
  return unheld;
}

}  // namespace

void begin_session(const user& record) {
  if (globals::program_ending) return;
  if (globals::driver_channel_lost && (record.role == "administrator" || record.role == "user")) {
    throw rtl::RuntimeError("диск A: не защищен: вход возможен, когда диск вернется");
  }
  if (record.role == "administrator") {
    log_event("login", record.username);
    globals::session_role = record.role;
    show_folders();
    Form1->hide();
    Form2->showMaximized();
    driver_command(acs::GUARD_OPEN_ALL);
  } else if (record.role == "user") {
    log_event("login", record.username);
    globals::session_role = record.role;
    Form1->hide();
    Form3->showMinimized();
    driver_allow_path(record.home_path);
    set_hidden(drive_root + record.home_path, false);
    for (const std::string& folder : record.allowed) {
      if (folder == "_") continue;
      set_hidden(drive_root + folder, false);
      driver_allow_path(folder);
    }
    const std::vector<std::string> unheld = hold_allowed_files(record);
    OKBottomDlg1->auth_init(record);
    Form3->ShellChangeNotifier1->set_root(drive_root + record.home_path);
    Form3->ShellChangeNotifier2->set_root(drive_root + record.home_path);
    globals::session_active = true;
    // Written once the session is whole: a log that cannot be written then leaves no session
    // without its challenge.
    for (const std::string& path : unheld) log_unheld_file(record.username, path);
  }
}

namespace {

void release_held_files() {
  for (win32::HANDLE* held : {&globals::held_file1, &globals::held_file2}) {
    if (*held != win32::INVALID_HANDLE_VALUE) win32::CloseHandle(*held);
    *held = win32::INVALID_HANDLE_VALUE;
  }
}

const user& account_at_current_user() {
  if (globals::current_user < 0 || static_cast<std::size_t>(globals::current_user) >= globals::user_list.size()) {
    rtl::throw_list_index_error(globals::current_user);
  }
  return globals::user_list[static_cast<std::size_t>(globals::current_user)];
}

}  // namespace

void end_session(const std::string& role, const std::function<void()>& after_lock) {
  const bool was_running = !globals::session_role.empty();
  Form1->show();
  if (role == "administrator") {
    Form2->hide();
    // The RSA window and the add-user dialog would stay usable at the locked main window and
    // through the next session, with the program's own exemption on A:.
    Form4->hide();
    OKBottomDlg->hide();
  } else if (role == "user") {
    Form3->hide();
  }
  driver_clear_paths();
  driver_command(acs::GUARD_LOCK_ALL);
  release_held_files();
  OKBottomDlg1->stop();
  // The road's own lines come only now, with the drive locked: a log that cannot be written (a
  // full disk) is shown here and cannot keep the session's grants alive.
  if (after_lock) ui::run_handler(after_lock);
  ui::message_box("", "Вы вышли из системы");
  // The driver's channel may have ended while the notice was showing: close_session has ended
  // the session whole by then, its logout line included.
  if (was_running && globals::session_role.empty()) return;
  OKBottomDlg1->hide();
  hide_folders();
  // The session is over once the drive is locked and the folders hidden: a logout line that
  // cannot be written leaves session_active set, but nothing for the program's end to end again.
  globals::session_role.clear();
  log_event("logout", account_at_current_user().username);
  globals::session_active = false;
}

std::vector<std::string> close_session(bool restore_windows) {
  std::vector<std::string> failures;
  const auto step = [&failures](const std::function<void()>& body) {
    std::string failure = ui::run_step(body);
    if (!failure.empty()) failures.push_back(std::move(failure));
  };
  const std::string role = globals::session_role;
  if (!role.empty()) {
    driver_clear_paths();
    driver_command(acs::GUARD_LOCK_ALL);
    release_held_files();
    if (OKBottomDlg1 != nullptr) OKBottomDlg1->stop();
    hide_folders();
    if (role == "administrator" && Form2 != nullptr) step([] { Form2->save_grid(); });
  }
  if (globals::users_copy_in_clear) step(encrypt_users_copy);
  if (globals::log_copy_in_clear) step(encrypt_log_copy);
  if (!role.empty()) {
    step([] { log_event("logout", account_at_current_user().username); });
    globals::session_active = false;
    globals::session_role.clear();
  }
  if (restore_windows) {
    for (QWidget* window : std::initializer_list<QWidget*>{Form2, Form3, Form4, OKBottomDlg, OKBottomDlg1}) {
      if (window != nullptr) window->hide();
    }
    if (Form1 != nullptr) Form1->show();
  }
  return failures;
}
