// The calling process: per-thread process and module records, the selectors that map to module
// records, reading a process's identity and module name from /proc, and the handle holders.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/text/text.h"
#include "platform/vxd/vxd.h"
#include "platform/vxd/vxd_host.h"

namespace acs::vxd {
namespace {

// Selectors. Slot i of the table holds the module record of one thread; its selector is
// ((i + 1) << 3) | 4, so 0 selects nothing. Each thread claims a slot when it first acts for a
// process and gives it back when it ends.
constexpr int kSelectorSlots = 8192;
std::atomic<vxd_module_record*> g_selectors[kSelectorSlots];

int claim_selector_slot(vxd_module_record* record) {
  for (int i = 0; i < kSelectorSlots; ++i) {
    vxd_module_record* expected = nullptr;
    if (g_selectors[i].load(std::memory_order_relaxed) == nullptr &&
        g_selectors[i].compare_exchange_strong(expected, record)) {
      return i;
    }
  }
  return -1;
}

std::uint32_t selector_of_slot(int slot) {
  return slot < 0 ? 0u : (static_cast<std::uint32_t>(slot + 1) << 3) | 4u;
}

struct ThreadRecords {
  vxd_process_record process{};
  vxd_module_record module{};
  ProcessIdentity id{};
  int slot = -1;

  ~ThreadRecords() {
    if (slot >= 0) g_selectors[slot].store(nullptr);
  }
};

ThreadRecords& records() {
  thread_local ThreadRecords r;
  return r;
}

// Handle holders: identities with their counts of open handles.
struct Holder {
  ProcessIdentity id;
  int handles;
};
std::mutex g_holders_lock;
std::vector<Holder>& holders() {
  static auto* list = new std::vector<Holder>;  // lives for the whole run
  return *list;
}

// Reads a whole small file from /proc; false when it cannot be read.
bool read_small_file(const std::string& path, std::string* out) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return false;
  char buf[4096];
  out->clear();
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  std::fclose(f);
  return true;
}

// The thread group of a thread (or process) id; 0 when it cannot be read.
std::int32_t thread_group_of(std::int32_t tid) {
  std::string status;
  if (!read_small_file("/proc/" + std::to_string(tid) + "/status", &status)) return 0;
  const size_t at = status.find("\nTgid:");
  if (at == std::string::npos) return 0;
  return static_cast<std::int32_t>(std::strtol(status.c_str() + at + 6, nullptr, 10));
}

// Field 22 (start time) of /proc/PID/stat; 0 when it cannot be read. The command name (field 2) is in
// parentheses and may itself hold blanks and parentheses, so fields are counted after the last ")".
std::uint64_t start_time_of(std::int32_t pid) {
  std::string stat;
  if (!read_small_file("/proc/" + std::to_string(pid) + "/stat", &stat)) return 0;
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  const char* p = stat.c_str() + close + 1;
  // After ")" come field 3 (state) onwards; field 22 is the 20th of them.
  for (int field = 3; field < 22; ++field) {
    while (*p == ' ') ++p;
    while (*p != ' ' && *p != 0) ++p;
  }
  while (*p == ' ') ++p;
  return std::strtoull(p, nullptr, 10);
}

void set_unknown(ProcessIdentity* id, char* name) {
  *id = ProcessIdentity{};
  name[0] = 0;
}

}  // namespace

int query_process(std::int32_t tid, ProcessIdentity* id, char* name, std::size_t name_size) {
  if (id == nullptr || name == nullptr || name_size == 0) return EINVAL;
  set_unknown(id, name);
  if (tid <= 0) return ESRCH;
  const std::int32_t pid = thread_group_of(tid);
  if (pid <= 0) return ESRCH;
  const std::uint64_t before = start_time_of(pid);
  if (before == 0) return ESRCH;
  char target[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n < 0) {
    const int err = errno;
    return err == ENOENT ? ESRCH : err;
  }
  target[n] = 0;
  if (start_time_of(pid) != before) return ESRCH;  // the pid was reused meanwhile

  std::string file = target;
  const std::string deleted = " (deleted)";
  if (file.size() > deleted.size() &&
      file.compare(file.size() - deleted.size(), deleted.size(), deleted) == 0) {
    file.resize(file.size() - deleted.size());
  }
  const size_t slash = file.rfind('/');
  if (slash != std::string::npos) file.erase(0, slash + 1);
  const size_t dot = file.rfind('.');
  if (dot != std::string::npos && dot > 0) file.resize(dot);
  // Strictly decoded: an overlong form never spells a letter it only looks like.
  const std::string ansi = text::utf8_to_cp1251(file);

  id->pid = pid;
  id->start_time = before;
  const size_t len = ansi.size() < name_size - 1 ? ansi.size() : name_size - 1;
  std::memcpy(name, ansi.data(), len);
  name[len] = 0;
  return 0;
}

