// The manager's side of a service's word: a program that starts a service (acsifs in the
// foreground) names a socket of its own in the child's NOTIFY_SOCKET and waits for its READY=1,
// instead of polling for what the service makes. Only the child's own word counts: a datagram is
// taken from its sender's credentials, and one from any other process is dropped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "platform/posix/fd.h"

namespace acs::posix {

class ReadinessListener {
 public:
  // Binds the datagram socket at `path` (in a folder of the caller's own; an old socket there is
  // replaced). False with the reason in *why.
  bool open(const std::string& path, std::string* why);
  // What the child's NOTIFY_SOCKET is to say.
  const std::string& name() const { return path_; }

  enum class Outcome { ready, ended, timed_out };
  // Waits until the process `pid` (a child of the caller) says READY=1, ends, or `within` passes,
  // whichever comes first. An ended child is left for the caller to reap.
  Outcome wait_ready(pid_t pid, std::chrono::milliseconds within);

  ~ReadinessListener();

 private:
  Fd fd_;
  std::string path_;
};

}  // namespace acs::posix
