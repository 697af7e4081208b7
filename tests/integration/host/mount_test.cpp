// Drive A: on a real FUSE mount, driven by real programs, with hooks in the chain of this process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "acsifs/backing/backing_volume.h"
#include "acsifs/manager/ifsmgr.h"
#include "mount_fixture.h"
#include "platform/posix/mount_table.h"
#include "platform/text/text.h"
#include "platform/vxd/ifs.h"
#include "platform/vxd/vxd.h"

namespace fs = std::filesystem;
using namespace acs::test;

namespace {

// ---- hooks ------------------------------------------------------------------------------------

struct Rec {
  int fn;
  unsigned flags, options, attr;
  std::string path, path2, program;
};

std::mutex g_mu;
std::vector<Rec> g_recs;
std::set<int> g_refused;  // functions the refusing hook answers with error 1
// The chain below each hook. A hook is called as soon as it is installed, maybe on a worker thread
// before install_hook has answered where the chain goes on; it waits for that answer.
using PrevHook = std::atomic<ppIFSFileHookFunc>;
PrevHook g_prev_count{nullptr}, g_prev_refuse{nullptr}, g_prev_hide{nullptr};

ppIFSFileHookFunc below(PrevHook& prev) {
  ppIFSFileHookFunc p;
  while ((p = prev.load(std::memory_order_acquire)) == nullptr) std::this_thread::yield();
  return p;
}

std::string path_text(int drive, path_t p) {
  if (p == nullptr) return "";
  unsigned char buf[260];
  std::string t(1, static_cast<char>('@' + drive));
  t += ':';
  UniToBCSPath(buf, pp_elements(p), sizeof buf - 2, BCS_WANSI);
  return t + reinterpret_cast<char*>(buf);
}

// The calling program's name, read the way the driver reads it.
std::string program_name() {
  PROCESSHANDLE ph = VWIN32_GetCurrentProcessHandle();
  uintptr_t a = _SelectorMapFlat(Get_Sys_VM_Handle(), ph->pr_module_selector | 7, 0);
  if (a == SELECTOR_MAP_FAILED) return "???";
  return reinterpret_cast<const char*>(a + VXD_MODULE_NAME_OFFSET);
}

bool named_call(int fn) {
  return fn == IFSFN_OPEN || fn == IFSFN_FINDOPEN || fn == IFSFN_DELETE || fn == IFSFN_DIR ||
         fn == IFSFN_FILEATTRIB || fn == IFSFN_RENAME;
}

int counting_hook(pIFSFunc fsd, int fn, int drive, int rk, int cp, pioreq pir) {
  Rec r{fn, pir->ir_flags, pir->ir_options, pir->ir_attr, "", "", program_name()};
  if (named_call(fn)) r.path = path_text(drive, pir->ir_ppath);
  if (fn == IFSFN_RENAME) r.path2 = path_text(drive, pir->ir_ppath2);
  {
    std::lock_guard g(g_mu);
    g_recs.push_back(r);
  }
  return (*below(g_prev_count))(fsd, fn, drive, rk, cp, pir);
}

int refusing_hook(pIFSFunc fsd, int fn, int drive, int rk, int cp, pioreq pir) {
  bool refuse;
  {
    std::lock_guard g(g_mu);
    refuse = drive == 1 && g_refused.count(fn) != 0;
  }
  if (refuse) {
    pir->ir_error = 1;
    return 1;
  }
  return (*below(g_prev_refuse))(fsd, fn, drive, rk, cp, pir);
}

// As the guard does: a find at the root of the drive never finds hidden entries.
int hiding_hook(pIFSFunc fsd, int fn, int drive, int rk, int cp, pioreq pir) {
  if (fn == IFSFN_FINDOPEN && drive == 1) {
    std::string t = path_text(drive, pir->ir_ppath);
    if (std::count(t.begin(), t.end(), '\\') <= 1)
      pir->ir_attr &= ~static_cast<uint32_t>(FILE_ATTRIBUTE_HIDDEN);
  }
  return (*below(g_prev_hide))(fsd, fn, drive, rk, cp, pir);
}

std::vector<Rec> take_records(std::size_t at_least) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    {
      std::lock_guard g(g_mu);
      if (g_recs.size() >= at_least || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // anything more that comes
  std::lock_guard g(g_mu);
  auto out = std::move(g_recs);
  g_recs.clear();
  return out;
}

void clear_records() {
  std::lock_guard g(g_mu);
  g_recs.clear();
}

class HookedMountTest : public MountTest {
 protected:
  void TearDown() override {
    for (auto h : hooks_) acs::ifs::remove_hook(h);
    hooks_.clear();
    MountTest::TearDown();
    std::lock_guard g(g_mu);
    g_recs.clear();
    g_refused.clear();
  }
  void install(pIFSFileHookFunc h, PrevHook& prev) {
    prev = nullptr;
    ppIFSFileHookFunc p = acs::ifs::install_hook(h);
    ASSERT_NE(p, nullptr);
    prev.store(p, std::memory_order_release);
    hooks_.push_back(h);
  }
  std::vector<pIFSFileHookFunc> hooks_;
};

std::string show(const std::vector<Rec>& rs) {
  std::string s;
  for (const auto& r : rs)
    s += "[fn " + std::to_string(r.fn) + " sub " + std::to_string(r.flags) + " " + r.path +
         (r.path2.empty() ? "" : " -> " + r.path2) + " by " + r.program + "] ";
  return s;
}

// ---- pass-through -------------------------------------------------------------------------------

TEST_F(MountTest, EveryKindOfCallPassesThroughWithNoHook) {
  write_backing("old.txt", "old contents\n");
  mount();
  auto sh = [&](const std::string& cmd) {
    RunResult r = run({"sh", "-c", cmd});
    EXPECT_EQ(r.status, 0) << cmd << ": " << r.err;
    return r.out;
  };
  EXPECT_EQ(sh("cat " + m("old.txt")), "old contents\n");
  sh("echo hello > " + m("new.txt"));
  EXPECT_EQ(read_backing("new.txt"), "hello\n");
  sh("echo more >> " + m("new.txt"));
  EXPECT_EQ(read_backing("new.txt"), "hello\nmore\n");
  sh("mkdir " + m("Docs") + " && touch " + m("Docs/empty") + " && cp " + m("new.txt") + " " +
     m("Docs/copy.txt"));
  EXPECT_EQ(read_backing("Docs/copy.txt"), "hello\nmore\n");
  EXPECT_TRUE(fs::exists(b("Docs/empty")));
  EXPECT_EQ(sh("ls " + m("Docs")), "copy.txt\nempty\n");
  EXPECT_EQ(sh("stat -c '%s %F' " + m("Docs/copy.txt")), "11 regular file\n");
  sh("mv " + m("Docs/copy.txt") + " " + m("moved.txt"));
  EXPECT_EQ(read_backing("moved.txt"), "hello\nmore\n");
  sh("truncate -s 5 " + m("moved.txt"));
  EXPECT_EQ(read_backing("moved.txt"), "hello");
  sh("chmod a-w " + m("moved.txt"));
  EXPECT_EQ(sh("stat -c '%a' " + m("moved.txt")), "444\n");
  RunResult w = run({"sh", "-c", "echo x >> " + m("moved.txt")});
  EXPECT_NE(w.status, 0) << "a read-only file refuses writing";
  sh("chmod u+w " + m("moved.txt"));
  sh("rm " + m("moved.txt") + " " + m("Docs/empty") + " && rmdir " + m("Docs"));
  EXPECT_FALSE(fs::exists(b("Docs")));
  EXPECT_FALSE(fs::exists(b("moved.txt")));
  sh("dd if=/dev/zero of=" + m("big.bin") + " bs=64k count=48 status=none");
  EXPECT_EQ(fs::file_size(b("big.bin")), 48u * 65536u);
  EXPECT_EQ(sh("cmp /dev/zero " + m("big.bin") + " 2>&1 | grep -c EOF"), "1\n");
  EXPECT_NE(sh("df " + mnt_), "");
  sh("touch -d '2001-02-03 04:05:06' " + m("new.txt"));
  EXPECT_EQ(sh("date -r " + m("new.txt") + " +%Y%m%d%H%M%S"), "20010203040506\n");
}

TEST_F(MountTest, NamesAreFoundWithoutRegardToCase) {
  fs::create_directory(b("Home"));
  write_backing("Home/Letter.TXT", "dear");
  mount();
  for (const char* p : {"Home/Letter.TXT", "HOME/LETTER.TXT", "home/letter.txt", "hOmE/lEtTeR.tXt"}) {
    RunResult r = run({"cat", m(p)});
    EXPECT_EQ(r.status, 0) << p << ": " << r.err;
    EXPECT_EQ(r.out, "dear") << p;
  }
  // Writing through another spelling changes the one file; a listing shows the stored spelling.
  EXPECT_EQ(run({"sh", "-c", "echo -n ' friend' >> " + m("HOME/letter.txt")}).status, 0);
  EXPECT_EQ(read_backing("Home/Letter.TXT"), "dear friend");
  EXPECT_EQ(run({"ls", m("home")}).out, "Letter.TXT\n");
  EXPECT_EQ(run({"mkdir", m("HOME")}).status, 1) << "the folder exists in another spelling";
  // Every spelling is the one file, with its one number: cp does not empty it by copying it onto
  // itself, and GNU mv will not move it onto itself, as on any file system that finds names
  // without regard to case. A rename by the call itself changes the case.
  RunResult copy = run({"cp", m("home/LETTER.txt"), m("HOME/letter.txt")});
  EXPECT_EQ(copy.status, 1);
  EXPECT_NE(copy.err.find("are the same file"), std::string::npos) << copy.err;
  RunResult move = run({"mv", m("home/LETTER.txt"), m("HOME/letter.txt")});
  EXPECT_EQ(move.status, 1);
  EXPECT_NE(move.err.find("are the same file"), std::string::npos) << move.err;
  EXPECT_EQ(read_backing("Home/Letter.TXT"), "dear friend");
  EXPECT_EQ(run({helper_path()}, "rename " + m("home/LETTER.txt") + " " + m("HOME/letter.txt") + "\n").out, "ok\n")
      << "a change of case";
  EXPECT_TRUE(fs::exists(b("Home/letter.txt")));
  EXPECT_EQ(fs::directory_iterator(b("Home"))->path().filename(), "letter.txt");
}

// ---- one IFS call for each kernel request --------------------------------------------------------

TEST_F(HookedMountTest, CountingHookSeesOneCallOfTheRightKindForEachProgramCall) {
  write_backing("f.txt", "hello");
  fs::create_directory(b("dir"));
  write_backing("dir/one", "1");
  write_backing("dir/two", "2");
  mount();
  install(counting_hook, g_prev_count);
  Child h({helper_path()});
  struct Expect {
    int fn;
    int flags;  // -1: any
    const char* path;
  };
  struct Case {
    std::string cmd;
    std::vector<Expect> calls;
    int options = -1;  // of the first call, when set
  };
  const std::string F = m("f.txt");
  std::vector<Case> cases = {
      {"stat " + m("F.TXT"), {{IFSFN_FILEATTRIB, GET_ATTRIBUTES, "A:\\F.TXT"}}},
      {"access " + F + " r", {{IFSFN_FILEATTRIB, GET_ATTRIBUTES, "A:\\F.TXT"}}},
      {"getx " + F, {{IFSFN_FILEATTRIB, GET_ATTRIBUTES, "A:\\F.TXT"}}},
      {"setx " + F + " 0x21", {{IFSFN_FILEATTRIB, SET_ATTRIBUTES, "A:\\F.TXT"}}},
      {"chmod " + F + " 644", {{IFSFN_FILEATTRIB, SET_ATTRIBUTES, "A:\\F.TXT"}}},
      {"utime " + F, {{IFSFN_FILEATTRIB, SET_ATTRIB_MODIFY_DATETIME, "A:\\F.TXT"}}},
      {"open 1 " + F + " r",
       {{IFSFN_OPEN, ACCESS_READONLY | SHARE_DENYNONE, "A:\\F.TXT"}},
       ACTION_OPENEXISTING},
      {"read 1 100", {{IFSFN_READ, -1, ""}}},
      {"dup 1 9", {}},
      {"close 9", {{IFSFN_CLOSE, CLOSE_HANDLE, ""}}},
      {"close 1", {{IFSFN_CLOSE, CLOSE_HANDLE, ""}, {IFSFN_CLOSE, CLOSE_FINAL, ""}}},
      {"open 2 " + m("new.txt") + " wc",
       {{IFSFN_OPEN, ACCESS_WRITEONLY | SHARE_DENYNONE, "A:\\NEW.TXT"}},
       ACTION_CREATENEW | ACTION_OPENEXISTING},
      {"write 2 abc", {{IFSFN_WRITE, -1, ""}}},
      {"fsync 2", {{IFSFN_COMMIT, -1, ""}}},
      {"ftruncate 2 1", {{IFSFN_WRITE, -1, ""}}},
      {"lock 2 w 0 1", {{IFSFN_FILELOCKS, LOCK_REGION, ""}}},
      {"lock 2 u 0 1", {{IFSFN_FILELOCKS, UNLOCK_REGION, ""}}},
      {"flock 2 ex", {{IFSFN_FILELOCKS, LOCK_REGION, ""}}},
      {"flock 2 un", {{IFSFN_FILELOCKS, UNLOCK_REGION, ""}}},
      {"share 2 write", {{IFSFN_HANDLEINFO, -1, ""}}},
      {"close 2", {{IFSFN_CLOSE, CLOSE_HANDLE, ""}, {IFSFN_CLOSE, CLOSE_FINAL, ""}}},
      {"open 3 " + m("new.txt") + " wt",
       {{IFSFN_OPEN, ACCESS_WRITEONLY | SHARE_DENYNONE, "A:\\NEW.TXT"}},
       ACTION_REPLACEEXISTING},
      {"close 3", {{IFSFN_CLOSE, CLOSE_HANDLE, ""}, {IFSFN_CLOSE, CLOSE_FINAL, ""}}},
      {"truncate " + m("new.txt") + " 0",
       {{IFSFN_OPEN, -1, "A:\\NEW.TXT"}, {IFSFN_WRITE, -1, ""}, {IFSFN_CLOSE, CLOSE_FINAL, ""}}},
      // opendir also makes the C library fstat the folder.
      {"list " + m("Dir"),
       {{IFSFN_FINDOPEN, -1, "A:\\DIR\\*.*"},
        {IFSFN_FILEATTRIB, GET_ATTRIBUTES, "A:\\DIR"},
        {IFSFN_FINDNEXT, -1, ""},
        {IFSFN_FINDNEXT, -1, ""},
        {IFSFN_FINDCLOSE, -1, ""}}},
      {"mkdir " + m("sub"), {{IFSFN_DIR, CREATE_DIR, "A:\\SUB"}}},
      {"rmdir " + m("Sub"), {{IFSFN_DIR, DELETE_DIR, "A:\\SUB"}}},
      {"unlink " + m("new.txt"), {{IFSFN_DELETE, -1, "A:\\NEW.TXT"}}},
      {"rename " + F + " " + m("dir/g.txt"), {{IFSFN_RENAME, -1, "A:\\F.TXT"}}},
      {"statfs " + mnt_, {{IFSFN_GETDISKINFO, -1, ""}}},
  };
  for (const auto& c : cases) {
    clear_records();
    std::string answer = h.ask(c.cmd);
    ASSERT_EQ(answer.substr(0, 2), "ok") << c.cmd << ": " << answer;
    auto got = take_records(c.calls.size());
    ASSERT_EQ(got.size(), c.calls.size()) << c.cmd << ": " << show(got);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].fn, c.calls[i].fn) << c.cmd << ": " << show(got);
      if (c.calls[i].flags >= 0) {
        EXPECT_EQ(static_cast<int>(got[i].flags), c.calls[i].flags) << c.cmd;
      }
      EXPECT_EQ(got[i].path, c.calls[i].path) << c.cmd;
      // The call acts for the program that made it; the final close of a handle, which the
      // kernel sends without a calling process, acts for the program that opened the handle.
      EXPECT_EQ(got[i].program, "fs_helper") << c.cmd << ": " << show(got);
    }
    if (c.options >= 0 && !got.empty()) {
      EXPECT_EQ(static_cast<int>(got[0].options), c.options) << c.cmd;
    }
    if (c.cmd.rfind("rename", 0) == 0 && !got.empty()) {
      EXPECT_EQ(got[0].path2, "A:\\DIR\\G.TXT");
    }
  }
  EXPECT_EQ(read_backing("dir/g.txt"), "hello");
}

