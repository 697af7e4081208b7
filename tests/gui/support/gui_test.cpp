/*
 * Runs the program's windows inside a test process, with every outside dependency replaced by
 * something a test can steer and inspect. SetUp enters a temporary folder, then points the device
 * channel, clock, message box, file dialog and program end at the fixture's own members. A test
 * usually lays down data files, calls start, drives widgets with the typing and closing helpers,
 * and reads back what was recorded. The replacements hold pointers into the fixture, so TearDown
 * must detach them before it dies.
 */
#include "tests/gui/support/gui_test.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QTest>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "acsdesk/core/encrypt.h"
#include "acsdesk/windows/application.h"
#include "acsdesk/driver/ip_system.h"
#include "acsdesk/windows/ip_system_window.h"
#include "acsdesk/windows/password.h"
#include "acsdesk/windows/password_change.h"
#include "acsdesk/windows/program.h"
#include "acsdesk/core/stats.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/random.h"
#include "platform/rtl/text_file.h"
#include "platform/win32/drives.h"

// Fontconfig keeps its configuration until the process ends; the leak checker is told that this is
// fontconfig's own and not the program's.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace gui_testing {

Bytes zero_terminated(std::string_view text) {
  Bytes b(text.begin(), text.end());
  b.push_back(0);
  return b;
}

// ---- the scripted driver ----

win32::DWORD ScriptedDriver::open(std::string_view device_name, win32::DWORD flags,
                                  std::uint64_t* connection) {
  // An absent driver leaves no trace in opened or open_flags, so those lists hold successful opens
  // only.
  if (absent) return win32::ERROR_FILE_NOT_FOUND;
  opened.emplace_back(device_name);
  open_flags.push_back(flags);
  // The connection number is the length of opened after the append: the first open gets 1, the
  // next 2, even if the first has been closed. The numbers key ends_, so a test that clears opened
  // makes them repeat.
  ++open_connections;
  *connection = opened.size();
  return 0;
}

win32::DWORD ScriptedDriver::control(std::uint64_t, win32::DWORD code, std::span<const std::uint8_t> input,
                                     std::span<std::uint8_t>, win32::DWORD* returned) {
  // The input is copied because the span only borrows the caller's buffer. The output buffer is
  // left untouched, which the returned count of 0 reflects.
  calls.push_back({code, Bytes(input.begin(), input.end())});
  if (returned) *returned = 0;
  return 0;
}

void ScriptedDriver::close(std::uint64_t connection) {
  --open_connections;
  // An entry exists only if end_descriptor was asked for this connection; without one there are no
  // descriptors to close.
  auto it = ends_.find(connection);
  if (it == ends_.end()) return;
  for (int fd : {it->second.read, it->second.write}) {
    if (fd >= 0) ::close(fd);
  }
  ends_.erase(it);
}

int ScriptedDriver::end_descriptor(std::uint64_t connection) {
  Ends& e = ends_[connection];
  // The pipe is made on first request and reused afterwards. A failed pipe2 leaves both ends at
  // -1, so the next call tries again; after end_connections the read end is still set, so an ended
  // connection does not get a new pipe.
  if (e.read < 0) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    e = {fds[0], fds[1]};
  }
  return e.read;
}

bool ScriptedDriver::has_ended(std::uint64_t connection) {
  auto it = ends_.find(connection);
  // A write end of -1 alone is not enough, since an entry whose pipe could not be made has that
  // too; the read end must exist.
  return it != ends_.end() && it->second.read >= 0 && it->second.write < 0;
}

void ScriptedDriver::end_connections() {
  for (auto& [connection, e] : ends_) {
    // Closing the write end makes the read end report end of file, which wakes code polling it.
    // The -1 marks the connection as ended and keeps close and the destructor from closing the
    // same descriptor twice.
    if (e.write >= 0) ::close(e.write);
    e.write = -1;
  }
}

ScriptedDriver::~ScriptedDriver() {
  for (auto& [connection, e] : ends_) {
    for (int fd : {e.read, e.write}) {
      if (fd >= 0) ::close(fd);
    }
  }
}

