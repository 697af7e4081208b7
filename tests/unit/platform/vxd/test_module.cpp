// A small driver module: its descriptor, a control procedure that installs a counting hook at
// init and removes it at exit, and a table naming every service, so loading it fails unless the
// host exports them all.
#include "platform/vxd/ddb.h"
#include "platform/vxd/ifs.h"
#include "platform/vxd/vxd.h"

namespace {

ppIFSFileHookFunc g_previous = nullptr;
int g_calls = 0;  // hooked calls since init (the test runs one thread)

int counting_hook(pIFSFunc fsd_fn, int fn, int drive, int res_kind, int code_page, pioreq pir) {
  ++g_calls;
  return (*g_previous)(fsd_fn, fn, drive, res_kind, code_page, pir);
}

// Every service, by address: the dynamic loader must resolve each one from the host.
using AnyFn = void (*)();
#define SERVICE(f) reinterpret_cast<AnyFn>(&f)
AnyFn const g_services[] = {
    SERVICE(Get_Sys_VM_Handle),
    SERVICE(Create_Semaphore),
    SERVICE(Wait_Semaphore),
    SERVICE(Signal_Semaphore),
    SERVICE(Destroy_Semaphore),
    SERVICE(_PageAllocate),
    SERVICE(_PageFree),
    SERVICE(_HeapAllocate),
    SERVICE(_HeapFree),
    SERVICE(VTD_Get_Real_Time),
    SERVICE(VWIN32_GetCurrentProcessHandle),
    SERVICE(_SelectorMapFlat),
    SERVICE(VXD_Current_Process_Holds_Handle),
    SERVICE(Out_Debug_String),
    SERVICE(IFSMgr_InstallFileSystemApiHook),
    SERVICE(IFSMgr_RemoveFileSystemApiHook),
    SERVICE(IFSMgr_GetHeap),
    SERVICE(IFSMgr_RetHeap),
    SERVICE(UniToBCSPath),
    SERVICE(UniToBCS),
    SERVICE(IFSMgr_Get_DOSTime),
};

uint32_t control(uint32_t message, VMHANDLE /*vm*/, DIOCParams* dioc) {
  switch (message) {
    case Sys_Dynamic_Device_Init:
      g_calls = 0;
      g_previous = IFSMgr_InstallFileSystemApiHook(&counting_hook);
      return g_previous != nullptr ? 1u : 0u;
    case Sys_Dynamic_Device_Exit: IFSMgr_RemoveFileSystemApiHook(&counting_hook); return 1;
    case W32_DEVICEIOCONTROL:
      if (dioc->io_code == DIOC_OPEN) return 0;
      if (dioc->io_code == 0x10 && dioc->out_size >= sizeof(int)) {
        // Answers the hooked calls seen, and that every service resolved.
        int answer = g_calls;
        for (AnyFn f : g_services) {
          if (f == nullptr) answer = -1;
        }
        __builtin_memcpy(dioc->out_buffer, &answer, sizeof answer);
        *dioc->bytes_returned = sizeof answer;
        Out_Debug_String("control 0x10\n");
        return 0;
      }
      return 1;
    default: return 1;
  }
}

void no_api() {}

}  // namespace

extern "C" {
VXD_EXPORT DDB _The_DDB = {
    nullptr,
    DDB_SDK_VERSION,
    UNDEFINED_DEVICE_ID,
    1,
    0,
    0,
    {'V', 'X', 'D', 'T', 'E', 'S', 'T', ' '},
    UNDEFINED_INIT_ORDER,
    &control,
    &no_api,
    &no_api,
    0,
    0,
    nullptr,
    nullptr,
    0,
    nullptr,
    {DDB_MARK_0, DDB_MARK_1, DDB_MARK_2, DDB_MARK_3},
};
}

// Not marked for export: must stay hidden.
extern "C" int vxd_test_module_hidden() { return 1; }
