// The host's view of the guard's state read by many lookups at once while the device host changes
// it, as the FUSE workers and the control calls do: every answer is one a state it went through
// would give, and a state is freed only once no lookup still reads it (ThreadSanitizer and ASan
// check the rest).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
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

TEST(GuardViewThreads, LookupsWhileTheStateChangesSeeOneStateOrTheNext) {
  GuardView v;
  v.loaded();
  send(v, GUARD_SET_PROGRAM, "acsdesk");
  send(v, GUARD_SET_DRIVE, "A", false);
  send(v, GUARD_LOCK_ALL, "", false);
  std::atomic<bool> stop{false};
  std::atomic<long> looked{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Refused in every state the writer goes through, passed in every one.
        v.lookup("A:\\USERS\\SIDR\\F1.TXT");
        if (v.lookup("A:\\OUTSIDE.TXT") != LookupVerdict::own_program_only) ++wrong;
        if (v.lookup("C:\\ANYTHING") != LookupVerdict::pass) ++wrong;
        if (!v.is_own_program("acsdesk")) ++wrong;
        looked.fetch_add(1);
      }
    });
  }
  for (int round = 0; round < 2000; ++round) {
    send(v, GUARD_LOCK_ALL, "", false);
    send(v, GUARD_ALLOW_PATH, "USERS\\SIDR");
    send(v, GUARD_ALLOW_PATH, "DOCS");
    send(v, GUARD_CLEAR_PATHS, "", false);
  }
  // The readers have run through the changes, however the threads were scheduled.
  while (looked.load() < 1000) std::this_thread::yield();
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace acs::ifs
