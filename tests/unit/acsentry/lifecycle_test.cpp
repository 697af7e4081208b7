// The descriptor block, the control procedure's messages, loading, unloading and loading again.
#include <cstring>

#include "fixture.h"

namespace drivertest {
namespace {

using namespace acsentry;

TEST(DescriptorBlock, CarriesNameMarkAndControlProcedure) {
  EXPECT_EQ(vxd_ddb_check(&_The_DDB), 1);
  EXPECT_EQ(std::memcmp(_The_DDB.name, "ACSNTRY ", 8), 0);
  EXPECT_EQ(_The_DDB.sdk_version, 0x0400);
  EXPECT_EQ(_The_DDB.req_device_number, 0);
  EXPECT_EQ(_The_DDB.dev_major_version, 1);
  EXPECT_EQ(_The_DDB.dev_minor_version, 0);
  EXPECT_EQ(_The_DDB.flags, 0);
  EXPECT_EQ(_The_DDB.init_order, 0x80000000u);
  EXPECT_EQ(_The_DDB.service_table_size, 0u);
  EXPECT_EQ(_The_DDB.win32_service_table, nullptr);
  const std::uint8_t mark[4] = {0x76, 0x65, 0x72, 0x50};
  EXPECT_EQ(std::memcmp(_The_DDB.mark, mark, 4), 0);
  ASSERT_NE(_The_DDB.v86_api_proc, nullptr);
  _The_DDB.v86_api_proc();
  _The_DDB.pm_api_proc();
}

void expect_initial_state() {
  EXPECT_EQ(protected_drive.load(), 'E');
  EXPECT_EQ(open_all.load(), 1);
  EXPECT_EQ(lock_all.load(), 0);
  EXPECT_EQ(allowed_count, 0u);
  EXPECT_EQ(own_program[0], '\0');
  EXPECT_EQ(own_program_key.load(), kNoProgram);
  EXPECT_EQ(logging_on.load(), 0);
  EXPECT_EQ(timing_mode.load(), 1);
  EXPECT_EQ(next_sequence.load(), 0u);
  EXPECT_EQ(page_count, 1u);
  EXPECT_EQ(max_pages, 5u);
  EXPECT_FALSE(page_alloc_busy);
  EXPECT_EQ(log_reads.load(), 0);
  EXPECT_EQ(log_writes.load(), 0);
  EXPECT_FALSE(any_program_logged.load());
  EXPECT_EQ(free_names, nullptr);
  ASSERT_NE(current_page, nullptr);
  EXPECT_EQ(current_page->used, 0u);
  EXPECT_EQ(current_page->older, nullptr);
  for (auto& list : filter_lists) EXPECT_EQ(list.count, 0u);
  for (std::uint8_t b : acsentry::filter_block) ASSERT_EQ(b, 0);
  for (auto* head : name_table) ASSERT_EQ(head, nullptr);
  EXPECT_EQ(acs::ifs::hook_count(), 1);
}

class Lifecycle : public DriverTest {};

TEST_F(Lifecycle, LoadStartsFromTheInitialState) { expect_initial_state(); }

TEST_F(Lifecycle, UnloadAndLoadAgainStartsFromTheInitialState) {
  ASSERT_EQ(control_text(acs::GUARD_SET_PROGRAM, "acsdesk"), 0u);
  ASSERT_EQ(control_byte(acs::GUARD_SET_DRIVE, 'A'), 0u);
  ASSERT_EQ(control_text(acs::GUARD_ALLOW_PATH, "home"), 0u);
  log_everything();
  {
    Program p("NOTEPAD", 40);
    make_call({.fn = IFSFN_OPEN, .path = "\\HOME\\A.TXT"});
  }
  ASSERT_GT(next_sequence.load(), 0u);
  {
    Program p("NOTEPAD", 40);
    scripted.next_sfn = 3;
    make_call({.fn = IFSFN_OPEN, .path = "\\HOME\\B.TXT"});
    make_call({.fn = IFSFN_CLOSE, .sfn = 3, .flags = CLOSE_FINAL});  // an entry on the free list
  }
  max_pages = 2;
  ASSERT_EQ(_The_DDB.control_proc(Sys_Dynamic_Device_Exit, Get_Sys_VM_Handle(), nullptr), 1u);
  EXPECT_EQ(acs::ifs::hook_count(), 0);
  ASSERT_EQ(_The_DDB.control_proc(Sys_Dynamic_Device_Init, Get_Sys_VM_Handle(), nullptr), 1u);
  expect_initial_state();
}

TEST_F(Lifecycle, MessagesAndTheirAnswers) {
  EXPECT_EQ(_The_DDB.control_proc(0x05, Get_Sys_VM_Handle(), nullptr), 1u);  // unknown message
  EXPECT_EQ(control(DIOC_OPEN), 0u);
  EXPECT_EQ(control(DIOC_CLOSEHANDLE), 1u);
  EXPECT_EQ(control(0x83000000u), 1u);
  // A second init while loaded changes nothing.
  ASSERT_EQ(control_byte(acs::GUARD_SET_DRIVE, 'A'), 0u);
  EXPECT_EQ(_The_DDB.control_proc(Sys_Dynamic_Device_Init, Get_Sys_VM_Handle(), nullptr), 1u);
  EXPECT_EQ(protected_drive.load(), 'A');
  EXPECT_EQ(acs::ifs::hook_count(), 1);
}

TEST_F(Lifecycle, TeardownFreesEverythingTakenWhileLoaded) {
  ASSERT_EQ(control_byte(acs::GUARD_SET_DRIVE, 'A'), 0u);
  for (const char* f : {"one", "two", "three"}) ASSERT_EQ(control_text(acs::GUARD_ALLOW_PATH, f), 0u);
  log_everything();
  max_pages = 3;  // several pages in the list
  {
    Program p("WORD", 41);
    for (int i = 0; i < 20000; ++i) {
      scripted.next_sfn = static_cast<std::uint16_t>(i % 300);
      make_call({.fn = IFSFN_OPEN, .path = "\\ONE\\F" + std::to_string(i % 50)});
      if (i % 3 == 0)
        make_call({.fn = IFSFN_CLOSE, .sfn = static_cast<std::uint16_t>(i % 300), .flags = CLOSE_FINAL});
    }
    for (std::uint16_t sfn = 0; sfn < 10; ++sfn)
      make_call({.fn = IFSFN_CLOSE, .sfn = sfn, .flags = CLOSE_FINAL});
  }
  EXPECT_EQ(page_count, 3u);
  EXPECT_NE(free_names, nullptr);
  // TearDown unloads and checks that every heap block, page, semaphore and hook came back.
}

TEST_F(Lifecycle, AfterTeardownNoCallReachesTheDriver) {
  ASSERT_EQ(control_byte(acs::GUARD_SET_DRIVE, 'A'), 0u);
  ASSERT_EQ(control(acs::GUARD_LOCK_ALL), 0u);
  ASSERT_EQ(_The_DDB.control_proc(Sys_Dynamic_Device_Exit, Get_Sys_VM_Handle(), nullptr), 1u);
  Program p("NOTEPAD", 42);
  Outcome out = make_call({.fn = IFSFN_OPEN, .path = "\\X.TXT"});
  EXPECT_EQ(out.result, 0);
  EXPECT_TRUE(out.reached_fs);
  EXPECT_EQ(control(acs::GUARD_OPEN_ALL), 1u);  // an unloaded driver answers no control code
  EXPECT_EQ(_The_DDB.control_proc(Sys_Dynamic_Device_Exit, Get_Sys_VM_Handle(), nullptr), 1u);
  ASSERT_EQ(_The_DDB.control_proc(Sys_Dynamic_Device_Init, Get_Sys_VM_Handle(), nullptr), 1u);
}

// A load that cannot have what it needs fails and keeps nothing; the next load works.
struct InitFailure {
  const char* what;
  acs::vxd::Resource kind;
  int skip;
};

class FailedLoad : public ::testing::TestWithParam<InitFailure> {
 protected:
  void SetUp() override { acs::ifs::register_hook_chain(); }
};

TEST_P(FailedLoad, GivesBackWhatItTookAndLoadsLater) {
  const long heap = acs::vxd::outstanding(acs::vxd::Resource::heap);
  const long pages = acs::vxd::outstanding(acs::vxd::Resource::pages);
  const long sems = acs::vxd::outstanding(acs::vxd::Resource::semaphore);
  acs::vxd::inject_failures(GetParam().kind, GetParam().skip, 1);
  EXPECT_EQ(_The_DDB.control_proc(Sys_Dynamic_Device_Init, Get_Sys_VM_Handle(), nullptr), 0u);
  acs::vxd::clear_injected_failures();
  EXPECT_EQ(acs::vxd::outstanding(acs::vxd::Resource::heap), heap);
  EXPECT_EQ(acs::vxd::outstanding(acs::vxd::Resource::pages), pages);
  EXPECT_EQ(acs::vxd::outstanding(acs::vxd::Resource::semaphore), sems);
  EXPECT_EQ(acs::ifs::hook_count(), 0);
  EXPECT_EQ(control(DIOC_OPEN), 1u);  // not loaded
  ASSERT_EQ(_The_DDB.control_proc(Sys_Dynamic_Device_Init, Get_Sys_VM_Handle(), nullptr), 1u);
  EXPECT_EQ(acs::ifs::hook_count(), 1);
  EXPECT_EQ(_The_DDB.control_proc(Sys_Dynamic_Device_Exit, Get_Sys_VM_Handle(), nullptr), 1u);
  EXPECT_EQ(acs::vxd::outstanding(acs::vxd::Resource::heap), heap);
}

INSTANTIATE_TEST_SUITE_P(Each, FailedLoad,
                         ::testing::Values(InitFailure{"first semaphore", acs::vxd::Resource::semaphore, 0},
                                           InitFailure{"third semaphore", acs::vxd::Resource::semaphore, 2},
                                           InitFailure{"page header", acs::vxd::Resource::heap, 0},
                                           InitFailure{"page block", acs::vxd::Resource::pages, 0},
                                           InitFailure{"hook", acs::vxd::Resource::hook, 0}),
                         [](const ::testing::TestParamInfo<InitFailure>& param_info) {
                           std::string n = param_info.param.what;
                           for (char& c : n) c = (c == ' ') ? '_' : c;
                           return n;
                         });

}  // namespace
}  // namespace drivertest