// The kernel sends the final close of a handle (release, releasedir) on its own, with no calling
// process, often after the program has ended; it acts for the program that opened the handle. So
// does the flush of a program that ends with a file still open: the kernel sends it for the ending
// process, whose program can no longer be read.
TEST_F(HookedMountTest, TheFinalCloseActsForTheProgramThatOpenedTheHandle) {
  write_backing("f.txt", "hello");
  fs::create_directory(b("dir"));
  write_backing("dir/one", "1");
  mount();
  install(counting_hook, g_prev_count);
  struct Case {
    std::vector<std::string> argv;
    int fn;
    std::string program;
  } cases[] = {
      {{"cat", m("f.txt")}, IFSFN_CLOSE, "cat"},
      {{"ls", m("dir")}, IFSFN_FINDCLOSE, "ls"},
      {{helper_path(), "open", m("F.TXT"), "w"}, IFSFN_CLOSE, "fs_helper"},
      {{helper_path(), "leave", m("F.TXT"), "r"}, IFSFN_CLOSE, "fs_helper"},
  };
  for (const auto& c : cases) {
    clear_records();
    RunResult r = run(c.argv);
    ASSERT_EQ(r.status, 0) << c.argv[0] << ": " << r.err;
    // The program has ended; wait for its handle's final close.
    std::vector<Rec> seen;
    bool found = false;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !found && std::chrono::steady_clock::now() < deadline;) {
      {
        std::lock_guard g(g_mu);
        seen.insert(seen.end(), g_recs.begin(), g_recs.end());
        g_recs.clear();
      }
      found = std::any_of(seen.begin(), seen.end(),
                          [&](const Rec& x) { return x.fn == c.fn && x.flags == CLOSE_FINAL; });
      if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(found) << c.argv[0] << ": " << show(seen);
    if (c.fn == IFSFN_CLOSE) {
      EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                              [](const Rec& x) { return x.fn == IFSFN_CLOSE && x.flags == CLOSE_HANDLE; }))
          << "each close of a descriptor, and the end of its program, flushes: " << show(seen);
    }
    for (const auto& x : seen) EXPECT_EQ(x.program, c.program) << c.argv[0] << ": " << show(seen);
  }
}

