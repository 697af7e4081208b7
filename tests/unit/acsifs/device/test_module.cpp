// A small driver module for the device host's tests. It tells what reaches its control procedure
// through the debug output, so a test can still read it after the module is unloaded:
//   "init", "exit", and "ioctl CODE IN_SIZE PID HOLDER" for each W32_DEVICEIOCONTROL.
// Code 0x83000104 sets a value from its input byte, code 0x83000108 answers it in one output byte,
// code 0x8300010C echoes its input reversed, the guard's codes answer 0. Built several times with
// TEST_MODULE_* switches.
#include <stdio.h>
#include <string.h>

#include "platform/vxd/ddb.h"
#include "platform/vxd/vxd.h"

#ifndef TEST_MODULE_NAME
#define TEST_MODULE_NAME "TSTDEV  "
#endif

namespace {

unsigned char value = 0;  // a fresh load starts from 0

void say(const char* text) { Out_Debug_String(text); }

uint32_t control(uint32_t message, VMHANDLE, DIOCParams* dioc) {
  if (message == Sys_Dynamic_Device_Init) {
    say("init");
#ifdef TEST_MODULE_FAIL_INIT
    return 0;
#else
    return 1;
#endif
  }
  if (message == Sys_Dynamic_Device_Exit) {
    say("exit");
    return 1;
  }
  if (message != W32_DEVICEIOCONTROL || dioc == nullptr) return 1;
  char line[128];
  snprintf(line, sizeof line, "ioctl %x %u %d %d", dioc->io_code, dioc->in_size,
           dioc->process ? dioc->process->pr_pid : -1, VXD_Current_Process_Holds_Handle());
  say(line);
  switch (dioc->io_code) {
    case DIOC_OPEN:
#ifdef TEST_MODULE_REFUSE_OPEN
      return 5;
#else
      return 0;
#endif
    case 0x83000104u:
      if (dioc->in_size < 1) return 87;
      value = static_cast<const unsigned char*>(dioc->in_buffer)[0];
      return 0;
    case 0x83000108u:
      if (dioc->out_size < 1) return 122;
      static_cast<unsigned char*>(dioc->out_buffer)[0] = value;
      *dioc->bytes_returned = 1;
      return 0;
    case 0x8300010Cu: {
      if (dioc->out_size < dioc->in_size) return 122;
      const unsigned char* in = static_cast<const unsigned char*>(dioc->in_buffer);
      unsigned char* out = static_cast<unsigned char*>(dioc->out_buffer);
      for (uint32_t i = 0; i < dioc->in_size; ++i) out[i] = in[dioc->in_size - 1 - i];
      *dioc->bytes_returned = dioc->in_size;
      return 0;
    }
    default:
      // The guard's codes (GUARD_OPEN_ALL to GUARD_SET_PROGRAM) are accepted and change nothing.
      return dioc->io_code >= 0x83000048u && dioc->io_code <= 0x8300005Cu && dioc->io_code % 4 == 0 ? 0 : 1;
  }
}

void nothing() {}

}  // namespace

extern "C" {
VXD_EXPORT DDB _The_DDB = {
    nullptr,
    DDB_SDK_VERSION,
    UNDEFINED_DEVICE_ID,
    1,
    0,
    0,
    {TEST_MODULE_NAME[0], TEST_MODULE_NAME[1], TEST_MODULE_NAME[2], TEST_MODULE_NAME[3], TEST_MODULE_NAME[4],
     TEST_MODULE_NAME[5], TEST_MODULE_NAME[6], TEST_MODULE_NAME[7]},
    UNDEFINED_INIT_ORDER,
    control,
    nothing,
    nothing,
    0,
    0,
    nullptr,
    nullptr,
    0,
    nullptr,
    {DDB_MARK_0, DDB_MARK_1, DDB_MARK_2, DDB_MARK_3}};
}
