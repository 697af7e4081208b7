#include "acsdesk/windows/program.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QSemaphore>
#include <QSocketNotifier>
#include <QString>
#include <QThread>
#include <QtGlobal>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "acsdesk/windows/add_user.h"
#include "acsdesk/windows/admin_window.h"
#include "acsdesk/windows/auth.h"
#include "acsdesk/windows/encrypt_window.h"
#include "acsdesk/windows/application.h"
#include "acsdesk/driver/ip_system.h"
#include "acsdesk/windows/ip_system_window.h"
#include "acsdesk/windows/password.h"
#include "acsdesk/windows/password_change.h"
#include "acsdesk/windows/user_window.h"
#include "platform/rtl/end_signals.h"

namespace {

// What the ordered end of a session met, for the log of the program's end (nobody is asked).
void print_failures(const char* road, const std::vector<std::string>& failures) {
  for (const std::string& failure : failures) std::fprintf(stderr, "acsdesk: %s: %s\n", road, failure.c_str());
}

// The window system's layers tell of a lost display by one of these warnings, then exit the
// process: the X11 layer from the user-interface thread, the Wayland layer from that thread or from
// its thread that reads the compositor's events.
constexpr const char* kDisplayLost[] = {
    "The X11 connection broke",
    "The Wayland connection broke",
    "The Wayland connection experienced a fatal error",
};
// How long a thread that heard of the loss holds the process's exit back while the user-interface
// thread ends the session; bounded, so that a user-interface thread held up inside the window
// system's layer cannot keep the process from ending.
constexpr int kLostDisplayWaitMs = 30000;

QtMessageHandler previous_handler = nullptr;
// The display's loss was heard (the layer may tell it more than once before it exits).
bool display_lost = false;

void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (previous_handler != nullptr) {
    previous_handler(type, context, text);
  } else {
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
  }
  if (type != QtWarningMsg) return;
  bool lost = false;
  for (const char* warning : kDisplayLost) lost = lost || text.startsWith(QLatin1String(warning));
  if (!lost) return;
  QCoreApplication* application = QCoreApplication::instance();
  if (application == nullptr || QThread::currentThread() == application->thread()) {
    end_on_lost_display();
    return;
  }
  // Another thread: the session's end runs on the user-interface thread (the windows and the
  // program's state live there), and this thread waits for it, since the layer exits the process
  // as soon as the warning returns.
  auto ended = std::make_shared<QSemaphore>();
  QMetaObject::invokeMethod(
      application,
      [ended] {
        end_on_lost_display();
        ended->release();
      },
      Qt::QueuedConnection);
  ended->tryAcquire(1, kLostDisplayWaitMs);
}

void watch_messages() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  previous_handler = qInstallMessageHandler(on_qt_message);
}

void watch_end_signals() {
  const int descriptor = rtl::catch_end_signals();
  if (descriptor < 0) return;
  auto* notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, Form1);
  ui::connect(notifier, &QSocketNotifier::activated, Form1, [] {
    for (int number; (number = rtl::take_end_signal()) != 0;) end_on_signal(number);
  });
}

}  // namespace

void end_on_signal(int number) {
  globals::program_ending = true;
  ui::end_program(128 + number);
}

void end_on_lost_display() {
  if (display_lost) return;
  display_lost = true;
  globals::program_ending = true;
  print_failures("the display is lost", close_session(false));
}

int finish_program(int status) {
  const bool session_running = !globals::session_role.empty();
  if (session_running || globals::users_copy_in_clear || globals::log_copy_in_clear) {
    print_failures("the end of the session", close_session(false));
  }
  return session_running && status == 0 ? 1 : status;
}

void start_program() {
  watch_messages();
  globals::program_ending = false;
  display_lost = false;
  // The windows reach one another through what each is given here, so that none includes a unit
  // that includes it; the windows named in these functions exist by the time a person can act.
  Form1 = new TForm1;
  TPasswordDlg::Links login;
  login.reload_accounts = [] { Form2->init(); };
  login.begin_session = begin_session;
  login.exit_program = exit_program;
  PasswordDlg = new TPasswordDlg(std::move(login));
  Form2 = new TForm2(end_session);
  Form3 = new TForm3(end_session);
  OKBottomDlg = new TOKBottomDlg([](const user& record) { Form2->add(record); });
  OKBottomDlg1 = new TOKBottomDlg1(end_session);
  OKRightDlg = new TOKRightDlg([] { PasswordDlg->show_in_front(); });
  Form4 = new TForm4;
  if (globals::driver_handle == win32::INVALID_HANDLE_VALUE) {
    ui::message_box("ошибка", "Драйвер защиты не загружен: диск A: не защищен");
  }
  watch_end_signals();
  Form1->show();
}

namespace {

template <class Window>
void destroy(Window*& window) {
  delete window;
  window = nullptr;
}

}  // namespace

void destroy_windows() {
  destroy(Form4);
  destroy(OKRightDlg);
  destroy(OKBottomDlg1);
  destroy(OKBottomDlg);
  destroy(Form3);
  destroy(Form2);
  destroy(PasswordDlg);
  destroy(Form1);
}
