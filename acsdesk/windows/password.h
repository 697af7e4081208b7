// The login dialog (TPasswordDlg): checks a name and password against user_list, sends stale users
// to re-registration, runs the administrator's housekeeping and starts the session. The main
// window's "Выйти" asks through it too: only an administrator's name and password end the guard.
#pragma once

#include <QDialog>

#include <functional>

#include "acsdesk/core/file_routines.h"
#include "acsdesk/windows/session_state.h"

namespace Ui {
class TPasswordDlg;
}

class TPasswordDlg : public QDialog {
  Q_OBJECT

 public:
  // What the dialog has done outside itself, given at its creation: the program gives the
  // administrator window's init, the session core's begin_session and exit_program. The dialog
  // knows no window that opens it.
  struct Links {
    std::function<void()> reload_accounts;           // reloads user_list, and the grid from it
    std::function<void(const user&)> begin_session;  // starts the session of the record's role
    std::function<void()> exit_program;              // opens the drive and ends the program
  };
  explicit TPasswordDlg(Links links, QWidget* parent = nullptr);
  ~TPasswordDlg() override;

  // What the dialog's OK answers: a login ("Вход", and the way back from a re-registration), or
  // the question "Выйти" asks before the program opens the drive and ends.
  enum class Purpose { login, exit };
  // Makes the dialog visible for the purpose. Hiding it makes the next showing a login's.
  void open_for(Purpose purpose);
  Purpose purpose() const { return purpose_; }
  // Shows the dialog again in front, for the purpose it has (the way back from a re-registration).
  void show_in_front();

  // Each time the dialog becomes the active window: the focus goes into the name field, then
  // load_users. Coming back from a message box of this program is not a new activation.
  void FormActivate();
  // The login check (reload_accounts at each match, then begin_session), or for "Выйти" the exit
  // check: the same name and password check, which must find an administrator's account. A wrong
  // answer shows "Неверное имя или пароль" and writes one "login_fail" line, as a failed login
  // does, and the dialog stays; an administrator's answer closes the dialog and ends the program
  // through exit_program. Every check takes the password out of its field and overwrites it once
  // done: a refused one (too short, wrong) is typed again, the name stays.
  void OKBtnClick();
  // Closes the dialog, then empties the name and the password field. An exit's question that is
  // cancelled writes one "login_fail" line: someone asked to end the guard and gave no password.
  void CancelBtnClick();

  Ui::TPasswordDlg* ui;

 protected:
  void showEvent(QShowEvent* event) override;
  bool event(QEvent* event) override;
  // Esc and the title-bar close do what "Cancel" does.
  void reject() override;

 private:
  void close_and_empty();
  void exit_check(const std::string& name, const std::string& password);

  Purpose purpose_ = Purpose::login;
  Links links_;
};

extern TPasswordDlg* PasswordDlg;

namespace globals {

// The position in user_list of the account of the last accepted login; kept after logout.
extern int current_user;
// The session's copy of that account, taken when the login is accepted.
extern user session_user;

}  // namespace globals

// The administrator's start-of-session housekeeping: keys, the two copies decrypted in place and
// renewed, key expiry, the dangerous-action report.
void admin_housekeeping();

namespace globals {

// The administrator copies (users/users_admin.lst, stats/stats_admin.log) that lie in clear: the
// housekeeping decrypted or renewed them and nobody has encrypted them since. Every road out of
// an administrator's session, and a login that fails after the housekeeping began, encrypts
// them again.
extern bool users_copy_in_clear;
extern bool log_copy_in_clear;

}  // namespace globals
// Encrypts one copy in place with the current keys (an error as encrypt_file_in_place raises
// it), and notes it is no longer in clear.
void encrypt_users_copy();
void encrypt_log_copy();

// The day's number within its year, 1 for 1 January.
int day_of_year(rtl::TDateTime value);
// The whole seconds since the start of the value's month.
int second_of_month(rtl::TDateTime value);
