// The hook chain: order, passing calls on through the cells, removal, limits.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "acsifs/manager/ifsmgr.h"
#include "platform/vxd/ifs.h"
#include "platform/vxd/vxd_host.h"

namespace {

std::vector<std::string> g_trace;
ppIFSFileHookFunc g_cell[3];

template <int N>
int tracing_hook(pIFSFunc fsd_fn, int fn, int drive, int res_kind, int code_page, pioreq pir) {
  g_trace.push_back("hook" + std::to_string(N) + ":" + std::to_string(fn) + ":" + std::to_string(drive) +
                    ":" + std::to_string(res_kind) + ":" + std::to_string(code_page));
  const int r = (*g_cell[N])(fsd_fn, fn, drive, res_kind, code_page, pir);
  g_trace.push_back("back" + std::to_string(N) + ":" + std::to_string(r));
  return r;
}

int refusing_hook(pIFSFunc, int, int, int, int, pioreq pir) {
  g_trace.push_back("refuse");
  pir->ir_error = ERROR_INVALID_FUNCTION;
  return ERROR_INVALID_FUNCTION;
}

int fs_function(pioreq pir) {
  g_trace.push_back("fs");
  pir->ir_error = 0;
  pir->ir_length = 42;
  return 0;
}

class Chain : public ::testing::Test {
 protected:
  void SetUp() override {
    acs::ifs::register_hook_chain();
    g_trace.clear();
    ASSERT_EQ(acs::ifs::hook_count(), 0);
  }
  void TearDown() override {
    acs::ifs::remove_hook(&tracing_hook<0>);
    acs::ifs::remove_hook(&tracing_hook<1>);
    acs::ifs::remove_hook(&tracing_hook<2>);
    acs::ifs::remove_hook(&refusing_hook);
  }
  void install_all() {
    g_cell[0] = IFSMgr_InstallFileSystemApiHook(&tracing_hook<0>);
    g_cell[1] = IFSMgr_InstallFileSystemApiHook(&tracing_hook<1>);
    g_cell[2] = IFSMgr_InstallFileSystemApiHook(&tracing_hook<2>);
    ASSERT_NE(g_cell[0], nullptr);
    ASSERT_NE(g_cell[1], nullptr);
    ASSERT_NE(g_cell[2], nullptr);
  }
  int call() {
    ifsreq req = acs::ifs::make_request();
    return acs::ifs::dispatch(&fs_function, IFSFN_OPEN, 1, IFSFH_RES_LOCAL, BCS_WANSI, &req);
  }
};

TEST_F(Chain, WithoutHooksTheFileSystemAnswers) {
  ifsreq req = acs::ifs::make_request();
  EXPECT_EQ(acs::ifs::dispatch(&fs_function, IFSFN_READ, 1, IFSFH_RES_LOCAL, BCS_WANSI, &req), 0);
  EXPECT_EQ(req.ifsir.ir_length, 42u);
  EXPECT_EQ(g_trace, std::vector<std::string>{"fs"});
  req.ifsir.ir_error = 0;
  EXPECT_EQ(acs::ifs::dispatch(nullptr, IFSFN_READ, 1, IFSFH_RES_LOCAL, BCS_WANSI, &req),
            ERROR_INVALID_FUNCTION);
  EXPECT_EQ(req.ifsir.ir_error, ERROR_INVALID_FUNCTION);
}

TEST_F(Chain, NewestHookFirstArgumentsPassedUnchanged) {
  install_all();
  EXPECT_EQ(acs::ifs::hook_count(), 3);
  EXPECT_EQ(call(), 0);
  const std::vector<std::string> expected = {"hook2:36:1:16:0", "hook1:36:1:16:0", "hook0:36:1:16:0", "fs",
                                             "back0:0",         "back1:0",         "back2:0"};
  EXPECT_EQ(g_trace, expected);
}

TEST_F(Chain, RemovingAMiddleHookRelinksTheChain) {
  install_all();
  EXPECT_EQ(IFSMgr_RemoveFileSystemApiHook(&tracing_hook<1>), 0);
  EXPECT_EQ(acs::ifs::hook_count(), 2);
  EXPECT_EQ(call(), 0);
  const std::vector<std::string> expected = {"hook2:36:1:16:0", "hook0:36:1:16:0", "fs", "back0:0",
                                             "back2:0"};
  EXPECT_EQ(g_trace, expected);
  // The top and then the bottom one.
  EXPECT_EQ(IFSMgr_RemoveFileSystemApiHook(&tracing_hook<2>), 0);
  EXPECT_EQ(IFSMgr_RemoveFileSystemApiHook(&tracing_hook<0>), 0);
  g_trace.clear();
  EXPECT_EQ(call(), 0);
  EXPECT_EQ(g_trace, std::vector<std::string>{"fs"});
}

TEST_F(Chain, AHookThatRefusesStopsTheCall) {
  g_cell[0] = IFSMgr_InstallFileSystemApiHook(&tracing_hook<0>);
  ASSERT_NE(IFSMgr_InstallFileSystemApiHook(&refusing_hook), nullptr);
  EXPECT_EQ(call(), ERROR_INVALID_FUNCTION);
  EXPECT_EQ(g_trace, std::vector<std::string>{"refuse"});
}

TEST_F(Chain, InstallAndRemoveErrors) {
  EXPECT_EQ(IFSMgr_InstallFileSystemApiHook(nullptr), nullptr);
  EXPECT_EQ(IFSMgr_RemoveFileSystemApiHook(&tracing_hook<0>), 1) << "not installed";
  g_cell[0] = IFSMgr_InstallFileSystemApiHook(&tracing_hook<0>);
  ASSERT_NE(g_cell[0], nullptr);
  EXPECT_EQ(IFSMgr_InstallFileSystemApiHook(&tracing_hook<0>), nullptr) << "twice";
  EXPECT_EQ(IFSMgr_RemoveFileSystemApiHook(&tracing_hook<0>), 0);
  EXPECT_EQ(IFSMgr_RemoveFileSystemApiHook(&tracing_hook<0>), 1) << "removed already";
  // Installed again after removal: it works as before.
  g_cell[0] = IFSMgr_InstallFileSystemApiHook(&tracing_hook<0>);
  ASSERT_NE(g_cell[0], nullptr);
  EXPECT_EQ(call(), 0);
  EXPECT_EQ(g_trace.front(), "hook0:36:1:16:0");
}

template <int N>
int passing_hook(pIFSFunc fsd_fn, int fn, int drive, int res_kind, int code_page, pioreq pir);
ppIFSFileHookFunc g_many[acs::ifs::kMaxHooks + 1];
template <int N>
int passing_hook(pIFSFunc fsd_fn, int fn, int drive, int res_kind, int code_page, pioreq pir) {
  pir->ir_pos += 1;  // counts the hooks the call went through
  return (*g_many[N])(fsd_fn, fn, drive, res_kind, code_page, pir);
}

template <int... K>
void install_many(std::integer_sequence<int, K...>, std::vector<pIFSFileHookFunc>* hooks) {
  (hooks->push_back(&passing_hook<K>), ...);
}

TEST_F(Chain, FullChainRefusesOneMore) {
  std::vector<pIFSFileHookFunc> hooks;
  install_many(std::make_integer_sequence<int, acs::ifs::kMaxHooks + 1>{}, &hooks);
  for (int i = 0; i < acs::ifs::kMaxHooks; ++i) {
    g_many[i] = IFSMgr_InstallFileSystemApiHook(hooks[i]);
    ASSERT_NE(g_many[i], nullptr) << i;
  }
  EXPECT_EQ(IFSMgr_InstallFileSystemApiHook(hooks[acs::ifs::kMaxHooks]), nullptr);
  ifsreq req = acs::ifs::make_request();
  EXPECT_EQ(acs::ifs::dispatch(&fs_function, IFSFN_READ, 1, 0, 0, &req), 0);
  EXPECT_EQ(req.ifsir.ir_pos, acs::ifs::kMaxHooks);
  // A freed slot can be had again.
  EXPECT_EQ(IFSMgr_RemoveFileSystemApiHook(hooks[5]), 0);
  g_many[acs::ifs::kMaxHooks] = IFSMgr_InstallFileSystemApiHook(hooks[acs::ifs::kMaxHooks]);
  EXPECT_NE(g_many[acs::ifs::kMaxHooks], nullptr);
  for (auto* h : hooks) IFSMgr_RemoveFileSystemApiHook(h);
  EXPECT_EQ(acs::ifs::hook_count(), 0);
}

TEST_F(Chain, InjectedInstallFailure) {
  acs::vxd::inject_failures(acs::vxd::Resource::hook, 0, 1);
  EXPECT_EQ(IFSMgr_InstallFileSystemApiHook(&tracing_hook<0>), nullptr);
  acs::vxd::clear_injected_failures();
  EXPECT_EQ(acs::ifs::hook_count(), 0);
}

// Removal from inside the hook's own call answers at once; the call still passes on.
ppIFSFileHookFunc g_self_cell;
int self_removing_hook(pIFSFunc fsd_fn, int fn, int drive, int res_kind, int code_page, pioreq pir);
int self_removing_hook(pIFSFunc fsd_fn, int fn, int drive, int res_kind, int code_page, pioreq pir) {
  g_trace.push_back("self");
  EXPECT_EQ(IFSMgr_RemoveFileSystemApiHook(&self_removing_hook), 0);
  return (*g_self_cell)(fsd_fn, fn, drive, res_kind, code_page, pir);
}

TEST_F(Chain, RemovalFromInsideItsOwnHook) {
  g_self_cell = IFSMgr_InstallFileSystemApiHook(&self_removing_hook);
  ASSERT_NE(g_self_cell, nullptr);
  EXPECT_EQ(call(), 0);
  EXPECT_EQ(g_trace, (std::vector<std::string>{"self", "fs"}));
  EXPECT_EQ(acs::ifs::hook_count(), 0);
  g_trace.clear();
  EXPECT_EQ(call(), 0);
  EXPECT_EQ(g_trace, std::vector<std::string>{"fs"});
}

}  // namespace

