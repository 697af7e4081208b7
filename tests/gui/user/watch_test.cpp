// The user window's two watchers: the flags and the "write" and "fail" lines they lead to, and the
// real change notification of the home folder behind them.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <QApplication>
#include <QMetaObject>
#include <QSignalSpy>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "acsdesk/windows/ip_system_window.h"
#include "acsdesk/windows/password.h"
#include "acsdesk/windows/program.h"
#include "acsdesk/core/stats.h"
#include "acsdesk/windows/user_window.h"
#include "platform/rtl/date_time.h"
#include "tests/gui/user/user_fixture.h"

namespace {

namespace fs = std::filesystem;
using gui_testing::Message;
using user_testing::fail_line;
using user_testing::login_line;
using user_testing::UserTest;
using user_testing::write_line;

rtl::TDateTime at(int y, int mo, int d, int h, int mi, int s) {
  return rtl::encode_date_time(y, mo, d, h, mi, s);
}

class Watchers : public UserTest {
 protected:
  // A report as the watcher raises it, handled through the window's handler.
  static void write_report() { QMetaObject::invokeMethod(Form3->ShellChangeNotifier1, "Change"); }
  static void attr_report() { QMetaObject::invokeMethod(Form3->ShellChangeNotifier2, "Change"); }

  // The lines after the login line.
  std::vector<std::string> lines_after_login() const {
    std::vector<std::string> all = events();
    if (!all.empty() && all.front() == login_line("ivanov")) all.erase(all.begin());
    return all;
  }
};

// ---- the flags ----

struct Report {
  char kind;   // 'w' write, 'a' attribute
  int second;  // of 10 April 2026, 12:00:xx
};

struct FlagsCase {
  const char* name;
  bool in_session;
  std::vector<Report> reports;
  std::vector<std::string> lines;  // "write" and "fail"
};

class Flags : public Watchers, public ::testing::WithParamInterface<FlagsCase> {};

TEST_P(Flags, LogWhatTheRulesSay) {
  const FlagsCase& c = GetParam();
  login({ivanov()}, 0);
  if (!c.in_session) globals::session_active = false;
  for (const Report& r : c.reports) {
    set_now(at(2026, 4, 10, 12, 0, r.second));
    if (r.kind == 'w') {
      write_report();
    } else {
      attr_report();
    }
  }
  std::vector<std::string> expected;
  for (const std::string& kind : c.lines) {
    expected.push_back(kind == "write" ? write_line("ivanov") : fail_line("ivanov"));
  }
  EXPECT_EQ(lines_after_login(), expected);
  EXPECT_TRUE(messages().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Reports, Flags,
    ::testing::Values(
        // The first write of the program run is not logged; each later one is.
        FlagsCase{"first_write_not_logged", true, {{'w', 0}, {'w', 1}, {'w', 1}}, {"write", "write"}},
        // An attribute report right after a write report belongs to that write.
        FlagsCase{"write_then_attribute", true, {{'a', 0}, {'w', 0}, {'w', 5}, {'a', 9}}, {"write"}},
        FlagsCase{"attribute_after_the_one_that_followed_a_write",
                  true,
                  {{'a', 0}, {'w', 0}, {'w', 5}, {'a', 9}, {'a', 9}},
                  {"write", "fail"}},
        // The first attribute report of the run is never logged.
        FlagsCase{"first_attribute_not_logged", true, {{'a', 30}}, {}},
        // The last event line is old: the first report logs "fail", the one 1 s later does not.
        FlagsCase{"two_attributes_one_second_apart", true, {{'a', 0}, {'a', 10}, {'a', 11}}, {"fail"}},
        // 2 s after the last line is too soon, 3 s is not.
        FlagsCase{"at_most_one_fail_within_two_seconds",
                  true,
                  {{'a', 0}, {'a', 10}, {'a', 12}, {'a', 13}},
                  {"fail", "fail"}},
        FlagsCase{"a_write_line_counts_as_the_last_event",
                  true,
                  {{'a', 0}, {'w', 0}, {'w', 20}, {'a', 20}, {'a', 22}, {'a', 23}},
                  {"write", "fail"}},
        // Outside a user session attribute reports log nothing; writes are logged all the same,
        // under the name at current_user.
        FlagsCase{"outside_a_session", false, {{'a', 0}, {'a', 10}, {'w', 11}, {'w', 12}}, {"write"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct AgeCase {
  const char* name;
  rtl::TDateTime last_event, now;
  bool fail;
};

class Age : public Watchers, public ::testing::WithParamInterface<AgeCase> {};

TEST_P(Age, CountsWholeSecondsOfTheMonthUnsigned) {
  const AgeCase& c = GetParam();
  login({ivanov()}, 0);
  globals::attr_seen = true;
  globals::last_event_time = c.last_event;
  set_now(c.now);
  attr_report();
  EXPECT_EQ(lines_after_login(),
            c.fail ? std::vector<std::string>{fail_line("ivanov")} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    SecondOfMonth, Age,
    ::testing::Values(AgeCase{"two_seconds", at(2026, 4, 10, 12, 0, 0), at(2026, 4, 10, 12, 0, 2), false},
                      AgeCase{"three_seconds", at(2026, 4, 10, 12, 0, 0), at(2026, 4, 10, 12, 0, 3), true},
                      // 2 s apart across the month's turn: the difference wraps to a very large number.
                      AgeCase{"month_wrap", at(2026, 3, 31, 23, 59, 59), at(2026, 4, 1, 0, 0, 1), true},
                      // A month ago at nearly the same second of its month reads as 1 s old.
                      AgeCase{"a_month_ago", at(2026, 3, 10, 12, 0, 0), at(2026, 4, 10, 12, 0, 1), false},
                      // No event line yet: the zero date-time, midnight of 30 December 1899, which counts as
                      // old on every day of a month but the 30th and 31st, where it reads as that day's.
                      AgeCase{"no_event_yet", 0.0, at(2026, 4, 10, 12, 0, 0), true},
                      AgeCase{"no_event_yet_on_the_30th", 0.0, at(2026, 4, 30, 0, 0, 1), false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Watchers, LogsTheNameOfTheLastLoggedInAccountAfterTheSession) {
  user admin = gui_testing::account("admin", "pass", "administrator", now());
  login({admin, ivanov()}, 1);
  globals::session_active = false;  // as after the logout; current_user keeps its value
  globals::write_seen = true;
  write_report();
  EXPECT_EQ(lines_after_login(), std::vector<std::string>{write_line("ivanov")});
}

TEST_F(Watchers, AReportBeforeAnyLoginIsTheListIndexError) {
  make_data_files();
  start();
  ASSERT_TRUE(globals::user_list.empty());
  write_report();  // the first: logs nothing, reads no account
  EXPECT_TRUE(messages().empty());
  write_report();
  EXPECT_EQ(messages(), (std::vector<Message>{{"", "List index out of bounds (0)"}}));
  EXPECT_TRUE(events().empty());
  // Outside a session an attribute report reads no account.
  attr_report();
  attr_report();
  EXPECT_EQ(messages().size(), 1u);
}

TEST_F(Watchers, AnAccountNoLongerInTheListIsTheListIndexError) {
  login({ivanov()}, 0);
  globals::write_seen = globals::attr_seen = true;
  globals::current_user = 3;
  set_now(at(2026, 4, 10, 13, 0, 0));
  write_report();
  attr_report();
  EXPECT_EQ(messages(), (std::vector<Message>{{"", "List index out of bounds (3)"},
                                              {"", "List index out of bounds (3)"}}));
  EXPECT_TRUE(lines_after_login().empty());
}

TEST_F(Watchers, AFailedLogLineLeavesTheFlagsAsTheyWere) {
  login({ivanov()}, 0);
  globals::write_seen = globals::attr_seen = true;
  globals::write_pending = false;
  fs::remove(work() / "stats" / "stats.log");
  write_report();
  EXPECT_EQ(messages(), (std::vector<Message>{{"", "File not found"}}));
  EXPECT_FALSE(globals::write_pending);
  // The attribute report is therefore not taken as part of a write, and fails to log too.
  attr_report();
  EXPECT_EQ(messages().size(), 2u);
  EXPECT_EQ(globals::last_event_time, 0.0);
}

// ---- real change notification of the home folder ----

class RealChanges : public Watchers {
 protected:
  void SetUp() override {
    Watchers::SetUp();
    fs::create_directories(drive() / "ivanov" / "sub");
    for (const char* f : {"ivanov/f.txt", "ivanov/g.txt", "ivanov/sub/s.txt", "root.txt"}) {
      std::ofstream(drive() / f) << "text";
    }
  }
  void append(const std::string& rel) { std::ofstream(drive() / rel, std::ios::app) << "more"; }
  void set_attr(const std::string& rel, const char* value) {
    ASSERT_EQ(setxattr((drive() / rel).c_str(), "user.DOSATTRIB", value, std::strlen(value), 0), 0);
  }
  void read(const std::string& rel) {
    std::ifstream in(drive() / rel);
    std::string s;
    in >> s;
  }
};

TEST_F(RealChanges, EachWatcherReportsItsKindInsideTheHomeFolderOnly) {
  login({ivanov()}, 0);
  QSignalSpy writes(Form3->ShellChangeNotifier1, &TShellChangeNotifier::Change);
  QSignalSpy attributes(Form3->ShellChangeNotifier2, &TShellChangeNotifier::Change);
  // Not reports: the home folder's own attributes (events that carry no name), a change in a
  // subfolder, a read, a change outside the home folder.
  set_attr("ivanov", "0x20");
  ASSERT_EQ(chmod((drive() / "ivanov").c_str(), 0750), 0);
  append("ivanov/sub/s.txt");
  set_attr("ivanov/sub/s.txt", "0x1");
  read("ivanov/f.txt");
  append("root.txt");
  // Reports.
  append("ivanov/f.txt");
  set_attr("ivanov/g.txt", "0x1");
  ASSERT_TRUE(wait_until([&] { return writes.count() >= 1 && attributes.count() >= 1; }));
  // A second change of each kind, after which nothing else may have arrived.
  std::filesystem::resize_file(drive() / "ivanov" / "g.txt", 1);
  ASSERT_EQ(chmod((drive() / "ivanov" / "f.txt").c_str(), 0600), 0);
  ASSERT_TRUE(wait_until([&] { return writes.count() >= 2 && attributes.count() >= 2; }));
  EXPECT_EQ(writes.count(), 2);
  EXPECT_EQ(attributes.count(), 2);
  // They went through the handlers: the second write of the run is logged; the first attribute
  // report is not, and the second follows a write or is within 2 s of it.
  EXPECT_TRUE(globals::write_seen);
  EXPECT_TRUE(globals::attr_seen);
}

TEST_F(RealChanges, ARePointTakesEffectForTheReportsThatFollow) {
  make_data_files();
  rtl::set_random_source(&draws);
  write_users({ivanov()});
  start();
  QSignalSpy writes(Form3->ShellChangeNotifier1, &TShellChangeNotifier::Change);
  // Before any session the watchers watch the drive's root.
  append("root.txt");
  ASSERT_TRUE(wait_until([&] { return writes.count() >= 1; }));
  // A change of the root whose report is likely on its way when the watchers are pointed at the
  // home folder: it is dropped, wherever it was.
  append("root.txt");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  load_users();
  globals::current_user = 0;
  globals::session_user = globals::user_list[0];
  begin_session(globals::session_user);
  QApplication::processEvents();
  EXPECT_EQ(writes.count(), 1);
  // The old root's changes are no reports any more, the new one's are.
  append("root.txt");
  append("ivanov/f.txt");
  ASSERT_TRUE(wait_until([&] { return writes.count() >= 2; }));
  EXPECT_EQ(writes.count(), 2);
  // The second report of the run: one "write" line, for the home folder's first change.
  EXPECT_EQ(events(), (std::vector<std::string>{login_line("ivanov"), write_line("ivanov")}));
}

TEST_F(RealChanges, ARootThatCannotBeWatchedReportsNothing) {
  login({ivanov()}, 0);
  QSignalSpy writes(Form3->ShellChangeNotifier1, &TShellChangeNotifier::Change);
  for (const char* root : {"A:\\missing", "A:\\root.txt", "A:\\..\\..", "B:\\"}) {
    SCOPED_TRACE(root);
    Form3->ShellChangeNotifier1->set_root(root);
    EXPECT_EQ(Form3->ShellChangeNotifier1->root(), root);
    append("root.txt");
    append("ivanov/f.txt");
  }
  // Watching again, the first report is the next change.
  Form3->ShellChangeNotifier1->set_root("A:\\ivanov");
  append("ivanov/g.txt");
  ASSERT_TRUE(wait_until([&] { return writes.count() >= 1; }));
  append("ivanov/g.txt");
  ASSERT_TRUE(wait_until([&] { return writes.count() >= 2; }));
  EXPECT_EQ(writes.count(), 2);
  EXPECT_TRUE(messages().empty());
}

TEST_F(RealChanges, WithoutTheDriveTheWatchersReportNothingUntilPointedAtIt) {
  driver.no_drive = true;
  make_data_files();
  start();  // start-up's error about the drive is shown; the windows are made all the same
  QSignalSpy writes(Form3->ShellChangeNotifier1, &TShellChangeNotifier::Change);
  append("root.txt");
  driver.no_drive = false;
  Form3->ShellChangeNotifier1->set_root("A:\\ivanov");
  append("ivanov/f.txt");
  ASSERT_TRUE(wait_until([&] { return writes.count() >= 1; }));
  append("ivanov/f.txt");
  ASSERT_TRUE(wait_until([&] { return writes.count() >= 2; }));
  EXPECT_EQ(writes.count(), 2);
}

TEST_F(RealChanges, TheWatchersEndWithTheProgramWhileChangesGoOn) {
  login({ivanov()}, 0);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) {
      std::ofstream(drive() / "ivanov" / "f.txt", std::ios::app) << "x";
    }
  });
  QApplication::processEvents();
  destroy_windows();  // wakes and joins both threads; no report reaches a window that is gone
  stop = true;
  writer.join();
  QApplication::processEvents();
  EXPECT_EQ(Form3, nullptr);
}

}  // namespace