win32::DWORD ScriptedDriver::query_drive(char letter, std::string* mount) {
  if (no_drive || (letter != 'A' && letter != 'a')) return win32::ERROR_INVALID_DRIVE;
  *mount = mount_point;
  return 0;
}

// ---- application and typing ----

void ensure_application() {
  if (QApplication::instance() != nullptr) return;
  // QApplication keeps references to argc and argv for its whole life, so they must be static
  // rather than locals.
  static int argc = 1;
  static char name[] = "acsdesk_gui_test";
  static char* argv[] = {name, nullptr};
  auto* app = new QApplication(argc, argv);
  app->setQuitOnLastWindowClosed(false);
  // What the program's main gives the application.
  const std::string trouble = ui::prepare_application();
  if (!trouble.empty()) ADD_FAILURE() << trouble;
}

void type_text(QWidget* widget, const QString& text) {
  // QTest::keyClicks cannot send letters outside Latin-1; each character goes as its own key.
  for (QChar c : text) {
    // The key code comes from the upper-case letter and the text from the character itself: "я"
    // (U+044F) is sent as key 0x042F with text "я". No Shift is reported, even for capitals.
    QTest::sendKeyEvent(QTest::Click, widget, Qt::Key(c.toUpper().unicode()), QString(c), Qt::NoModifier);
  }
}

void close_by_title_bar(QWidget* window) {
  // The close event reaches the window's platform window as the window system's would; the
  // window then gets it as a spontaneous close, and hides when it accepts it.
  window->winId();
  QCloseEvent close;
  QCoreApplication::sendEvent(window->windowHandle(), &close);
  QApplication::processEvents();
}

// ---- attributes ----

std::uint32_t dos_attributes(const std::filesystem::path& path) {
  // Zero-filled and read one byte short, so strtoul always meets a terminator. A missing
  // attribute, a failed read and a value too long for the buffer all give 0.
  char value[32] = {};
  ssize_t n = getxattr(path.c_str(), "user.DOSATTRIB", value, sizeof value - 1);
  if (n <= 0) return 0;
  return static_cast<std::uint32_t>(std::strtoul(value, nullptr, 16));
}

void set_dos_attributes(const std::filesystem::path& path, std::uint32_t attributes) {
  char value[32];
  // Base 16 parsing in dos_attributes accepts the 0x prefix, so 33 is stored as "0x21" and reads
  // back as 33. The length n leaves the terminating zero out of the attribute.
  int n = std::snprintf(value, sizeof value, "0x%x", attributes);
  if (setxattr(path.c_str(), "user.DOSATTRIB", value, static_cast<std::size_t>(n), 0) != 0) {
    ADD_FAILURE() << "cannot set the attributes of " << path;
  }
}

user account(const std::string& name, const std::string& password, const std::string& role,
             rtl::TDateTime last_login) {
  user u;
  u.username = name;
  u.password = stored_form(password);
  u.role = role;
  u.home_path = name;
  u.questions = {0, 1, 2};
  u.answers = {stored_form("one"), stored_form("two"), stored_form("three")};
  u.last_login = last_login;
  u.allowed = {"_", "_"};
  u.allowed_files = {"_", "_"};
  u.file1 = {"r", "_"};
  u.file2 = {"r", "_"};
  return u;
}

// ---- the fixture ----

void GuiTest::SetUp() {
  ensure_application();
  // Entering the folder comes first because the relative paths below, and those in
  // make_data_files, resolve against it.
  folder_ = std::make_unique<testing_support::TempDir>(testing_support::TempDir::Enter::yes, "acs-gui");
  root_ = folder_->path();
  for (const char* f : {"keys", "stats", "users", "drive_a"}) std::filesystem::create_directory(f);
  driver.mount_point = drive().string();

  // Both settings are process-wide, so they are saved before the cost is lowered and put back in
  // TearDown.
  saved_settings_ = rtl::format_settings();
  saved_cost_ = stored_form_cost();
  stored_form_cost() = {8, 1};
  now_ = rtl::encode_date_time(2026, 4, 10, 14, 5, 9);
  // The clock reads now_ at each call, so set_now takes effect at once.
  rtl::set_clock([this] { return now_; });

  // Each test has its own mount point, so a mapping remembered from an earlier test must not
  // survive.
  win32::forget_drive_mappings();
  win32::set_device_channel(&driver);
  // The message is recorded before the handler runs, so a handler that looks at messages() already
  // finds it there.
  ui::set_message_box([this](const std::string& caption, const std::string& text) {
    messages_.push_back({caption, text});
    if (on_message_) on_message_(messages_.back());
  });
  ui::set_open_file_dialog([this](QWidget*) {
    ++file_dialogs;
    // With no answers queued the dialog behaves as cancelled, yet it is still counted.
    if (file_answers.empty()) return std::string();
    std::string answer = file_answers.front();
    file_answers.pop_front();
    return answer;
  });
  ui::set_end_program([this] { ++program_ends; });
}

