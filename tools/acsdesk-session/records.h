// What the launchers of this machine note of each other, in a folder of root's alone: a record of
// each running launcher (its pid, its start time, its private folder and, with an accessibility
// bus, that bus's pid) by display, and a mark on a display that a launcher opened to the account.
// A launcher that was killed leaves its record; the next one on that display removes its private
// folder (a copy of the display's cookie may be in it) and, with the mark there, knows the grant
// for a stale one of the launchers' own, which the last of them closes. A grant without the mark
// was made by someone else and is left as found.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/posix/fd.h"

namespace acs::session {

inline constexpr const char* kRecordsFolder = "/run/acsdesk-session";
// The private folders of launchers: mkdtemp's form of this.
inline constexpr const char* kPrivatePattern = "/tmp/acsdesk-session.XXXXXX";

// A process's start time (field 22 of /proc/PID/stat), which tells it from a later one with its
// pid; empty when it does not run.
std::string start_time_of(pid_t pid);

// Whether a private folder's path is of the launchers' form (and so one a stale record may name
// for removal).
bool private_folder_form(const std::string& path);

class Records {
 public:
  // The folder (made when missing) and this launcher's names in it; false with the refusal in
  // *why when the folder is not root's with mode 0700.
  bool open(const std::string& folder, const std::string& key, pid_t me, std::string* why);

  // Holds the launchers' lock while it lives, unless this launcher holds it already (it is
  // never asked twice); a lock held for longer than the bound by another launcher (one stuck
  // on a display that does not answer) is gone on without, saying so.
  class Locked {
   public:
    explicit Locked(Records& r);
    ~Locked();
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    Records& r_;
    bool took_ = false;
  };

  // Removes the records of this display's launchers that were killed, and their private folders.
  void clear_stale() const;
  // Whether another launcher runs on this display.
  bool others_alive() const;
  // Writes this launcher's record; the bus's pid, when there is one.
  bool write_own(const std::string& private_folder, pid_t bus = 0) const;
  bool own_exists() const;
  void remove_own() const;
  bool marked() const;
  bool mark() const;
  void unmark() const;

  const std::string& folder() const { return folder_; }

 private:
  bool alive(const std::string& record) const;
  std::string folder_, key_, own_, mark_;
  pid_t me_ = 0;
  posix::Fd lock_;
  bool lock_held_ = false;
};

// Removes a folder and all it holds, without following a link in it or leaving its file
// system; true when it is gone.
bool remove_tree(const std::string& path);

}  // namespace acs::session
