// Logging filters: which calls become activity records.
//
// A reader sends one 1,026-byte block: four texts of ";"-separated patterns (programs to include and
// to exclude, paths to include and to exclude) and the read and write switches. Exclusion wins over
// inclusion, and an empty include list lets nothing through. The filters never affect the access
// decision.
//
// The hook tests every call it records against the lists, so it takes no lock for them: it reads one
// of two published copies of the lists (the pattern texts themselves are shared with filter_lists
// and never change), counted in at filter_readers. A change, with filter_lock held, fills the other
// copy, makes it the published one, waits until no test still reads the copy before, and only then
// frees the patterns that copy pointed to. A test therefore sees the lists entirely before or
// entirely after a change.
#include <cstring>

#include "acsentry/bounded_text.h"
#include "acsentry/driver.h"

namespace acsentry {

std::uint8_t filter_block[kFilterBlockSize];
pattern_list filter_lists[4];
std::atomic<std::uint8_t> log_reads{0};
std::atomic<std::uint8_t> log_writes{0};
std::atomic<bool> any_program_logged{false};

namespace {

pattern_list published[2][4];
std::atomic<std::uint32_t> published_now{0};
reader_gate filter_readers;

void free_list(pattern_list& list) {
  for (std::uint32_t i = 0; i < list.count; ++i) {
    heap_free(list.patterns[i]);
    list.patterns[i] = nullptr;
  }
  list.count = 0;
}

// Splits one field of the block into its list. The field's text ends at its zero byte or, when it
// holds none, at the end of the field. Patterns past the 64th are left out, as is a pattern whose
// heap block cannot be had.
void split_field(const std::uint8_t* field, pattern_list& list) {
  const char* text = reinterpret_cast<const char*>(field);
  std::uint32_t end = text_length(text, kFilterFieldSize);
  std::uint32_t i = 0;
  while (i < end && list.count < kMaxPatterns) {
    std::uint32_t start = i;
    while (i < end && text[i] != ';') ++i;
    if (i > start) {
      char* pattern = heap_copy(text + start, i - start);
      if (pattern != nullptr) list.patterns[list.count++] = pattern;
    }
    ++i;  // past the ";"
  }
}

bool any_match(const pattern_list& list, const char* name) {
  for (std::uint32_t i = 0; i < list.count; ++i) {
    if (wild_match(list.patterns[i], name)) return true;
  }
  return false;
}

bool passes(const pattern_list& include, const pattern_list& exclude, const char* name) {
  if (any_match(exclude, name)) return false;
  return any_match(include, name);
}

// With filter_lock held: filter_lists holds no pattern (those it held are kept elsewhere).
void forget_lists() {
  for (auto& list : filter_lists) {
    for (auto& pattern : list.patterns) pattern = nullptr;
    list.count = 0;
  }
}

// With filter_lock held: the hook's tests read the lists as filter_lists holds them now. The lists
// in old (the ones published before) are freed once no test reads them any more.
void publish_lists(pattern_list (&old)[4]) {
  // No test reads the unpublished copy: the change before this one waited for its last readers.
  const std::uint32_t next = published_now.load(std::memory_order_relaxed) ^ 1u;
  std::memcpy(published[next], filter_lists, sizeof filter_lists);
  published_now.store(next);
  filter_readers.wait_for_readers();
  for (auto& list : old) free_list(list);
}

// The tests of one call against the published lists: the program's and, when path is not 0, the
// path's.
bool published_passes(const char* name, const char* path) {
  gate_pass counted(filter_readers);
  const pattern_list* lists = published[published_now.load()];
  if (name != nullptr && !passes(lists[process_include], lists[process_exclude], name)) return false;
  return path == nullptr || passes(lists[path_include], lists[path_exclude], path);
}

}  // namespace

void apply_filter() {
  pattern_list old[4];
  std::memcpy(old, filter_lists, sizeof old);
  forget_lists();
  for (std::uint32_t f = 0; f < 4; ++f) split_field(filter_block + f * kFilterFieldSize, filter_lists[f]);
  log_reads.store(filter_block[1024], std::memory_order_relaxed);
  log_writes.store(filter_block[1025], std::memory_order_relaxed);
  any_program_logged.store(filter_lists[process_include].count != 0, std::memory_order_relaxed);
  publish_lists(old);
}

std::uint32_t set_filter(const std::uint8_t* block) {
  take(filter_lock);
  std::memcpy(filter_block, block, kFilterBlockSize);
  apply_filter();
  give(filter_lock);
  return 0;
}

bool process_logged(const char* name) { return published_passes(name, nullptr); }

bool path_logged(const char* path) { return published_passes(nullptr, path); }

bool record_wanted(const char* name, const char* path) {
  // An empty program include list lets nothing through: nothing to walk.
  if (!any_program_logged.load(std::memory_order_relaxed)) return false;
  return published_passes(name, path);
}

// "*" stands for any run of characters, the empty run included; every other pattern character
// stands for itself. The name's letters a to z are compared as upper case, the pattern as stored.
// As the driver has always matched, a "*" in the name matches any one pattern character right after
// a star of the pattern. An empty pattern matches nothing; a pattern of stars matches everything.
//
// Iterative, remembering only the last star: a later star can always absorb what an earlier one
// would, so no other backtracking is needed and the cost stays within pattern length times name
// length, whatever the texts.
bool wild_match(const char* pattern, const char* name) {
  if (*pattern == '\0') return false;
  const char* p = pattern;
  const char* n = name;
  const char* star_p = nullptr;  // the pattern just after the last star seen
  const char* star_n = nullptr;  // where the name stood when that star was last tried
  while (*n != '\0') {
    if (*p == '*') {
      while (*p == '*') ++p;
      if (*p == '\0') return true;
      star_p = p;
      star_n = n;
      continue;
    }
    if (*p != '\0' && (*p == upcase_char(*n) || (p == star_p && *n == '*'))) {
      ++p;
      ++n;
      continue;
    }
    if (star_p == nullptr) return false;
    p = star_p;
    n = ++star_n;
  }
  while (*p == '*') ++p;
  return *p == '\0';
}

void free_filters() {
  take(filter_lock);
  pattern_list old[4];
  std::memcpy(old, filter_lists, sizeof old);
  forget_lists();
  any_program_logged.store(false, std::memory_order_relaxed);
  publish_lists(old);
  give(filter_lock);
}

void reset_filters() {
  std::memset(filter_block, 0, sizeof filter_block);
  forget_lists();
  for (auto& copy : published) {
    for (auto& list : copy) list.count = 0;
  }
  published_now.store(0);
  log_reads.store(0);
  log_writes.store(0);
  any_program_logged.store(false);
}

}  // namespace acsentry
