// The log pages: appending, rollover at the page limit, LOG_READ oldest first, LOG_CLEAR.
#include <cstring>

#include "fixture.h"

namespace drivertest {
namespace {

using namespace acsentry;

class Log : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    ASSERT_EQ(control(acs::LOG_START), 0u);
  }
  // Appends one record whose text has n characters, all `fill`.
  void add(std::uint32_t n, char fill = 'r') {
    std::string text(n, fill);
    add_activity_record(next_sequence.fetch_add(1), 0, "%s", text.c_str());
  }
  // Fills the current page with 250-character records until the next one would not fit.
  void fill_page(char fill) {
    while (current_page->used + 250 + 1 + kRecordHeader < kPageLimit) add(250, fill);
  }
};

TEST_F(Log, RecordLayoutAndReaderWalk) {
  add_activity_record(7, 0x12345678, "%s\t%d\t%X\t%02X\t%x", "name", -5, 0xABCu, 3u, 0xFFu);
  add(0);
  ReadResult r = read_log();
  EXPECT_EQ(r.answer, 0u);
  EXPECT_TRUE(r.walk_ok);
  ASSERT_EQ(r.records.size(), 2u);
  EXPECT_EQ(r.records[0].sequence, 7u);
  EXPECT_EQ(r.records[0].time, 0x12345678u);
  EXPECT_EQ(r.records[0].zero, 0u);
  EXPECT_EQ(r.records[0].text, "name\t-5\tABC\t03\tff");
  EXPECT_EQ(r.records[1].text, "");
  EXPECT_EQ(r.returned, 12u + 18u + 13u);
}

TEST_F(Log, NothingIsStoredWhileLoggingIsOffButNumbersAdvance) {
  ASSERT_EQ(control(acs::LOG_STOP), 0u);
  log_everything();
  ASSERT_EQ(control(acs::LOG_STOP), 0u);
  Program p("NOTEPAD", 300);
  make_call({.fn = IFSFN_FLUSH});
  make_call({.fn = IFSFN_FLUSH});
  EXPECT_EQ(current_page->used, 0u);
  EXPECT_EQ(next_sequence.load(), 2u);
  ASSERT_EQ(control(acs::LOG_START), 0u);
  make_call({.fn = IFSFN_FLUSH});
  auto records = drain_log();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].sequence, 2u);
}

TEST_F(Log, RecordThatWouldReachTheLimitGoesToANewPage) {
  // Bring the page to exactly limit - 1 - (13 + 50): a record of 50 characters then ends just below.
  const std::uint32_t target = kPageLimit - 1 - (13 + 50);
  while (target - current_page->used > 263 + 13) add(250);
  add(target - current_page->used - 13);
  ASSERT_EQ(current_page->used, target);
  add(50);
  EXPECT_EQ(current_page->used, kPageLimit - 1);
  EXPECT_EQ(page_count, 1u);
  add(0);  // 13 bytes more would reach the limit
  EXPECT_EQ(page_count, 2u);
  EXPECT_EQ(current_page->used, 13u);
  EXPECT_EQ(current_page->older->used, kPageLimit - 1);
}

TEST_F(Log, AtFivePagesTheNewestIsFilledAgainAndTheOlderAreKept) {
  for (char fill : {'a', 'b', 'c', 'd', 'e'}) {
    if (fill != 'a') add(250, fill);  // does not fit: starts the next page
    fill_page(fill);
  }
  ASSERT_EQ(page_count, 5u);
  const std::uint32_t older_used = current_page->older->used;
  add(250, 'f');  // does not fit: the newest page is emptied and used again
  EXPECT_EQ(page_count, 5u);
  EXPECT_EQ(current_page->used, 250u + 13u);
  EXPECT_EQ(current_page->older->used, older_used);
  // The reader gets the four older pages oldest first, then the newest page's one record.
  const char expected[] = {'a', 'b', 'c', 'd', 'f'};
  for (char fill : expected) {
    ReadResult r = read_log();
    ASSERT_EQ(r.answer, 0u);
    ASSERT_TRUE(r.walk_ok);
    ASSERT_FALSE(r.records.empty());
    EXPECT_EQ(r.records.front().text[0], fill);
    EXPECT_EQ(r.records.back().text[0], fill);
  }
  ReadResult last = read_log();
  EXPECT_EQ(last.returned, 0u);
  EXPECT_EQ(page_count, 1u);
}

