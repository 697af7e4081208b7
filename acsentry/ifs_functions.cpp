// The table of what each IFS function is to the driver (see ifs_functions.h).
#include "acsentry/ifs_functions.h"

namespace acsentry {

namespace {

using enum path_source;
using enum record_switch;

// One more than the highest function number of platform/vxd/ifs.h.
constexpr int kFunctionSlots = IFSFN_DASDIO + 1;

// A function the driver only passes on: no path text, no decision, no record, no upkeep.
constexpr ifs_function passed(int fn, const char* name) {
  return {fn, name, none, nullptr, nullptr, nullptr, nullptr, always, nullptr};
}

}  // namespace

// clang-format off
constexpr ifs_function kIfsFunctions[] = {
    {IFSFN_READ, "READ", handle, pass_if_allowed,
     "Read", nullptr, details_position_and_length, reads, nullptr},
    {IFSFN_WRITE, "WRITE", handle, pass_if_allowed,
     "Write", nullptr, details_position_and_length, writes, nullptr},
    {IFSFN_FINDNEXT, "FINDNEXT", handle, pass_at_root_or_if_allowed,
     "FindNext", nullptr, details_found_name, always, nullptr},
    passed(IFSFN_FCNNEXT, "FCNNEXT"),
    {IFSFN_SEEK, "SEEK", handle, rewind_unless_allowed,
     "Seek", nullptr, details_seek, always, nullptr},
    {IFSFN_CLOSE, "CLOSE", handle, nullptr,
     "Close", nullptr, details_close_kind, always, forget_on_final_close},
    {IFSFN_COMMIT, "COMMIT", handle, pass_if_allowed,
     "Commit", nullptr, details_commit, always, nullptr},
    {IFSFN_FILELOCKS, "FILELOCKS", handle, pass_if_allowed,
     "Lock", "Unlock", details_lock_range, always, nullptr},
    {IFSFN_FILETIMES, "FILETIMES", handle, pass_if_allowed,
     "Attributes FILETIMES", nullptr, details_filetimes_kind, always, nullptr},
    passed(IFSFN_PIPEREQUEST, "PIPEREQUEST"),
    passed(IFSFN_HANDLEINFO, "HANDLEINFO"),
    passed(IFSFN_ENUMHANDLE, "ENUMHANDLE"),
    {IFSFN_FINDCLOSE, "FINDCLOSE", handle, nullptr,
     "FindClose", nullptr, nullptr, always, forget_handle},
    passed(IFSFN_FCNCLOSE, "FCNCLOSE"),
    passed(IFSFN_CONNECT, "CONNECT"),
    {IFSFN_DELETE, "DELETE", named, pass_if_allowed,
     "Delete", nullptr, nullptr, always, nullptr},
    {IFSFN_DIR, "DIR", named, pass_if_allowed,
     "Directory", nullptr, details_dir_kind, always, nullptr},
    {IFSFN_FILEATTRIB, "FILEATTRIB", named, pass_drive_itself_or_if_allowed,
     "Attributes FILEATTRIB", nullptr, details_fileattrib_kind, always, nullptr},
    {IFSFN_FLUSH, "FLUSH", none, nullptr,
     "FlushVolume", nullptr, nullptr, always, nullptr},
    {IFSFN_GETDISKINFO, "GETDISKINFO", drive_text, nullptr,
     "GetDiskInfo", nullptr, details_free_space, always, nullptr},
    {IFSFN_OPEN, "OPEN", named, pass_if_allowed,
     "Open", nullptr, details_open_words, always, remember_opened_handle},
    // The source only: the target path is not looked at.
    {IFSFN_RENAME, "RENAME", named, pass_if_allowed,
     "Rename", nullptr, details_rename_target, always, nullptr},
    {IFSFN_SEARCH, "SEARCH", first_search, pass_at_root_or_if_allowed,
     "Search", nullptr, details_search_name, always, nullptr},
    passed(IFSFN_QUERY, "QUERY"),
    passed(IFSFN_DISCONNECT, "DISCONNECT"),
    passed(IFSFN_UNCPIPEREQ, "UNCPIPEREQ"),
    {IFSFN_IOCTL16DRIVE, "IOCTL16DRIVE", drive_text, nullptr,
     "Ioctl", nullptr, details_ioctl_subfunction, always, nullptr},
    passed(IFSFN_GETDISKPARMS, "GETDISKPARMS"),
    {IFSFN_FINDOPEN, "FINDOPEN", named, hide_unless_allowed,
     "FindOpen", nullptr, details_found_name, always, remember_opened_handle},
    passed(IFSFN_DASDIO, "DASDIO"),
};
// clang-format on

constexpr std::uint32_t kIfsFunctionCount = sizeof kIfsFunctions / sizeof kIfsFunctions[0];

namespace {

constexpr bool rows_in_order() {
  for (std::uint32_t i = 1; i < kIfsFunctionCount; ++i) {
    if (kIfsFunctions[i].fn <= kIfsFunctions[i - 1].fn) return false;
  }
  return kIfsFunctions[0].fn >= 0 && kIfsFunctions[kIfsFunctionCount - 1].fn < kFunctionSlots;
}
static_assert(rows_in_order(), "one row per function number, in order, within the slots");

// The row of each function number, by number: its place in kIfsFunctions, or kNoRow.
constexpr std::uint8_t kNoRow = 0xFF;
struct row_index {
  std::uint8_t row[kFunctionSlots];
};

constexpr row_index make_index() {
  row_index index{};
  for (std::uint8_t& r : index.row) r = kNoRow;
  for (std::uint32_t i = 0; i < kIfsFunctionCount; ++i)
    index.row[kIfsFunctions[i].fn] = static_cast<std::uint8_t>(i);
  return index;
}
constexpr row_index kIndex = make_index();

constexpr ifs_function kUnknown = passed(-1, "");

}  // namespace

const ifs_function& ifs_function_of(int fn) {
  if (fn < 0 || fn >= kFunctionSlots) return kUnknown;
  const std::uint8_t row = kIndex.row[fn];
  return row == kNoRow ? kUnknown : kIfsFunctions[row];
}

}  // namespace acsentry
