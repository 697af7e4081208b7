// The activity record of each function, byte for byte, and the table of IFS functions that says
// which functions have one.
#include <cstring>
#include <fstream>
#include <sstream>

#include "acsentry/ifs_functions.h"
#include "fixture.h"

namespace drivertest {
namespace {

using namespace acsentry;

vxd_search_entry label_entry() {
  vxd_search_entry e{};
  std::memcpy(e.name, "MY DISK LBL\0Z", 13);
  return e;
}
vxd_search_entry file_entry() {
  vxd_search_entry e{};
  std::memcpy(e.name, "FILE    TXT ", 13);  // no zero byte within the field
  return e;
}
vxd_search_entry g_label = label_entry();
vxd_search_entry g_file = file_entry();

struct RecordCase {
  const char* what;
  Call call;
  const char* text;  // the expected record text, or 0 for none
  int answer = 0;
  std::u16string found = u"README.TXT";
  bool disk = false;
  std::uint32_t disk_length = 0;
  std::uint64_t disk_aux2 = 0;
};

const RecordCase kCases[] = {
    {"read",
     {.fn = IFSFN_READ, .sfn = 10, .attr = 512, .pos = 100},
     "Notepad\tRead\tA:\\HOME\\F.TXT\tOffset: 100 Length: 512\tSUCCESS"},
    {"write past 4 GiB",
     {.fn = IFSFN_WRITE, .sfn = 10, .attr = 16, .pos = 0x100000000LL},
     "Notepad\tWrite\tA:\\HOME\\F.TXT\tOffset: 4294967296 Length: 16\tSUCCESS"},
    {"find-next", {.fn = IFSFN_FINDNEXT, .sfn = 13}, "Notepad\tFindNext\tA:\\*.*\tREADME.TXT\tSUCCESS"},
    {"find-next at the end", {.fn = IFSFN_FINDNEXT, .sfn = 13}, "Notepad\tFindNext\tA:\\*.*\t\tNOMORE", 18},
    {"seek from the end",
     {.fn = IFSFN_SEEK, .sfn = 10, .flags = FILE_END, .pos = 10},
     "Notepad\tSeek\tA:\\HOME\\F.TXT\tEnd Offset: 10\tSUCCESS"},
    {"seek from the start",
     {.fn = IFSFN_SEEK, .sfn = 10, .flags = FILE_BEGIN, .pos = -3},
     "Notepad\tSeek\tA:\\HOME\\F.TXT\tBeginning Offset: -3\tSUCCESS"},
    {"final close",
     {.fn = IFSFN_CLOSE, .sfn = 10, .flags = CLOSE_FINAL},
     "Notepad\tClose\tA:\\HOME\\F.TXT\tCLOSE_FINAL\tSUCCESS"},
    {"close of a handle",
     {.fn = IFSFN_CLOSE, .sfn = 11, .flags = CLOSE_HANDLE},
     "Notepad\tClose\tA:\\OTHER\\F.TXT\tCLOSE_HANDLE\tSUCCESS"},
    {"close for a process",
     {.fn = IFSFN_CLOSE, .sfn = 11, .flags = CLOSE_FOR_PROCESS},
     "Notepad\tClose\tA:\\OTHER\\F.TXT\tCLOSE_FOR_PROCESS\tSUCCESS"},
    {"close of another kind",
     {.fn = IFSFN_CLOSE, .sfn = 11, .flags = 0xA},
     "Notepad\tClose\tA:\\OTHER\\F.TXT\t0x0A\tSUCCESS"},
    {"commit async",
     {.fn = IFSFN_COMMIT, .sfn = 10, .options = 4},
     "Notepad\tCommit\tA:\\HOME\\F.TXT\tASYNC\tSUCCESS"},
    {"commit",
     {.fn = IFSFN_COMMIT, .sfn = 10, .options = 0},
     "Notepad\tCommit\tA:\\HOME\\F.TXT\tNOACCESSUPDATE\tSUCCESS"},
    {"lock",
     {.fn = IFSFN_FILELOCKS, .sfn = 10, .flags = LOCK_REGION, .pos = 5, .aux2 = 10},
     "Notepad\tLock\tA:\\HOME\\F.TXT\tOffset: 5 Length:10\tSUCCESS"},
    {"unlock",
     {.fn = IFSFN_FILELOCKS, .sfn = 10, .flags = UNLOCK_REGION, .pos = 5, .aux2 = 10},
     "Notepad\tUnlock\tA:\\HOME\\F.TXT\tOffset: 5 Length:10\tSHARING",
     32},
    {"file times set modify",
     {.fn = IFSFN_FILETIMES, .sfn = 10, .flags = 1},
     "Notepad\tAttributes FILETIMES\tA:\\HOME\\F.TXT\tSet Modify\tSUCCESS"},
    {"file times get creation",
     {.fn = IFSFN_FILETIMES, .sfn = 10, .flags = 6},
     "Notepad\tAttributes FILETIMES\tA:\\HOME\\F.TXT\tGet Creation\tSUCCESS"},
    {"file times unnamed kind",
     {.fn = IFSFN_FILETIMES, .sfn = 10, .flags = 3},
     "Notepad\tAttributes FILETIMES\tA:\\HOME\\F.TXT\t\tSUCCESS"},
    {"find-close", {.fn = IFSFN_FINDCLOSE, .sfn = 13}, "Notepad\tFindClose\tA:\\*.*\t\tSUCCESS"},
    {"delete",
     {.fn = IFSFN_DELETE, .path = "\\HOME\\X.TXT"},
     "Notepad\tDelete\tA:\\HOME\\X.TXT\t\tNOTFOUND",
     2},
    {"mkdir",
     {.fn = IFSFN_DIR, .path = "\\HOME\\NEW", .flags = 0},
     "Notepad\tDirectory\tA:\\HOME\\NEW\tCREATE\tSUCCESS"},
    {"rmdir",
     {.fn = IFSFN_DIR, .path = "\\HOME\\NEW", .flags = 1},
     "Notepad\tDirectory\tA:\\HOME\\NEW\tDELETE\tSUCCESS"},
    {"check dir",
     {.fn = IFSFN_DIR, .path = "\\HOME", .flags = 2},
     "Notepad\tDirectory\tA:\\HOME\tCHECK\tSUCCESS"},
    {"dir other kind",
     {.fn = IFSFN_DIR, .path = "\\HOME", .flags = 9},
     "Notepad\tDirectory\tA:\\HOME\tQUERY\tSUCCESS"},
    {"get attributes",
     {.fn = IFSFN_FILEATTRIB, .path = "\\HOME", .flags = 0},
     "Notepad\tAttributes FILEATTRIB\tA:\\HOME\tGetAttributes\tSUCCESS"},
    {"set attributes",
     {.fn = IFSFN_FILEATTRIB, .path = "\\HOME", .flags = 1},
     "Notepad\tAttributes FILEATTRIB\tA:\\HOME\tSetAttributes\tSUCCESS"},
    {"attrib compressed size",
     {.fn = IFSFN_FILEATTRIB, .path = "\\F", .flags = 2},
     "Notepad\tAttributes FILEATTRIB\tA:\\F\tGET_ATTRIB_COMP_FILESIZE\tSUCCESS"},
    {"attrib modify time",
     {.fn = IFSFN_FILEATTRIB, .path = "\\F", .flags = 3},
     "Notepad\tAttributes FILEATTRIB\tA:\\F\tSET_ATTRIB_MODIFY_DATETIME\tSUCCESS"},
    {"attrib kind 4",
     {.fn = IFSFN_FILEATTRIB, .path = "\\F", .flags = 4},
     "Notepad\tAttributes FILEATTRIB\tA:\\F\t\tSUCCESS"},
    {"attrib set access",
     {.fn = IFSFN_FILEATTRIB, .path = "\\F", .flags = 5},
     "Notepad\tAttributes FILEATTRIB\tA:\\F\tSET_ATTRIB_LAST_ACCESS_DATETIME\tSUCCESS"},
    {"attrib get access",
     {.fn = IFSFN_FILEATTRIB, .path = "\\F", .flags = 6},
     "Notepad\tAttributes FILEATTRIB\tA:\\F\tGET_ATTRIB_LAST_ACCESS_DATETIME\tSUCCESS"},
    {"attrib set creation",
     {.fn = IFSFN_FILEATTRIB, .path = "\\F", .flags = 7},
     "Notepad\tAttributes FILEATTRIB\tA:\\F\tSET_ATTRIB_CREATION_DATETIME\tSUCCESS"},
    {"attrib get creation",
     {.fn = IFSFN_FILEATTRIB, .path = "\\F", .flags = 8},
     "Notepad\tAttributes FILEATTRIB\tA:\\F\tGET_ATTRIB_CREATION_DATETIME\tSUCCESS"},
    {"attrib kind 9",
     {.fn = IFSFN_FILEATTRIB, .path = "\\F", .flags = 9},
     "Notepad\tAttributes FILEATTRIB\tA:\\F\t\tSUCCESS"},
    {"flush", {.fn = IFSFN_FLUSH}, "Notepad\tFlushVolume\t\t\tSUCCESS"},
    {"disk info",
     {.fn = IFSFN_GETDISKINFO},
     "Notepad\tGetDiskInfo\tA:\tFree Space: 8589934592 bytes\tSUCCESS",
     0,
     u"",
     true,
     512,
     0x1000000},
    {"disk info without a drive",
     {.fn = IFSFN_GETDISKINFO, .drive = IFS_NO_DRIVE},
     "Notepad\tGetDiskInfo\t?:\tFree Space: 4096 bytes\tSUCCESS",
     0,
     u"",
     true,
     512,
     8},
    {"disk info failing", {.fn = IFSFN_GETDISKINFO, .drive = 3}, "Notepad\tGetDiskInfo\tC:\t\tNOTREADY", 21},
    {"open read-write, deny write",
     {.fn = IFSFN_OPEN, .path = "\\HOME\\F.TXT", .flags = 0x22, .options = 0x01},
     "Notepad\tOpen\tA:\\HOME\\F.TXT\tOPENEXISTING READWRITE DENYWRITE \tSUCCESS"},
    {"open with every action",
     {.fn = IFSFN_OPEN, .path = "\\F", .flags = 0x44, .options = 0x13},
     "Notepad\tOpen\tA:\\F\tCREATENEW OPENEXISTING REPLACEEXISTING DENYNONE \tSUCCESS"},
    {"open read-only, compatibility",
     {.fn = IFSFN_OPEN, .path = "\\F", .flags = 0x00, .options = 0},
     "Notepad\tOpen\tA:\\F\tREADONLY COMPATIBILITY \tSUCCESS"},
    {"open with unnamed modes",
     {.fn = IFSFN_OPEN, .path = "\\F", .flags = 0x57, .options = 0x02},
     "Notepad\tOpen\tA:\\F\tREPLACEEXISTING \tTOOMANYOPEN",
     4},
    {"open write-only deny read",
     {.fn = IFSFN_OPEN, .path = "\\F", .flags = 0x31, .options = 0},
     "Notepad\tOpen\tA:\\F\tWRITEONLY DENYREAD \tSUCCESS"},
    {"open execute deny all",
     {.fn = IFSFN_OPEN, .path = "\\F", .flags = 0x13, .options = 0},
     "Notepad\tOpen\tA:\\F\tEXECUTE DENYREADWRITE \tSUCCESS"},
    {"rename",
     {.fn = IFSFN_RENAME, .path = "\\HOME\\A.TXT", .target = "\\OTHER\\B.TXT"},
     "Notepad\tRename\tA:\\HOME\\A.TXT\tA:\\OTHER\\B.TXT\tACCDENIED",
     5},
    {"search for the label",
     {.fn = IFSFN_SEARCH, .path = "\\*.*", .flags = SEARCH_FIRST, .attr = 0x08, .data = &g_label},
     "Notepad\tSearch\tA:\\*.*\tVolumeLabel: MYDISKLBL\tSUCCESS"},
    {"search-next",
     {.fn = IFSFN_SEARCH, .path = "\\*.*", .flags = SEARCH_NEXT, .attr = 0x16, .data = &g_file},
     "Notepad\tSearch\tSearchNext\tFILETXT\tSUCCESS"},
    {"search failing",
     {.fn = IFSFN_SEARCH, .path = "\\*.*", .flags = SEARCH_FIRST, .data = &g_file},
     "Notepad\tSearch\tA:\\*.*\t\tNOMORE",
     259},
    {"ioctl", {.fn = IFSFN_IOCTL16DRIVE, .flags = 0x0D}, "Notepad\tIoctl\tA:\tSubfunction: 0Dh\tSUCCESS"},
    {"ioctl without a drive",
     {.fn = IFSFN_IOCTL16DRIVE, .drive = IFS_NO_DRIVE, .flags = 0xA5},
     "Notepad\tIoctl\t?:\tSubfunction: A5h\tINVALIDFUNC",
     1},
    {"find-open with a Cyrillic name",
     {.fn = IFSFN_FINDOPEN, .path = "\\HOME\\*.*"},
     "Notepad\tFindOpen\tA:\\HOME\\*.*\t\xCE\xF2\xF7\xE5\xF2.TXT\tSUCCESS",
     0,
     u"\u041E\u0442\u0447\u0435\u0442.TXT"},
    {"find-open failing",
     {.fn = IFSFN_FINDOPEN, .path = "\\EMPTY\\*.*"},
     "Notepad\tFindOpen\tA:\\EMPTY\\*.*\t\tNOTFOUND",
     3},
    {"unnamed result", {.fn = IFSFN_DELETE, .path = "\\F"}, "Notepad\tDelete\tA:\\F\t\t0x7b", 123},
    {"negative result", {.fn = IFSFN_DELETE, .path = "\\F"}, "Notepad\tDelete\tA:\\F\t\t0xffffffff", -1},
    {"a function with no record", {.fn = IFSFN_HANDLEINFO, .sfn = 10}, nullptr},
    {"enumerate is not recorded", {.fn = IFSFN_ENUMHANDLE, .sfn = 10}, nullptr},
};

class Records : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    ASSERT_EQ(control_byte(acs::GUARD_SET_DRIVE, 'A'), 0u);
    scripted.handle_paths = {{10, "\\HOME\\F.TXT"}, {11, "\\OTHER\\F.TXT"}, {13, "\\*.*"}};
    log_everything();
  }
};

