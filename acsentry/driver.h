// The guard driver's own declarations: its state and the operations its parts call on each other.
//
// The driver is plain procedural code: every item of state lives in static storage and is set to its
// initial value at every load (reset_state, called first by initialisation), tables are fixed in
// size, every kept text is a block of its own from the services layer's heap, results are integers
// (0 for success) and nothing throws.
//
// Threads. Control calls run on the thread that opens, controls or closes the device; the hook runs
// on any thread that makes a file-system call, several at once. Three one-token semaphores guard the
// shared lists: log_lock (log pages), names_lock (the handle-name table) and filter_lock (logging
// filters, allowed folders, the own-program field). A thread holds at most one of them, and none while
// it passes a call on down the hook chain. The one-byte settings are atomics read without a lock: a
// change takes effect for the hooked calls that look at it afterwards.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/path_text.h"
#include "common/reader_gate.h"
#include "platform/vxd/ddb.h"
#include "platform/vxd/ifs.h"
#include "platform/vxd/vxd.h"

namespace acsentry {

// Readers of the allowed folders, the filters and the log count themselves in on the striped gate
// the host's hook chain uses too.
using acs::gate_pass;
using acs::reader_gate;

// ---------------------------------------------------------------------------------------------
// Limits and sizes.

constexpr std::uint32_t kMaxAllowedFolders = 30;
constexpr std::uint32_t kAllowedSlots = 32;
constexpr std::uint32_t kProgramRoom = 264;  // own_program: 263 characters and the zero byte
constexpr std::uint32_t kPathRoom = acs::kPathTextRoom;  // a path text
constexpr std::uint32_t kNameRoom = 9;       // process_name: 8 characters and the zero byte
constexpr std::uint32_t kDetailsRoom = 256;
constexpr std::uint32_t kNameBuckets = 256;
constexpr std::uint32_t kLogPagePages = 64;
constexpr std::uint32_t kLogPageBytes = kLogPagePages * VXD_PAGE_SIZE;  // 262,144
constexpr std::uint32_t kPageLimit = 0x3FFF7;   // a page's used length always stays below this
constexpr std::uint32_t kRecordHeader = 12;     // sequence, time, 0
constexpr std::uint32_t kRecordTextRoom = 264;  // 263 characters and the zero byte
constexpr std::uint32_t kMaxPages = 5;
// A stretch of a page reserved by one appender at a time, and the most a page can be split into (a
// page's records divided by the stretch, and the short stretches its end leaves).
constexpr std::uint32_t kStretchBytes = 2048;
constexpr std::uint32_t kMaxStretches = kPageLimit / kStretchBytes + 2;
constexpr std::uint32_t kFilterBlockSize = 1026;
constexpr std::uint32_t kFilterFieldSize = 256;
constexpr std::uint32_t kMaxPatterns = 64;

// Result of a control code whose input is missing, too short or not ended where it must be.
constexpr std::uint32_t kBadInput = ERROR_INVALID_PARAMETER;

// ---------------------------------------------------------------------------------------------
// Life as a module: the descriptor block, loading and unloading (lifecycle.cpp).

extern ppIFSFileHookFunc previous_hook;
extern SEMHANDLE log_lock;
extern SEMHANDLE names_lock;
extern SEMHANDLE filter_lock;

// Sets every item of the driver's state to its value at load. Called first by initialisation; it
// assumes nothing is held (teardown freed it all, or this is the first load).
void reset_state();
// Sys_Dynamic_Device_Init and Sys_Dynamic_Device_Exit. Answer 1 for success, 0 for failure.
std::uint32_t initialise();
std::uint32_t teardown();
// Whether the driver is initialised and not yet torn down.
bool is_loaded();

inline void take(SEMHANDLE s) { Wait_Semaphore(s, BLOCK_SVC_INTS); }
inline void give(SEMHANDLE s) { Signal_Semaphore(s); }

// A heap copy of the first length bytes of text, with a zero byte added; 0 when the heap fails.
char* heap_copy(const char* text, std::uint32_t length);
void heap_free(void* block);

// ---------------------------------------------------------------------------------------------
// Control interface.

extern std::atomic<std::uint8_t> protected_drive;
extern std::atomic<std::uint8_t> open_all;
extern std::atomic<std::uint8_t> lock_all;
extern std::atomic<std::uint8_t> logging_on;
extern std::atomic<std::uint8_t> timing_mode;

// Changed with filter_lock held, inside begin_folder_change and end_folder_change. The hook reads
// them without the lock between enter_folders and leave_folders, or with the lock held when
// enter_folders answers false (a change is under way).
extern char* allowed_folders[kAllowedSlots];
extern std::uint32_t allowed_count;
// Guarded by filter_lock.
extern char own_program[kProgramRoom];

// Every call in list mode reads the allowed folders; changes are rare. So a reader only counts
// itself in (an atomic increment on a counter its thread seldom shares, no lock that readers hand
// each other) unless a change is under way, and a change waits until the readers counted in have
// left.
extern reader_gate folder_readers;
extern std::atomic<bool> folder_change;
extern thread_local std::atomic<std::uint32_t>* folder_pass;  // where this thread counted itself in
// True: the caller may read the folders and must call leave_folders after. False: a change is under
// way; the caller reads them with filter_lock held instead.
inline bool enter_folders() {
  folder_pass = folder_readers.enter();
  if (!folder_change.load()) return true;
  reader_gate::leave(folder_pass);
  return false;
}
inline void leave_folders() { reader_gate::leave(folder_pass); }
// With filter_lock held: waits until no reader is inside, and keeps new ones out until the end.
void begin_folder_change();
void end_folder_change();

// The own-program name packed for the hook's test without a lock: up to 8 bytes of the upper-cased
// name, zero-padded, in the low bytes first; kNoProgram when no program name can match (none set,
// or longer than a program name can be).
extern std::atomic<std::uint64_t> own_program_key;
constexpr std::uint64_t kNoProgram = 0;

// W32_DEVICEIOCONTROL: one control code. Answers 0 for success, else the error code.
std::uint32_t control(DIOCParams* params);

// Frees every allowed folder and empties the list (takes filter_lock).
void clear_allowed_folders();

// ---------------------------------------------------------------------------------------------
// Hook and access decision.

int fs_hook(pIFSFunc fsd_fn, int fn, int drive, int res_kind, int code_page, pioreq pir);

// The calling program's module name, at most 8 characters, or "???"; name has kNameRoom bytes.
void process_name(char* name);
// Packs an upper-cased name as own_program_key does.
std::uint64_t pack_program_name(const char* name);

bool access_allowed(const char* path);
bool is_root_level(const char* path);
bool is_drive_itself(const char* path);
// Builds the path text of a drive number and parsed path into path (kPathRoom bytes).
void drive_path(char* path, int drive, const ParsedPath* ppath);
// Builds the path text of a handle into path (kPathRoom bytes).
void handle_name(char* path, std::uint16_t key, int drive, int res_kind, int code_page, pioreq pir);

// The name table. Guarded by names_lock.
struct name_entry {
  name_entry* next;
  char* text;
  std::uint16_t key;
};
extern name_entry* name_table[kNameBuckets];
extern name_entry* free_names;

inline std::uint32_t name_bucket(std::uint16_t key) { return (key >> 2) & 0xFFu; }
void remember_name(std::uint16_t key, const char* text);
void forget_name(std::uint16_t key);
// Copies the newest text remembered for key into path (kPathRoom bytes); false when there is none.
bool find_name(std::uint16_t key, char* path);
// Frees every entry of the table and of the free list (teardown).
void free_name_table();

// ---------------------------------------------------------------------------------------------
// Activity log.

// An appender's run of records in a page: whole records from start on, length bytes of them. Only
// the thread that reserved it (its owner) appends to it; each stretch has a cache line of its own,
// since its owner changes its length with every record.
struct log_stretch {
  std::uint32_t start;
  std::uint32_t owner;
  std::atomic<std::uint32_t> length;
  char apart[52];
};

// A page's records: the stretches appenders have reserved, in the order they were reserved, and the
// word they reserve through (see log.cpp). Read as a number, it is the bytes of records the page
// holds, which always stays below kPageLimit.
struct page_records {
  std::atomic<std::uint64_t> state;
  char apart_from_state[56];
  log_stretch stretches[kMaxStretches];

