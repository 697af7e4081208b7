#include "acsifs/fuse/caller_cache.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// The inode of the first process id namespace: the kernel's process events name threads by their
// ids there, and so do FUSE requests only when the host runs there too.
constexpr ino_t kFirstPidNamespace = 0xEFFFFFFCu;

bool send_op(int fd, std::uint32_t op) {
  // A netlink header, a connector header, then the operation.
  alignas(nlmsghdr) char message[NLMSG_LENGTH(sizeof(cn_msg) + sizeof op)] = {};
  auto* header = reinterpret_cast<nlmsghdr*>(message);
  header->nlmsg_len = sizeof message;
  header->nlmsg_type = NLMSG_DONE;
  cn_msg connector{};
  connector.id.idx = CN_IDX_PROC;
  connector.id.val = CN_VAL_PROC;
  connector.len = sizeof op;
  std::memcpy(NLMSG_DATA(header), &connector, sizeof connector);
  std::memcpy(static_cast<char*>(NLMSG_DATA(header)) + sizeof connector, &op, sizeof op);
  return send(fd, message, sizeof message, 0) == static_cast<ssize_t>(sizeof message);
}

// A socket on which the kernel reports every exec and exit, or -1 when none can be had.
int open_process_events() {
  struct stat ns {};
  if (stat("/proc/self/ns/pid", &ns) != 0 || ns.st_ino != kFirstPidNamespace) return -1;
  posix::Fd fd(socket(PF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_CONNECTOR));
  if (!fd.valid()) return -1;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = CN_IDX_PROC;
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  // Room for a burst of events: when the buffer overflows every known thread must be asked again.
  const int room = 4 << 20;
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
  if (!send_op(fd.get(), PROC_CN_MCAST_LISTEN)) return -1;
  return fd.release();
}

std::size_t slot_of(pid_t tid) { return static_cast<std::uint32_t>(tid) * 2654435761u; }

}  // namespace

struct CallerCache::Known {
  Known(posix::Fd l, std::string e, const vxd::ProcessIdentity& w, const char* n)
      : link(std::move(l)), exe(std::move(e)), who(w), name(n) {}
  posix::Fd link;  // the thread's /proc/TID/exe link itself
  std::string exe;
  vxd::ProcessIdentity who;
  std::string name;
};

CallerCache::CallerCache() : events_(open_process_events()) {
  if (events_ < 0) return;
  table_ = std::make_unique<Entry[]>(kSlots);
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return;  // no event thread: the requests read the events, as they must anyway
  try {
    drainer_ = std::thread([this] { drain(); });
  } catch (const std::system_error&) {
    close(wake_);
    wake_ = -1;
  }
}

CallerCache::~CallerCache() {
  if (drainer_.joinable()) {
    const std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    drainer_.join();
  }
  if (wake_ >= 0) close(wake_);
  if (events_ >= 0) {
    send_op(events_, PROC_CN_MCAST_IGNORE);
    close(events_);
  }
}

void CallerCache::drain() {
  for (;;) {
    pollfd p[2] = {{events_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;  // the requests read the events from here on
    }
    if (p[1].revents != 0) return;
    if (p[0].revents != 0) {
      std::lock_guard g(mu_);
      apply_events();
    }
  }
}

std::size_t CallerCache::size() {
  std::lock_guard g(mu_);
  return events_ >= 0 ? count_ : known_.size();
}

void CallerCache::identify(pid_t tid, vxd::ProcessIdentity& who, char* name, std::size_t room) {
  if (events_ < 0) {
    identify_by_link(tid, who, name, room);
    return;
  }
  if (tid <= 0) {
    vxd::query_process(static_cast<std::int32_t>(tid), &who, name, room);
    return;
  }
  catch_up();
  if (lookup(tid, who, name, room)) return;
  std::uint64_t before;
  {
    std::lock_guard g(mu_);
    before = applied_.load();
  }
  vxd::query_process(static_cast<std::int32_t>(tid), &who, name, room);
  if (who.pid == 0) return;
  std::lock_guard g(mu_);
  apply_events();
  // Kept only when no exec or exit of this thread or its process came while it was asked about:
  // else the answer may be of the program before.
  const std::uint64_t now = applied_.load();
  if (now - before > recent_.size()) return;
  for (std::uint64_t i = before; i < now; ++i) {
    const auto& [t, p] = recent_[i % recent_.size()];
    if (t == tid || t < 0 || p == who.pid) return;
  }
  store(tid, who, name);
}

void CallerCache::catch_up() {
  pollfd p{events_, POLLIN, 0};
  const bool queued = poll(&p, 1, 0) > 0;
  // Nothing queued, and no reader holding events it took but has not applied yet.
  if (!queued && applying_.load() == 0) return;
  std::lock_guard g(mu_);
  apply_events();
}

void CallerCache::apply_events() {
  applying_.store(1);
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    const ssize_t got = recv(events_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {  // events were lost: no known thread can be trusted
        erase_where(0, 0);
        continue;
      }
      break;  // nothing more queued
    }
    int left = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_NOOP) continue;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event))) continue;
      cn_msg connector;
      std::memcpy(&connector, NLMSG_DATA(h), sizeof connector);
      if (connector.id.idx != CN_IDX_PROC || connector.id.val != CN_VAL_PROC) continue;
      proc_event event;
      std::memcpy(&event, static_cast<const char*>(NLMSG_DATA(h)) + sizeof(cn_msg), sizeof event);
      std::int32_t tid = 0, pid = 0;
      if (event.what == proc_event::PROC_EVENT_EXEC) {
        tid = event.event_data.exec.process_pid;
        pid = event.event_data.exec.process_tgid;
      } else if (event.what == proc_event::PROC_EVENT_EXIT) {
        tid = event.event_data.exit.process_pid;
      } else if (event.what == proc_event::PROC_EVENT_FORK) {
        tid = event.event_data.fork.child_pid;  // a new thread or process: its id may be one seen before
      } else {
        continue;
      }
      if (tid <= 0) continue;
      erase_where(tid, pid);
    }
  }
  applying_.store(0);
}

