// The user window (TForm3): the window of a session of role "user", kept minimised, offering only
// the logout.
#pragma once

#include <QMainWindow>

namespace Ui {
class TForm3;
}

class TForm3 : public QMainWindow {
  Q_OBJECT

 public:
  explicit TForm3(QWidget* parent = nullptr);
  ~TForm3() override;

  // "Сеанс" -> "Выход": hides the window, then end_session("user").
  void user_n2Click();

  Ui::TForm3* ui;

 protected:
  // A title-bar close is ignored: the session ends only by its logout.
  void closeEvent(QCloseEvent* event) override;
};

extern TForm3* Form3;
