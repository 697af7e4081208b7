// Linked into acsdesk for the user's roads, beside the person at its keyboard: each time the user
// window has handled a report of one of its watchers, appends a line to the file named by
// ACS_WATCH_LOG ("write" for the write watcher, "attr" for the attribute watcher). A test knows so
// when the program has taken in a change another program made, before it makes the next.
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>

#include <cstdlib>
#include <string>

#include "acsdesk/windows/user_window.h"

namespace {

void note(const char* line) {
  const char* path = std::getenv("ACS_WATCH_LOG");
  if (path == nullptr) return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = std::string(line) + "\n";
  ssize_t n = ::write(fd, text.data(), text.size());
  (void)n;
  ::close(fd);
}

void start_probe() {
  // Once the event loop runs, the windows exist; connected after the window's own handlers, these
  // run when the handlers have returned.
  QTimer::singleShot(0, qApp, [] {
    if (Form3 == nullptr) return;
    QObject::connect(Form3->ShellChangeNotifier1, &TShellChangeNotifier::Change, qApp, [] { note("write"); });
    QObject::connect(Form3->ShellChangeNotifier2, &TShellChangeNotifier::Change, qApp, [] { note("attr"); });
  });
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(start_probe)
