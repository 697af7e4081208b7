// Resolving a name on the real drive with the real driver: a program the guard would refuse on a
// path learns nothing of it from a lookup, neither whether it exists, nor its kind, nor a file's
// size, while acsdesk (holding the driver's handle) and programs inside a granted folder, or on the
// way to one, resolve names as before. Needs root and /dev/fuse.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/ctl_codes.h"
#include "platform/win32/device.h"
#include "platform/win32/drives.h"
#include "tests/support/guarded_drive.h"

namespace fs = std::filesystem;

namespace {

struct RunResult {
  int status = -1;
  std::string out;
};

RunResult run(const std::vector<std::string>& argv) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    dup2(pipefd[1], 1);
    dup2(pipefd[1], 2);
    close(pipefd[0]);
    close(pipefd[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(pipefd[1]);
  RunResult r;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(child, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

class LookupGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = acs::test::GuardedDrive::skip_reason();
    if (!why.empty()) GTEST_SKIP() << why;
    drive_ = std::make_unique<acs::test::GuardedDrive>(acs::test::DriveOptions("acs-lookup"));
    dir_ = drive_->dir();
    backing_ = drive_->backing();
    mount_ = drive_->mount();
    write_file(backing_ / "USERS" / "SIDR" / "FILE1.TXT", "sidorov's 1");
    write_file(backing_ / "USERS" / "SIDRA" / "X.TXT", "a sibling, not granted");
    write_file(backing_ / "USERS" / "PLAN.TXT", "in the folder above");
    write_file(backing_ / "PUBLIC" / "README.TXT", "readme, 17 bytes");
    for (const char* name : {"acsdesk", "other"}) {
      fs::copy_file(LOOKUP_PROBE, dir_ / name);
      fs::permissions(dir_ / name, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }
    const std::string up = drive_->start_host(acs::test::HostOptions().ending_with_caller());
    ASSERT_TRUE(up.empty()) << up;
    // acsdesk's start-up: its program name, drive A, locked.
    h_ = drive_->open_driver();
    ASSERT_NE(h_, win32::INVALID_HANDLE_VALUE) << "error " << win32::GetLastError();
    ASSERT_EQ(send(acs::GUARD_SET_PROGRAM, "acsdesk", true), 0u);
    ASSERT_EQ(send(acs::GUARD_SET_DRIVE, "A"), 0u);
    ASSERT_EQ(send(acs::GUARD_LOCK_ALL), 0u);
  }

  void TearDown() override {
    if (h_ != win32::INVALID_HANDLE_VALUE) send(acs::GUARD_OPEN_ALL);
    drive_.reset();
  }

  win32::DWORD send(std::uint32_t code, std::string_view input = {}, bool with_zero = false) {
    return acs::test::GuardedDrive::send(h_, code, input, with_zero);
  }

  // What the probe under `name` answers for each path (with the driver's handle held or not).
  std::vector<std::string> probe(const std::string& name, bool hold, const std::vector<std::string>& rels) {
    std::vector<std::string> argv{(dir_ / name).string()};
    if (hold) argv.push_back("--hold");
    for (const auto& r : rels) argv.push_back((mount_ / r).string());
    RunResult r = run(argv);
    EXPECT_EQ(r.status, 0) << r.out;
    return lines_of(r.out);
  }

  std::unique_ptr<acs::test::GuardedDrive> drive_;
  fs::path dir_, backing_, mount_;
  win32::HANDLE h_ = win32::INVALID_HANDLE_VALUE;
};

enum class Where { inside, ancestor, outside };
enum class Mode { locked, admin_open, user_list };

struct Entry {
  const char* rel;
  bool exists;
  Where where;  // in list mode with USERS\SIDR granted
  const char* size;
};

const Entry kEntries[] = {
    {"USERS/SIDR/FILE1.TXT", true, Where::inside, "11"},
    {"USERS/SIDR/NONE.TXT", false, Where::inside, ""},
    {"USERS/SIDR", true, Where::inside, "0"},
    {"USERS", true, Where::ancestor, "0"},
    {"USERS/PLAN.TXT", true, Where::outside, "19"},
    {"USERS/NONE.TXT", false, Where::outside, ""},
    {"USERS/SIDRA/X.TXT", true, Where::outside, "22"},
    {"PUBLIC", true, Where::outside, "0"},
    {"PUBLIC/README.TXT", true, Where::outside, "16"},
    {"PUBLIC/NONE.TXT", false, Where::outside, ""},
    {"NONE", false, Where::outside, ""},
};

// What stat and a cached stat answer a caller the guard lets resolve the name: the entry as it is.
std::string as_it_is(const Entry& e) {
  return e.exists ? std::string("stat=ok cached=") + e.size : "stat=e2 cached=e2";
}

TEST_F(LookupGuard, ALookupTellsARefusedCallerNothingWhetherTheNameExistsOrNot) {
  struct Caller {
    const char* name;
    bool hold;
    bool exempt;  // the guard's own program: named so and holding the driver's handle
  } callers[] = {
      {"acsdesk", true, true},
      {"acsdesk", false, false},  // a program merely named so is not exempt
      {"other", true, false},     // nor one that holds a handle under another name
      {"other", false, false},
  };
  std::vector<std::string> rels;
  for (const Entry& e : kEntries) rels.push_back(e.rel);
  for (Mode mode : {Mode::locked, Mode::admin_open, Mode::user_list}) {
    ASSERT_EQ(send(acs::GUARD_CLEAR_PATHS), 0u);
    const std::uint32_t code = mode == Mode::locked       ? acs::GUARD_LOCK_ALL
                               : mode == Mode::admin_open ? acs::GUARD_OPEN_ALL
                                                          : acs::GUARD_ALLOW_PATH;
    // The folder as a user's record may spell it: the guard compares it upper-cased.
    ASSERT_EQ(send(code, code == acs::GUARD_ALLOW_PATH ? "users\\sidr" : "", code == acs::GUARD_ALLOW_PATH), 0u);
    for (const Caller& c : callers) {
      const std::vector<std::string> got = probe(c.name, c.hold, rels);
      ASSERT_EQ(got.size(), rels.size()) << c.name;
      for (std::size_t i = 0; i < rels.size(); ++i) {
        const Entry& e = kEntries[i];
        SCOPED_TRACE(std::string(c.name) + (c.hold ? " holding" : "") + ", mode " +
                     std::to_string(static_cast<int>(mode)) + ", " + e.rel);
        std::string want;
        if (c.exempt || mode == Mode::admin_open || (mode == Mode::user_list && e.where == Where::inside))
          want = as_it_is(e);
        else if (mode == Mode::user_list && e.where == Where::ancestor)
          // The name resolves (a program needs it on the way in); its attributes stay refused.
          want = "stat=e13 cached=0";
        else
          want = "stat=e13 cached=e13";
        EXPECT_EQ(got[i], want);
      }
    }
  }
}

// The person's own tools in the locked drive: stat is told "Permission denied" for a missing name
// as for an existing one (not "No such file or directory"), and stat --cached=always shows no size.
TEST_F(LookupGuard, InTheLockedDriveStatSaysPermissionDeniedForEveryNameAndShowsNoSize) {
  for (const char* rel : {"PUBLIC/README.TXT", "PUBLIC/NONE.TXT", "NONE"}) {
    SCOPED_TRACE(rel);
    RunResult plain = run({"stat", "-c", "%s", (mount_ / rel).string()});
    EXPECT_NE(plain.status, 0);
    EXPECT_NE(plain.out.find("Permission denied"), std::string::npos) << plain.out;
    RunResult cached = run({"stat", "--cached=always", "-c", "%s", (mount_ / rel).string()});
    EXPECT_NE(cached.status, 0) << cached.out;
    EXPECT_NE(cached.out.find("Permission denied"), std::string::npos) << cached.out;
  }
  // The root of the drive still answers, and lists its entries.
  EXPECT_EQ(run({"stat", "-c", "%F", mount_.string()}).out, "directory\n");
  EXPECT_EQ(lines_of(run({"ls", mount_.string()}).out), (std::vector<std::string>{"PUBLIC", "USERS"}));
  // acsdesk resolves every name as before.
  EXPECT_EQ(probe("acsdesk", true, {"PUBLIC/README.TXT"}), std::vector<std::string>{"stat=ok cached=16"});
}

// The activity log: a lookup is no call of the chain, so it leaves no record, passed or refused.
// Only the attribute read of a stat that resolved makes one.
TEST_F(LookupGuard, LookupsAddNoRecordToTheActivityLog) {
  ASSERT_EQ(send(acs::GUARD_ALLOW_PATH, "USERS\\SIDR", true), 0u);
  // Every program and every path logged.
  std::string filter(1026, '\0');
  filter[0] = '*';
  filter[512] = '*';
  ASSERT_EQ(send(acs::LOG_SET_FILTER, filter), 0u);
  ASSERT_EQ(send(acs::LOG_CLEAR), 0u);
  ASSERT_EQ(send(acs::LOG_START), 0u);
  std::vector<std::string> rels;
  for (const Entry& e : kEntries) rels.push_back(e.rel);
  probe("other", false, rels);
  ASSERT_EQ(send(acs::LOG_STOP), 0u);
  std::vector<std::uint8_t> page(acs::LOG_READ_MIN_OUTPUT);
  std::vector<std::string> records;
  for (;;) {
    win32::DWORD got = 0;
    ASSERT_TRUE(win32::DeviceIoControl(h_, acs::LOG_READ, nullptr, 0, page.data(),
                                       static_cast<win32::DWORD>(page.size()), &got, nullptr));
    if (got == 0) break;
    for (std::size_t at = 0; at + 12 < got;) {
      const char* text = reinterpret_cast<const char*>(page.data() + at + 12);
      const std::string record(text);
      if (record.rfind("other\t", 0) == 0) records.push_back(record);
      at += 12 + record.size() + 1;
    }
  }
  // stat of USERS\SIDR\FILE1.TXT and of USERS\SIDR: each one attribute read; USERS's own was refused.
  EXPECT_EQ(records, (std::vector<std::string>{
                         "other\tAttributes FILEATTRIB\tA:\\USERS\\SIDR\\FILE1.TXT\tGetAttributes\tSUCCESS",
                         "other\tAttributes FILEATTRIB\tA:\\USERS\\SIDR\tGetAttributes\tSUCCESS"}));
}

}  // namespace
