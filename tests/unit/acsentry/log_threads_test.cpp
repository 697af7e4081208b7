// Records of several threads in one page: each thread appends to a stretch of its own, and a page
// handed out holds every record whole, with nothing between them, each thread's records in the order
// it appended them and the threads' records by number. And the pages a draining reader leaves.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

namespace drivertest {
namespace {

using namespace acsentry;

// A thread of its own that runs one piece of work at a time, each to its end before run returns,
// so that a test decides the order in which threads append.
class Worker {
 public:
  Worker() : thread_([this] { loop(); }) {}
  ~Worker() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void run(std::function<void()> work) {
    std::unique_lock<std::mutex> hold(mutex_);
    work_ = std::move(work);
    wake_.notify_all();
    wake_.wait(hold, [this] { return !work_; });
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      wake_.wait(hold, [this] { return quit_ || static_cast<bool>(work_); });
      if (quit_) return;
      work_();
      work_ = nullptr;
      wake_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::function<void()> work_;
  bool quit_ = false;
  std::thread thread_;
};

class LogThreads : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    ASSERT_EQ(control(acs::LOG_START), 0u);
  }
};

void append(std::uint32_t sequence, std::uint32_t length, char fill) {
  const std::string text(length, fill);
  add_activity_record(sequence, 0, "%s", text.c_str());
}

struct Append {
  int thread;  // 0 or 1: one of two workers
  std::uint32_t sequence;
  std::uint32_t count = 1;    // records, numbered on from sequence
  std::uint32_t length = 20;  // characters of each text
};

TEST_F(LogThreads, APageComesOutWholeInEachThreadsOrderAndByNumber) {
  const struct {
    const char* what;
    std::vector<Append> appends;
    std::vector<std::uint32_t> expected;
  } cases[] = {
      {"two threads take turns", {{0, 0}, {1, 1}, {0, 2}, {1, 3}}, {0, 1, 2, 3}},
      {"a thread's own order comes before the numbers", {{0, 10}, {0, 5}, {1, 7}}, {7, 10, 5}},
      {"numbers that wrap around",
       {{0, 0xFFFFFFFEu}, {1, 0xFFFFFFFFu}, {0, 0}, {1, 1}},
       {0xFFFFFFFEu, 0xFFFFFFFFu, 0, 1}},
      {"one thread alone keeps its order", {{0, 7}, {0, 0}}, {7, 0}},
      // The first thread's stretch fills and cannot grow past the second's: it takes another after
      // it, and the records of both stretches still come out in its order.
      {"a full stretch is followed by another of the same thread",
       {{0, 0}, {1, 1}, {0, 2, 30, 100}, {1, 32}},
       {}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(control(acs::LOG_CLEAR), 0u);
    Worker workers[2];
    std::uint32_t bytes = 0;
    for (const Append& a : c.appends) {
      workers[a.thread].run([&] {
        for (std::uint32_t k = 0; k < a.count; ++k)
          append(a.sequence + k, a.length, static_cast<char>('a' + a.thread));
      });
      bytes += a.count * (a.length + 13);
    }
    std::vector<std::uint32_t> expected = c.expected;
    if (expected.empty()) {
      for (std::uint32_t k = 0; k <= 32; ++k) expected.push_back(k);
    }
    // The used length counts the records only, not the room the stretches hold in reserve.
    EXPECT_EQ(current_page->used, bytes) << c.what;
    ReadResult r = read_log();
    EXPECT_EQ(r.answer, 0u) << c.what;
    EXPECT_TRUE(r.walk_ok) << c.what;
    EXPECT_EQ(r.returned, bytes) << c.what;
    std::vector<std::uint32_t> got;
    for (const Record& rec : r.records) got.push_back(rec.sequence);
    EXPECT_EQ(got, expected) << c.what;
  }
}

// A thread remembers the stretch it appends to; once the page it lies in is emptied and filled
// again, another thread's records may lie there, and the first thread must take a new stretch
// instead of writing over them.
TEST_F(LogThreads, AStretchIsNotUsedAgainOnceItsPageWasEmptied) {
  const struct {
    const char* what;
    std::function<void()> empty;
  } cases[] = {
      {"LOG_CLEAR", [] { ASSERT_EQ(control(acs::LOG_CLEAR), 0u); }},
      {"read in place when no page can be had",
       [] {
         acs::vxd::inject_failures(acs::vxd::Resource::pages, 0, 1);
         EXPECT_EQ(read_log().records.size(), 1u);
         acs::vxd::clear_injected_failures();
       }},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(control(acs::LOG_CLEAR), 0u);
    Worker first, second;
    first.run([] { append(0, 10, 'a'); });
    log_page* page = current_page;
    c.empty();
    ASSERT_EQ(current_page, page) << c.what;
    second.run([] { append(1, 100, 'b'); });
    first.run([] { append(2, 10, 'c'); });
    ReadResult r = read_log();
    EXPECT_TRUE(r.walk_ok) << c.what;
    ASSERT_EQ(r.records.size(), 2u) << c.what;
    EXPECT_EQ(r.records[0].text, std::string(100, 'b')) << c.what;
    EXPECT_EQ(r.records[1].text, std::string(10, 'c')) << c.what;
  }
}

// At the page limit the newest page is filled again: a thread's stretch from before is gone with
// the records in it, and the records made after are all there.
TEST_F(LogThreads, AtThePageLimitEveryThreadStartsAfresh) {
  max_pages = 1;
  Worker first, second;
  first.run([] { append(0, 10, 'a'); });
  second.run([] {
    for (std::uint32_t k = 1; k <= 1100; ++k) append(k, 250, 'b');  // more than a page
  });
  first.run([] { append(2000, 10, 'c'); });
  ReadResult r = read_log();
  EXPECT_TRUE(r.walk_ok);
  ASSERT_FALSE(r.records.empty());
  EXPECT_EQ(r.records.back().sequence, 2000u);
  EXPECT_EQ(r.records.back().text, std::string(10, 'c'));
  for (std::size_t i = 0; i + 1 < r.records.size(); ++i) {
    EXPECT_EQ(r.records[i].text, std::string(250, 'b')) << i;
    if (i > 0) {
      EXPECT_EQ(r.records[i].sequence, r.records[i - 1].sequence + 1) << i;
    }
  }
  EXPECT_EQ(current_page->used, 0u);
}

// A reader that drains the log while it fills: every record arrives, and the log holds no more
// pages than its limit, besides the one a read hands out.
TEST_F(LogThreads, ADrainingReaderGetsEveryRecordAndThePagesStayWithinTheLimit) {
  for (std::uint32_t limit : {1u, 2u, 5u}) {
    ASSERT_EQ(control(acs::LOG_CLEAR), 0u);
    max_pages = limit;
    const long base = acs::vxd::outstanding(acs::vxd::Resource::pages) - 1;  // the newest page
    std::uint32_t sequence = 0, expected = 0;
    long most = 0;
    for (int round = 0; round < 12; ++round) {
      // Half a page of records before each read, so the pages handed out are used again as new ones.
      for (int k = 0; k < 500; ++k) append(sequence++, 250, 'r');
      ReadResult r = read_log();
      ASSERT_TRUE(r.walk_ok) << limit;
      for (const Record& rec : r.records) EXPECT_EQ(rec.sequence, expected++) << limit;
      most = std::max(most, acs::vxd::outstanding(acs::vxd::Resource::pages) - base);
    }
    EXPECT_EQ(expected, sequence) << limit;
    EXPECT_LE(most, static_cast<long>(limit)) << limit;
  }
}

}  // namespace
}  // namespace drivertest