TEST_F(Records, TextOfEachFunction) {
  Program p("Notepad", 200);
  std::uint32_t expected_sequence = 0;
  for (const auto& c : kCases) {
    for (int& a : scripted.answer) a = 0;
    scripted.answer[c.call.fn] = c.answer;
    scripted.found_name = c.found;
    scripted.set_disk = c.disk;
    scripted.live_length = c.disk_length;
    scripted.live_aux2 = c.disk_aux2;
    scripted.next_sfn = 50;
    make_call(c.call);
    auto records = drain_log();
    if (c.text == nullptr) {
      EXPECT_TRUE(records.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(records.size(), 1u) << c.what;
    EXPECT_EQ(records[0].text, c.text) << c.what;
    EXPECT_EQ(records[0].sequence, expected_sequence++) << c.what;
    EXPECT_EQ(records[0].zero, 0u) << c.what;
  }
}

TEST_F(Records, RefusedCallsAreNotRecorded) {
  ASSERT_EQ(control(acs::GUARD_LOCK_ALL), 0u);
  Program p("Notepad", 201);
  EXPECT_EQ(make_call({.fn = IFSFN_OPEN, .path = "\\HOME\\F.TXT"}).result, 1);
  EXPECT_TRUE(drain_log().empty());
}

TEST_F(Records, TimeIsTheDosTimeAtEntryOrTheTicksTheCallTook) {
  acs::vxd::set_wall_clock([]() -> std::int64_t { return 1700000000; });
  Program p("Notepad", 202);
  make_call({.fn = IFSFN_FLUSH});
  auto records = drain_log();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].time, IFSMgr_Get_DOSTime());
  acs::vxd::set_wall_clock(nullptr);

  ASSERT_EQ(control_byte(acs::LOG_SET_TIMING, 1), 0u);
  const std::uint64_t before = VTD_Get_Real_Time();
  make_call({.fn = IFSFN_FLUSH});
  const std::uint64_t spent = VTD_Get_Real_Time() - before;
  records = drain_log();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_LE(records[0].time, spent);
}

