// The activity log: records in a list of large locked pages, handed out to a reader a page at a time.
//
// current_page is the newest page, the one records are appended to; each page links to the next
// older one. page_count counts the pages in the list; there are never more than max_pages. A record
// is a 32-bit sequence number, a 32-bit time, a 32-bit 0 and a zero-terminated text of at most 263
// characters, with no padding between records. The time is, in timing mode, the real-time timer
// ticks the call took (1.193182 MHz, 0.838 us a tick, so the field wraps only after about an hour),
// and otherwise the packed DOS date and time at which the call entered the hook.
//
// Appending takes no lock and shares no written cache line with other threads while the newest page
// has room. Each thread appends to a stretch of the page that it reserved for itself (2 KiB, or what
// is left of the page); a stretch that nobody reserved after grows in place, so one thread alone
// fills a page from its start to its limit with nothing between its records. Reserving or growing a
// stretch is one compare and swap on the page's state word; appending to it is a copy, a store of
// the stretch's new length and the appender's count in and out (reader_gate). A page handed to the
// reader is copied out stretch by stretch: the records of each thread in the order that thread
// appended them, those of different threads by sequence number, with nothing between them.
//
// log_lock guards the list, page_count and page_alloc_busy, and is held by whoever closes a page
// (the state's closed bit, which makes every appender without the lock fail and take it): to hand
// it out, empty it, or put a new page in front of it; it is given up while a page is allocated or
// freed. A closer waits for the appenders counted in before (wait_for_readers): after that no
// appender is still copying into the page, and none still holds the address of a page that left
// the list. Every opening of a page gives it a new generation, so a stretch a thread remembers from
// an earlier filling of the page (or from a freed page at the same address) is never used again. A
// page handed out is kept as the next new page (spare_page) while the log stays within max_pages, so
// a reader that drains the log all the time does not allocate and free a page for every read.
#include <cstring>
#include <new>
#include <thread>

#include "acsentry/bounded_text.h"
#include "acsentry/driver.h"

