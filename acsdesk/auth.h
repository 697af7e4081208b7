// The challenge dialog (TOKBottomDlg1): during a user session it asks, every 70 seconds, one of the
// user's questions or the value of a function of a random number.
#pragma once

#include <QDialog>

#include "acsdesk/file_routines.h"

class QTimer;

namespace Ui {
class TOKBottomDlg1;
}

class TOKBottomDlg1 : public QDialog {
  Q_OBJECT

 public:
  explicit TOKBottomDlg1(QWidget* parent = nullptr);
  ~TOKBottomDlg1() override;

  // Takes the session's record and starts the 70-second timer (first challenge 70 seconds later).
  void auth_init(const user& record);
  // Switches the timer off.
  void stop();

  Ui::TOKBottomDlg1* ui;
  // Interval 70000 milliseconds, off at creation.
  QTimer* Timer1;

 protected:
  void showEvent(QShowEvent* event) override;
  // The dialog has no title bar; a close from the window system (Alt+F4) is ignored.
  void closeEvent(QCloseEvent* event) override;
  // Esc does not end a challenge by itself.
  void reject() override;
};

extern TOKBottomDlg1* OKBottomDlg1;