  operator std::uint32_t() const;  // NOLINT: the page's used length, as the number it stands for
};

// One log page: the header here, the records in a block of 64 locked pages.
struct log_page {
  page_records used;
  log_page* older;     // the next older page, 0 for none
  std::uint8_t* data;  // kLogPageBytes bytes
};

// Guarded by log_lock.
extern log_page* current_page;
extern std::uint32_t page_count;
extern std::uint32_t max_pages;
extern bool page_alloc_busy;

extern std::atomic<std::uint32_t> next_sequence;

// A new page with no records and no older page, or 0 when its memory cannot be had.
log_page* allocate_log_page();
// Makes the page (the first, at init) the newest one, the one records are appended to.
void set_first_log_page(log_page* page);
void free_log_page(log_page* page);

// Appends one record (when logging is on). The text is formatted from format and the arguments,
// with the conversions of format_text; a text longer than 263 characters is cut.
void add_activity_record(std::uint32_t sequence, std::uint32_t time, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Called and returning with log_lock held; true when there is room to go on.
bool new_log_page();
// Called with log_lock held; the oldest page, taken out of the list. Only when an older page exists.
log_page* take_oldest_page();
std::uint32_t log_read(void* output, std::uint32_t output_size, std::uint32_t* returned);
std::uint32_t log_clear();
// Frees every page (teardown).
void free_log_pages();

const char* error_name(std::uint32_t code, char* room16);

struct ifs_function;

// One call passed on, as its activity record and the name upkeep after it see it.
struct call_context {
  const ifs_function* function;  // what the call's function is (ifs_functions.h)
  int fn;
  int drive;
  int res_kind;
  int code_page;
  pioreq pir;
  const ioreq* saved;         // the request as the caller passed it
  bool timing;                // timing mode at entry: start_ticks was taken, else dos_time
  std::uint32_t start_ticks;  // low 32 bits of the real-time count at entry
  std::uint32_t dos_time;     // DOS date and time at entry (timing mode off)
  int result;                 // the answer of the call passed on
  const char* name;           // the program's name as read, not upper-cased
  const char* path;           // the path text built before the call, or 0 when none was
};
// Makes the call's activity record, when its function has one and the switches and filters let it
// through.
void record_call(const call_context& call);

// ---------------------------------------------------------------------------------------------
// Logging filters.

enum filter_list_id { process_include = 0, process_exclude = 1, path_include = 2, path_exclude = 3 };

struct pattern_list {
  char* patterns[kMaxPatterns];
  std::uint32_t count;
};

// Changed with filter_lock held. The hook's tests read a published copy of the lists without the
// lock (see filter.cpp).
extern std::uint8_t filter_block[kFilterBlockSize];
extern pattern_list filter_lists[4];
// The two switches of the block, and whether any program can pass the filter at all (the program
// include list is not empty), for reading without the lock.
extern std::atomic<std::uint8_t> log_reads;
extern std::atomic<std::uint8_t> log_writes;
extern std::atomic<bool> any_program_logged;

std::uint32_t set_filter(const std::uint8_t* block);
void apply_filter();  // with filter_lock held
// The tests take no lock: they read the lists as the last change left them.
bool process_logged(const char* name);
bool path_logged(const char* path);
// Both tests against the same lists: the program's and, when path is not 0, the path's.
bool record_wanted(const char* name, const char* path);
bool wild_match(const char* pattern, const char* name);
// Frees every pattern of the four lists (teardown); takes filter_lock.
void free_filters();
// The filters as at load: the block all zero, every list empty (reset_state).
void reset_filters();

}  // namespace acsentry
