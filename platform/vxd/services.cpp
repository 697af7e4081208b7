// The system virtual machine, debug output, the descriptor check and the hook services.
#include <atomic>
#include <cstring>

#include "platform/vxd/ddb.h"
#include "platform/vxd/ifs.h"
#include "platform/vxd/internal.h"
#include "platform/vxd/vxd_host.h"

// Keeps one virtual machine and two atomic pointers that the host sets, and answers driver calls
// from them. Hook calls are forwarded to the registered chain and counted only when it reports
// success. Until a chain is registered, installing answers null.
struct vxd_vm {
  int id;
};

namespace acs::vxd {
namespace {

vxd_vm g_system_vm{1};
std::atomic<DebugSink> g_debug_sink{nullptr};
std::atomic<const HookChain*> g_hook_chain{nullptr};

}  // namespace

void set_debug_sink(DebugSink sink) { g_debug_sink.store(sink); }

// Release pairs with the acquire loads in install and remove, so a thread that sees the pointer
// also sees the filled-in function table.
void register_hook_chain(const HookChain* chain) { g_hook_chain.store(chain, std::memory_order_release); }

}  // namespace acs::vxd

extern "C" VMHANDLE Get_Sys_VM_Handle(void) { return &acs::vxd::g_system_vm; }

extern "C" void Out_Debug_String(const char* text) {
  // Loaded once, so a sink cleared by another thread cannot turn null between the test and the
  // call.
  const acs::vxd::DebugSink sink = acs::vxd::g_debug_sink.load(std::memory_order_acquire);
  if (sink != nullptr && text != nullptr) sink(text);
}

extern "C" int vxd_ddb_check(const DDB* d) {
  if (d == nullptr) return 0;
  if (d->mark[0] != DDB_MARK_0 || d->mark[1] != DDB_MARK_1 || d->mark[2] != DDB_MARK_2 ||
      d->mark[3] != DDB_MARK_3) {
    return 0;
  }
  return d->sdk_version == DDB_SDK_VERSION && d->control_proc != nullptr ? 1 : 0;
}

extern "C" ppIFSFileHookFunc IFSMgr_InstallFileSystemApiHook(pIFSFileHookFunc fn) {
  const acs::vxd::HookChain* chain = acs::vxd::g_hook_chain.load(std::memory_order_acquire);
  // Failure injection is asked last, so a null hook or missing chain never reaches it.
  if (fn == nullptr || chain == nullptr || acs::vxd::internal::should_fail(acs::vxd::Resource::hook)) {
    return nullptr;
  }
  ppIFSFileHookFunc cell = chain->install(fn);
  if (cell != nullptr) acs::vxd::internal::account(acs::vxd::Resource::hook, +1);
  return cell;
}

extern "C" int IFSMgr_RemoveFileSystemApiHook(pIFSFileHookFunc fn) {
  const acs::vxd::HookChain* chain = acs::vxd::g_hook_chain.load(std::memory_order_acquire);
  if (chain == nullptr) return 1;
  const int r = chain->remove(fn);
  // Zero means removed; any other result leaves the count of held hooks unchanged.
  if (r == 0) acs::vxd::internal::account(acs::vxd::Resource::hook, -1);
  return r;
}
