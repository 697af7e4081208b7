#include "acsdesk/admin_window.h"

#include "acsdesk/file_routines.h"
#include "ui_admin_window.h"

TForm2* Form2 = nullptr;

TForm2::TForm2(QWidget* parent) : QMainWindow(parent), ui(new Ui::TForm2) {
  ui->setupUi(this);
  move(71, 214);
}

TForm2::~TForm2() { delete ui; }

void TForm2::init() { load_users(); }
