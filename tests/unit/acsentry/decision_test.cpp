// The access decision through the hook chain, in the three modes, for programs of chosen names.
#include "fixture.h"

namespace drivertest {
namespace {

using namespace acsentry;

enum Mode { kOpen = 0, kLocked = 1, kList = 2 };

class Decision : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    ASSERT_EQ(control_byte(acs::GUARD_SET_DRIVE, 'a'), 0u);
    ASSERT_EQ(control_text(acs::GUARD_SET_PROGRAM, "acsdesk"), 0u);
    // What the file system answers when the hook asks for a handle's name.
    scripted.handle_paths = {{10, "\\HOME\\F.TXT"},  {11, "\\OTHER\\F.TXT"}, {12, "\\ROOT.TXT"},
                             {13, "\\*.*"},          {14, "\\OTHER\\*.*"},   {15, "\\HOME\\*.*"},
                             {16, "\\HOMEX\\F.TXT"}, {20, "\\OTHER\\F.TXT"}};
  }

  void set_mode(Mode mode) {
    ASSERT_EQ(control(acs::GUARD_CLEAR_PATHS), 0u);
    if (mode == kOpen) {
      ASSERT_EQ(control(acs::GUARD_OPEN_ALL), 0u);
    } else if (mode == kLocked) {
      ASSERT_EQ(control(acs::GUARD_LOCK_ALL), 0u);
    } else {
      ASSERT_EQ(control_text(acs::GUARD_ALLOW_PATH, "home"), 0u);
    }
  }
};

struct DecisionCase {
  const char* what;
  Call call;
  const char* passes;  // by mode: Open, Locked, List; 'P' passes, 'R' refused
};

