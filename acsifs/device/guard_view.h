// What the host knows of the guard driver's protection state, so that it can decide what the
// driver never sees: resolving a name (a lookup) is no file-system call, yet its answer tells a
// program whether the name exists, its kind and a file's size.
//
// The state is followed from the control codes the driver accepted (answered 0 to), with the
// driver's own rules: a load starts open, guarding drive E:, with no folders and no program;
// GUARD_OPEN_ALL opens, GUARD_LOCK_ALL locks, GUARD_ALLOW_PATH enters list mode and adds its folder
// (upper-cased a to z, at most 30), GUARD_CLEAR_PATHS empties the list, GUARD_SET_DRIVE and
// GUARD_SET_PROGRAM set the drive and the program. With no driver loaded nothing is guarded.
//
// A lookup of an entry is decided by the entry's path text as the driver spells a path
// (A:\DIR\NAME: the drive letter, upper-cased a to z, Windows-1251). It passes when the driver
// would let the calls on that path through, and also when the entry is a folder on the way to a
// granted folder (USERS on the way to USERS\IVANOV), since a program reaches a granted folder only
// through its ancestors. Any other lookup passes only for the guard's own program, which the
// caller checks with is_own_program (the driver exempts that program only while its process holds
// a handle of the driver, and so must the caller).
//
// One view for the process: the host serves one driver. Reading it takes no lock (a reader counts
// itself in on a striped gate); a change waits until no reader still looks at the state it
// replaces.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/reader_gate.h"

namespace acs::ifs {

enum class LookupVerdict {
  pass,              // any caller may resolve the name
  own_program_only,  // only the guard's own program may
};

class GuardView {
 public:
  GuardView();
  ~GuardView();
  GuardView(const GuardView&) = delete;
  GuardView& operator=(const GuardView&) = delete;

  // A driver was loaded: its initial state.
  void loaded();
  // The driver was unloaded: nothing is guarded.
  void unloaded();
  // The driver accepted the control code with this input.
  void accepted(std::uint32_t code, const void* input, std::size_t input_size);

  // The decision for a lookup of the entry with this path text.
  LookupVerdict lookup(std::string_view path_text) const;
  // Is a program of this module name (as the host names a caller, at most 8 characters shown to
  // the driver) the one the guard exempts? The caller checks that its process holds a handle.
  bool is_own_program(std::string_view module_name) const;

  // Whether the view guards anything now (a driver loaded, not open), for tests and status.
  bool guarding() const { return guarded_drive_.load(std::memory_order_acquire) != 0; }

 private:
  enum class Mode { open, locked, list };
  struct State {
    bool loaded = false;
    Mode mode = Mode::open;
    char drive = 'E';
    std::vector<std::string> folders;  // upper-cased a to z, as the driver keeps them
    std::string program;               // upper-cased a to z
  };
  // Publishes the state and frees the one it replaces once no reader looks at it (with mu_).
  void publish(State next);

  std::mutex mu_;  // writers
  State current_;  // the writers' copy (with mu_)
  std::atomic<const State*> state_;
  // The drive letter whose lookups need a decision now, 0 when none do (no driver, or open).
  std::atomic<char> guarded_drive_{0};
  mutable reader_gate readers_;
};

// The process's view, fed by the device host and read by the FUSE front end.
GuardView& guard_view();

}  // namespace acs::ifs
