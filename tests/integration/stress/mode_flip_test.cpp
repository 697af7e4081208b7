// Sixteen threads make mixed calls on the drive while the test's own control handle flips the
// guard between its three modes. An oracle checks every answer: it must be the answer of a mode
// that was in effect at some moment of the call (a mode is in effect from the moment its control
// call is sent until the next one is answered). Also run under the thread sanitizer.
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/ctl_codes.h"
#include "guarded_host.h"

namespace stress {
namespace {

// list: only GRANT is allowed; list_empty: list mode before its first folder is in (GUARD_ALLOW_PATH
// enters list mode first and then adds the folder, so a call may meet that moment).
enum class Mode { open, locked, list, list_empty };

// When a mode was in effect, in nanoseconds of the steady clock.
struct Span {
  Mode mode;
  std::int64_t from, to;  // `to` is the answer time of the call that ended it (max while current)
};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

enum class Kind { read, stat, append, sendfile };
enum class Outcome { passed, refused, wrong };

struct Call {
  Kind kind;
  bool granted;  // on the folder list mode allows
  std::int64_t from, to;
  Outcome outcome;
  std::string detail;
};

const char* name_of(Kind k) {
  switch (k) {
    case Kind::read: return "read";
    case Kind::stat: return "stat";
    case Kind::append: return "append";
    case Kind::sendfile: return "sendfile";
  }
  return "?";
}

bool allows(Mode m, bool granted) { return m == Mode::open || (m == Mode::list && granted); }

const std::string kContent = "the file's whole content, the same for every reader\n";

class ModeFlip : public GuardedHost {
 protected:
  // One call of the kind on the folder; what it answered.
  Outcome make_call(Kind kind, const std::string& folder, int thread, std::string& detail) {
    const std::string file = on_drive(folder + "/F.TXT");
    auto refused_or_wrong = [&](int e, const char* step) {
      detail = std::string(step) + " errno " + std::to_string(e);
      return e == EACCES ? Outcome::refused : Outcome::wrong;
    };
    switch (kind) {
      case Kind::read: {
        const std::string got = read_file(file);
        if (got == kContent) return Outcome::passed;
        if (got == "error " + std::to_string(EACCES)) return Outcome::refused;
        detail = got;
        return Outcome::wrong;
      }
      case Kind::stat: {
        struct stat st {};
        if (stat(file.c_str(), &st) != 0) return refused_or_wrong(errno, "stat");
        if (st.st_size != static_cast<off_t>(kContent.size())) {
          detail = "size " + std::to_string(st.st_size);
          return Outcome::wrong;
        }
        return Outcome::passed;
      }
      case Kind::append: {
        const std::string w = on_drive(folder + "/W" + std::to_string(thread) + ".TXT");
        int fd = ::open(w.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return refused_or_wrong(errno, "open");
        const ssize_t n = ::write(fd, "line\n", 5);
        const int e = errno;
        ::close(fd);
        if (n == 5) return Outcome::passed;
        return refused_or_wrong(n < 0 ? e : EIO, "write");
      }
      case Kind::sendfile: {
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return refused_or_wrong(errno, "open");
        const std::string scratch = (dir_ / ("sent" + std::to_string(thread))).string();
        int to = ::open(scratch.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        off_t off = 0;
        struct statx sx0 {};
        statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_SIZE, &sx0);
        ssize_t n = sendfile(to, fd, &off, 4096);
        const int e = errno;
        struct statx sx {};
        statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_SIZE, &sx);
        if (n == 0)
          detail =
              "kernel size " + std::to_string(sx0.stx_size) + " then " + std::to_string(sx.stx_size) + " ";
        ::close(fd);
        ::close(to);
        if (n < 0) return refused_or_wrong(e, "sendfile");
        const std::string got = read_file(scratch);
        if (got == kContent) return Outcome::passed;
        detail += "sendfile gave " + std::to_string(n) + " bytes";
        return Outcome::wrong;
      }
    }
    return Outcome::wrong;
  }
};

TEST_F(ModeFlip, EveryAnswerMatchesAModeInEffectDuringTheCall) {
  write_backing("GRANT/F.TXT", kContent);
  write_backing("OTHER/F.TXT", kContent);
  start_host();
  open_driver();
  ASSERT_EQ(send(acs::GUARD_OPEN_ALL), 0u);

  std::vector<Span> spans{{Mode::open, 0, INT64_MAX}};
  std::mutex spans_mu;
  std::atomic<bool> done{false};
  constexpr int kThreads = 16;
  constexpr int kFlips = 90;
  std::vector<std::vector<Call>> calls(kThreads);

  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937 rng(1000 + t);  // each thread's calls are the same in every run
      while (!done.load(std::memory_order_acquire)) {
        Call c;
        c.kind = static_cast<Kind>(rng() % 4);
        c.granted = rng() % 2 == 0;
        c.from = now_ns();
        c.outcome = make_call(c.kind, c.granted ? "GRANT" : "OTHER", t, c.detail);
        c.to = now_ns();
        calls[t].push_back(std::move(c));
      }
    });
  }
  // Open -> locked -> list (GRANT) -> open ..., as acsdesk's start, a user's login and an
  // administrator's login change it; each change is control calls. A mode may take effect at any
  // moment between the sending and the answer of its calls, and the old one lasts until then; a
  // passing mode lasts only while the calls are under way.
  auto change = [&](Mode to, const std::vector<std::pair<std::uint32_t, const char*>>& codes,
                    bool via_empty_list) {
    const std::int64_t sent = now_ns();
    {
      std::lock_guard g(spans_mu);
      spans.push_back({to, sent, INT64_MAX});
    }
    for (const auto& [code, folder] : codes) EXPECT_EQ(folder ? send(code, folder, true) : send(code), 0u);
    const std::int64_t answered = now_ns();
    std::lock_guard g(spans_mu);
    spans[spans.size() - 2].to = answered;
    if (via_empty_list) spans.push_back({Mode::list_empty, sent, answered});
  };
  for (int i = 0; i < kFlips; ++i) {
    switch (i % 3) {
      case 0: change(Mode::locked, {{acs::GUARD_LOCK_ALL, nullptr}}, false); break;
      case 1:
        change(Mode::list, {{acs::GUARD_CLEAR_PATHS, nullptr}, {acs::GUARD_ALLOW_PATH, "GRANT"}}, true);
        break;
      case 2: change(Mode::open, {{acs::GUARD_OPEN_ALL, nullptr}}, false); break;
    }
    // Let every thread make a few calls in each mode.
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  done.store(true, std::memory_order_release);
  for (auto& w : workers) w.join();

  std::size_t total = 0, passed = 0, refused = 0, bad = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (const Call& c : calls[t]) {
      ++total;
      if (c.outcome == Outcome::passed) ++passed;
      if (c.outcome == Outcome::refused) ++refused;
      bool matches = false;
      for (const Span& s : spans) {
        if (s.to < c.from || s.from > c.to) continue;  // not in effect during the call
        const bool allowed = allows(s.mode, c.granted);
        if ((c.outcome == Outcome::passed && allowed) || (c.outcome == Outcome::refused && !allowed))
          matches = true;
      }
      if (!matches && bad++ < 10) {
        ADD_FAILURE() << "thread " << t << ": " << name_of(c.kind) << " on "
                      << (c.granted ? "GRANT" : "OTHER") << " answered "
                      << (c.outcome == Outcome::passed    ? "passed"
                          : c.outcome == Outcome::refused ? "refused"
                                                          : "wrong")
                      << " " << c.detail << ", which no mode in effect during the call gives";
      }
    }
  }
  EXPECT_EQ(bad, 0u) << "of " << total << " calls";
  // The trial saw both answers, so the oracle had something to judge.
  EXPECT_GT(passed, 0u);
  EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace stress
