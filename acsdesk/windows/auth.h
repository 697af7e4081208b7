// The challenge dialog (TOKBottomDlg1): during a user session it asks, every 70 seconds, one of the
// user's questions or the value of a function of a random number. A wrong answer, a cancelled
// challenge or one still open at the next tick ends the session, logs "auth_fail" and counts a
// failure of the account.
#pragma once

#include <QDialog>

#include <cstdint>
#include <functional>
#include <string>

#include "acsdesk/core/file_routines.h"
#include "acsdesk/windows/session_state.h"

class QTimer;

namespace Ui {
class TOKBottomDlg1;
}

class TOKBottomDlg1 : public QDialog {
  Q_OBJECT

 public:
  // session_end is how a failed challenge ends the session (the program gives the session core's
  // end_session); the dialog knows no other window.
  explicit TOKBottomDlg1(SessionEnd session_end, QWidget* parent = nullptr);
  ~TOKBottomDlg1() override;

  // Takes the session's record and starts the 70-second timer (first challenge 70 seconds later);
  // the questions start again from the first, nothing is posed.
  void auth_init(const user& record);
  // Switches the timer off.
  void stop();

  // A tick: fails the challenge still open, or poses the next one (shown, centred, in front).
  void Timer1Timer();
  // "OK": checks the reply against the challenge posed.
  void OKBtnClick();
  // "Cancel" (also Esc): the challenge fails, after the session has ended.
  void CancelBtnClick();
  // "Помощь" (during a function challenge only): shows the number expected.
  void Button1Click();

  Ui::TOKBottomDlg1* ui;
  // Interval 70000 milliseconds, off at creation.
  QTimer* Timer1;

 private:
  // A challenge failed: the session's end, which locks the drive, stops the timer and closes this
  // dialog; once the drive is locked, one more failure of the account and its "auth_fail" line. A
  // line that cannot be written (a full disk) is shown after the lock and ends nothing early.
  void failure();

  SessionEnd session_end_;

 protected:
  // Centred on the screen each time it is shown.
  void showEvent(QShowEvent* event) override;
  // The dialog has no title bar; a close from the window system (Alt+F4) is ignored.
  void closeEvent(QCloseEvent* event) override;
  // Esc is "Cancel".
  void reject() override;
};

extern TOKBottomDlg1* OKBottomDlg1;

// The time between two challenges, in milliseconds; fixed in the system. Only a build tree made
// for the end-to-end test (the CMake option ACS_TEST_CHALLENGE_INTERVAL_MS) shortens it, at compile
// time; nothing at run time can change it.
#ifdef ACS_TEST_CHALLENGE_INTERVAL_MS
constexpr int challenge_interval = ACS_TEST_CHALLENGE_INTERVAL_MS;
static_assert(challenge_interval > 0, "the challenge interval is a positive number of milliseconds");
#else
constexpr int challenge_interval = 70000;
#endif

namespace globals {

// The challenge's copy of the session's account, taken by auth_init.
extern user challenge_user;
// The position (0 to 2) of the question of the next tick.
extern std::int32_t question_index;
// The stored answer the current question expects.
extern std::string expected_answer;
// The number the current function challenge expects; always a whole number.
extern long double expected_value;
// No challenge is waiting for its answer.
extern bool answered;
// The current challenge is a function challenge.
extern bool function_mode;

}  // namespace globals

// The function challenge's constant, in radians: 4. Its sine (about -0.757) is far from zero, so
// 99 divided by it (about -130.8) stays well within the signed 32-bit range; being negative, it
// makes the expected number the one below the quotient (-49 for 37), not the quotient cut short.
extern const long double function_constant;

// The number a function challenge on N expects: the greatest whole number not above
// N / sin(function_constant), in extended precision, as a signed 32-bit integer.
std::int32_t function_value(int n);
