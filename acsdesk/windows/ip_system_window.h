// The main window of acsdesk (TForm1) and the session core around it: start-up, hiding and
// showing the protected folders, the start and the end of a session (whether one runs and its
// role are in session_state.h, which the other windows read).
#pragma once

#include <QMainWindow>

#include <functional>
#include <string>
#include <vector>

#include "acsdesk/core/file_routines.h"
#include "acsdesk/windows/session_state.h"
#include "platform/win32/device.h"

class QSocketNotifier;
class QTimer;

namespace Ui {
class TForm1;
}

class TForm1 : public QMainWindow {
  Q_OBJECT

 public:
  // Runs start_protection, through the handler wrapper, before any other window exists.
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  // "Файл" -> "Выйти": the login dialog asks for an administrator's name and password first
  // (the main window is the one a person sees while nobody is logged in, and the exit opens the
  // whole drive); only that answer runs exit_program.
  void N2Click();
  // "Система" -> "Вход": makes the login dialog visible.
  void N4Click();

  // Watches the driver's channel from here on (when the channel can tell its end): a channel that
  // ended (the host gone or restarted) ends the running session in order, says so once, and
  // brings back the start-up protection once a host answers again.
  void watch_driver();

  Ui::TForm1* ui;

 protected:
  // The title-bar close ends the program and does nothing else: the drive stays locked and the
  // folders hidden until the driver goes with the program.
  void closeEvent(QCloseEvent* event) override;

 private:
  // The channel's descriptor woke: the session's end, when the channel really ended.
  void driver_channel_ended();
  // Tries the driver's device path again; once it opens, the start-up protection runs on it.
  void reconnect_tick();

  QSocketNotifier* driver_watch_ = nullptr;
  QTimer* reconnect_timer_ = nullptr;
};

extern TForm1* Form1;

namespace globals {

// The folders start_protection listed: around the working folder, and directly under A:\.
// Taken once; folders made later are neither hidden nor shown.
extern std::vector<std::string> program_folders;
extern std::vector<std::string> drive_folders;

// The allowed files a user session holds open by their rights; INVALID_HANDLE_VALUE when none.
extern win32::HANDLE held_file1;
extern win32::HANDLE held_file2;

}  // namespace globals

// The start-up sequence: tells the driver the program and the drive, lists the folders, hides them
// and locks the drive. An error stops it where it happens (no drive A: at the listing: nothing is
// hidden and the drive is not locked).
void start_protection();
// start_protection's steps after the driver's open, on the handle open_driver made.
void protect_drive();

// The exit an administrator's answer to "Выйти" runs: GUARD_OPEN_ALL, show_folders, then the
// program ends at once.
void exit_program();

// Sets (hide) or clears (show) the hidden attribute of every folder of drive_folders and of every
// folder of program_folders whose path contains "keys", "stats" or "users" (exact case), keeping
// the other attribute bits. Failures are ignored.
void hide_folders();
void show_folders();

namespace globals {

// The program has been told to end (a signal): no session starts any more.
extern bool program_ending;
// The driver's channel ended and no host has answered since: the drive is not guarded, and no
// session starts until the start-up protection has run again.
extern bool driver_channel_lost;

}  // namespace globals

// Starts the session of the record's role: the "login" line, the role's window, the driver's
// state, the folders (and for a user the held files, the challenge and the change watchers).
// Another role starts nothing, and nothing starts once the program is ending. While the driver's
// channel is lost, the error "диск A: не защищен" ends the login instead.
void begin_session(const user& record);

// Ends the session of the role and puts back the locked state of start-up. The road's own writes
// (after_lock: the "auth_fail" line of a failed challenge, the administrator's copies) run once
// the drive is locked, the held files released and the challenge stopped, before the logout's
// message; an error they raise is shown there and the session's end goes on.
void end_session(const std::string& role, const std::function<void()>& after_lock = {});

// Ends the running session without asking anyone, for a program that is told to end or has lost
// its display or its driver: the drive locked first, the held files released, the challenge
// stopped, the folders hidden; then the administrator's grid saved to users.lst, the
// administrator copies that lie in clear encrypted (also with no session running), and the
// "logout" line. Every step runs whatever the steps before it met; answers the texts of the
// errors met, in order. With restore_windows the windows are put back as at the locked start.
std::vector<std::string> close_session(bool restore_windows);
