// The driver's life as a module: its descriptor block, the control procedure that answers the
// platform's messages, and loading, unloading and loading again.
#include <cstring>

#include "acsentry/driver.h"

namespace acsentry {

ppIFSFileHookFunc previous_hook = nullptr;
SEMHANDLE log_lock = nullptr;
SEMHANDLE names_lock = nullptr;
SEMHANDLE filter_lock = nullptr;

namespace {

std::atomic<bool> loaded{false};

void destroy_locks() {
  Destroy_Semaphore(log_lock);
  Destroy_Semaphore(names_lock);
  Destroy_Semaphore(filter_lock);
  log_lock = names_lock = filter_lock = nullptr;
}

}  // namespace

char* heap_copy(const char* text, std::uint32_t length) {
  auto* copy = static_cast<char*>(_HeapAllocate(length + 1, 0));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

void heap_free(void* block) {
  if (block != nullptr) _HeapFree(block, 0);
}

bool is_loaded() { return loaded; }

void reset_state() {
  previous_hook = nullptr;
  log_lock = names_lock = filter_lock = nullptr;
  for (auto& head : name_table) head = nullptr;
  free_names = nullptr;
  set_first_log_page(nullptr);
  page_count = 0;
  max_pages = kMaxPages;
  page_alloc_busy = false;
  next_sequence.store(0);
  logging_on.store(0);
  timing_mode.store(1);
  reset_filters();
  protected_drive.store('E');
  open_all.store(1);
  lock_all.store(0);
  for (auto& folder : allowed_folders) folder = nullptr;
  allowed_count = 0;
  std::memset(own_program, 0, sizeof own_program);
  own_program_key.store(kNoProgram);
}

// Sys_Dynamic_Device_Init. The hook goes in last, once everything it touches exists. When a lock,
// the first page or the hook cannot be had, what was made is given back and the load fails, so the
// platform never keeps a half-made driver.
std::uint32_t initialise() {
  if (loaded) return 1;  // a second init while loaded changes nothing
  reset_state();
  log_lock = Create_Semaphore(1);
  names_lock = Create_Semaphore(1);
  filter_lock = Create_Semaphore(1);
  if (log_lock == nullptr || names_lock == nullptr || filter_lock == nullptr) {
    destroy_locks();
    return 0;
  }
  log_page* first = allocate_log_page();
  if (first == nullptr) {
    destroy_locks();
    return 0;
  }
  set_first_log_page(first);
  page_count = 1;
  loaded = true;  // control calls may come as soon as the hook is in
  ppIFSFileHookFunc cell = IFSMgr_InstallFileSystemApiHook(fs_hook);
  if (cell == nullptr) {
    loaded = false;
    free_log_pages();
    destroy_locks();
    return 0;
  }
  __atomic_store_n(&previous_hook, cell, __ATOMIC_RELEASE);
  return 1;
}

// Sys_Dynamic_Device_Exit. The hook goes out first; removal waits until no call is inside it, so
// nothing touches what is freed after.
std::uint32_t teardown() {
  if (!loaded) return 1;
  IFSMgr_RemoveFileSystemApiHook(fs_hook);
  free_name_table();
  free_log_pages();
  free_filters();
  clear_allowed_folders();
  destroy_locks();
  __atomic_store_n(&previous_hook, nullptr, __ATOMIC_RELEASE);
  loaded = false;
  return 1;
}

namespace {

std::uint32_t control_proc(std::uint32_t message, VMHANDLE, DIOCParams* dioc) {
  switch (message) {
    case Sys_Dynamic_Device_Init: return initialise();
    case Sys_Dynamic_Device_Exit: return teardown();
    case W32_DEVICEIOCONTROL: return control(dioc);
    default: return 1;
  }
}

void api_nothing() {}

void* service_table[1] = {nullptr};  // the driver offers no services to other drivers

}  // namespace

}  // namespace acsentry

extern "C" {

// The one symbol the module exports: the device descriptor block.
VXD_EXPORT DDB _The_DDB = {
    nullptr,  // next: filled by the system
    DDB_SDK_VERSION,
    UNDEFINED_DEVICE_ID,
    1,  // major version
    0,  // minor version
    0,  // flags
    {'A', 'C', 'S', 'N', 'T', 'R', 'Y', ' '},
    UNDEFINED_INIT_ORDER,
    acsentry::control_proc,
    acsentry::api_nothing,
    acsentry::api_nothing,
    0,
    0,
    nullptr,
    acsentry::service_table,
    0,
    nullptr,
    {DDB_MARK_0, DDB_MARK_1, DDB_MARK_2, DDB_MARK_3},
};

}  // extern "C"
