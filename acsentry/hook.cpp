// The file-system hook and the access decision.
//
// Every file-system call passes through fs_hook before it reaches the file system. For calls on the
// protected drive it applies the protection state: it refuses some calls outright (error 1, and the
// file system never sees them), changes a few so that they reveal less, and passes the rest on. After
// the call it makes the activity record and keeps the handle-name table. The program named by
// GUARD_SET_PROGRAM is never refused, but only while its process holds a handle of this driver: any
// program can be named like it.
//
// Everything a call works with (its saved request, program name, path text, details) lives on its
// own stack, so any number of calls can run at once.
#include <cstring>

#include "acsentry/bounded_text.h"
#include "acsentry/driver.h"
#include "acsentry/ifs_functions.h"

namespace acsentry {

namespace {

// The cell of the previous hook. A call may enter the hook in the moment between its install and
// the store of the cell; it waits for the store, which follows at once.
ppIFSFileHookFunc cell_of_previous_hook() {
  ppIFSFileHookFunc cell = __atomic_load_n(&previous_hook, __ATOMIC_ACQUIRE);
  while (cell == nullptr) cell = __atomic_load_n(&previous_hook, __ATOMIC_ACQUIRE);
  return cell;
}

bool is_own_program(const char* name) {
  char upper[kNameRoom];
  copy_text(upper, sizeof upper, name);
  upcase_ascii(upper);
  const std::uint64_t key = pack_program_name(upper);
  if (key == kNoProgram || key != own_program_key.load(std::memory_order_acquire)) return false;
  return VXD_Current_Process_Holds_Handle() != 0;
}

// The path text a call's decision and record use, built before the call; false for a function
// that has none.
bool path_before_call(char* path, const ifs_function& function, int drive, int res_kind, int code_page,
                      pioreq pir) {
  switch (function.path) {
    case path_source::handle: handle_name(path, pir->ir_sfn, drive, res_kind, code_page, pir); return true;
    case path_source::first_search:
      if (pir->ir_flags != SEARCH_FIRST) return false;  // a search-next has no path text
      drive_path(path, drive, pir->ir_ppath);
      return true;
    case path_source::named: drive_path(path, drive, pir->ir_ppath); return true;
    case path_source::none:
    case path_source::drive_text: return false;
  }
  return false;
}

// The trace line "==>%d\n" with the function number, for the system debugger. Built by hand: it is
// made for every call.
void trace_call(int fn) {
  char trace[16] = {'=', '=', '>'};
  std::uint32_t at = 3;
  std::uint32_t value = static_cast<std::uint32_t>(fn);
  if (fn < 0) {
    trace[at++] = '-';
    value = 0u - value;
  }
  char digits[10];
  std::uint32_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) trace[at++] = digits[--n];
  trace[at++] = '\n';
  trace[at] = '\0';
  Out_Debug_String(trace);
}

}  // namespace

bool pass_if_allowed(const char* path, pioreq) { return access_allowed(path); }

bool pass_at_root_or_if_allowed(const char* path, pioreq) {
  return is_root_level(path) || access_allowed(path);
}

bool pass_drive_itself_or_if_allowed(const char* path, pioreq) {
  return is_drive_itself(path) || access_allowed(path);
}

bool rewind_unless_allowed(const char* path, pioreq pir) {
  if (!access_allowed(path)) {
    pir->ir_flags = FILE_BEGIN;
    pir->ir_pos = 0;
  }
  return true;
}

bool hide_unless_allowed(const char* path, pioreq pir) {
  const bool root = is_root_level(path);
  if (!root && !access_allowed(path)) pir->ir_attr = 0;
  if (root) pir->ir_attr &= ~static_cast<std::uint32_t>(FILE_ATTRIBUTE_HIDDEN);
  return true;
}

// A failed open leaves no handle behind, so only a handle that was had is remembered.
void remember_opened_handle(const call_context& call) {
  if (call.result == 0) remember_name(call.pir->ir_sfn, call.path);
}

void forget_on_final_close(const call_context& call) {
  if (call.saved->ir_flags == CLOSE_FINAL) forget_name(call.saved->ir_sfn);
}

void forget_handle(const call_context& call) { forget_name(call.pir->ir_sfn); }

void process_name(char* name) {
  PROCESSHANDLE process = VWIN32_GetCurrentProcessHandle();
  std::uint32_t selector = 0;
  std::memcpy(&selector, reinterpret_cast<const std::uint8_t*>(process) + 0x38, sizeof selector);
  const std::uintptr_t flat = _SelectorMapFlat(Get_Sys_VM_Handle(), selector | 7u, 0);
  if (flat == SELECTOR_MAP_FAILED) {
    copy_text(name, kNameRoom, "???");
    return;
  }
  const char* module = reinterpret_cast<const char*>(flat) + VXD_MODULE_NAME_OFFSET;
  const auto first = static_cast<std::uint8_t>(module[0]);
  if (first < 0x41 || first >= 0x7A) {
    copy_text(name, kNameRoom, "???");
    return;
  }
  copy_text(name, kNameRoom, module);
}

