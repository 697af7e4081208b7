// The handle-name table: opens remember, final closes forget, the file system is asked on a miss.
#include "fixture.h"

namespace drivertest {
namespace {

using namespace acsentry;

class Names : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    ASSERT_EQ(control_byte(acs::GUARD_SET_DRIVE, 'A'), 0u);
    ASSERT_EQ(control_text(acs::GUARD_ALLOW_PATH, "home"), 0u);
  }
  std::string name_of(std::uint16_t key) {
    char path[kPathRoom];
    return find_name(key, path) ? std::string(path) : std::string("<none>");
  }
  Program program{"NOTEPAD", 100};
};

TEST_F(Names, OpenRemembersAndTheHandleIsDecidedByItsPath) {
  ASSERT_EQ(control(acs::GUARD_OPEN_ALL), 0u);
  scripted.next_sfn = 5;
  ASSERT_EQ(make_call({.fn = IFSFN_OPEN, .path = "\\OTHER\\SECRET.TXT"}).result, 0);
  EXPECT_EQ(name_of(5), "A:\\OTHER\\SECRET.TXT");
  ASSERT_EQ(control_text(acs::GUARD_ALLOW_PATH, "home"), 0u);  // List mode from here
  EXPECT_FALSE(make_call({.fn = IFSFN_READ, .sfn = 5}).reached_fs);
  EXPECT_EQ(scripted.enum_calls, 0);
}

TEST_F(Names, TwoOpensWithOneNumberKeepTwoEntriesAndAFinalCloseRemovesTheNewer) {
  scripted.next_sfn = 9;
  make_call({.fn = IFSFN_OPEN, .path = "\\HOME\\OLD.TXT"});
  make_call({.fn = IFSFN_OPEN, .path = "\\HOME\\NEW.TXT"});
  EXPECT_EQ(name_of(9), "A:\\HOME\\NEW.TXT");
  make_call({.fn = IFSFN_CLOSE, .sfn = 9, .flags = CLOSE_HANDLE});
  EXPECT_EQ(name_of(9), "A:\\HOME\\NEW.TXT");  // not a final close
  make_call({.fn = IFSFN_CLOSE, .sfn = 9, .flags = CLOSE_FINAL});
  EXPECT_EQ(name_of(9), "A:\\HOME\\OLD.TXT");
  make_call({.fn = IFSFN_CLOSE, .sfn = 9, .flags = CLOSE_FINAL});
  EXPECT_EQ(name_of(9), "<none>");
}

TEST_F(Names, KeysInOneBucketStayApart) {
  // 4, 5, 6 and 7 share bucket 1; 0x404 shares it too.
  for (std::uint16_t key :
       {std::uint16_t{4}, std::uint16_t{5}, std::uint16_t{6}, std::uint16_t{7}, std::uint16_t{0x404}}) {
    scripted.next_sfn = key;
    make_call({.fn = IFSFN_OPEN, .path = "\\HOME\\F" + std::to_string(key)});
  }
  make_call({.fn = IFSFN_CLOSE, .sfn = 6, .flags = CLOSE_FINAL});
  EXPECT_EQ(name_of(4), "A:\\HOME\\F4");
  EXPECT_EQ(name_of(6), "<none>");
  EXPECT_EQ(name_of(0x404), "A:\\HOME\\F1028");
  EXPECT_EQ(name_of(7), "A:\\HOME\\F7");
}

TEST_F(Names, FailedOpenLeavesNoEntry) {
  scripted.answer[IFSFN_OPEN] = ERROR_FILE_NOT_FOUND;
  scripted.next_sfn = 12;
  EXPECT_EQ(make_call({.fn = IFSFN_OPEN, .path = "\\HOME\\MISSING.TXT"}).result, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(name_of(12), "<none>");
}

TEST_F(Names, FindOpenRemembersAndFindCloseForgets) {
  scripted.next_sfn = 3;
  make_call({.fn = IFSFN_FINDOPEN, .path = "\\HOME\\*.*"});
  EXPECT_EQ(name_of(3), "A:\\HOME\\*.*");
  make_call({.fn = IFSFN_FINDCLOSE, .sfn = 3});
  EXPECT_EQ(name_of(3), "<none>");
}

TEST_F(Names, DeleteTouchesNoHandleName) {
  scripted.next_sfn = 0;
  make_call({.fn = IFSFN_OPEN, .path = "\\HOME\\KEEP.TXT"});
  make_call({.fn = IFSFN_DELETE, .path = "\\HOME\\OTHER.TXT", .sfn = 0});
  EXPECT_EQ(name_of(0), "A:\\HOME\\KEEP.TXT");
}

TEST_F(Names, HandleOpenedBeforeLoadIsNamedByTheFileSystem) {
  scripted.handle_paths[21] = "\\OTHER\\EARLY.TXT";
  EXPECT_FALSE(make_call({.fn = IFSFN_WRITE, .sfn = 21}).reached_fs);
  EXPECT_EQ(scripted.enum_calls, 1);
  EXPECT_EQ(name_of(21), "A:\\OTHER\\EARLY.TXT");
  EXPECT_FALSE(make_call({.fn = IFSFN_WRITE, .sfn = 21}).reached_fs);
  EXPECT_EQ(scripted.enum_calls, 1);  // remembered: asked once
}

TEST_F(Names, HandleWhoseNameCannotBeHadPassesUnderItsNumber) {
  log_everything();
  EXPECT_TRUE(make_call({.fn = IFSFN_READ, .sfn = 0x1F}).reached_fs);
  acs::vxd::inject_failures(acs::vxd::Resource::ifs_heap, 0, 1);
  scripted.handle_paths[0x2A] = "\\OTHER\\X";
  EXPECT_TRUE(make_call({.fn = IFSFN_READ, .sfn = 0x2A}).reached_fs);  // no buffer for the request
  EXPECT_EQ(name_of(0x1F), "<none>");
  auto records = drain_log();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].text, "NOTEPAD\tRead\t0x1F\tOffset: 0 Length: 0\tSUCCESS");
  EXPECT_EQ(records[1].text, "NOTEPAD\tRead\t0x2A\tOffset: 0 Length: 0\tSUCCESS");
}

TEST_F(Names, HeapFailureLeavesTheTableAsItWas) {
  scripted.next_sfn = 8;
  acs::vxd::inject_failures(acs::vxd::Resource::heap, 0, 1);  // the entry
  make_call({.fn = IFSFN_OPEN, .path = "\\HOME\\A"});
  EXPECT_EQ(name_of(8), "<none>");
  acs::vxd::inject_failures(acs::vxd::Resource::heap, 1, 1);  // the entry is had, its text is not
  make_call({.fn = IFSFN_OPEN, .path = "\\HOME\\B"});
  EXPECT_EQ(name_of(8), "<none>");
  acs::vxd::clear_injected_failures();
  make_call({.fn = IFSFN_OPEN, .path = "\\HOME\\C"});
  EXPECT_EQ(name_of(8), "A:\\HOME\\C");
}

TEST_F(Names, FreedEntriesAreReused) {
  scripted.next_sfn = 30;
  make_call({.fn = IFSFN_OPEN, .path = "\\HOME\\A"});
  make_call({.fn = IFSFN_CLOSE, .sfn = 30, .flags = CLOSE_FINAL});
  ASSERT_NE(free_names, nullptr);
  name_entry* spare = free_names;
  make_call({.fn = IFSFN_OPEN, .path = "\\HOME\\B"});
  EXPECT_EQ(free_names, nullptr);
  EXPECT_EQ(name_table[name_bucket(30)], spare);
}

}  // namespace
}  // namespace drivertest