TEST_F(HookedMountTest, PathTextIsInWindows1251AndUpperCasedForLatinLettersOnly) {
  fs::create_directory(b("\xd0\x9f\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0"));  // "Папка"
  write_backing("\xd0\x9f\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0/note.txt", "x");
  mount();
  install(counting_hook, g_prev_count);
  RunResult r = run({"stat", m("\xd0\x9f\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0/note.txt")});
  ASSERT_EQ(r.status, 0) << r.err;
  auto got = take_records(1);
  ASSERT_FALSE(got.empty());
  // "Папка" in Windows-1251 (Cyrillic is not upper-cased), then \NOTE.TXT.
  EXPECT_EQ(got.back().path, "A:\\\xcf\xe0\xef\xea\xe0\\NOTE.TXT");
  EXPECT_EQ(got.back().program, "stat");
}

// ---- refusals -----------------------------------------------------------------------------------

TEST_F(HookedMountTest, RefusingHookTurnsEveryKindOfCallIntoEACCES) {
  write_backing("f.txt", "keep");
  fs::create_directory(b("dir"));
  mount();
  Child h({helper_path()});
  ASSERT_EQ(h.ask("open 1 " + m("f.txt") + " r"), "ok");
  ASSERT_EQ(h.ask("open 2 " + m("f.txt") + " rw"), "ok");
  install(refusing_hook, g_prev_refuse);
  {
    std::lock_guard g(g_mu);
    for (int fn :
         {IFSFN_READ, IFSFN_WRITE, IFSFN_FINDNEXT, IFSFN_COMMIT, IFSFN_FILELOCKS, IFSFN_DELETE, IFSFN_DIR,
          IFSFN_FILEATTRIB, IFSFN_GETDISKINFO, IFSFN_OPEN, IFSFN_RENAME, IFSFN_FINDOPEN, IFSFN_HANDLEINFO})
      g_refused.insert(fn);
  }
  const std::string eacces = "err " + std::to_string(EACCES);
  for (const std::string& cmd : std::vector<std::string>{"stat " + m("f.txt"),
                                                         "access " + m("f.txt") + " r",
                                                         "getx " + m("f.txt"),
                                                         "setx " + m("f.txt") + " 0x1",
                                                         "chmod " + m("f.txt") + " 444",
                                                         "utime " + m("f.txt"),
                                                         "open 3 " + m("f.txt") + " r",
                                                         "open 3 " + m("made.txt") + " wc",
                                                         "read 1 10",
                                                         "write 2 data",
                                                         "fsync 2",
                                                         "ftruncate 2 0",
                                                         "lock 2 w 0 1",
                                                         "flock 2 ex",
                                                         "share 1 write",
                                                         "truncate " + m("f.txt") + " 0",
                                                         "list " + m("dir"),
                                                         "list " + mnt_,
                                                         "mkdir " + m("new"),
                                                         "rmdir " + m("dir"),
                                                         "unlink " + m("f.txt"),
                                                         "rename " + m("f.txt") + " " + m("g.txt"),
                                                         "statfs " + mnt_}) {
    EXPECT_EQ(h.ask(cmd), eacces) << cmd;
  }
  EXPECT_EQ(read_backing("f.txt"), "keep");
  EXPECT_TRUE(fs::exists(b("dir")));
  EXPECT_FALSE(fs::exists(b("made.txt")));
  EXPECT_FALSE(fs::exists(b("new")));
  // The programs' own tools say so too.
  RunResult r = run({"cat", m("f.txt")});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
}

