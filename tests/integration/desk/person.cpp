// The person at the keyboard of acsdesk, for the integration tests.
//
// Linked into a program built from acsdesk's own main and windows (named acsdesk, as the driver
// must know it), it takes orders from the test over the file descriptor in ACS_PERSON_FD, one line
// each, fields separated by tabs, and acts on the program's real windows as a person does: it
// chooses menu items, types into the field a label names, presses buttons, and presses OK in a
// message box. It reports, one line each:
//   ready                          the main window is up and no message box is open
//   box <caption> <text>           a message box has appeared (it stays until "press")
//   done [<answer>]                the order has been carried out (its handlers have returned)
//   error <why>                    the order could not be carried out (no such window, ...)
// Orders:
//   menu <window> <item>           chooses the menu item of the window (by their texts)
//   type <window> <label> <text>   types the text into the field the label is the buddy of,
//                                  replacing what it held, one key at a time
//   click <window> <button>        presses the button
//   close <window>                 closes the window as its title-bar button does
//   press                          presses OK in the message box that is open (no report)
//   pick <path>                    done : the next open-file dialog is answered with that path
//                                  (pasted into its file name field, then "Open"), or cancelled
//                                  when the path is empty
//   windows                        done <title>... : the visible windows, in creation order
//   active <window>                done once that window is the active one
//   text <window> <label>          done <text> : the text of the field the label names
//   cell <window> <row> <column>   done <text> : a cell of the window's grid
//   tick <timer>                   the running timers of that object name fire once, as if their
//                                  time had come (nobody waits 70 s for a challenge)
// The challenge timer (Timer1) fires only on "tick", never when its own time comes: a test that
// runs long on a busy machine is not met by a challenge it did not ask for.
// Windows are named by their captions. Orders that may show message boxes (menu, click, type)
// report "done" only when everything they started has returned, boxes included.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTableWidget>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr char kMainWindow[] = "Защита информации";

int channel = -1;

QString q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// One line to the test, with tabs and line breaks inside fields written as \t and \n.
void report(const std::vector<QString>& fields) {
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line += '\t';
    QString f = fields[i];
    f.replace('\\', "\\\\").replace('\t', "\\t").replace('\n', "\\n");
    line += f.toStdString();
  }
  line += '\n';
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = write(channel, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

QString without_mnemonic(QString text) { return text.remove('&'); }

QWidget* window_named(const QString& title) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible() && w->windowTitle() == title && qobject_cast<QMessageBox*>(w) == nullptr) {
      return w;
    }
  }
  return nullptr;
}

// The item of a menu, or of the menus under it, that bears the text.
QAction* item_in(const QList<QAction*>& actions, const QString& text) {
  for (QAction* action : actions) {
    if (action->menu() != nullptr) {
      if (QAction* found = item_in(action->menu()->actions(), text)) return found;
    } else if (without_mnemonic(action->text()) == text) {
      return action;
    }
  }
  return nullptr;
}

QAction* menu_item(QWidget* window, const QString& text) {
  auto* main = qobject_cast<QMainWindow*>(window);
  return main == nullptr ? nullptr : item_in(main->menuBar()->actions(), text);
}

QWidget* field_of_label(QWidget* window, const QString& label) {
  for (QLabel* l : window->findChildren<QLabel*>()) {
    if (without_mnemonic(l->text()) == label && l->buddy() != nullptr) return l->buddy();
  }
  return nullptr;
}

QAbstractButton* button_named(QWidget* window, const QString& text) {
  for (QAbstractButton* b : window->findChildren<QAbstractButton*>()) {
    if (without_mnemonic(b->text()) == text && b->isVisible()) return b;
  }
  return nullptr;
}

// Presses and lets go of one key for each character, as a keyboard would.
void type_into(QWidget* field, const QString& text) {
  field->setFocus(Qt::OtherFocusReason);
  if (auto* edit = qobject_cast<QLineEdit*>(field)) edit->selectAll();
  for (QChar c : text) {
    const auto key = static_cast<Qt::Key>(c.toUpper().unicode());
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(c));
    QCoreApplication::sendEvent(field, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, QString(c));
    QCoreApplication::sendEvent(field, &release);
  }
}

