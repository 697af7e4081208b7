#include "acsdesk/auth.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

#include "ui_auth.h"

TOKBottomDlg1* OKBottomDlg1 = nullptr;

TOKBottomDlg1::TOKBottomDlg1(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      ui(new Ui::TOKBottomDlg1),
      Timer1(new QTimer(this)) {
  ui->setupUi(this);
  setFixedSize(323, 136);
  ui->Button1->hide();
  Timer1->setObjectName("Timer1");
  Timer1->setInterval(70000);
}

TOKBottomDlg1::~TOKBottomDlg1() { delete ui; }

void TOKBottomDlg1::stop() { Timer1->stop(); }

void TOKBottomDlg1::closeEvent(QCloseEvent* event) {
  if (event->spontaneous()) {
    event->ignore();
  } else {
    event->accept();
  }
}

void TOKBottomDlg1::reject() {}

void TOKBottomDlg1::showEvent(QShowEvent* event) {
  // Centred on the screen, whichever window was active when it opened.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect area = screen->availableGeometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
  }
  QDialog::showEvent(event);
}
