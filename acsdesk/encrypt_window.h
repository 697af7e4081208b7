// The RSA window (TForm4), the window of the encrypt unit: the administrator's bench for the key
// set. Closing it only hides it, so its fields keep their contents for the rest of the run.
#pragma once

#include <QWidget>

namespace Ui {
class TForm4;
}

class TForm4 : public QWidget {
  Q_OBJECT

 public:
  explicit TForm4(QWidget* parent = nullptr);
  ~TForm4() override;

  Ui::TForm4* ui;
};

extern TForm4* Form4;
