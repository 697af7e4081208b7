#include "acsdesk/add_user.h"

#include "ui_add_user.h"

TOKBottomDlg* OKBottomDlg = nullptr;

TOKBottomDlg::TOKBottomDlg(QWidget* parent) : QDialog(parent), ui(new Ui::TOKBottomDlg) {
  ui->setupUi(this);
}

TOKBottomDlg::~TOKBottomDlg() { delete ui; }

void TOKBottomDlg::hide() {
  QDialog::hide();
  for (QLineEdit* field : {ui->Edit1, ui->Edit2, ui->Edit3, ui->Edit4, ui->Edit11, ui->Edit12,
                           ui->Edit13, ui->Edit14}) {
    field->clear();
  }
}
