// acsdesk's windows whole on a real X screen framed by a real window manager: Xvfb at 1024 x 768
// with openbox, started here. The window manager's frames (a title bar the offscreen platform does
// not have) are what the program must allow for; the windows keep their sizes.
#include <QApplication>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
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

const QRect kScreen(0, 0, 1024, 768);

pid_t spawn(const std::vector<std::string>& args, int keep_fd = -1) {
  const pid_t pid = fork();
  if (pid == 0) {
    // Ends with the test program, whenever and however it ends: the application is never
    // destroyed, and a server killed under it while it still runs would end it with an error.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (keep_fd >= 0) fcntl(keep_fd, F_SETFD, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

bool on_path(const char* program) {
  return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// The private display, started before the application is made; it ends with the program.
struct Display {
  std::string skip;  // why these tests cannot run here
  pid_t server = -1, manager = -1;

  Display() {
    if (!on_path("Xvfb") || !on_path("openbox") || !on_path("xprop")) {
      skip = "needs Xvfb, openbox and xprop (apt-get install xvfb openbox x11-utils)";
      return;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    server = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-screen", "0", "1024x768x24"},
                   fds[1]);
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) {
      skip = "Xvfb did not start";
      return;
    }
    const std::string display = ":" + number;
    setenv("DISPLAY", display.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    manager = spawn({"openbox"});
    // The window manager is up once it has named itself on the root window (a minute at most).
    for (int i = 0; i < 600; ++i) {
      if (std::system("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'") == 0) return;
      usleep(100000);
    }
    skip = "openbox did not start on " + display;
  }
};

Display& display() {
  static Display d;
  return d;
}

class X11Screen : public GuiTest {
 protected:
  void SetUp() override {
    if (!display().skip.empty()) GTEST_SKIP() << display().skip;
    GuiTest::SetUp();
    ASSERT_EQ(QGuiApplication::primaryScreen()->geometry(), kScreen);
  }
  void TearDown() override {
    if (display().skip.empty()) GuiTest::TearDown();
  }
};

// Shown, framed by the window manager and whole on the screen (a minute at most).
bool framed_and_whole(QWidget* w) {
  return QTest::qWaitFor(
      [w] {
        const QWindow* h = w->windowHandle();
        return h != nullptr && h->isExposed() && kScreen.contains(w->frameGeometry()) &&
               ((w->windowFlags() & Qt::FramelessWindowHint) || h->frameMargins().top() > 0);
      },
      60000);
}

TEST_F(X11Screen, EveryWindowIsWholeWithItsFrameAndKeepsItsSize) {
  start();
  struct Case {
    const char* what;
    QWidget* window;
    QSize size;
  };
  const Case cases[] = {
      {"main window", Form1, {696, 480}},       {"user window", Form3, {696, 669}},
      {"RSA window", Form4, {502, 385}},        {"login dialog", PasswordDlg, PasswordDlg->size()},
      {"challenge", OKBottomDlg1, {323, 136}},  {"password change", OKRightDlg, {473, 220}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.window->show();
    EXPECT_TRUE(framed_and_whole(c.window))
        << c.window->frameGeometry().x() << "," << c.window->frameGeometry().y() << " "
        << c.window->frameGeometry().width() << "x" << c.window->frameGeometry().height();
    EXPECT_EQ(c.window->size(), c.size);
    c.window->hide();
  }
  // The main window fits where the program puts it, and stays there.
  EXPECT_EQ(Form1->pos(), QPoint(255, 175));
}

// The user window, shown minimised as a session shows it and restored: whole, its left where the
// program put it.
TEST_F(X11Screen, TheRestoredUserWindowIsWhole) {
  start();
  Form3->showMinimized();
  QApplication::processEvents();
  Form3->showNormal();
  EXPECT_TRUE(framed_and_whole(Form3))
      << Form3->frameGeometry().x() << "," << Form3->frameGeometry().y() << " "
      << Form3->frameGeometry().width() << "x" << Form3->frameGeometry().height();
  // Its left where the program put it: openbox puts there the frame, or, for a window first
  // mapped minimised, the window inside the frame's 1-pixel border.
  EXPECT_TRUE(Form3->pos().x() == 63 || Form3->geometry().x() == 63) << Form3->pos().x();
  EXPECT_EQ(Form3->size(), QSize(696, 669));
}

}  // namespace
