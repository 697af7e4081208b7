#include "acsdesk/windows/password_change.h"

#include <QLineEdit>
#include <QPushButton>

#include <string>
#include <utility>

#include "acsdesk/core/file_routines.h"
#include "acsdesk/windows/application.h"
#include "acsdesk/windows/typed_secret.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/string_list.h"
#include "ui_password_change.h"

TOKRightDlg* OKRightDlg = nullptr;
int globals::change_index = 0;

TOKRightDlg::TOKRightDlg(std::function<void()> back_to_login, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      ui(new Ui::TOKRightDlg),
      back_to_login_(std::move(back_to_login)) {
  // A dialog border: a caption and a close button, no minimising or maximising.
  ui->setupUi(this);
  setFixedSize(473, 220);
  ui::connect(ui->OKBtn, &QPushButton::clicked, this, [this] { OKBtnClick(); });
  ui::connect(ui->CancelBtn, &QPushButton::clicked, this, [this] { CancelBtnClick(); });
}

TOKRightDlg::~TOKRightDlg() { delete ui; }

void TOKRightDlg::get_index(int i) { globals::change_index = i; }

void TOKRightDlg::set_old_password(const std::string& password) {
  ui->Edit1->setText(QString::fromStdString(password));
}

void TOKRightDlg::reject() {
  ui::run_handler([this] { CancelBtnClick(); });
}

void TOKRightDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  ui::run_handler([this] { ui->Edit2->setFocus(); });
}

void TOKRightDlg::close_dialog() {
  // Hidden rather than closed: this also runs inside the dialog's own close event.
  QDialog::hide();
  for (QLineEdit* field : {ui->Edit1, ui->Edit2, ui->Edit3}) wipe_field(field);
}

void TOKRightDlg::CancelBtnClick() { close_dialog(); }

void TOKRightDlg::OKBtnClick() {
  // Both typed passwords leave their fields for the check; the dialog closes after it anyway.
  const TypedSecret typed_fresh(ui->Edit2);
  const TypedSecret typed_again(ui->Edit3);
  const std::string& fresh = typed_fresh.text();
  if (rtl::utf8_length(fresh) < 4) {
    ui::message_box("ошибка", "слишком короткий пароль");
  } else if (fresh != typed_again.text()) {
    ui::message_box("ошибка", "пароли не совпадают");
  } else {
    // The list may have been reloaded shorter since get_index: a bad position is the list's
    // index error, not a write beyond its end.
    if (globals::change_index < 0 || globals::change_index >= static_cast<int>(globals::user_list.size())) {
      rtl::throw_list_index_error(globals::change_index);
    }
    user& account = globals::user_list[static_cast<std::size_t>(globals::change_index)];
    account.password = stored_form(fresh);
    account.last_login = rtl::now();
    save_users(globals::user_list, static_cast<int>(globals::user_list.size()) - 1);
  }
  close_dialog();
  back_to_login_();
}