TEST_F(Log, ReadingAtThePageLimitLosesNoRecords) {
  for (char fill : {'a', 'b', 'c', 'd'}) {
    fill_page(fill);
    add(250, static_cast<char>(fill + 1));
  }
  ASSERT_EQ(page_count, 5u);
  const std::uint32_t before = next_sequence.load();
  std::uint32_t seen = 0;
  std::uint32_t expected_sequence = 0;
  for (const Record& rec : drain_log()) {
    EXPECT_EQ(rec.sequence, expected_sequence++);
    ++seen;
  }
  EXPECT_EQ(seen, before);
}

TEST_F(Log, ReadHandsOutOldestFirstAndTheCurrentPageLast) {
  add(10, 'x');
  ReadResult r = read_log();
  ASSERT_EQ(r.records.size(), 1u);
  EXPECT_EQ(r.records[0].text, std::string(10, 'x'));
  EXPECT_EQ(page_count, 1u);
  EXPECT_EQ(current_page->used, 0u);
  ReadResult empty = read_log();
  EXPECT_EQ(empty.answer, 0u);
  EXPECT_EQ(empty.returned, 0u);
}

TEST_F(Log, SinglePageIsHandedOutInPlaceWhenNoPageCanBeHad) {
  add(20, 'k');
  add(20, 'l');
  log_page* page = current_page;
  acs::vxd::inject_failures(acs::vxd::Resource::pages, 0, 1);
  ReadResult r = read_log();
  EXPECT_EQ(r.answer, 0u);
  ASSERT_EQ(r.records.size(), 2u);
  EXPECT_EQ(r.records[1].text, std::string(20, 'l'));
  EXPECT_EQ(current_page, page);
  EXPECT_EQ(page->used, 0u);
  EXPECT_EQ(page_count, 1u);
  add(5, 'm');
  EXPECT_EQ(read_log().records.size(), 1u);
}

TEST_F(Log, FailedPageAllocationEmptiesTheCurrentPage) {
  fill_page('a');
  acs::vxd::inject_failures(acs::vxd::Resource::pages, 0, 1);
  add(250, 'b');
  EXPECT_EQ(page_count, 1u);
  EXPECT_EQ(current_page->used, 263u);
}

TEST_F(Log, ClearLeavesOneEmptyPageAndRestartsNumbers) {
  for (int i = 0; i < 3; ++i) {
    fill_page('a');
    add(250);
  }
  ASSERT_EQ(page_count, 4u);
  EXPECT_EQ(control(acs::LOG_CLEAR), 0u);
  EXPECT_EQ(page_count, 1u);
  EXPECT_EQ(current_page->used, 0u);
  EXPECT_EQ(current_page->older, nullptr);
  EXPECT_EQ(next_sequence.load(), 0u);
  EXPECT_EQ(read_log().returned, 0u);
}

TEST_F(Log, ErrorNames) {
  const struct {
    std::uint32_t code;
    const char* name;
  } cases[] = {{0, "SUCCESS"},     {1, "INVALIDFUNC"},   {2, "NOTFOUND"},
               {3, "NOTFOUND"},    {4, "TOOMANYOPEN"},   {5, "ACCDENIED"},
               {14, "OUTOFMEM"},   {15, "INVALIDDRIVE"}, {17, "DIFFERENTDEVICE"},
               {18, "NOMORE"},     {259, "NOMORE"},      {19, "WRITEPROTECTED"},
               {20, "BADUNIT"},    {21, "NOTREADY"},     {22, "BADCOMMAND"},
               {31, "GENFAILURE"}, {32, "SHARING"},      {234, "MOREDATA"},
               {123, "0x7b"},      {6, "0x6"},           {0xFFFFFFFFu, "0xffffffff"}};
  for (const auto& c : cases) {
    char room[16];
    EXPECT_STREQ(error_name(c.code, room), c.name) << c.code;
  }
}

}  // namespace
}  // namespace drivertest