const DecisionCase kCases[] = {
    {"read in home", {.fn = IFSFN_READ, .sfn = 10}, "PRP"},
    {"read elsewhere", {.fn = IFSFN_READ, .sfn = 11}, "PRR"},
    {"write elsewhere", {.fn = IFSFN_WRITE, .sfn = 11}, "PRR"},
    {"write in home", {.fn = IFSFN_WRITE, .sfn = 10}, "PRP"},
    {"commit elsewhere", {.fn = IFSFN_COMMIT, .sfn = 11}, "PRR"},
    {"locks elsewhere", {.fn = IFSFN_FILELOCKS, .sfn = 11}, "PRR"},
    {"times elsewhere", {.fn = IFSFN_FILETIMES, .sfn = 11}, "PRR"},
    {"times in home", {.fn = IFSFN_FILETIMES, .sfn = 10}, "PRP"},
    {"read of a root file", {.fn = IFSFN_READ, .sfn = 12}, "PRR"},
    {"sibling folder that begins like home", {.fn = IFSFN_READ, .sfn = 16}, "PRR"},
    {"find-next at the root", {.fn = IFSFN_FINDNEXT, .sfn = 13}, "PPP"},
    {"find-next elsewhere", {.fn = IFSFN_FINDNEXT, .sfn = 14}, "PRR"},
    {"find-next in home", {.fn = IFSFN_FINDNEXT, .sfn = 15}, "PRP"},
    {"seek elsewhere is never refused", {.fn = IFSFN_SEEK, .sfn = 11}, "PPP"},
    {"open in home", {.fn = IFSFN_OPEN, .path = "\\HOME\\X.TXT"}, "PRP"},
    {"open of the home folder itself", {.fn = IFSFN_OPEN, .path = "\\HOME"}, "PRP"},
    {"open elsewhere", {.fn = IFSFN_OPEN, .path = "\\OTHER\\X.TXT"}, "PRR"},
    {"open at the root", {.fn = IFSFN_OPEN, .path = "\\X.TXT"}, "PRR"},
    {"open in a sibling named like home", {.fn = IFSFN_OPEN, .path = "\\HOMEWORK\\X.TXT"}, "PRR"},
    {"delete elsewhere", {.fn = IFSFN_DELETE, .path = "\\OTHER\\X.TXT"}, "PRR"},
    {"delete in home", {.fn = IFSFN_DELETE, .path = "\\HOME\\X.TXT"}, "PRP"},
    {"mkdir elsewhere", {.fn = IFSFN_DIR, .path = "\\OTHER\\NEW"}, "PRR"},
    {"mkdir in home", {.fn = IFSFN_DIR, .path = "\\HOME\\NEW"}, "PRP"},
    {"rename from home to elsewhere",
     {.fn = IFSFN_RENAME, .path = "\\HOME\\F.TXT", .target = "\\OTHER\\F.TXT"},
     "PRP"},
    {"rename from elsewhere into home",
     {.fn = IFSFN_RENAME, .path = "\\OTHER\\F.TXT", .target = "\\HOME\\F.TXT"},
     "PRR"},
    {"attributes of the drive itself", {.fn = IFSFN_FILEATTRIB, .path = "\\"}, "PPP"},
    {"attributes elsewhere", {.fn = IFSFN_FILEATTRIB, .path = "\\OTHER"}, "PRR"},
    {"attributes in home", {.fn = IFSFN_FILEATTRIB, .path = "\\HOME\\F.TXT"}, "PRP"},
    {"search-first at the root", {.fn = IFSFN_SEARCH, .path = "\\*.*", .flags = SEARCH_FIRST}, "PPP"},
    {"search-first elsewhere", {.fn = IFSFN_SEARCH, .path = "\\OTHER\\*.*", .flags = SEARCH_FIRST}, "PRR"},
    {"search-next elsewhere", {.fn = IFSFN_SEARCH, .path = "\\OTHER\\*.*", .flags = SEARCH_NEXT}, "PPP"},
    {"find-open elsewhere is never refused", {.fn = IFSFN_FINDOPEN, .path = "\\OTHER\\*.*"}, "PPP"},
    {"open on another drive", {.fn = IFSFN_OPEN, .drive = 2, .path = "\\OTHER\\X.TXT"}, "PPP"},
    {"read on another drive", {.fn = IFSFN_READ, .drive = 2, .sfn = 20}, "PPP"},
    {"open without a drive", {.fn = IFSFN_OPEN, .drive = IFS_NO_DRIVE, .path = "\\OTHER\\X.TXT"}, "PPP"},
    {"attributes without a drive", {.fn = IFSFN_FILEATTRIB, .drive = IFS_NO_DRIVE, .path = "\\OTHER"}, "PPP"},
    {"read on a handle whose name cannot be had", {.fn = IFSFN_READ, .sfn = 30}, "PPP"},
    {"read on a handle without a function table",
     {.fn = IFSFN_READ, .sfn = 11, .with_handle_table = false},
     "PPP"},
    {"a function that is not decided", {.fn = IFSFN_FLUSH}, "PPP"},
};

TEST_F(Decision, TableInEveryMode) {
  Program notepad("NOTEPAD", 50);
  for (int mode : {kOpen, kLocked, kList}) {
    set_mode(static_cast<Mode>(mode));
    for (const auto& c : kCases) {
      forget_name(c.call.sfn);  // the name is asked for again in each mode
      Outcome out = make_call(c.call);
      const bool should_pass = c.passes[mode] == 'P';
      if (should_pass) {
        EXPECT_TRUE(out.reached_fs) << c.what << " in mode " << mode;
        EXPECT_EQ(out.result, 0) << c.what << " in mode " << mode;
      } else {
        EXPECT_FALSE(out.reached_fs) << c.what << " in mode " << mode;
        EXPECT_EQ(out.result, 1) << c.what << " in mode " << mode;
        EXPECT_EQ(out.error, 1) << c.what << " in mode " << mode;
      }
    }
  }
}

TEST_F(Decision, RefusedDeleteAnswersOneLikeEveryRefusal) {
  set_mode(kLocked);
  Program p("EXPLORER", 51);
  Outcome out = make_call({.fn = IFSFN_DELETE, .path = "\\HOME\\X.TXT"});
  EXPECT_EQ(out.result, 1);
  EXPECT_EQ(out.error, 1);
  EXPECT_FALSE(out.reached_fs);
}

