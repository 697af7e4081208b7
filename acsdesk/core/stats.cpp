#include "acsdesk/core/stats.h"

#include <array>
#include <string>

#include "acsdesk/core/file_routines.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/text_file.h"

rtl::TDateTime globals::last_event_time = 0.0;

namespace {

constexpr const char* kLogFile = "stats\\stats.log";
constexpr const char* kReportFile = "stats\\stats_analyzed.log";
constexpr const char* kTimeStampFile = "stats\\analyze.time";
constexpr std::string_view kErrorMark = "Ошибка.";

struct Event {
  std::string_view keyword;
  std::string_view before_name;
  std::string_view after_name;
  bool uses_name;
};
constexpr std::array<Event, 6> kEvents = {{
    {"login", " Пользователь ", " вошел в систему", true},
    {"logout", " Пользователь ", " вышел из системы", true},
    {"fail", " Ошибка. Пользователю ", " отказано в доступе к файлу", true},
    {"write", " Пользователь ", " совершил запись в файл", true},
    {"auth_fail", " Ошибка. Пользователь ", " не прошел аутентификацию", true},
    {"login_fail", " Ошибка. Пользователь не прошел регистрацию", "", false},
}};

}  // namespace

void append_log_line(std::string_view line) { rtl::append_line_durably(kLogFile, line); }

void log_event(std::string_view keyword, std::string_view username) {
  for (const Event& event : kEvents) {
    if (event.keyword != keyword) continue;
    std::string line = rtl::date_time_to_str(rtl::now());
    line += event.before_name;
    if (event.uses_name) line += username;
    line += event.after_name;
    append_log_line(line);
    if (keyword == "fail" || keyword == "write") globals::last_event_time = rtl::now();
    return;
  }
}

void log_unheld_file(std::string_view username, std::string_view path) {
  std::string line = rtl::date_time_to_str(rtl::now());
  line += " Ошибка. Файл пользователя ";
  line += username;
  line += " не удержан: ";
  line += path;
  append_log_line(line);
}

void analyze_log() {
  {
    // The new report is put in place only once it is complete and on disk.
    rtl::FileReplacement report(kReportFile, rtl::FileReplacement::Existing::optional);
    rtl::TextReader log(kLogFile);
    while (!log.eof()) {
      const std::string line = log.read_line();
      if (line.find(kErrorMark) != std::string::npos) report.write_line(line);
    }
    report.commit();
  }
  rtl::empty_file(kLogFile);
  write_time_stamp(kTimeStampFile);
}
