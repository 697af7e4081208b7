// The add-user dialog (TOKBottomDlg): describes a new account of role "user" for the
// administrator window's grid. Nothing is written to disk here: the account reaches
// users\users.lst with the administrator's logout.
#pragma once

#include <QDialog>

#include <functional>

#include "acsdesk/core/file_routines.h"

namespace Ui {
class TOKBottomDlg;
}

class TOKBottomDlg : public QDialog {
  Q_OBJECT

 public:
  // Where a described account goes: the program gives the administrator window's add; the dialog
  // knows no other window.
  using AddAccount = std::function<void(const user& record)>;
  explicit TOKBottomDlg(AddAccount add_account, QWidget* parent = nullptr);
  ~TOKBottomDlg() override;

  // Makes the dialog invisible, then empties the name, password, folder and file fields; the
  // question numbers, the answers and the check marks stay for the next account.
  void hide();

  // The handlers.
  // Every change of the name: the home folder becomes the whole name.
  void Edit1Change();
  // The checks, the record, the administrator window's add (add_account), then hide.
  void OKBtnClick();
  // hide.
  void CancelBtnClick();

  Ui::TOKBottomDlg* ui;

 protected:
  // Esc, the title-bar close and Alt+F4 do what "Cancel" does.
  void reject() override;

 private:
  AddAccount add_account_;
};

extern TOKBottomDlg* OKBottomDlg;