std::int64_t fixed_wall_clock() { return 1700000000; }
std::uint64_t g_monotonic_ns = 0;
std::uint64_t scripted_monotonic() { return g_monotonic_ns; }

// Logging comes on while a call is in the file system: the call's record still carries the stamp of
// its entry, by the timing mode it entered with (it carried 0, as no stamp was taken with logging
// off).
TEST_F(Records, ACallThatEnteredWhileLoggingWasOffCarriesItsEntryStamp) {
  acs::vxd::set_wall_clock(&fixed_wall_clock);
  acs::vxd::set_monotonic_clock(&scripted_monotonic);
  const std::uint32_t dos_time_at_entry = IFSMgr_Get_DOSTime();
  struct Case {
    const char* what;
    std::uint8_t timing;
    std::uint32_t time;
  };
  const Case cases[] = {
      {"DOS date and time at entry", 0, dos_time_at_entry},
      {"ticks the call took: one second", 1, 1193182},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(control(acs::LOG_STOP), 0u);
    ASSERT_EQ(control_byte(acs::LOG_SET_TIMING, c.timing), 0u);
    g_monotonic_ns = 10000000000;  // 10 s at entry
    scripted.during = [] {
      control(acs::LOG_START);
      g_monotonic_ns += 1000000000;
    };
    Program p("Notepad", 206);
    make_call({.fn = IFSFN_FLUSH});
    scripted.during = nullptr;
    auto records = drain_log();
    ASSERT_EQ(records.size(), 1u) << c.what;
    EXPECT_EQ(records[0].time, c.time) << c.what;
  }
  acs::vxd::set_monotonic_clock(nullptr);
  acs::vxd::set_wall_clock(nullptr);
}