bool CallerCache::lookup(pid_t tid, vxd::ProcessIdentity& who, char* name, std::size_t room) const {
  const std::size_t first = slot_of(tid);
  for (std::size_t i = 0; i < kProbe; ++i) {
    const Entry& e = table_[(first + i) % kSlots];
    for (;;) {
      const std::uint32_t version = e.version.load();
      if ((version & 1u) != 0) continue;
      if (e.tid.load() != tid) {
        if (e.version.load() != version) continue;
        break;  // another thread's (or a free) slot
      }
      vxd::ProcessIdentity read{e.pid.load(), e.start_time.load()};
      char text[kNameWords * 8];
      for (std::size_t w = 0; w < kNameWords; ++w) {
        const std::uint64_t word = e.name[w].load();
        std::memcpy(text + 8 * w, &word, 8);
      }
      if (e.version.load() != version) continue;
      text[sizeof text - 1] = '\0';
      who = read;
      std::snprintf(name, room, "%s", text);
      return true;
    }
  }
  return false;
}

void CallerCache::write_entry(Entry& e, pid_t tid, const vxd::ProcessIdentity& who, const char* name) {
  e.version.fetch_add(1);
  e.tid.store(tid);
  e.pid.store(who.pid);
  e.start_time.store(who.start_time);
  char text[kNameWords * 8] = {};
  if (name != nullptr) std::snprintf(text, sizeof text, "%s", name);
  for (std::size_t w = 0; w < kNameWords; ++w) {
    std::uint64_t word;
    std::memcpy(&word, text + 8 * w, 8);
    e.name[w].store(word);
  }
  e.version.fetch_add(1);
}

void CallerCache::store(pid_t tid, const vxd::ProcessIdentity& who, const char* name) {
  const std::size_t first = slot_of(tid);
  Entry* free_slot = nullptr;
  for (std::size_t i = 0; i < kProbe; ++i) {
    Entry& e = table_[(first + i) % kSlots];
    const std::int32_t held = e.tid.load();
    if (held == tid) {
      write_entry(e, tid, who, name);
      return;
    }
    if (held == 0 && free_slot == nullptr) free_slot = &e;
  }
  if (free_slot == nullptr || count_ >= kRoom) {
    // No room: a thread known before gives way, one of this thread's slots when they are all
    // taken, else the next known one in turn.
    Entry* victim = nullptr;
    if (free_slot == nullptr) {
      victim = &table_[(first + next_victim_++ % kProbe) % kSlots];
    } else {
      for (std::size_t n = 0; n < kSlots && victim == nullptr; ++n) {
        Entry& e = table_[next_victim_++ % kSlots];
        if (e.tid.load() != 0) victim = &e;
      }
    }
    if (victim != nullptr) {
      write_entry(*victim, 0, vxd::ProcessIdentity{}, "");
      --count_;
      if (free_slot == nullptr) free_slot = victim;
    }
  }
  if (free_slot == nullptr) return;
  write_entry(*free_slot, tid, who, name);
  ++count_;
}

void CallerCache::erase_where(pid_t tid, std::int32_t pid) {
  recent_[applied_.load() % recent_.size()] = {tid == 0 ? -1 : tid, pid};
  applied_.fetch_add(1);
  for (std::size_t i = 0; i < kSlots; ++i) {
    Entry& e = table_[i];
    const std::int32_t held = e.tid.load();
    if (held == 0) continue;
    if (tid == 0 || held == tid || (pid != 0 && e.pid.load() == pid)) {
      write_entry(e, 0, vxd::ProcessIdentity{}, "");
      --count_;
    }
  }
}

void CallerCache::identify_by_link(pid_t tid, vxd::ProcessIdentity& who, char* name, std::size_t room) {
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
