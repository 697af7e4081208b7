// The process behind a FUSE request, named quickly: the front end asks it for every request.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <sys/types.h>

#include "platform/vxd/vxd_host.h"

namespace acs::ifs {

// Who is behind a request: the identity and module name of the process of a thread id, as
// vxd::query_process answers them, which reads several /proc files. A thread seen before is known
// again by one read: for each known thread the cache keeps its /proc/TID/exe link open (the link
// itself), and that link stays bound to the thread it was opened for, so once the thread has ended
// every read of it fails, even when its id has been given to a new thread meanwhile. A thread that
// is alive running the executable it ran before is the same process under the same name; a thread
// that ended, or started another program, is asked about again. Safe to use from many threads.
class CallerCache {
 public:
  CallerCache();
  ~CallerCache();
  CallerCache(const CallerCache&) = delete;
  CallerCache& operator=(const CallerCache&) = delete;

  // As vxd::query_process (the unknown process, pid 0 and an empty name, when it fails).
  void identify(pid_t tid, vxd::ProcessIdentity& who, char* name, std::size_t room);
  // Threads known now (at most kRoom: each holds a descriptor).
  std::size_t size();
  static constexpr std::size_t kRoom = 128;

 private:
  struct Known;
  std::mutex mu_;
  std::unordered_map<pid_t, std::shared_ptr<Known>> known_;
};

}  // namespace acs::ifs
