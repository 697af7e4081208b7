// The handler wrapper and the real message box.
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <stdexcept>

#include "acsdesk/core/BigNumbers.h"
#include "acsdesk/windows/application.h"
#include "platform/rtl/error.h"
#include "tests/gui/support/gui_test.h"

namespace {

using gui_testing::GuiTest;
using gui_testing::Message;

// Runs handlers through ui::run_handler and ui::connect and checks that an exception leaving a
// handler ends up as one message with an empty caption. The first tests compare messages(), the
// fixture's record of captions and texts, with the expected list. The last test switches to the
// real box, which blocks in its own event loop, so the inspection and the closing click have to be
// queued before the box is opened.
class Application : public GuiTest {};

struct ErrorCase {
  const char* kind;
  std::function<void()> raise;
  const char* shown;
};

TEST_F(Application, EveryErrorEndsTheEventAndShowsItsText) {
  // The last case throws a standard library exception instead of one of the program's own types,
  // and its what() text is expected in the same way.
  const ErrorCase cases[] = {
      {"run time", [] { throw rtl::RuntimeError("File not found", 2); }, "File not found"},
      {"conversion", [] { throw rtl::RuntimeError("'x1' is not a valid integer value"); },
       "'x1' is not a valid integer value"},
      {"big range", [] { throw BigRangeError("Переполнение"); }, "Переполнение"},
      {"big division", [] { throw BigDivisionByZero(); }, "Деление на ноль"},
      {"other", [] { throw std::out_of_range("vector"); }, "vector"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.kind);
    clear_messages();
    // Stays false only if the exception leaves the handler at raise(); a handler that went on
    // after the error would set it.
    bool after = false;
    ui::run_handler([&] {
      c.raise();
      after = true;
    });
    EXPECT_FALSE(after);
    EXPECT_EQ(messages(), (std::vector<Message>{{"", c.shown}}));
  }
}

TEST_F(Application, AHandlerWithoutErrorShowsNothing) {
  int runs = 0;
  ui::run_handler([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(messages().empty());
}

TEST_F(Application, ConnectedHandlersRunThroughTheWrapper) {
  QPushButton button;
  int clicks = 0;
  ui::connect(&button, &QPushButton::clicked, &button, [&] {
    ++clicks;
    throw rtl::RuntimeError("Disk full", 101);
  });
  // Two clicks show that an error caught in the first one leaves the connection working for the
  // second.
  button.click();
  button.click();
  EXPECT_EQ(clicks, 2);
  EXPECT_EQ(messages(), (std::vector<Message>{{"", "Disk full"}, {"", "Disk full"}}));
}

// The real box: modal, the caption and the text as given, only an OK button, closed by its OK.
TEST_F(Application, TheRealMessageBoxIsModalWithOnlyOk) {
  ui::set_message_box({});
  QString caption, text;
  QStringList buttons;
  bool modal = false;
  // Queued before message_box blocks, this runs inside the box's own event loop, the only time the
  // box can be looked at.
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) {
      ADD_FAILURE() << "no modal message box";
      for (QWidget* w : QApplication::topLevelWidgets()) {
        // Closes a box that is there but not modal, so that message_box returns and the test fails
        // instead of hanging.
        if (auto* b = qobject_cast<QMessageBox*>(w)) b->done(0);
      }
      return;
    }
    modal = box->isModal();
    caption = box->windowTitle();
    text = box->text();
    for (QAbstractButton* b : box->buttons()) buttons << b->text();
    // The click comes last, since it ends the box's loop and lets message_box return.
    box->button(QMessageBox::Ok)->click();
  });
  ui::message_box("ошибка", "слишком короткий пароль");
  EXPECT_TRUE(modal);
  EXPECT_EQ(caption.toStdString(), "ошибка");
  EXPECT_EQ(text.toStdString(), "слишком короткий пароль");
  EXPECT_EQ(buttons, QStringList{"OK"});
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

}  // namespace