namespace acsentry {

log_page* current_page = nullptr;
std::uint32_t page_count = 0;
std::uint32_t max_pages = kMaxPages;
bool page_alloc_busy = false;
// Every record of every thread changes the counter its number comes from, and every append reads
// the newest page's address: each on a cache line of its own, so that the change does not make
// every appender fetch the address again.
alignas(64) std::atomic<std::uint32_t> next_sequence{0};
alignas(64) std::atomic<log_page*> append_page{nullptr};

namespace {

// A page's state word: the end of its reserved stretches (bits 0-17), how many there are (bits
// 18-25), whether it is closed (bit 26) and its generation (bits 27-63).
constexpr std::uint64_t kCursorMask = 0x3FFFFu;
constexpr unsigned kCountShift = 18;
constexpr std::uint64_t kCountMask = 0xFFu << kCountShift;
constexpr std::uint64_t kClosed = std::uint64_t{1} << 26;
constexpr unsigned kGenerationShift = 27;
static_assert(kPageLimit <= kCursorMask && kMaxStretches <= 0xFFu);

std::uint32_t cursor_of(std::uint64_t state) { return static_cast<std::uint32_t>(state & kCursorMask); }
std::uint32_t count_of(std::uint64_t state) {
  return static_cast<std::uint32_t>((state & kCountMask) >> kCountShift);
}
std::uint64_t generation_of(std::uint64_t state) { return state >> kGenerationShift; }

// Never reset, not even by a new load: a generation is never given twice.
std::atomic<std::uint64_t> last_generation{0};

reader_gate appenders;

// A page handed out and copied is kept here for the next page the log needs, rather than freed and
// allocated again for every read (guarded by log_lock). It is kept only while it and the pages of
// the list stay within max_pages.
log_page* spare_page = nullptr;

// The stretch this thread appends to, as far as it knows.
struct known_stretch {
  const log_page* page = nullptr;
  std::uint64_t generation = 0;
  std::uint32_t index = 0;
  std::uint32_t start = 0;
  std::uint32_t at = 0;   // where its next record goes
  std::uint32_t end = 0;  // the end of its reservation
};
thread_local known_stretch mine;

// Threads are told apart in their stretches by a number of their own (0 is nobody).
std::atomic<std::uint32_t> last_owner{0};
thread_local std::uint32_t my_owner = 0;

std::uint32_t owner_id() {
  if (my_owner == 0) {
    do {
      my_owner = last_owner.fetch_add(1, std::memory_order_relaxed) + 1;
    } while (my_owner == 0);
  }
  return my_owner;
}

// No appender is in the page (new, or closed and waited for): it holds no records, under a new
// generation.
void open_page(log_page* page) {
  for (auto& stretch : page->used.stretches) stretch.length.store(0, std::memory_order_relaxed);
  page->used.state.store((last_generation.fetch_add(1) + 1) << kGenerationShift);
}

// With log_lock held: no appender can reserve in the page or is copying into it any more. The page
// stays closed until it is opened again.
void close_page(log_page* page) {
  page->used.state.fetch_or(kClosed);
  appenders.wait_for_readers();
}

bool page_empty(const log_page* page) { return cursor_of(page->used.state.load()) == 0; }

struct record_bytes {
  std::uint32_t sequence;
  std::uint32_t time;
  const char* text;
  std::uint32_t n;     // the text's length
  std::uint32_t size;  // the record's bytes: n + 13
};

// Writes the record at the end of this thread's stretch.
void put(log_page* page, const record_bytes& r) {
  std::uint8_t* to = page->data + mine.at;
  const std::uint32_t zero = 0;
  std::memcpy(to, &r.sequence, 4);
  std::memcpy(to + 4, &r.time, 4);
  std::memcpy(to + 8, &zero, 4);
  std::memcpy(to + kRecordHeader, r.text, r.n + 1);
  mine.at += r.size;
  page->used.stretches[mine.index].length.store(mine.at - mine.start, std::memory_order_relaxed);
}

// Appends the record to the page: in this thread's stretch, the stretch grown, or a new stretch.
// False when the page is closed or has no room for it. The caller is counted in, or holds log_lock.
bool append_in(log_page* page, const record_bytes& r) {
  constexpr std::uint32_t kLast = kPageLimit - 1;  // the most bytes of records a page holds
  std::uint64_t state = page->used.state.load();
  for (;;) {
    if ((state & kClosed) != 0) return false;
    const std::uint32_t cursor = cursor_of(state);
    const std::uint32_t count = count_of(state);
    if (mine.page == page && mine.generation == generation_of(state)) {
      if (mine.at + r.size <= mine.end) {
        put(page, r);
        return true;
      }
      if (cursor == mine.end) {
        // Nobody reserved after this stretch: it grows in place, and no byte is left between records.
        if (mine.at + r.size > kLast) return false;
        std::uint32_t end = cursor + kStretchBytes;
        if (end > kLast) end = kLast;
        if (!page->used.state.compare_exchange_weak(state, (state & ~kCursorMask) | end)) continue;
        mine.end = end;
        put(page, r);
        return true;
      }
    }
    // A new stretch from the end of the reserved ones.
    if (count >= kMaxStretches || cursor + r.size > kLast) return false;
    std::uint32_t end = cursor + kStretchBytes;
    if (end > kLast) end = kLast;
    const std::uint64_t next =
        (state & ~(kCursorMask | kCountMask)) | (std::uint64_t{count + 1} << kCountShift) | end;
    if (!page->used.state.compare_exchange_weak(state, next)) continue;
    log_stretch& stretch = page->used.stretches[count];
    stretch.start = cursor;
    stretch.owner = owner_id();
    stretch.length.store(0, std::memory_order_relaxed);
    mine = {page, generation_of(state), count, cursor, cursor, end};
    put(page, r);
    return true;
  }
}

std::uint32_t sequence_at(const std::uint8_t* record) {
  std::uint32_t sequence;
  std::memcpy(&sequence, record, 4);
  return sequence;
}

// Copies the records of a closed page to out, without gaps: each thread's records in the order it
// appended them, and the next record always the one with the lowest number (as 32-bit serial
// numbers, which wrap) among the next records of each thread. Answers the bytes copied.
std::uint32_t copy_records(const log_page* page, std::uint8_t* out) {
  const std::uint32_t count = count_of(page->used.state.load());
  const log_stretch* stretches = page->used.stretches;
  if (count == 1) {
    const std::uint32_t length = stretches[0].length.load(std::memory_order_relaxed);
    std::memcpy(out, page->data + stretches[0].start, length);
    return length;
  }
  // One run per thread, its first stretch; next_of chains each stretch to its owner's next one.
  struct run {
    const std::uint8_t* at;
    const std::uint8_t* end;
    std::uint32_t stretch;
  };
  run runs[kMaxStretches];
  std::uint32_t next_of[kMaxStretches];
  std::uint32_t last_of_run[kMaxStretches];
  std::uint32_t live = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    next_of[i] = kMaxStretches;
    std::uint32_t r = 0;
    while (r < live && stretches[runs[r].stretch].owner != stretches[i].owner) ++r;
    if (r < live) {
      next_of[last_of_run[r]] = i;
      last_of_run[r] = i;
      continue;
    }
    runs[live] = {page->data + stretches[i].start,
                  page->data + stretches[i].start + stretches[i].length.load(std::memory_order_relaxed), i};
    last_of_run[live] = i;
    ++live;
  }
  std::uint32_t total = 0;
  while (live > 0) {
    std::uint32_t best = live;
    std::uint32_t lowest = 0;
    for (std::uint32_t r = 0; r < live; ++r) {
      // An exhausted stretch hands its run on to its owner's next one.
      while (runs[r].at == runs[r].end && next_of[runs[r].stretch] != kMaxStretches) {
        const std::uint32_t i = next_of[runs[r].stretch];
        const std::uint32_t length = stretches[i].length.load(std::memory_order_relaxed);
        runs[r] = {page->data + stretches[i].start, page->data + stretches[i].start + length, i};
      }
      if (runs[r].at == runs[r].end) continue;
      const std::uint32_t sequence = sequence_at(runs[r].at);
      if (best == live || static_cast<std::int32_t>(sequence - lowest) < 0) {
        best = r;
        lowest = sequence;
      }
    }
    if (best == live) break;  // every run is exhausted
    run& from = runs[best];
    const std::uint8_t* text = from.at + kRecordHeader;
    const void* zero = std::memchr(text, 0, static_cast<std::size_t>(from.end - text));
    const auto size = static_cast<std::uint32_t>(
        zero != nullptr ? static_cast<const std::uint8_t*>(zero) + 1 - from.at : from.end - from.at);
    std::memcpy(out + total, from.at, size);
    total += size;
    from.at += size;
  }
  return total;
}

// With log_lock held and no other allocation under way: takes the spare page, or allocates a page
// with the lock given up meanwhile (page_alloc_busy keeps a second thread from starting another),
// and makes it the newest page; the page it follows is closed first, and keeps its records. Returns
// with the lock held; false when no page could be had.
bool push_new_page() {
  log_page* page = spare_page;
  if (page != nullptr) {
    spare_page = nullptr;
    page->older = nullptr;
    open_page(page);  // closed and waited for before it was handed out
  } else {
    page_alloc_busy = true;
    give(log_lock);
    page = allocate_log_page();
    take(log_lock);
    page_alloc_busy = false;
    if (page == nullptr) return false;
  }
  // Closed, then replaced as the page appenders start from, and only then waited for: an appender
  // counted in afterwards starts from the new page, so none reaches the old one again.
  log_page* old = current_page;
  old->used.state.fetch_or(kClosed);
  page->older = old;
  current_page = page;
  append_page.store(page, std::memory_order_release);
  ++page_count;
  appenders.wait_for_readers();
  return true;
}

// A page out of the list and copied: kept as the spare, or freed.
void retire_page(log_page* page) {
  take(log_lock);
  if (spare_page == nullptr && page_count < max_pages) {
    spare_page = page;
    page = nullptr;
  }
  give(log_lock);
  free_log_page(page);
}

// With log_lock held: the newest page holds no records again.
void empty_newest_page() {
  close_page(current_page);
  open_page(current_page);
}

}  // namespace

