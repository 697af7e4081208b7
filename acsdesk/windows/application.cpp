#include "acsdesk/windows/application.h"

#include <QApplication>
#include <QEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QIcon>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QString>
#include <QTranslator>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "acsdesk/core/BigNumbers.h"
#include "platform/rtl/error.h"

namespace ui {

namespace {

MessageBoxFunction& message_function() {
  static MessageBoxFunction f;
  return f;
}

OpenFileFunction& open_file_function() {
  static OpenFileFunction f;
  return f;
}

std::function<void()>& end_function() {
  static std::function<void()> f;
  return f;
}

// The window that was active when the last real message box opened, until it becomes active
// again; forgotten when it is hidden or another window becomes active first.
QPointer<QWidget>& returning_window() {
  static QPointer<QWidget> w;
  return w;
}

// The real message box on the screen, whose own activation forgets nothing.
QPointer<QWidget>& open_box() {
  static QPointer<QWidget> w;
  return w;
}

class ReturnWatch : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    QWidget* returning = returning_window().data();
    if (returning == nullptr) return false;
    if (event->type() == QEvent::WindowActivate && watched->isWidgetType()) {
      auto* w = static_cast<QWidget*>(watched);
      if (w->isWindow() && w != returning && w != open_box().data()) returning_window().clear();
    } else if (event->type() == QEvent::Hide && watched == returning) {
      returning_window().clear();
    }
    return false;
  }
};

void watch_returns() {
  static ReturnWatch* watch = nullptr;
  if (watch == nullptr) {
    watch = new ReturnWatch(qApp);
    qApp->installEventFilter(watch);
  }
}

QString q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// ---- windows whole on their screens ----

// The windows kept: top-level windows and dialogs (menus, tool tips and the like place themselves).
bool is_kept(const QWidget* w) {
  if (!w->isWindow()) return false;
  const Qt::WindowType type = w->windowType();
  return type == Qt::Window || type == Qt::Dialog;
}

// The frame's margins of a window: its own once the window system has framed it; before its first
// showing, the largest of the program's other framed windows (one window manager frames them all
// alike), or none. The check after the framing puts right what the guess got wrong.
QMargins frame_margins(const QWidget* w) {
  if (w->windowFlags() & Qt::FramelessWindowHint) return {};
  if (const QWindow* own = w->windowHandle(); own != nullptr && !own->frameMargins().isNull()) {
    return own->frameMargins();
  }
  QMargins widest;
  for (const QWidget* other : QApplication::topLevelWidgets()) {
    const QWindow* handle = other->windowHandle();
    if (other == w || handle == nullptr || !other->isVisible()) continue;
    const QMargins m = handle->frameMargins();
    widest = QMargins(std::max(widest.left(), m.left()), std::max(widest.top(), m.top()),
                      std::max(widest.right(), m.right()), std::max(widest.bottom(), m.bottom()));
  }
  return widest;
}

// The screen holding the largest part of the rectangle; the primary screen when none holds any.
QScreen* screen_of(const QRect& r) {
  QScreen* best = nullptr;
  qint64 best_area = 0;
  for (QScreen* s : QGuiApplication::screens()) {
    const QRect part = s->geometry().intersected(r);
    const qint64 area = part.isEmpty() ? 0 : qint64{part.width()} * part.height();
    if (area > best_area) {
      best = s;
      best_area = area;
    }
  }
  return best != nullptr ? best : QGuiApplication::primaryScreen();
}

// The first coordinate at which a length starting at `from` lies within [low, low + room), or low
// when it is longer than the room.
int within(int from, int length, int low, int room) {
  if (length >= room) return low;
  return std::clamp(from, low, low + room - length);
}

// Moves the window, its frame as the window system draws it (or as guessed before it did), inside
// the available area of its screen. A top-level widget's position is its frame's.
void keep_whole(QWidget* w) {
  if (!is_kept(w) || w->isMaximized() || w->isFullScreen()) return;
  const QMargins m = frame_margins(w);
  const QRect frame(w->pos(), QSize(w->width() + m.left() + m.right(), w->height() + m.top() + m.bottom()));
  const QScreen* screen = screen_of(frame);
  if (screen == nullptr) return;
  const QRect area = screen->availableGeometry();
  if (area.contains(frame)) return;
  const QPoint inside(within(frame.x(), frame.width(), area.x(), area.width()),
                      within(frame.y(), frame.height(), area.y(), area.height()));
  if (inside != frame.topLeft()) w->move(inside);
}

// The program's top-level widget whose platform window this is.
QWidget* widget_of(const QWindow* window) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->windowHandle() == window) return w;
  }
  return nullptr;
}

