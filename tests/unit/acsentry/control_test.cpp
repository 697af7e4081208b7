// The control codes: what each changes and answers, and inputs shorter than what a code reads.
#include <cstring>

#include "fixture.h"

namespace drivertest {
namespace {

using namespace acsentry;

class Control : public DriverTest {};

TEST_F(Control, ModeCodesSetTheFlags) {
  EXPECT_EQ(control(acs::GUARD_LOCK_ALL), 0u);
  EXPECT_EQ(open_all.load(), 0);
  EXPECT_EQ(lock_all.load(), 1);
  EXPECT_EQ(control(acs::GUARD_OPEN_ALL), 0u);
  EXPECT_EQ(open_all.load(), 1);
  EXPECT_EQ(lock_all.load(), 0);
  EXPECT_EQ(control(acs::LOG_START), 0u);
  EXPECT_EQ(logging_on.load(), 1);
  EXPECT_EQ(control(acs::LOG_STOP), 0u);
  EXPECT_EQ(logging_on.load(), 0);
}

TEST_F(Control, SetDriveUpperCasesLettersOnly) {
  const struct {
    std::uint8_t sent, stored;
  } cases[] = {{'a', 'A'}, {'z', 'Z'}, {'A', 'A'}, {'1', '1'}, {0xE0, 0xE0}, {'{', '{'}};
  for (auto c : cases) {
    EXPECT_EQ(control_byte(acs::GUARD_SET_DRIVE, c.sent), 0u);
    EXPECT_EQ(protected_drive.load(), c.stored) << int(c.sent);
  }
}

TEST_F(Control, SetTimingTakesAnyNonZeroAsOn) {
  EXPECT_EQ(control_byte(acs::LOG_SET_TIMING, 0), 0u);
  EXPECT_EQ(timing_mode.load(), 0);
  EXPECT_EQ(control_byte(acs::LOG_SET_TIMING, 0x80), 0u);
  EXPECT_EQ(timing_mode.load(), 1);
}

TEST_F(Control, AllowPathUpperCasesAndEntersListMode) {
  ASSERT_EQ(control(acs::GUARD_LOCK_ALL), 0u);
  EXPECT_EQ(control_text(acs::GUARD_ALLOW_PATH, "users\\ivanov\xE4"), 0u);
  EXPECT_EQ(open_all.load(), 0);
  EXPECT_EQ(lock_all.load(), 0);
  ASSERT_EQ(allowed_count, 1u);
  EXPECT_STREQ(allowed_folders[0], "USERS\\IVANOV\xE4");
}

TEST_F(Control, ThirtyFirstFolderIsNotKeptButStillEndsLockedMode) {
  for (int i = 0; i < 30; ++i) ASSERT_EQ(control_text(acs::GUARD_ALLOW_PATH, "f" + std::to_string(i)), 0u);
  ASSERT_EQ(control(acs::GUARD_LOCK_ALL), 0u);
  EXPECT_EQ(control_text(acs::GUARD_ALLOW_PATH, "extra"), 0u);
  EXPECT_EQ(allowed_count, 30u);
  EXPECT_STREQ(allowed_folders[29], "F29");
  EXPECT_EQ(lock_all.load(), 0);
  EXPECT_EQ(open_all.load(), 0);
}

TEST_F(Control, ClearPathsEmptiesTheListAndKeepsTheMode) {
  ASSERT_EQ(control_text(acs::GUARD_ALLOW_PATH, "home"), 0u);
  EXPECT_EQ(control(acs::GUARD_CLEAR_PATHS), 0u);
  EXPECT_EQ(allowed_count, 0u);
  EXPECT_EQ(open_all.load(), 0);
  EXPECT_EQ(lock_all.load(), 0);
  // The list survives mode changes, so the old folders come back with a new one.
  ASSERT_EQ(control_text(acs::GUARD_ALLOW_PATH, "a"), 0u);
  ASSERT_EQ(control(acs::GUARD_OPEN_ALL), 0u);
  ASSERT_EQ(control_text(acs::GUARD_ALLOW_PATH, "b"), 0u);
  EXPECT_EQ(allowed_count, 2u);
}

TEST_F(Control, AllowPathWithoutHeapKeepsTheListButEntersListMode) {
  acs::vxd::inject_failures(acs::vxd::Resource::heap, 0, 1);
  EXPECT_EQ(control_text(acs::GUARD_ALLOW_PATH, "home"), 0u);
  EXPECT_EQ(allowed_count, 0u);
  EXPECT_EQ(open_all.load(), 0);
}

TEST_F(Control, SetProgramUpperCasesAndKeysOnlyNamesAProgramCanHave) {
  EXPECT_EQ(control_text(acs::GUARD_SET_PROGRAM, "acsdesk"), 0u);
  EXPECT_STREQ(own_program, "ACSDESK");
  EXPECT_EQ(own_program_key.load(), pack_program_name("ACSDESK"));
  // Stored, but longer than a program name as the hook reads it: it matches nothing.
  EXPECT_EQ(control_text(acs::GUARD_SET_PROGRAM, "longername"), 0u);
  EXPECT_STREQ(own_program, "LONGERNAME");
  EXPECT_EQ(own_program_key.load(), kNoProgram);
  EXPECT_EQ(control_text(acs::GUARD_SET_PROGRAM, std::string(263, 'q')), 0u);
  EXPECT_EQ(std::strlen(own_program), 263u);
}

// Inputs shorter than what the code reads, or texts that do not end where they must: the code
// answers an error and changes nothing.
TEST_F(Control, ShortOrUnendedInputsChangeNothing) {
  ASSERT_EQ(control_byte(acs::GUARD_SET_DRIVE, 'A'), 0u);
  ASSERT_EQ(control_text(acs::GUARD_SET_PROGRAM, "acsdesk"), 0u);
  ASSERT_EQ(control(acs::GUARD_LOCK_ALL), 0u);
  auto block = make_filter_block("*", "", "*", "", true, true);
  const char unended[4] = {'h', 'o', 'm', 'e'};
  const std::string too_long(264, 'p');  // 264 characters and then the zero byte
  const struct {
    const char* what;
    std::uint32_t code;
    const void* in;
    std::uint32_t size;
  } cases[] = {
      {"drive, no input", acs::GUARD_SET_DRIVE, nullptr, 0},
      {"drive, size 0", acs::GUARD_SET_DRIVE, "B", 0},
      {"timing, size 0", acs::LOG_SET_TIMING, "\0", 0},
      {"filter, 1025 bytes", acs::LOG_SET_FILTER, block.data(), 1025},
      {"filter, no input", acs::LOG_SET_FILTER, nullptr, 1026},
      {"allow, no zero byte", acs::GUARD_ALLOW_PATH, unended, 4},
      {"allow, size 0", acs::GUARD_ALLOW_PATH, "home", 0},
      {"program, no zero byte", acs::GUARD_SET_PROGRAM, unended, 4},
      {"program, 264 characters", acs::GUARD_SET_PROGRAM, too_long.c_str(), 265},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(control(c.code, c.in, c.size), kBadInput) << c.what;
    EXPECT_EQ(protected_drive.load(), 'A') << c.what;
    EXPECT_EQ(timing_mode.load(), 1) << c.what;
    EXPECT_EQ(filter_lists[process_include].count, 0u) << c.what;
    EXPECT_EQ(allowed_count, 0u) << c.what;
    EXPECT_EQ(lock_all.load(), 1) << c.what;
    EXPECT_STREQ(own_program, "ACSDESK") << c.what;
  }
  // A longer input than needed is read only as far as the code reads.
  std::vector<std::uint8_t> longer(block);
  longer.resize(2000, 'x');
  EXPECT_EQ(control(acs::LOG_SET_FILTER, longer.data(), 2000), 0u);
  EXPECT_EQ(filter_lists[process_include].count, 1u);
}

TEST_F(Control, LogReadWantsRoomForAWholePage) {
  std::vector<std::uint8_t> out(acs::LOG_READ_MIN_OUTPUT);
  std::uint32_t returned = 77;
  EXPECT_EQ(control(acs::LOG_READ, nullptr, 0, out.data(), acs::LOG_READ_MIN_OUTPUT - 1, &returned), 1u);
  EXPECT_EQ(returned, 77u);
  EXPECT_EQ(control(acs::LOG_READ, nullptr, 0, out.data(), acs::LOG_READ_MIN_OUTPUT, &returned), 0u);
  EXPECT_EQ(returned, 0u);
}

}  // namespace
}  // namespace drivertest
