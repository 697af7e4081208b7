// The IFS manager core: hook chain, dispatch, drives and system file numbers.
//
// The chain is a fixed table of kMaxHooks slots. A slot in the chain links to the slot below it;
// `top` is the newest. Slot k's cell always holds pass_on<k>, a function that passes a call to
// whatever is below slot k at the time of the call, so a cell never changes while a hook may read
// it. Each slot counts the calls inside its hook on a striped reader gate (a call changes only a
// counter of its own thread's stripe, never a line every call writes); removal unlinks the slot at
// once, turns the gate's epoch and then waits on `drained` until the calls counted in before have
// left, but for the calls the removing thread itself is inside. Calls walk the chain without a lock
// (see enter_from); only install and removal take the chain lock.
#include "acsifs/manager/ifsmgr.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <thread>
#include <utility>

#include "common/reader_gate.h"
#include "platform/vxd/vxd_host.h"

namespace acs::ifs {
namespace {

// A link to a slot: its index plus one in the low half, the slot's generation in the high half; 0
// is the file system below the chain. The generation changes with each install into the slot, so a
// link read before the slot was emptied and filled again never leads into the new hook.
using Link = std::uint64_t;
constexpr Link kBottom = 0;

Link link_to(int k, std::uint32_t generation) {
  return (static_cast<Link>(generation) << 32) | static_cast<Link>(k + 1);
}
int slot_of(Link l) { return static_cast<int>(l & 0xFFFFFFFFu) - 1; }
std::uint32_t generation_of(Link l) { return static_cast<std::uint32_t>(l >> 32); }

// What a call reads (hook, used, linked, generation, below, draining) is atomic and changes only at
// install and removal; what only install and removal read (orphan, deferred, defer_order, owner) is
// guarded by the chain lock. The calls inside count themselves on `callers`, whose stripes lie on
// lines of their own.
struct Slot {
  reader_gate callers;
  alignas(64) std::atomic<pIFSFileHookFunc> hook{nullptr};
  std::atomic<bool> used{false};    // holds a hook (linked, or unlinked and draining)
  std::atomic<bool> linked{false};  // in the chain: new calls may enter it
  std::atomic<std::uint32_t> generation{0};
  std::atomic<Link> below{kBottom};   // next older slot, or the file system
  std::atomic<bool> draining{false};  // a removal waits for the calls inside
  bool orphan = false;    // removed from inside its own hook: freed when its remover's last call leaves
  bool deferred = false;  // installed inside a DeferHookInstalls scope, not yet in the chain
  int defer_order = 0;    // order of installation among deferred slots
  std::thread::id owner;  // the thread whose scope deferred it
};

// Serializes install, removal and the joining of deferred hooks; calls never take it, except a call
// that leaves a hook being removed (to wake the removal).
std::mutex g_chain_lock;
std::condition_variable g_drained;
Slot g_slots[kMaxHooks];
std::atomic<Link> g_top{kBottom};
std::atomic<int> g_linked_count{0};

// Calls of this thread inside each slot's hook, so removal from inside a hook does not wait on itself.
thread_local std::uint32_t t_inside[kMaxHooks];
// The slots this thread removed from inside their own hooks, freed as its last call leaves each.
thread_local bool t_orphaned[kMaxHooks];
// Depth of DeferHookInstalls scopes on this thread; the slots it deferred carry its id.
thread_local int t_defer_depth = 0;
int g_defer_counter = 0;  // under the chain lock

// Under the chain lock.
void link_at_top(int k) {
  Slot& s = g_slots[k];
  s.deferred = false;
  s.below.store(g_top.load());
  s.linked.store(true);
  g_top.store(link_to(k, s.generation.load()));
  g_linked_count.fetch_add(1);
}

// Under the chain lock: the slot holds nothing any more.
void free_slot(Slot& s) {
  s.draining.store(false);
  s.used.store(false);
  s.hook.store(nullptr);
  s.below.store(kBottom);
}

int call_bottom(pIFSFunc fsd_fn, pioreq pir) {
  if (fsd_fn == nullptr) {
    pir->ir_error = ERROR_INVALID_FUNCTION;
    return ERROR_INVALID_FUNCTION;
  }
  return fsd_fn(pir);
}

// A call counts out of slot s. While a removal waits for the slot, each call that leaves wakes it:
// the count is striped, so no call knows it is the last one out. (The count-out and the read of
// `draining` are ordered against removal's store of `draining` and read of the counts, so a removal
// that still counts this call is woken.)
void leave(Slot& s, std::atomic<std::uint32_t>* pass) {
  reader_gate::leave(pass);
  if (s.draining.load()) {
    std::lock_guard<std::mutex> wake(g_chain_lock);
    g_drained.notify_all();
  }
}

// This thread's last call left slot k, which it had removed from inside the hook: no other call is
// inside (removal waited those out, and calls that came later found the slot out of the chain), so
// the slot is free for another install.
void free_orphan(int k) {
  t_orphaned[k] = false;
  std::lock_guard<std::mutex> hold(g_chain_lock);
  Slot& s = g_slots[k];
  s.orphan = false;
  free_slot(s);
}

// Calls the hook that `from` links to now (the top of the chain, or what lies below a slot), or the
// file system when it links to nothing. No lock: the call counts itself into the slot, then checks
// that the slot is still in the chain under the generation the link named. Removal unlinks first and
// waits for the count after, so either the call sees the slot gone (and reads the link again, which
// removal has already moved past it) or removal sees the call and waits for it to leave.
int enter_from(const std::atomic<Link>& from, pIFSFunc fsd_fn, int fn, int drive, int res_kind, int code_page,
               pioreq pir) {
  for (;;) {
    const Link l = from.load();
    if (l == kBottom) return call_bottom(fsd_fn, pir);
    const int k = slot_of(l);
    Slot& s = g_slots[k];
    std::atomic<std::uint32_t>* const pass = s.callers.enter();
    if (s.linked.load() && s.generation.load() == generation_of(l)) {
      const pIFSFileHookFunc hook = s.hook.load();
      ++t_inside[k];
      const int result = hook(fsd_fn, fn, drive, res_kind, code_page, pir);
      leave(s, pass);
      if (--t_inside[k] == 0 && t_orphaned[k]) free_orphan(k);
      return result;
    }
    leave(s, pass);
  }
}

// Passes a call on from slot k to what lies below it now.
int pass_from(int k, pIFSFunc fsd_fn, int fn, int drive, int res_kind, int code_page, pioreq pir) {
  if (!g_slots[k].used.load()) {
    // Only a hook that is no longer installed, called outside any call, gets here.
    pir->ir_error = ERROR_INVALID_FUNCTION;
    return ERROR_INVALID_FUNCTION;
  }
  return enter_from(g_slots[k].below, fsd_fn, fn, drive, res_kind, code_page, pir);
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

// Drives. A call reads a drive's entry without a lock, as a sequence lock: the version is odd while
// a mount or unmount rewrites the entry, and a read that saw it odd or changed reads again.
struct Drive {
  std::atomic<std::uint32_t> version{0};
  std::atomic<const VolumeFunctions*> functions{nullptr};
  std::atomic<void*> rh{nullptr};
};
std::mutex g_drives_lock;  // serializes mount and unmount
Drive g_drives[27];

void write_drive(int drive, const VolumeFunctions* functions, void* rh) {
  std::lock_guard<std::mutex> hold(g_drives_lock);
  Drive& d = g_drives[drive];
  d.version.fetch_add(1);
  d.functions.store(functions);
  d.rh.store(rh);
  d.version.fetch_add(1);
}

// The drive's functions and volume as one mount left them (functions 0 when not mounted).
const VolumeFunctions* read_drive(int drive, void** rh) {
  const Drive& d = g_drives[drive];
  for (;;) {
    const std::uint32_t before = d.version.load();
    if ((before & 1u) != 0) {
      std::this_thread::yield();
      continue;
    }
    const VolumeFunctions* functions = d.functions.load();
    void* volume = d.rh.load();
    if (d.version.load() == before) {
      if (rh != nullptr) *rh = volume;
      return functions;
    }
  }
}

int invalid_drive(pioreq pir) {
  pir->ir_error = ERROR_INVALID_DRIVE;
  return ERROR_INVALID_DRIVE;
}

// The function of a call on a handle, or 0 when fn is not one.
pIFSFunc handle_function(int fn, const ifsreq* req, bool* on_handle) {
  const hndlfunc* h = req != nullptr ? req->ifs_hndl : nullptr;
  const hndlmisc* m = h != nullptr ? h->hf_misc : nullptr;
  *on_handle = true;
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
    default: *on_handle = false; return nullptr;
  }
}

pIFSFunc volume_function(const VolumeFunctions* v, int fn) {
  return v != nullptr && fn >= 0 && fn < kFunctionCount ? v->by_fn[fn] : nullptr;
}

}  // namespace

int dispatch(pIFSFunc fsd_fn, int fn, int drive, int res_kind, int code_page, ifsreq* req) {
  return enter_from(g_top, fsd_fn, fn, drive, res_kind, code_page, &req->ifsir);
}

ppIFSFileHookFunc install_hook(pIFSFileHookFunc hook) {
  if (hook == nullptr) return nullptr;
  std::lock_guard<std::mutex> hold(g_chain_lock);
  int free_k = -1;
  for (int k = 0; k < kMaxHooks; ++k) {
    if ((g_slots[k].linked.load() || g_slots[k].deferred) && g_slots[k].hook.load() == hook) {
      return nullptr;  // already installed
    }
    if (!g_slots[k].used.load() && free_k < 0) free_k = k;
  }
  if (free_k < 0) return nullptr;
  Slot& s = g_slots[free_k];
  s.generation.fetch_add(1);
  s.hook.store(hook);
  s.used.store(true);
  s.draining.store(false);
  s.orphan = false;
  if (t_defer_depth > 0) {
    s.linked.store(false);
    s.deferred = true;
    s.defer_order = ++g_defer_counter;
    s.below.store(kBottom);
    s.owner = std::this_thread::get_id();
  } else {
    link_at_top(free_k);
  }
  return &g_cells[free_k];
}

int remove_hook(pIFSFileHookFunc hook) {
  std::unique_lock<std::mutex> hold(g_chain_lock);
  int k = -1;
  for (int i = 0; i < kMaxHooks; ++i) {
    if ((g_slots[i].linked.load() || g_slots[i].deferred) && g_slots[i].hook.load() == hook) {
      k = i;
      break;
    }
  }
  if (k < 0) return 1;
  Slot& s = g_slots[k];
  if (s.deferred) {  // never joined: no call can be inside it
    s.deferred = false;
    free_slot(s);
    return 0;
  }
  // Unlink: whatever leads to k (the top, a linked slot above, or an unlinked slot still draining)
  // now leads to what lies below k. Only then is k marked out of the chain, so a call that finds it
  // out reads a link that no longer leads to it.
  const Link below = s.below.load();
  if (slot_of(g_top.load()) == k) g_top.store(below);
  for (Slot& other : g_slots) {
    if (other.used.load() && &other != &s && slot_of(other.below.load()) == k) other.below.store(below);
  }
  s.linked.store(false);
  g_linked_count.fetch_sub(1);
  s.draining.store(true);
  // Calls counted in from here on find the slot out of the chain and leave without entering the
  // hook; those counted in before are waited out, but for this thread's own calls inside the hook
  // (all counted in before: the epoch turns once per install of the slot).
  const std::uint32_t old_epoch = s.callers.turn();
  const std::uint32_t own = t_inside[k];
  g_drained.wait(hold, [&] { return s.callers.left(old_epoch, own); });
  if (own == 0) {
    free_slot(s);
  } else {
    // Removed from inside its own hook: the slot stays in use (its cell still passes calls on)
    // until this thread's last call leaves it; a later install takes another slot.
    s.draining.store(false);
    s.orphan = true;
    t_orphaned[k] = true;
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

int hook_count() { return g_linked_count.load(); }

bool mount_drive(int drive, const VolumeFunctions* functions, void* rh) {
  if (drive < 1 || drive > 26) return false;
  write_drive(drive, functions, rh);
  return true;
}

void unmount_drive(int drive) {
  if (drive < 1 || drive > 26) return;
  write_drive(drive, nullptr, nullptr);
}

pIFSFunc function_for(int drive, int fn, const ifsreq* req) {
  bool on_handle = false;
  const pIFSFunc f = handle_function(fn, req, &on_handle);
  if (on_handle) return f;
  if (drive < 1 || drive > 26) return nullptr;
  return volume_function(read_drive(drive, nullptr), fn);
}

int call_drive(int drive, int fn, int res_kind, int code_page, ifsreq* req) {
  const VolumeFunctions* v = nullptr;
  void* rh = nullptr;
  if (drive >= 1 && drive <= 26) v = read_drive(drive, &rh);
  pIFSFunc fsd_fn = &invalid_drive;
  if (v != nullptr) {
    req->ifsir.ir_rh = rh;
    bool on_handle = false;
    fsd_fn = handle_function(fn, req, &on_handle);
    if (!on_handle) fsd_fn = volume_function(v, fn);
  }
  return dispatch(fsd_fn, fn, drive, res_kind, code_page, req);
}

// ---------------------------------------------------------------------------------------------

HandleTable::~HandleTable() {
  for (auto& c : chunks_) delete[] c.load();
}

HandleTable::Slot* HandleTable::slot(std::uint16_t sfn) const {
  Slot* chunk = chunks_[sfn / kChunk].load(std::memory_order_acquire);
  return chunk != nullptr ? &chunk[sfn % kChunk] : nullptr;
}

// With lock_ held.
void HandleTable::write(std::uint16_t sfn, bool used, const HandleInfo& info) {
  Slot* s = slot(sfn);
  s->version.fetch_add(1);
  s->used.store(used);
  s->fh.store(info.fh);
  s->rh.store(info.rh);
  s->funcs.store(info.funcs);
  s->drive.store(info.drive);
  s->is_find.store(info.is_find);
  s->version.fetch_add(1);
}

std::uint16_t HandleTable::open(const HandleInfo& info) {
  std::lock_guard<std::mutex> hold(lock_);
  std::uint16_t n;
  if (!free_.empty()) {
    n = free_.top();
    free_.pop();
  } else if (next_ < kNoSfn) {
    n = static_cast<std::uint16_t>(next_++);
    std::atomic<Slot*>& chunk = chunks_[n / kChunk];
    if (chunk.load() == nullptr) chunk.store(new Slot[kChunk], std::memory_order_release);
  } else {
    return kNoSfn;
  }
  write(n, true, info);
  count_.fetch_add(1);
  return n;
}

bool HandleTable::bind(std::uint16_t sfn, const HandleInfo& info) {
  std::lock_guard<std::mutex> hold(lock_);
  Slot* s = sfn < next_ ? slot(sfn) : nullptr;
  if (s == nullptr || !s->used.load()) return false;
  write(sfn, true, info);
  return true;
}

bool HandleTable::lookup(std::uint16_t sfn, HandleInfo* info) const {
  if (sfn == kNoSfn) return false;
  const Slot* s = slot(sfn);
  if (s == nullptr) return false;
  for (;;) {
    const std::uint32_t before = s->version.load();
    if ((before & 1u) != 0) {
      std::this_thread::yield();
      continue;
    }
    const bool used = s->used.load();
    HandleInfo read{s->fh.load(), s->rh.load(), s->funcs.load(), s->drive.load(), s->is_find.load()};
    if (s->version.load() != before) continue;
    if (used && info != nullptr) *info = read;
    return used;
  }
}

bool HandleTable::close(std::uint16_t sfn) {
  std::lock_guard<std::mutex> hold(lock_);
  Slot* s = sfn < next_ ? slot(sfn) : nullptr;
  if (s == nullptr || !s->used.load()) return false;
  write(sfn, false, HandleInfo{});
  free_.push(sfn);
  count_.fetch_sub(1);
  return true;
}

std::size_t HandleTable::size() const { return count_.load(); }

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

constexpr acs::vxd::HookChain kHookChain{&install_hook, &remove_hook};

}  // namespace

void register_hook_chain() { acs::vxd::register_hook_chain(&kHookChain); }

}  // namespace acs::ifs
