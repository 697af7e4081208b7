// Trials of the guard under failure and change, on a real drive with the real driver: what a
// program mapped or opened before the drive was locked, and a host killed in the middle of writes.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/ctl_codes.h"
#include "guarded_host.h"
#include "tests/support/files.h"
#include "tests/support/in_child.h"

namespace stress {
namespace {

using namespace std::chrono_literals;

using testing_support::page_pattern;

using testing_support::in_child;

// sendfile of the whole descriptor into a scratch file: the bytes, or "error N".
std::string sendfile_all(int fd, std::size_t size, const std::string& scratch) {
  int to = ::open(scratch.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  off_t off = 0;
  for (;;) {
    ssize_t n = sendfile(to, fd, &off, size + 4096);
    if (n < 0) {
      int e = errno;
      ::close(to);
      return "error " + std::to_string(e);
    }
    if (n == 0) break;
  }
  ::close(to);
  return read_file(scratch);
}

// splice of the whole descriptor into a pipe: the bytes, or "error N".
std::string splice_all(int fd, std::size_t size) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return "error pipe";
  fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
  loff_t off = 0;
  std::string out;
  for (;;) {
    ssize_t n = splice(fd, &off, p[1], nullptr, size + 4096, 0);
    if (n < 0) {
      out = "error " + std::to_string(errno);
      break;
    }
    if (n == 0) {
      ::close(p[1]);
      p[1] = -1;
      char buf[65536];
      ssize_t k;
      while ((k = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(k));
      break;
    }
  }
  for (int f : p)
    if (f >= 0) ::close(f);
  return out;
}

class GuardStress : public GuardedHost {};

// A file mapped MAP_PRIVATE and read, and a descriptor whose data went through the kernel's page
// cache (splice, sendfile), both made while the file was allowed: after the state changes, every
// touch comes back through the hook and is refused, unless the new state still allows the file.
TEST_F(GuardStress, AMapAndADescriptorMadeBeforeTheLockAreRefusedAfterIt) {
  const std::string data = page_pattern(6 * 4096 + 77);
  write_backing("PUBLIC/DATA.BIN", data);
  write_backing("USERS/IVANOV/NOTES.TXT", "notes\n");
  start_host();
  open_driver();
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint32_t, const char*>> before, after;  // codes, with a folder text
    bool readable_after;
  } cases[] = {
      {"open, then locked", {{acs::GUARD_OPEN_ALL, nullptr}}, {{acs::GUARD_LOCK_ALL, nullptr}}, false},
      {"list mode with the folder, then locked",
       {{acs::GUARD_CLEAR_PATHS, nullptr}, {acs::GUARD_ALLOW_PATH, "PUBLIC"}},
       {{acs::GUARD_CLEAR_PATHS, nullptr}, {acs::GUARD_LOCK_ALL, nullptr}},
       false},
      {"list mode with the folder, then with another folder only",
       {{acs::GUARD_CLEAR_PATHS, nullptr}, {acs::GUARD_ALLOW_PATH, "PUBLIC"}},
       {{acs::GUARD_CLEAR_PATHS, nullptr}, {acs::GUARD_ALLOW_PATH, "USERS\\IVANOV"}},
       false},
      {"list mode with the folder, then with one more folder",
       {{acs::GUARD_CLEAR_PATHS, nullptr}, {acs::GUARD_ALLOW_PATH, "PUBLIC"}},
       {{acs::GUARD_ALLOW_PATH, "USERS\\IVANOV"}},
       true},
  };
  const std::string scratch = (dir_ / "scratch").string();
  auto apply = [&](const std::vector<std::pair<std::uint32_t, const char*>>& codes) {
    for (const auto& [code, folder] : codes) {
      ASSERT_EQ(folder ? send(code, folder, true) : send(code), 0u);
    }
  };
  for (const auto& c : cases) {
    apply(c.before);
    int fd = ::open(on_drive("PUBLIC/DATA.BIN").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << c.what;
    auto* map = static_cast<const char*>(mmap(nullptr, data.size(), PROT_READ, MAP_PRIVATE, fd, 0));
    ASSERT_NE(map, MAP_FAILED) << c.what;
    ASSERT_TRUE(std::string(map, data.size()) == data) << c.what << ": the map reads while allowed";
    ASSERT_TRUE(splice_all(fd, data.size()) == data) << c.what << ": splice while allowed";
    ASSERT_TRUE(sendfile_all(fd, data.size(), scratch) == data) << c.what << ": sendfile while allowed";

    apply(c.after);
    const int map_read = in_child([&] { return map[2 * 4096 + 5] == data[2 * 4096 + 5] ? 0 : 1; });
    const std::string spliced = splice_all(fd, data.size());
    const std::string sent = sendfile_all(fd, data.size(), scratch);
    if (c.readable_after) {
      EXPECT_EQ(map_read, 0) << c.what;
      EXPECT_TRUE(spliced == data) << c.what << ": " << spliced.substr(0, 20);
      EXPECT_TRUE(sent == data) << c.what << ": " << sent.substr(0, 20);
    } else {
      EXPECT_EQ(map_read, 128 + SIGBUS) << c.what << ": the map's page is refused";
      EXPECT_EQ(spliced.rfind("error ", 0), 0u) << c.what << ": splice gave " << spliced.size() << " bytes";
      EXPECT_EQ(sent.rfind("error ", 0), 0u) << c.what << ": sendfile gave " << sent.size() << " bytes";
      EXPECT_EQ(read_file(on_drive("PUBLIC/DATA.BIN")), "error " + std::to_string(EACCES)) << c.what;
    }
    munmap(const_cast<char*>(map), data.size());
    ::close(fd);
  }
}

// kill -9 of the host while a program writes: the mount then answers ENOTCONN (nothing reaches the
// folder unguarded), what was fsync'ed is in the backing folder, and after `umount -l` a new host
// serves the drive again.
TEST_F(GuardStress, AHostKilledDuringWritesFailsClosedKeepsWhatWasSyncedAndRestarts) {
  write_backing("LOG/DATA.BIN", "");
  start_host();
  constexpr std::size_t kRecord = 4096;
  auto record = [](std::uint32_t n) {
    std::string r(kRecord, static_cast<char>('a' + n % 26));
    std::memcpy(r.data(), &n, sizeof n);
    return r;
  };
  int synced[2];
  ASSERT_EQ(pipe(synced), 0);
  const std::string target = on_drive("LOG/DATA.BIN");
  pid_t writer = fork();
  if (writer == 0) {
    ::close(synced[0]);
    signal(SIGPIPE, SIG_IGN);
    int fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) _exit(2);
    // A call under way when the host dies is aborted (ECONNABORTED), later ones find no host.
    auto ended = [] { return errno == ENOTCONN || errno == ECONNABORTED; };
    for (std::uint32_t n = 0;; ++n) {
      const std::string r = record(n);
      if (::write(fd, r.data(), r.size()) != static_cast<ssize_t>(r.size())) _exit(ended() ? 0 : 3);
      if (fsync(fd) != 0) _exit(ended() ? 0 : 4);
      if (::write(synced[1], &n, sizeof n) != sizeof n) _exit(5);  // n is on disk
    }
  }
  ::close(synced[1]);
  std::uint32_t last = 0;
  for (int i = 0; i < 40; ++i)
    ASSERT_EQ(::read(synced[0], &last, sizeof last), static_cast<ssize_t>(sizeof last));
  kill_host();
  // What the writer reported as synced before its pipe closes is synced too.
  std::uint32_t n;
  while (::read(synced[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) last = n;
  ::close(synced[0]);
  int st = 0;
  ASSERT_EQ(waitpid(writer, &st, 0), writer);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
      << "the writer's write or fsync failed as the host died, status " << st;

  struct stat s {};
  EXPECT_EQ(stat(target.c_str(), &s), -1);
  EXPECT_EQ(errno, ENOTCONN);
  EXPECT_EQ(read_file(target), "error " + std::to_string(ENOTCONN));
  // Every synced record is whole in the backing folder, in order.
  const std::string kept = read_backing("LOG/DATA.BIN");
  ASSERT_GE(kept.size(), (last + 1) * kRecord);
  for (std::uint32_t k = 0; k <= last; ++k) {
    ASSERT_TRUE(kept.compare(k * kRecord, kRecord, record(k)) == 0) << "record " << k;
  }

  ASSERT_EQ(umount2(mount_.c_str(), MNT_DETACH), 0);
  start_host();
  EXPECT_TRUE(read_file(target) == kept) << "the restarted host serves the file as it is";
  EXPECT_EQ(read_file(on_drive("LOG/NONE.BIN")), "error " + std::to_string(ENOENT));
}

}  // namespace
}  // namespace stress