void GuiTest::TearDown() {
  // Windows go first, while the globals and replacements they may use are still in place.
  destroy_windows();
  // The handles are closed before the channel is removed below, so a close can still reach the
  // driver.
  for (win32::HANDLE* h : {&globals::driver_handle, &globals::held_file1, &globals::held_file2}) {
    if (*h != win32::INVALID_HANDLE_VALUE) win32::CloseHandle(*h);
    *h = win32::INVALID_HANDLE_VALUE;
  }
  globals::program_folders.clear();
  globals::drive_folders.clear();
  globals::session_active = false;
  globals::session_role.clear();
  globals::program_ending = false;
  globals::driver_channel_lost = false;
  globals::users_copy_in_clear = globals::log_copy_in_clear = false;
  globals::current_user = 0;
  globals::session_user = user{};
  globals::change_index = 0;
  globals::user_list.clear();
  globals::last_event_time = 0;
  globals::prime_p = globals::prime_q = globals::qq = globals::key_o = globals::key_c = 0;
  globals::key_date = 0;

  win32::set_device_channel(nullptr);
  win32::forget_drive_mappings();
  ui::set_message_box({});
  ui::set_open_file_dialog({});
  ui::set_end_program({});
  rtl::set_clock(nullptr);
  rtl::set_random_source(nullptr);
  rtl::format_settings() = saved_settings_;
  stored_form_cost() = saved_cost_;

  // Attributes set by a test never stand in the way of removing its folder.
  folder_.reset();
}

void GuiTest::start() { start_program(); }

std::vector<std::string> GuiTest::log_lines() const {
  std::vector<std::string> lines;
  rtl::TextReader log("stats\\stats.log");
  while (!log.eof()) lines.push_back(log.read_line());
  return lines;
}

namespace {

// The temporary stream closes at once; truncation also empties a file that already exists.
void create_empty(const char* name) { std::ofstream(rtl::native_path(name), std::ios::trunc); }

}  // namespace

void GuiTest::make_data_files() {
  for (const char* f : {"users\\users.lst", "users\\answers", "stats\\stats.log", "keys\\keys.lst",
                        "users\\users_admin.lst", "stats\\stats_admin.log"}) {
    create_empty(f);
  }
  {
    // Binary mode keeps the explicit CR LF line ends exactly as written.
    std::ofstream q(rtl::native_path("users\\questions"), std::ios::binary | std::ios::trunc);
    for (const char* line :
         {"Девичья фамилия матери", "Кличка первого питомца", "Город, где вы родились", "Любимая книга"}) {
      q << rtl::utf8_to_ansi(line) << "\r\n";
    }
  }
  // Keys must be generated and saved before the administrator copies are encrypted with them.
  gen_keys();
  save_keys();
  // The copies as the last administrator logout leaves them: encrypted under the stored keys.
  encrypt_file_in_place("users/users_admin.lst");
  encrypt_file_in_place("stats/stats_admin.log");
  write_time_stamp("stats\\analyze.time");
}

void GuiTest::write_users(const std::vector<user>& users) {
  create_empty("users\\users.lst");
  // The second argument is the index of the last account, not the count: three accounts pass 2, an
  // empty list passes -1.
  save_users(users, static_cast<int>(users.size()) - 1);
}

}  // namespace gui_testing
