// The IFS manager core: hook chain, dispatch, drives and system file numbers.
//
// The chain is a fixed table of kMaxHooks slots. A slot in the chain links to the slot below it;
// `top` is the newest. Slot k's cell always holds pass_on<k>, a function that passes a call to
// whatever is below slot k at the time of the call, so a cell never changes while a hook may read
// it. Each slot counts the calls inside its hook; removal unlinks the slot at once and then waits
// on `drained` until the count reaches the calls the removing thread itself is inside.
#include "platform/ifs/ifsmgr.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <thread>
#include <utility>

#include "platform/vxd/vxd_host.h"

namespace acs::ifs {
namespace {

constexpr int kBottom = -1;

struct Slot {
  pIFSFileHookFunc hook = nullptr;
  bool used = false;    // holds a hook (linked, or unlinked and draining)
  bool linked = false;  // in the chain: new calls may enter it
  int below = kBottom;  // next older slot, or the file system
  std::atomic<int> inside{0};
  std::atomic<bool> draining{false};
  bool orphan = false;    // removed from inside its own hook: freed when the last call leaves
  bool deferred = false;  // installed inside a DeferHookInstalls scope, not yet in the chain
  int defer_order = 0;    // order of installation among deferred slots
  std::thread::id owner;  // the thread whose scope deferred it
};

std::mutex g_chain_lock;
std::condition_variable g_drained;
Slot g_slots[kMaxHooks];
int g_top = kBottom;
int g_linked_count = 0;

// Calls of this thread inside each slot's hook, so removal from inside a hook does not wait on itself.
thread_local int t_inside[kMaxHooks];
// Depth of DeferHookInstalls scopes on this thread; the slots it deferred carry its id.
thread_local int t_defer_depth = 0;
int g_defer_counter = 0;  // under the chain lock

void link_at_top(int k) {
  Slot& s = g_slots[k];
  s.linked = true;
  s.deferred = false;
  s.below = g_top;
  g_top = k;
  ++g_linked_count;
}

int call_bottom(pIFSFunc fsd_fn, pioreq pir) {
  if (fsd_fn == nullptr) {
    pir->ir_error = ERROR_INVALID_FUNCTION;
    return ERROR_INVALID_FUNCTION;
  }
  return fsd_fn(pir);
}

// Enters slot k (counted), runs its hook, leaves. Called with the chain lock held; releases it.
int enter_and_call(std::unique_lock<std::mutex>& hold, int k, pIFSFunc fsd_fn, int fn, int drive,
                   int res_kind, int code_page, pioreq pir) {
  Slot& s = g_slots[k];
  const pIFSFileHookFunc hook = s.hook;
  s.inside.fetch_add(1);
  hold.unlock();
  ++t_inside[k];
  const int result = hook(fsd_fn, fn, drive, res_kind, code_page, pir);
  --t_inside[k];
  if (s.inside.fetch_sub(1) == 1 && s.draining.load()) {
    std::lock_guard<std::mutex> wake(g_chain_lock);
    if (s.orphan && s.inside.load() == 0) {
      s.orphan = false;
      s.draining.store(false);
      s.used = false;
      s.hook = nullptr;
      s.below = kBottom;
    }
    g_drained.notify_all();
  }
  return result;
}

// Passes a call on from slot k to what lies below it now.
int pass_from(int k, pIFSFunc fsd_fn, int fn, int drive, int res_kind, int code_page, pioreq pir) {
  std::unique_lock<std::mutex> hold(g_chain_lock);
  if (!g_slots[k].used) {
    // Only a hook that is no longer installed, called outside any call, gets here.
    hold.unlock();
    pir->ir_error = ERROR_INVALID_FUNCTION;
    return ERROR_INVALID_FUNCTION;
  }
  const int below = g_slots[k].below;
  if (below == kBottom) {
    hold.unlock();
    return call_bottom(fsd_fn, pir);
  }
  return enter_and_call(hold, below, fsd_fn, fn, drive, res_kind, code_page, pir);
}

template <int K>
int pass_on(pIFSFunc fsd_fn, int fn, int drive, int res_kind, int code_page, pioreq pir) {
  return pass_from(K, fsd_fn, fn, drive, res_kind, code_page, pir);
}

template <int... K>
constexpr auto make_cells(std::integer_sequence<int, K...>) {
  return std::array<pIFSFileHookFunc, sizeof...(K)>{&pass_on<K>...};
}

// The cells handed out at install; constant for the whole run.
std::array<pIFSFileHookFunc, kMaxHooks> g_cells = make_cells(std::make_integer_sequence<int, kMaxHooks>{});

// Drives.
struct Drive {
  const VolumeFunctions* functions = nullptr;
  void* rh = nullptr;
};
std::mutex g_drives_lock;
Drive g_drives[27];

int invalid_drive(pioreq pir) {
  pir->ir_error = ERROR_INVALID_DRIVE;
  return ERROR_INVALID_DRIVE;
}

}  // namespace

int dispatch(pIFSFunc fsd_fn, int fn, int drive, int res_kind, int code_page, ifsreq* req) {
  pioreq pir = &req->ifsir;
  std::unique_lock<std::mutex> hold(g_chain_lock);
  if (g_top == kBottom) {
    hold.unlock();
    return call_bottom(fsd_fn, pir);
  }
  return enter_and_call(hold, g_top, fsd_fn, fn, drive, res_kind, code_page, pir);
}

ppIFSFileHookFunc install_hook(pIFSFileHookFunc hook) {
  if (hook == nullptr) return nullptr;
  std::lock_guard<std::mutex> hold(g_chain_lock);
  int free_slot = -1;
  for (int k = 0; k < kMaxHooks; ++k) {
    if ((g_slots[k].linked || g_slots[k].deferred) && g_slots[k].hook == hook) {
      return nullptr;  // already installed
    }
    if (!g_slots[k].used && free_slot < 0) free_slot = k;
  }
  if (free_slot < 0) return nullptr;
  Slot& s = g_slots[free_slot];
  s.hook = hook;
  s.used = true;
  s.draining.store(false);
  s.orphan = false;
  if (t_defer_depth > 0) {
    s.linked = false;
    s.deferred = true;
    s.defer_order = ++g_defer_counter;
    s.below = kBottom;
    s.owner = std::this_thread::get_id();
  } else {
    link_at_top(free_slot);
  }
  return &g_cells[free_slot];
}

int remove_hook(pIFSFileHookFunc hook) {
  std::unique_lock<std::mutex> hold(g_chain_lock);
  int k = -1;
  for (int i = 0; i < kMaxHooks; ++i) {
    if ((g_slots[i].linked || g_slots[i].deferred) && g_slots[i].hook == hook) {
      k = i;
      break;
    }
  }
  if (k < 0) return 1;
  Slot& s = g_slots[k];
  if (s.deferred) {  // never joined: no call can be inside it
    s.deferred = false;
    s.used = false;
    s.hook = nullptr;
    s.below = kBottom;
    return 0;
  }
  // Unlink: whatever leads to k (the top, a linked slot above, or an unlinked slot still draining)
  // now leads to what lies below k.
  if (g_top == k) g_top = s.below;
  for (Slot& other : g_slots) {
    if (other.used && &other != &s && other.below == k) other.below = s.below;
  }
  s.linked = false;
  --g_linked_count;
  s.draining.store(true);
  const int own = t_inside[k];
  g_drained.wait(hold, [&] { return s.inside.load() <= own; });
  if (own == 0) {
    s.draining.store(false);
    s.used = false;
    s.hook = nullptr;
    s.below = kBottom;
  } else {
    // Removed from inside its own hook: the slot stays in use (its cell still passes calls on)
    // until the last call leaves it; a later install takes another slot.
    s.orphan = true;
  }
  return 0;
}

DeferHookInstalls::DeferHookInstalls() { ++t_defer_depth; }

DeferHookInstalls::~DeferHookInstalls() {
  if (--t_defer_depth > 0) return;
  std::lock_guard<std::mutex> hold(g_chain_lock);
  const std::thread::id me = std::this_thread::get_id();
  for (;;) {  // oldest deferred first, so the last installed ends up on top
    int next = -1;
    for (int k = 0; k < kMaxHooks; ++k) {
      const Slot& s = g_slots[k];
      if (s.deferred && s.owner == me && (next < 0 || s.defer_order < g_slots[next].defer_order)) {
        next = k;
      }
    }
    if (next < 0) break;
    link_at_top(next);
  }
}

int hook_count() {
  std::lock_guard<std::mutex> hold(g_chain_lock);
  return g_linked_count;
}

bool mount_drive(int drive, const VolumeFunctions* functions, void* rh) {
  if (drive < 1 || drive > 26) return false;
  std::lock_guard<std::mutex> hold(g_drives_lock);
  g_drives[drive] = Drive{functions, rh};
  return true;
}

void unmount_drive(int drive) {
  if (drive < 1 || drive > 26) return;
  std::lock_guard<std::mutex> hold(g_drives_lock);
  g_drives[drive] = Drive{};
}

pIFSFunc function_for(int drive, int fn, const ifsreq* req) {
  const hndlfunc* h = req != nullptr ? req->ifs_hndl : nullptr;
  const hndlmisc* m = h != nullptr ? h->hf_misc : nullptr;
  switch (fn) {
    case IFSFN_READ:
    case IFSFN_FINDNEXT: return h != nullptr ? h->hf_read : nullptr;
    case IFSFN_WRITE: return h != nullptr ? h->hf_write : nullptr;
    case IFSFN_SEEK: return m != nullptr ? m->hm_seek : nullptr;
    case IFSFN_CLOSE:
    case IFSFN_FINDCLOSE: return m != nullptr ? m->hm_close : nullptr;
    case IFSFN_COMMIT: return m != nullptr ? m->hm_commit : nullptr;
    case IFSFN_FILELOCKS: return m != nullptr ? m->hm_filelocks : nullptr;
    case IFSFN_FILETIMES: return m != nullptr ? m->hm_filetimes : nullptr;
    case IFSFN_PIPEREQUEST: return m != nullptr ? m->hm_piperequest : nullptr;
    case IFSFN_HANDLEINFO: return m != nullptr ? m->hm_handleinfo : nullptr;
    case IFSFN_ENUMHANDLE: return m != nullptr ? m->hm_enumhandle : nullptr;
    default: break;
  }
  if (drive < 1 || drive > 26 || fn < 0 || fn >= kFunctionCount) return nullptr;
  std::lock_guard<std::mutex> hold(g_drives_lock);
  const VolumeFunctions* v = g_drives[drive].functions;
  return v != nullptr ? v->by_fn[fn] : nullptr;
}

int call_drive(int drive, int fn, int res_kind, int code_page, ifsreq* req) {
  bool mounted = false;
  if (drive >= 1 && drive <= 26) {
    std::lock_guard<std::mutex> hold(g_drives_lock);
    if (g_drives[drive].functions != nullptr) {
      mounted = true;
      req->ifsir.ir_rh = g_drives[drive].rh;
    }
  }
  const pIFSFunc fsd_fn = mounted ? function_for(drive, fn, req) : &invalid_drive;
  return dispatch(fsd_fn, fn, drive, res_kind, code_page, req);
}

// ---------------------------------------------------------------------------------------------

std::uint16_t HandleTable::open(const HandleInfo& info) {
  std::lock_guard<std::mutex> hold(lock_);
  std::uint16_t n;
  if (!free_.empty()) {
    n = free_.top();
    free_.pop();
  } else if (next_ < kNoSfn) {
    n = static_cast<std::uint16_t>(next_++);
    slots_.resize(next_);
    used_.resize(next_, false);
  } else {
    return kNoSfn;
  }
  slots_[n] = info;
  used_[n] = true;
  ++count_;
  return n;
}

bool HandleTable::bind(std::uint16_t sfn, const HandleInfo& info) {
  std::lock_guard<std::mutex> hold(lock_);
  if (sfn >= used_.size() || !used_[sfn]) return false;
  slots_[sfn] = info;
  return true;
}

bool HandleTable::lookup(std::uint16_t sfn, HandleInfo* info) const {
  std::lock_guard<std::mutex> hold(lock_);
  if (sfn >= used_.size() || !used_[sfn]) return false;
  if (info != nullptr) *info = slots_[sfn];
  return true;
}

bool HandleTable::close(std::uint16_t sfn) {
  std::lock_guard<std::mutex> hold(lock_);
  if (sfn >= used_.size() || !used_[sfn]) return false;
  used_[sfn] = false;
  slots_[sfn] = HandleInfo{};
  free_.push(sfn);
  --count_;
  return true;
}

std::size_t HandleTable::size() const {
  std::lock_guard<std::mutex> hold(lock_);
  return count_;
}

bool HandleTable::prepare(std::uint16_t sfn, ifsreq* req) const {
  HandleInfo info;
  if (!lookup(sfn, &info)) return false;
  req->ifsir.ir_sfn = sfn;
  req->ifsir.ir_fh = info.fh;
  req->ifsir.ir_rh = info.rh;
  req->ifs_hndl = info.funcs;
  return true;
}

int open_through_chain(HandleTable& table, int drive, int fn, int res_kind, int code_page, ifsreq* req) {
  const std::uint16_t sfn = table.open(HandleInfo{});
  if (sfn == kNoSfn) {
    req->ifsir.ir_error = ERROR_TOO_MANY_OPEN_FILES;
    return ERROR_TOO_MANY_OPEN_FILES;
  }
  req->ifsir.ir_sfn = sfn;
  const int result = call_drive(drive, fn, res_kind, code_page, req);
  if (result == 0) {
    table.bind(sfn, HandleInfo{req->ifsir.ir_fh, req->ifsir.ir_rh, req->ifsir.ir_hfunc, drive,
                               fn == IFSFN_FINDOPEN});
  } else {
    table.close(sfn);
  }
  return result;
}

namespace {

// The services layer's IFSMgr_InstallFileSystemApiHook and IFSMgr_RemoveFileSystemApiHook reach this
// chain from the start of the program on.
constexpr acs::vxd::HookChain kHookChain{&install_hook, &remove_hook};
[[maybe_unused]] const bool g_hook_chain_registered = (acs::vxd::register_hook_chain(&kHookChain), true);

}  // namespace

}  // namespace acs::ifs
