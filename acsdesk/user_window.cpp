#include "acsdesk/user_window.h"

#include <QCloseEvent>

#include "acsdesk/ip_system_window.h"
#include "acsdesk/frame.h"
#include "ui_user_window.h"

TForm3* Form3 = nullptr;

TForm3::TForm3(QWidget* parent) : QMainWindow(parent), ui(new Ui::TForm3) {
  ui->setupUi(this);
  move(63, 365);
  ui::connect(ui->user_n2, &QAction::triggered, this, [this] { user_n2Click(); });
}

TForm3::~TForm3() { delete ui; }

void TForm3::user_n2Click() {
  hide();
  end_session("user");
}

void TForm3::closeEvent(QCloseEvent* event) {
  // end_session closes the window itself; only the person's close is refused.
  if (event->spontaneous()) {
    event->ignore();
  } else {
    event->accept();
  }
}