// A file whose name goes while it is open (deleted, or replaced by a rename over it) is still the
// holder's file, as on any Linux file system: fstat answers it, reads, writes and truncation work
// on it, and each fstat is still a FILEATTRIB the chain decides, on the path the file had.
TEST_F(HookedMountTest, AFileWhoseNameWentWhileOpenStillAnswersThroughItsHandle) {
  fs::create_directory(b("dir"));
  write_backing("dir/gone.txt", "hello");
  write_backing("dir/over.txt", "old text");
  write_backing("dir/new.txt", "replacement");
  mount();
  Child h({helper_path()});
  ASSERT_EQ(h.ask("open 1 " + m("dir/gone.txt") + " rw"), "ok");
  ASSERT_EQ(h.ask("open 2 " + m("dir/over.txt") + " r"), "ok");
  ASSERT_EQ(h.ask("unlink " + m("dir/gone.txt")), "ok");
  ASSERT_EQ(h.ask("rename " + m("dir/new.txt") + " " + m("dir/over.txt")), "ok");
  EXPECT_FALSE(fs::exists(b("dir/gone.txt")));
  EXPECT_EQ(read_backing("dir/over.txt"), "replacement");

  struct Step {
    std::string ask, answer;
  } steps[] = {
      {"fstat 1", "ok 100666 5"},
      {"fstat 2", "ok 100666 8"},
      {"pread 2 0 20", "ok old text"},
      {"pread 1 0 20", "ok hello"},
      {"write 1 hello-world", "ok 11"},
      {"fstat 1", "ok 100666 11"},
      {"pread 1 0 20", "ok hello-world"},
      {"ftruncate 1 4", "ok"},
      {"fstat 1", "ok 100666 4"},
      {"pread 1 0 20", "ok hell"},
      {"stat " + m("dir/over.txt"), "ok 100666 11"},
      {"stat " + m("dir/gone.txt"), "err " + std::to_string(ENOENT)},
  };
  for (const Step& s : steps) EXPECT_EQ(h.ask(s.ask), s.answer) << s.ask;

  // Decided like any attribute call, on the path it was opened by.
  install(counting_hook, g_prev_count);
  clear_records();
  ASSERT_EQ(h.ask("fstat 1"), "ok 100666 4");
  std::vector<Rec> recs = take_records(1);
  std::vector<std::string> attrib_paths;
  for (const Rec& r : recs)
    if (r.fn == IFSFN_FILEATTRIB) attrib_paths.push_back(r.path);
  EXPECT_EQ(attrib_paths, std::vector<std::string>{"A:\\DIR\\GONE.TXT"}) << show(recs);
  install(refusing_hook, g_prev_refuse);
  {
    std::lock_guard g(g_mu);
    g_refused.insert(IFSFN_FILEATTRIB);
  }
  EXPECT_EQ(h.ask("fstat 1"), "err " + std::to_string(EACCES));
  EXPECT_EQ(h.ask("fstat 2"), "err " + std::to_string(EACCES));
  {
    std::lock_guard g(g_mu);
    g_refused.clear();
  }
  EXPECT_EQ(h.ask("close 1"), "ok");
  EXPECT_EQ(h.ask("close 2"), "ok");
  EXPECT_EQ(h.finish(), 0);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(b("dir"))) left.insert(e.path().filename().string());
  EXPECT_EQ(left, std::set<std::string>{"over.txt"});
}

// What the backing folder holds at the moment the chain decides a rename's delete: the state
// a host that ended between the two calls would leave.
std::string g_backing_seen_at_delete;
std::string g_backing_folder;
PrevHook g_prev_look{nullptr};

int looking_hook(pIFSFunc fsd, int fn, int drive, int rk, int cp, pioreq pir) {
  if (fn == IFSFN_DELETE && drive == 1) {
    std::string seen;
    for (const char* name : {"dir/old.txt", "dir/new.tmp"}) {
      std::ifstream in(g_backing_folder + "/" + name);
      seen += std::string(name) + "=" + std::string(std::istreambuf_iterator<char>(in), {}) + ";";
    }
    std::lock_guard g(g_mu);
    g_backing_seen_at_delete = seen;
  }
  return (*below(g_prev_look))(fsd, fn, drive, rk, cp, pir);
}

// An editor's save renames its scratch file over the old file: the chain decides the delete of
// the old file first, then the rename (by its source); the old file is replaced only when both
// passed, in one step, and a refusal of either leaves both files as they were.
TEST_F(HookedMountTest, ARenameOntoAFileIsTheDeleteOfTheFileThenTheRename) {
  enum Target { file, read_only, held, folder, none, same };
  struct Case {
    const char* what;
    std::string cmd;  // of fs_helper, on the mount
    Target target;
    std::set<int> refused;
    std::string answer;
    std::vector<std::pair<int, std::string>> calls;  // function and path
    bool replaced;
  };
  const std::string D = "A:\\DIR\\OLD.TXT", R = "A:\\DIR\\NEW.TMP";
  const std::string err_acces = "err " + std::to_string(EACCES), err_exist = "err " + std::to_string(EEXIST),
                    err_busy = "err " + std::to_string(EBUSY);
  const std::string rename_cmd = "rename " + m("dir/new.tmp") + " " + m("dir/old.txt");
  std::vector<Case> cases = {
      {"onto a file", rename_cmd, file, {}, "ok", {{IFSFN_DELETE, D}, {IFSFN_RENAME, R}}, true},
      {"the delete refused", rename_cmd, file, {IFSFN_DELETE}, err_acces, {{IFSFN_DELETE, D}}, false},
      {"the rename refused",
       rename_cmd,
       file,
       {IFSFN_RENAME},
       err_acces,
       {{IFSFN_DELETE, D}, {IFSFN_RENAME, R}},
       false},
      {"onto a read-only file", rename_cmd, read_only, {}, err_acces, {{IFSFN_DELETE, D}}, false},
      {"onto a held file", rename_cmd, held, {}, err_busy, {{IFSFN_DELETE, D}}, false},
      {"a folder onto a folder",
       "rename " + m("dir/sub") + " " + m("dir/old.txt"),
       folder,
       {},
       err_exist,
       {{IFSFN_RENAME, "A:\\DIR\\SUB"}},
       false},
      {"onto a new name", rename_cmd, none, {}, "ok", {{IFSFN_RENAME, R}}, false},
      // The kernel answers that one itself.
      {"never replacing, onto a file",
       "rename-new " + m("dir/new.tmp") + " " + m("dir/old.txt"),
       file,
       {},
       err_exist,
       {},
       false},
      {"a change of letter case",
       "rename " + m("dir/new.tmp") + " " + m("DIR/New.Tmp"),
       same,
       {},
       "ok",
       {{IFSFN_RENAME, R}},
       false},
  };
  fs::create_directory(b("dir"));
  g_backing_folder = backing_;
  mount();
  // The last one installed is called first: the look, the record, then the refusal.
  install(refusing_hook, g_prev_refuse);
  install(counting_hook, g_prev_count);
  install(looking_hook, g_prev_look);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(b("dir"));
    fs::create_directory(b("dir"));
    fs::create_directory(b("dir/sub"));
    write_backing("dir/new.tmp", "new text");
    if (c.target == folder) {
      fs::create_directory(b("dir/old.txt"));
    } else if (c.target != none && c.target != same) {
      write_backing("dir/old.txt", "old text");
    }
    if (c.target == read_only) set_backing_attr("dir/old.txt", "0x1");
    std::unique_ptr<Child> holder;
    if (c.target == held) {
      holder =
          std::make_unique<Child>(std::vector<std::string>{helper_path(), "hold", m("dir/old.txt"), "write"});
      ASSERT_EQ(holder->read_line(), "held");
    }
    {
      std::lock_guard g(g_mu);
      g_refused = c.refused;
      g_backing_seen_at_delete.clear();
    }
    clear_records();
    RunResult r = run({helper_path()}, c.cmd + "\n");
    EXPECT_EQ(r.out, c.answer + "\n");
    std::vector<Rec> got = take_records(c.calls.size());
    std::vector<std::pair<int, std::string>> seen;
    for (const auto& rec : got) {
      if (rec.fn == IFSFN_DELETE || rec.fn == IFSFN_RENAME) seen.emplace_back(rec.fn, rec.path);
    }
    EXPECT_EQ(seen, c.calls) << show(got);
    for (const auto& rec : got) {
      if (rec.fn == IFSFN_RENAME && c.target != same && c.target != folder) {
        EXPECT_EQ(rec.path2, D);
      }
    }
    holder.reset();
    {
      std::lock_guard g(g_mu);
      g_refused.clear();
      // Deciding the delete changed nothing: a host ending there leaves both files whole.
      if (!c.calls.empty() && c.calls[0].first == IFSFN_DELETE) {
        EXPECT_EQ(g_backing_seen_at_delete, "dir/old.txt=old text;dir/new.tmp=new text;");
      }
    }
    if (c.replaced) {
      EXPECT_EQ(read_backing("dir/old.txt"), "new text");
      EXPECT_FALSE(fs::exists(b("dir/new.tmp")));
    } else if (c.target == none) {
      EXPECT_EQ(read_backing("dir/old.txt"), "new text");
    } else if (c.target == same) {
      EXPECT_EQ(read_backing("dir/New.Tmp"), "new text");
      EXPECT_FALSE(fs::exists(b("dir/new.tmp")));
    } else if (c.target == folder) {
      EXPECT_TRUE(fs::is_directory(b("dir/old.txt")));
      EXPECT_TRUE(fs::is_directory(b("dir/sub")));
    } else {
      EXPECT_EQ(read_backing("dir/old.txt"), "old text");
      EXPECT_EQ(read_backing("dir/new.tmp"), "new text");
    }
  }
  // A file is never renamed onto a folder (the kernel answers that itself), nor a folder onto a file.
  fs::create_directory(b("dir/folder"));
  EXPECT_NE(run({helper_path()}, "rename " + m("dir/new.tmp") + " " + m("dir/folder") + "\n").out, "ok\n");
  write_backing("dir/file", "f");
  EXPECT_NE(run({helper_path()}, "rename " + m("dir/folder") + " " + m("dir/file") + "\n").out, "ok\n");
  EXPECT_EQ(read_backing("dir/file"), "f");
  EXPECT_TRUE(fs::is_directory(b("dir/folder")));
}

