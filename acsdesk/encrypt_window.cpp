#include "acsdesk/encrypt_window.h"

#include "ui_encrypt_window.h"

TForm4* Form4 = nullptr;

TForm4::TForm4(QWidget* parent) : QWidget(parent), ui(new Ui::TForm4) {
  ui->setupUi(this);
  setFixedSize(502, 385);
}

TForm4::~TForm4() { delete ui; }
