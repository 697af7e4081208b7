#include "acsdesk/password_change.h"

#include "ui_password_change.h"

TOKRightDlg* OKRightDlg = nullptr;
int change_index = 0;

TOKRightDlg::TOKRightDlg(QWidget* parent) : QDialog(parent), ui(new Ui::TOKRightDlg) {
  ui->setupUi(this);
}

TOKRightDlg::~TOKRightDlg() { delete ui; }

void TOKRightDlg::get_index(int i) { change_index = i; }