class Person : public QObject {
 public:
  explicit Person(QObject* parent) : QObject(parent) {
    qApp->installEventFilter(this);
    // The rest once the event loop runs (the first one may be a message box's own).
    QTimer::singleShot(0, this, [this] { begin(); });
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Timer) {
      auto* timer = qobject_cast<QTimer*>(watched);
      return timer != nullptr && timer->objectName() == QLatin1String("Timer1");
    }
    if (event->type() == QEvent::Show) {
      if (auto* box = qobject_cast<QMessageBox*>(watched)) {
        if (box->isWindow() && !boxes_.contains(box)) {
          boxes_.append(box);
          report({"box", box->windowTitle(), box->text()});
        }
      }
      if (auto* dialog = qobject_cast<QFileDialog*>(watched); dialog != nullptr && dialog->isWindow()) {
        QTimer::singleShot(0, this, [this, d = QPointer<QFileDialog>(dialog)] { answer(d); });
      }
    }
    return false;
  }

 private:
  void begin() {
    notifier_ = new QSocketNotifier(channel, QSocketNotifier::Read, this);
    QObject::connect(notifier_, &QSocketNotifier::activated, this, [this] { read_orders(); });
    // Ready once the main window is up and no box is open.
    auto* timer = new QTimer(this);
    QObject::connect(timer, &QTimer::timeout, this, [this, timer] {
      QWidget* main = window_named(q(kMainWindow));
      if (main != nullptr && open_box() == nullptr) {
        timer->stop();
        report({"ready"});
      }
    });
    timer->start(10);
  }

  QMessageBox* open_box() {
    boxes_.removeAll(nullptr);
    for (auto it = boxes_.rbegin(); it != boxes_.rend(); ++it) {
      if (*it && (*it)->isVisible()) return *it;
    }
    return nullptr;
  }

  void read_orders() {
    char buf[4096];
    const ssize_t n = read(channel, buf, sizeof buf);
    if (n <= 0) {
      // The test has gone: nobody is at the keyboard any more.
      notifier_->setEnabled(false);
      std::_Exit(3);
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      const std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      take(q(line).split('\t'));
    }
  }

  void take(const QStringList& order) {
    const QString what = order.value(0);
    if (what == "press") {
      // At once: the order that showed the box is still running under it.
      if (QMessageBox* box = open_box()) {
        box->button(QMessageBox::Ok)->click();
      } else {
        report({"error", "no message box is open"});
      }
      return;
    }
    if (what == "pick") {
      file_answer_ = order.value(1);
      report({"done"});
      return;
    }
    // Every other order runs from the event loop, so that a box it shows runs its own loop there
    // and this reader still hears "press".
    QTimer::singleShot(0, this, [this, order] { carry_out(order); });
  }

  void carry_out(const QStringList& order) {
    const QString what = order.value(0);
    if (what == "windows") {
      std::vector<QString> answer{"done"};
      for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->isVisible() && qobject_cast<QMessageBox*>(w) == nullptr) {
          QString title = w->windowTitle();
          if (w->isMaximized()) title += " (maximised)";
          if (w->isMinimized()) title += " (minimised)";
          answer.push_back(title);
        }
      }
      report(answer);
      return;
    }
    if (what == "tick") {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        for (QTimer* t : w->findChildren<QTimer*>(order.value(1))) {
          if (t->isActive()) QMetaObject::invokeMethod(t, "timeout");
        }
      }
      finish();
      return;
    }
    QWidget* window = window_named(order.value(1));
    if (window == nullptr) {
      report({"error", "no visible window " + order.value(1)});
      return;
    }
    if (what == "menu") {
      QAction* action = menu_item(window, order.value(2));
      if (action == nullptr || !action->isEnabled()) {
        report({"error", "no menu item " + order.value(2)});
        return;
      }
      action->trigger();
    } else if (what == "type") {
      QWidget* field = field_of_label(window, order.value(2));
      if (field == nullptr) {
        report({"error", "no field labelled " + order.value(2)});
        return;
      }
      type_into(field, order.value(3));
    } else if (what == "click") {
      QAbstractButton* button = button_named(window, order.value(2));
      if (button == nullptr || !button->isEnabled()) {
        report({"error", "no button " + order.value(2)});
        return;
      }
      button->click();
    } else if (what == "close") {
      // As the window system's close for the title-bar button (or Alt+F4): the event reaches the
      // window's platform window, and the window gets it as a spontaneous close.
      window->winId();
      QCloseEvent close;
      QCoreApplication::sendEvent(window->windowHandle(), &close);
    } else if (what == "active") {
      wait_active(window, 0);
      return;
    } else if (what == "text") {
      auto* edit = qobject_cast<QLineEdit*>(field_of_label(window, order.value(2)));
      if (edit == nullptr) {
        report({"error", "no text field labelled " + order.value(2)});
        return;
      }
      report({"done", edit->text()});
      return;
    } else if (what == "cell") {
      auto* grid = window->findChild<QTableWidget*>();
      QTableWidgetItem* item = grid ? grid->item(order.value(2).toInt(), order.value(3).toInt()) : nullptr;
      report({"done", item ? item->text() : QString()});
      return;
    } else {
      report({"error", "unknown order " + what});
      return;
    }
    finish();
  }

  // Waits (up to a minute) for the window to become the active one.
  void wait_active(QPointer<QWidget> window, int tries) {
    if (window && QApplication::activeWindow() == window.data()) {
      report({"done"});
    } else if (!window || tries >= 6000) {
      report({"error", "the window did not become active"});
    } else {
      QTimer::singleShot(10, this, [this, window, tries] { wait_active(window, tries + 1); });
    }
  }

  // Reports "done" after the events the order set off (showing and activating windows) have been
  // handled.
  void finish() {
    QTimer::singleShot(0, this, [this] { QTimer::singleShot(0, this, [] { report({"done"}); }); });
  }

  // Answers an open-file dialog as the last "pick" said, once.
  void answer(const QPointer<QFileDialog>& dialog) {
    if (!dialog || !dialog->isVisible()) return;
    const QString path = file_answer_;
    file_answer_.clear();
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    auto* buttons = dialog->findChild<QDialogButtonBox*>();
    QPushButton* open = buttons ? buttons->button(QDialogButtonBox::Open) : nullptr;
    if (path.isEmpty() || name == nullptr || open == nullptr) {
      dialog->reject();
      return;
    }
    // Pasted: typed key by key, the dialog's completer takes the keys of the folders' names.
    name->setText(path);
    open->click();
  }

  QSocketNotifier* notifier_ = nullptr;
  QString file_answer_;
  std::string pending_;
  QList<QPointer<QMessageBox>> boxes_;
};

void start_person() {
  const char* fd = std::getenv("ACS_PERSON_FD");
  if (fd == nullptr) return;  // run by hand: nobody is driving it
  channel = std::atoi(fd);
  new Person(qApp);  // lives as long as the program
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(start_person)
