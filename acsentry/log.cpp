// The activity log: records in a list of large locked pages, handed out to a reader a page at a time.
//
// current_page is the newest page, the one records are appended to; each page links to the next
// older one. page_count counts the pages in the list; there are never more than max_pages. A record
// is a 32-bit sequence number, a 32-bit time, a 32-bit 0 and a zero-terminated text of at most 263
// characters, with no padding between records. The time is, in timing mode, the real-time timer
// ticks the call took (1.193182 MHz, 0.838 us a tick, so the field wraps only after about an hour),
// and otherwise the packed DOS date and time at which the call entered the hook.
//
// Appending takes no lock while the newest page has room: the appender counts itself in (one
// counter per group of threads, in the current of two epochs), reserves its bytes in the newest
// page with a compare and swap on the page's used length, copies the record, and counts itself out.
// log_lock guards the list, page_count and page_alloc_busy and is held by whoever changes a page's
// used length other than by a reservation (a page handed out, emptied, or filled again); it is given
// up while a page is allocated or freed. Such a change first closes the page (a flag in its used
// length that makes every reservation fail, so those appenders take the lock and wait), then waits
// for the appenders of the epoch before (wait_for_appenders): after that no appender is still
// copying into the page, and none still holds the address of a page that left the list.
#include <cstring>
#include <new>
#include <thread>

#include "acsentry/driver.h"
#include "acsentry/text.h"

namespace acsentry {

log_page* current_page = nullptr;
std::atomic<log_page*> append_page{nullptr};
std::uint32_t page_count = 0;
std::uint32_t max_pages = kMaxPages;
bool page_alloc_busy = false;
std::atomic<std::uint32_t> next_sequence{0};

log_page* allocate_log_page() {
  void* block = _HeapAllocate(sizeof(log_page), HEAPZEROINIT);
  if (block == nullptr) return nullptr;
  auto* page = new (block) log_page;
  page->data =
      static_cast<std::uint8_t*>(_PageAllocate(kLogPagePages, PG_SYS, nullptr, 0, 0, 0, nullptr, PAGELOCKED));
  if (page->data == nullptr) {
    _HeapFree(page, 0);
    return nullptr;
  }
  page->used.store(0, std::memory_order_relaxed);
  page->older = nullptr;
  return page;
}

void free_log_page(log_page* page) {
  if (page == nullptr) return;
  _PageFree(page->data, 0);
  _HeapFree(page, 0);
}

namespace {

constexpr std::uint32_t kClosed = 0x80000000u;  // in a page's used length: no reservation may pass
constexpr std::uint32_t kStripes = 16;

// Appenders inside a page now, by epoch, in stripes of threads so that appenders of different
// threads seldom share a counter.
struct alignas(64) appender_stripe {
  std::atomic<std::uint32_t> inside[2];
};
appender_stripe stripes[kStripes];
std::atomic<std::uint32_t> epoch{0};
std::atomic<std::uint32_t> next_stripe{0};
thread_local std::uint32_t my_stripe = kStripes;

// Counts the calling thread in as an appender for the life of the scope.
class appender {
 public:
  appender() {
    if (my_stripe == kStripes) my_stripe = next_stripe.fetch_add(1, std::memory_order_relaxed) % kStripes;
    for (;;) {
      const std::uint32_t e = epoch.load() & 1u;
      counter_ = &stripes[my_stripe].inside[e];
      counter_->fetch_add(1);
      if ((epoch.load() & 1u) == e) return;
      counter_->fetch_sub(1);  // the epoch turned meanwhile: count in under the new one
    }
  }
  ~appender() { counter_->fetch_sub(1, std::memory_order_release); }
  appender(const appender&) = delete;
  appender& operator=(const appender&) = delete;