TEST_F(Records, OwnProgramsCallsAreRecordedUnderItsSpelling) {
  ASSERT_EQ(control_text(acs::GUARD_SET_PROGRAM, "acsdesk"), 0u);
  ASSERT_EQ(control(acs::GUARD_LOCK_ALL), 0u);
  Program p("AcsDesk", 203, true);
  EXPECT_EQ(make_call({.fn = IFSFN_DELETE, .path = "\\STATS\\X"}).result, 0);
  auto records = drain_log();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text, "AcsDesk\tDelete\tA:\\STATS\\X\t\tSUCCESS");
}

TEST_F(Records, OverlongTextIsCutTo263Characters) {
  Program p("Notepad", 204);
  std::string deep;
  while (deep.size() < 240) deep += "\\ABCDEFGHIJ";
  scripted.found_name = std::u16string(200, u'N');
  make_call({.fn = IFSFN_FINDOPEN, .path = deep});
  auto records = drain_log();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text.size(), 263u);
  EXPECT_EQ(records[0].text.rfind("Notepad\tFindOpen\tA:\\ABCDEFGHIJ", 0), 0u);
}

TEST_F(Records, FoundNameLongerThanTheDetailsIsCut) {
  Program p("Notepad", 205);
  scripted.found_name = std::u16string(259, u'L');
  make_call({.fn = IFSFN_FINDNEXT, .sfn = 13});
  auto records = drain_log();
  ASSERT_EQ(records.size(), 1u);
  // name, function and path, then 255 letters of the name: cut at 263 characters in all.
  EXPECT_EQ(records[0].text, "Notepad\tFindNext\tA:\\*.*\t" + std::string(263 - 24, 'L'));
}