page_records::operator std::uint32_t() const {
  const std::uint32_t count = count_of(state.load());
  std::uint32_t total = 0;
  for (std::uint32_t i = 0; i < count; ++i) total += stretches[i].length.load(std::memory_order_relaxed);
  return total;
}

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
  page->older = nullptr;
  open_page(page);
  return page;
}

void free_log_page(log_page* page) {
  if (page == nullptr) return;
  _PageFree(page->data, 0);
  _HeapFree(page, 0);
}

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
  if (page_empty(current_page)) return !page_alloc_busy;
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
  const std::uint32_t n = vformat_text(text, sizeof text, nullptr, format, args);
  va_end(args);
  const record_bytes record{sequence, time, text, n, n + 1 + kRecordHeader};

  {
    gate_pass counted(appenders);
    log_page* page = append_page.load(std::memory_order_acquire);
    if (page != nullptr && append_in(page, record)) return;
  }
  // The newest page is full or being changed: make room with the lock held. The record is written
  // with the lock held, so no one closes the page meanwhile.
  take(log_lock);
  while (current_page != nullptr && !append_in(current_page, record)) {
    if (page_alloc_busy) {
      // Another thread is adding a page with the lock given up: wait for it, rather than lose the
      // record.
      give(log_lock);
      std::this_thread::yield();
      take(log_lock);
      continue;
    }
    if (page_empty(current_page)) break;  // an open empty page has room for any record
    new_log_page();
  }
  give(log_lock);
}

