#include "platform/rtl/text_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "platform/rtl/error.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::names_in;
using testing_support::read_bytes;
using testing_support::TempDir;
using testing_support::write_bytes;

// The text and code of the run-time error raised by `f`.
std::pair<std::string, int> error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const rtl::RuntimeError& e) {
    return {e.what(), e.io_code()};
  }
  return {"no error", 0};
}

std::vector<std::string> all_lines(const std::string& name) {
  rtl::TextReader reader(name);
  std::vector<std::string> lines;
  while (!reader.eof()) lines.push_back(reader.read_line());
  return lines;
}

class TextFile : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(TextFile, ReadsLinesInWindows1251) {
  write_bytes("a.txt", "\xCF\xE5\xF2\xF0\xEE\xE2;\r\nsecond\nthird\rstill third\r\n\r\nlast");
  EXPECT_EQ(all_lines("a.txt"),
            (std::vector<std::string>{"Петров;", "second", "third\rstill third", "", "last"}));
}

TEST_F(TextFile, EndOfFileAndReadingPastIt) {
  write_bytes("one.txt", "x\r\n");
  rtl::TextReader reader("one.txt");
  EXPECT_FALSE(reader.eof());
  EXPECT_EQ(reader.read_line(), "x");
  EXPECT_TRUE(reader.eof());
  EXPECT_EQ(reader.read_line(), "");
  EXPECT_EQ(reader.read_line(), "");

  write_bytes("empty.txt", "");
  rtl::TextReader empty("empty.txt");
  EXPECT_TRUE(empty.eof());
  EXPECT_EQ(empty.read_line(), "");
}

TEST_F(TextFile, LongLinesCrossTheReadBuffer) {
  std::string big(200000, 'q');
  big[65535] = '\r';  // a CR right at a buffer boundary, followed by the LF in the next block
  std::string bytes = big.substr(0, 65535) + "\r\n" + big.substr(65536) + "\r\nend";
  write_bytes("big.txt", bytes);
  const auto lines = all_lines("big.txt");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], big.substr(0, 65535));
  EXPECT_EQ(lines[1], big.substr(65536));
  EXPECT_EQ(lines[2], "end");
}

TEST_F(TextFile, BackslashesSeparateFolders) {
  std::filesystem::create_directory("users");
  write_bytes("users/q", "one\r\n");
  EXPECT_EQ(all_lines("users\\q"), std::vector<std::string>{"one"});
  EXPECT_TRUE(rtl::file_exists("users\\q"));
  EXPECT_FALSE(rtl::file_exists("users\\none"));
  EXPECT_FALSE(rtl::file_exists("users"));
}

TEST_F(TextFile, OpenFailuresRaiseTheirErrors) {
  std::filesystem::create_directory("folder");
  write_bytes("exists", "");
  using Mode = rtl::TextWriter::Mode;
  struct Case {
    const char* what;
    std::function<void()> open;
    std::string text;
    int code;
  };
  const Case cases[] = {
      {"read missing file", [] { rtl::TextReader r("missing"); }, "File not found", 2},
      {"read in missing folder", [] { rtl::TextReader r("nowhere\\x"); }, "Invalid filename", 3},
      {"read a folder", [] { rtl::TextReader r("folder"); }, "File access denied", 5},
      {"read empty name", [] { rtl::TextReader r(""); }, "Invalid filename", 3},
      {"read through a file", [] { rtl::TextReader r("exists/x"); }, "Invalid filename", 3},
      {"append missing", [] { rtl::TextWriter w("missing", Mode::append); }, "File not found", 2},
      {"rewrite in missing folder", [] { rtl::TextWriter w("nowhere/x", Mode::rewrite); }, "Invalid filename",
       3},
      {"rewrite a folder", [] { rtl::TextWriter w("folder", Mode::rewrite); }, "File access denied", 5},
      {"durable append missing", [] { rtl::append_line_durably("missing", "x"); }, "File not found", 2},
      {"durable append in missing folder", [] { rtl::append_line_durably("no\\x", "x"); }, "Invalid filename",
       3},
      {"empty missing", [] { rtl::empty_file("missing"); }, "File not found", 2},
      {"replace missing, required",
       [] { rtl::FileReplacement f("missing", rtl::FileReplacement::Existing::required); }, "File not found",
       2},
      {"replace in missing folder",
       [] { rtl::FileReplacement f("no/x", rtl::FileReplacement::Existing::optional); }, "Invalid filename",
       3},
      {"replace a folder", [] { rtl::FileReplacement f("folder", rtl::FileReplacement::Existing::optional); },
       "File access denied", 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.open), std::make_pair(c.text, c.code)) << c.what;
  }
  // None of the failed calls created anything.
  EXPECT_EQ(names_in("."), (std::set<std::string>{"exists", "folder"}));
  EXPECT_TRUE(names_in("folder").empty());
}

