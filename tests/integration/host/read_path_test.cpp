// The bytes a read through drive A: answers, on a real mount: wherever a read starts and ends,
// through every way a program reads (plain, O_DIRECT, a private map), while the file is written,
// and as the hooks of the chain decide or answer the READ; and the locks of a descriptor opened
// for reading, which its closes must give up.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>

#include "acsifs/manager/ifsmgr.h"
#include "mount_fixture.h"
#include "platform/vxd/ifs.h"

using namespace acs::test;

namespace {

// Bytes that differ at every offset a read could be misplaced by (not a repeat of a page).
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

std::string expected(const std::string& data, off_t off, std::size_t len) {
  if (static_cast<std::size_t>(off) >= data.size()) return "";
  return data.substr(static_cast<std::size_t>(off), len);
}

// One pread of the descriptor: its bytes, or "error N".
std::string pread_text(int fd, off_t off, std::size_t len, char* buf) {
  ssize_t n = ::pread(fd, buf, len, off);
  if (n < 0) return "error " + std::to_string(errno);
  return std::string(buf, static_cast<std::size_t>(n));
}

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

class ReadPathTest : public MountTest {};

constexpr std::size_t kBig = 300 * 1024 + 123;  // more than two of the kernel's largest reads

TEST_F(ReadPathTest, ReadsAnswerTheFilesBytesWhereverTheyStartAndEnd) {
  const std::string big = pattern(kBig, 1);
  write_backing("big.bin", big);
  write_backing("one.bin", "x");
  write_backing("empty.bin", "");
  write_backing("page.bin", pattern(8192, 2));
  mount();
  struct Case {
    const char* file;
    off_t off;
    std::size_t len;
  };
  const off_t end = static_cast<off_t>(kBig);
  const std::vector<Case> cases = {
      {"big.bin", 0, 4096},
      {"big.bin", 0, 128 * 1024},
      {"big.bin", 1, 128 * 1024 + 1},  // unaligned, over two requests
      {"big.bin", 4095, 8193},
      {"big.bin", end - 100, 128 * 1024},  // the end of the file: a short read
      {"big.bin", end - 1, 1},
      {"big.bin", end, 4096},         // at the end: nothing
      {"big.bin", end + 5000, 4096},  // past it: nothing
      {"big.bin", 0, kBig + 1000},    // the whole file in one call
      {"one.bin", 0, 4096},
      {"empty.bin", 0, 4096},
      {"page.bin", 0, 8192},  // exactly the file, ending on a page
      {"page.bin", 4096, 8192},
  };
  std::vector<char> buf(kBig + 8192);
  for (const Case& c : cases) {
    const std::string data = read_backing(c.file);
    Fd f(::open(m(c.file).c_str(), O_RDONLY));
    ASSERT_GE(f.fd, 0) << c.file << ": " << std::strerror(errno);
    const std::string got = pread_text(f.fd, c.off, c.len, buf.data());
    EXPECT_EQ(got.size(), expected(data, c.off, c.len).size()) << c.file << " at " << c.off << " for " << c.len;
    EXPECT_TRUE(got == expected(data, c.off, c.len)) << c.file << " at " << c.off << " for " << c.len;
  }
  // A program reading the file through to its end in blocks of every size sees it whole.
  for (std::size_t block : {std::size_t{1000}, std::size_t{4096}, std::size_t{65536}, std::size_t{131072}}) {
    Fd f(::open(m("big.bin").c_str(), O_RDONLY));
    ASSERT_GE(f.fd, 0);
    std::string all;
    // Bounded: a read that never reached the end would read on for good.
    while (all.size() <= big.size()) {
      ssize_t n = ::read(f.fd, buf.data(), block);
      ASSERT_GE(n, 0) << std::strerror(errno);
      if (n == 0) break;
      all.append(buf.data(), static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(all == big) << "in blocks of " << block << ": " << all.size() << " bytes";
  }
}

// O_DIRECT reads (aligned buffers and offsets, as O_DIRECT asks) and reads through the kernel's
// pages (a private map) answer the same bytes.
TEST_F(ReadPathTest, DirectAndMappedReadsAnswerTheSameBytes) {
  const std::string big = pattern(kBig, 3);
  write_backing("big.bin", big);
  mount();
  {
    Fd f(::open(m("big.bin").c_str(), O_RDONLY | O_DIRECT));
    ASSERT_GE(f.fd, 0) << std::strerror(errno);
    constexpr std::size_t kRoom = 256 * 1024;
    std::unique_ptr<char, decltype(&std::free)> buf(static_cast<char*>(std::aligned_alloc(4096, kRoom)),
                                                     &std::free);
    ASSERT_NE(buf, nullptr);
    const off_t last_page = static_cast<off_t>(kBig / 4096 * 4096);
    for (off_t off : {off_t{0}, off_t{4096}, off_t{128 * 1024}, last_page, last_page + 4096}) {
      const std::string got = pread_text(f.fd, off, kRoom, buf.get());
      EXPECT_TRUE(got == expected(big, off, kRoom)) << "O_DIRECT at " << off << ": " << got.size() << " bytes";
    }
  }
  {
    Fd f(::open(m("big.bin").c_str(), O_RDONLY));
    ASSERT_GE(f.fd, 0);
    void* p = ::mmap(nullptr, kBig, PROT_READ, MAP_PRIVATE, f.fd, 0);
    ASSERT_NE(p, MAP_FAILED) << std::strerror(errno);
    EXPECT_TRUE(std::memcmp(p, big.data(), kBig) == 0);
    ::munmap(p, kBig);
  }
}

// A file being written: every read after a write answers what was written, through the same
// handle, another handle of the drive, and after a write beneath the drive; a reader that reads
// while a writer extends the file sees only bytes the file had, never stale or foreign ones.
TEST_F(ReadPathTest, ReadsOfAFileBeingWrittenAnswerWhatWasWritten) {
  write_backing("grow.bin", "");
  mount();
  Fd w(::open(m("grow.bin").c_str(), O_RDWR));
  Fd r(::open(m("grow.bin").c_str(), O_RDONLY));
  ASSERT_GE(w.fd, 0);
  ASSERT_GE(r.fd, 0);
  std::vector<char> buf(256 * 1024);
  std::string now;
  for (unsigned i = 0; i < 24; ++i) {
    const std::string chunk = pattern(5000 + i * 7001, 10 + i);
    const off_t at = (i % 3 == 2) ? static_cast<off_t>(now.size() / 2) : static_cast<off_t>(now.size());
    ASSERT_EQ(::pwrite(w.fd, chunk.data(), chunk.size(), at), static_cast<ssize_t>(chunk.size()));
    if (now.size() < at + chunk.size()) now.resize(at + chunk.size());
    now.replace(static_cast<std::size_t>(at), chunk.size(), chunk);
    for (int fd : {w.fd, r.fd}) {
      const std::string got = pread_text(fd, at, chunk.size() + 4096, buf.data());
      ASSERT_TRUE(got == expected(now, at, chunk.size() + 4096)) << "after write " << i << ": " << got.size();
    }
  }
  // Cut short and changed beneath the drive: the next read answers the file as it is now.
  ASSERT_EQ(::ftruncate(w.fd, 10000), 0);
  now.resize(10000);
  EXPECT_TRUE(pread_text(r.fd, 0, 128 * 1024, buf.data()) == now);
  write_backing("grow.bin", "changed beneath");
  EXPECT_EQ(pread_text(r.fd, 0, 128 * 1024, buf.data()), "changed beneath");

  // A reader against a writer that only appends: every read is a prefix of the final bytes.
  const std::string final_bytes = pattern(2 * 1024 * 1024, 99);
  ASSERT_EQ(::ftruncate(w.fd, 0), 0);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (std::size_t at = 0; at < final_bytes.size(); at += 65536)
      if (::pwrite(w.fd, final_bytes.data() + at, 65536, static_cast<off_t>(at)) != 65536) break;
    done = true;
  });
  std::string bad;
  std::vector<char> rbuf(128 * 1024);
  while (!done && bad.empty()) {
    for (off_t off = 0; bad.empty() && off < static_cast<off_t>(final_bytes.size()); off += 128 * 1024) {
      ssize_t n = ::pread(r.fd, rbuf.data(), rbuf.size(), off);
      if (n < 0) bad = std::string("read failed: ") + std::strerror(errno);
      if (n <= 0) break;
      if (std::memcmp(rbuf.data(), final_bytes.data() + off, static_cast<std::size_t>(n)) != 0)
        bad = "bytes at " + std::to_string(off) + " are not the file's";
    }
  }
  writer.join();
  EXPECT_EQ(bad, "");
  EXPECT_TRUE(pread_text(r.fd, 0, final_bytes.size(), std::vector<char>(final_bytes.size()).data()) ==
              final_bytes);
}

// ---- the chain's say ----------------------------------------------------------------------------

enum class ReadRule { pass, refuse, answer_itself, shorten, slow };
std::atomic<ReadRule> g_rule{ReadRule::pass};
std::atomic<ppIFSFileHookFunc> g_below{nullptr};
std::atomic<unsigned> g_reads{0};
std::atomic<std::uint32_t> g_asked{0};
std::mutex g_workers_mu;
std::set<pid_t> g_workers;  // the threads that served READs (ReadRule::slow)

int read_hook(pIFSFunc fsd, int fn, int drive, int rk, int cp, pioreq pir) {
  ppIFSFileHookFunc below;
  while ((below = g_below.load(std::memory_order_acquire)) == nullptr) std::this_thread::yield();
  if (fn != IFSFN_READ || drive != 1) return (*below)(fsd, fn, drive, rk, cp, pir);
  ++g_reads;
  g_asked = pir->ir_length;
  switch (g_rule.load()) {
    case ReadRule::pass: return (*below)(fsd, fn, drive, rk, cp, pir);
    case ReadRule::refuse: pir->ir_error = 1; return 1;
    case ReadRule::answer_itself: {
      const std::uint32_t n = std::min<std::uint32_t>(pir->ir_length, 5);
      std::memcpy(pir->ir_data, "HOOK!", n);
      pir->ir_length = n;
      pir->ir_error = 0;
      return 0;
    }
    case ReadRule::slow: {
      {
        std::lock_guard g(g_workers_mu);
        g_workers.insert(::gettid());
      }
      // A slow stick: every worker is busy while a burst lasts.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return (*below)(fsd, fn, drive, rk, cp, pir);
    }
    case ReadRule::shorten: {
      int e = (*below)(fsd, fn, drive, rk, cp, pir);
      pir->ir_length = std::min<std::uint32_t>(pir->ir_length, 10);
      return e;
    }
  }
  return 0;
}

class ReadHookTest : public MountTest {
 protected:
  void TearDown() override {
    if (installed_) acs::ifs::remove_hook(read_hook);
    MountTest::TearDown();
    g_rule = ReadRule::pass;
  }
  void install() {
    g_below = nullptr;
    ppIFSFileHookFunc p = acs::ifs::install_hook(read_hook);
    ASSERT_NE(p, nullptr);
    g_below.store(p, std::memory_order_release);
    installed_ = true;
  }
  bool installed_ = false;
};

// Each read is one READ through the chain, asked for its length; a refused READ reads nothing, a
// hook that answers the READ itself is what the program reads, and one that shortens the answer
// of the file system shortens what the program gets.
TEST_F(ReadHookTest, EveryReadIsDecidedAndAnsweredAsTheChainSays) {
  const std::string big = pattern(kBig, 7);
  write_backing("big.bin", big);
  mount();
  install();
  Fd f(::open(m("big.bin").c_str(), O_RDONLY));
  ASSERT_GE(f.fd, 0);
  std::vector<char> buf(256 * 1024);
  struct Case {
    ReadRule rule;
    off_t off;
    std::size_t len;
    std::string want;
  };
  const std::vector<Case> cases = {
      {ReadRule::pass, 100, 128 * 1024, expected(big, 100, 128 * 1024)},
      {ReadRule::pass, static_cast<off_t>(kBig) - 10, 128 * 1024, expected(big, kBig - 10, 128 * 1024)},
      {ReadRule::refuse, 0, 128 * 1024, "error " + std::to_string(EACCES)},
      {ReadRule::answer_itself, 0, 128 * 1024, "HOOK!"},
      {ReadRule::shorten, 4096, 128 * 1024, expected(big, 4096, 10)},
      {ReadRule::shorten, static_cast<off_t>(kBig) - 3, 4096, expected(big, kBig - 3, 10)},
  };
  for (const Case& c : cases) {
    g_rule = c.rule;
    g_reads = 0;
    const std::string got = pread_text(f.fd, c.off, c.len, buf.data());
    EXPECT_TRUE(got == c.want) << static_cast<int>(c.rule) << " at " << c.off << ": " << got.size() << " bytes";
    EXPECT_EQ(g_reads.load(), 1u) << static_cast<int>(c.rule) << " at " << c.off;
    EXPECT_EQ(g_asked.load(), c.len) << static_cast<int>(c.rule) << " at " << c.off;
  }
}

// Bursts of more readers than workers, each ending before the next: the workers libfuse makes
// for the first are the ones that serve every later burst. A worker let go when it fell idle
// would be made again at the next burst, with a thread number of its own.
TEST_F(ReadHookTest, WorkersAreMadeOnceAndKeptAcrossBursts) {
  write_backing("f.bin", pattern(64 * 1024, 5));
  max_threads_ = 8;
  mount();
  install();
  g_rule = ReadRule::slow;
  {
    std::lock_guard g(g_workers_mu);
    g_workers.clear();
  }
  for (int burst = 0; burst < 6; ++burst) {
    std::vector<std::thread> readers;
    std::atomic<int> failures{0};
    for (int i = 0; i < 16; ++i)
      readers.emplace_back([&, i] {
        int fd = ::open(m("f.bin").c_str(), O_RDONLY);
        if (fd < 0) {
          ++failures;
          return;
        }
        char buf[4096];
        for (int k = 0; k < 8; ++k)
          if (::pread(fd, buf, sizeof buf, (i * 8 + k) % 16 * 4096) != static_cast<ssize_t>(sizeof buf)) ++failures;
        ::close(fd);
      });
    for (auto& t : readers) t.join();
    ASSERT_EQ(failures.load(), 0) << "burst " << burst;
  }
  std::lock_guard g(g_workers_mu);
  EXPECT_GE(g_workers.size(), 2u);
  EXPECT_LE(g_workers.size(), 8u) << "READs were served by " << g_workers.size() << " threads over six bursts";
}

// ---- closes of a descriptor opened for reading ------------------------------------------------

// A read lock taken through a descriptor opened only for reading goes when its owner closes the
// descriptor, at once (close has returned), also when a copy of it made by dup or inherited by a
// child is still open; a flock lock is the open file's and stays until its last descriptor closes.
// Each close therefore reaches the host: a close the kernel kept to itself would leave the lock
// of the first two cases in place.
TEST_F(ReadPathTest, LocksOfAReadOnlyDescriptorGoAtItsClose) {
  write_backing("f.txt", "0123456789");
  mount();
  const std::string F = m("f.txt");
  const std::string busy = "err " + std::to_string(EAGAIN);

  // dup: the owner's close of one copy gives the lock up; another program may then lock.
  {
    Child holder({helper_path()});
    Child other({helper_path()});
    ASSERT_EQ(holder.ask("open 1 " + F + " r"), "ok");
    ASSERT_EQ(holder.ask("lock 1 r 0 10"), "ok");
    ASSERT_EQ(other.ask("open 1 " + F + " rw"), "ok");
    ASSERT_EQ(other.ask("lock 1 w 0 10"), busy);
    ASSERT_EQ(holder.ask("dup 1 9"), "ok");
    ASSERT_EQ(holder.ask("close 9"), "ok");
    EXPECT_EQ(other.ask("lock 1 w 0 10"), "ok") << "the read lock outlived its owner's close";
    EXPECT_EQ(other.ask("lock 1 u 0 10"), "ok");
  }

  // A child holds an inherited copy: the parent's close still gives the parent's lock up.
  {
    int fd = ::open(F.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    struct flock lk {};
    lk.l_type = F_RDLCK;
    lk.l_whence = SEEK_SET;
    lk.l_len = 10;
    ASSERT_EQ(::fcntl(fd, F_SETLK, &lk), 0) << std::strerror(errno);
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Keeps only the inherited descriptor of the file (not this process's descriptors of the
      // FUSE device, which would keep the mount alive with nobody serving it) until the pipe
      // closes.
      for (int d = 3; d < 4096; ++d)
        if (d != fd && d != go[0]) ::close(d);
      char c;
      while (::read(go[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(go[0]);
    // However the checks end, the child is let go and waited for.
    struct Release {
      int w;
      pid_t pid;
      ~Release() {
        ::close(w);
        int status = 0;
        ::waitpid(pid, &status, 0);
      }
    } release{go[1], child};
    Child other({helper_path()});
    ASSERT_EQ(other.ask("open 1 " + F + " rw"), "ok");
    EXPECT_EQ(other.ask("lock 1 w 0 10"), busy);
    ASSERT_EQ(::close(fd), 0);
    EXPECT_EQ(other.ask("lock 1 w 0 10"), "ok") << "the lock outlived its owner's close while a child held a copy";
  }

  // flock: the open file's lock stays while a copy is open, and goes with the last close.
  {
    Child holder({helper_path()});
    Child other({helper_path()});
    ASSERT_EQ(holder.ask("open 1 " + F + " r"), "ok");
    ASSERT_EQ(holder.ask("flock 1 sh"), "ok");
    ASSERT_EQ(holder.ask("dup 1 9"), "ok");
    ASSERT_EQ(holder.ask("close 9"), "ok");
    ASSERT_EQ(other.ask("open 1 " + F + " rw"), "ok");
    EXPECT_EQ(other.ask("flock 1 ex"), "err " + std::to_string(EWOULDBLOCK));
    ASSERT_EQ(holder.ask("close 1"), "ok");
    // The last close's release reaches the host after close has returned: wait for it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string got;
    while ((got = other.ask("flock 1 ex")) != "ok" && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(got, "ok");
  }
}

}  // namespace
