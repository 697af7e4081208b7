// The host's one logging function: what reaches the capture seam, and that no name can split a
// line of the log.
#include "acsifs/journal/host_log.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using acs::ifs::log_line;
using acs::ifs::LogCapture;
using acs::ifs::LogLevel;

TEST(HostLog, LinesReachTheCaptureWithTheirLevelAndControlCharactersEscaped) {
  std::vector<std::pair<LogLevel, std::string>> lines;
  {
    LogCapture capture(
        [&lines](LogLevel level, const std::string& text) { lines.emplace_back(level, text); });
    log_line(LogLevel::notice, "mounted drive A: at /mnt");
    log_line(LogLevel::warning, "socket: refused a peer", true);
    log_line(LogLevel::error, "name\nacsifs: forged line\twith\x1b[31m colour");
  }
  log_line(LogLevel::info, "after the capture: not captured");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::make_pair(LogLevel::notice, std::string("mounted drive A: at /mnt")));
  EXPECT_EQ(lines[1], std::make_pair(LogLevel::warning, std::string("socket: refused a peer")));
  EXPECT_EQ(lines[2].second, "name\\x0aacsifs: forged line\\x09with\\x1b[31m colour");
}

}  // namespace
