// The fixture of acsdesk's roads through a real drive: acsifs serves a backing folder as drive A:
// with its device channel and the real guard driver's module, a data folder is made by acsinit,
// and acsdesk (the program's own main and windows, offscreen, named acsdesk) runs in it with a
// person at its keyboard (person.cpp) whom the test gives orders. Other real programs (cat, ls, sh)
// check what the drive lets through in each state.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/guarded_drive.h"

namespace road {

namespace fs = std::filesystem;

// A message box the program showed.
struct Box {
  std::string caption;
  std::string text;
  friend bool operator==(const Box&, const Box&) = default;
};
std::ostream& operator<<(std::ostream& out, const Box& box);

// The captions of the program's windows, as the person reads them.
inline constexpr char kMain[] = "Защита информации";
inline constexpr char kLogin[] = "Ввод пароля";
inline constexpr char kAdmin[] = "администратор";
inline constexpr char kUser[] = "пользователь";
inline constexpr char kAddUser[] = "Добавить пользователя";
inline constexpr char kRsa[] = "Система шифрования RSA";
inline constexpr char kChallenge[] = "";  // the challenge dialog has no caption

// The boxes a session's end shows: a logout, and the driver's channel lost with its drive.
inline const Box kFarewell{"", "Вы вышли из системы"};
inline const Box kChannelLost{"ошибка",
                              "Связь с драйвером защиты прервана: сеанс завершен. Защита диска A: будет "
                              "восстановлена, когда диск вернется"};

// The DOS attribute the program's start-up protection gives the drive's top-level folders.
inline constexpr std::uint32_t kHidden = 0x02;

// What an order to the person came to.
struct Outcome {
  std::vector<Box> boxes;  // every box that appeared meanwhile, in order (each answered with OK)
  std::string answer;      // the answer of windows, text, cell
  std::string error;       // why the person could not carry it out; empty when carried out
  bool ended = false;      // the program ended before the order was done
};

// acsdesk, run with a person at its keyboard.
class Desk {
 public:
  // Starts the program in the working folder; what it prints goes to the log file. It runs
  // offscreen, or on the X display when one is given.
  Desk(const fs::path& program, const fs::path& working_folder, const std::string& device_socket,
       const fs::path& log, const std::string& display = "");
  ~Desk();  // a program still running is killed
  Desk(const Desk&) = delete;
  Desk& operator=(const Desk&) = delete;

  // Waits until the main window is up with no box open; boxes shown before are answered.
  Outcome ready();
  // Gives an order (its fields) and answers every box with OK until the order is done. on_box runs
  // while each box is still open, before it is answered.
  Outcome order(const std::vector<std::string>& fields, const std::function<void(const Box&)>& on_box = {});
  // Waits for the program's end and answers its exit status (128 + signal when killed).
  int wait_end();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  bool read_line(std::string& line);  // false at the end of the channel or after 60 s
  Outcome collect(const std::function<void(const Box&)>& on_box, bool until_ready);

  pid_t pid_ = -1;
  int channel_ = -1;
  std::string pending_;
};

// The DOS attributes a file or folder's user.DOSATTRIB holds (0 without one).
std::uint32_t dos_attributes(const fs::path& path);
// The file or folder is hidden (kHidden in its DOS attributes).
inline bool hidden(const fs::path& path) { return (dos_attributes(path) & kHidden) != 0; }

struct Ran {
  int status = -1;
  std::string out;  // standard output and error
};
// Runs another program to its end.
Ran run(const std::vector<std::string>& argv, const std::string& input = "");

class RoadTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Serves the backing folder as drive A: (fill the backing folder first), loading driver modules
  // from the module folder (the build's, with the real acsentry.vxd, unless another is given), with
  // acsifs's further options. Unless served open the host loads the driver and locks the drive
  // before it answers anything, as a host served for acsdesk does.
  void start_host(acs::test::HostOptions options = {});
  void stop_host();
  // Makes the data folder with acsinit: an administrator of that name and password.
  void make_data_folder(const std::string& admin, const std::string& password);
  // Starts acsdesk in the data folder (offscreen, or on the X display given) and waits for its
  // main window.
  Outcome start_desk(const std::string& display = "");

  // Gives an order that shows no box: it is carried out, the program runs on, and no box appeared.
  void quietly(const std::vector<std::string>& order);
  // Logs in through the main window's menu and the login dialog, quietly.
  void log_in(const std::string& name, const std::string& password);
  // The windows the program shows, with their states.
  std::string windows();
  // Asks for the windows again and again, a minute at most, until the program has shown boxes
  // nobody asked for (as when its drive goes), and answers them; none when nothing came. An order
  // that fails or a program that ends stops the test (call it in ASSERT_NO_FATAL_FAILURE).
  void wait_for_unasked_boxes(std::vector<Box>& boxes);
  // Waits, a minute at most, until every one of the backing folder's entries is hidden.
  bool become_hidden(const std::vector<std::string>& rels);

  fs::path backing(const std::string& rel = "") const { return rel.empty() ? backing_ : backing_ / rel; }
  fs::path drive(const std::string& rel = "") const { return rel.empty() ? mount_ : mount_ / rel; }
  fs::path data(const std::string& rel = "") const { return rel.empty() ? data_ : data_ / rel; }
  // The lines of the event log, without their ends, in UTF-8.
  std::vector<std::string> log_lines() const;
  // What the program printed.
  std::string desk_log() const;

  // Another program's view of the drive.
  bool can_read(const std::string& rel);                          // cat
  bool can_append(const std::string& rel);                        // sh -c 'echo x >> f'
  bool can_list(const std::string& rel = "");                     // ls
  std::vector<std::string> listing(const std::string& rel = "");  // ls -a, without . and ..

  std::unique_ptr<acs::test::GuardedDrive> drive_;
  fs::path dir_, backing_, mount_, data_;
  std::string socket_;
  std::unique_ptr<Desk> desk_;
};

}  // namespace road