namespace {

TEST_F(Chain, DeferredInstallsJoinWhenTheScopeEnds) {
  {
    acs::ifs::DeferHookInstalls init;
    g_cell[0] = IFSMgr_InstallFileSystemApiHook(&tracing_hook<0>);
    {
      acs::ifs::DeferHookInstalls nested;  // only the outermost scope lets them join
      g_cell[1] = IFSMgr_InstallFileSystemApiHook(&tracing_hook<1>);
    }
    ASSERT_NE(g_cell[0], nullptr);
    ASSERT_NE(g_cell[1], nullptr);
    EXPECT_EQ(IFSMgr_InstallFileSystemApiHook(&tracing_hook<0>), nullptr) << "deferred is installed";
    // Calls made meanwhile, on this or another thread, pass the deferred hooks by.
    EXPECT_EQ(acs::ifs::hook_count(), 0);
    std::thread([this] { EXPECT_EQ(call(), 0); }).join();
    EXPECT_EQ(g_trace, std::vector<std::string>{"fs"});
    // Removed before joining: never joins.
    g_cell[2] = IFSMgr_InstallFileSystemApiHook(&tracing_hook<2>);
    EXPECT_EQ(IFSMgr_RemoveFileSystemApiHook(&tracing_hook<2>), 0);
  }
  EXPECT_EQ(acs::ifs::hook_count(), 2);
  g_trace.clear();
  EXPECT_EQ(call(), 0);
  const std::vector<std::string> expected = {"hook1:36:1:16:0", "hook0:36:1:16:0", "fs", "back0:0",
                                             "back1:0"};
  EXPECT_EQ(g_trace, expected);
}

}  // namespace
