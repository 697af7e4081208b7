// The host's view of the guard's state: followed from the codes the driver accepted, and the
// decision of a lookup by it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acsifs/device/guard_view.h"
#include "common/ctl_codes.h"

namespace acs::ifs {
namespace {

void send(GuardView& v, std::uint32_t code, const std::string& text = "", bool zero = true) {
  std::string in = text;
  if (zero) in.push_back('\0');
  v.accepted(code, in.data(), in.size());
}

constexpr LookupVerdict kPass = LookupVerdict::pass;
constexpr LookupVerdict kOwn = LookupVerdict::own_program_only;

TEST(GuardView, LookupsFollowTheModeTheDriverAcceptedAndItsFolders) {
  struct Case {
    const char* what;
    std::vector<std::string> folders;  // list mode when not empty (and locked is false)
    bool locked;
    const char* path;
    LookupVerdict want;
  } cases[] = {
      {"locked: a name at the root", {}, true, "A:\\PUBLIC", kOwn},
      {"locked: deeper", {}, true, "A:\\USERS\\SIDR\\F.TXT", kOwn},
      {"locked: another drive", {}, true, "C:\\PUBLIC", kPass},
      {"list: the granted folder", {"USERS\\SIDR"}, false, "A:\\USERS\\SIDR", kPass},
      {"list: inside it", {"USERS\\SIDR"}, false, "A:\\USERS\\SIDR\\SUB\\F.TXT", kPass},
      {"list: its ancestor", {"USERS\\SIDR"}, false, "A:\\USERS", kPass},
      {"list: a file beside the way in", {"USERS\\SIDR"}, false, "A:\\USERS\\PLAN.TXT", kOwn},
      {"list: a sibling that begins the same", {"USERS\\SIDR"}, false, "A:\\USERS\\SIDRA", kOwn},
      {"list: a name that begins the ancestor", {"USERS\\SIDR"}, false, "A:\\USER", kOwn},
      {"list: elsewhere", {"USERS\\SIDR"}, false, "A:\\PUBLIC\\README.TXT", kOwn},
      {"list: the second folder", {"USERS\\SIDR", "DOCS"}, false, "A:\\DOCS\\X", kPass},
      {"list: a folder sent in lower case", {"users\\sidr"}, false, "A:\\USERS\\SIDR\\F", kPass},
      {"list: a folder ending in a backslash grants what begins with it", {"USERS\\SIDR\\"}, false,
       "A:\\USERS\\SIDR\\F", kPass},
      {"list: ... and its own name is on the way", {"USERS\\SIDR\\"}, false, "A:\\USERS\\SIDR", kPass},
      {"list: an empty folder text grants the drive", {""}, false, "A:\\ANY\\THING", kPass},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GuardView v;
    v.loaded();
    send(v, GUARD_SET_DRIVE, "a", false);
    send(v, GUARD_LOCK_ALL, "", false);
    for (const auto& f : c.folders) send(v, GUARD_ALLOW_PATH, f);
    EXPECT_EQ(v.lookup(c.path), c.want);
  }
}

TEST(GuardView, NothingIsGuardedWithoutADriverInOpenModeOrOnTheDriveOfAFreshLoad) {
  GuardView v;
  // No driver: codes that reached nothing change nothing.
  send(v, GUARD_SET_DRIVE, "A", false);
  send(v, GUARD_LOCK_ALL, "", false);
  EXPECT_FALSE(v.guarding());
  EXPECT_EQ(v.lookup("A:\\X"), kPass);
  // A load guards drive E: and starts open; locking guards E: only.
  v.loaded();
  EXPECT_EQ(v.lookup("A:\\X"), kPass);
  send(v, GUARD_LOCK_ALL, "", false);
  EXPECT_EQ(v.lookup("A:\\X"), kPass);
  EXPECT_EQ(v.lookup("E:\\X"), kOwn);
  send(v, GUARD_SET_DRIVE, "A", false);
  EXPECT_EQ(v.lookup("A:\\X"), kOwn);
  send(v, GUARD_OPEN_ALL, "", false);
  EXPECT_EQ(v.lookup("A:\\X"), kPass);
  // The folders survive a change of mode, until they are cleared.
  send(v, GUARD_ALLOW_PATH, "HOME");
  send(v, GUARD_LOCK_ALL, "", false);
  send(v, GUARD_ALLOW_PATH, "DOCS");
  EXPECT_EQ(v.lookup("A:\\HOME\\F"), kPass);
  send(v, GUARD_CLEAR_PATHS, "", false);
  EXPECT_EQ(v.lookup("A:\\HOME\\F"), kOwn) << "list mode with an empty list grants nothing";
  // A new load forgets everything of the old one.
  send(v, GUARD_ALLOW_PATH, "HOME");
  v.unloaded();
  EXPECT_EQ(v.lookup("A:\\PUBLIC"), kPass);
  v.loaded();
  send(v, GUARD_SET_DRIVE, "A", false);
  send(v, GUARD_LOCK_ALL, "", false);
  EXPECT_EQ(v.lookup("A:\\HOME\\F"), kOwn);
}

TEST(GuardView, TheListHoldsThirtyFoldersAndAFolderWithoutItsZeroByteIsNotTaken) {
  GuardView v;
  v.loaded();
  send(v, GUARD_SET_DRIVE, "A", false);
  for (int i = 0; i < 31; ++i) send(v, GUARD_ALLOW_PATH, "F" + std::to_string(i));
  EXPECT_EQ(v.lookup("A:\\F29\\X"), kPass);
  EXPECT_EQ(v.lookup("A:\\F30\\X"), kOwn) << "the 31st is not kept";
  send(v, GUARD_CLEAR_PATHS, "", false);
  send(v, GUARD_ALLOW_PATH, "HOME", false);  // no zero byte: the driver refuses it
  EXPECT_EQ(v.lookup("A:\\HOME"), kOwn);
}

TEST(GuardView, TheOwnProgramIsTheNameTheDriverWasToldAsTheDriverReadsACallersName) {
  struct Case {
    const char* program;  // sent with GUARD_SET_PROGRAM
    const char* caller;   // the caller's module name as the host reads it
    bool own;
  } cases[] = {
      {"acsdesk", "acsdesk", true},
      {"acsdesk", "ACSDESK", true},
      {"ACSDESK", "acsdesk", true},
      {"acsdesk", "acsdesk2", false},
      {"acsdesk", "other", false},
      {"longname9", "longname9", false},  // a program's name shows at most 8 characters
      {"longname", "longname9", true},    // ... so a longer one shows as its first 8
      {"???", "", true},                  // an unreadable name reads "???"
      {"???", "zed", true},               // and so does one that begins with z
      {"zed", "zed", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " / " + c.caller);
    GuardView v;
    v.loaded();
    EXPECT_FALSE(v.is_own_program(c.caller)) << "no program before it is set";
    send(v, GUARD_SET_PROGRAM, c.program);
    EXPECT_EQ(v.is_own_program(c.caller), c.own);
  }
}

}  // namespace
}  // namespace acs::ifs