TEST_F(HookedMountTest, HiddenEntriesOfTheRootDisappearFromAFindThatDoesNotAskForThem) {
  fs::create_directory(b("users"));
  fs::create_directory(b("public"));
  write_backing("secret.txt", "s");
  fs::create_directory(b("public/inner"));
  set_backing_attr("users", "0x2");
  set_backing_attr("secret.txt", "0x22");
  set_backing_attr("public/inner", "0x2");
  mount();
  EXPECT_EQ(run({"ls", "-a", mnt_}).out, ".\n..\npublic\nsecret.txt\nusers\n") << "no hook: all shown";
  install(hiding_hook, g_prev_hide);
  EXPECT_EQ(run({"ls", "-a", mnt_}).out, ".\n..\npublic\n");
  EXPECT_EQ(run({"ls", m("public")}).out, "inner\n") << "only the root's finds are changed";
  // Hidden from the listing, not from access.
  EXPECT_EQ(run({"cat", m("secret.txt")}).out, "s");
  // Its attributes are read through the mount as any program reads them (getfattr, of the attr
  // package that scripts/install-deps.sh installs: without it this check cannot be made).
  ASSERT_EQ(run({"sh", "-c", "command -v getfattr"}).status, 0)
      << "getfattr is missing: install the attr package (scripts/install-deps.sh)";
  RunResult attr = run({"getfattr", "-n", "user.DOSATTRIB", "--only-values", m("users")});
  EXPECT_EQ(attr.status, 0) << attr.err;
  EXPECT_EQ(attr.out, "0x12") << "hidden, and the folder bit of a folder";
}

// ---- share modes ------------------------------------------------------------------------------------

TEST_F(MountTest, HeldFilesRefuseOtherProgramsAsTheirShareModesSay) {
  write_backing("held.txt", "secret\n");
  mount();
  const std::string F = m("held.txt");
  struct Case {
    const char* mode;
    bool others_read, others_write;
  } cases[] = {{"write", true, false}, {"all", false, false}, {"none", true, true}};
  for (const auto& c : cases) {
    Child holder({helper_path(), "hold", F, c.mode});
    ASSERT_EQ(holder.read_line(), "held") << c.mode;
    RunResult rd = run({"cat", F});
    EXPECT_EQ(rd.status == 0, c.others_read) << c.mode << ": " << rd.err;
    if (!c.others_read) {
      EXPECT_NE(rd.err.find("busy"), std::string::npos) << rd.err;
    }
    RunResult wr = run({helper_path(), "open", F, "w"});
    EXPECT_EQ(wr.out, c.others_write ? "ok\n" : "err " + std::to_string(EBUSY) + "\n") << c.mode;
    bool held = std::string(c.mode) != "none";
    EXPECT_EQ(run({"mv", F, m("other.txt")}).status != 0, held) << "a held file is not renamed: " << c.mode;
    if (!held) {
      ASSERT_EQ(run({"mv", m("other.txt"), F}).status, 0);
    }
    EXPECT_EQ(run({"rm", "-f", F}).status != 0, held) << "a held file is not deleted: " << c.mode;
    if (!held) {
      ASSERT_EQ(run({"sh", "-c", "echo secret > " + F}).status, 0);
    } else {
      // A second holder cannot take the same file away from the first either.
      Child second({helper_path(), "hold", F, "none"});
      EXPECT_EQ(second.read_line(), c.others_read ? "held" : "err " + std::to_string(EBUSY));
    }
    EXPECT_EQ(holder.finish(), 0);
    // Released: everyone gets in again.
    EXPECT_EQ(run({helper_path(), "open", F, "rw"}).out, "ok\n") << c.mode;
  }
  EXPECT_EQ(read_backing("held.txt"), "secret\n");
}

