// What acsmon sends (the filter block) and how it reads and prints the log's pages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/acsmon/log_records.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string field(const Bytes& block, std::size_t offset) {
  return std::string(reinterpret_cast<const char*>(block.data() + offset));
}

TEST(AcsmonFilter, BlockHoldsTheUpperCasedPatternsAndSwitches) {
  Bytes block;
  std::string error;
  ASSERT_TRUE(acsmon::build_filter_block({"cat", "ls*"}, {"acsmon"}, {"a:\\users\\*"}, {"*.TMP"}, true, false,
                                         &block, &error))
      << error;
  ASSERT_EQ(block.size(), 1026u);
  EXPECT_EQ(field(block, 0), "CAT;LS*");
  EXPECT_EQ(field(block, 256), "ACSMON");
  EXPECT_EQ(field(block, 512), "A:\\USERS\\*");
  EXPECT_EQ(field(block, 768), "*.TMP");
  EXPECT_EQ(block[1024], 1);
  EXPECT_EQ(block[1025], 0);
  // Cyrillic letters go in the ANSI code page; only a to z change case.
  ASSERT_TRUE(acsmon::build_filter_block({"*"}, {}, {"A:\\ДОМ\\*"}, {}, false, true, &block, &error));
  EXPECT_EQ(field(block, 512), "A:\\\xC4\xCE\xCC\\*");
  EXPECT_EQ(field(block, 256), "");
  EXPECT_EQ(block[1025], 1);
}

TEST(AcsmonFilter, RefusesWhatTheDriverWouldSplitOrCut) {
  struct Case {
    const char* what;
    std::vector<std::string> include;
  } cases[] = {
      {"a separator inside a pattern", {"A;B"}},
      {"an empty pattern", {""}},
      {"65 patterns", std::vector<std::string>(65, "X")},
      {"a text over 255 bytes", {std::string(200, 'X'), std::string(55, 'Y')}},  // 256 with the ';'
  };
  for (const auto& c : cases) {
    Bytes block;
    std::string error;
    EXPECT_FALSE(acsmon::build_filter_block(c.include, {}, {"*"}, {}, false, false, &block, &error))
        << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
  Bytes block;
  std::string error;
  EXPECT_TRUE(
      acsmon::build_filter_block({std::string(255, 'X')}, {}, {"*"}, {}, false, false, &block, &error));
  EXPECT_TRUE(acsmon::build_filter_block(std::vector<std::string>(64, "X"), {}, {"*"}, {}, false, false,
                                         &block, &error));
}

Bytes record(std::uint32_t seq, std::uint32_t time, std::string_view text) {
  Bytes b;
  for (std::uint32_t v : {seq, time, 0u})
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  b.insert(b.end(), text.begin(), text.end());
  b.push_back(0);
  return b;
}

TEST(AcsmonRecords, WalksAPageToItsExactEnd) {
  Bytes page = record(0, 10, "CAT\tOpen\tA:\\X.TXT\tOPENEXISTING READONLY DENYNONE \tSUCCESS");
  Bytes second = record(1, 20, "");
  Bytes third = record(0xFFFFFFFF, 30, "LS\tFindClose\tA:\\\t\tSUCCESS");
  page.insert(page.end(), second.begin(), second.end());
  page.insert(page.end(), third.begin(), third.end());
  std::vector<acsmon::Record> seen;
  std::vector<std::string> texts;
  std::string error;
  acsmon::walk_page(
      page,
      [&](const acsmon::Record& r) {
        seen.push_back(r);
        texts.emplace_back(r.text);
      },
      &error);
  EXPECT_TRUE(error.empty()) << error;
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].sequence, 0u);
  EXPECT_EQ(seen[0].time, 10u);
  EXPECT_EQ(texts[0], "CAT\tOpen\tA:\\X.TXT\tOPENEXISTING READONLY DENYNONE \tSUCCESS");
  EXPECT_EQ(texts[1], "");
  EXPECT_EQ(seen[2].sequence, 0xFFFFFFFFu);
}

TEST(AcsmonRecords, StopsAtARecordThatRunsPastThePage) {
  Bytes page = record(5, 0, "GOOD");
  Bytes bad = record(6, 0, "CUT SHORT");
  bad.pop_back();  // no zero byte before the end
  page.insert(page.end(), bad.begin(), bad.end());
  int visits = 0;
  std::string error;
  acsmon::walk_page(
      page, [&](const acsmon::Record&) { ++visits; }, &error);
  EXPECT_EQ(visits, 1);
  EXPECT_FALSE(error.empty());

  Bytes tiny = {1, 2, 3};
  error.clear();
  acsmon::walk_page(
      tiny, [&](const acsmon::Record&) { ++visits; }, &error);
  EXPECT_EQ(visits, 1);
  EXPECT_FALSE(error.empty());
}

TEST(AcsmonRecords, PrintsOneLinePerRecord) {
  struct Case {
    const char* what;
    std::uint32_t time;
    bool clock;
    std::string text;
    std::string line;
  } cases[] = {
      {"ticks", 1234, false, "CAT\tClose\tA:\\X\tCLOSE_FINAL\tSUCCESS",
       "7\t1234\tCAT\tClose\tA:\\X\tCLOSE_FINAL\tSUCCESS"},
      // 2024-03-15 13:45:58 packed: date (44 << 9 | 3 << 5 | 15), time (13 << 11 | 45 << 5 | 29).
      {"dos time", (((44u << 9) | (3u << 5) | 15u) << 16) | ((13u << 11) | (45u << 5) | 29u), true, "X",
       "7\t2024-03-15 13:45:58\tX"},
      {"ansi text", 0, false, "CAT\tOpen\tA:\\\xC4\xCE\xCC", "7\t0\tCAT\tOpen\tA:\\ДОМ"},
      {"control characters", 0, false, "A:\\BAD\nNAME\x1b[2J", "7\t0\tA:\\BAD\\x0ANAME\\x1B[2J"},
  };
  for (const auto& c : cases) {
    acsmon::Record r{7, c.time, c.text};
    EXPECT_EQ(acsmon::format_record(r, c.clock), c.line) << c.what;
  }
}

