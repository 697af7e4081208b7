// Many threads in the hook while control calls switch modes, allowed folders and filters, and a
// reader drains the log. Run under ThreadSanitizer by the test command.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

namespace drivertest {
namespace {

using namespace acsentry;

class Concurrency : public DriverTest {};

TEST_F(Concurrency, DecisionsNeverSeeAHalfBuiltList) {
  ASSERT_EQ(control_byte(acs::GUARD_SET_DRIVE, 'A'), 0u);
  ASSERT_EQ(control_text(acs::GUARD_SET_PROGRAM, "acsdesk"), 0u);
  ASSERT_EQ(control(acs::GUARD_LOCK_ALL), 0u);
  log_everything();
  scripted.handle_paths = {{1, "\\HOME\\F.TXT"}, {2, "\\SECRET\\F.TXT"}};

  // The control thread only ever moves between Locked mode and List mode with HOME and WORK
  // allowed; SECRET is never allowed, so no call on it may ever pass.
  std::atomic<bool> stop{false};
  std::atomic<long> secret_passed{0}, home_passed{0}, home_refused{0}, calls{0};
  std::thread controller([&] {
    int round = 0;
    while (!stop.load()) {
      control(acs::GUARD_CLEAR_PATHS);
      control_text(acs::GUARD_ALLOW_PATH, "home");
      control_text(acs::GUARD_ALLOW_PATH, "work");
      control(acs::GUARD_LOCK_ALL);
      control_text(acs::GUARD_ALLOW_PATH, "home");
      if (++round % 8 == 0) {
        auto block = make_filter_block(round % 16 ? "*" : "NOTEPAD;WORD", "", "*", "", true, true);
        control(acs::LOG_SET_FILTER, block.data(), 1026);
        control_text(acs::GUARD_SET_PROGRAM, round % 16 ? "acsdesk" : "other");
      }
    }
    control(acs::GUARD_LOCK_ALL);
  });
  std::thread reader([&] {
    std::vector<std::uint8_t> out(acs::LOG_READ_MIN_OUTPUT);
    while (!stop.load()) {
      std::uint32_t returned = 0;
      control(acs::LOG_READ, nullptr, 0, out.data(), static_cast<std::uint32_t>(out.size()), &returned);
      std::uint32_t at = 0;
      while (at < returned) {
        const auto* text = reinterpret_cast<const char*>(out.data() + at + 12);
        at += 13 + static_cast<std::uint32_t>(std::strlen(text));
      }
      EXPECT_EQ(at, returned);
    }
  });

  const char* names[] = {"NOTEPAD", "WORD", "EXPLORER", "CAT"};
  std::vector<std::thread> workers;
  for (int t = 0; t < 6; ++t) {
    workers.emplace_back([&, t] {
      Program p(names[t % 4], 500 + t);
      for (int i = 0; i < 3000; ++i) {
        const bool secret = (i % 3) == 0;
        Call call;
        switch (i % 4) {
          case 0: call = {.fn = IFSFN_OPEN, .path = secret ? "\\SECRET\\X.TXT" : "\\HOME\\X.TXT"}; break;
          case 1: call = {.fn = IFSFN_READ, .sfn = static_cast<std::uint16_t>(secret ? 2 : 1)}; break;
          case 2: call = {.fn = IFSFN_FILEATTRIB, .path = secret ? "\\SECRET" : "\\HOME\\SUB"}; break;
          default: call = {.fn = IFSFN_DELETE, .path = secret ? "\\SECRET\\Y" : "\\HOME\\Y"}; break;
        }
        Outcome out = make_call(call);
        calls.fetch_add(1);
        if (secret && out.reached_fs) secret_passed.fetch_add(1);
        if (!secret) (out.reached_fs ? home_passed : home_refused).fetch_add(1);
      }
    });
  }
  for (auto& w : workers) w.join();
  stop.store(true);
  controller.join();
  reader.join();

  EXPECT_EQ(secret_passed.load(), 0);
  EXPECT_EQ(calls.load(), 6 * 3000);
  EXPECT_GT(home_passed.load() + home_refused.load(), 0);
}

TEST_F(Concurrency, RecordsFromManyThreadsAreWholeAndNumberedOnce) {
  log_everything();
  max_pages = 50;  // room for every record, so none is lost
  std::vector<std::thread> workers;
  constexpr int kThreads = 8, kCalls = 2000;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([t] {
      Program p("WORKER", 600 + t);
      for (int i = 0; i < kCalls; ++i) make_call({.fn = IFSFN_DELETE, .path = "\\T" + std::to_string(t)});
    });
  }
  for (auto& w : workers) w.join();
  // A record that finds the page full while another thread allocates the next page is dropped, so a
  // few numbers may be missing; none may come twice, and every record must be whole.
  std::vector<bool> seen(kThreads * kCalls, false);
  std::size_t count = 0;
  for (const Record& rec : drain_log()) {
    ++count;
    ASSERT_LT(rec.sequence, seen.size());
    EXPECT_FALSE(seen[rec.sequence]);
    seen[rec.sequence] = true;
    EXPECT_EQ(rec.text.rfind("WORKER\tDelete\t", 0), 0u);
  }
  EXPECT_EQ(next_sequence.load(), static_cast<std::uint32_t>(kThreads * kCalls));
  EXPECT_GT(count, seen.size() / 2);
}

}  // namespace
}  // namespace drivertest

