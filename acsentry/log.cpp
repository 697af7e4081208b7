// The activity log: records in a list of large locked pages, handed out to a reader a page at a time.
//
// current_page is the newest page, the one records are appended to; each page links to the next
// older one. page_count counts the pages in the list; there are never more than max_pages. A record
// is a 32-bit sequence number, a 32-bit time, a 32-bit 0 and a zero-terminated text of at most 263
// characters, with no padding between records. The time is, in timing mode, the real-time timer
// ticks the call took (1.193182 MHz, 0.838 us a tick, so the field wraps only after about an hour),
// and otherwise the packed DOS date and time at which the call entered the hook. log_lock guards the list,
// the pages' used lengths and contents, page_count and page_alloc_busy; it is given up while a page is
// allocated or freed.
#include <cstring>

#include "acsentry/driver.h"
#include "acsentry/text.h"

namespace acsentry {

log_page* current_page = nullptr;
std::uint32_t page_count = 0;
std::uint32_t max_pages = kMaxPages;
bool page_alloc_busy = false;
std::atomic<std::uint32_t> next_sequence{0};

log_page* allocate_log_page() {
  auto* page = static_cast<log_page*>(_HeapAllocate(sizeof(log_page), HEAPZEROINIT));
  if (page == nullptr) return nullptr;
  page->data =
      static_cast<std::uint8_t*>(_PageAllocate(kLogPagePages, PG_SYS, nullptr, 0, 0, 0, nullptr, PAGELOCKED));
  if (page->data == nullptr) {
    _HeapFree(page, 0);
    return nullptr;
  }
  page->used = 0;
  page->older = nullptr;
  return page;
}

void free_log_page(log_page* page) {
  if (page == nullptr) return;
  _PageFree(page->data, 0);
  _HeapFree(page, 0);
}

namespace {

// With log_lock held and no other allocation under way: allocates a page with the lock given up
// meanwhile (page_alloc_busy keeps a second thread from starting another), and makes it the newest
// page. Returns with the lock held; false when no page could be had.
bool push_new_page() {
  page_alloc_busy = true;
  give(log_lock);
  log_page* page = allocate_log_page();
  take(log_lock);
  page_alloc_busy = false;
  if (page == nullptr) return false;
  page->older = current_page;
  current_page = page;
  ++page_count;
  return true;
}

}  // namespace

bool new_log_page() {
  if (page_count >= max_pages) {
    // At the limit the newest page is filled again; the older pages are kept for the reader.
    current_page->used = 0;
    return true;
  }
  if (current_page->used == 0) return !page_alloc_busy;
  if (page_alloc_busy) return false;
  if (!push_new_page()) current_page->used = 0;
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

  take(log_lock);
  if (current_page->used + size >= kPageLimit) {
    if (!new_log_page() || current_page->used + size >= kPageLimit) {
      give(log_lock);
      return;  // another thread is allocating a page: the record is dropped
    }
  }
  std::uint8_t* at = current_page->data + current_page->used;
  const std::uint32_t zero = 0;
  std::memcpy(at, &sequence, 4);
  std::memcpy(at + 4, &time, 4);
  std::memcpy(at + 8, &zero, 4);
  std::memcpy(at + kRecordHeader, text, n + 1);
  current_page->used += size;
  give(log_lock);
}

std::uint32_t log_read(void* output, std::uint32_t output_size, std::uint32_t* returned) {
  take(log_lock);
  if (output_size < kPageLimit || output == nullptr || returned == nullptr) {
    give(log_lock);
    return 1;
  }
  if (current_page->older == nullptr) {
    if (current_page->used == 0) {
      give(log_lock);
      *returned = 0;
      return 0;
    }
    // The records are all in the newest page: give it a successor so it can be handed out.
    if (!page_alloc_busy) push_new_page();
    if (current_page->older == nullptr) {
      // No page could be had: the records are copied out and the page stays in place, emptied.
      const std::uint32_t used = current_page->used;
      std::memcpy(output, current_page->data, used);
      current_page->used = 0;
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
  current_page->used = 0;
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
