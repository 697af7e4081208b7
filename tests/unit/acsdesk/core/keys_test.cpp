/*
 * Checks the key file, the time stamp file and the administrator copies by comparing exact bytes
 * on disk and the values read back. The key set lives in globals, so a test sets them, saves,
 * clears them and loads again to see what really came from the file. Failures go through error_of,
 * which turns a run-time error into its text and input/output code, with code 0 for conversion and
 * list errors. Directory listings show that no extra files stay behind.
 */
#include <gtest/gtest.h>

#include "acsdesk/core/encrypt.h"
#include "acsdesk/core/file_routines.h"
#include "tests/unit/acsdesk/core/data_folder.h"

namespace {

using namespace testing_support;

// Starts each test from known key globals, 1000, 7, 3 and date 0, so that a load which changed
// nothing can be told from one that stored values.
class Keys : public DataFolder {
 protected:
  void SetUp() override {
    DataFolder::SetUp();
    globals::qq = 1000;
    globals::key_o = 7;
    globals::key_c = 3;
    globals::key_date = 0;
  }
};

TEST_F(Keys, SaveAndLoadRoundTrip) {
  // save_keys raises when the file does not exist, so an empty one has to be there first.
  write_bytes("keys/keys.lst", "");
  // The extra 700 milliseconds are not part of the saved text, so the loaded date must equal
  // fixed_now() exactly.
  now_ = rtl::encode_date_time(2026, 12, 21, 14, 5, 9, 700);
  // This value is above 2147483647 and key_c below is negative, so both the 64-bit range and the
  // sign must survive the text form.
  globals::qq = 3506012033;
  globals::key_o = 20029;
  globals::key_c = -1808548329;
  save_keys();
  EXPECT_EQ(read_bytes("keys/keys.lst"),
            "date-21.12.2026 14:05:09;\r\nkey_o:20029;\r\nkey_c:-1808548329;\r\nqq:3506012033;\r\n");
  globals::qq = globals::key_o = globals::key_c = 0;
  load_keys();
  EXPECT_EQ(globals::qq, 3506012033);
  EXPECT_EQ(globals::key_o, 20029);
  EXPECT_EQ(globals::key_c, -1808548329);
  EXPECT_EQ(globals::key_date, fixed_now());  // the save time to the second
  EXPECT_EQ(names_in("keys"), std::set<std::string>{"keys.lst"});
}

// Lines count by position: the first is cut at the hyphen, the next three at the colon, whatever
// word stands before. Spaces before a number and a bare line feed are accepted, and the minus of
// -5 stays with the number.
TEST_F(Keys, LoadReadsOnlyTheFirstFourLinesAndIgnoresKeywordTexts) {
  write_bytes("keys/keys.lst", "when-01.02.2026;\r\nopen:-5;\r\nclosed: 9;\nmod:  77;\r\nrubbish: x;\r\n");
  load_keys();
  EXPECT_EQ(globals::key_o, -5);
  EXPECT_EQ(globals::key_c, 9);
  EXPECT_EQ(globals::qq, 77);
  EXPECT_EQ(globals::key_date, rtl::encode_date(2026, 2, 1));
}

TEST_F(Keys, LoadFailures) {
  struct Case {
    const char* what;
    const char* content;  // nullptr: no file
    std::pair<std::string, int> error;
    std::int64_t qq, key_o, key_c;  // the globals after the failure
  };
  // The expected globals show the order of work: qq is stored first, then key_o, key_c and last
  // the date. A bad key_o therefore leaves qq at 55 but key_c at 3, while too few lines change
  // nothing. 9223372036854775808 is one more than a signed 64-bit integer holds.
  const Case cases[] = {
      {"missing file", nullptr, io_error("File not found", 2), 1000, 7, 3},
      {"three lines", "date-01.02.2026;\r\nkey_o:1;\r\nkey_c:2;\r\n", error("List index out of bounds (0)"),
       1000, 7, 3},
      {"empty file", "", error("List index out of bounds (0)"), 1000, 7, 3},
      {"keyword alone", "date-01.02.2026;\r\nkey_o:1;\r\nkey_c:2;\r\nqq:;\r\n",
       error("List index out of bounds (0)"), 1000, 7, 3},
      {"bad qq", "date-01.02.2026;\r\nkey_o:1;\r\nkey_c:2;\r\nqq:1e5;\r\n",
       error("'1e5' is not a valid integer value"), 1000, 7, 3},
      {"bad key_o after qq", "date-01.02.2026;\r\nkey_o:x;\r\nkey_c:2;\r\nqq:55;\r\n",
       error("'x' is not a valid integer value"), 55, 7, 3},
      {"bad date last", "date-31.02.2026;\r\nkey_o:1;\r\nkey_c:2;\r\nqq:55;\r\n",
       error("'31.02.2026' is not a valid date and time"), 55, 1, 2},
      {"too big", "date-01.02.2026;\r\nkey_o:1;\r\nkey_c:2;\r\nqq:9223372036854775808;\r\n",
       error("'9223372036854775808' is not a valid integer value"), 1000, 7, 3},
  };
  for (const auto& c : cases) {
    std::filesystem::remove("keys/keys.lst");
    if (c.content) write_bytes("keys/keys.lst", c.content);
    // Reset for every case, since a failed load can leave some globals already changed.
    globals::qq = 1000;
    globals::key_o = 7;
    globals::key_c = 3;
    globals::key_date = 0;
    // If nothing is raised, error_of gives "no error" and -1, which matches no case.
    EXPECT_EQ(error_of(load_keys), c.error) << c.what;
    EXPECT_EQ(globals::qq, c.qq) << c.what;
    EXPECT_EQ(globals::key_o, c.key_o) << c.what;
    EXPECT_EQ(globals::key_c, c.key_c) << c.what;
    EXPECT_EQ(globals::key_date, 0) << c.what;
  }
}

TEST_F(Keys, SaveNeedsAnExistingFile) {
  EXPECT_EQ(error_of(save_keys), io_error("File not found", 2));
  // The failed save must not have created the file.
  EXPECT_TRUE(names_in("keys").empty());
  std::filesystem::remove("keys");
  EXPECT_EQ(error_of(save_keys), io_error("Invalid filename", 3));
}

// The date's own hyphens split the line too, so only "2026" reaches the date conversion. The 26
// bytes compared end at the carriage return.
TEST_F(Keys, HyphenDatesBreakTheFirstLine) {
  write_bytes("keys/keys.lst", "");
  rtl::format_settings().short_date_format = "yyyy-MM-dd";
  save_keys();
  EXPECT_EQ(read_bytes("keys/keys.lst").substr(0, 26), "date-2026-12-21 14:05:09;\r");
  EXPECT_EQ(error_of(load_keys), error("'2026' is not a valid date and time"));
}

// ---- time stamp

TEST_F(Keys, TimeStampIsOneDateTimeLine) {
  // A backslash in the path works as a folder separator: the file appears under stats/.
  write_time_stamp("stats\\analyze.time");
  EXPECT_EQ(read_bytes("stats/analyze.time"), "21.12.2026 14:05:09\r\n");
  EXPECT_EQ(read_time_stamp("stats\\analyze.time"), fixed_now());
  // At midnight the text holds the date alone, without 00:00:00.
  now_ = rtl::encode_date(2027, 1, 1);
  write_time_stamp("stats/analyze.time");
  EXPECT_EQ(read_bytes("stats/analyze.time"), "01.01.2027\r\n");
  EXPECT_EQ(names_in("stats"), std::set<std::string>{"analyze.time"});
}

TEST_F(Keys, TimeStampFailures) {
  EXPECT_EQ(error_of([] { read_time_stamp("stats\\analyze.time"); }), io_error("File not found", 2));
  // Here the whole line is the date, so a closing semicolon, normal in the key file, makes it
  // invalid.
  write_bytes("stats/analyze.time", "21.12.2026 14:05:09;\r\n");
  EXPECT_EQ(error_of([] { read_time_stamp("stats\\analyze.time"); }),
            error("'21.12.2026 14:05:09;' is not a valid date and time"));
  write_bytes("stats/analyze.time", "");
  EXPECT_EQ(error_of([] { read_time_stamp("stats\\analyze.time"); }),
            error("'' is not a valid date and time"));
  std::filesystem::remove_all("stats");
  EXPECT_EQ(error_of([] { write_time_stamp("stats\\analyze.time"); }), io_error("Invalid filename", 3));
}

// ---- administrator copies

TEST_F(Keys, AdminCopiesAreLineForLineCopies) {
  const std::string users = "username:" + kIvanovAnsi + ";\r\npassword:x;\r\n";
  write_bytes("users/users.lst", users);
  // Covers a bare line feed and a last line without an ending, which both become CR LF in the
  // copy, and bytes outside ASCII, which must pass unchanged.
  write_bytes("stats/stats.log", "21.12.2026 " + kPetrovAnsi + "\r\nno line end\n\x98\xFF last");
  // Longer than the new content, so any leftover tail would show.
  write_bytes("users/users_admin.lst", "encrypted garbage that is longer than the copy\r\n");
  make_admin_copies();
  EXPECT_EQ(read_bytes("users/users_admin.lst"), users);
  EXPECT_EQ(read_bytes("stats/stats_admin.log"),
            "21.12.2026 " + kPetrovAnsi + "\r\nno line end\r\n\x98\xFF last\r\n");

  write_bytes("stats/stats.log", "");
  make_admin_copies();
  EXPECT_EQ(read_bytes("stats/stats_admin.log"), "");
  EXPECT_EQ(names_in("stats"), (std::set<std::string>{"stats.log", "stats_admin.log"}));
}

// The users copy is made before the stats copy, so a missing stats.log raises only after
// users_admin.lst was replaced. The old stats copy survives.
TEST_F(Keys, AdminCopyFailureKeepsTheCopyMadeBefore) {
  write_bytes("users/users.lst", "new users\r\n");
  write_bytes("users/users_admin.lst", "old users\r\n");
  write_bytes("stats/stats_admin.log", "old log\r\n");
  EXPECT_EQ(error_of(make_admin_copies), io_error("File not found", 2));
  EXPECT_EQ(read_bytes("users/users_admin.lst"), "new users\r\n");
  EXPECT_EQ(read_bytes("stats/stats_admin.log"), "old log\r\n");

  // With the users source gone as well, the existing copy must be neither emptied nor removed.
  std::filesystem::remove("users/users.lst");
  EXPECT_EQ(error_of(make_admin_copies), io_error("File not found", 2));
  EXPECT_EQ(read_bytes("users/users_admin.lst"), "new users\r\n");
  EXPECT_EQ(names_in("users"), std::set<std::string>{"users_admin.lst"});
}

}  // namespace
