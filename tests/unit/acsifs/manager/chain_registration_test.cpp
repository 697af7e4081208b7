// Where a driver's hook goes: the services layer reaches the manager's chain only once the program
// registered it, as the host does at its start; linking the manager in registers nothing. A program
// of its own, so that nothing registered the chain before this test begins.
#include <gtest/gtest.h>

#include "acsifs/manager/ifsmgr.h"
#include "platform/vxd/ifs.h"

namespace {

ppIFSFileHookFunc g_cell = nullptr;
int g_hook_calls = 0;
int g_fs_calls = 0;

int counting_hook(pIFSFunc fsd_fn, int fn, int drive, int res_kind, int code_page, pioreq pir) {
  ++g_hook_calls;
  return (*g_cell)(fsd_fn, fn, drive, res_kind, code_page, pir);
}

int fs_function(pioreq pir) {
  ++g_fs_calls;
  pir->ir_error = 0;
  return 0;
}

int call() {
  ifsreq req = acs::ifs::make_request();
  return acs::ifs::dispatch(&fs_function, IFSFN_OPEN, 1, IFSFH_RES_LOCAL, BCS_WANSI, &req);
}

TEST(ChainRegistration, ADriversHookReachesTheChainOnlyOnceTheProgramRegisteredIt) {
  // Not registered yet: the driver's install is refused and nothing joins the chain.
  EXPECT_EQ(IFSMgr_InstallFileSystemApiHook(&counting_hook), nullptr);
  EXPECT_EQ(IFSMgr_RemoveFileSystemApiHook(&counting_hook), 1);
  EXPECT_EQ(acs::ifs::hook_count(), 0);
  EXPECT_EQ(call(), 0);
  EXPECT_EQ(g_hook_calls, 0);
  EXPECT_EQ(g_fs_calls, 1);

  acs::ifs::register_hook_chain();
  g_cell = IFSMgr_InstallFileSystemApiHook(&counting_hook);
  ASSERT_NE(g_cell, nullptr);
  EXPECT_EQ(acs::ifs::hook_count(), 1);
  EXPECT_EQ(call(), 0);
  EXPECT_EQ(g_hook_calls, 1);
  EXPECT_EQ(g_fs_calls, 2);

  // Registering again keeps the chain as it is, the hook in it.
  acs::ifs::register_hook_chain();
  EXPECT_EQ(acs::ifs::hook_count(), 1);
  EXPECT_EQ(call(), 0);
  EXPECT_EQ(g_hook_calls, 2);

  EXPECT_EQ(IFSMgr_RemoveFileSystemApiHook(&counting_hook), 0);
  EXPECT_EQ(acs::ifs::hook_count(), 0);
  EXPECT_EQ(call(), 0);
  EXPECT_EQ(g_hook_calls, 2);
  EXPECT_EQ(g_fs_calls, 4);
}

}  // namespace
