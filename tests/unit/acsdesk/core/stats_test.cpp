#include "acsdesk/core/stats.h"

#include <gtest/gtest.h>

#include "acsdesk/core/file_routines.h"
#include "tests/unit/acsdesk/core/data_folder.h"

namespace {

using namespace testing_support;

const std::string kStamp = "21.12.2026 14:05:09";

class EventLog : public DataFolder {
 protected:
  void SetUp() override {
    DataFolder::SetUp();
    globals::last_event_time = 0;
    write_bytes("stats/stats.log", "");
  }
};

TEST_F(EventLog, EachKeywordWritesItsLineInWindows1251) {
  struct Case {
    const char* keyword;
    std::string line;  // after the date-time, in Windows-1251
    bool sets_last_event_time;
  };
  const std::string name = kIvanovAnsi;
  const Case cases[] = {
      {"login",
       " \xCF\xEE\xEB\xFC\xE7\xEE\xE2\xE0\xF2\xE5\xEB\xFC " + name +
           " \xE2\xEE\xF8\xE5\xEB \xE2 \xF1\xE8\xF1\xF2\xE5\xEC\xF3",
       false},
      {"logout",
       " \xCF\xEE\xEB\xFC\xE7\xEE\xE2\xE0\xF2\xE5\xEB\xFC " + name +
           " \xE2\xFB\xF8\xE5\xEB \xE8\xE7 \xF1\xE8\xF1\xF2\xE5\xEC\xFB",
       false},
      {"fail",
       " \xCE\xF8\xE8\xE1\xEA\xE0. \xCF\xEE\xEB\xFC\xE7\xEE\xE2\xE0\xF2\xE5\xEB\xFE " + name +
           " \xEE\xF2\xEA\xE0\xE7\xE0\xED\xEE \xE2 \xE4\xEE\xF1\xF2\xF3\xEF\xE5 \xEA "
           "\xF4\xE0\xE9\xEB\xF3",
       true},
      {"write",
       " \xCF\xEE\xEB\xFC\xE7\xEE\xE2\xE0\xF2\xE5\xEB\xFC " + name +
           " \xF1\xEE\xE2\xE5\xF0\xF8\xE8\xEB \xE7\xE0\xEF\xE8\xF1\xFC \xE2 \xF4\xE0\xE9\xEB",
       true},
      {"auth_fail",
       " \xCE\xF8\xE8\xE1\xEA\xE0. \xCF\xEE\xEB\xFC\xE7\xEE\xE2\xE0\xF2\xE5\xEB\xFC " + name +
           " \xED\xE5 \xEF\xF0\xEE\xF8\xE5\xEB \xE0\xF3\xF2\xE5\xED\xF2\xE8"
           "\xF4\xE8\xEA\xE0\xF6\xE8\xFE",
       false},
      {"login_fail",
       " \xCE\xF8\xE8\xE1\xEA\xE0. \xCF\xEE\xEB\xFC\xE7\xEE\xE2\xE0\xF2\xE5\xEB\xFC "
       "\xED\xE5 \xEF\xF0\xEE\xF8\xE5\xEB \xF0\xE5\xE3\xE8\xF1\xF2\xF0\xE0\xF6\xE8\xFE",
       false},
  };
  for (const auto& c : cases) {
    write_bytes("stats/stats.log", "earlier\r\n");
    globals::last_event_time = 0;
    log_event(c.keyword, "Иванов");
    EXPECT_EQ(read_bytes("stats/stats.log"), "earlier\r\n" + kStamp + c.line + "\r\n") << c.keyword;
    EXPECT_EQ(globals::last_event_time, c.sets_last_event_time ? fixed_now() : 0.0) << c.keyword;
  }
}

TEST_F(EventLog, LoginFailIgnoresTheNameAndUnknownKeywordsWriteNothing) {
  log_event("login_fail", "");
  log_event("login_fail", "somebody");
  const std::string bytes = read_bytes("stats/stats.log");
  const std::size_t half = bytes.size() / 2;
  EXPECT_EQ(bytes.substr(0, half), bytes.substr(half));
  for (const char* keyword : {"Login", "login ", "", "error", "auth"}) log_event(keyword, "x");
  EXPECT_EQ(read_bytes("stats/stats.log"), bytes);
  EXPECT_EQ(globals::last_event_time, 0.0);
}

TEST_F(EventLog, MidnightLinesCarryTheDateAlone) {
  now_ = rtl::encode_date(2026, 12, 22);
  log_event("logout", "a");
  EXPECT_EQ(read_bytes("stats/stats.log").substr(0, 12), "22.12.2026 \xCF");
}

TEST_F(EventLog, MissingLogFailsAndLeavesLastEventTime) {
  std::filesystem::remove("stats/stats.log");
  EXPECT_EQ(error_of([] { log_event("write", "a"); }), io_error("File not found", 2));
  EXPECT_EQ(globals::last_event_time, 0.0);
  EXPECT_FALSE(std::filesystem::exists("stats/stats.log"));
  EXPECT_EQ(error_of([] { append_log_line("x"); }), io_error("File not found", 2));
  std::filesystem::remove_all("stats");
  EXPECT_EQ(error_of([] { log_event("login", "a"); }), io_error("Invalid filename", 3));
  EXPECT_EQ(error_of(analyze_log), io_error("Invalid filename", 3));
}

TEST_F(EventLog, ReportKeepsTheErrorLinesAndStartsANewLog) {
  log_event("login", "petrov");
  log_event("auth_fail", "petrov");
  log_event("write", "Ошибка.");  // a name with the mark is copied too
  log_event("logout", "petrov");
  log_event("login_fail", "");
  append_log_line("Ошибка without point");
  const std::string log = read_bytes("stats/stats.log");
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < log.size();) {
    const std::size_t end = log.find("\r\n", start) + 2;
    lines.push_back(log.substr(start, end - start));
    start = end;
  }
  ASSERT_EQ(lines.size(), 6u);

  now_ = rtl::encode_date_time(2026, 12, 24, 8, 0, 0);
  analyze_log();
  EXPECT_EQ(read_bytes("stats/stats_analyzed.log"), lines[1] + lines[2] + lines[4]);
  EXPECT_EQ(read_bytes("stats/stats.log"), "");
  EXPECT_EQ(read_bytes("stats/analyze.time"), "24.12.2026 8:00:00\r\n");

  // A second report right after: empty, and the first report's lines are gone from both files.
  now_ = rtl::encode_date_time(2026, 12, 24, 8, 0, 5);
  analyze_log();
  EXPECT_EQ(read_bytes("stats/stats_analyzed.log"), "");
  EXPECT_EQ(read_bytes("stats/stats.log"), "");
  EXPECT_EQ(read_bytes("stats/analyze.time"), "24.12.2026 8:00:05\r\n");
  EXPECT_EQ(names_in("stats"), (std::set<std::string>{"analyze.time", "stats.log", "stats_analyzed.log"}));
}

TEST_F(EventLog, ReportWithoutALogChangesNothing) {
  write_bytes("stats/stats_analyzed.log", "previous report\r\n");
  write_bytes("stats/analyze.time", "01.12.2026\r\n");
  std::filesystem::remove("stats/stats.log");
  EXPECT_EQ(error_of(analyze_log), io_error("File not found", 2));
  EXPECT_EQ(read_bytes("stats/stats_analyzed.log"), "previous report\r\n");
  EXPECT_EQ(read_bytes("stats/analyze.time"), "01.12.2026\r\n");
  EXPECT_EQ(names_in("stats"), (std::set<std::string>{"analyze.time", "stats_analyzed.log"}));
}

}  // namespace
