// Change notification as acsdesk asks for it: a watcher on one folder (its subfolders are not
// watched) that reports every change of one kind to a file or folder inside it.
//
// Built on inotify: a last-write watcher reports IN_MODIFY (a write, an append, a truncation, a
// new file written to), an attribute watcher IN_ATTRIB (DOS attributes, permission bits, times
// set by touch). Through a drive's mount point the kernel raises them for the calls made through
// the mount, by any program; changes made behind the mount, in the folder the drive is served
// from, are not seen.
//
// Events about the watched folder itself carry no name and are not reports: a change of the
// folder's own attributes (its hidden bit cleared when a session starts) is not a change inside
// it.
//
// Each watcher waits on a thread of its own. Reports are handed out on that thread, one at a time
// and in the order the system raised them; the report function must only pass them on to the
// thread that handles them (acsdesk queues them to its user-interface thread) and must not call
// back into the watcher. Each report carries the number of the root it belongs to (see
// set_root), so that a report still on its way when the root changes can be told from the new
// root's. The destructor wakes the thread and joins it; no report is handed out after it returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/win32/device.h"

namespace win32 {

// What a watcher reports (one of them per watcher).
constexpr DWORD FILE_NOTIFY_CHANGE_ATTRIBUTES = 0x00000004;
constexpr DWORD FILE_NOTIFY_CHANGE_LAST_WRITE = 0x00000010;

class ChangeNotifier {
 public:
  // Called on the watcher's thread with the number of the root the change belongs to.
  using Report = std::function<void(std::uint64_t root_number)>;

  // Starts watching `root` (see set_root) for the changes of `filter`, one of the two above; any
  // other filter watches nothing.
  ChangeNotifier(const std::string& root, DWORD filter, Report report);
  ~ChangeNotifier();
  ChangeNotifier(const ChangeNotifier&) = delete;
  ChangeNotifier& operator=(const ChangeNotifier&) = delete;

  // Points the watcher at another folder, spelled as native_path takes it ("A:\IVANOV" reaches
  // the drive's mount point). When it returns, every report that follows is one of the new
  // folder; what the old folder raised and has not been handed out yet is dropped. A root that
  // cannot be watched (missing, not a folder, not mapped, refused) reports nothing until the next
  // set_root; false then, with the last error set. Every call gives the root a new number.
  bool set_root(const std::string& root);

  // The number of the current root: a report carrying another number belongs to a root the
  // watcher has been pointed away from. Readable from any thread.
  std::uint64_t root_number() const { return root_number_.load(); }

  // The root as last given, and whether it is being watched.
  const std::string& root() const { return root_; }
  bool watching() const;

 private:
  struct State;
  std::string root_;
  std::atomic<std::uint64_t> root_number_{0};
  std::unique_ptr<State> state_;
};

}  // namespace win32