// A held file keeps its place: a folder with a held file anywhere below it is neither moved nor
// removed by any program but the holder ("Device or resource busy"), as on the platform the drive
// stands in for, so a user's session cannot take its held files away from their holds.
TEST_F(MountTest, AFolderWithAHeldFileBelowItIsMovedAndRemovedOnlyByTheHolder) {
  for (const char* folder : {"USERS", "USERS/SIDR", "USERS/SIDR/SUB", "PUBLIC"})
    ASSERT_EQ(mkdir(b(folder).c_str(), 0700), 0);
  write_backing("USERS/SIDR/F1.TXT", "file one\n");
  write_backing("USERS/SIDR/SUB/F2.TXT", "file two\n");
  mount();
  struct Case {
    const char* held;  // the file the holder holds, and its mode
    const char* mode;
    bool busy;
  } cases[] = {
      {"USERS/SIDR/F1.TXT", "all", true},
      {"USERS/SIDR/SUB/F2.TXT", "write", true},
      {"USERS/SIDR/F1.TXT", "none", false},  // open, but denying nothing: no hold
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.held) + " " + c.mode);
    Child holder({helper_path()});
    ASSERT_EQ(holder.ask("open 1 " + m(c.held) + " r"), "ok");
    ASSERT_EQ(holder.ask(std::string("share 1 ") + c.mode), "ok");
    if (c.busy) {
      const bool in_sub = std::string(c.held).find("/SUB/") != std::string::npos;
      struct Move {
        const char *from, *to;
        bool busy;
      } moves[] = {{"USERS/SIDR", "PUBLIC/SIDR", true},
                   {"USERS", "PUBLIC/USERS", true},
                   {"users/sidr/sub", "PUBLIC/SUB", in_sub}};  // as any program may spell it
      for (const Move& mv : moves) {
        RunResult r = run({"mv", m(mv.from), m(mv.to)});
        if (mv.busy) {
          EXPECT_NE(r.err.find("Device or resource busy"), std::string::npos) << mv.from << ": " << r.err;
        } else {
          EXPECT_EQ(r.status, 0) << mv.from << ": " << r.err;
          EXPECT_EQ(run({"mv", m(mv.to), m(acs::text::upper_latin(mv.from))}).status, 0);
        }
      }
    }
    if (c.busy) {
      if (std::string(c.held).find("/SUB/") != std::string::npos) {
        // rm -r removes what it can: not the held file, nor so its folder.
        RunResult rm = run({"rm", "-r", m("USERS/SIDR/SUB")});
        EXPECT_NE(rm.err.find("Device or resource busy"), std::string::npos) << rm.err;
      }
      RunResult rd = run({"rmdir", m("USERS/SIDR")});
      EXPECT_NE(rd.err.find("Device or resource busy"), std::string::npos) << rd.err;
      // The holder itself may move the folder, and back.
      EXPECT_EQ(holder.ask("rename " + m("USERS/SIDR") + " " + m("PUBLIC/SIDR")), "ok");
      EXPECT_EQ(run({"mv", m("PUBLIC"), m("PUBLIC2")}).status, 1) << "the hold went with the folder";
      EXPECT_EQ(holder.ask("rename " + m("PUBLIC/SIDR") + " " + m("USERS/SIDR")), "ok");
    } else {
      EXPECT_EQ(run({"mv", m("USERS/SIDR"), m("PUBLIC/SIDR")}).status, 0);
      EXPECT_EQ(run({"mv", m("PUBLIC/SIDR"), m("USERS/SIDR")}).status, 0);
    }
    EXPECT_EQ(holder.finish(), 0);
  }
  // Nothing was lost, and once released the folder moves for anyone.
  EXPECT_EQ(read_backing("USERS/SIDR/F1.TXT"), "file one\n");
  EXPECT_EQ(read_backing("USERS/SIDR/SUB/F2.TXT"), "file two\n");
  // (The kernel tells the drive of the holder's last close on its own time, after the holder ended.)
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  RunResult mv;
  while ((mv = run({"mv", m("USERS/SIDR"), m("PUBLIC/SIDR")})).status != 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(mv.status, 0) << mv.err;
}

// ---- the host program -------------------------------------------------------------------------------
// Aborts the FUSE connection of the mount (through the fuse control file system, mounted for it
// when it is not there yet): every request waiting on it fails at once.
void abort_connection(const std::string& mountpoint) {
  const auto mount = acs::posix::mount_at(mountpoint);
  if (!mount) return;
  const std::string minor = std::to_string(mount->minor);
  // Mounted here only when it is not there yet (EBUSY), and taken down again.
  bool mounted_here = ::mount("fusectl", "/sys/fs/fuse/connections", "fusectl", 0, nullptr) == 0;
  std::ofstream("/sys/fs/fuse/connections/" + minor + "/abort") << "1";
  if (mounted_here) ::umount2("/sys/fs/fuse/connections", MNT_DETACH);
}

// A program with a file of the drive open that execs another program: the kernel flushes its
// close-on-exec descriptors (and drops their locks) in the middle of the exec. The host must answer
// those calls without waiting on the exec, else the program and the worker wait on each other for
// good. The child runs under a deadline, so a fault fails the test instead of hanging it.
TEST_F(MountTest, AProgramThatExecsWithAFileOpenOnTheDriveGoesOn) {
  write_backing("f.txt", "hello");
  mount();
  enum class Lock { none, posix, flock };
  struct Case {
    const char* what;
    int flags;
    Lock lock;
  } cases[] = {
      {"read-only, close-on-exec", O_RDONLY | O_CLOEXEC, Lock::none},
      {"read-write, close-on-exec", O_RDWR | O_CLOEXEC, Lock::none},
      {"with a POSIX lock", O_RDWR | O_CLOEXEC, Lock::posix},
      {"with a flock lock", O_RDONLY | O_CLOEXEC, Lock::flock},
      {"inherited by the new program", O_RDONLY, Lock::none},
  };
  const std::string file = m("F.TXT");
  for (const auto& c : cases) {
    // Twice: the second time the caller is known to the host already.
    for (int round = 0; round < 2; ++round) {
      pid_t child = fork();
      if (child == 0) {
        int fd = ::open(file.c_str(), c.flags);
        if (fd < 0) _exit(3);
        char byte;
        if (::read(fd, &byte, 1) != 1) _exit(4);
        if (c.lock == Lock::posix) {
          struct flock lk {};
          lk.l_type = F_WRLCK;
          lk.l_whence = SEEK_SET;
          if (fcntl(fd, F_SETLK, &lk) != 0) _exit(5);
        } else if (c.lock == Lock::flock && ::flock(fd, LOCK_SH) != 0) {
          _exit(6);
        }
        execl("/bin/true", "true", static_cast<char*>(nullptr));
        _exit(7);
      }
      ASSERT_GT(child, 0);
      int status = 0;
      bool ended = false;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!(ended = waitpid(child, &status, WNOHANG) == child) &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!ended) {
        // A flush that reached the host cannot be killed: the connection is aborted, which fails
        // the flush, lets the exec go on and so frees the worker.
        kill(child, SIGKILL);
        abort_connection(mnt_);
        waitpid(child, &status, 0);
      }
      ASSERT_TRUE(ended) << c.what << ": the exec hung on the host";
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << ": status " << status;
    }
  }
  // The host still answers, and the file is whole.
  EXPECT_EQ(run({"cat", file}).out, "hello");
}

TEST_F(MountTest, AKilledHostLeavesTheMountFailingClosed) {
  write_backing("f.txt", "x");
  pid_t pid = fork();
  if (pid == 0) {
    execl(acsifs_path().c_str(), "acsifs", "-f", "--no-socket", backing_.c_str(), mnt_.c_str(), nullptr);
    _exit(127);
  }
  for (int i = 0; i < 1200 && !is_mounted(mnt_); ++i) usleep(50000);  // a minute at most
  ASSERT_TRUE(is_mounted(mnt_));
  EXPECT_EQ(run({"cat", m("f.txt")}).out, "x");
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  struct stat st;
  EXPECT_NE(stat(m("f.txt").c_str(), &st), 0);
  EXPECT_EQ(errno, ENOTCONN);
  EXPECT_NE(stat(mnt_.c_str(), &st), 0);
  EXPECT_EQ(errno, ENOTCONN);
  EXPECT_TRUE(is_mounted(mnt_)) << "no auto_unmount: the dead mount stays and answers nothing";
  EXPECT_EQ(read_backing("f.txt"), "x");
}

// A tree made, listed and removed through the drive, again and again, leaves nothing kept of it:
// the folders held open and the names read come back to what they were before.
TEST_F(MountTest, ATreeMadeListedAndRemovedLeavesNothingKeptOfIt) {
  mount();
  auto& fs = front_->volume().fs();
  const std::size_t open_before = fs.folders_open(), names_before = fs.folders_with_names();
  for (int round = 0; round < 5; ++round) {
    RunResult r = run({"sh", "-c",
                       "cd " + mnt_ +
                           " && mkdir -p TREE/A/B TREE/C && echo 1 > TREE/A/B/F && echo 2 > TREE/C/G && "
                           "find TREE > /dev/null && cat TREE/A/B/F TREE/C/G && rm -r TREE"});
    ASSERT_EQ(r.status, 0) << round << ": " << r.err;
    EXPECT_EQ(r.out, "1\n2\n") << round;
    EXPECT_EQ(fs.folders_open(), open_before) << round;
    EXPECT_LE(fs.folders_with_names(), names_before + 1) << round;  // the root's, at most
  }
}

