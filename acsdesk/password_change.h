// The password change dialog (TOKRightDlg): the re-registration of an account of role "user".
#pragma once

#include <QDialog>

namespace Ui {
class TOKRightDlg;
}

class TOKRightDlg : public QDialog {
  Q_OBJECT

 public:
  explicit TOKRightDlg(QWidget* parent = nullptr);
  ~TOKRightDlg() override;

  // The position in user_list of the account whose password is changed.
  void get_index(int i);

  // Its old-password field, filled by the login check, is ui->Edit1.
  Ui::TOKRightDlg* ui;
};

extern TOKRightDlg* OKRightDlg;

// The position get_index set; kept until the next get_index.
extern int change_index;
