// How each window of the session core takes its title-bar close and Esc, and the login dialog's
// activation rule with the real message box.
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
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

#include "acsdesk/windows/add_user.h"
#include "acsdesk/windows/admin_window.h"
#include "acsdesk/windows/auth.h"
#include "acsdesk/windows/encrypt_window.h"
#include "acsdesk/windows/application.h"
#include "acsdesk/windows/ip_system_window.h"
#include "acsdesk/windows/password.h"
#include "acsdesk/windows/password_change.h"
#include "acsdesk/windows/user_window.h"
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

// A minimised window is still named by its title on the accessibility bus (the user window spends
// its whole session minimised).
TEST_F(Windows, AMinimisedWindowKeepsItsName) {
  for (QWidget* window :
       {static_cast<QWidget*>(Form1), static_cast<QWidget*>(PasswordDlg), static_cast<QWidget*>(Form2),
        static_cast<QWidget*>(Form3), static_cast<QWidget*>(OKBottomDlg), static_cast<QWidget*>(OKRightDlg),
        static_cast<QWidget*>(Form4)}) {
    SCOPED_TRACE(window->metaObject()->className());
    window->showMinimized();
    ASSERT_TRUE(window->isMinimized());
    QAccessibleInterface* named = QAccessible::queryAccessibleInterface(window);
    ASSERT_NE(named, nullptr);
    EXPECT_FALSE(window->windowTitle().isEmpty());
    EXPECT_EQ(named->text(QAccessible::Name).toStdString(), window->windowTitle().toStdString());
    window->hide();
  }
}

// The keyboard's road through each window: from its first control, Tab visits every control in
// this order and comes back to the first. The add-user dialog's order is its fields' after its two
// buttons, each file's check boxes beside their file; every other window goes top to bottom (left
// to right along a row, fields before the buttons standing to their right).
TEST_F(Windows, TabVisitsTheControlsInOrder) {
  struct Case {
    QWidget* window;
    std::vector<const char*> order;
  };
  const Case cases[] = {
      {PasswordDlg, {"Edit1", "Password", "OKBtn", "CancelBtn"}},
      {OKBottomDlg, {"OKBtn",  "CancelBtn", "Edit1",     "Edit2",  "Edit3",     "Edit4",    "Edit5",
                     "Edit6",  "Edit7",     "Edit8",     "Edit9",  "Edit10",    "Edit11",   "Edit12",
                     "Edit13", "CheckBox1", "CheckBox2", "Edit14", "CheckBox3", "CheckBox4"}},
      {OKRightDlg, {"Edit1", "Edit2", "Edit3", "OKBtn", "CancelBtn"}},
      // "Помощь" is hidden but for a function challenge, and Tab passes it by.
      {OKBottomDlg1, {"Edit1", "OKBtn", "CancelBtn"}},
      // The grid is one stop: inside it the arrow keys move.
      {Form2, {"Button1", "Button2", "StringGrid1"}},
      {Form4,
       {"Button1", "Button5", "Edit1", "Button6", "Edit2", "Edit7", "Edit8", "Button2", "Edit4", "Edit5",
        "Edit3", "Edit6", "Button4", "Button3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window->metaObject()->className());
    c.window->show();
    c.window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(c.window, 60000));
    QWidget* first = c.window->findChild<QWidget*>(QString::fromLatin1(c.order[0]));
    ASSERT_NE(first, nullptr);
    first->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), first);
    std::vector<std::string> visited;
    for (std::size_t i = 0; i < c.order.size(); ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      visited.push_back(QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString()
                                                    : "");
    }
    std::vector<std::string> expected(c.order.begin() + 1, c.order.end());
    expected.push_back(c.order[0]);
    EXPECT_EQ(visited, expected);
    c.window->hide();
  }
}

// Enter in any field of a dialog presses its OK, never its Cancel.
TEST_F(Windows, EnterInAnyFieldOfADialogPressesOk) {
  for (QWidget* dialog : {static_cast<QWidget*>(PasswordDlg), static_cast<QWidget*>(OKBottomDlg),
                          static_cast<QWidget*>(OKRightDlg), static_cast<QWidget*>(OKBottomDlg1)}) {
    auto* ok = dialog->findChild<QPushButton*>(QStringLiteral("OKBtn"));
    auto* cancel = dialog->findChild<QPushButton*>(QStringLiteral("CancelBtn"));
    ASSERT_NE(ok, nullptr);
    ASSERT_NE(cancel, nullptr);
    for (QWidget* field : dialog->findChildren<QWidget*>()) {
      if (!qobject_cast<QLineEdit*>(field) && !qobject_cast<QCheckBox*>(field)) continue;
      SCOPED_TRACE(dialog->metaObject()->className() + std::string(" ") + field->objectName().toStdString());
      dialog->show();
      dialog->activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(dialog, 60000));
      field->setFocus();
      int oks = 0, cancels = 0;
      const auto ok_seen = QObject::connect(ok, &QPushButton::clicked, [&] { ++oks; });
      const auto cancel_seen = QObject::connect(cancel, &QPushButton::clicked, [&] { ++cancels; });
      QTest::keyClick(field, Qt::Key_Return);
      QObject::disconnect(ok_seen);
      QObject::disconnect(cancel_seen);
      EXPECT_EQ(oks, 1);
      EXPECT_EQ(cancels, 0);
      // Whatever OK did (a message, a closed dialog, an ended session), the next field starts over.
      for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w != Form1) w->hide();
      }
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
  ASSERT_TRUE(QTest::qWaitFor([&] { return boxes == 1; }, 60000));
  // The window system gives the focus back to the dialog the box belonged to (the offscreen
  // platform leaves that to us).
  PasswordDlg->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(PasswordDlg, 60000));
  // Whatever is still queued runs; no further box appears.
  QTest::qWait(0);
  QApplication::processEvents();
  EXPECT_EQ(boxes, 1);
  EXPECT_EQ(text.toStdString(), "File not found");
  EXPECT_EQ(PasswordDlg->ui->Edit1, QApplication::focusWidget());

  // A new activation after the dialog was closed reads the accounts again.
  PasswordDlg->ui->CancelBtn->click();
  Form1->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(Form1, 60000));
  Form1->N4Click();
  PasswordDlg->activateWindow();
  ASSERT_TRUE(QTest::qWaitFor([&] { return boxes == 2; }, 60000));
  presser.stop();
}

}  // namespace