std::uint32_t log_read(void* output, std::uint32_t output_size, std::uint32_t* returned) {
  take(log_lock);
  if (output_size < kPageLimit || output == nullptr || returned == nullptr) {
    give(log_lock);
    return 1;
  }
  auto* out = static_cast<std::uint8_t*>(output);
  if (current_page->older == nullptr) {
    if (page_empty(current_page)) {
      give(log_lock);
      *returned = 0;
      return 0;
    }
    // The records are all in the newest page: give it a successor so it can be handed out.
    if (!page_alloc_busy) push_new_page();
    if (current_page->older == nullptr) {
      // No page could be had: the records are copied out and the page stays in place, emptied.
      close_page(current_page);
      const std::uint32_t copied = copy_records(current_page, out);
      open_page(current_page);
      give(log_lock);
      *returned = copied;
      return 0;
    }
  }
  // An older page exists: hand out the oldest one. The newest page keeps its records for later.
  log_page* oldest = take_oldest_page();
  give(log_lock);
  *returned = copy_records(oldest, out);
  retire_page(oldest);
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
  log_page* spare = spare_page;
  spare_page = nullptr;
  give(log_lock);
  free_log_page(spare);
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
  free_log_page(spare_page);
  spare_page = nullptr;
  current_page = nullptr;
  append_page.store(nullptr);
  page_count = 0;
}

const char* error_name(std::uint32_t code, char* room16) {
  switch (code) {
    case ERROR_SUCCESS: return "SUCCESS";
    case ERROR_INVALID_FUNCTION: return "INVALIDFUNC";
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "NOTFOUND";
    case ERROR_TOO_MANY_OPEN_FILES: return "TOOMANYOPEN";
    case ERROR_ACCESS_DENIED: return "ACCDENIED";
    case ERROR_OUTOFMEMORY: return "OUTOFMEM";
    case ERROR_INVALID_DRIVE: return "INVALIDDRIVE";
    case ERROR_NOT_SAME_DEVICE: return "DIFFERENTDEVICE";
    case ERROR_NO_MORE_FILES:
    case ERROR_NO_MORE_ITEMS: return "NOMORE";
    case ERROR_WRITE_PROTECT: return "WRITEPROTECTED";
    case ERROR_BAD_UNIT: return "BADUNIT";
    case ERROR_NOT_READY: return "NOTREADY";
    case ERROR_BAD_COMMAND: return "BADCOMMAND";
    case ERROR_GEN_FAILURE: return "GENFAILURE";
    case ERROR_SHARING_VIOLATION: return "SHARING";
    case ERROR_MORE_DATA: return "MOREDATA";
    default: format_text(room16, 16, "0x%x", code); return room16;
  }
}

}  // namespace acsentry
