// The periodic challenge: its ticks, the question cycle, the function challenge, the replies, the
// failures in their order, "Cancel" and "Помощь".
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <cmath>
#include <filesystem>
#include <limits>

#include "acsdesk/windows/auth.h"
#include "acsdesk/windows/ip_system_window.h"
#include "acsdesk/windows/password.h"
#include "acsdesk/windows/password_change.h"
#include "acsdesk/core/stats.h"
#include "acsdesk/windows/user_window.h"
#include "common/ctl_codes.h"
#include "platform/rtl/date_time.h"
#include "tests/gui/user/user_fixture.h"
#include "ui_auth.h"
#include "ui_password.h"

namespace {

namespace fs = std::filesystem;
using gui_testing::Message;
using user_testing::auth_fail_line;
using user_testing::login_line;
using user_testing::logout_line;
using user_testing::UserTest;

// The notice shown when a session ends. When the event log cannot be written it stands second,
// between the errors for the "auth_fail" and the "logout" lines.
const Message kLoggedOut{"", "Вы вышли из системы"};
// Indexed by the question numbers an account holds, here 0 to 3. The tests that log in ivanov()
// unchanged expect 0, 1 and 2 in turn, answered "one", "two" and "three".
const char* const kQuestions[] = {"Девичья фамилия матери", "Кличка первого питомца",
                                  "Город, где вы родились", "Любимая книга"};

// The readers below look at the one global dialog and the globals, so what they return belongs to
// the current moment: call them after the tick or reply under test.
class Challenge : public UserTest {
 protected:
  static std::string label() { return OKBottomDlg1->ui->Label1->text().toStdString(); }
  static std::string reply_field() { return OKBottomDlg1->ui->Edit1->text().toStdString(); }
  // isHidden() reads the button's own flag. isVisible() would also be false whenever the dialog is
  // closed, and a button left shown for the next challenge would go unnoticed.
  static bool help_shown() { return !OKBottomDlg1->ui->Button1->isHidden(); }
  // Both halves are needed: a challenge is pending when its dialog is open and no reply has been
  // taken yet.
  static bool posed() { return OKBottomDlg1->isVisible() && !globals::answered; }
  // Reads the account in the list, not the session's copy, and takes the first one, so the account
  // under test has to stand at index 0.
  static int fail_count() { return globals::user_list.at(0).auth_fail_count; }