TEST(IoErrors, SystemErrorsGetTheRunTimeTextsAndCodes) {
  struct Case {
    int error_number;
    const char* text;
    int code;
  };
  const Case cases[] = {
      {ENOENT, "File not found", 2},
      {ENOTDIR, "Invalid filename", 3},
      {ENAMETOOLONG, "Invalid filename", 3},
      {EMFILE, "Too many open files", 4},
      {ENFILE, "Too many open files", 4},
      {EACCES, "File access denied", 5},
      {EROFS, "File access denied", 5},
      {EISDIR, "File access denied", 5},
      {ENOSPC, "Disk full", 101},
      {EDQUOT, "Disk full", 101},
      {EIO, "I/O error 1117", 1117},
      {EINTR, "I/O error 1004", 1004},
      {ENETUNREACH, "I/O error 1101", 1101},
      {ENXIO, "I/O error 1006", 1006},
      // Not the run time's own 103, "file not open".
      {ECONNABORTED, "I/O error 1103", 1103},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { rtl::throw_io_error(c.error_number); }),
              std::make_pair(std::string(c.text), c.code))
        << c.error_number;
  }
  EXPECT_EQ(rtl::io_error_text(100), "Read beyond end of file");
  EXPECT_EQ(rtl::io_error_text(106), "Invalid numeric input");
}

TEST_F(TextFile, WriterEncodesAndEndsLinesWithCrLf) {
  {
    rtl::TextWriter w("out.txt", rtl::TextWriter::Mode::rewrite);
    w.write_line("Иванов");
    w.write_line("");
    w.write_line("日");
    w.close();
  }
  EXPECT_EQ(read_bytes("out.txt"), "\xC8\xE2\xE0\xED\xEE\xE2\r\n\r\n?\r\n");
  {
    rtl::TextWriter w("out.txt", rtl::TextWriter::Mode::append);
    w.write_line("more");
  }
  EXPECT_EQ(read_bytes("out.txt"), "\xC8\xE2\xE0\xED\xEE\xE2\r\n\r\n?\r\nmore\r\n");
  { rtl::TextWriter w("out.txt", rtl::TextWriter::Mode::rewrite); }
  EXPECT_EQ(read_bytes("out.txt"), "");
}

TEST_F(TextFile, DurableAppendAddsOneLine) {
  write_bytes("log", "old\r\n");
  rtl::append_line_durably("log", "Ошибка.");
  rtl::append_line_durably("log", "x");
  EXPECT_EQ(read_bytes("log"), "old\r\n\xCE\xF8\xE8\xE1\xEA\xE0.\r\nx\r\n");
  rtl::empty_file("log");
  EXPECT_EQ(read_bytes("log"), "");
}

TEST_F(TextFile, ReplacementPutsTheNewContentInPlace) {
  write_bytes("data", "old content\r\n");
  chmod("data", 0640);
  {
    rtl::FileReplacement f("data", rtl::FileReplacement::Existing::required);
    f.write_line("Новое");
    f.write_line("two");
    EXPECT_EQ(read_bytes("data"), "old content\r\n");  // untouched until the commit
    f.commit();
  }
  EXPECT_EQ(read_bytes("data"), "\xCD\xEE\xE2\xEE\xE5\r\ntwo\r\n");
  struct stat st {};
  ASSERT_EQ(stat("data", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(names_in("."), std::set<std::string>{"data"});

  // An optional file is created; an empty replacement empties.
  std::filesystem::create_directory("stats");
  {
    rtl::FileReplacement f("stats\\new", rtl::FileReplacement::Existing::optional);
    f.commit();
  }
  EXPECT_EQ(read_bytes("stats/new"), "");
  EXPECT_EQ(names_in("stats"), std::set<std::string>{"new"});
}

TEST_F(TextFile, UncommittedReplacementLeavesTheOldFileAndNoTemporary) {
  write_bytes("data", "keep\r\n");
  try {
    rtl::FileReplacement f("data", rtl::FileReplacement::Existing::required);
    for (int i = 0; i < 20000; ++i) f.write_line("line that reaches the disk before the failure");
    throw std::runtime_error("failure half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(read_bytes("data"), "keep\r\n");
  EXPECT_EQ(names_in("."), std::set<std::string>{"data"});
}

TEST_F(TextFile, WriteFailureLeavesTheOldFileAndNoTemporary) {
  write_bytes("data", "keep\r\n");
  write_bytes("log", "first\r\n");
  // A file size limit makes the writes fail part-way, as a full disk would; in a child, so the
  // limit touches nothing else.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{100000, 100000};
    setrlimit(RLIMIT_FSIZE, &limit);
    int failures = 0;
    try {
      rtl::FileReplacement f("data", rtl::FileReplacement::Existing::required);
      for (int i = 0; i < 10000; ++i) f.write_line("0123456789012345678901234567890123456789");
      f.commit();
    } catch (const rtl::RuntimeError&) {
      ++failures;
    }
    try {
      rtl::append_line_durably("log", std::string(200000, 'x'));
    } catch (const rtl::RuntimeError&) {
      ++failures;
    }
    _exit(failures);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(read_bytes("data"), "keep\r\n");
  EXPECT_EQ(read_bytes("log"), "first\r\n");  // the part-written line was taken back
  EXPECT_EQ(names_in("."), (std::set<std::string>{"data", "log"}));
}

}  // namespace
