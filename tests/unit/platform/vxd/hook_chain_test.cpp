// The hook services of the services layer reach the hook chain that the IFS manager above registers;
// this program links no IFS manager, so it starts with none.
#include <gtest/gtest.h>

#include "platform/vxd/ifs.h"
#include "platform/vxd/vxd_host.h"

namespace {

using acs::vxd::outstanding;
using acs::vxd::Resource;

int some_hook(pIFSFunc, int, int, int, int, pioreq) { return 0; }

pIFSFileHookFunc g_cell = nullptr;
pIFSFileHookFunc g_installed = nullptr;
int g_removed = 0;

ppIFSFileHookFunc fake_install(pIFSFileHookFunc hook) {
  g_installed = hook;
  return &g_cell;
}
int fake_remove(pIFSFileHookFunc hook) { return hook == g_installed ? (++g_removed, 0) : 1; }

const acs::vxd::HookChain kFakeChain{&fake_install, &fake_remove};

TEST(HookChain, WithoutARegisteredChainInstallFailsAndNothingIsCounted) {
  acs::vxd::register_hook_chain(nullptr);
  const long before = outstanding(Resource::hook);
  EXPECT_EQ(IFSMgr_InstallFileSystemApiHook(&some_hook), nullptr);
  EXPECT_EQ(IFSMgr_RemoveFileSystemApiHook(&some_hook), 1);
  EXPECT_EQ(outstanding(Resource::hook), before);
}

TEST(HookChain, TheRegisteredChainGetsTheHookAndAnInjectedFailureStopsBeforeIt) {
  acs::vxd::register_hook_chain(&kFakeChain);
  const long before = outstanding(Resource::hook);

  acs::vxd::inject_failures(Resource::hook, 0, 1);
  EXPECT_EQ(IFSMgr_InstallFileSystemApiHook(&some_hook), nullptr);
  EXPECT_EQ(g_installed, nullptr);
  acs::vxd::clear_injected_failures();

  EXPECT_EQ(IFSMgr_InstallFileSystemApiHook(&some_hook), &g_cell);
  EXPECT_EQ(g_installed, &some_hook);
  EXPECT_EQ(outstanding(Resource::hook), before + 1);
  EXPECT_EQ(IFSMgr_RemoveFileSystemApiHook(&some_hook), 0);
  EXPECT_EQ(g_removed, 1);
  EXPECT_EQ(outstanding(Resource::hook), before);
  acs::vxd::register_hook_chain(nullptr);
}

}  // namespace
