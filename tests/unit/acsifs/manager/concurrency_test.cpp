// Installing and removing hooks while other threads are in dispatch: removal waits for the calls
// inside the hook, never for the hook's own nested call, and no call enters a removed hook. Calls
// read the drives and the handle numbers without a lock while others mount, open and close: each
// read sees one whole entry.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "acsifs/manager/ifsmgr.h"
#include "common/reader_gate.h"
#include "platform/vxd/ifs.h"

namespace {

std::atomic<int> g_fs_calls{0};
int fs_function(pioreq pir) {
  g_fs_calls.fetch_add(1);
  pir->ir_error = 0;
  return 0;
}

int call_once() {
  ifsreq req = acs::ifs::make_request();
  return acs::ifs::dispatch(&fs_function, IFSFN_READ, 1, IFSFH_RES_LOCAL, BCS_WANSI, &req);
}

// --- removal waits for a call inside the hook ---------------------------------------------------

ppIFSFileHookFunc g_blocking_cell;
std::mutex g_gate_lock;
std::condition_variable g_gate_cv;
bool g_inside = false;
bool g_gate_open = false;
std::atomic<int> g_blocking_entries{0};
std::atomic<bool> g_blocking_left{false};
std::atomic<int> g_nested_result{-1};

int blocking_hook(pIFSFunc fsd_fn, int fn, int drive, int res_kind, int code_page, pioreq pir) {
  if (g_blocking_entries.fetch_add(1) == 0) {
    std::unique_lock<std::mutex> hold(g_gate_lock);
    g_inside = true;
    g_gate_cv.notify_all();
    g_gate_cv.wait(hold, [] { return g_gate_open; });
    hold.unlock();
    // The nested call a hook makes for a handle's name, while removal is waiting.
    ifsreq local = *ifsreq_of(pir);
    g_nested_result.store(
        (*g_blocking_cell)(fsd_fn, IFSFN_ENUMHANDLE, drive, res_kind, code_page, &local.ifsir));
  }
  const int r = (*g_blocking_cell)(fsd_fn, fn, drive, res_kind, code_page, pir);
  g_blocking_left.store(true);
  return r;
}

TEST(ChainConcurrency, RemovalWaitsForTheCallInsideAndAllowsItsNestedCall) {
  acs::ifs::register_hook_chain();
  g_blocking_cell = IFSMgr_InstallFileSystemApiHook(&blocking_hook);
  ASSERT_NE(g_blocking_cell, nullptr);
  std::thread caller([] { call_once(); });
  {
    std::unique_lock<std::mutex> hold(g_gate_lock);
    g_gate_cv.wait(hold, [] { return g_inside; });
  }
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    EXPECT_EQ(IFSMgr_RemoveFileSystemApiHook(&blocking_hook), 0);
    removed.store(true);
  });
  // The hook is out of the chain at once: new calls pass it by, while removal still waits.
  while (acs::ifs::hook_count() != 0) std::this_thread::yield();
  const int fs_before = g_fs_calls.load();
  EXPECT_EQ(call_once(), 0);
  EXPECT_EQ(g_fs_calls.load(), fs_before + 1);
  EXPECT_EQ(g_blocking_entries.load(), 1) << "a call entered a hook being removed";
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(removed.load()) << "removal returned while a call was inside the hook";
  {
    std::lock_guard<std::mutex> hold(g_gate_lock);
    g_gate_open = true;
  }
  g_gate_cv.notify_all();
  remover.join();
  caller.join();
  EXPECT_TRUE(removed.load());
  EXPECT_TRUE(g_blocking_left.load());
  EXPECT_EQ(g_nested_result.load(), 0) << "the nested call reached the file system";
}

// --- many callers, hooks coming and going --------------------------------------------------------

struct Loadable {
  std::atomic<bool> loaded{false};
  std::atomic<int> violations{0};
  std::atomic<long> entries{0};
  ppIFSFileHookFunc cell = nullptr;  // written before the hook is installed
};
Loadable g_loadable[3];

template <int N>
int loadable_hook(pIFSFunc fsd_fn, int fn, int drive, int res_kind, int code_page, pioreq pir) {
  Loadable& me = g_loadable[N];
  if (!me.loaded.load()) me.violations.fetch_add(1);
  me.entries.fetch_add(1);
  // Every other call makes a nested call first, as a name request does.
  if ((me.entries.load() & 1) != 0) {
    ifsreq local = *ifsreq_of(pir);
    (*me.cell)(fsd_fn, IFSFN_ENUMHANDLE, drive, res_kind, code_page, &local.ifsir);
  }
  std::this_thread::yield();
  const int r = (*me.cell)(fsd_fn, fn, drive, res_kind, code_page, pir);
  if (!me.loaded.load()) me.violations.fetch_add(1);
  return r;
}

const pIFSFileHookFunc g_loadable_hooks[3] = {&loadable_hook<0>, &loadable_hook<1>, &loadable_hook<2>};