// Keeps each window whole as it is shown (with the frame it is likely to get), and once more at
// its first exposure after that, when the window system has framed and placed it.
class ScreenKeeper : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show && watched->isWidgetType()) {
      auto* w = static_cast<QWidget*>(watched);
      if (is_kept(w)) {
        keep_whole(w);
        if (QWindow* window = w->windowHandle()) window->setProperty(kPending, true);
      }
    } else if (event->type() == QEvent::Expose && watched->isWindowType()) {
      auto* window = static_cast<QWindow*>(watched);
      if (window->property(kPending).toBool() && window->isExposed()) {
        window->setProperty(kPending, false);
        if (QWidget* w = widget_of(window)) keep_whole(w);
      }
    }
    return false;
  }

 private:
  static constexpr const char* kPending = "acs_keep_on_screen_pending";
};

}  // namespace

std::string prepare_application() {
  keep_windows_on_screen();
  static bool translated = false;
  if (translated) return {};
  const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  auto* translator = new QTranslator(qApp);
  if (!translator->load(QStringLiteral("qtbase_ru"), folder)) {
    delete translator;
    return "Qt's Russian translation qtbase_ru.qm is not in " + folder.toStdString() +
           " (install qt6-translations-l10n): Qt's own dialogs speak English";
  }
  QCoreApplication::installTranslator(translator);
  translated = true;
  return {};
}

void keep_windows_on_screen() {
  static ScreenKeeper* keeper = nullptr;
  if (keeper == nullptr) {
    keeper = new ScreenKeeper(qApp);
    qApp->installEventFilter(keeper);
  }
}

std::string current_error_text() {
  try {
    throw;
  } catch (const rtl::RuntimeError& e) {
    return e.what();
  } catch (const BigRangeError& e) {
    return e.what();
  } catch (const BigDivisionByZero& e) {
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Exception";
  }
}

void run_handler(const std::function<void()>& body) noexcept {
  std::string text;
  try {
    body();
    return;
  } catch (...) {
    text = current_error_text();
  }
  // Shown outside the catch block, so that a handler run inside the box's own event loop never
  // finds this error still in flight.
  try {
    message_box("", text);
  } catch (...) {
    // The box itself failed (out of memory): the event ends without a message.
  }
}

std::string run_step(const std::function<void()>& body) noexcept {
  try {
    body();
    return {};
  } catch (...) {
    try {
      return current_error_text();
    } catch (...) {
      return "Exception";
    }
  }
}

void undo_on_error(const std::function<void()>& body, const std::function<void()>& undo) {
  try {
    body();
  } catch (...) {
    (void)run_step(undo);
    throw;
  }
}

void message_box(std::string_view caption, std::string_view text) {
  std::string c(caption);
  std::string t(text);
  if (message_function()) {
    message_function()(c, t);
  } else {
    real_message_box(c, t);
  }
}

void set_message_box(MessageBoxFunction function) { message_function() = std::move(function); }

void real_message_box(const std::string& caption, const std::string& text) {
  watch_returns();
  QWidget* active = QApplication::activeWindow();
  QMessageBox box(QMessageBox::NoIcon, q(caption), q(text), QMessageBox::Ok, active,
                  Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  box.setWindowModality(Qt::ApplicationModal);
  box.button(QMessageBox::Ok)->setIcon(QIcon());
  if (caption.empty()) {
    // The window system would put the program's name on an empty title bar; one blank there
    // shows the empty caption, while the box's own caption stays empty.
    box.winId();
    box.windowHandle()->setTitle(QStringLiteral(" "));
  }
  QPointer<QWidget> outer_box = open_box();
  open_box() = &box;
  returning_window() = active;
  box.exec();
  open_box() = outer_box;
}

bool is_return_from_message(QWidget* window) {
  QPointer<QWidget>& w = returning_window();
  bool is_return = !w.isNull() && w.data() == window;
  w.clear();
  return is_return;
}

std::string open_file_dialog(QWidget* parent) {
  if (open_file_function()) return open_file_function()(parent);
  QString path =
      QFileDialog::getOpenFileName(parent, QString(), QString(), QString(), nullptr, QFileDialog::ReadOnly);
  return path.toStdString();
}

void set_open_file_dialog(OpenFileFunction function) { open_file_function() = std::move(function); }

static int& requested_status() {
  static int status = 0;
  return status;
}

void end_program(int status) {
  requested_status() = status;
  if (end_function()) {
    end_function()();
  } else {
    QCoreApplication::exit(status);
  }
}

int end_program_status() { return requested_status(); }

void set_end_program(std::function<void()> function) { end_function() = std::move(function); }

}  // namespace ui
