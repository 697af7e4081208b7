#include "caller_cache.h"

#include <cstdio>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "platform/posix/fd.h"

namespace acs::ifs {

namespace {

// The executable of the thread whose /proc/TID/exe link is open (as the link itself); empty when
// the thread has ended.
std::string exe_at(int exe_link) {
  char target[4096];
  ssize_t n = readlinkat(exe_link, "", target, sizeof target);
  return n > 0 && static_cast<std::size_t>(n) < sizeof target
             ? std::string(target, static_cast<std::size_t>(n))
             : std::string();
}

}  // namespace

struct CallerCache::Known {
  Known(posix::Fd l, std::string e, const vxd::ProcessIdentity& w, const char* n)
      : link(std::move(l)), exe(std::move(e)), who(w), name(n) {}
  posix::Fd link;  // the thread's /proc/TID/exe link itself
  std::string exe;
  vxd::ProcessIdentity who;
  std::string name;
};

CallerCache::CallerCache() = default;
CallerCache::~CallerCache() = default;

std::size_t CallerCache::size() {
  std::lock_guard g(mu_);
  return known_.size();
}

void CallerCache::identify(pid_t tid, vxd::ProcessIdentity& who, char* name, std::size_t room) {
  if (tid > 0) {
    std::shared_ptr<Known> k;
    {
      std::lock_guard g(mu_);
      auto it = known_.find(tid);
      if (it != known_.end()) k = it->second;
    }
    // The read is made outside the lock; the entry (and so its link) lives while it is held.
    if (k) {
      if (exe_at(k->link.get()) == k->exe) {
        who = k->who;
        std::snprintf(name, room, "%s", k->name.c_str());
        return;
      }
      std::lock_guard g(mu_);
      auto it = known_.find(tid);
      if (it != known_.end() && it->second == k) known_.erase(it);
    }
  }
  posix::Fd link;
  std::string exe;
  if (tid > 0) {
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(tid));
    link = posix::Fd(::open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (link.valid()) exe = exe_at(link.get());
  }
  vxd::query_process(static_cast<std::int32_t>(tid), &who, name, room);
  // Kept only when the thread of the link was alive, running the same executable, before and
  // after it was asked about: then the id named that thread all along.
  if (!link.valid() || exe.empty() || who.pid == 0 || exe_at(link.get()) != exe) return;
  auto k = std::make_shared<Known>(std::move(link), std::move(exe), who, name);
  std::lock_guard g(mu_);
  if (known_.size() >= kRoom) known_.clear();
  known_[tid] = std::move(k);
}

}  // namespace acs::ifs
