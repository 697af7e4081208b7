// The application every window of acsdesk runs in: the one handler wrapper, the replaceable modal
// message box, open-file dialog and program end, and what the application itself is given at its
// start (Qt's own texts in Russian, every window kept whole on its screen).
//
// Every event handler and every event override of the program runs through run_handler. It is the
// application's top-level error handler: an error a handler raises (the run time's, the big-number
// arithmetic's, any other) ends that event there and its text is shown in a message box. Nothing
// else in the program catches errors, and no error ever unwinds through Qt's own frames.
#pragma once

#include <QObject>

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

class QWidget;

namespace ui {

// Runs body; an error it raises is shown by its text in a message box with an empty caption, and
// the event ends there.
void run_handler(const std::function<void()>& body) noexcept;

// The text run_handler shows for the error in flight (call it inside a catch block only).
std::string current_error_text();

// Runs body as one step of a road that must go on whatever a step meets (the ordered end of a
// session when nobody may be asked): answers the text of the error it raised, empty when it
// raised none. Shows nothing.
std::string run_step(const std::function<void()>& body) noexcept;

// Runs body; when it raises an error, runs undo (whose own error gives way to the first) and
// raises the first error again, for the top-level handler to show.
void undo_on_error(const std::function<void()>& body, const std::function<void()>& undo);

// Connects a signal to a handler that runs through run_handler; the handler takes either all of
// the signal's arguments or none.
template <class Sender, class Signal, class Handler>
QMetaObject::Connection connect(Sender* sender, Signal signal, QObject* context, Handler handler) {
  return QObject::connect(sender, signal, context, [handler = std::move(handler)](auto&&... args) {
    run_handler([&] {
      if constexpr (std::is_invocable_v<const Handler&, decltype(args)...>) {
        handler(args...);
      } else {
        handler();
      }
    });
  });
}

// A modal message box with the caption, the text and only an OK button, returning when it has been
// closed.
void message_box(std::string_view caption, std::string_view text);

// What message_box shows. Tests record or answer the messages; an empty function restores the real
// box.
using MessageBoxFunction = std::function<void(const std::string& caption, const std::string& text)>;
void set_message_box(MessageBoxFunction function);

// The real box, as message_box shows it when no replacement is set.
void real_message_box(const std::string& caption, const std::string& text);

// True, once, when the window's activation is the return from a message box of this program that
// was shown while the window was the active one: that is not a new activation of the window.
bool is_return_from_message(QWidget* window);

// The open-file dialog: the chosen file's path, or empty when it was cancelled. Read-only: it
// creates, renames and deletes nothing.
std::string open_file_dialog(QWidget* parent);

using OpenFileFunction = std::function<std::string(QWidget* parent)>;
void set_open_file_dialog(OpenFileFunction function);

// What the application is given before its first window: Qt's Russian translation (qtbase_ru,
// from Qt's translations folder), so that Qt's own dialogs and controls speak the program's
// language (the open-file dialog, the progress dialog's button, the standard buttons, the edit
// fields' menu; a button the program captions itself keeps its caption), and keeps every window on
// its screen (keep_windows_on_screen). Returns what went wrong, or an empty text: without the
// translation the program runs as before, with Qt's English texts. Call it once, after the
// application object is made.
std::string prepare_application();

// Keeps every window and dialog of the application whole on the screen it is on: each time one is
// shown, and again once the window system has framed it, a window whose frame would reach past
// that screen's available area is moved inside it (a window larger than the area to its top left
// corner, title bar first); its size never changes, and a window that fits stays where the program
// put it. The screen a window is on is the one holding the largest part of it (the primary screen
// when none does). Menus and tool tips place themselves.
void keep_windows_on_screen();

// Ends the program at once: the event loop (and every loop of a box or dialog running inside it)
// stops after the current event, and the program exits with the status. Tests record it.
void end_program(int status = 0);
void set_end_program(std::function<void()> function);
// The status the last end_program asked for.
int end_program_status();

}  // namespace ui