 private:
  std::atomic<std::uint32_t>* counter_;
};

// With log_lock held: turns the epoch and waits until every appender counted in under the old one
// has left. Appenders that come after see what the caller changed before.
void wait_for_appenders() {
  const std::uint32_t old_epoch = epoch.fetch_add(1) & 1u;
  for (auto& stripe : stripes) {
    while (stripe.inside[old_epoch].load(std::memory_order_acquire) != 0) std::this_thread::yield();
  }
}

// With log_lock held: no appender can reserve in the page or is copying into it any more. Answers
// the length of its records; the page stays closed until its used length is set again.
std::uint32_t close_page(log_page* page) {
  const std::uint32_t used = page->used.fetch_or(kClosed) & ~kClosed;
  wait_for_appenders();
  return used;
}

// Reserves size bytes at the end of the page's records: their offset, or false when the page is
// closed or has no room.
bool reserve(log_page* page, std::uint32_t size, std::uint32_t* at) {
  // The first compare and swap starts from where this thread last saw the end (a length that
  // would fit): whether it hits or misses, it fetches the length for writing at once, instead of a
  // read and then a write of a line other appenders keep changing.
  static thread_local std::uint32_t last_end = 0;
  std::uint32_t used = last_end + size < kPageLimit ? last_end : 0;
  while (!page->used.compare_exchange_weak(used, used + size, std::memory_order_relaxed)) {
    if ((used & kClosed) != 0 || used + size >= kPageLimit) return false;
  }
  last_end = used + size;
  *at = used;
  return true;
}

void write_record(log_page* page, std::uint32_t at, std::uint32_t sequence, std::uint32_t time,
                  const char* text, std::uint32_t n) {
  std::uint8_t* to = page->data + at;
  const std::uint32_t zero = 0;
  std::memcpy(to, &sequence, 4);
  std::memcpy(to + 4, &time, 4);
  std::memcpy(to + 8, &zero, 4);
  std::memcpy(to + kRecordHeader, text, n + 1);
}

// With log_lock held and no other allocation under way: allocates a page with the lock given up
// meanwhile (page_alloc_busy keeps a second thread from starting another), and makes it the newest
// page; the page it follows is closed first, and keeps its records. Returns with the lock held;
// false when no page could be had.
bool push_new_page() {
  page_alloc_busy = true;
  give(log_lock);
  log_page* page = allocate_log_page();
  take(log_lock);
  page_alloc_busy = false;
  if (page == nullptr) return false;
  // Closed, then replaced as the page appenders start from, and only then waited for: an appender
  // counted in afterwards starts from the new page, so none reaches the old one again.
  log_page* old = current_page;
  const std::uint32_t used = old->used.fetch_or(kClosed) & ~kClosed;
  page->older = old;
  current_page = page;
  append_page.store(page, std::memory_order_release);
  ++page_count;
  wait_for_appenders();
  old->used.store(used);
  return true;
}

// With log_lock held: the newest page holds no records again.
void empty_newest_page() {
  close_page(current_page);
  current_page->used.store(0);
}

}  // namespace

void set_first_log_page(log_page* page) {
  current_page = page;
  append_page.store(page, std::memory_order_release);
}

bool new_log_page() {
  if (page_count >= max_pages) {
    // At the limit the newest page is filled again; the older pages are kept for the reader.
    empty_newest_page();
    return true;
  }
  if (current_page->used.load() == 0) return !page_alloc_busy;
  if (page_alloc_busy) return false;
  if (!push_new_page()) empty_newest_page();
  return true;
}

log_page* take_oldest_page() {
  log_page* before = current_page;
  while (before->older->older != nullptr) before = before->older;
  log_page* oldest = before->older;
  before->older = nullptr;
  --page_count;
  return oldest;
}

void add_activity_record(std::uint32_t sequence, std::uint32_t time, const char* format, ...) {
  if (logging_on.load(std::memory_order_relaxed) == 0) return;
  char text[kRecordTextRoom];
  std::va_list args;
  va_start(args, format);
  std::uint32_t n = vformat_text(text, sizeof text, nullptr, format, args);
  va_end(args);
  const std::uint32_t size = n + 1 + kRecordHeader;

  std::uint32_t at = 0;
  {
    appender counted;
    log_page* page = append_page.load(std::memory_order_acquire);
    if (page != nullptr && reserve(page, size, &at)) {
      write_record(page, at, sequence, time, text, n);
      return;
    }
  }
  // The newest page is full or being changed: make room with the lock held.
  take(log_lock);
  if (current_page == nullptr) {
    give(log_lock);
    return;
  }
  if (!reserve(current_page, size, &at)) {
    if (!new_log_page() || !reserve(current_page, size, &at)) {
      give(log_lock);
      return;  // another thread is allocating a page: the record is dropped
    }
  }
  // Written with the lock held: no one closes the page meanwhile.
  write_record(current_page, at, sequence, time, text, n);
  give(log_lock);
}

std::uint32_t log_read(void* output, std::uint32_t output_size, std::uint32_t* returned) {
  take(log_lock);
  if (output_size < kPageLimit || output == nullptr || returned == nullptr) {
    give(log_lock);
    return 1;
  }
  if (current_page->older == nullptr) {
    if (current_page->used.load() == 0) {
      give(log_lock);
      *returned = 0;
      return 0;
    }
    // The records are all in the newest page: give it a successor so it can be handed out.
    if (!page_alloc_busy) push_new_page();
    if (current_page->older == nullptr) {
      // No page could be had: the records are copied out and the page stays in place, emptied.
      const std::uint32_t used = close_page(current_page);
      std::memcpy(output, current_page->data, used);
      current_page->used.store(0);
      give(log_lock);
      *returned = used;
      return 0;
    }
  }
  // An older page exists: hand out the oldest one. The newest page keeps its records for later.
  log_page* oldest = take_oldest_page();
  give(log_lock);
  std::memcpy(output, oldest->data, oldest->used);
  *returned = oldest->used;
  free_log_page(oldest);
  return 0;
}

std::uint32_t log_clear() {
  take(log_lock);
  while (current_page->older != nullptr) {
    log_page* older = current_page->older;
    current_page->older = older->older;
    --page_count;  // counted out with the unlink, so the count always matches the list
    give(log_lock);
    free_log_page(older);
    take(log_lock);
  }
  empty_newest_page();
  give(log_lock);
  next_sequence.store(0, std::memory_order_relaxed);
  return 0;
}

void free_log_pages() {
  log_page* page = current_page;
  while (page != nullptr) {
    log_page* older = page->older;
    free_log_page(page);
    page = older;
  }
  current_page = nullptr;
  append_page.store(nullptr);
  page_count = 0;
}

const char* error_name(std::uint32_t code, char* room16) {
  switch (code) {
    case 0: return "SUCCESS";
    case 1: return "INVALIDFUNC";
    case 2:
    case 3: return "NOTFOUND";
    case 4: return "TOOMANYOPEN";
    case 5: return "ACCDENIED";
    case 14: return "OUTOFMEM";
    case 15: return "INVALIDDRIVE";
    case 17: return "DIFFERENTDEVICE";
    case 18:
    case 259: return "NOMORE";
    case 19: return "WRITEPROTECTED";
    case 20: return "BADUNIT";
    case 21: return "NOTREADY";
    case 22: return "BADCOMMAND";
    case 31: return "GENFAILURE";
    case 32: return "SHARING";
    case 234: return "MOREDATA";
    default: format_text(room16, 16, "0x%x", code); return room16;
  }
}

}  // namespace acsentry
