// The logging filters: the pattern lists, the tests made of them, and wild_match.
#include <cstring>

#include "fixture.h"

namespace drivertest {
namespace {

using namespace acsentry;

TEST(WildMatch, Table) {
  const struct {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*", "", true},
      {"*", "ANYTHING", true},
      {"**", "X", true},
      {"", "", false},
      {"", "X", false},
      {"A:\\*", "A:\\DIR\\F.TXT", true},
      {"A:\\*", "B:\\DIR", false},
      {"A:\\*", "SearchNext", false},
      {"EXPLORER", "EXPLORER", true},
      {"EXPLORER", "Explorer", true},
      {"explorer", "explorer", false},  // names are upper-cased, patterns are not
      {"EXPLORER", "EXPLORER2", false},
      {"EXPLORER", "EXPLORE", false},
      {"A*", "A", true},
      {"A*", "ABC", true},
      {"A*", "BA", false},
      {"*A", "A", true},  // a star and one more character: names ending in it
      {"*A", "BA", true},
      {"*A", "AB", false},
      {"*A", "", false},
      {"**A", "XB", false},
      {"*.TXT", "A:\\DIR\\F.TXT", true},
      {"*.TXT", "A:\\DIR\\F.TXT.BAK", false},
      {"*AB", "AAB", true},
      {"*A*B*C", "XAYBZC", true},
      {"*A*B*C", "XAYCZB", false},
      {"A*B", "A", false},
      {"A*B", "AB", true},
      {"A*B", "AXXB", true},
      {"A*B", "AXXBX", false},
      {"A:\\HOME\\*", "A:\\HOME\\", true},
      {"A:\\HOME\\*", "A:\\HOM", false},
      {"*X", "A:\\*", true},  // a star in the name stands for one pattern character after a star
      {"*XY", "A*", false},
      {"\xC0*", "\xC0\xE0", true},  // bytes above 0x7F compare as they are
      {"\xC0*", "\xE0", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wild_match(c.pattern, c.name), c.match) << c.pattern << " / " << c.name;
}

TEST(WildMatch, StaysFastOnPatternsWithManyStars) {
  std::string pattern;
  for (int i = 0; i < 60; ++i) pattern += "*A";
  pattern += "*B";
  const std::string name(259, 'A');
  EXPECT_FALSE(wild_match(pattern.c_str(), name.c_str()));  // would take forever with naive backtracking
}

class Filters : public DriverTest {
 protected:
  void set(const std::string& pi, const std::string& pe, const std::string& ai, const std::string& ae,
           bool reads = true, bool writes = true) {
    auto block = make_filter_block(pi, pe, ai, ae, reads, writes);
    ASSERT_EQ(control(acs::LOG_SET_FILTER, block.data(), 1026), 0u);
  }
  std::vector<std::string> list(filter_list_id id) {
    std::vector<std::string> out;
    for (std::uint32_t i = 0; i < filter_lists[id].count; ++i) out.push_back(filter_lists[id].patterns[i]);
    return out;
  }
};

TEST_F(Filters, SplittingTheTexts) {
  set(";;*;", "a;b;;c", "", ";", false, false);
  EXPECT_EQ(list(process_include), std::vector<std::string>{"*"});
  EXPECT_EQ(list(process_exclude), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(list(path_include).empty());
  EXPECT_TRUE(list(path_exclude).empty());
}

TEST_F(Filters, AtMostSixtyFourPatternsAreKept) {
  std::string many;
  for (int i = 0; i < 80; ++i) many += "P" + std::to_string(i % 10) + ";";
  ASSERT_LT(many.size(), 256u);
  set(many, "", "", "");
  ASSERT_EQ(filter_lists[process_include].count, kMaxPatterns);
  EXPECT_STREQ(filter_lists[process_include].patterns[63], "P3");
}

TEST_F(Filters, FieldWithoutAZeroByteEndsAtItsEnd) {
  std::vector<std::uint8_t> block(1026, 0);
  std::memset(block.data(), 'X', 256);  // process_include: 256 letters, no zero byte
  block[256] = 'Y';                     // process_exclude
  ASSERT_EQ(control(acs::LOG_SET_FILTER, block.data(), 1026), 0u);
  ASSERT_EQ(filter_lists[process_include].count, 1u);
  EXPECT_EQ(std::strlen(filter_lists[process_include].patterns[0]), 256u);
  EXPECT_EQ(list(process_exclude), std::vector<std::string>{"Y"});
}

TEST_F(Filters, NewBlockReplacesTheOldLists) {
  set("A;B", "C", "D", "E");
  set("Z", "", "", "");
  EXPECT_EQ(list(process_include), std::vector<std::string>{"Z"});
  EXPECT_TRUE(list(process_exclude).empty());
  EXPECT_TRUE(list(path_include).empty());
}

TEST_F(Filters, PatternWithoutHeapIsLeftOut) {
  acs::vxd::inject_failures(acs::vxd::Resource::heap, 1, 1);
  set("A;B;C", "", "", "");
  EXPECT_EQ(list(process_include), (std::vector<std::string>{"A", "C"}));
}

TEST_F(Filters, ExclusionWinsAndAnEmptyIncludeLetsNothingThrough) {
  const struct {
    const char *pi, *pe, *name;
    bool logged;
  } cases[] = {
      {"*", "", "NOTEPAD", true},        {"*", "NOTE*", "Notepad", false},
      {"", "", "NOTEPAD", false},        {"NOTEPAD", "", "notepad", true},
      {"notepad", "", "notepad", false}, {"W*;N*", "", "NOTEPAD", true},
      {"W*", "", "NOTEPAD", false},      {"*", "*", "X", false},
  };
  for (const auto& c : cases) {
    set(c.pi, c.pe, "", "");
    EXPECT_EQ(process_logged(c.name), c.logged) << c.pi << " - " << c.pe << " : " << c.name;
    set("", "", c.pi, c.pe);
    EXPECT_EQ(path_logged(c.name), c.logged) << c.pi << " - " << c.pe << " : " << c.name;
  }
}

TEST_F(Filters, WhichCallsBecomeRecords) {
  ASSERT_EQ(control_byte(acs::GUARD_SET_DRIVE, 'A'), 0u);
  ASSERT_EQ(control(acs::LOG_START), 0u);
  scripted.handle_paths = {{10, "\\HOME\\F.TXT"}};
  const struct {
    const char* what;
    const char *pi, *pe, *ai, *ae;
    bool reads, writes;
    Call call;
    bool recorded;
  } cases[] = {
      {"all-zero block", "", "", "", "", false, false, {.fn = IFSFN_OPEN, .path = "\\F"}, false},
      {"everything", "*", "", "*", "", false, false, {.fn = IFSFN_OPEN, .path = "\\F"}, true},
      {"read with reads off", "*", "", "*", "", false, true, {.fn = IFSFN_READ, .sfn = 10}, false},
      {"read with reads on", "*", "", "*", "", true, false, {.fn = IFSFN_READ, .sfn = 10}, true},
      {"write with writes off", "*", "", "*", "", true, false, {.fn = IFSFN_WRITE, .sfn = 10}, false},
      {"write with writes on", "*", "", "*", "", false, true, {.fn = IFSFN_WRITE, .sfn = 10}, true},
      {"path excluded", "*", "", "*", "A:\\HOME\\*", true, true, {.fn = IFSFN_READ, .sfn = 10}, false},
      {"program excluded", "*", "WORD", "*", "", true, true, {.fn = IFSFN_OPEN, .path = "\\F"}, false},
      {"search-next under *",
       "*",
       "",
       "*",
       "",
       false,
       false,
       {.fn = IFSFN_SEARCH, .path = "\\*.*", .flags = SEARCH_NEXT},
       true},
      {"search-next under A:\\*",
       "*",
       "",
       "A:\\*",
       "",
       false,
       false,
       {.fn = IFSFN_SEARCH, .path = "\\*.*", .flags = SEARCH_NEXT},
       false},
      {"flush ignores the path filter", "*", "", "", "", false, false, {.fn = IFSFN_FLUSH}, true},
      {"disk info ignores the path filter", "*", "", "", "", false, false, {.fn = IFSFN_GETDISKINFO}, true},
  };
  Program p("Word", 400);
  for (const auto& c : cases) {
    set(c.pi, c.pe, c.ai, c.ae, c.reads, c.writes);
    const std::uint32_t before = next_sequence.load();
    make_call(c.call);
    EXPECT_EQ(drain_log().size(), c.recorded ? 1u : 0u) << c.what;
    EXPECT_EQ(next_sequence.load() - before, c.recorded ? 1u : 0u) << c.what;
  }
}

}  // namespace
}  // namespace drivertest