TEST(ChainConcurrency, NoCallIsInsideAHookAfterItsRemovalReturns) {
  acs::ifs::register_hook_chain();
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  std::atomic<int> errors{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&] {
      while (!stop.load()) {
        if (call_once() != 0) errors.fetch_add(1);
        calls.fetch_add(1);
      }
    });
  }
  // One thread per hook loads and unloads it, like a host loading and unloading a driver module.
  std::vector<std::thread> loaders;
  for (int h = 0; h < 3; ++h) {
    loaders.emplace_back([h] {
      Loadable& me = g_loadable[h];
      for (int round = 0; round < 150; ++round) {
        me.loaded.store(true);
        {
          // As the device host sends Sys_Dynamic_Device_Init: the hook joins the chain only after
          // the driver has stored its cell.
          acs::ifs::DeferHookInstalls init;
          me.cell = IFSMgr_InstallFileSystemApiHook(g_loadable_hooks[h]);
        }
        ASSERT_NE(me.cell, nullptr);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_EQ(acs::ifs::remove_hook(g_loadable_hooks[h]), 0);
        me.loaded.store(false);  // the "module" is gone from here on
      }
    });
  }
  for (auto& th : loaders) th.join();
  stop.store(true);
  for (auto& th : callers) th.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_GT(calls.load(), 0);
  long entered = 0;
  for (const Loadable& l : g_loadable) {
    EXPECT_EQ(l.violations.load(), 0);
    entered += l.entries.load();
  }
  EXPECT_GT(entered, 0);
  EXPECT_EQ(acs::ifs::hook_count(), 0);
}

// --- more callers than the count has stripes --------------------------------------------------

// A hook that knows how many calls are inside it. `gone` is set once its removal has returned and
// cleared before it is installed again: a call that enters while it is set entered a removed hook.
struct Counted {
  std::atomic<int> inside{0};
  std::atomic<bool> gone{true};
  std::atomic<long> entries{0};
  std::atomic<int> entered_removed{0};
  std::atomic<int> removal_left_calls_inside{0};
  ppIFSFileHookFunc cell = nullptr;
};
Counted g_counted[3];  // two removed by a loader thread, the third from inside its own hook
thread_local bool t_remove_from_inside = false;

template <int N>
int counted_hook(pIFSFunc fsd_fn, int fn, int drive, int res_kind, int code_page, pioreq pir) {
  Counted& me = g_counted[N];
  me.inside.fetch_add(1);
  if (me.gone.load()) me.entered_removed.fetch_add(1);
  me.entries.fetch_add(1);
  if (N == 2 && t_remove_from_inside) {
    // Removal from inside the hook still waits for the other threads' calls inside it: afterwards
    // this call is the only one.
    t_remove_from_inside = false;
    EXPECT_EQ(acs::ifs::remove_hook(&counted_hook<N>), 0);
    if (me.inside.load() != 1) me.removal_left_calls_inside.fetch_add(1);
    me.gone.store(true);
  }
  std::this_thread::yield();
  const int r = (*me.cell)(fsd_fn, fn, drive, res_kind, code_page, pir);
  me.inside.fetch_sub(1);
  return r;
}

const pIFSFileHookFunc g_counted_hooks[3] = {&counted_hook<0>, &counted_hook<1>, &counted_hook<2>};

void install_counted(int h) {
  Counted& me = g_counted[h];
  me.gone.store(false);
  acs::ifs::DeferHookInstalls init;
  me.cell = IFSMgr_InstallFileSystemApiHook(g_counted_hooks[h]);
}

// Waits until callers have entered the hook again, so each round overlaps calls inside it.
void await_entries(const Counted& me) {
  const long before = me.entries.load();
  while (me.entries.load() < before + 3) std::this_thread::yield();
}

TEST(ChainConcurrency, ManyMoreThreadsThanStripesNeverFindARemovedHookOrOutwaitARemoval) {
  acs::ifs::register_hook_chain();
  // More callers than stripes, so several threads count in on each stripe, the remover's own too.
  const int caller_count = static_cast<int>(acs::kGateStripes) + 8;
  std::atomic<bool> stop{false};
  std::atomic<int> errors{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < caller_count; ++t) {
    callers.emplace_back([&] {
      while (!stop.load()) {
        if (call_once() != 0) errors.fetch_add(1);
      }
    });
  }
  constexpr int kRounds = 60;
  std::vector<std::thread> loaders;
  for (int h = 0; h < 2; ++h) {
    loaders.emplace_back([h] {
      Counted& me = g_counted[h];
      for (int round = 0; round < kRounds; ++round) {
        install_counted(h);
        ASSERT_NE(me.cell, nullptr);
        await_entries(me);
        ASSERT_EQ(acs::ifs::remove_hook(g_counted_hooks[h]), 0);
        if (me.inside.load() != 0) me.removal_left_calls_inside.fetch_add(1);
        me.gone.store(true);
      }
    });
  }
  loaders.emplace_back([] {
    Counted& me = g_counted[2];
    for (int round = 0; round < kRounds; ++round) {
      install_counted(2);
      ASSERT_NE(me.cell, nullptr);
      await_entries(me);
      t_remove_from_inside = true;
      EXPECT_EQ(call_once(), 0);  // enters the hook, which removes itself
      EXPECT_FALSE(t_remove_from_inside) << "the loader's own call did not reach the hook";
      EXPECT_TRUE(me.gone.load());
    }
  });
  for (auto& th : loaders) th.join();
  stop.store(true);
  for (auto& th : callers) th.join();
  EXPECT_EQ(errors.load(), 0);
  for (const Counted& c : g_counted) {
    EXPECT_EQ(c.entered_removed.load(), 0) << "a call entered a hook after its removal returned";
    EXPECT_EQ(c.removal_left_calls_inside.load(), 0) << "removal returned with a call inside";
    EXPECT_EQ(c.inside.load(), 0);
    EXPECT_GE(c.entries.load(), 3 * kRounds);
  }
  EXPECT_EQ(acs::ifs::hook_count(), 0);
}

