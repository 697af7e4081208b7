// Every window of acsdesk whole on the screen it is on: on screens smaller than the windows' design
// places, the program's windows keep their sizes and move inside their screen; those that fit stay
// where the program put them.
//
// The program runs on Qt's offscreen platform with two screens side by side (set below, before the
// application is made): the primary one 1024 x 768 at 0,0, the second 800 x 600 at its right. The
// offscreen platform frames each decorated window with a margin of 2 pixels on every side.
#include <QApplication>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "acsdesk/windows/auth.h"
#include "acsdesk/windows/encrypt_window.h"
#include "acsdesk/windows/ip_system_window.h"
#include "acsdesk/windows/password.h"
#include "acsdesk/windows/password_change.h"
#include "acsdesk/windows/user_window.h"
#include "tests/gui/support/gui_test.h"

namespace {

using gui_testing::GuiTest;

const QRect kPrimary(0, 0, 1024, 768);
const QRect kSecond(1024, 0, 800, 600);

// The two screens, for the offscreen platform of this program (its ctest environment names the
// plain offscreen platform; this comes first, before main makes the application).
const bool screens_set = [] {
  const std::string path = "/tmp/acs-screen-test-" + std::to_string(getpid()) + ".json";
  std::ofstream(path) << R"({"windowFrameMargins": true, "screens": [
      {"name": "primary", "x": 0, "y": 0, "width": 1024, "height": 768, "logicalDpi": 96, "dpr": 1},
      {"name": "second", "x": 1024, "y": 0, "width": 800, "height": 600, "logicalDpi": 96, "dpr": 1}]})";
  setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + path).c_str(), 1);
  std::atexit([] { std::remove(("/tmp/acs-screen-test-" + std::to_string(getpid()) + ".json").c_str()); });
  return true;
}();

// Shows the window as the program does and waits until the window system has shown it.
void show_and_wait(QWidget* w, bool minimised = false) {
  if (minimised) {
    w->showMinimized();
  } else {
    w->show();
  }
  EXPECT_TRUE(QTest::qWaitFor([w] { return w->windowHandle() && w->windowHandle()->isExposed(); }, 60000) ||
              minimised);
  QApplication::processEvents();
}

class Screens : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    ASSERT_TRUE(screens_set);
    const QList<QScreen*> screens = QGuiApplication::screens();
    ASSERT_EQ(screens.size(), 2);
    ASSERT_EQ(screens[0]->geometry(), kPrimary);
    ASSERT_EQ(screens[1]->geometry(), kSecond);
  }
  void TearDown() override {
    for (QWidget* w : loose_) delete w;
    GuiTest::TearDown();
  }
  // A plain decorated window of the size at the place, as a program's window would be made.
  QWidget* window_at(const QRect& r) {
    auto* w = new QWidget;
    loose_.push_back(w);
    w->setFixedSize(r.size());
    w->move(r.topLeft());
    return w;
  }

 private:
  std::vector<QWidget*> loose_;
};

// The program's windows on the primary screen: the user window (design place 63,365, 669 high)
// would reach 270 pixels below it and moves up, keeping its left; the main window fits at its
// place and stays; the dialogs the program centres stay centred; every size is the design one.
TEST_F(Screens, TheProgramsWindowsAreWholeOnASmallScreen) {
  start();
  struct Case {
    const char* what;
    QWidget* window;
    QSize size;
    QPoint place;  // the frame's top left expected
  };
  const Case cases[] = {
      {"main window", Form1, {696, 480}, {255, 175}},
      {"user window", Form3, {696, 669}, {63, 768 - 673}},
      {"RSA window", Form4, {502, 385}, Form4->pos()},
      {"login dialog", PasswordDlg, PasswordDlg->size(),
       kPrimary.center() - QPoint(PasswordDlg->width() / 2, PasswordDlg->height() / 2)},
      {"challenge", OKBottomDlg1, {323, 136}, kPrimary.center() - QPoint(323 / 2, 136 / 2)},
      {"password change", OKRightDlg, {473, 220}, OKRightDlg->pos()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    show_and_wait(c.window);
    EXPECT_EQ(c.window->size(), c.size);
    EXPECT_TRUE(kPrimary.contains(c.window->frameGeometry()))
        << c.window->frameGeometry().x() << "," << c.window->frameGeometry().y() << " "
        << c.window->frameGeometry().width() << "x" << c.window->frameGeometry().height();
    EXPECT_EQ(c.window->pos(), c.place);
    c.window->hide();
  }
}

// The user window as a session shows it, minimised: restored, it is whole too, and it is so again
// at every later session.
TEST_F(Screens, TheMinimisedUserWindowIsWholeWhenRestored) {
  start();
  for (int session = 0; session < 2; ++session) {
    SCOPED_TRACE(session);
    show_and_wait(Form3, true);
    Form3->showNormal();
    EXPECT_TRUE(QTest::qWaitFor([] { return Form3->windowHandle()->isExposed(); }, 60000));
    QApplication::processEvents();
    EXPECT_TRUE(kPrimary.contains(Form3->frameGeometry()));
    EXPECT_EQ(Form3->size(), QSize(696, 669));
    Form3->hide();
    Form3->move(63, 365);  // as the program put it
  }
}

// Windows of any place and size, each kept whole on the screen holding most of it.
TEST_F(Screens, EachWindowIsMovedInsideTheScreenItIsOn) {
  struct Case {
    const char* what;
    QRect asked;   // the window's place and size (the frame adds 2 on each side)
    QPoint place;  // the frame's top left expected
  };
  const Case cases[] = {
      {"fits", {100, 100, 300, 200}, {100, 100}},
      {"fits exactly", {0, 0, 1020, 764}, {0, 0}},
      {"past the bottom", {63, 365, 696, 669}, {63, 768 - 673}},
      {"past the right, into the second screen", {800, 10, 300, 200}, {1024 - 304, 10}},
      {"above and left of it", {-50, -20, 300, 200}, {0, 0}},
      {"wider than the screen", {10, 10, 1100, 200}, {0, 10}},
      {"larger than the screen", {30, 40, 1100, 900}, {0, 0}},
      {"on the second screen, past its bottom", {1100, 500, 300, 200}, {1100, 600 - 204}},
      {"on the second screen, past its right", {1700, 50, 300, 200}, {1824 - 304, 50}},
      {"across both, mostly on the second", {1000, 50, 300, 200}, {1024, 50}},
      {"across both, mostly on the primary", {850, 50, 300, 200}, {1024 - 304, 50}},
      {"larger than the second screen", {1100, 100, 900, 700}, {1024, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QWidget* w = window_at(c.asked);
    show_and_wait(w);
    EXPECT_EQ(w->pos(), c.place);
    EXPECT_EQ(w->size(), c.asked.size());
    w->hide();
  }
}

// A window without a frame (the challenge's kind) is kept by its own edges.
TEST_F(Screens, AFramelessWindowIsKeptByItsOwnEdges) {
  QWidget* w = window_at({900, 700, 323, 136});
  w->setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  show_and_wait(w);
  EXPECT_EQ(w->pos(), QPoint(1024 - 323, 768 - 136));
  EXPECT_EQ(w->frameGeometry(), w->geometry());
}

}  // namespace