namespace drivertest {
namespace {

// Several threads append while one reader drains the log. With room for every record (the reader
// keeping up), each record arrives exactly once, each thread's records in the order it appended
// them, and the numbers rise within every page handed out.
TEST_F(Concurrency, EveryRecordArrivesOnceInEachThreadsOrder) {
  ASSERT_EQ(control(acs::LOG_START), 0u);
  max_pages = 64;  // what the appenders make fits, however far the reader falls behind
  constexpr std::uint32_t kThreads = 4, kRecords = 10000;
  std::vector<std::vector<std::uint32_t>> arrived(kThreads);
  bool numbers_rise = true, whole = true;
  auto take_page = [&](const std::uint8_t* page, std::uint32_t returned) {
    std::uint32_t at = 0;
    bool first = true;
    std::uint32_t last = 0;
    while (at + 13 <= returned) {
      std::uint32_t sequence;
      std::memcpy(&sequence, page + at, 4);
      const auto* text = reinterpret_cast<const char*>(page + at + 12);
      const void* zero = std::memchr(text, 0, returned - at - 12);
      if (zero == nullptr) break;
      unsigned thread = 0, index = 0;
      if (std::sscanf(text, "T%u %u", &thread, &index) != 2 || thread >= kThreads) {
        whole = false;
      } else {
        arrived[thread].push_back(index);
      }
      if (!first && sequence <= last) numbers_rise = false;
      first = false;
      last = sequence;
      at = static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(zero) + 1 - page);
    }
    if (at != returned) whole = false;
  };

  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::vector<std::uint8_t> out(acs::LOG_READ_MIN_OUTPUT);
    while (!stop.load()) {
      std::uint32_t returned = 0;
      control(acs::LOG_READ, nullptr, 0, out.data(), static_cast<std::uint32_t>(out.size()), &returned);
      take_page(out.data(), returned);
    }
  });
  std::vector<std::thread> appenders;
  for (std::uint32_t t = 0; t < kThreads; ++t) {
    appenders.emplace_back([t] {
      const std::string padding(200, 'p');
      for (std::uint32_t i = 0; i < kRecords; ++i) {
        // Lengths that vary, so that records end at every offset of a stretch.
        add_activity_record(next_sequence.fetch_add(1), 0, "T%u %u %s", t, i,
                            padding.c_str() + (i * 37) % 160);
      }
    });
  }
  for (auto& a : appenders) a.join();
  stop.store(true);
  reader.join();
  std::vector<std::uint8_t> out(acs::LOG_READ_MIN_OUTPUT);
  for (;;) {
    std::uint32_t returned = 0;
    ASSERT_EQ(
        control(acs::LOG_READ, nullptr, 0, out.data(), static_cast<std::uint32_t>(out.size()), &returned),
        0u);
    if (returned == 0) break;
    take_page(out.data(), returned);
  }

  EXPECT_TRUE(whole);
  EXPECT_TRUE(numbers_rise);
  for (std::uint32_t t = 0; t < kThreads; ++t) {
    ASSERT_EQ(arrived[t].size(), kRecords) << "thread " << t;
    for (std::uint32_t i = 0; i < kRecords; ++i) ASSERT_EQ(arrived[t][i], i) << "thread " << t;
  }
}

}  // namespace
}  // namespace drivertest
