#include "acsdesk/windows/add_user.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>

#include <array>
#include <string>
#include <utility>

#include "acsdesk/core/file_routines.h"
#include "acsdesk/windows/application.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/convert.h"
#include "ui_add_user.h"

TOKBottomDlg* OKBottomDlg = nullptr;

namespace {

std::string text_of(const QLineEdit* field) { return field->text().toStdString(); }

}  // namespace

TOKBottomDlg::TOKBottomDlg(AddAccount add_account, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      ui(new Ui::TOKBottomDlg),
      add_account_(std::move(add_account)) {
  // A dialog border: a caption and a close button, no minimising or maximising.
  ui->setupUi(this);
  // FormCreate: the two password fields take at most 4 characters.
  ui->Edit2->setMaxLength(4);
  ui->Edit3->setMaxLength(4);
  setFixedSize(sizeHint().expandedTo(size()));
  ui::connect(ui->Edit1, &QLineEdit::textChanged, this, [this] { Edit1Change(); });
  ui::connect(ui->OKBtn, &QPushButton::clicked, this, [this] { OKBtnClick(); });
  ui::connect(ui->CancelBtn, &QPushButton::clicked, this, [this] { CancelBtnClick(); });
}

TOKBottomDlg::~TOKBottomDlg() { delete ui; }

void TOKBottomDlg::reject() {
  ui::run_handler([this] { CancelBtnClick(); });
}

void TOKBottomDlg::hide() {
  QDialog::hide();
  for (QLineEdit* field :
       {ui->Edit1, ui->Edit2, ui->Edit3, ui->Edit4, ui->Edit11, ui->Edit12, ui->Edit13, ui->Edit14}) {
    field->clear();
  }
}

void TOKBottomDlg::Edit1Change() { ui->Edit4->setText(ui->Edit1->text()); }

void TOKBottomDlg::CancelBtnClick() { hide(); }

void TOKBottomDlg::OKBtnClick() {
  const std::string name = text_of(ui->Edit1);
  const std::string password = text_of(ui->Edit2);
  const std::string home = text_of(ui->Edit4);
  const std::array<QLineEdit*, 3> question_fields = {ui->Edit5, ui->Edit6, ui->Edit7};
  const std::array<QLineEdit*, 3> answer_fields = {ui->Edit8, ui->Edit9, ui->Edit10};

  const char* refusal = nullptr;
  if (name.empty()) {
    refusal = "необходимо задать имя пользователя";
  } else if (password.empty()) {
    refusal = "необходимо задать пароль";
  } else if (rtl::utf8_length(password) < 4) {
    refusal = "слишком короткий пароль";
  } else if (home.empty()) {
    refusal = "необходимо задать домашнюю папку";
  } else if (question_fields[0]->text().isEmpty() || question_fields[1]->text().isEmpty() ||
             question_fields[2]->text().isEmpty() || answer_fields[0]->text().isEmpty() ||
             answer_fields[1]->text().isEmpty()) {
    refusal = "необходимо ввести значение";
  } else if (password != text_of(ui->Edit3)) {
    refusal = "пароли не совпадают";
  }
  if (refusal != nullptr) {
    ui::message_box("ошибка", refusal);
    return;
  }

  user record;
  record.username = name;
  record.role = "user";
  record.home_path = home;
  // A number that does not convert ends the event here, before any field is changed.
  for (std::size_t m = 0; m < 3; ++m) record.questions[m] = rtl::str_to_int(text_of(question_fields[m]));

  // The folders and files as the record will hold them: an empty field stands for none.
  const std::array<QLineEdit*, 4> optional_fields = {ui->Edit11, ui->Edit12, ui->Edit13, ui->Edit14};
  std::array<std::string, 4> optional;
  for (std::size_t k = 0; k < optional.size(); ++k) {
    optional[k] = optional_fields[k]->text().isEmpty() ? "_" : text_of(optional_fields[k]);
  }
  record.allowed = {optional[0], optional[1]};
  record.allowed_files = {optional[2], optional[3]};
  record.file1 = {ui->CheckBox1->isChecked() ? "r" : "_", ui->CheckBox2->isChecked() ? "w" : "_"};
  record.file2 = {ui->CheckBox3->isChecked() ? "r" : "_", ui->CheckBox4->isChecked() ? "w" : "_"};

  // A value the user database cannot hold would reach the grid and make the administrator's
  // logout fail until the row is deleted: it is refused here, by the user database's own rule, and
  // the dialog stays as it is. (The password and answers are stored as hash texts, which always
  // pass.)
  const std::string unfit = user_value_error(record);
  if (!unfit.empty()) {
    ui::message_box("ошибка", unfit);
    return;
  }

  record.password = stored_form(password);
  for (std::size_t m = 0; m < 3; ++m) record.answers[m] = stored_form(text_of(answer_fields[m]));
  for (QLineEdit* field : optional_fields) {
    if (field->text().isEmpty()) field->setText("_");
  }
  add_account_(record);
  hide();
}
