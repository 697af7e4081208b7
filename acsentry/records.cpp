// The activity record of a passed call, and the details each function's record carries.
//
// A record is made after the call, for the functions whose row in the table of IFS functions has a
// verb, when the logging switches and the filters let it through (the program filter always, the
// path filter for a path of the drive's names). Its text is the program's name, the verb, the path
// text, the details and the call's result by name, tab-separated. "Saved" values are the request as
// the caller passed it, "live" values the request after the call.
#include <cstring>

#include "acsentry/bounded_text.h"
#include "acsentry/driver.h"
#include "acsentry/ifs_functions.h"

namespace acsentry {

namespace {

// An unknown kind gives an empty text, not a null pointer, so the record keeps its blank field.
const char* filetimes_kind(std::uint8_t kind) {
  switch (kind) {
    case GET_MODIFY_DATETIME: return "Get Modify";
    case SET_MODIFY_DATETIME: return "Set Modify";
    case GET_LAST_ACCESS_DATETIME: return "Get Access";
    case SET_LAST_ACCESS_DATETIME: return "Set Access";
    case GET_CREATION_DATETIME: return "Get Creation";
    case SET_CREATION_DATETIME: return "Set Creation";
    default: return "";
  }
}

const char* fileattrib_kind(std::uint8_t kind) {
  switch (kind) {
    case GET_ATTRIBUTES: return "GetAttributes";
    case SET_ATTRIBUTES: return "SetAttributes";
    case GET_ATTRIB_COMP_FILESIZE: return "GET_ATTRIB_COMP_FILESIZE";
    case SET_ATTRIB_MODIFY_DATETIME: return "SET_ATTRIB_MODIFY_DATETIME";
    case SET_ATTRIB_LAST_ACCESS_DATETIME: return "SET_ATTRIB_LAST_ACCESS_DATETIME";
    case GET_ATTRIB_LAST_ACCESS_DATETIME: return "GET_ATTRIB_LAST_ACCESS_DATETIME";
    case SET_ATTRIB_CREATION_DATETIME: return "SET_ATTRIB_CREATION_DATETIME";
    case GET_ATTRIB_CREATION_DATETIME: return "GET_ATTRIB_CREATION_DATETIME";
    default: return "";
  }
}

// Unlike the two lookups above, this one has a word for the rest: any kind but the three named
// ones is recorded as QUERY.
const char* dir_kind(std::uint8_t kind) {
  switch (kind) {
    case CREATE_DIR: return "CREATE";
    case DELETE_DIR: return "DELETE";
    case CHECK_DIR: return "CHECK";
    default: return "QUERY";
  }
}

// The open words: action, access and sharing, each ending in one blank.
void open_words(char* details, const ioreq& saved) {
  // copy_text answers the length without the zero byte, so each word overwrites the zero of the
  // one before, and at stays below kDetailsRoom, which keeps the remaining room at 1 or more. If
  // nothing matches, nothing is written: details must already hold an empty text.
  std::uint32_t at = 0;
  auto add = [&](const char* word) { at += copy_text(details + at, kDetailsRoom - at, word); };
  // The action bits are tested one by one, so several words can appear. An open of an existing
  // file for reading and writing that denies other writers gives "OPENEXISTING READWRITE DENYWRITE
  // ".
  if (saved.ir_options & ACTION_CREATENEW) add("CREATENEW ");
  if (saved.ir_options & ACTION_OPENEXISTING) add("OPENEXISTING ");
  if (saved.ir_options & ACTION_REPLACEEXISTING) add("REPLACEEXISTING ");
  // Access, like sharing below, is one value inside a masked field, so it adds at most one word; a
  // value not listed adds none.
  switch (saved.ir_flags & ACCESS_MODE_MASK) {
    case ACCESS_READONLY: add("READONLY "); break;
    case ACCESS_WRITEONLY: add("WRITEONLY "); break;
    case ACCESS_READWRITE: add("READWRITE "); break;
    case ACCESS_EXECUTE: add("EXECUTE "); break;
    default: break;
  }
  switch (saved.ir_flags & SHARE_MODE_MASK) {
    case SHARE_COMPATIBILITY: add("COMPATIBILITY "); break;
    case SHARE_DENYREADWRITE: add("DENYREADWRITE "); break;
    case SHARE_DENYWRITE: add("DENYWRITE "); break;
    case SHARE_DENYREAD: add("DENYREAD "); break;
    case SHARE_DENYNONE: add("DENYNONE "); break;
    default: break;
  }
}

// The found name of a find call, from the find data the call filled in, cut to the details' room.
void found_name(char* details, const void* data) {
  details[0] = '\0';
  if (data == nullptr) return;
  const auto* find = static_cast<const vxd_find_data*>(data);
  std::uint32_t chars = 0;
  while (chars < acs::kPathTextRoom && find->file_name[chars] != 0) ++chars;
  const std::uint32_t n = UniToBCS(reinterpret_cast<unsigned char*>(details), find->file_name, chars * 2,
                                   kDetailsRoom - 1, BCS_WANSI);
  details[n < kDetailsRoom ? n : kDetailsRoom - 1] = '\0';
}

// The 13-byte name field of a search record, up to its first zero byte, blanks left out.
void search_name(char* details, const ioreq& saved) {
  // The pointer comes from the saved request, but the entry behind it is read after the call, so
  // it shows what the call left there. The writes are not checked against the room: the label
  // prefix (13), the name (13) and the zero need 27 bytes, which kDetailsRoom must cover.
  std::uint32_t at = 0;
  if (saved.ir_attr & FILE_ATTRIBUTE_LABEL) at = copy_text(details, kDetailsRoom, "VolumeLabel: ");
  details[at] = '\0';
  if (saved.ir_data == nullptr) return;
  const char* field = static_cast<const vxd_search_entry*>(saved.ir_data)->name;
  // The size test ends the loop for a name that fills its field without a zero. Blanks inside the
  // name go too: "MY DISK" becomes "MYDISK".
  for (std::uint32_t i = 0; i < sizeof(vxd_search_entry::name) && field[i] != '\0'; ++i) {
    if (field[i] != ' ') details[at++] = field[i];
  }
  details[at] = '\0';
}

}  // namespace

void details_position_and_length(char* details, const call_context& call) {
  format_text(details, kDetailsRoom, "Offset: %lld Length: %u", static_cast<long long>(call.saved->ir_pos),
              call.saved->ir_length);
}

void details_found_name(char* details, const call_context& call) {
  if (call.result == 0) found_name(details, call.pir->ir_data);
}

void details_seek(char* details, const call_context& call) {
  format_text(details, kDetailsRoom, "%s Offset: %lld",
              call.pir->ir_flags == FILE_BEGIN ? "Beginning" : "End",
              static_cast<long long>(call.saved->ir_pos));
}

void details_close_kind(char* details, const call_context& call) {
  switch (call.saved->ir_flags) {
    case CLOSE_HANDLE: copy_text(details, kDetailsRoom, "CLOSE_HANDLE"); break;
    case CLOSE_FOR_PROCESS: copy_text(details, kDetailsRoom, "CLOSE_FOR_PROCESS"); break;
    case CLOSE_FINAL: copy_text(details, kDetailsRoom, "CLOSE_FINAL"); break;
    default: format_text(details, kDetailsRoom, "0x%02X", static_cast<unsigned>(call.saved->ir_flags)); break;
  }
}

void details_commit(char* details, const call_context& call) {
  copy_text(details, kDetailsRoom, call.pir->ir_options == FILE_COMMIT_ASYNC ? "ASYNC" : "NOACCESSUPDATE");
}

void details_lock_range(char* details, const call_context& call) {
  format_text(details, kDetailsRoom, "Offset: %lld Length:%llu", static_cast<long long>(call.saved->ir_pos),
              static_cast<unsigned long long>(call.saved->ir_aux2));
}

void details_filetimes_kind(char* details, const call_context& call) {
  copy_text(details, kDetailsRoom, filetimes_kind(call.pir->ir_flags));
}

void details_dir_kind(char* details, const call_context& call) {
  copy_text(details, kDetailsRoom, dir_kind(call.pir->ir_flags));
}

void details_fileattrib_kind(char* details, const call_context& call) {
  copy_text(details, kDetailsRoom, fileattrib_kind(call.saved->ir_flags));
}

void details_free_space(char* details, const call_context& call) {
  if (call.result != 0) return;
  // Both factors are 32-bit; their product is kept whole, as drives today hold far more than a
  // signed 32-bit count of bytes.
  const std::uint64_t free_bytes =
      static_cast<std::uint64_t>(call.pir->ir_length) * static_cast<std::uint32_t>(call.pir->ir_aux2);
  format_text(details, kDetailsRoom, "Free Space: %llu bytes", static_cast<unsigned long long>(free_bytes));
}

void details_open_words(char* details, const call_context& call) { open_words(details, *call.saved); }

// The target's path text, cut to the details' room (the record text, cut at 263 characters, ends
// before that room would).
void details_rename_target(char* details, const call_context& call) {
  char target[kPathRoom];
  drive_path(target, call.drive, call.pir->ir_ppath2);
  copy_text(details, kDetailsRoom, target);
}

void details_search_name(char* details, const call_context& call) {
  if (call.result == 0) search_name(details, *call.saved);
}

void details_ioctl_subfunction(char* details, const call_context& call) {
  format_text(details, kDetailsRoom, "Subfunction: %02Xh", static_cast<unsigned>(call.pir->ir_flags));
}

namespace {

// The path text of a record: the one the decision built, or the text the function's record shows
// instead; own has kPathRoom bytes for a text built here.
const char* record_path(const call_context& call, char* own) {
  own[0] = '\0';
  switch (call.function->path) {
    case path_source::handle:
    case path_source::named: break;
    case path_source::first_search:
      if (call.pir->ir_flags != SEARCH_FIRST) return "SearchNext";
      if (call.path == nullptr) drive_path(own, call.drive, call.saved->ir_ppath);
      break;
    case path_source::drive_text:
      own[0] = static_cast<char>(0x40 + call.drive);
      own[1] = ':';
      own[2] = '\0';
      return own;
    case path_source::none: return own;
  }
  return call.path != nullptr ? call.path : own;
}

}  // namespace

void record_call(const call_context& call) {
  const ifs_function& function = *call.function;
  if (function.verb == nullptr) return;  // no record for this function
  if (function.needs == record_switch::reads && log_reads.load(std::memory_order_relaxed) == 0) return;
  if (function.needs == record_switch::writes && log_writes.load(std::memory_order_relaxed) == 0) return;
  char own_path[kPathRoom];
  const char* path = record_path(call, own_path);
  const bool path_filtered = function.path != path_source::none && function.path != path_source::drive_text;
  if (!record_wanted(call.name, path_filtered ? path : nullptr)) return;

  // In timing mode, the real-time ticks the call took (modulo 2^32); otherwise the DOS date and time
  // at its entry.
  const std::uint32_t time =
      call.timing ? static_cast<std::uint32_t>(VTD_Get_Real_Time()) - call.start_ticks : call.dos_time;
  char result_room[16];
  const char* result = error_name(static_cast<std::uint32_t>(call.result), result_room);
  const std::uint32_t sequence = next_sequence.fetch_add(1, std::memory_order_relaxed);

  char details[kDetailsRoom];
  details[0] = '\0';
  if (function.details != nullptr) function.details(details, call);
  const char* verb =
      function.verb_if_kind != nullptr && call.saved->ir_flags != 0 ? function.verb_if_kind : function.verb;
  add_activity_record(sequence, time, "%s\t%s\t%s\t%s\t%s", call.name, verb, path, details, result);
}

}  // namespace acsentry