TEST_F(Decision, SeekOutsideTheAllowedFoldersGoesToTheStart) {
  set_mode(kList);
  Program p("NOTEPAD", 52);
  Outcome out = make_call({.fn = IFSFN_SEEK, .sfn = 11, .flags = FILE_END, .pos = 4096});
  ASSERT_TRUE(out.reached_fs);
  EXPECT_EQ(out.result, 0);
  EXPECT_EQ(out.seen.ir_flags, FILE_BEGIN);
  EXPECT_EQ(out.seen.ir_pos, 0);
  out = make_call({.fn = IFSFN_SEEK, .sfn = 10, .flags = FILE_END, .pos = 4096});
  EXPECT_EQ(out.seen.ir_flags, FILE_END);
  EXPECT_EQ(out.seen.ir_pos, 4096);
}

TEST_F(Decision, RootListingsHideHiddenEntriesInEveryMode) {
  Program p("NOTEPAD", 53);
  const std::uint32_t attrs = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY;
  const struct {
    Mode mode;
    const char* path;
    std::uint32_t seen;
  } cases[] = {
      {kOpen, "\\*.*", attrs & ~0x02u}, {kOpen, "\\DIR\\*.*", attrs},     {kLocked, "\\*.*", attrs & ~0x02u},
      {kLocked, "\\DIR\\*.*", 0},       {kList, "\\*.*", attrs & ~0x02u}, {kList, "\\DIR\\*.*", 0},
      {kList, "\\HOME\\*.*", attrs},
  };
  for (const auto& c : cases) {
    set_mode(c.mode);
    Outcome out = make_call({.fn = IFSFN_FINDOPEN, .path = c.path, .attr = attrs});
    EXPECT_TRUE(out.reached_fs);
    EXPECT_EQ(out.seen.ir_attr, c.seen) << c.path << " mode " << c.mode;
  }
}

TEST_F(Decision, ListingStartedInAFolderNotAllowedStopsAtItsFirstEntry) {
  set_mode(kLocked);
  Program p("NOTEPAD", 54);
  scripted.next_sfn = 40;
  ASSERT_EQ(make_call({.fn = IFSFN_FINDOPEN, .path = "\\DIR\\*.*", .attr = 0x16}).result, 0);
  Outcome next = make_call({.fn = IFSFN_FINDNEXT, .sfn = 40});
  EXPECT_FALSE(next.reached_fs);
  EXPECT_EQ(next.result, 1);
  scripted.next_sfn = 41;
  ASSERT_EQ(make_call({.fn = IFSFN_FINDOPEN, .path = "\\*.*", .attr = 0x16}).result, 0);
  EXPECT_TRUE(make_call({.fn = IFSFN_FINDNEXT, .sfn = 41}).reached_fs);
  EXPECT_EQ(scripted.enum_calls, 0);  // both names came from the table
}

// The own program passes only while its process holds a handle of the driver.
TEST_F(Decision, OwnProgramPassesOnlyWithAHandle) {
  set_mode(kLocked);
  const struct {
    const char* name;
    bool holds;
    bool passes;
  } cases[] = {
      {"ACSDESK", true, true}, {"acsdesk", true, true},   {"AcsDesk", true, true},  {"ACSDESK", false, false},
      {"ACSDES", true, false}, {"ACSDESKX", true, false}, {"NOTEPAD", true, false},
  };
  int pid = 60;
  for (const auto& c : cases) {
    Program p(c.name, pid++, c.holds);
    for (const Call& call :
         {Call{.fn = IFSFN_OPEN, .path = "\\USERS\\USERS.LST"}, Call{.fn = IFSFN_READ, .sfn = 11},
          Call{.fn = IFSFN_FILEATTRIB, .path = "\\HOME", .flags = SET_ATTRIBUTES}}) {
      Outcome out = make_call(call);
      EXPECT_EQ(out.reached_fs, c.passes)
          << c.name << (c.holds ? " with" : " without") << " handle, fn " << call.fn;
    }
  }
  // The exemption changes nothing of what the program's calls look like.
  Program own("ACSDESK", 70, true);
  Outcome out = make_call({.fn = IFSFN_FINDOPEN, .path = "\\*.*", .attr = 0x16});
  EXPECT_EQ(out.seen.ir_attr, 0x16u);
}