bool access_allowed(const char* path) {
  const auto drive = protected_drive.load(std::memory_order_relaxed);
  if (static_cast<std::uint8_t>(path[0]) != drive) return true;
  if (open_all.load(std::memory_order_relaxed) != 0) return true;
  if (lock_all.load(std::memory_order_relaxed) != 0) return false;
  // Nothing past the text's zero byte is looked at (with drive byte 0 the empty text is on the drive).
  if (path[0] == '\0' || path[1] != ':' || path[2] != '\\') return false;
  const char* rest = path + 3;
  const bool unlocked = enter_folders();
  if (!unlocked) take(filter_lock);
  bool allowed = false;
  for (std::uint32_t i = 0; i < allowed_count && !allowed; ++i) {
    const char* folder = allowed_folders[i];
    const std::size_t length = std::strlen(folder);
    if (std::strncmp(rest, folder, length) != 0) continue;
    // The folder itself or anything below it, never a sibling whose name merely begins the same
    // (USERS\IVANOV does not grant USERS\IVANOVA).
    const char next = rest[length];
    allowed = next == '\0' || next == '\\' || length == 0 || folder[length - 1] == '\\';
  }
  if (unlocked) {
    leave_folders();
  } else {
    give(filter_lock);
  }
  return allowed;
}

bool is_root_level(const char* path) {
  if (static_cast<std::uint8_t>(path[0]) != protected_drive.load(std::memory_order_relaxed)) return false;
  int slashes = 0;
  for (const char* c = path; *c != '\0'; ++c) {
    if (*c == '\\' && ++slashes > 1) return false;
  }
  return true;
}

bool is_drive_itself(const char* path) {
  if (static_cast<std::uint8_t>(path[0]) != protected_drive.load(std::memory_order_relaxed)) return false;
  if (path[0] == '\0' || path[1] == '\0') return true;
  if (path[1] != ':') return false;
  if (path[2] == '\0') return true;
  return path[2] == '\\' && path[3] == '\0';
}

void drive_path(char* path, int drive, const ParsedPath* ppath) {
  std::uint32_t at = 0;
  if (drive != IFS_NO_DRIVE) {
    path[at++] = static_cast<char>(0x40 + drive);
    path[at++] = ':';
  }
  path[at] = '\0';
  if (ppath == nullptr) return;
  UniToBCSPath(reinterpret_cast<unsigned char*>(path + at), pp_elements_c(ppath), kPathRoom - at, BCS_WANSI);
}

void handle_name(char* path, std::uint16_t key, int drive, int res_kind, int code_page, pioreq pir) {
  if (find_name(key, path)) return;
  format_text(path, kPathRoom, "0x%X", static_cast<unsigned>(key));
  const hndlfunc* table = ifsreq_of(pir)->ifs_hndl;
  if (table == nullptr || table->hf_misc == nullptr || table->hf_misc->hm_enumhandle == nullptr) return;
  void* buffer = IFSMgr_GetHeap(IFS_NAME_BUFFER_ROOM);
  if (buffer == nullptr) return;
  ifsreq local;
  std::memcpy(&local, ifsreq_of(pir), sizeof local);
  local.ifsir.ir_flags = ENUMH_GETFILENAME;
  local.ifsir.ir_ppath = static_cast<path_t>(buffer);
  const int answer = (*cell_of_previous_hook())(table->hf_misc->hm_enumhandle, IFSFN_ENUMHANDLE, drive,
                                                res_kind, code_page, &local.ifsir);
  if (answer == 0) {
    drive_path(path, drive, static_cast<const ParsedPath*>(buffer));
    remember_name(key, path);
  }
  IFSMgr_RetHeap(buffer);
}

int fs_hook(pIFSFunc fsd_fn, int fn, int drive, int res_kind, int code_page, pioreq pir) {
  ppIFSFileHookFunc cell = cell_of_previous_hook();

  ioreq saved;
  std::memcpy(&saved, pir, sizeof saved);
  char name[kNameRoom];
  process_name(name);
  call_context call{};
  // The record's time stamp, taken at every entry: logging may come on while the call is in the
  // file system, and its record then still needs the moment the call began. The timing mode at entry
  // decides which stamp the record carries.
  call.timing = timing_mode.load(std::memory_order_relaxed) != 0;
  if (call.timing) {
    call.start_ticks = static_cast<std::uint32_t>(VTD_Get_Real_Time());
  } else {
    call.dos_time = IFSMgr_Get_DOSTime();
  }

  const ifs_function& function = ifs_function_of(fn);
  char path[kPathRoom];
  path[0] = '\0';
  const bool have_path = path_before_call(path, function, drive, res_kind, code_page, pir);
  if (have_path && function.decide != nullptr && !is_own_program(name) && !function.decide(path, pir)) {
    pir->ir_error = ERROR_INVALID_FUNCTION;
    return ERROR_INVALID_FUNCTION;
  }

  const int result = (*cell)(fsd_fn, fn, drive, res_kind, code_page, pir);

  call.function = &function;
  call.fn = fn;
  call.drive = drive;
  call.res_kind = res_kind;
  call.code_page = code_page;
  call.pir = pir;
  call.saved = &saved;
  call.result = result;
  call.name = name;
  call.path = have_path ? path : nullptr;
  record_call(call);
  if (function.upkeep != nullptr) function.upkeep(call);

  trace_call(fn);
  return result;
}

}  // namespace acsentry
