// The user window (TForm3): the window of a session of role "user", kept minimised, offering only
// the logout. It carries the two change watchers of the user's home folder, from whose reports it
// logs the user's writes ("write") and the refusals it infers from attribute changes ("fail").
#pragma once

#include <QMainWindow>
#include <QObject>

#include <memory>
#include <string>

#include "acsdesk/windows/session_state.h"
#include "platform/win32/notify.h"

namespace Ui {
class TForm3;
}

// A change watcher on one folder of the drive (its subfolders are not watched) that raises Change
// on the user-interface thread for every change of its kind the system reports, in order. The
// watcher waits on a thread of its own, from its creation to its destruction.
class TShellChangeNotifier : public QObject {
  Q_OBJECT

 public:
  // filter: win32::FILE_NOTIFY_CHANGE_LAST_WRITE or win32::FILE_NOTIFY_CHANGE_ATTRIBUTES.
  TShellChangeNotifier(const std::string& root, win32::DWORD filter, QObject* parent);
  // Wakes and joins the watcher's thread before anything else goes.
  ~TShellChangeNotifier() override;

  // Points the watcher at another folder ("A:\IVANOV"); every Change raised after it is one of
  // that folder, also when a report of the old folder was still on its way to this thread. A
  // folder that cannot be watched reports nothing.
  void set_root(const std::string& root);
  std::string root() const;

 signals:
  void Change();

 private:
  std::unique_ptr<win32::ChangeNotifier> watcher_;
};

class TForm3 : public QMainWindow {
  Q_OBJECT

 public:
  // Made hidden at start-up; both watchers watch A:\ from then on. session_end is how the logout
  // ends the session (the program gives the session core's end_session).
  explicit TForm3(SessionEnd session_end, QWidget* parent = nullptr);
  ~TForm3() override;

  // write_pending := false.
  void FormCreate();
  // "Сеанс" -> "Выход": hides the window, then ends the session of role "user".
  void user_n2Click();
  // A write report: from the second one of the program run on, a "write" line with the name of
  // the account at current_user.
  void ShellChangeNotifier1Change();
  // An attribute report: during a user session, unless it follows a write report or is the first
  // of the run, a "fail" line when the last "write" or "fail" line is more than 2 seconds old.
  void ShellChangeNotifier2Change();

  Ui::TForm3* ui;
  TShellChangeNotifier* ShellChangeNotifier1;  // last-write changes
  TShellChangeNotifier* ShellChangeNotifier2;  // attribute changes

 protected:
  // A title-bar close is ignored: the session ends only by its logout.
  void closeEvent(QCloseEvent* event) override;

 private:
  SessionEnd session_end_;
};

extern TForm3* Form3;

namespace globals {

// The write watcher has reported at least once in this program run (never cleared).
extern bool write_seen;
// The attribute watcher has reported at least once in this program run (never cleared).
extern bool attr_seen;
// The last report handled was a write report.
extern bool write_pending;

}  // namespace globals
