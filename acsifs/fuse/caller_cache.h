// The process behind a FUSE request, named quickly: the front end asks it for every request.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <sys/types.h>

#include "platform/vxd/vxd_host.h"

namespace acs::ifs {

// Who is behind a request: the identity and module name of the process of a thread id, as
// vxd::query_process answers them, which reads several /proc files. Safe to use from many threads.
//
// A thread seen before is known again without reading /proc, when the kernel's process events can
// be had (a netlink process connector socket: root, in the first process id namespace). The kernel
// queues an event on that socket inside every exec, before the new program runs, and for every new
// thread or process, before it runs: an exec drops the process's threads, a fork drops the new
// thread's id, an exit the ended thread's. A thread of its own reads the events as they come (the
// whole machine's, most of them of no concern here), so that no request pays for reading them.
// Yet a request may come from a program whose exec that thread has not read yet; so before a
// thread is answered from the cache, the socket is checked (a poll, no read) and whatever is still
// queued, or taken but not yet applied, is applied first. That check is all a known thread costs;
// the threads are kept in a fixed table read without a lock. Events lost to a full socket buffer
// drop every thread.
//
// The kernel reports a thread's exit only after its id is free, so for a moment a thread that has
// ended may still be answered as what it was: only a request it made itself can name it then,
// and that request is its own. A new thread or process that is given the id is reported forked
// before it runs, which drops the id, so a request of the new one never finds the old answer.
//
// Without the events, for each known thread the cache keeps its /proc/TID/exe link open (the link
// itself), and that link stays bound to the thread it was opened for, so once the thread has ended
// every read of it fails, even when its id has been given to a new thread meanwhile. A thread that
// is alive running the executable it ran before is the same process under the same name; a thread
// that ended, or started another program, is asked about again.
class CallerCache {
 public:
  CallerCache();
  ~CallerCache();
  CallerCache(const CallerCache&) = delete;
  CallerCache& operator=(const CallerCache&) = delete;

  // As vxd::query_process (the unknown process, pid 0 and an empty name, when it fails).
  void identify(pid_t tid, vxd::ProcessIdentity& who, char* name, std::size_t room);
  // Threads known now (at most kRoom).
  std::size_t size();
  static constexpr std::size_t kRoom = 128;
  // Whether known threads are answered from the kernel's process events (else from their links).
  bool follows_events() const { return events_ >= 0; }

 private:
  struct Known;
  // One known thread, read as a sequence lock (odd version: being written). The name is kept in
  // words so that a read racing a write is still a read of atomics.
  static constexpr std::size_t kNameWords = VXD_MODULE_NAME_ROOM / 8;
  struct Entry {
    std::atomic<std::uint32_t> version{0};
    std::atomic<std::int32_t> tid{0};  // 0: free
    std::atomic<std::int32_t> pid{0};
    std::atomic<std::uint64_t> start_time{0};
    std::array<std::atomic<std::uint64_t>, kNameWords> name{};
  };
  static constexpr std::size_t kSlots = 256;  // a power of two, twice kRoom
  static constexpr std::size_t kProbe = 8;    // slots a thread id may sit in, from its hash on

  bool lookup(pid_t tid, vxd::ProcessIdentity& who, char* name, std::size_t room) const;
  void store(pid_t tid, const vxd::ProcessIdentity& who, const char* name);  // with mu_
  // With mu_: drops the thread tid and every thread of process pid (when not 0); tid 0 drops all.
  void erase_where(pid_t tid, std::int32_t pid);
  void write_entry(Entry& e, pid_t tid, const vxd::ProcessIdentity& who, const char* name);
  void apply_events();  // with mu_: reads and applies every queued event
  void catch_up();      // applies the queued events, if any, before the table is read
  void drain();         // the event thread: applies events as they come, until wake_ is written

  // Without events.
  void identify_by_link(pid_t tid, vxd::ProcessIdentity& who, char* name, std::size_t room);

  std::mutex mu_;  // writers of the table (and the event reader); the link map
  int events_ = -1;
  std::atomic<int> applying_{0};           // an event reader is between taking events and applying them
  std::atomic<std::uint64_t> applied_{0};  // events applied so far (with mu_)
  std::size_t count_ = 0;                  // entries in use (with mu_)
  std::size_t next_victim_ = 0;            // with mu_
  // The thread and process of the last events applied, by their number modulo the size (with mu_);
  // a thread of -1 stands for every thread (events were lost).
  std::array<std::pair<std::int32_t, std::int32_t>, 1024> recent_{};
  std::unique_ptr<Entry[]> table_;
  std::unordered_map<pid_t, std::shared_ptr<Known>> known_;
  int wake_ = -1;  // written once: the event thread ends
  std::thread drainer_;
};

}  // namespace acs::ifs
