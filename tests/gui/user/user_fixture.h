// What the tests of the user's session share: a scripted random source, the unit's state put
// back between tests, a user account logged in as the login dialog leaves it, the event lines
// without their time, ticks of the challenge timer and waiting for the watchers' reports.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "acsdesk/core/file_routines.h"
#include "platform/rtl/random.h"
#include "tests/gui/support/gui_test.h"

namespace user_testing {

// Draws as the test scripts them; with none scripted, the highest value of the range (which never
// equals a question position, so no function challenge is posed).
class ScriptedDraws : public rtl::RandomSource {
 public:
  void seed(std::uint64_t) override { events.push_back("seed"); }
  int next(int range) override {
    events.push_back("draw " + std::to_string(range));
    if (values.empty()) return range - 1;
    const int v = values.front();
    values.pop_front();
    return v;
  }
  std::deque<int> values;
  std::vector<std::string> events;  // "seed" and "draw N" in the order they happened
};

class UserTest : public gui_testing::GuiTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The account "ivanov" (password "pass", home folder ivanov, answers "one", "two", "three").
  user ivanov() const;

  // The data files, the accounts in users.lst and in user_list, the scripted draws in place of
  // the random generator, the program started, and the
  // account at `index` logged in: current_user, the session's copy, begin_session. The driver's
  // and the messages' records start empty after it.
  void login(const std::vector<user>& users, int index);

  // The challenge timer's tick, through its signal (the handler runs as the timer would run it).
  static void tick();
  // Types the reply into the challenge's field and presses a button of the dialog.
  static void answer(const std::string& reply);
  static void press_cancel();
  static void press_help();

  // The event log's lines without their date-time (" Пользователь ivanov вошел в систему").
  std::vector<std::string> events() const;

  // Waits, while the user-interface thread handles its events, until `done` holds (at most 60 s).
  static bool wait_until(const std::function<bool()>& done);

  ScriptedDraws draws;
};

// The event texts of the log, as events() gives them.
std::string login_line(const std::string& name);
std::string logout_line(const std::string& name);
std::string write_line(const std::string& name);
std::string fail_line(const std::string& name);
std::string auth_fail_line(const std::string& name);

}  // namespace user_testing
