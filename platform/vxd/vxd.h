// The ring-0 services a virtual device driver calls, done in user space on Linux.
//
// A driver (acsentry) is plain procedural code that calls these functions and nothing else of the
// system. They are extern "C" with the platform's names, so the driver built as a loadable module
// (acsentry.vxd) finds them in the program that loads it (see vxd_host.cmake), and the driver built
// as a static library finds them in acs_vxd.
//
// Every service here is safe to call from any thread at any time, unless its comment says otherwise.
// None of them calls back into a driver, so a driver may call them while holding its own locks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------------------------
// Virtual machines. There is one, the system virtual machine; its handle is never 0.

typedef struct vxd_vm* VMHANDLE;

VMHANDLE Get_Sys_VM_Handle(void);

// ---------------------------------------------------------------------------------------------
// Semaphores. A semaphore with one token is a mutual-exclusion lock: Wait_Semaphore takes a token,
// blocking the calling thread while none is left; Signal_Semaphore gives one back and wakes one
// waiter. Built on an atomic count and a futex: taking a free token is one atomic operation, and a
// hand-over orders memory as a mutex does, so ThreadSanitizer sees the ordering it makes. Waiting
// on a semaphore the thread already holds (one token) deadlocks, as on the original platform. A 0
// handle is ignored by Wait/Signal/Destroy.

typedef struct vxd_semaphore* SEMHANDLE;

#define BLOCK_SVC_INTS \
  0x00000001u  // flag of Wait_Semaphore: wake for service interrupts (accepted, no effect here)

// Answers the new semaphore, or 0 when none can be had (no memory, or a negative token count).
SEMHANDLE Create_Semaphore(int32_t tokens);
void Wait_Semaphore(SEMHANDLE sem, uint32_t flags);
void Signal_Semaphore(SEMHANDLE sem);
// Gives the semaphore back. Nobody may wait on it or use it afterwards.
void Destroy_Semaphore(SEMHANDLE sem);

// ---------------------------------------------------------------------------------------------
// Pages. _PageAllocate gives one block of npages pages of VXD_PAGE_SIZE bytes each, zero-filled,
// aligned to a page, locked in memory (mlock) where the system allows it (a refused lock does not
// fail the allocation). Answers the block's address, which is also its handle for _PageFree, or 0
// on failure (npages 0, no memory, or an injected failure). The page type, virtual machine, alignment
// mask, physical limits and physical-address result are accepted as the platform defines them and
// not otherwise used; phys_addr_out, when not 0, receives 0.

#define VXD_PAGE_SIZE 4096u
#define PG_SYS 1u
#define PAGELOCKED 0x00000080u
#define PAGEZEROINIT 0x00000001u  // accepted; every block is zero-filled anyway

void* _PageAllocate(uint32_t npages, uint32_t page_type, VMHANDLE vm, uint32_t align_mask, uint32_t min_phys,
                    uint32_t max_phys, void* phys_addr_out, uint32_t flags);
// Frees a block that _PageAllocate answered. Answers 1 when freed, 0 for a 0 or unknown handle
// (an unknown handle is left alone, never freed).
int _PageFree(void* block, uint32_t flags);

// ---------------------------------------------------------------------------------------------
// Heap. _HeapAllocate answers a block of at least nbytes bytes, aligned for any type, or 0 on failure
// (nbytes 0, no memory, or an injected failure). HEAPZEROINIT fills it with zero bytes.
// _HeapFree frees a block _HeapAllocate answered; a 0 block is ignored. Answers 1, or 0 for a 0 block.

#define HEAPZEROINIT 0x00000001u

void* _HeapAllocate(uint32_t nbytes, uint32_t flags);
int _HeapFree(void* block, uint32_t flags);

// ---------------------------------------------------------------------------------------------
// Time.
//
// VTD_Get_Real_Time: a 64-bit count of real-time ticks from a monotonic clock, VTD_TICKS_PER_SECOND
// ticks per second: the rate of the real platform's timer, 1.193182 MHz (0.838 us a tick), so that a
// difference of the low 32 bits spans 3,599 seconds, about an hour, before it wraps. Only
// differences mean anything.
#define VTD_TICKS_PER_SECOND 1193182ull
uint64_t VTD_Get_Real_Time(void);

// ---------------------------------------------------------------------------------------------
// The calling process.
//
// VWIN32_GetCurrentProcessHandle answers the record of the process the calling thread acts for
// (the host says which with vxd_act_for_process, see vxd_host.h). It never answers 0: a thread
// that acts for no process gets a record whose module selector maps to nothing.
//
// The record is our own. The 32-bit value at offset 0x38 is the selector of the process's module
// record. A driver reads it, sets its low three bits (or 7), and maps it with _SelectorMapFlat for the
// system virtual machine at offset 0; the module record's name, a zero-terminated 8-bit text in the
// ANSI code page (Windows-1251), lies 0xF2 bytes into the mapped record. The records stay valid and
// unchanged while the thread keeps acting for that process.

typedef struct vxd_process_record {
  int32_t pr_pid;  // process (thread group) id, 0 for none
  uint32_t pr_reserved0;
  uint64_t pr_start_time;  // the process's start time in clock ticks after boot (pid reuse guard)
  uint8_t pr_reserved1[0x38 - 16];
  uint32_t pr_module_selector;  // at 0x38: the selector of the module record
  uint32_t pr_reserved2;
} vxd_process_record;

#define VXD_MODULE_NAME_OFFSET 0xF2u
#define VXD_MODULE_NAME_ROOM 256u  // the module record's name field: 255 bytes and the zero byte

typedef struct vxd_module_record {
  int32_t mr_pid;  // the process whose module this is
  uint8_t mr_reserved[VXD_MODULE_NAME_OFFSET - 4];
  char mr_name[VXD_MODULE_NAME_ROOM];  // at 0xF2: module name, zero-terminated
} vxd_module_record;

typedef vxd_process_record* PROCESSHANDLE;

PROCESSHANDLE VWIN32_GetCurrentProcessHandle(void);

// The answer of _SelectorMapFlat for a selector that maps to nothing (all bits set).
#define SELECTOR_MAP_FAILED UINTPTR_MAX

// Maps a selector to the flat address of what it selects, plus offset. Answers SELECTOR_MAP_FAILED
// for a vm that is not the system virtual machine, a selector that selects nothing (0, unknown, or
// one whose thread no longer acts for a process), or an offset beyond the selected record.
// The low three bits of the selector are ignored, as the platform's are privilege and table bits.
uintptr_t _SelectorMapFlat(VMHANDLE vm, uint32_t selector, uint32_t offset);

// Handle holders. Answers 1 when the process the calling thread acts for holds at least one open
// handle of the driver (its device channel, opened through the device host), else 0. The device host
// records the holders (vxd_handle_opened / vxd_handle_closed in vxd_host.h) by process identity
// (pid and start time), so a process that reuses the pid of a former holder is not a holder.
// A driver uses it to tie an exemption to the process that controls it, not to a program name.
int VXD_Current_Process_Holds_Handle(void);

// ---------------------------------------------------------------------------------------------
// Debug output. Out_Debug_String hands the text to the debug sink the host set (vxd_set_debug_sink);
// with no sink set it does nothing and costs one atomic load. A 0 text is ignored.
void Out_Debug_String(const char* text);

#ifdef __cplusplus
}  // extern "C"
#endif
