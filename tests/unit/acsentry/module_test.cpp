// The loadable module acsentry.vxd, loaded as the device host loads it: with dlopen, its services
// taken from this program.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "acsifs/manager/ifsmgr.h"
#include "common/ctl_codes.h"
#include "platform/vxd/ddb.h"
#include "platform/vxd/parsed_path.h"

namespace {

int answer_ok(pioreq pir) {
  pir->ir_error = 0;
  return 0;
}

struct Module {
  void* handle = nullptr;
  DDB* ddb = nullptr;
  Module() {
    acs::ifs::register_hook_chain();  // as the host does before it loads the driver
    handle = dlopen(ACSENTRY, RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) ddb = static_cast<DDB*>(dlsym(handle, "_The_DDB"));
  }
  ~Module() {
    if (handle != nullptr) dlclose(handle);
  }
  std::uint32_t control(std::uint32_t code, const void* in = nullptr, std::uint32_t size = 0) {
    std::uint32_t returned = 0;
    DIOCParams p{};
    p.vm = Get_Sys_VM_Handle();
    p.ddb = ddb;
    p.io_code = code;
    p.in_buffer = in;
    p.in_size = size;
    p.bytes_returned = &returned;
    return ddb->control_proc(W32_DEVICEIOCONTROL, p.vm, &p);
  }
};

int open_on_a() {
  acs::vxd::ParsedPathBuilder path;
  path.assign_utf8("\\SECRET\\X.TXT");
  ifsreq req = acs::ifs::make_request();
  req.ifsir.ir_ppath = path.get();
  return acs::ifs::dispatch(answer_ok, IFSFN_OPEN, 1, IFSFH_RES_LOCAL, BCS_WANSI, &req);
}

TEST(Module, ExportsOnlyTheDescriptorAndRunsInTheHost) {
  Module m;
  ASSERT_NE(m.handle, nullptr) << dlerror();
  ASSERT_NE(m.ddb, nullptr);
  EXPECT_EQ(vxd_ddb_check(m.ddb), 1);
  EXPECT_EQ(std::memcmp(m.ddb->name, "ACSNTRY ", 8), 0);
  EXPECT_EQ(dlsym(m.handle, "_ZN8acsentry10initialiseEv"), nullptr);
  EXPECT_EQ(dlsym(m.handle, "_ZN8acsentry7fs_hookEPFiP5ioreqEiiiiS1_"), nullptr);

  ASSERT_EQ(m.ddb->control_proc(Sys_Dynamic_Device_Init, Get_Sys_VM_Handle(), nullptr), 1u);
  EXPECT_EQ(m.control(DIOC_OPEN), 0u);
  EXPECT_EQ(acs::ifs::hook_count(), 1);
  const std::uint8_t drive = 'A';
  EXPECT_EQ(m.control(acs::GUARD_SET_DRIVE, &drive, 1), 0u);
  EXPECT_EQ(m.control(acs::GUARD_LOCK_ALL), 0u);
  EXPECT_EQ(open_on_a(), 1);
  EXPECT_EQ(m.control(DIOC_CLOSEHANDLE), 1u);
  EXPECT_EQ(m.ddb->control_proc(Sys_Dynamic_Device_Exit, Get_Sys_VM_Handle(), nullptr), 1u);
  EXPECT_EQ(acs::ifs::hook_count(), 0);
  EXPECT_EQ(open_on_a(), 0);
}

TEST(Module, LoadingAgainStartsFromTheInitialState) {
  for (int round = 0; round < 2; ++round) {
    Module m;
    ASSERT_NE(m.ddb, nullptr);
    ASSERT_EQ(m.ddb->control_proc(Sys_Dynamic_Device_Init, Get_Sys_VM_Handle(), nullptr), 1u);
    EXPECT_EQ(open_on_a(), 0) << "round " << round;  // Open mode, drive E
    EXPECT_EQ(m.control(acs::GUARD_LOCK_ALL), 0u);
    EXPECT_EQ(open_on_a(), 0) << "round " << round;  // drive E is protected, not A
    const std::uint8_t drive = 'A';
    EXPECT_EQ(m.control(acs::GUARD_SET_DRIVE, &drive, 1), 0u);
    EXPECT_EQ(open_on_a(), 1) << "round " << round;
    EXPECT_EQ(m.ddb->control_proc(Sys_Dynamic_Device_Exit, Get_Sys_VM_Handle(), nullptr), 1u);
  }
}

}  // namespace