  // The session ended by a failed challenge: one "auth_fail" line before the "logout" line, the
  // notice, the locked state, the challenge stopped and its dialog closed.
  void expect_failed_session(int count) {
    // The whole log is compared, so a second "auth_fail" line or a "logout" line written first
    // fails here too.
    EXPECT_EQ(events(), (std::vector<std::string>{login_line("ivanov"), auth_fail_line("ivanov"),
                                                  logout_line("ivanov")}));
    // Also a comparison of the whole list. A test that has pressed help must clear the messages
    // first or check them itself.
    EXPECT_EQ(messages(), std::vector<Message>{kLoggedOut});
    EXPECT_EQ(fail_count(), count);
    EXPECT_FALSE(globals::session_active);
    EXPECT_FALSE(OKBottomDlg1->isVisible());
    EXPECT_FALSE(OKBottomDlg1->Timer1->isActive());
    EXPECT_FALSE(help_shown());
    // Text typed into a failed challenge must not be waiting in the field when the next one opens.
    EXPECT_TRUE(reply_field().empty());
    EXPECT_TRUE(Form1->isVisible());
    EXPECT_FALSE(Form3->isVisible());
  }
  // Call it between challenges, after a right reply: it wants the dialog closed and no message
  // shown since the last clearing.
  void expect_session_goes_on() {
    EXPECT_EQ(events(), std::vector<std::string>{login_line("ivanov")});
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(globals::session_active);
    EXPECT_TRUE(OKBottomDlg1->Timer1->isActive());
    EXPECT_FALSE(OKBottomDlg1->isVisible());
  }
};

// ---- the dialog and the timer ----

TEST_F(Challenge, TheDialogHasNoTitleBarStaysOnTopAndOpensCentred) {
  login({ivanov()}, 0);
  EXPECT_TRUE(OKBottomDlg1->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_TRUE(OKBottomDlg1->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(OKBottomDlg1->size(), QSize(323, 136));
  EXPECT_EQ(OKBottomDlg1->Timer1->interval(), 70000);
  // The timer has to repeat, because the tick that follows an unanswered challenge is what fails
  // it.
  EXPECT_FALSE(OKBottomDlg1->Timer1->isSingleShot());
  tick();
  ASSERT_TRUE(OKBottomDlg1->isVisible());
  const QPoint centre = QGuiApplication::primaryScreen()->availableGeometry().center();
  // QRect::center() rounds to whole pixels, so the two centres may differ slightly on both axes
  // even when the dialog is placed correctly.
  EXPECT_LE((OKBottomDlg1->frameGeometry().center() - centre).manhattanLength(), 2);
  // Positions are mapped to the dialog, so they do not depend on which parent a widget sits in.
  const auto at = [](QWidget* w) { return w->mapTo(OKBottomDlg1, QPoint(0, 0)); };
  EXPECT_EQ(at(OKBottomDlg1->ui->Label1), QPoint(72, 24));
  EXPECT_EQ(at(OKBottomDlg1->ui->Edit1), QPoint(64, 48));
  EXPECT_EQ(OKBottomDlg1->ui->Edit1->width(), 121);
  EXPECT_EQ(at(OKBottomDlg1->ui->Button1), QPoint(216, 48));
}

TEST_F(Challenge, TheLoginPosesNothingAndTheTimerStopsWithTheSession) {
  login({ivanov()}, 0);
  EXPECT_FALSE(OKBottomDlg1->isVisible());
  // The login neither seeds nor draws; the generator is first touched by a tick.
  EXPECT_TRUE(draws.events.empty());
  OKBottomDlg1->stop();
  EXPECT_FALSE(OKBottomDlg1->Timer1->isActive());
}

// Every text the label can show is shown whole, inside the frame and above the reply field: the
// default question that fits keeps the label's place, longer ones wrap.
TEST_F(Challenge, TheLabelShowsItsWholeText) {
  const std::string long_question = "Кличка вашего первого домашнего животного?";
  login({ivanov()}, 0);
  // The texts are replaced after the login and still appear, since a tick looks them up when it
  // poses the question.
  globals::question_texts[1] = long_question;
  globals::question_texts[2] = "Как называлась улица, на которой стояла ваша первая школа в детстве?";
  // The first draw of a tick, r out of 5, is compared with the position in the cycle. 4 matches
  // none of the positions 0, 1 and 2, so three questions come; at the fourth tick the position is
  // 0 again, r = 0 matches it, and a second draw gives N.
  draws.values = {4, 4, 4, 0, 37};  // three questions, then N = 37 in the place of question 0
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    tick();
    QLabel* l = OKBottomDlg1->ui->Label1;
    EXPECT_EQ(label(), i == 0   ? kQuestions[0]
                       : i == 1 ? long_question
                       : i == 2 ? globals::question_texts[2]
                                : std::string("Введите значение функции от числа 37"));
    const QRect frame = OKBottomDlg1->ui->Bevel1->contentsRect();
    // geometry() is relative to the label's parent and contentsRect() to the bevel itself, so this
    // check relies on both having the same origin.
    EXPECT_TRUE(frame.contains(l->geometry())) << "outside the frame";
    EXPECT_LT(l->geometry().bottom(), OKBottomDlg1->ui->Edit1->geometry().top());
    // A wrapped label needs the height its text takes at the present width; an unwrapped one needs
    // a single line.
    const int needed = l->wordWrap() ? l->heightForWidth(l->width()) : QFontMetrics(l->font()).height();
    const int width_needed = QFontMetrics(l->font()).horizontalAdvance(l->text());
    // Four pixels of slack for font metrics; a whole lost line would exceed it.
    EXPECT_LE(needed, l->height() + 4) << "lines cut off";
    // Without wrapping the height says nothing about a text cut at the right, so the width is
    // checked as well.
    if (!l->wordWrap()) {
      EXPECT_LE(width_needed, l->width());
      EXPECT_EQ(l->mapTo(OKBottomDlg1, QPoint(0, 0)), QPoint(72, 24));
    }
    // The replies must be right, as a wrong one would end the session before the later labels are
    // seen. -49 is 37 / sin 4 rounded down.
    answer(i == 3 ? "-49" : i == 0 ? "one" : i == 1 ? "two" : "three");
  }
  expect_session_goes_on();
}

// ---- the question cycle ----

TEST_F(Challenge, QuestionsComeInTheOrderOfTheAccountsQuestionsEachTickReseeded) {
  user u = ivanov();
  // These are question numbers, while answers go by position: kQuestions[3] stands first here and
  // is still answered "one".
  u.questions = {3, 0, 2};
  login({u}, 0);
  const std::vector<std::string> expected_labels = {kQuestions[3], kQuestions[0], kQuestions[2],
                                                    kQuestions[3], kQuestions[0]};
  const char* const replies[] = {"one", "two", "three", "one", "two"};
  // Five ticks for three questions, so the position is seen to wrap: the fourth tick asks question
  // 3 again.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    tick();
    EXPECT_TRUE(posed());
    EXPECT_EQ(label(), expected_labels[static_cast<std::size_t>(i)]);
    EXPECT_FALSE(help_shown());
    answer(replies[i]);
    EXPECT_FALSE(OKBottomDlg1->isVisible());
    EXPECT_TRUE(globals::answered);
    EXPECT_TRUE(reply_field().empty());
  }
  // Seeded from the clock at every tick, before its one draw.
  std::vector<std::string> per_tick;
  for (int i = 0; i < 5; ++i) {
    per_tick.push_back("seed");
    per_tick.push_back("draw 5");
  }
  // One draw per tick shows that no N was drawn. With no scripted values, r matched no position in
  // these five ticks.
  EXPECT_EQ(draws.events, per_tick);
  expect_session_goes_on();
}

TEST_F(Challenge, AnAnsweredChallengeLeavesTheNextOneToTheNextTick) {
  login({ivanov()}, 0);
  tick();
  answer("one");
  // Checked before the next tick, to show that the reply itself does not open question 1.
  expect_session_goes_on();
  tick();
  EXPECT_TRUE(posed());
  EXPECT_EQ(label(), kQuestions[1]);
}

TEST_F(Challenge, AFunctionChallengeTakesThePlaceOfItsCyclesQuestion) {
  login({ivanov()}, 0);
  draws.values = {4, 1, 37};  // tick 1: the question; tick 2: r equals position 1, N = 37
  tick();
  EXPECT_EQ(label(), kQuestions[0]);
  answer("one");
  tick();
  EXPECT_EQ(label(), "Введите значение функции от числа 37");
  EXPECT_TRUE(help_shown());
  EXPECT_TRUE(globals::function_mode);
  // 37 / sin 4 is about -48.89, and rounding down gives -49.
  EXPECT_EQ(globals::expected_value, -49.0L);
  // A question costs one draw; a function challenge costs a second one, out of 100, for N.
  EXPECT_EQ(draws.events, (std::vector<std::string>{"seed", "draw 5", "seed", "draw 5", "draw 100"}));
  answer("-49");
  EXPECT_FALSE(OKBottomDlg1->isVisible());
  EXPECT_FALSE(help_shown());
  EXPECT_FALSE(globals::function_mode);
  // Question 1 is not asked in this cycle: the next tick asks question 2, then 0.
  tick();
  EXPECT_EQ(label(), kQuestions[2]);
  EXPECT_FALSE(help_shown());
  answer("three");
  tick();
  EXPECT_EQ(label(), kQuestions[0]);
  answer("one");
  expect_session_goes_on();
}

TEST_F(Challenge, AQuestionNumberThatNamesNoLineShowsAnEmptyLabelAndExpectsTheStoredAnswer) {
  user u = ivanov();
  // One past the last question, one below the first, and the largest number the field can hold. An
  // unchecked lookup would read outside the texts.
  u.questions = {4, -1, std::numeric_limits<std::int32_t>::max()};  // four questions: 0 to 3
  login({u}, 0);
  // The replies are still matched by position, so an empty label does not excuse the user from the
  // stored answer.
  for (const char* reply : {"one", "two", "three"}) {
    SCOPED_TRACE(reply);
    tick();
    EXPECT_TRUE(posed());
    EXPECT_EQ(label(), "");
    answer(reply);
  }
  expect_session_goes_on();
}

// ---- replies to a question ----

struct ReplyCase {
  // Becomes part of the generated test's name, so it has to be unique in its list and made of
  // letters, digits and underscores.
  const char* name;
  std::string stored;  // the answer as the account holds it
  std::string reply;
  bool passes;
};

class QuestionReply : public Challenge, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(QuestionReply, ComparesExactly) {
  const ReplyCase& c = GetParam();
  user u = ivanov();
  // The third answer is the one varied, so the first two questions must be passed with the usual
  // replies before it is reached.
  u.answers[2] = c.stored;
  login({u}, 0);
  tick();
  answer("one");
  tick();
  answer("two");
  tick();
  EXPECT_EQ(label(), kQuestions[2]);
  answer(c.reply);
  if (c.passes) {
    expect_session_goes_on();
  } else {
    expect_failed_session(1);
  }
}

// Nothing is trimmed or folded: a blank at either end or another letter case fails, in Cyrillic as
// in Latin. An empty reply passes only where the stored answer is empty too.
INSTANTIATE_TEST_SUITE_P(Replies, QuestionReply,
                         ::testing::Values(ReplyCase{"right", stored_form("three"), "three", true},
                                           ReplyCase{"letter_case", stored_form("three"), "Three", false},
                                           ReplyCase{"blank_before", stored_form("three"), " three", false},
                                           ReplyCase{"blank_after", stored_form("three"), "three ", false},
                                           ReplyCase{"empty_answer_empty_reply", stored_form(""), "", true},
                                           ReplyCase{"empty_answer_a_blank", stored_form(""), " ", false},
                                           ReplyCase{"empty_reply", stored_form("three"), "", false},
                                           ReplyCase{"cyrillic", stored_form("Москва"), "Москва", true},
                                           ReplyCase{"cyrillic_case", stored_form("Москва"), "москва", false},
                                           // A file that holds clear answers.
                                           ReplyCase{"clear_answer", "three", "three", true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- the function challenge ----

TEST(FunctionValue, IsTheGreatestWholeNumberNotAboveTheQuotient) {
  const long double s = std::sin(function_constant);
  // The constant's conditions: a sine far from zero, and 99 divided by it within 32 bits.
  EXPECT_GT(std::fabs(s), 0.5L);
  // 99 is the largest N, being drawn out of 100, so this bound lets the result fit the 32-bit
  // return value for the whole range.
  EXPECT_LT(std::fabs(99.0L / s), 2147483647.0L);
  struct Case {
    int n;
    std::int32_t value;
  };
  // The sine of 4 is negative: rounding down and cutting short differ for every N but 0
  // (37 / sin 4 = -48.89, cut short -48).
  for (const Case c : {Case{0, 0}, Case{1, -2}, Case{37, -49}, Case{50, -67}, Case{99, -131}}) {
    SCOPED_TRACE(c.n);
    // For example 50 / sin 4 is about -66.07 and gives -67; 99 / sin 4 is about -130.81 and gives
    // -131.
    EXPECT_EQ(function_value(c.n), c.value);
    // For 0 both ways of rounding give 0, so there is no difference to check.
    if (c.n != 0) {
      EXPECT_NE(function_value(c.n), static_cast<std::int32_t>(c.n / s)) << "not cut short";
    }
  }
}

struct NumberCase {
  const char* name;
  char decimal_separator;
  std::string reply;
  bool passes;
};

class FunctionReply : public Challenge, public ::testing::WithParamInterface<NumberCase> {};

TEST_P(FunctionReply, IsReadAsARealNumberWithTheRegionalSeparator) {
  const NumberCase& c = GetParam();
  // The setting is global, so each case sets its own separator, before the reply is read.
  rtl::format_settings().decimal_separator = c.decimal_separator;
  login({ivanov()}, 0);
  draws.values = {0, 37};  // the first tick: r equals position 0, N = 37; expected -49
  tick();
  // If a question were posed instead, the replies meant to fail would fail as wrong text and prove
  // nothing about numbers.
  ASSERT_TRUE(globals::function_mode);
  answer(c.reply);
  if (c.passes) {
    expect_session_goes_on();
    EXPECT_FALSE(help_shown());
  } else {
    expect_failed_session(1);
  }
  // The mode is cleared after a right and a wrong reply alike.
  EXPECT_FALSE(globals::function_mode);
}

// The value counts, not the spelling: "-4,9E1" is -49. The unrounded "-48,89" fails because the
// expected number is already rounded. Text that is no number, an empty reply and the wrong
// separator count as wrong replies, with no conversion error shown beside the notice.
INSTANTIATE_TEST_SUITE_P(
    Replies, FunctionReply,
    ::testing::Values(NumberCase{"whole", ',', "-49", true},
                      NumberCase{"decimal_comma_zero_fraction", ',', "-49,0", true},
                      NumberCase{"decimal_comma_more_zeros", ',', "-49,000", true},
                      NumberCase{"exponent", ',', "-4,9E1", true},
                      NumberCase{"value_plus_one", ',', "-48", false},
                      NumberCase{"value_minus_one", ',', "-50", false},
                      NumberCase{"the_quotient_itself", ',', "-48,89", false},
                      NumberCase{"point_where_the_region_has_a_comma", ',', "-49.0", false},
                      NumberCase{"point_where_the_region_has_a_point", '.', "-49.0", true},
                      NumberCase{"letters", ',', "abc", false}, NumberCase{"empty", ',', "", false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Challenge, HelpShowsTheExpectedNumberAndKeepsTheChallengeOpen) {
  login({ivanov()}, 0);
  // r = 0 matches the first position and N = 99, whose value is -131.
  draws.values = {0, 99};
  tick();
  press_help();
  EXPECT_EQ(messages(), (std::vector<Message>{{"", "-131"}}));
  EXPECT_TRUE(posed());
  EXPECT_TRUE(globals::function_mode);
  EXPECT_TRUE(help_shown());
  // expect_session_goes_on() wants an empty message list, and the help has just added to it.
  clear_messages();
  answer("-131");
  expect_session_goes_on();
  EXPECT_FALSE(help_shown());
}

// ---- failures ----

TEST_F(Challenge, AChallengeOpenAtTheNextTickFailsAndPosesNothing) {
  login({ivanov()}, 0);
  tick();
  ASSERT_TRUE(posed());
  // Unsent text does not count as a reply; expect_failed_session() then finds the field emptied.
  OKBottomDlg1->ui->Edit1->setText("half typed");
  tick();
  expect_failed_session(1);
  EXPECT_TRUE(globals::answered);
  // That tick drew nothing.
  EXPECT_EQ(draws.events, (std::vector<std::string>{"seed", "draw 5"}));
}

TEST_F(Challenge, AnOpenFunctionChallengeFailsAtTheNextTickAndHidesHelp) {
  login({ivanov()}, 0);
  // r = 0 makes the first challenge a function challenge with N = 5; the number itself is not
  // used.
  draws.values = {0, 5};
  tick();
  ASSERT_TRUE(help_shown());
  tick();
  expect_failed_session(1);
}

// What stands when the session's end asks its notice: the drive is locked and the held files are
// released before the failure is counted and its line written.
struct AtNotice {
  // -1 is no possible count, so a notice that did not come cannot be mistaken for one that found
  // no failures.
  int count = -1;
  bool locked = false;
  std::vector<std::string> events;
};

// The parameter picks the way to fail: 0 "Cancel", 1 a wrong reply, 2 a tick with the challenge
// still open. All three must give the same order.
class FailureOrder : public Challenge, public ::testing::WithParamInterface<int> {};

TEST_P(FailureOrder, LocksTheDriveThenCountsAndLogsBeforeTheNotice) {
  login({ivanov()}, 0);
  tick();
  OKBottomDlg1->ui->Edit1->setText("typed");
  AtNotice seen;
  // Runs while the message is being shown, so it catches the state halfway through the session's
  // end. It holds references to the test's locals, which outlive the notice.
  on_message([&](const Message&) {
    seen.count = fail_count();
    const auto& calls = driver.calls;
    // The record must hold just these two calls, in this order. Testing the size first keeps the
    // indexing within range.
    seen.locked =
        calls.size() == 2 && calls[0].code == acs::GUARD_CLEAR_PATHS && calls[1].code == acs::GUARD_LOCK_ALL;
    seen.events = events();
  });
  if (GetParam() == 0) press_cancel();
  if (GetParam() == 1) answer("wrong");
  if (GetParam() == 2) tick();
  EXPECT_EQ(seen.count, 1);
  EXPECT_TRUE(seen.locked);
  // No "logout" line yet: it is written after the notice, and expect_failed_session() below finds
  // it.
  EXPECT_EQ(seen.events, (std::vector<std::string>{login_line("ivanov"), auth_fail_line("ivanov")}));
  expect_failed_session(1);
}

INSTANTIATE_TEST_SUITE_P(Ways, FailureOrder, ::testing::Values(0, 1, 2), [](const auto& param_info) {
  return std::string(param_info.param == 0 ? "cancel" : param_info.param == 1 ? "wrong_reply" : "open_at_the_tick");
});

TEST_F(Challenge, HelpIsHiddenAgainAfterCancel) {
  login({ivanov()}, 0);
  draws.values = {0, 12};
  tick();
  press_help();
  press_cancel();
  EXPECT_FALSE(help_shown());
  // The help's number comes before the notice, so expect_failed_session(), which wants the notice
  // alone, is not used here. For 12 the number is -16, from about -15.86.
  EXPECT_EQ(messages(), (std::vector<Message>{{"", std::to_string(function_value(12))}, kLoggedOut}));
  EXPECT_EQ(fail_count(), 1);
}

TEST_F(Challenge, EscIsCancelAndTheWindowSystemsCloseIsIgnored) {
  login({ivanov()}, 0);
  tick();
  gui_testing::close_by_title_bar(OKBottomDlg1);
  EXPECT_TRUE(posed());
  // The refused close is no failure: neither "auth_fail" nor "logout" has been written.
  EXPECT_EQ(events(), std::vector<std::string>{login_line("ivanov")});
  // The key goes to the reply field, where the user types, so it has to take effect from there and
  // not just from the dialog itself.
  QTest::keyClick(OKBottomDlg1->ui->Edit1, Qt::Key_Escape);
  expect_failed_session(1);
}

struct LostLineCase {
  const char* name;
  int how;             // 0 a tick with the challenge open, 1 a wrong reply, 2 "Cancel"
  int log;             // 0 the event log missing, 1 its disk full
  const char* shown;   // the error of each line that cannot be written
};

class WithoutTheEventLog : public Challenge, public ::testing::WithParamInterface<LostLineCase> {};

// A failure whose lines cannot be written still ends the session's guard: the drive is locked,
// the held files released, the challenge stopped and its dialog closed, the folders hidden; each
// line's error is shown after the lock, never in its place. Only session_active stays set, as a
// logout line that could not be written leaves it.
TEST_P(WithoutTheEventLog, TheFailureLocksTheDriveAndShowsTheLostLinesAfterIt) {
  const LostLineCase& c = GetParam();
  login({ivanov()}, 0);
  tick();
  const fs::path log = work() / "stats" / "stats.log";
  // Removed after the login, because a session does not start when its "login" line cannot be
  // written.
  fs::remove(log);
  // On Linux a write to /dev/full fails with "no space left on device", which gives a full disk
  // without filling one.
  if (c.log == 1) fs::create_symlink("/dev/full", log);
  std::vector<win32::DWORD> codes_at_first_message;
  on_message([&](const Message&) {
    // Three messages come. Once the codes are noted, the later two must not add them again.
    if (!codes_at_first_message.empty()) return;
    for (const auto& call : driver.calls) codes_at_first_message.push_back(call.code);
  });
  if (c.how == 0) tick();
  if (c.how == 1) answer("wrong");
  if (c.how == 2) press_cancel();
  // In order: the error of the "auth_fail" line, the notice, the error of the "logout" line. The
  // first error does not stop the steps after it.
  EXPECT_EQ(messages(), (std::vector<Message>{{"", c.shown}, kLoggedOut, {"", c.shown}}));
  EXPECT_EQ(codes_at_first_message, (std::vector<win32::DWORD>{acs::GUARD_CLEAR_PATHS, acs::GUARD_LOCK_ALL}));
  // The failure counts even though its line was lost, so a missing log does not spare the account.
  EXPECT_EQ(fail_count(), 1);
  EXPECT_TRUE(globals::answered);
  EXPECT_FALSE(OKBottomDlg1->Timer1->isActive());
  EXPECT_FALSE(OKBottomDlg1->isVisible());
  EXPECT_FALSE(Form3->isVisible());
  EXPECT_TRUE(Form1->isVisible());
  EXPECT_TRUE(globals::session_active);
}

// Each way to fail is run against both states of the log, as the error differs: a missing file is
// "File not found", a full disk "Disk full".
INSTANTIATE_TEST_SUITE_P(Failures, WithoutTheEventLog,
                         ::testing::Values(LostLineCase{"open_at_the_tick", 0, 0, "File not found"},
                                           LostLineCase{"wrong_reply", 1, 0, "File not found"},
                                           LostLineCase{"cancel", 2, 0, "File not found"},
                                           LostLineCase{"open_at_the_tick_disk_full", 0, 1, "Disk full"},
                                           LostLineCase{"wrong_reply_disk_full", 1, 1, "Disk full"},
                                           LostLineCase{"cancel_disk_full", 2, 1, "Disk full"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Challenge, AFailureWithTheAccountGoneFromTheListIsTheListIndexError) {
  login({ivanov()}, 0);
  tick();
  // The list holds one account, so index 2 names none, and the error text carries that index.
  globals::current_user = 2;
  answer("wrong");
  // The drive is locked all the same; the line that names no account is the error, twice.
  EXPECT_EQ(messages(), (std::vector<Message>{{"", "List index out of bounds (2)"},
                                              kLoggedOut,
                                              {"", "List index out of bounds (2)"}}));
  // An assertion that stops the test, because the next line reads the second call.
  ASSERT_EQ(driver.calls.size(), 2u);
  EXPECT_EQ(driver.calls[1].code, acs::GUARD_LOCK_ALL);
  // As with a lost log, the "logout" line failed, so the session is not marked as ended.
  EXPECT_TRUE(globals::session_active);
}

// ---- across sessions ----

TEST_F(Challenge, ThreeFailedSessionsSendTheAccountToReRegistration) {
  login({ivanov()}, 0);
  // Logs in through the password dialog, to the accounts already in memory, so the failure count
  // carries over from one session to the next.
  const auto login_by_dialog = [] {
    Form1->N4Click();
    PasswordDlg->FormActivate();
    PasswordDlg->ui->Edit1->setText("ivanov");
    PasswordDlg->ui->Password->setText("pass");
    PasswordDlg->ui->OKBtn->click();
  };
  for (int failure = 1; failure <= 3; ++failure) {
    SCOPED_TRACE(failure);
    // The first pass uses the session opened by login() above.
    if (failure > 1) login_by_dialog();
    ASSERT_TRUE(globals::session_active);
    // Every session starts its questions from the first.
    tick();
    // A failed session leaves no position behind: the new one begins with question 0.
    EXPECT_EQ(label(), kQuestions[0]);
    answer("wrong");
    EXPECT_FALSE(globals::session_active);
    EXPECT_EQ(fail_count(), failure);
  }
  // Drops the three notices, so that the refusal is the only message left to compare.
  clear_messages();
  // The same name and password were accepted in the loop, so the refusal comes from the count, now
  // 3.
  login_by_dialog();
  EXPECT_EQ(messages(), (std::vector<Message>{{"", "необходима перерегистрация"}}));
  EXPECT_FALSE(globals::session_active);
  EXPECT_TRUE(OKRightDlg->isVisible());
}

}  // namespace
