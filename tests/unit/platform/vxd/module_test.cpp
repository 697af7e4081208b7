// A host loads a driver module with dlopen and the module finds every service in it.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <string>
#include <vector>

#include "acsifs/manager/ifsmgr.h"
#include "platform/vxd/ddb.h"
#include "platform/vxd/vxd_host.h"

namespace {

int answer_zero(pioreq pir) {
  pir->ir_error = 0;
  return 0;
}

std::vector<std::string> g_debug;
void collect(const char* text) { g_debug.emplace_back(text); }

TEST(Module, LoadsInitialisesHooksAndUnloads) {
  acs::ifs::register_hook_chain();  // as the host does before it loads a module
  void* module = dlopen(VXD_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto* ddb = static_cast<DDB*>(dlsym(module, "_The_DDB"));
  ASSERT_NE(ddb, nullptr);
  EXPECT_EQ(dlsym(module, "vxd_test_module_hidden"), nullptr) << "only the descriptor is exported";
  ASSERT_EQ(vxd_ddb_check(ddb), 1);
  EXPECT_EQ(std::memcmp(ddb->name, "VXDTEST ", DDB_NAME_SIZE), 0);

  const int hooks_before = acs::ifs::hook_count();
  ASSERT_EQ(ddb->control_proc(Sys_Dynamic_Device_Init, Get_Sys_VM_Handle(), nullptr), 1u);
  EXPECT_EQ(acs::ifs::hook_count(), hooks_before + 1);

  ifsreq req = acs::ifs::make_request();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(acs::ifs::dispatch(&answer_zero, IFSFN_OPEN, 1, IFSFH_RES_LOCAL, BCS_WANSI, &req), 0);
  }

  acs::vxd::set_debug_sink(&collect);
  int seen = -2;
  std::uint32_t returned = 0;
  DIOCParams dioc{};
  dioc.vm = Get_Sys_VM_Handle();
  dioc.ddb = ddb;
  dioc.io_code = 0x10;
  dioc.out_buffer = &seen;
  dioc.out_size = sizeof seen;
  dioc.bytes_returned = &returned;
  dioc.process = VWIN32_GetCurrentProcessHandle();
  EXPECT_EQ(ddb->control_proc(W32_DEVICEIOCONTROL, Get_Sys_VM_Handle(), &dioc), 0u);
  acs::vxd::set_debug_sink(nullptr);
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(returned, sizeof seen);
  EXPECT_EQ(g_debug, std::vector<std::string>{"control 0x10\n"});

  EXPECT_EQ(ddb->control_proc(Sys_Dynamic_Device_Exit, Get_Sys_VM_Handle(), nullptr), 1u);
  EXPECT_EQ(acs::ifs::hook_count(), hooks_before);
  EXPECT_EQ(dlclose(module), 0);
  // With the module gone the chain still answers.
  EXPECT_EQ(acs::ifs::dispatch(&answer_zero, IFSFN_OPEN, 1, IFSFH_RES_LOCAL, BCS_WANSI, &req), 0);
}

TEST(Module, DescriptorCheck) {
  DDB good{};
  good.sdk_version = DDB_SDK_VERSION;
  good.control_proc = [](uint32_t, VMHANDLE, DIOCParams*) -> uint32_t { return 1; };
  std::memcpy(good.mark, "\x76\x65\x72\x50", 4);
  EXPECT_EQ(vxd_ddb_check(&good), 1);
  DDB no_mark = good;
  no_mark.mark[3] = 0;
  DDB old_sdk = good;
  old_sdk.sdk_version = 0x030A;
  DDB no_proc = good;
  no_proc.control_proc = nullptr;
  for (const DDB* bad : {&no_mark, &old_sdk, &no_proc}) EXPECT_EQ(vxd_ddb_check(bad), 0);
  EXPECT_EQ(vxd_ddb_check(nullptr), 0);
}

}  // namespace