// Only the program name (the caller's file name) can hold a tab: the last four tabs end the fields.
TEST(AcsmonRecords, SplitsTheFiveFieldsFromTheRightSoATabInTheProgramStaysInIt) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> fields;
  } cases[] = {
      {"five fields",
       "CAT\tOpen\tA:\\X\tOPENEXISTING READONLY DENYNONE \tSUCCESS",
       {"CAT", "Open", "A:\\X", "OPENEXISTING READONLY DENYNONE ", "SUCCESS"}},
      {"empty fields", "SYNC\tFlushVolume\t\t\tSUCCESS", {"SYNC", "FlushVolume", "", "", "SUCCESS"}},
      {"a tab in the program",
       "CA\tT\tClose\tA:\\X\tCLOSE_FINAL\tSUCCESS",
       {"CA\tT", "Close", "A:\\X", "CLOSE_FINAL", "SUCCESS"}},
      {"two tabs in the program",
       "\tA\t\tRead\tA:\\X\tOffset: 0 Length: 1\tSUCCESS",
       {"\tA\t", "Read", "A:\\X", "Offset: 0 Length: 1", "SUCCESS"}},
      {"a text cut short", "CAT\tOpen\tA:\\VERY", {"CAT", "Open", "A:\\VERY"}},
      {"no tab", "X", {"X"}},
      {"empty", "", {""}},
  };
  for (const auto& c : cases) {
    acsmon::Fields f = acsmon::split_fields(c.text);
    const std::string_view all[] = {f.program, f.call, f.path, f.details, f.result};
    ASSERT_EQ(f.count, static_cast<int>(c.fields.size())) << c.what;
    for (std::size_t i = 0; i < c.fields.size(); ++i)
      EXPECT_EQ(all[i], c.fields[i]) << c.what << " field " << i;
    for (std::size_t i = c.fields.size(); i < 5; ++i) EXPECT_EQ(all[i], "") << c.what << " field " << i;
  }
}

TEST(AcsmonRecords, EscapesControlCharactersInsideEachFieldInBothForms) {
  struct Case {
    const char* what;
    std::string text;
    std::string line;
    std::string json;
  } cases[] = {
      {"a plain record", "CAT\tClose\tA:\\X\tCLOSE_FINAL\tSUCCESS",
       "7\t99\tCAT\tClose\tA:\\X\tCLOSE_FINAL\tSUCCESS",
       R"({"sequence":7,"time":99,"program":"CAT","call":"Close","path":"A:\\X","details":"CLOSE_FINAL","result":"SUCCESS"})"},
      {"a tab in the program", "CA\tT\tClose\tA:\\X\t\tSUCCESS", "7\t99\tCA\\x09T\tClose\tA:\\X\t\tSUCCESS",
       R"({"sequence":7,"time":99,"program":"CA\u0009T","call":"Close","path":"A:\\X","details":"","result":"SUCCESS"})"},
      {"a newline, an escape sequence, DEL", "N\nL\x1b[2J\x7f\tOpen\tA:\\X\t\tSUCCESS",
       "7\t99\tN\\x0AL\\x1B[2J\\x7F\tOpen\tA:\\X\t\tSUCCESS",
       R"({"sequence":7,"time":99,"program":"N\u000aL\u001b[2J\u007f","call":"Open","path":"A:\\X","details":"","result":"SUCCESS"})"},
      {"quotes and backslashes", "Q\"B\\\tOpen\tA:\\\xC4\xCE\xCC\t\tSUCCESS",
       "7\t99\tQ\"B\\\tOpen\tA:\\ДОМ\t\tSUCCESS",
       R"({"sequence":7,"time":99,"program":"Q\"B\\","call":"Open","path":"A:\\ДОМ","details":"","result":"SUCCESS"})"},
      // The code page's unassigned byte comes out as U+0098, a C1 control a terminal would obey.
      {"a C1 control", "A\x98\tOpen\tA:\\X\t\tSUCCESS", "7\t99\tA\\x98\tOpen\tA:\\X\t\tSUCCESS",
       R"({"sequence":7,"time":99,"program":"A\u0098","call":"Open","path":"A:\\X","details":"","result":"SUCCESS"})"},
      {"a text cut short", "CAT\tOpen\tA:\\LONG", "7\t99\tCAT\tOpen\tA:\\LONG",
       R"({"sequence":7,"time":99,"program":"CAT","call":"Open","path":"A:\\LONG","details":"","result":""})"},
  };
  for (const auto& c : cases) {
    acsmon::Record r{7, 99, c.text};
    EXPECT_EQ(acsmon::format_record(r, false), c.line) << c.what;
    EXPECT_EQ(acsmon::format_record_json(r, false), c.json) << c.what;
  }
  // The clock's date and time is a string in JSON.
  acsmon::Record r{1, (((44u << 9) | (3u << 5) | 15u) << 16) | ((13u << 11) | (45u << 5) | 29u), "X"};
  EXPECT_EQ(
      acsmon::format_record_json(r, true),
      R"({"sequence":1,"time":"2024-03-15 13:45:58","program":"X","call":"","path":"","details":"","result":""})");
}

}  // namespace
