// The device descriptor block of a loadable driver, the control messages the host sends to its
// control procedure, and the DeviceIoControl parameter block.
//
// A driver module is an ELF shared object that exports one data symbol, _The_DDB, of type DDB
// (extern "C"). The host (the device host) finds it with dlsym, checks it with vxd_ddb_check and
// the name it expects, then calls ddb_control_proc:
//   Sys_Dynamic_Device_Init          after loading           answer 1 success, 0 failure
//   W32_DEVICEIOCONTROL with code 0  when a handle is opened answer 0 accepts the open
//   W32_DEVICEIOCONTROL              every DeviceIoControl    answer 0 success, else the error code
//   W32_DEVICEIOCONTROL code ~0      when a handle is closed  answer ignored
//   Sys_Dynamic_Device_Exit          before unloading        answer 1 success, 0 failure
// Any other message: answer 1 means success, 0 failure.
#pragma once

#include <stdint.h>

#include "platform/vxd/vxd.h"

#ifdef __cplusplus
extern "C" {
#endif

// Marks the one symbol a driver module exports: extern "C" { VXD_EXPORT DDB _The_DDB = {...}; }
// (modules are built with hidden visibility, see acs_vxd_module in vxd_host.cmake).
#define VXD_EXPORT __attribute__((visibility("default")))

// Control messages.
#define Sys_Dynamic_Device_Init 0x1Bu
#define Sys_Dynamic_Device_Exit 0x1Cu
#define W32_DEVICEIOCONTROL 0x23u

// Control codes the platform itself sends with W32_DEVICEIOCONTROL.
#define DIOC_OPEN 0x00000000u
#define DIOC_CLOSEHANDLE 0xFFFFFFFFu

// The DeviceIoControl parameter block, passed with W32_DEVICEIOCONTROL. Buffers are the caller's
// memory (the device host's copies of what the peer sent), valid for the length of the call.
// The input size is exact: a driver must read no byte of in_buffer beyond in_size.
typedef struct DIOCParams {
  void* internal;            // reserved for the platform
  VMHANDLE vm;               // the virtual machine of the caller (the system virtual machine)
  void* ddb;                 // the descriptor block of the driver called
  uint32_t io_code;          // the control code
  const void* in_buffer;     // input bytes, 0 when in_size is 0
  uint32_t in_size;          // number of input bytes
  void* out_buffer;          // output buffer, 0 when out_size is 0
  uint32_t out_size;         // its size in bytes
  uint32_t* bytes_returned;  // where the driver stores the number of output bytes written; never 0
  void* overlapped;          // always 0 here
  uint64_t device_handle;    // the handle this call came through (the host's number for it)
  PROCESSHANDLE process;     // the record of the calling process
} DIOCParams;

// The control procedure. dioc is the parameter block for W32_DEVICEIOCONTROL and 0 for every other
// message.
typedef uint32_t (*vxd_control_proc)(uint32_t message, VMHANDLE vm, DIOCParams* dioc);
typedef void (*vxd_api_proc)(void);

#define DDB_SDK_VERSION 0x0400u
#define UNDEFINED_DEVICE_ID 0u
#define UNDEFINED_INIT_ORDER 0x80000000u
#define DDB_NAME_SIZE 8u
#define DDB_MARK_0 0x76u
#define DDB_MARK_1 0x65u
#define DDB_MARK_2 0x72u
#define DDB_MARK_3 0x50u

// The device descriptor block, in the platform's field order with natural 64-bit layout.
typedef struct DDB {
  struct DDB* next;            // 0; the host keeps its own list
  uint16_t sdk_version;        // DDB_SDK_VERSION
  uint16_t req_device_number;  // UNDEFINED_DEVICE_ID
  uint8_t dev_major_version;
  uint8_t dev_minor_version;
  uint16_t flags;
  char name[DDB_NAME_SIZE];  // blank-padded, no zero byte
  uint32_t init_order;       // UNDEFINED_INIT_ORDER
  vxd_control_proc control_proc;
  vxd_api_proc v86_api_proc;
  vxd_api_proc pm_api_proc;
  uint32_t v86_api_csip;
  uint32_t pm_api_csip;
  void* reference_data;
  void* service_table;  // a table with service_table_size entries
  uint32_t service_table_size;
  void* win32_service_table;
  uint8_t mark[4];  // DDB_MARK_0 .. DDB_MARK_3
} DDB;

// Answers 1 when d looks like a descriptor block a host may use: not 0, the mark bytes present,
// the SDK version DDB_SDK_VERSION and a control procedure set; else 0.
int vxd_ddb_check(const DDB* d);

#ifdef __cplusplus
}  // extern "C"
#endif
