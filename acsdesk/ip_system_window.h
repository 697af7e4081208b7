// The main window of acsdesk (TForm1) and the session core around it: start-up, hiding and
// showing the protected folders, the start and the end of a session.
#pragma once

#include <QMainWindow>

#include <string>
#include <vector>

#include "acsdesk/file_routines.h"
#include "platform/win32/device.h"

namespace Ui {
class TForm1;
}

class TForm1 : public QMainWindow {
  Q_OBJECT

 public:
  // Runs start_protection, through the handler wrapper, before any other window exists.
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  // "Файл" -> "Выйти": GUARD_OPEN_ALL, show_folders, then the program ends at once.
  void N2Click();
  // "Система" -> "Вход": makes the login dialog visible.
  void N4Click();

  Ui::TForm1* ui;

 protected:
  // The title-bar close ends the program and does nothing else: the drive stays locked and the
  // folders hidden until the driver goes with the program.
  void closeEvent(QCloseEvent* event) override;
};

extern TForm1* Form1;

// The folders start_protection listed: around the working folder, and directly under A:\.
// Taken once; folders made later are neither hidden nor shown.
extern std::vector<std::string> program_folders;
extern std::vector<std::string> drive_folders;

// A user session is running (set by begin_session for role "user", cleared by end_session).
extern bool session_active;
// The allowed files a user session holds open by their rights; INVALID_HANDLE_VALUE when none.
extern win32::HANDLE held_file1;
extern win32::HANDLE held_file2;

// The start-up sequence: tells the driver the program and the drive, lists the folders, hides them
// and locks the drive. An error stops it where it happens (no drive A: at the listing: nothing is
// hidden and the drive is not locked).
void start_protection();

// Sets (hide) or clears (show) the hidden attribute of every folder of drive_folders and of every
// folder of program_folders whose path contains "keys", "stats" or "users" (exact case), keeping
// the other attribute bits. Failures are ignored.
void hide_folders();
void show_folders();

// Starts the session of the record's role: the "login" line, the role's window, the driver's
// state, the folders (and for a user the held files, the challenge and the change watchers).
// Another role starts nothing.
void begin_session(const user& record);

// Ends the session of the role and puts back the locked state of start-up.
void end_session(const std::string& role);