// The function numbers platform/vxd/ifs.h defines, by their names without IFSFN_.
std::vector<std::pair<std::string, int>> interface_functions() {
  std::ifstream in(ACS_IFS_HEADER);
  std::vector<std::pair<std::string, int>> out;
  const std::string prefix = "#define IFSFN_";
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) != 0) continue;
    std::istringstream fields(line.substr(prefix.size()));
    std::string name;
    int number = -1;
    if (fields >> name >> number) out.emplace_back(name, number);
  }
  return out;
}

// The second field of a record text: its verb.
std::string verb_of(const char* text) {
  const std::string t = text;
  const std::size_t first = t.find('\t');
  return t.substr(first + 1, t.find('\t', first + 1) - first - 1);
}

TEST_F(Records, EveryFunctionOfTheInterfaceHasItsRowAndTheRecordOfTheCases) {
  const auto functions = interface_functions();
  ASSERT_GE(functions.size(), 30u) << "the function numbers of " << ACS_IFS_HEADER;
  EXPECT_EQ(kIfsFunctionCount, functions.size()) << "a row for a function the interface does not have";
  Program p("Notepad", 207);
  for (const auto& [name, number] : functions) {
    const ifs_function& row = ifs_function_of(number);
    EXPECT_EQ(row.fn, number) << name;
    EXPECT_EQ(std::string(row.name), name) << number;
    int cases = 0;
    for (const RecordCase& c : kCases) {
      if (c.call.fn != number) continue;
      ++cases;
      if (row.verb == nullptr) {
        EXPECT_EQ(c.text, nullptr) << c.what << ": " << name << " has no record";
        continue;
      }
      ASSERT_NE(c.text, nullptr) << c.what << ": " << name << " is recorded";
      const std::string verb = verb_of(c.text);
      EXPECT_TRUE(verb == row.verb || (row.verb_if_kind != nullptr && verb == row.verb_if_kind))
          << c.what << ": " << verb << " is not the verb of " << name;
    }
    if (row.verb != nullptr) {
      EXPECT_GT(cases, 0) << name << " is recorded, and no case says what its record is";
      continue;
    }
    // A function without a record makes none, whatever it names.
    make_call({.fn = number, .path = "\\HOME\\F.TXT", .sfn = 10});
    EXPECT_TRUE(drain_log().empty()) << name;
  }
}

TEST_F(Records, AFunctionNumberTheInterfaceDoesNotHaveIsPassedOnUnrecorded) {
  for (int number : {-1, 4, 9, 20, 29, IFSFN_DASDIO + 1, 1000}) {
    const ifs_function& row = ifs_function_of(number);
    EXPECT_EQ(row.verb, nullptr) << number;
    EXPECT_EQ(row.path, path_source::none) << number;
    EXPECT_EQ(row.decide, nullptr) << number;
    EXPECT_EQ(row.upkeep, nullptr) << number;
  }
  // The numbers in the gaps, through the chain (the scripted file system counts calls by number).
  ASSERT_EQ(control(acs::GUARD_LOCK_ALL), 0u);
  Program p("Notepad", 208);
  for (int number : {4, 9, 20, 29}) {
    const Outcome out = make_call({.fn = number, .path = "\\HOME\\F.TXT", .sfn = 10});
    EXPECT_TRUE(out.reached_fs) << number;
    EXPECT_EQ(out.result, 0) << number;
    EXPECT_TRUE(drain_log().empty()) << number;
  }
}

}  // namespace
}  // namespace drivertest
