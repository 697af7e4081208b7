// The add-user dialog (TOKBottomDlg): describes a new account of role "user" for the
// administrator window's grid.
#pragma once

#include <QDialog>

namespace Ui {
class TOKBottomDlg;
}

class TOKBottomDlg : public QDialog {
  Q_OBJECT

 public:
  explicit TOKBottomDlg(QWidget* parent = nullptr);
  ~TOKBottomDlg() override;

  // Makes the dialog invisible, then empties the name, password, folder and file fields; the
  // question numbers, the answers and the check marks stay for the next account.
  void hide();

  Ui::TOKBottomDlg* ui;
};

extern TOKBottomDlg* OKBottomDlg;
