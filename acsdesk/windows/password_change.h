// The password change dialog (TOKRightDlg): the re-registration of an account of role "user".
// The login check fills the old-password field, shows the dialog and gives it the account's
// position; "OK" stores the new password and rewrites the user database at once, then the person
// logs in again through the login dialog.
#pragma once

#include <QDialog>

#include <functional>
#include <string>

namespace Ui {
class TOKRightDlg;
}

class TOKRightDlg : public QDialog {
  Q_OBJECT

 public:
  // back_to_login opens the login dialog again (the program gives that dialog's show_in_front);
  // this dialog knows no other window.
  explicit TOKRightDlg(std::function<void()> back_to_login, QWidget* parent = nullptr);
  ~TOKRightDlg() override;

  // The position in user_list of the account whose password is changed.
  void get_index(int i);
  // Fills the old-password field with the password the login check accepted.
  void set_old_password(const std::string& password);

  // The handlers.
  // A new password of at least 4 characters, confirmed exactly, replaces the account's password
  // and dates it now; save_users writes every account. Then, also after a refusal, the dialog
  // closes and the login dialog opens. A failing save keeps the dialog open.
  void OKBtnClick();
  // Closes the dialog; nothing else.
  void CancelBtnClick();

  // Its old-password field, filled through set_old_password, is ui->Edit1.
  Ui::TOKRightDlg* ui;

 protected:
  // Esc, the title-bar close and Alt+F4 do what "Cancel" does.
  void reject() override;
  // The old password is filled in already: the typing starts in the new-password field.
  void showEvent(QShowEvent* event) override;

 private:
  // Hides the dialog and empties its three password fields, so that no typed password waits in
  // it for the next person sent here.
  void close_dialog();

  std::function<void()> back_to_login_;
};

extern TOKRightDlg* OKRightDlg;

namespace globals {

// The position get_index set; kept until the next get_index.
extern int change_index;

}  // namespace globals
