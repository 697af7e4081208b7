// What the kernel keeps of drive files on its own: the page cache that a private map, splice,
// sendfile and copy_file_range read through. Those calls must return a file's bytes (through the
// hook chain), and once the host has dropped what the kernel holds, a page read while it was allowed
// must come back through the hook again. A real mount served by the front end in this process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "acsifs/manager/ifsmgr.h"
#include "mount_fixture.h"
#include "platform/vxd/ifs.h"
#include "tests/support/files.h"
#include "tests/support/in_child.h"

namespace acs::test {
namespace {

// A hook that refuses the chosen functions on drive A: and counts what it passes.
std::mutex g_mu;
std::set<int> g_refused;
std::vector<int> g_seen;
std::atomic<ppIFSFileHookFunc> g_prev{nullptr};

int refusing_hook(pIFSFunc fsd, int fn, int drive, int rk, int cp, pioreq pir) {
  bool refuse = false;
  if (drive == 1) {
    std::lock_guard g(g_mu);
    refuse = g_refused.count(fn) != 0;
    g_seen.push_back(fn);
  }
  if (refuse) {
    pir->ir_error = 1;
    return 1;
  }
  ppIFSFileHookFunc p;
  while ((p = g_prev.load(std::memory_order_acquire)) == nullptr) std::this_thread::yield();
  return (*p)(fsd, fn, drive, rk, cp, pir);
}

void refuse(std::set<int> fns) {
  std::lock_guard g(g_mu);
  g_refused = std::move(fns);
}

std::size_t seen(int fn) {
  std::lock_guard g(g_mu);
  return static_cast<std::size_t>(std::count(g_seen.begin(), g_seen.end(), fn));
}

using testing_support::page_pattern;

std::string read_all_fd(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// A pipe big enough to take a whole test file, so a splice into it never waits for a reader.
struct BigPipe {
  int fd[2] = {-1, -1};
  BigPipe() {
    if (pipe2(fd, O_CLOEXEC) == 0) fcntl(fd[1], F_SETPIPE_SZ, 1 << 20);
  }
  ~BigPipe() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  std::string drain() {
    close(fd[1]);
    fd[1] = -1;
    return read_all_fd(fd[0]);
  }
};

// How a call moves the bytes of an open drive file: answers what came out, or "error N". Its
// scratch files go to `scratch` (off the drive) or to `drive` (the mount).
using Mover = std::function<std::string(int fd, std::size_t size, const std::string& scratch,
                                        const std::string& drive)>;

std::string by_sendfile(int fd, std::size_t size, const std::string& scratch, const std::string& = "") {
  std::string out = scratch + "/sent";
  int to = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  off_t off = 0;
  std::size_t total = 0;
  for (;;) {
    ssize_t n = sendfile(to, fd, &off, size + 4096);
    if (n < 0) {
      close(to);
      return "error " + std::to_string(errno);
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  lseek(to, 0, SEEK_SET);
  std::string got = read_all_fd(to);
  close(to);
  return got;
}

std::string by_splice(int fd, std::size_t size, const std::string& = "", const std::string& = "") {
  BigPipe p;
  loff_t off = 0;
  for (;;) {
    ssize_t n = splice(fd, &off, p.fd[1], nullptr, size + 4096, 0);
    if (n < 0) return "error " + std::to_string(errno);
    if (n == 0) break;
  }
  return p.drain();
}

// copy_file_range into another file of the drive, read back through the mount.
std::string by_copy_file_range(int fd, std::size_t size, const std::string&, const std::string& drive) {
  std::string out = drive + "/COPY.BIN";
  int to = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (to < 0) return "error open " + std::to_string(errno);
  loff_t in_off = 0;
  for (;;) {
    ssize_t n = copy_file_range(fd, &in_off, to, nullptr, size + 4096, 0);
    if (n < 0) {
      close(to);
      return "error " + std::to_string(errno);
    }
    if (n == 0) break;
  }
  close(to);
  to = open(out.c_str(), O_RDONLY | O_CLOEXEC);
  std::string got = read_all_fd(to);
  close(to);
  return got;
}

using testing_support::in_child;

// What a private map should read (set by the test).
const std::string* g_expected = nullptr;

// The map is read in a child process, so that a refused page ends the child, not the test.
std::string by_private_map(int fd, std::size_t size, const std::string&, const std::string&) {
  void* m = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (m == MAP_FAILED) return "error " + std::to_string(errno);
  const int status = in_child([&] {
    return g_expected != nullptr && g_expected->size() == size &&
                   std::memcmp(m, g_expected->data(), size) == 0
               ? 0
               : 1;
  });
  munmap(m, size);
  return status == 0 ? *g_expected : "error: the map's child ended with " + std::to_string(status);
}

class KernelCacheTest : public MountTest {
 protected:
  void TearDown() override {
    if (hooked_) acs::ifs::remove_hook(refusing_hook);
    hooked_ = false;
    refuse({});
    {
      std::lock_guard g(g_mu);
      g_seen.clear();
    }
    MountTest::TearDown();
  }
  void hook() {
    g_prev = nullptr;
    ppIFSFileHookFunc p = acs::ifs::install_hook(refusing_hook);
    ASSERT_NE(p, nullptr);
    g_prev.store(p, std::memory_order_release);
    hooked_ = true;
  }
  bool hooked_ = false;
};

// ---- the bytes of splice, sendfile and copy_file_range ------------------------------------------

TEST_F(KernelCacheTest, SpliceSendfileAndCopyFileRangeAnswerTheWholeFile) {
  // Larger than one copy chunk and not a whole number of pages.
  const std::string data = page_pattern(300 * 1024 + 123);
  g_expected = &data;
  write_backing("DATA.BIN", data);
  write_backing("EMPTY.BIN", "");
  mount();
  hook();
  struct Mode {
    const char* name;
    Mover move;
  } movers[] = {
      {"sendfile", by_sendfile},
      {"splice", by_splice},
      {"copy_file_range", by_copy_file_range},
      {"private map", by_private_map},
  };
  // What may have happened between the open and the call.
  struct Before {
    const char* name;
    std::function<void(int fd)> act;
  } befores[] = {
      {"right after the open", [](int) {}},
      {"after fstat",
       [](int fd) {
         struct stat st;
         fstat(fd, &st);
       }},
      {"after another program looked the file up",
       [this](int) {
         EXPECT_EQ(run({"stat", "-c", "%s", m("DATA.BIN")}).out, std::to_string(300 * 1024 + 123) + "\n");
       }},
      // Its lookup resolves the name, but the guard refuses it the attributes: nothing tells the
      // kernel the size again.
      {"after a refused program looked the file up",
       [this](int) {
         refuse({IFSFN_FILEATTRIB});
         EXPECT_NE(run({"stat", m("DATA.BIN")}).status, 0);
         refuse({});
       }},
      {"after a look that only resolves the name",
       [this](int) {
         run({"stat", "--cached=always", m("DATA.BIN")});
       }},
  };
  for (const auto& mv : movers) {
    for (const auto& b : befores) {
      int fd = open(m("DATA.BIN").c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      b.act(fd);
      std::string got = mv.move(fd, data.size(), dir_, mnt_);
      close(fd);
      EXPECT_EQ(got.size(), data.size()) << mv.name << " " << b.name << ": " << got.substr(0, 40);
      EXPECT_TRUE(got == data) << mv.name << " " << b.name;
    }
  }
  // An empty file answers nothing, and that is its whole content.
  int fd = open(m("EMPTY.BIN").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(by_sendfile(fd, 0, dir_), "");
  EXPECT_EQ(by_splice(fd, 0, dir_), "");
  close(fd);
}

TEST_F(KernelCacheTest, CopyFileRangeHonoursOffsetsAndLengths) {
  const std::string data = page_pattern(200 * 1024);
  write_backing("SRC.BIN", data);
  write_backing("DST.BIN", std::string(10, 'z'));
  mount();
  int in = open(m("SRC.BIN").c_str(), O_RDONLY | O_CLOEXEC);
  int out = open(m("DST.BIN").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  struct Case {
    loff_t in_off, out_off;
    std::size_t len;
    std::size_t expect;  // bytes the call answers
  } cases[] = {
      {0, 0, 5, 5},
      {1000, 10, 150 * 1024, 150 * 1024},             // across a chunk of the host's copy
      {190 * 1024, 4, 64 * 1024, 10 * 1024},          // cut at the source's end
      {static_cast<loff_t>(data.size()), 0, 100, 0},  // at the end: nothing, rightly
  };
  std::string expect = std::string(10, 'z');
  for (const auto& c : cases) {
    loff_t io = c.in_off, oo = c.out_off;
    ssize_t n = copy_file_range(in, &io, out, &oo, c.len, 0);
    ASSERT_EQ(n, static_cast<ssize_t>(c.expect))
        << "from " << c.in_off << " len " << c.len << " errno " << errno;
    EXPECT_EQ(io, c.in_off + static_cast<loff_t>(c.expect));
    EXPECT_EQ(oo, c.out_off + static_cast<loff_t>(c.expect));
    if (expect.size() < static_cast<std::size_t>(c.out_off) + c.expect)
      expect.resize(c.out_off + c.expect, '\0');
    expect.replace(static_cast<std::size_t>(c.out_off), c.expect,
                   data.substr(static_cast<std::size_t>(c.in_off), c.expect));
  }
  close(in);
  close(out);
  EXPECT_TRUE(read_backing("DST.BIN") == expect) << "the target holds what was copied where it was copied";
}

TEST_F(KernelCacheTest, CopyFileRangeIsMadeOfReadsAndWritesThatTheHooksDecide) {
  const std::string data = page_pattern(20000);
  write_backing("SRC.BIN", data);
  mount();
  hook();
  struct Case {
    const char* what;
    std::set<int> refused;
    int expect_errno;  // 0: the copy works
  } cases[] = {
      {"nothing refused", {}, 0},
      {"reads refused", {IFSFN_READ}, EACCES},
      {"writes refused", {IFSFN_WRITE}, EACCES},
  };
  for (const auto& c : cases) {
    int in = open(m("SRC.BIN").c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(m("DST.BIN").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    const std::size_t reads = seen(IFSFN_READ), writes = seen(IFSFN_WRITE);
    refuse(c.refused);
    loff_t io = 0, oo = 0;
    ssize_t n = copy_file_range(in, &io, out, &oo, data.size(), 0);
    const int e = errno;
    refuse({});
    close(in);
    close(out);
    if (c.expect_errno == 0) {
      EXPECT_EQ(n, static_cast<ssize_t>(data.size())) << c.what;
      EXPECT_TRUE(read_backing("DST.BIN") == data) << c.what;
    } else {
      EXPECT_EQ(n, -1) << c.what;
      EXPECT_EQ(e, c.expect_errno) << c.what;
      EXPECT_EQ(read_backing("DST.BIN"), "") << c.what << ": nothing reached the target";
    }
    EXPECT_GT(seen(IFSFN_READ), reads) << c.what << ": the copy read through the chain";
    if (c.expect_errno == 0) {
      EXPECT_GT(seen(IFSFN_WRITE), writes) << c.what << ": and wrote through it";
    }
  }
}

// ---- pages the kernel keeps ----------------------------------------------------------------------

TEST_F(KernelCacheTest, AnotherProgramsLookupLeavesAPrivateMapWhole) {
  const std::string data = page_pattern(3 * 4096 + 10);
  write_backing("MAP.BIN", data);
  mount();
  hook();
  int fd = open(m("MAP.BIN").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto* map = static_cast<const char*>(mmap(nullptr, data.size(), PROT_READ, MAP_PRIVATE, fd, 0));
  ASSERT_NE(map, MAP_FAILED);
  ASSERT_TRUE(std::string(map, data.size()) == data);
  // Another program resolves the name, but is refused the attributes (as the guard refuses a
  // program that may not touch the file): the map must still read the file.
  refuse({IFSFN_FILEATTRIB});
  EXPECT_NE(run({"stat", m("MAP.BIN")}).status, 0);
  refuse({});
  const char* last = map + data.size() - 1;
  const char want = data.back();
  const int status = in_child([&] { return *last == want ? 0 : 1; });
  EXPECT_EQ(status, 0) << "the map still reads its last byte";
  if (status == 0) {
    EXPECT_TRUE(std::string(map, data.size()) == data);
  }
  munmap(const_cast<char*>(map), data.size());
  close(fd);
}

TEST_F(KernelCacheTest, AfterTheDropPagesReadWhileAllowedComeBackThroughTheHook) {
  const std::string data = page_pattern(5 * 4096);
  write_backing("KEPT.BIN", data);
  mount();
  hook();
  int fd = open(m("KEPT.BIN").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto* map = static_cast<const char*>(mmap(nullptr, data.size(), PROT_READ, MAP_PRIVATE, fd, 0));
  ASSERT_NE(map, MAP_FAILED);
  ASSERT_TRUE(std::string(map, data.size()) == data) << "read while allowed";
  ASSERT_EQ(by_splice(fd, data.size(), dir_), data) << "spliced while allowed";

  // Reads are refused from now on, and the host drops what the kernel holds.
  refuse({IFSFN_READ});
  EXPECT_GE(front_->drop_kernel_pages(), 1u);
  const std::size_t reads = seen(IFSFN_READ);
  EXPECT_EQ(in_child([&] { return map[4096] == data[4096] ? 0 : 1; }), 128 + SIGBUS)
      << "a page of the map read before is refused now";
  EXPECT_EQ(by_splice(fd, data.size(), dir_).rfind("error ", 0), 0u) << "splice from the old descriptor";
  EXPECT_EQ(by_sendfile(fd, data.size(), dir_).rfind("error ", 0), 0u) << "sendfile from the old descriptor";
  EXPECT_GT(seen(IFSFN_READ), reads) << "each came to the hook";

  // Allowed again: the same map and descriptor read the file again.
  refuse({});
  EXPECT_EQ(in_child([&] { return map[4096] == data[4096] ? 0 : 1; }), 0);
  EXPECT_EQ(by_sendfile(fd, data.size(), dir_), data);
  munmap(const_cast<char*>(map), data.size());
  close(fd);
}

TEST_F(KernelCacheTest, OnlyFilesTheKernelStillKnowsAreRemembered) {
  write_backing("A.BIN", "a");
  write_backing("B.BIN", "b");
  mount();
  EXPECT_EQ(front_->pages_remembered(), 0u) << "a lookup alone fills no page";
  EXPECT_EQ(run({"stat", m("A.BIN")}).status, 0);
  EXPECT_EQ(front_->pages_remembered(), 0u);
  EXPECT_EQ(run({"cat", m("A.BIN"), m("B.BIN")}).out, "ab");
  EXPECT_EQ(front_->pages_remembered(), 2u);
  EXPECT_EQ(front_->drop_kernel_pages(), 2u);
  // A deleted file's node goes from the kernel (it forgets it on its own time): it is let go here.
  EXPECT_EQ(run({"rm", m("A.BIN")}).status, 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (front_->pages_remembered() != 1u && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(front_->pages_remembered(), 1u);
  EXPECT_EQ(front_->drop_kernel_pages(), 1u);
}

}  // namespace
}  // namespace acs::test