TEST_F(Decision, ProgramNamesAreCutToEightAndOddNamesAreUnknown) {
  const struct {
    const char* module;
    const char* seen;
  } cases[] = {
      {"NOTEPAD", "NOTEPAD"},
      {"verylongname", "verylong"},
      {"zeta", "???"},
      {"Apple", "Apple"},
      {"yak", "yak"},
      {"123", "???"},
      {"", "???"},
      {"@home", "???"},
  };
  int pid = 80;
  for (const auto& c : cases) {
    Program p(c.module, pid++);
    char name[kNameRoom];
    process_name(name);
    EXPECT_STREQ(name, c.seen) << c.module;
  }
  char name[kNameRoom];
  process_name(name);  // this thread acts for no process now
  EXPECT_STREQ(name, "???");
}

TEST_F(Decision, UnreadableNameIsNeverTheOwnProgram) {
  set_mode(kLocked);
  ASSERT_EQ(control_text(acs::GUARD_SET_PROGRAM, "zeta"), 0u);
  Program p("zeta", 90, true);
  EXPECT_FALSE(make_call({.fn = IFSFN_OPEN, .path = "\\X"}).reached_fs);
}

TEST_F(Decision, PrefixTestFollowsTheFolderBoundary) {
  ASSERT_EQ(control_text(acs::GUARD_ALLOW_PATH, "users\\ivanov"), 0u);
  ASSERT_EQ(control_text(acs::GUARD_ALLOW_PATH, "shared\\"), 0u);
  const struct {
    const char* path;
    bool allowed;
  } cases[] = {
      {"A:\\USERS\\IVANOV", true},
      {"A:\\USERS\\IVANOV\\X", true},
      {"A:\\USERS\\IVANOVA\\X", false},
      {"A:\\USERS\\IVANOVA", false},
      {"A:\\USERS", false},
      {"A:\\SHARED\\X", true},
      {"A:\\SHARED", false},
      {"A:\\users\\ivanov\\X", false},
      {"A:USERS\\IVANOV", false},
      {"B:\\ANY", true},
      {"0x1F", true},
      {"A", false},
  };
  for (const auto& c : cases) EXPECT_EQ(access_allowed(c.path), c.allowed) << c.path;
}

// A protected drive byte of 0 makes the empty path text one on the drive. Such a text is shorter
// than any allowed prefix, so it is never allowed, and nothing after its zero byte may be read:
// the buffers below hold what a longer text left behind.
TEST_F(Decision, EmptyPathOnDriveZeroIsDecidedWithoutReadingPastItsEnd) {
  ASSERT_EQ(control_byte(acs::GUARD_SET_DRIVE, 0), 0u);
  ASSERT_EQ(control_text(acs::GUARD_ALLOW_PATH, "x"), 0u);
  const char stale_prefix[] = {'\0', ':', '\\', 'X', '\0'};
  EXPECT_FALSE(access_allowed(stale_prefix));
  const char stale_letter[] = {'\0', 'Q', '\0'};
  EXPECT_TRUE(is_drive_itself(stale_letter));  // the empty text is the drive's own text
  EXPECT_TRUE(is_root_level(stale_letter));
}

TEST_F(Decision, RootLevelAndDriveItself) {
  const struct {
    const char* path;
    bool root, itself;
  } cases[] = {
      {"A", true, true},
      {"A:", true, true},
      {"A:\\", true, true},
      {"A:\\F.TXT", true, false},
      {"A:\\DIR\\F.TXT", false, false},
      {"A:\\\\", false, false},
      {"B:\\", false, false},
      {"A:\\*.*", true, false},
      {"AB", true, false},
  };
  ASSERT_EQ(control_byte(acs::GUARD_SET_DRIVE, 'A'), 0u);
  for (const auto& c : cases) {
    EXPECT_EQ(is_root_level(c.path), c.root) << c.path;
    EXPECT_EQ(is_drive_itself(c.path), c.itself) << c.path;
  }
}

}  // namespace
}  // namespace drivertest
