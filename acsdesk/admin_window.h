// The administrator window (TForm2): the accounts in a grid, adding and deleting them, the RSA
// window, the dangerous-action report and the administrator's logout.
#pragma once

#include <QMainWindow>

namespace Ui {
class TForm2;
}

class TForm2 : public QMainWindow {
  Q_OBJECT

 public:
  explicit TForm2(QWidget* parent = nullptr);
  ~TForm2() override;

  // load_users, then the grid is filled from user_list.
  void init();

  Ui::TForm2* ui;
};

extern TForm2* Form2;
