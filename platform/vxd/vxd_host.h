// What the program that hosts a driver (acsifs, tests) tells the services layer, and the seams for
// tests. A driver never calls these; they are C++ and not exported to modules.
//
// The calling process. The host runs each kernel request on a worker thread. Before it dispatches
// the request it says which process the thread now acts for:
//
//     acs::vxd::ProcessIdentity who;
//     char name[VXD_MODULE_NAME_ROOM];
//     acs::vxd::query_process(fuse_pid, &who, name, sizeof name);   // may fail: then act for "unknown"
//     acs::vxd::ActingFor scope(who, name);                         // until the end of the scope
//     ... dispatch ...
//
// VWIN32_GetCurrentProcessHandle on that thread then answers the record of that process, whose
// module record carries the name. Each thread has its own records; acting for another process
// rewrites them, so a driver must not keep the record of a call past the call.
//
// Handle holders. The device host calls handle_opened when a process opens a handle of the driver
// (after the driver accepted the open) and handle_closed when that handle closes. Holders are counted
// by identity (pid and start time), so a process holding two handles stays a holder until both close,
// and a process that later gets the same pid is not a holder. VXD_Current_Process_Holds_Handle answers
// whether the process the calling thread acts for is a holder. There is one set of holders: the host
// serves one driver.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/vxd/ifs.h"
#include "platform/vxd/vxd.h"

namespace acs::vxd {

// A process: its thread group id and its start time (clock ticks after boot, field 22 of
// /proc/PID/stat). Two identities are the same process when both fields are equal.
struct ProcessIdentity {
  std::int32_t pid = 0;
  std::uint64_t start_time = 0;
  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// Resolves a thread or process id (a FUSE request's pid is the calling thread's id) to the identity of
// its process and the process's module name: the file name of its executable (/proc/PID/exe) without
// folder and extension (the part from the last dot on, when the dot is not the first character),
// converted from UTF-8 to Windows-1251 ("?" for what the code page cannot hold), cut to fit name_size
// with a zero byte. The start time is read before and after the executable, and a change (the pid was
// reused meanwhile) fails. Answers 0, or an errno value (ESRCH gone, EACCES not readable); on failure
// *id and name are set to the unknown process: pid 0 and an empty name. name_size must be at least 1.
int query_process(std::int32_t tid, ProcessIdentity* id, char* name, std::size_t name_size);

// The current thread acts for the process id with the module name (8-bit, ANSI code page; cut to
// VXD_MODULE_NAME_ROOM - 1 bytes). An empty name makes the record's selector map to nothing.
void act_for_process(const ProcessIdentity& id, const char* module_name);
// The current thread acts for no process (the state of a new thread).
void act_for_no_process();

// Acts for a process for the life of the scope, then for what the thread acted for before.
class ActingFor {
 public:
  ActingFor(const ProcessIdentity& id, const char* module_name);
  ~ActingFor();
  ActingFor(const ActingFor&) = delete;
  ActingFor& operator=(const ActingFor&) = delete;

 private:
  ProcessIdentity saved_id_;
  char saved_name_[VXD_MODULE_NAME_ROOM];
};

// The identity the current thread acts for (pid 0 for none).
ProcessIdentity current_process();

// Handle holders (see above). handle_closed for an identity with no open handle does nothing.
void handle_opened(const ProcessIdentity& id);
void handle_closed(const ProcessIdentity& id);
// Number of open handles the process holds.
int handles_held(const ProcessIdentity& id);

// Debug output: Out_Debug_String hands each text to sink; 0 silences it again.
using DebugSink = void (*)(const char* text);
void set_debug_sink(DebugSink sink);

// The hook chain. IFSMgr_InstallFileSystemApiHook and IFSMgr_RemoveFileSystemApiHook pass the hook
// to the chain of the host's IFS manager, which the host registers here at its start, before it
// runs a driver (the manager lies above this layer, so this layer only keeps where to reach it). With no chain
// registered, installing answers 0 and removing answers 1. The chain must outlive every call.
struct HookChain {
  ppIFSFileHookFunc (*install)(pIFSFileHookFunc hook);
  int (*remove)(pIFSFileHookFunc hook);
};
void register_hook_chain(const HookChain* chain);

// The time source of IFSMgr_Get_DOSTime, for tests: a function answering seconds since the epoch
// (interpreted in local time); 0 restores the system clock.
using WallClock = std::int64_t (*)();
void set_wall_clock(WallClock clock);
// The time source of VTD_Get_Real_Time, for tests: a function answering nanoseconds of a monotonic
// clock, which the service turns into ticks; 0 restores the system's monotonic clock.
using MonotonicClock = std::uint64_t (*)();
void set_monotonic_clock(MonotonicClock clock);
// Packs a local broken-down time as IFSMgr_Get_DOSTime does (year e.g. 2024, month 1..12).
std::uint32_t pack_dos_time(int year, int month, int day, int hour, int minute, int second);

// ---------------------------------------------------------------------------------------------
// Fault injection and accounting, for tests of a driver's failure paths and teardown.

enum class Resource {
  heap,       // _HeapAllocate
  pages,      // _PageAllocate
  ifs_heap,   // IFSMgr_GetHeap
  semaphore,  // Create_Semaphore
  hook,       // IFSMgr_InstallFileSystemApiHook
};

// After the next `skip` successful requests of that kind, the `count` requests that follow fail.
// A new call replaces the earlier setting of that kind; count 0 ends the injection.
void inject_failures(Resource kind, int skip, int count);
// Ends every injection.
void clear_injected_failures();

// Blocks (or semaphores, or installed hooks) of a kind that are held now.
long outstanding(Resource kind);

}  // namespace acs::vxd
