// The activity record of a passed call: which calls are recorded, and the text of each.
//
// A record is made after the call, when the filters let it through: P is the program filter, F the
// path filter. The text's last field is always the call's result by name. "Saved" values are the
// request as the caller passed it, "live" values the request after the call.
#include <cstring>

#include "acsentry/driver.h"
#include "acsentry/text.h"

namespace acsentry {

namespace {

// The known kinds come back as literals; any other kind is written into room, which needs 8 bytes
// and must outlive the returned pointer. For example, kind 0x7F with no name would give "0x7F".
const char* close_kind(std::uint8_t kind, char* room) {
  switch (kind) {
    case CLOSE_HANDLE: return "CLOSE_HANDLE";
    case CLOSE_FOR_PROCESS: return "CLOSE_FOR_PROCESS";
    case CLOSE_FINAL: return "CLOSE_FINAL";
    default: format_text(room, 8, "0x%02X", static_cast<unsigned>(kind)); return room;
  }
}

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
  // The scan counts 16-bit units and stops at 260 even when the name has no zero.
  std::uint32_t chars = 0;
  while (chars < 260 && find->file_name[chars] != 0) ++chars;
  // The source length is passed in bytes, hence twice the units: F.TXT is 5 units, 10 bytes. One
  // byte of the room is held back for the zero.
  const std::uint32_t n = UniToBCS(reinterpret_cast<unsigned char*>(details), find->file_name, chars * 2,
                                   kDetailsRoom - 1, BCS_WANSI);
  // The index is clamped so that the zero lands inside details whatever count the conversion
  // answers.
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

// Works in two passes over the function number. The first switch settles the path and whether it
// is filtered, and drops functions that have no record; then come the read and write switches and
// the filters. Only a call that passes them all takes a sequence number and reaches the second
// switch, which builds the text.
void record_call(const call_context& call) {
  const ioreq& saved = *call.saved;
  const ioreq& live = *call.pir;
  // Fields that the call fills in, such as find data and free space, are read only when this is
  // true.
  const bool ok = call.result == 0;
  const char* name = call.name;
  char details[kDetailsRoom];
  char kind_room[8];
  details[0] = '\0';
  char own_path[kPathRoom];  // for the functions whose record needs a text the decision did not build
  own_path[0] = '\0';
  // path is never null: without a decided path it points at own_path, which is empty until a case
  // below fills it.
  const char* path = call.path != nullptr ? call.path : own_path;

  bool path_filter = true;
  switch (call.fn) {
    case IFSFN_READ:
    case IFSFN_WRITE:
    case IFSFN_FINDNEXT:
    case IFSFN_SEEK:
    case IFSFN_CLOSE:
    case IFSFN_COMMIT:
    case IFSFN_FILELOCKS:
    case IFSFN_FILETIMES:
    case IFSFN_FINDCLOSE:
    case IFSFN_DELETE:
    case IFSFN_DIR:
    case IFSFN_FILEATTRIB:
    case IFSFN_OPEN:
    case IFSFN_RENAME:
    case IFSFN_FINDOPEN: break;
    case IFSFN_SEARCH:
      // A continued search is recorded under this fixed word, and the path filter is matched
      // against the word too.
      if (live.ir_flags != SEARCH_FIRST) {
        path = "SearchNext";
      } else if (call.path == nullptr) {
        // path already points at own_path here, so filling the buffer is enough.
        drive_path(own_path, call.drive, saved.ir_ppath);
      }
      break;
    case IFSFN_GETDISKINFO:
    case IFSFN_IOCTL16DRIVE:
      // Drive 1 gives 0x41, so the path reads "A:"; drive 3 gives "C:". This replaces any path the
      // decision built.
      own_path[0] = static_cast<char>(0x40 + call.drive);
      own_path[1] = ':';
      own_path[2] = '\0';
      path = own_path;
      path_filter = false;
      break;
    case IFSFN_FLUSH: path_filter = false; break;
    default: return;  // no record for this function
  }
  // Both switches are tested before the filters and before a number is taken. Relaxed order is
  // enough, as nothing else read here depends on the switch.
  if (call.fn == IFSFN_READ && log_reads.load(std::memory_order_relaxed) == 0) return;
  if (call.fn == IFSFN_WRITE && log_writes.load(std::memory_order_relaxed) == 0) return;
  if (!record_wanted(name, path_filter ? path : nullptr)) return;

  // In timing mode, the real-time ticks the call took (modulo 2^32); otherwise the DOS date and time
  // at its entry.
  const std::uint32_t time =
      call.timing ? static_cast<std::uint32_t>(VTD_Get_Real_Time()) - call.start_ticks : call.dos_time;
  char result_room[16];
  const char* result = error_name(static_cast<std::uint32_t>(call.result), result_room);
  // Taken after the filters, so a call dropped above uses up no number. The atomic add gives
  // concurrent calls different numbers, but their records may be appended in another order than
  // they are numbered.
  const std::uint32_t sequence = next_sequence.fetch_add(1, std::memory_order_relaxed);

  // Each text has five fields parted by four tabs: program, operation, path, details, result. An
  // unused field stays empty but keeps its tab, and a new case must do the same.
  switch (call.fn) {
    case IFSFN_READ:
    case IFSFN_WRITE:
      // The length is the one asked for, not the count of bytes moved.
      format_text(details, sizeof details, "Offset: %lld Length: %u", static_cast<long long>(saved.ir_pos),
                  saved.ir_length);
      add_activity_record(sequence, time, "%s\t%s\t%s\t%s\t%s", name,
                          call.fn == IFSFN_READ ? "Read" : "Write", path, details, result);
      break;
    case IFSFN_FINDNEXT:
      if (ok) found_name(details, live.ir_data);
      add_activity_record(sequence, time, "%s\tFindNext\t%s\t%s\t%s", name, path, details, result);
      break;
    case IFSFN_SEEK:
      // Any flag other than FILE_BEGIN is shown as End.
      format_text(details, sizeof details, "%s Offset: %lld",
                  live.ir_flags == FILE_BEGIN ? "Beginning" : "End", static_cast<long long>(saved.ir_pos));
      add_activity_record(sequence, time, "%s\tSeek\t%s\t%s\t%s", name, path, details, result);
      break;
    case IFSFN_CLOSE:
      // kind_room belongs to this function, so a text built in it is still valid while the record
      // is formatted.
      add_activity_record(sequence, time, "%s\tClose\t%s\t%s\t%s", name, path,
                          close_kind(saved.ir_flags, kind_room), result);
      break;
    case IFSFN_COMMIT:
      // Any option other than FILE_COMMIT_ASYNC, zero included, is shown as NOACCESSUPDATE.
      format_text(details, sizeof details, "%s",
                  live.ir_options == FILE_COMMIT_ASYNC ? "ASYNC" : "NOACCESSUPDATE");
      add_activity_record(sequence, time, "%s\tCommit\t%s\t%s\t%s", name, path, details, result);
      break;
    case IFSFN_FILELOCKS:
      format_text(details, sizeof details, "Offset: %lld Length:%llu", static_cast<long long>(saved.ir_pos),
                  static_cast<unsigned long long>(saved.ir_aux2));
      add_activity_record(sequence, time, "%s\t%s\t%s\t%s\t%s", name,
                          saved.ir_flags == LOCK_REGION ? "Lock" : "Unlock", path, details, result);
      break;
    case IFSFN_FILETIMES:
      add_activity_record(sequence, time, "%s\tAttributes FILETIMES\t%s\t%s\t%s", name, path,
                          filetimes_kind(live.ir_flags), result);
      break;
    case IFSFN_FINDCLOSE:
      add_activity_record(sequence, time, "%s\tFindClose\t%s\t\t%s", name, path, result);
      break;
    case IFSFN_DELETE: add_activity_record(sequence, time, "%s\tDelete\t%s\t\t%s", name, path, result); break;
    case IFSFN_DIR:
      add_activity_record(sequence, time, "%s\tDirectory\t%s\t%s\t%s", name, path, dir_kind(live.ir_flags),
                          result);
      break;
    case IFSFN_FILEATTRIB:
      add_activity_record(sequence, time, "%s\tAttributes FILEATTRIB\t%s\t%s\t%s", name, path,
                          fileattrib_kind(saved.ir_flags), result);
      break;
    case IFSFN_FLUSH: add_activity_record(sequence, time, "%s\tFlushVolume\t\t\t%s", name, result); break;
    case IFSFN_GETDISKINFO:
      if (ok) {
        // Both factors are 32-bit; their product is kept whole, as drives today hold far more than
        // a signed 32-bit count of bytes.
        const std::uint64_t free_bytes =
            static_cast<std::uint64_t>(live.ir_length) * static_cast<std::uint32_t>(live.ir_aux2);
        // An ir_length of 1,000,000 and an ir_aux2 of 32,768 print as "Free Space: 32768000000
        // bytes". After a failed call the field stays empty.
        format_text(details, sizeof details, "Free Space: %llu bytes",
                    static_cast<unsigned long long>(free_bytes));
      }
      add_activity_record(sequence, time, "%s\tGetDiskInfo\t%s\t%s\t%s", name, path, details, result);
      break;
    case IFSFN_OPEN:
      // Relies on details having been emptied at the top.
      open_words(details, saved);
      add_activity_record(sequence, time, "%s\tOpen\t%s\t%s\t%s", name, path, details, result);
      break;
    case IFSFN_RENAME: {
      char target[kPathRoom];
      // The new name takes the place of the details. It is built only now, so the path filter has
      // seen path alone, never the target.
      drive_path(target, call.drive, live.ir_ppath2);
      add_activity_record(sequence, time, "%s\tRename\t%s\t%s\t%s", name, path, target, result);
      break;
    }
    case IFSFN_SEARCH:
      if (ok) search_name(details, saved);
      add_activity_record(sequence, time, "%s\tSearch\t%s\t%s\t%s", name, path, details, result);
      break;
    case IFSFN_IOCTL16DRIVE:
      // Two hexadecimal digits and an h: 0x0D is shown as "0Dh".
      format_text(details, sizeof details, "Subfunction: %02Xh", static_cast<unsigned>(live.ir_flags));
      add_activity_record(sequence, time, "%s\tIoctl\t%s\t%s\t%s", name, path, details, result);
      break;
    case IFSFN_FINDOPEN:
      if (ok) found_name(details, live.ir_data);
      add_activity_record(sequence, time, "%s\tFindOpen\t%s\t%s\t%s", name, path, details, result);
      break;
    // Not reached while both switches list the same functions. One added only to the first would
    // use up a sequence number and leave no record.
    default: break;
  }
}

}  // namespace acsentry
