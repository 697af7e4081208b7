#include "acsdesk/windows/auth.h"

#include <QCloseEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <utility>

#include "acsdesk/windows/application.h"
#include "acsdesk/windows/password.h"
#include "acsdesk/core/stats.h"
#include "platform/rtl/convert.h"
#include "platform/rtl/random.h"
#include "platform/rtl/string_list.h"
#include "ui_auth.h"

TOKBottomDlg1* OKBottomDlg1 = nullptr;

user globals::challenge_user;
std::int32_t globals::question_index = 0;
std::string globals::expected_answer;
long double globals::expected_value = 0;
bool globals::answered = true;
bool globals::function_mode = false;

const long double function_constant = 4.0L;

namespace {

constexpr const char* kFunctionLabel = "Введите значение функции от числа ";

// The account at current_user, whose failures are counted; a bad position is the list index
// error.
user& current_account() {
  if (globals::current_user < 0 || static_cast<std::size_t>(globals::current_user) >= globals::user_list.size()) {
    rtl::throw_list_index_error(globals::current_user);
  }
  return globals::user_list[static_cast<std::size_t>(globals::current_user)];
}

QString q(const std::string& s) { return QString::fromStdString(s); }

// Shows the label's whole text: on its one line at its place in the frame when the text fits
// there, else wrapped over the frame's width, growing upwards from the reply field. A question (or
// the function's text with its number) cut off at the frame's edge could not be answered.
void fit_label(QLabel* label, const QFrame* frame, const QWidget* field) {
  const QRect inside = frame->contentsRect().adjusted(4, 2, -4, 0);
  const QRect line(64, 16, inside.right() + 1 - 64, 16);
  if (QFontMetrics(label->font()).horizontalAdvance(label->text()) <= line.width()) {
    label->setWordWrap(false);
    label->setGeometry(line);
    return;
  }
  label->setWordWrap(true);
  const int bottom = field->geometry().top() - 2;
  const int height = std::min(label->heightForWidth(inside.width()), bottom - inside.top());
  label->setGeometry(inside.left(), bottom - height, inside.width(), height);
}

}  // namespace

std::int32_t function_value(int n) {
  const long double quotient = static_cast<long double>(n) / std::sin(function_constant);
  return static_cast<std::int32_t>(std::floor(quotient));
}

TOKBottomDlg1::TOKBottomDlg1(SessionEnd session_end, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      ui(new Ui::TOKBottomDlg1),
      Timer1(new QTimer(this)),
      session_end_(std::move(session_end)) {
  ui->setupUi(this);
  setFixedSize(323, 136);
  ui->Button1->hide();
  Timer1->setObjectName("Timer1");
  Timer1->setInterval(challenge_interval);
  ui::connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
  ui::connect(ui->OKBtn, &QPushButton::clicked, this, [this] { OKBtnClick(); });
  ui::connect(ui->CancelBtn, &QPushButton::clicked, this, [this] { CancelBtnClick(); });
  ui::connect(ui->Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
}

TOKBottomDlg1::~TOKBottomDlg1() { delete ui; }

void TOKBottomDlg1::auth_init(const user& record) {
  globals::challenge_user = record;
  Timer1->start();
  globals::question_index = 0;
  globals::answered = true;
  globals::function_mode = false;
}

void TOKBottomDlg1::stop() { Timer1->stop(); }

void TOKBottomDlg1::failure() {
  session_end_(globals::challenge_user.role, [] {
    user& account = current_account();
    account.auth_fail_count += 1;
    const std::string name = account.username;
    log_event("auth_fail", name);
  });
}

void TOKBottomDlg1::Timer1Timer() {
  if (!globals::answered) {
    // The challenge of the last tick is still open: it fails, and nothing new is posed.
    globals::answered = true;
    ui->Edit1->clear();
    close();
    ui->Button1->hide();
    failure();
    return;
  }
  if (globals::question_index == 3) globals::question_index = 0;

  show();
  raise();
  activateWindow();

  rtl::randomize();
  const int r = rtl::random(5);
  if (r == globals::question_index) {
    // A function challenge takes the place of this cycle's question.
    const int n = rtl::random(100);
    ui->Label1->setText(q(kFunctionLabel + rtl::int_to_str(n)));
    globals::expected_value = function_value(n);
    globals::function_mode = true;
    ui->Button1->show();
  } else {
    const std::size_t at = static_cast<std::size_t>(globals::question_index);
    // A question number that names no line of the question list (the add-user dialog does not
    // check them) shows an empty label; the stored answer is expected all the same.
    const std::int32_t number = globals::challenge_user.questions[at];
    ui->Label1->setText(number >= 0 && number < globals::question_texts.count() ? q(globals::question_texts[number])
                                                                       : QString());
    globals::expected_answer = globals::challenge_user.answers[at];
  }
  fit_label(ui->Label1, ui->Bevel1, ui->Edit1);
  globals::question_index += 1;
  globals::answered = false;
}

void TOKBottomDlg1::OKBtnClick() {
  globals::answered = true;
  const std::string reply = ui->Edit1->text().toStdString();
  if (globals::function_mode) {
    globals::function_mode = false;
    const auto value = rtl::try_str_to_float(reply);
    if (value && *value == globals::expected_value) {
      close();
      ui->Button1->hide();
      return;
    }
    ui->Edit1->clear();
    ui->Button1->hide();
    failure();
    return;
  }
  const bool right = matches_stored(globals::expected_answer, reply);
  ui->Edit1->clear();
  if (right) {
    close();
  } else {
    failure();
  }
}

void TOKBottomDlg1::CancelBtnClick() {
  globals::answered = true;
  ui->Edit1->clear();
  close();
  ui->Button1->hide();
  failure();
}

void TOKBottomDlg1::Button1Click() {
  ui::message_box("", rtl::int_to_str(static_cast<std::int64_t>(globals::expected_value)));
}

void TOKBottomDlg1::closeEvent(QCloseEvent* event) {
  if (event->spontaneous()) {
    event->ignore();
  } else {
    event->accept();
  }
}

void TOKBottomDlg1::showEvent(QShowEvent* event) {
  // Centred on the screen, whichever window was active when it opened.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect area = screen->availableGeometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
  }
  QDialog::showEvent(event);
}

void TOKBottomDlg1::reject() {
  ui::run_handler([this] { CancelBtnClick(); });
}
