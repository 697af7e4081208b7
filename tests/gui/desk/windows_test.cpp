// How each window of the session core takes its title-bar close and Esc, and the login dialog's
// activation rule with the real message box.
#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSet>
#include <QTest>
#include <QTimer>

#include <filesystem>

#include "acsdesk/add_user.h"
#include "acsdesk/admin_window.h"
#include "acsdesk/auth.h"
#include "acsdesk/encrypt_window.h"
#include "acsdesk/frame.h"
#include "acsdesk/ip_system_window.h"
#include "acsdesk/password.h"
#include "acsdesk/password_change.h"
#include "acsdesk/user_window.h"
#include "tests/gui/support/gui_test.h"
#include "ui_encrypt_window.h"
#include "ui_password.h"

namespace {

using gui_testing::close_by_title_bar;
using gui_testing::GuiTest;
using gui_testing::Message;

class Windows : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    make_data_files();
    write_users({gui_testing::account("admin", "secret", "administrator", now())});
    start();
  }
};

TEST_F(Windows, TheLoginDialogsCloseAndEscDoWhatCancelDoes) {
  for (int way = 0; way < 2; ++way) {
    SCOPED_TRACE(way == 0 ? "title bar" : "Esc");
    Form1->N4Click();
    PasswordDlg->ui->Edit1->setText("admin");
    PasswordDlg->ui->Password->setText("secret");
    if (way == 0) {
      close_by_title_bar(PasswordDlg);
    } else {
      QTest::keyClick(PasswordDlg->ui->Password, Qt::Key_Escape);
    }
    EXPECT_FALSE(PasswordDlg->isVisible());
    EXPECT_TRUE(PasswordDlg->ui->Edit1->text().isEmpty());
    EXPECT_TRUE(PasswordDlg->ui->Password->text().isEmpty());
  }
  EXPECT_EQ(program_ends, 0);
  EXPECT_EQ(messages(), std::vector<Message>{});
}

TEST_F(Windows, TheUserWindowAndTheChallengeIgnoreTheirClose) {
  Form3->show();
  close_by_title_bar(Form3);
  EXPECT_TRUE(Form3->isVisible());
  OKBottomDlg1->show();
  close_by_title_bar(OKBottomDlg1);
  EXPECT_TRUE(OKBottomDlg1->isVisible());
  EXPECT_EQ(program_ends, 0);
}

TEST_F(Windows, TheRsaWindowsCloseOnlyHidesIt) {
  Form4->show();
  Form4->ui->Edit4->setText("77");
  close_by_title_bar(Form4);
  EXPECT_FALSE(Form4->isVisible());
  EXPECT_NE(Form4, nullptr);
  Form4->show();
  EXPECT_EQ(Form4->ui->Edit4->text().toStdString(), "77");
  EXPECT_EQ(program_ends, 0);
}

// Assistive tools name a field by its buddy label's text, or by its own accessible name.
TEST_F(Windows, EveryFieldOfEveryWindowHasAName) {
  for (QWidget* window :
       {static_cast<QWidget*>(Form1), static_cast<QWidget*>(PasswordDlg), static_cast<QWidget*>(Form2),
        static_cast<QWidget*>(Form3), static_cast<QWidget*>(OKBottomDlg), static_cast<QWidget*>(OKBottomDlg1),
        static_cast<QWidget*>(OKRightDlg), static_cast<QWidget*>(Form4)}) {
    QSet<QWidget*> labelled;
    for (QLabel* label : window->findChildren<QLabel*>()) {
      if (label->buddy() != nullptr) labelled.insert(label->buddy());
    }
    for (QLineEdit* field : window->findChildren<QLineEdit*>()) {
      SCOPED_TRACE(window->metaObject()->className() + std::string(" ") + field->objectName().toStdString());
      EXPECT_TRUE(labelled.contains(field) || !field->accessibleName().isEmpty());
    }
  }
}

TEST_F(Windows, TheLoginAndChallengeDialogsOpenCentredOnTheScreen) {
  const QPoint centre = QGuiApplication::primaryScreen()->availableGeometry().center();
  for (QWidget* dialog : {static_cast<QWidget*>(PasswordDlg), static_cast<QWidget*>(OKBottomDlg1)}) {
    SCOPED_TRACE(dialog->metaObject()->className());
    dialog->show();
    EXPECT_LE((dialog->frameGeometry().center() - centre).manhattanLength(), 2);
    dialog->hide();
  }
}

TEST_F(Windows, TheChallengeDialogHasNoTitleBarAndStaysOnTop) {
  EXPECT_TRUE(OKBottomDlg1->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_TRUE(OKBottomDlg1->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(OKBottomDlg1->size(), QSize(323, 136));
  EXPECT_EQ(OKBottomDlg1->Timer1->interval(), 70000);
  EXPECT_FALSE(OKBottomDlg1->Timer1->isActive());
}

// Coming back from the program's own message box is not a new activation: with users.lst missing,
// each activation shows "File not found", and a box that re-activated the dialog would never end.
TEST_F(Windows, ReturningFromAMessageBoxIsNotANewActivation) {
  std::filesystem::remove("users/users.lst");
  ui::set_message_box({});
  int boxes = 0;
  QString text;
  QTimer presser;
  presser.setInterval(0);
  QObject::connect(&presser, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      ++boxes;
      text = box->text();
      box->button(QMessageBox::Ok)->click();
    }
  });
  presser.start();

  Form1->N4Click();
  PasswordDlg->activateWindow();
  ASSERT_TRUE(QTest::qWaitFor([&] { return boxes == 1; }));
  // The window system gives the focus back to the dialog the box belonged to (the offscreen
  // platform leaves that to us).
  PasswordDlg->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(PasswordDlg));
  // Whatever is still queued runs; no further box appears.
  QTest::qWait(0);
  QApplication::processEvents();
  EXPECT_EQ(boxes, 1);
  EXPECT_EQ(text.toStdString(), "File not found");
  EXPECT_EQ(PasswordDlg->ui->Edit1, QApplication::focusWidget());

  // A new activation after the dialog was closed reads the accounts again.
  PasswordDlg->ui->CancelBtn->click();
  Form1->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(Form1));
  Form1->N4Click();
  PasswordDlg->activateWindow();
  ASSERT_TRUE(QTest::qWaitFor([&] { return boxes == 2; }));
  presser.stop();
}

}  // namespace