// A listing of a folder larger than one answer of the kernel's: every name once, as stored (names
// of every length, Cyrillic ones among them), and a listing read again from a place it told
// (telldir, seekdir) goes on with the same names.
TEST_F(MountTest, ALongListingAnswersEveryNameOnceAndGoesOnFromAPlaceItTold) {
  fs::create_directory(b("BIG"));
  std::set<std::string> stored;
  for (int i = 0; i < 3000; ++i) {
    std::string name = (i % 3 == 0 ? "\xD0\xA4\xD0\xB0\xD0\xB9\xD0\xBB" : "F") + std::to_string(i) +
                       std::string(static_cast<std::size_t>(i % 41), 'x') + ".TXT";
    write_backing("BIG/" + name, "");
    stored.insert(name);
  }
  mount();
  DIR* d = opendir(m("BIG").c_str());
  ASSERT_NE(d, nullptr) << std::strerror(errno);
  std::vector<std::string> listed;
  long place = -1;
  std::vector<std::string> after_place;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    listed.push_back(n);
    if (listed.size() == 1700) place = telldir(d);
    if (place >= 0 && listed.size() > 1700) after_place.push_back(n);
  }
  ASSERT_GE(place, 0);
  EXPECT_EQ(listed.size(), stored.size());
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), stored) << "every name once, as stored";
  seekdir(d, place);
  std::vector<std::string> again;
  while (dirent* e = readdir(d)) again.push_back(e->d_name);
  closedir(d);
  EXPECT_EQ(again, after_place);
}

// Many programs at once on the acsifs program with its default worker threads: opens, reads,
// listings (each opendir, readdir, releasedir on whichever worker is free), names in other
// spellings, writes and deletes, for many rounds. The host must answer every one of them and
// still be alive and clean at the end; a fault that corrupts its memory under concurrent requests
// ends it long before the rounds are done.
TEST_F(MountTest, ManyProgramsAtOnceAreAllAnsweredAndTheHostStaysUp) {
  write_backing("F.TXT", "hello\n");
  fs::create_directory(b("DIR"));
  write_backing("DIR/G.TXT", "inner\n");
  fs::create_directory(b("WORK"));  // the writers' files, out of the readers' listings
  pid_t pid = fork();
  if (pid == 0) {
    execl(acsifs_path().c_str(), "acsifs", "-f", "--no-socket", backing_.c_str(), mnt_.c_str(), nullptr);
    _exit(127);
  }
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reaper{pid};
  for (int i = 0; i < 2400 && !is_mounted(mnt_); ++i) usleep(25000);  // a minute at most
  ASSERT_TRUE(is_mounted(mnt_));

  constexpr int kRounds = 80;
  // One round of a reader: each line is a separate program.
  const std::string reader = "cat " + m("F.TXT") + " && cat " + m("f.txt") + " && ls " + mnt_ + " && ls " +
                             m("dir") + " && stat -c %s " + m("Dir/g.txt") + " && cat " + m("DIR/G.TXT");
  RunResult once = run({"sh", "-c", reader});
  ASSERT_EQ(once.status, 0) << once.err;
  ASSERT_EQ(once.out, "hello\nhello\nDIR\nF.TXT\nWORK\nG.TXT\n6\ninner\n");

  auto rounds = [&](const std::string& body) {
    return "i=0; while [ $i -lt " + std::to_string(kRounds) + " ]; do " + body +
           " || exit 1; i=$((i+1)); done";
  };
  struct Worker {
    std::string script, want;
    RunResult got;
  };
  std::vector<Worker> workers;
  for (int w = 0; w < 6; ++w) {
    std::string want;
    for (int i = 0; i < kRounds; ++i) want += once.out;
    workers.push_back({rounds(reader), want, {}});
  }
  for (int w = 0; w < 2; ++w) {
    // Writers make, read back, list and delete files of their own beside the readers.
    const std::string f = m("work/W" + std::to_string(w) + ".TXT");
    std::string body = "echo $i > " + f + " && cat " + f + " && ls " + m("WORK") + " >/dev/null && rm " + f;
    std::string want;
    for (int i = 0; i < kRounds; ++i) want += std::to_string(i) + "\n";
    workers.push_back({rounds(body), want, {}});
  }
  std::vector<std::thread> threads;
  for (auto& w : workers) threads.emplace_back([&w] { w.got = run({"sh", "-c", w.script}); });
  for (auto& t : threads) t.join();

  for (const auto& w : workers) {
    EXPECT_EQ(w.got.status, 0) << w.script << "\n" << w.got.err;
    EXPECT_TRUE(w.got.out == w.want) << w.script << "\ngot " << w.got.out.size() << " bytes of "
                                     << w.want.size() << ": " << w.got.err;
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, WNOHANG), 0) << "the host ended: status " << st;
  EXPECT_EQ(run({"cat", m("f.txt")}).out, "hello\n");
  kill(pid, SIGTERM);
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  reaper.pid = -1;
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
  EXPECT_FALSE(is_mounted(mnt_));
  EXPECT_EQ(read_backing("F.TXT"), "hello\n");
  EXPECT_TRUE(fs::is_empty(b("WORK")));
}

// However the host is ended, it unmounts, frees what it took (a build with the leak checker
// exits non-zero on a leak) and exits 0.
TEST_F(MountTest, TheHostEndsCleanlyOnSignalsAndOnUnmount) {
  write_backing("f.txt", "x");
  struct Case {
    const char* how;
    std::vector<std::string> options;
    bool file_held = false;  // a program still has a file open when the host ends
  } cases[] = {
      {"SIGTERM", {"-f"}},
      {"SIGTERM", {"-f"}, true},
      {"SIGINT", {"-f"}},
      {"SIGHUP", {"-f"}},
      {"unmount", {"-f"}},
      {"SIGTERM", {"-d"}},  // with libfuse's trace of every request
      {"unmount", {"-f", "--threads", "1"}},
  };
  for (const auto& c : cases) {
    std::string what = std::string(c.how) + " with " + c.options[0] + (c.file_held ? ", a file held" : "");
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<std::string> argv = {acsifs_path(), "--no-socket"};
      argv.insert(argv.end(), c.options.begin(), c.options.end());
      argv.push_back(backing_);
      argv.push_back(mnt_);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 2);  // the trace
      // The test's own signal handling is not the host's.
      signal(SIGINT, SIG_DFL);
      signal(SIGHUP, SIG_DFL);
      execv(args[0], args.data());
      _exit(127);
    }
    for (int i = 0; i < 2400 && !is_mounted(mnt_); ++i) usleep(25000);  // a minute at most
    ASSERT_TRUE(is_mounted(mnt_)) << what;
    EXPECT_EQ(run({"cat", m("f.txt")}).out, "x") << what;
    pid_t holder = -1;
    if (c.file_held) {
      int ready[2];
      ASSERT_EQ(pipe(ready), 0);
      holder = fork();
      if (holder == 0) {
        int fd = ::open(m("f.txt").c_str(), O_RDONLY);
        char said = fd >= 0 ? 'y' : 'n';
        (void)!write(ready[1], &said, 1);
        pause();
        _exit(0);
      }
      close(ready[1]);
      char said = 0;
      ASSERT_EQ(read(ready[0], &said, 1), 1) << what;
      close(ready[0]);
      ASSERT_EQ(said, 'y') << what;
    }
    std::string how = c.how;
    if (how == "unmount") {
      EXPECT_EQ(run({"fusermount3", "-u", mnt_}).status, 0) << what;
    } else {
      kill(pid, how == "SIGTERM" ? SIGTERM : how == "SIGINT" ? SIGINT : SIGHUP);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << what << ": status " << st;
    if (holder > 0) {
      kill(holder, SIGKILL);
      waitpid(holder, nullptr, 0);
    }
    EXPECT_FALSE(is_mounted(mnt_)) << what;
    if (is_mounted(mnt_)) umount2(mnt_.c_str(), MNT_DETACH);
  }
}