void act_for_process(const ProcessIdentity& id, const char* module_name) {
  ThreadRecords& r = records();
  r.id = id;
  r.process.pr_pid = id.pid;
  r.process.pr_start_time = id.start_time;
  r.module.mr_pid = id.pid;
  size_t len = 0;
  if (module_name != nullptr) {
    while (len < VXD_MODULE_NAME_ROOM - 1 && module_name[len] != 0) ++len;
    std::memcpy(r.module.mr_name, module_name, len);
  }
  std::memset(r.module.mr_name + len, 0, VXD_MODULE_NAME_ROOM - len);
  if (len == 0) {
    r.process.pr_module_selector = 0;
    return;
  }
  if (r.slot < 0) r.slot = claim_selector_slot(&r.module);
  r.process.pr_module_selector = selector_of_slot(r.slot);
}

void act_for_no_process() { act_for_process(ProcessIdentity{}, ""); }

ActingFor::ActingFor(const ProcessIdentity& id, const char* module_name) {
  ThreadRecords& r = records();
  saved_id_ = r.id;
  std::memcpy(saved_name_, r.module.mr_name, VXD_MODULE_NAME_ROOM);
  // A thread whose selector was never set acted under an empty name.
  if (r.process.pr_module_selector == 0) saved_name_[0] = 0;
  act_for_process(id, module_name);
}

ActingFor::~ActingFor() { act_for_process(saved_id_, saved_name_); }

ProcessIdentity current_process() { return records().id; }

void handle_opened(const ProcessIdentity& id) {
  std::lock_guard<std::mutex> hold(g_holders_lock);
  for (Holder& h : holders()) {
    if (h.id == id) {
      ++h.handles;
      return;
    }
  }
  holders().push_back(Holder{id, 1});
}

void handle_closed(const ProcessIdentity& id) {
  std::lock_guard<std::mutex> hold(g_holders_lock);
  auto& list = holders();
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].id == id) {
      if (--list[i].handles == 0) {
        list[i] = list.back();
        list.pop_back();
      }
      return;
    }
  }
}

int handles_held(const ProcessIdentity& id) {
  std::lock_guard<std::mutex> hold(g_holders_lock);
  for (const Holder& h : holders()) {
    if (h.id == id) return h.handles;
  }
  return 0;
}

}  // namespace acs::vxd

extern "C" PROCESSHANDLE VWIN32_GetCurrentProcessHandle(void) { return &acs::vxd::records().process; }

extern "C" VMHANDLE Get_Sys_VM_Handle(void);

extern "C" uintptr_t _SelectorMapFlat(VMHANDLE vm, uint32_t selector, uint32_t offset) {
  if (vm == nullptr || vm != Get_Sys_VM_Handle()) return SELECTOR_MAP_FAILED;
  const uint32_t index = selector >> 3;
  if (index == 0 || index > static_cast<uint32_t>(acs::vxd::kSelectorSlots)) return SELECTOR_MAP_FAILED;
  vxd_module_record* record = acs::vxd::g_selectors[index - 1].load(std::memory_order_acquire);
  if (record == nullptr || offset >= sizeof(vxd_module_record)) return SELECTOR_MAP_FAILED;
  return reinterpret_cast<uintptr_t>(record) + offset;
}

extern "C" int VXD_Current_Process_Holds_Handle(void) {
  const acs::vxd::ProcessIdentity id = acs::vxd::current_process();
  if (id.pid == 0) return 0;
  return acs::vxd::handles_held(id) > 0 ? 1 : 0;
}
