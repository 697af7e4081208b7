// What each IFS function is to the driver, in one table: where its path text comes from, how the
// access decision treats it, the verb and details of its activity record, and the name upkeep after
// it. The hook and the record read the row of a call's function and nothing else about it.
//
// The table is fixed and has a row for every function number of platform/vxd/ifs.h; a function
// number it does not know (a gap, a negative one, one past the last) reads as a row that builds no
// path, passes unlooked at and makes no record.
#pragma once

#include <cstdint>

#include "acsentry/driver.h"

namespace acsentry {

// Where a call's path text comes from.
enum class path_source : std::uint8_t {
  none,          // none; a record shows an empty path and the path filter is not asked
  handle,        // handle_name of the request's system file number, built before the call
  named,         // drive_path of the request's parsed path, built before the call
  first_search,  // named for a search-first; a search-next has none, and its record says SearchNext
  drive_text,    // (the record only) the drive letter and ":"; the path filter is not asked
};

// The logging switch a record needs beside the filters.
enum class record_switch : std::uint8_t { always, reads, writes };

// The access decision of a call whose caller is not the own program, on its path text: true lets
// the call go on (perhaps changed, so that it reveals less), false refuses it.
using decision_rule = bool (*)(const char* path, pioreq pir);
// Writes the details field of a record into details (kDetailsRoom bytes, empty on entry).
using details_writer = void (*)(char* details, const call_context& call);
// The handle-name table's upkeep after the call.
using name_upkeep = void (*)(const call_context& call);

struct ifs_function {
  int fn;
  const char* name;  // the function's name without IFSFN_, e.g. "READ"
  path_source path;
  decision_rule decide;      // 0: passes unlooked at
  const char* verb;          // the record's verb; 0: no record for this function
  const char* verb_if_kind;  // the verb when the saved sub-kind is not 0 (an unlock), or 0
  details_writer details;    // 0: the details stay empty
  record_switch needs;
  name_upkeep upkeep;  // 0: none
};

// The row of a function number; never 0.
const ifs_function& ifs_function_of(int fn);

// The rows, in function number order.
extern const ifs_function kIfsFunctions[];
extern const std::uint32_t kIfsFunctionCount;

// ---------------------------------------------------------------------------------------------
// The pieces the rows name.

// Access decisions (hook.cpp).
bool pass_if_allowed(const char* path, pioreq pir);
bool pass_at_root_or_if_allowed(const char* path, pioreq pir);
bool pass_drive_itself_or_if_allowed(const char* path, pioreq pir);
// Never refuses: a seek outside the allowed folders goes to offset 0 from the beginning.
bool rewind_unless_allowed(const char* path, pioreq pir);
// Never refuses: a find-open outside the allowed folders looks for no attributes, and one at the
// root never finds hidden entries.
bool hide_unless_allowed(const char* path, pioreq pir);

// Name upkeep (hook.cpp).
void remember_opened_handle(const call_context& call);  // only a handle that was had
void forget_on_final_close(const call_context& call);
void forget_handle(const call_context& call);

// Details (records.cpp).
void details_position_and_length(char* details, const call_context& call);
void details_found_name(char* details, const call_context& call);
void details_seek(char* details, const call_context& call);
void details_close_kind(char* details, const call_context& call);
void details_commit(char* details, const call_context& call);
void details_lock_range(char* details, const call_context& call);
void details_filetimes_kind(char* details, const call_context& call);
void details_dir_kind(char* details, const call_context& call);
void details_fileattrib_kind(char* details, const call_context& call);
void details_free_space(char* details, const call_context& call);
void details_open_words(char* details, const call_context& call);
void details_rename_target(char* details, const call_context& call);
void details_search_name(char* details, const call_context& call);
void details_ioctl_subfunction(char* details, const call_context& call);

}  // namespace acsentry