// --- drives and handles read while they change ---------------------------------------------------

// Two volumes, each with its own function and volume handle: a call that got one volume's
// function with the other's handle would count a mismatch.
std::atomic<int> g_volume_mismatch{0};
int g_volume_a = 0, g_volume_b = 0;
int fs_of_a(pioreq pir) {
  if (pir->ir_rh != &g_volume_a) g_volume_mismatch.fetch_add(1);
  return 0;
}
int fs_of_b(pioreq pir) {
  if (pir->ir_rh != &g_volume_b) g_volume_mismatch.fetch_add(1);
  return 0;
}

TEST(DriveConcurrency, ACallSeesOneMountWhole) {
  acs::ifs::VolumeFunctions a, b;
  a.by_fn[IFSFN_DELETE] = &fs_of_a;
  b.by_fn[IFSFN_DELETE] = &fs_of_b;
  std::atomic<bool> stop{false};
  std::atomic<long> answered{0}, invalid{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      while (!stop.load()) {
        ifsreq req = acs::ifs::make_request();
        const int r = acs::ifs::call_drive(3, IFSFN_DELETE, IFSFH_RES_LOCAL, BCS_WANSI, &req);
        (r == ERROR_INVALID_DRIVE ? invalid : answered).fetch_add(1);
      }
    });
  }
  // As many rounds as it takes the callers to make a good number of calls meanwhile.
  for (int round = 0; round < 20000 || answered.load() + invalid.load() < 20000; ++round) {
    if (round % 3 == 2) {
      acs::ifs::unmount_drive(3);
    } else {
      ASSERT_TRUE(
          acs::ifs::mount_drive(3, round % 3 == 0 ? &a : &b, round % 3 == 0 ? &g_volume_a : &g_volume_b));
    }
  }
  stop.store(true);
  for (auto& th : callers) th.join();
  acs::ifs::unmount_drive(3);
  EXPECT_EQ(g_volume_mismatch.load(), 0);
  EXPECT_GT(answered.load() + invalid.load(), 0);
}

TEST(HandleConcurrency, ALookupSeesOneOpenWhole) {
  // Every number is bound to a pair whose fields all name the same round, so a lookup that mixed
  // two opens (or an open and a close) shows as fields of different rounds.
  acs::ifs::HandleTable table;
  static char marks[4096];
  auto info_of = [](int round) {
    acs::ifs::HandleInfo info;
    info.fh = &marks[round % 4096];
    info.rh = &marks[(round + 1) % 4096];
    info.drive = round;
    return info;
  };
  std::atomic<bool> stop{false};
  std::atomic<long> torn{0}, seen{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        for (std::uint16_t sfn = 0; sfn < 8; ++sfn) {
          acs::ifs::HandleInfo got;
          if (!table.lookup(sfn, &got)) continue;
          seen.fetch_add(1);
          if (got.fh == nullptr && got.rh == nullptr && got.drive == 0) continue;  // opened, not yet bound
          const int round = got.drive;
          if (got.fh != &marks[round % 4096] || got.rh != &marks[(round + 1) % 4096]) torn.fetch_add(1);
        }
      }
    });
  }
  for (int round = 1; round < 30000 || seen.load() < 20000; ++round) {
    const std::uint16_t sfn = table.open(acs::ifs::HandleInfo{});
    ASSERT_LT(sfn, 8);
    ASSERT_TRUE(table.bind(sfn, info_of(round)));
    if (round % 4 != 0) {
      ASSERT_TRUE(table.close(sfn));
    } else if (table.size() >= 6) {
      for (std::uint16_t n = 0; n < 8; ++n) table.close(n);
    }
  }
  stop.store(true);
  for (auto& th : readers) th.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(seen.load(), 0);
  EXPECT_FALSE(table.lookup(acs::ifs::kNoSfn, nullptr));
}

}  // namespace
