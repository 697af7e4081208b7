// The fixture of acsdesk's GUI tests.
//
// Each test runs in a fresh working folder holding keys, stats and users (the files are made by the
// test's own calls) and a folder "drive_a" that the scripted driver channel answers as the mount
// point of drive A:. Message boxes, the open-file dialog and the program's end are recorded instead
// of shown; the clock is fixed (tests move it), the hash cost is low and the regional settings are
// the default ones. TearDown destroys the windows and puts every seam and global back.
#pragma once

#include <gtest/gtest.h>

#include <QString>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "acsdesk/core/file_routines.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/date_time.h"
#include "platform/win32/device.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

class QWidget;

namespace gui_testing {

using Bytes = std::vector<std::uint8_t>;

// The text's bytes with a terminating zero byte, as the driver reads a text.
Bytes zero_terminated(std::string_view text);

// A driver channel that records what is sent. It answers the open unless `absent`, every control
// call with 0, and the drive query for A with its mount point unless `no_drive`.
class ScriptedDriver : public win32::DeviceChannel {
 public:
  struct Call {
    win32::DWORD code;
    Bytes input;
    friend bool operator==(const Call&, const Call&) = default;
    friend void PrintTo(const Call& c, std::ostream* os) {
      *os << "{0x" << std::hex << c.code << std::dec << ", " << c.input.size() << " bytes}";
    }
  };

  win32::DWORD open(std::string_view device_name, win32::DWORD flags, std::uint64_t* connection) override;
  win32::DWORD control(std::uint64_t connection, win32::DWORD code, std::span<const std::uint8_t> input,
                       std::span<std::uint8_t> output, win32::DWORD* returned) override;
  void close(std::uint64_t connection) override;
  win32::DWORD query_drive(char letter, std::string* mount_point) override;
  // Each open connection's end is a pipe the test may end (end_connections), as a host that went
  // away ends its side; the connection has ended once that is done.
  int end_descriptor(std::uint64_t connection) override;
  bool has_ended(std::uint64_t connection) override;
  void end_connections();
  ~ScriptedDriver() override;

  bool absent = false;
  bool no_drive = false;
  std::string mount_point;

  std::vector<std::string> opened;  // device names, in order
  std::vector<win32::DWORD> open_flags;
  std::vector<Call> calls;
  int open_connections = 0;

 private:
  struct Ends {
    int read = -1, write = -1;
  };
  std::map<std::uint64_t, Ends> ends_;
};

// One message box as the program asked for it.
struct Message {
  std::string caption;
  std::string text;
  friend bool operator==(const Message&, const Message&) = default;
  friend void PrintTo(const Message& m, std::ostream* os) {
    *os << "{\"" << m.caption << "\", \"" << m.text << "\"}";
  }
};

// The application object of the test program, made once, with the program's closing rule and
// what the program's main gives it (ui::prepare_application).
void ensure_application();

// Types text into the widget one character at a time, as a keyboard would (Cyrillic included).
void type_text(QWidget* widget, const QString& text);

// Closes the window as its title-bar button (or Alt+F4) does: a close event from the window system.
void close_by_title_bar(QWidget* window);

// A widget of the window by its object name; fails the test when there is none.
template <class W>
W* child(QWidget* window, const char* name);

class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The eight windows as the program makes them (start_protection included) and the main window
  // shown.
  void start();

  // The folder of drive A:, and a folder of it made with the given DOS attributes (0 for none).
  std::filesystem::path drive() const { return root_ / "drive_a"; }
  std::filesystem::path work() const { return root_; }

  // The messages shown so far; clear_messages forgets them.
  const std::vector<Message>& messages() const { return messages_; }
  void clear_messages() { messages_.clear(); }
  // Runs for every message box when it is shown (as if the box were open), before it returns.
  void on_message(std::function<void(const Message&)> f) { on_message_ = std::move(f); }

  // The file dialog's next answers (a path, or "" for a cancelled dialog), in order.
  std::deque<std::string> file_answers;
  int file_dialogs = 0;
  int program_ends = 0;

  // The clock the program reads.
  void set_now(rtl::TDateTime t) { now_ = t; }
  rtl::TDateTime now() const { return now_; }

  // The event log's lines (without their ends), read as the program wrote them.
  std::vector<std::string> log_lines() const;

  // Creates the empty files the program never creates itself (users.lst, questions, answers,
  // stats.log, keys.lst) and, unless told otherwise, the administrator copies and the time stamp.
  void make_data_files();
  // Writes the accounts to users\users.lst.
  void write_users(const std::vector<user>& users);

  ScriptedDriver driver;

 private:
  std::unique_ptr<testing_support::TempDir> folder_;  // the current folder during the test
  std::filesystem::path root_;
  rtl::TDateTime now_ = 0;
  rtl::FormatSettings saved_settings_;
  hash_cost saved_cost_;
  std::vector<Message> messages_;
  std::function<void(const Message&)> on_message_;
};

// The DOS attributes of a real file or folder as its user.DOSATTRIB holds them (0 when it has
// none), and setting them.
std::uint32_t dos_attributes(const std::filesystem::path& path);
void set_dos_attributes(const std::filesystem::path& path, std::uint32_t attributes);

// The bytes of a file, and writing them.
using testing_support::read_file;
using testing_support::write_file;

// An account of the given name, password (stored form made here) and role, its home folder named
// like it, last login at the given time.
user account(const std::string& name, const std::string& password, const std::string& role,
             rtl::TDateTime last_login);

}  // namespace gui_testing

#include <QWidget>

template <class W>
W* gui_testing::child(QWidget* window, const char* name) {
  W* w = window->findChild<W*>(QString::fromLatin1(name));
  EXPECT_NE(w, nullptr) << "no widget " << name;
  return w;
}