TEST_F(MountTest, TheHostRefusesFoldersThatWouldExposeOrLoopTheBackingFolder) {
  fs::create_directory(b("inner"));
  ASSERT_EQ(mkdir(m("sub").c_str(), 0700), 0);
  fs::create_directory(dir_ + "/open");
  chmod((dir_ + "/open").c_str(), 0755);
  struct Case {
    std::string backing, mount, why;
  } cases[] = {
      {backing_, b("inner"), "inside each other"},    {m("sub"), mnt_, "inside each other"},
      {dir_ + "/open", mnt_, "owner only"},           {dir_ + "/missing", mnt_, "No such file"},
      {backing_, dir_ + "/plain", "is not a folder"},
  };
  std::ofstream(dir_ + "/plain") << "a file, not a mount point";
  for (const auto& c : cases) {
    RunResult r = run({acsifs_path(), "-f", "--no-socket", c.backing, c.mount});
    EXPECT_NE(r.status, 0) << c.backing << " at " << c.mount;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    EXPECT_FALSE(is_mounted(c.mount));
  }
  EXPECT_EQ(run({acsifs_path(), "--drive", "1", backing_, mnt_}).status, 2);
  EXPECT_EQ(run({acsifs_path(), backing_}).status, 2);
  RunResult help = run({acsifs_path(), "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--foreground"), std::string::npos);
}

TEST_F(MountTest, TheBackingFolderIsNeverReachableThroughTheMount) {
  write_backing("f.txt", "inside");
  fs::create_directory(dir_ + "/outside");
  std::ofstream(dir_ + "/outside/o.txt") << "outside";
  ASSERT_EQ(symlink((dir_ + "/outside").c_str(), b("link").c_str()), 0);
  ASSERT_EQ(symlink("../outside/o.txt", b("rel").c_str()), 0);
  mount();
  EXPECT_EQ(run({"ls", "-a", mnt_}).out, ".\n..\nf.txt\n") << "links are not shown";
  for (const char* p : {"link/o.txt", "rel", "link", "LINK"}) EXPECT_NE(run({"cat", m(p)}).status, 0) << p;
  // The mount's parent is the real parent of the mount point, not the backing folder.
  struct stat a, bb;
  ASSERT_EQ(stat((mnt_ + "/..").c_str(), &a), 0);
  ASSERT_EQ(stat(dir_.c_str(), &bb), 0);
  EXPECT_EQ(a.st_ino, bb.st_ino);
  EXPECT_NE(run({"cat", m("../backing/f.txt")}).out, "")
      << "the parent is outside the drive, as it should be";
  // Names that would climb or split a path are not names here.
  for (const char* n : {"..\\f.txt", "a\\..\\f.txt", "c:f.txt"})
    EXPECT_EQ(run({helper_path(), "open", m(n), "wc"}).out, "err " + std::to_string(EINVAL) + "\n") << n;
  EXPECT_FALSE(fs::exists(dir_ + "/f.txt"));
}

// ---- bad input ----------------------------------------------------------------------------------------

TEST_F(MountTest, BadNamesAndLongPathsGiveClearErrorsAndLoseNothing) {
  write_backing("keep.txt", "safe");
  mount();
  RunResult r = run({"touch", m("\xe6\x97\xa5\xe6\x9c\xac.txt")});  // "日本.txt"
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Invalid or incomplete multibyte"), std::string::npos) << r.err;
  EXPECT_EQ(run({"mv", m("keep.txt"), m("\xe2\x98\x83")}).status, 1);  // a snowman
  EXPECT_EQ(read_backing("keep.txt"), "safe");
  // The path text A:\... has 259 characters of room.
  std::string name(50, 'd'), rel;
  int depth = 0;
  for (; depth < 10; ++depth) {
    std::string next = rel + (rel.empty() ? "" : "/") + name;
    if (run({"mkdir", m(next)}).status != 0) break;
    rel = next;
  }
  EXPECT_EQ(depth, 4) << "a folder of 2 + 4 * 51 = 206 characters is made; one of 257 is not, its listing "
                          "(\\*.*) would not fit";
  EXPECT_TRUE(fs::is_directory(b(rel)));
  EXPECT_FALSE(fs::exists(b(rel + "/" + name)));
  RunResult longer = run({helper_path(), "open", m(rel + "/" + std::string(53, 'f')), "wc"});
  EXPECT_EQ(longer.out, "err " + std::to_string(ENAMETOOLONG) + "\n");
  EXPECT_EQ(run({helper_path(), "open", m(rel + "/" + std::string(52, 'f')), "wc"}).out, "ok\n")
      << "a file of 259 characters fits";
  RunResult tool = run({"touch", m(rel + "/" + std::string(60, 'x'))});
  EXPECT_NE(tool.err.find("File name too long"), std::string::npos) << tool.err;
}

class FullDiskTest : public MountTest {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(::mount("tmpfs", backing_.c_str(), "tmpfs", 0, "size=512k,mode=0700"), 0)
        << std::strerror(errno);
    tmpfs_backing_ = true;
  }
};

// The first final close is held back in the chain for a while, as a busy machine may hold back
// the one the kernel sends on its own after dd has ended: the space of the deleted file comes back
// only then, and the test awaits it instead of assuming it is there at once.
PrevHook g_prev_late{nullptr};
std::atomic<int> g_final_closes{0};
int late_final_close_hook(pIFSFunc fsd, int fn, int drive, int rk, int cp, pioreq pir) {
  if (fn == IFSFN_CLOSE && pir->ir_flags == CLOSE_FINAL && g_final_closes.fetch_add(1) == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return (*below(g_prev_late))(fsd, fn, drive, rk, cp, pir);
}

TEST_F(FullDiskTest, AFullBackingDiskGivesAClearErrorAndKeepsWhatWasThere) {
  write_backing("keep.txt", "precious");
  mount();
  g_final_closes = 0;
  g_prev_late = nullptr;
  ppIFSFileHookFunc prev = acs::ifs::install_hook(late_final_close_hook);
  ASSERT_NE(prev, nullptr);
  g_prev_late.store(prev, std::memory_order_release);
  struct Removal {
    ~Removal() { acs::ifs::remove_hook(late_final_close_hook); }
  } removal;
  auto free_bytes = [&] {
    struct statvfs v {};
    return statvfs(backing_.c_str(), &v) == 0 ? static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize : 0;
  };
  // The messages are compared in the C locale, whatever the environment of the run says.
  RunResult r = run(
      {"env", "LC_ALL=C", "dd", "if=/dev/zero", "of=" + m("big.bin"), "bs=64k", "count=32", "status=none"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  EXPECT_LT(free_bytes(), 64u * 1024u) << "dd filled the disk";
  EXPECT_EQ(read_backing("keep.txt"), "precious");
  RunResult app = run({"sh", "-c", "head -c 100000 /dev/zero >> " + m("keep.txt")});
  EXPECT_NE(app.status, 0);
  EXPECT_EQ(read_backing("keep.txt").substr(0, 8), "precious");
  // Room again after a delete, once the deleted file's last handle is closed: writing works.
  EXPECT_EQ(run({"rm", m("big.bin")}).status, 0);
  EXPECT_FALSE(fs::exists(b("big.bin")));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (free_bytes() < 256 * 1024 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(free_bytes(), 256u * 1024u) << "the deleted file's space never came back";
  EXPECT_EQ(run({"sh", "-c", "echo fine > " + m("after.txt")}).status, 0);
  EXPECT_EQ(read_backing("after.txt"), "fine\n");
  EXPECT_EQ(read_backing("keep.txt").substr(0, 8), "precious");
}

}  // namespace
