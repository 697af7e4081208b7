// The installable file system interface: function numbers, the request block, the parsed path, the
// find and search records, the hook and file-system function types, and the IFS manager services a
// driver calls (hook install and removal, its small heap, name conversion, DOS time).
//
// One file-system call travels as: the host builds an ifsreq and calls its IFS manager's dispatch
// with the file system's function for this call, the function number, the drive, the resource kind
// and the code page. The manager calls the newest hook; each hook calls the one before it through
// the cell IFSMgr_InstallFileSystemApiHook answered; the bottom of the chain calls the file system's
// function with the request.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "common/path_text.h"
#include "common/win_errors.h"
#include "platform/vxd/vxd.h"

// Error codes (ir_error and the answer of a hook or file-system function; 0 is success): the
// platform's error numbers, ERROR_INVALID_FUNCTION (1) also the guard's refusal.
using namespace acs::winerror;

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------------------------
// Function numbers.
#define IFSFN_READ 0
#define IFSFN_WRITE 1
#define IFSFN_FINDNEXT 2
#define IFSFN_FCNNEXT 3
#define IFSFN_SEEK 10
#define IFSFN_CLOSE 11
#define IFSFN_COMMIT 12
#define IFSFN_FILELOCKS 13
#define IFSFN_FILETIMES 14
#define IFSFN_PIPEREQUEST 15
#define IFSFN_HANDLEINFO 16
#define IFSFN_ENUMHANDLE 17  // issued only by a hook that asks for a handle's name
#define IFSFN_FINDCLOSE 18
#define IFSFN_FCNCLOSE 19
#define IFSFN_CONNECT 30
#define IFSFN_DELETE 31
#define IFSFN_DIR 32
#define IFSFN_FILEATTRIB 33
#define IFSFN_FLUSH 34
#define IFSFN_GETDISKINFO 35
#define IFSFN_OPEN 36
#define IFSFN_RENAME 37
#define IFSFN_SEARCH 38
#define IFSFN_QUERY 39
#define IFSFN_DISCONNECT 40
#define IFSFN_UNCPIPEREQ 41
#define IFSFN_IOCTL16DRIVE 42
#define IFSFN_GETDISKPARMS 43
#define IFSFN_FINDOPEN 44
#define IFSFN_DASDIO 45

// Drive number of a call with no drive letter.
#define IFS_NO_DRIVE 0xFF

// Resource kinds.
#define IFSFH_RES_UNC 0x01
#define IFSFH_RES_NETWORK 0x08
#define IFSFH_RES_LOCAL 0x10
#define IFSFH_RES_CFSD 0x80

// Character sets of name conversion and code pages of a call.
#define BCS_WANSI 0  // the ANSI code page: Windows-1251
#define BCS_OEM 1    // the OEM code page: CP866

// ---------------------------------------------------------------------------------------------
// Sub-kinds (ir_flags) and options (ir_options) by function.

// OPEN: ir_flags = access | sharing; ir_options = action bits.
#define ACCESS_MODE_MASK 0x07
#define ACCESS_READONLY 0x00
#define ACCESS_WRITEONLY 0x01
#define ACCESS_READWRITE 0x02
#define ACCESS_EXECUTE 0x03
#define SHARE_MODE_MASK 0x70
#define SHARE_COMPATIBILITY 0x00
#define SHARE_DENYREADWRITE 0x10
#define SHARE_DENYWRITE 0x20
#define SHARE_DENYREAD 0x30
#define SHARE_DENYNONE 0x40
#define ACTION_OPENEXISTING 0x01
#define ACTION_REPLACEEXISTING 0x02
#define ACTION_CREATENEW 0x10
// Answer of OPEN in ir_options: what the open did.
#define ACTION_OPENED 1
#define ACTION_CREATED 2
#define ACTION_REPLACED 3

// CLOSE: ir_flags = close kind.
#define CLOSE_HANDLE 0
#define CLOSE_FOR_PROCESS 1
#define CLOSE_FINAL 2

// SEEK: ir_flags = origin; ir_pos = offset in, new position out.
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2

// COMMIT: ir_options.
#define FILE_COMMIT_NOACCESSUPDATE 0
#define FILE_COMMIT_ASYNC 4

// FILELOCKS: ir_flags; ir_pos = start, ir_aux2 = length.
#define LOCK_REGION 0
#define UNLOCK_REGION 1

// FILETIMES: ir_flags; the DOS date and time in ir_dostime.
#define GET_MODIFY_DATETIME 0
#define SET_MODIFY_DATETIME 1
#define GET_LAST_ACCESS_DATETIME 4
#define SET_LAST_ACCESS_DATETIME 5
#define GET_CREATION_DATETIME 6
#define SET_CREATION_DATETIME 7

// FILEATTRIB: ir_flags; attributes in ir_attr, times in ir_dostime.
#define GET_ATTRIBUTES 0
#define SET_ATTRIBUTES 1
#define GET_ATTRIB_COMP_FILESIZE 2
#define SET_ATTRIB_MODIFY_DATETIME 3
#define GET_ATTRIB_MODIFY_DATETIME 4
#define SET_ATTRIB_LAST_ACCESS_DATETIME 5
#define GET_ATTRIB_LAST_ACCESS_DATETIME 6
#define SET_ATTRIB_CREATION_DATETIME 7
#define GET_ATTRIB_CREATION_DATETIME 8

// DIR: ir_flags.
#define CREATE_DIR 0
#define DELETE_DIR 1
#define CHECK_DIR 2
#define QUERY_DIR 3

// SEARCH: ir_flags.
#define SEARCH_FIRST 0
#define SEARCH_NEXT 1

// ENUMHANDLE: ir_flags. With ENUMH_GETFILENAME the file system writes the handle's path as a
// ParsedPath into the buffer at ir_ppath, which holds IFS_NAME_BUFFER_ROOM bytes, and answers 0;
// a path that does not fit answers ERROR_MORE_DATA and leaves the buffer unspecified.
#define ENUMH_GETFILEINFO 0
#define ENUMH_GETFILENAME 1
#define IFS_NAME_BUFFER_ROOM acs::kPathTextRoom

// DOS file attributes (ir_attr, find data, search entries).
#define FILE_ATTRIBUTE_READONLY 0x01
#define FILE_ATTRIBUTE_HIDDEN 0x02
#define FILE_ATTRIBUTE_SYSTEM 0x04
#define FILE_ATTRIBUTE_LABEL 0x08
#define FILE_ATTRIBUTE_DIRECTORY 0x10
#define FILE_ATTRIBUTE_ARCHIVE 0x20

// ---------------------------------------------------------------------------------------------
// Parsed path: a 4-byte header followed by the path's elements, one per name, from the root of the
// drive ("\DIR\FILE.TXT" has the elements DIR and FILE.TXT; the root has none). Each element is a
// 16-bit length in bytes (the length word included) followed by its UTF-16 characters, no zero.
// The element list ends with an element of length 0. All parts are 2-byte aligned.
// Use the accessors below rather than indexing; build one with acs::vxd::ParsedPathBuilder
// (platform/vxd/parsed_path.h).

typedef struct ParsedPath {
  uint16_t pp_totalLength;   // bytes of the whole path: header, elements and the ending 0 length
  uint16_t pp_prefixLength;  // bytes from the start to the last element (4 for a root path)
} ParsedPath;

typedef struct PathElement {
  uint16_t pe_length;  // bytes of this element, the length word included; 0 ends the list
} PathElement;

#define PP_HEADER_SIZE 4u
typedef ParsedPath* path_t;

static inline PathElement* pp_elements(ParsedPath* p) {
  return (PathElement*)((unsigned char*)p + PP_HEADER_SIZE);
}
static inline const PathElement* pp_elements_c(const ParsedPath* p) {
  return (const PathElement*)((const unsigned char*)p + PP_HEADER_SIZE);
}
static inline const uint16_t* pe_unichars(const PathElement* e) {
  return (const uint16_t*)((const unsigned char*)e + 2);
}
static inline uint32_t pe_char_count(const PathElement* e) {
  return e->pe_length >= 2 ? (uint32_t)(e->pe_length - 2) / 2u : 0u;
}
// The element after e, or 0 when e is the ending element.
static inline const PathElement* pe_next(const PathElement* e) {
  return e->pe_length < 2 ? (const PathElement*)0
                          : (const PathElement*)((const unsigned char*)e + ((e->pe_length + 1u) & ~1u));
}

// ---------------------------------------------------------------------------------------------
// Find data (FINDOPEN, FINDNEXT): what ir_data points to. The file name begins 44 bytes in.
typedef struct vxd_file_time {
  uint32_t low;  // 100-ns units since 1601-01-01, low and high halves
  uint32_t high;
} vxd_file_time;

typedef struct vxd_find_data {
  uint32_t attributes;  // DOS attributes
  vxd_file_time creation_time;
  vxd_file_time last_access_time;
  vxd_file_time last_write_time;
  uint32_t size_high;
  uint32_t size_low;
  uint32_t reserved0;
  uint32_t reserved1;
  uint16_t file_name[acs::kPathTextRoom];  // at 44: UTF-16, zero-terminated
  uint16_t short_name[14];  // UTF-16 8.3 name, zero-terminated, may be empty
} vxd_find_data;

// Search record (SEARCH): what ir_data points to. The 13-byte name field begins 30 bytes in.
typedef struct vxd_search_entry {
  uint8_t key[21];  // the file system's place in the search
  uint8_t attributes;
  uint16_t time;  // DOS time
  uint16_t date;  // DOS date
  uint32_t size;
  char name[13];  // at 30: 8.3 name in the OEM code page, zero-terminated or blank-padded
} __attribute__((packed)) vxd_search_entry;

// ---------------------------------------------------------------------------------------------
// The request block.

struct ioreq;
struct ifsreq;
typedef struct ioreq* pioreq;

// A file-system function: what the file system beneath does for one call. pir is always the ifsir of
// an ifsreq. Answers the error code (0 success), which it also stores in ir_error.
typedef int (*pIFSFunc)(pioreq pir);

// A hook. fsd_fn is the file system's function for this call, then the function number, drive
// (1 A:, 2 B:, ..., IFS_NO_DRIVE), resource kind, code page and request. Answers the error code.
typedef int (*pIFSFileHookFunc)(pIFSFunc fsd_fn, int fn, int drive, int res_kind, int code_page, pioreq pir);
// The cell that holds the previous hook; a hook calls (*cell)(...) to pass a call on.
typedef pIFSFileHookFunc* ppIFSFileHookFunc;

// The further functions of a handle. hm_enumhandle answers IFSFN_ENUMHANDLE requests.
typedef struct hndlmisc {
  uint16_t hm_version;
  uint8_t hm_revision;
  uint8_t hm_num_funcs;
  pIFSFunc hm_seek;
  pIFSFunc hm_close;
  pIFSFunc hm_commit;
  pIFSFunc hm_filelocks;
  pIFSFunc hm_filetimes;
  pIFSFunc hm_piperequest;
  pIFSFunc hm_handleinfo;
  pIFSFunc hm_enumhandle;
} hndlmisc;

// The function table of a handle, answered by the file system in ir_hfunc on OPEN and FINDOPEN.
// Calls on a handle go to: READ hf_read, WRITE hf_write, SEEK hm_seek, CLOSE hm_close, COMMIT
// hm_commit, FILELOCKS hm_filelocks, FILETIMES hm_filetimes, PIPEREQUEST hm_piperequest, HANDLEINFO
// hm_handleinfo, ENUMHANDLE hm_enumhandle; on a find handle FINDNEXT hf_read, FINDCLOSE hm_close.
// A 0 entry answers ERROR_INVALID_FUNCTION.
typedef struct hndlfunc {
  pIFSFunc hf_read;
  pIFSFunc hf_write;
  hndlmisc* hf_misc;
} hndlfunc;

// The request proper, in the platform's order of the fields a hook looks at, natural 64-bit layout.
// A hook's saved copy of the request is sizeof(struct ioreq) bytes.
typedef struct ioreq {
  union {
    uint32_t ir_length;  // READ/WRITE: bytes asked (in) and done (out); GETDISKINFO: a factor
    uint32_t ir_attr;    // find, search, FILEATTRIB: attribute word
  };
  uint8_t ir_flags;  // the function's sub-kind (see the constants above)
  uint8_t ir_reserved0;
  uint16_t ir_sfn;  // system file number of the handle
  path_t ir_ppath;  // parsed path of a named call; ENUMHANDLE: the name buffer
  union {
    path_t ir_ppath2;  // RENAME: parsed target path
    void* ir_aux1;
  };
  void* ir_data;        // READ/WRITE: the bytes; find: vxd_find_data; search: vxd_search_entry
  uint16_t ir_options;  // OPEN: action flags (in) / action done (out); COMMIT: options
  uint16_t ir_error;    // error code, 0 for success
  uint32_t ir_reserved1;
  int64_t ir_pos;  // file position; SEEK: offset in, new position out
  union {
    uint64_t ir_aux2;  // FILELOCKS: length of the lock; GETDISKINFO: a factor (low 32 bits)
    void* ir_aux2_ptr;
  };
  // Fields a hook does not look at.
  path_t ir_upath;      // ir_ppath with the letter case as the caller spelled it, or 0
  path_t ir_uaux1;      // RENAME: ir_ppath2 with the caller's letter case, or 0
  void* ir_fh;          // the file system's handle of the open file or search
  void* ir_rh;          // the file system's volume (resource) handle: its context for this call
  hndlfunc* ir_hfunc;   // OPEN/FINDOPEN answer: the handle's function table
  int32_t ir_pid;       // the calling process (thread group id), 0 for none
  uint32_t ir_dostime;  // FILETIMES/FILEATTRIB times: DOS date << 16 | DOS time
  uint64_t ir_size;     // file size: FILEATTRIB answers, WRITE of length 0 truncates to ir_pos
  void* ir_fsd;         // spare for the file system: a block of its own with the call's further
                        // arguments, or 0
} ioreq;

// The request block a hook receives: the request proper followed by the address of the handle's
// function table (set by the host for calls on a handle, 0 otherwise). Every pioreq passed through the
// chain is the ifsir of an ifsreq, so a hook may convert it with ifsreq_of.
typedef struct ifsreq {
  ioreq ifsir;
  hndlfunc* ifs_hndl;
  void* ifs_reserved[4];
} ifsreq;

static inline struct ifsreq* ifsreq_of(pioreq pir) { return (struct ifsreq*)(void*)pir; }

// ---------------------------------------------------------------------------------------------
// IFS manager services.

// Puts fn at the top of the hook chain. Answers the cell that holds the previous hook: calling
// (*cell)(fsd_fn, fn, drive, res_kind, code_page, pir) passes a call to the rest of the chain (down to
// the file system's function). The cell stays valid and keeps its value until the hook is removed.
// Answers 0 when fn is 0, already installed, the chain is full (32 hooks), no chain is registered
// (acs::vxd::register_hook_chain) or on an injected failure.
ppIFSFileHookFunc IFSMgr_InstallFileSystemApiHook(pIFSFileHookFunc fn);

// Takes fn out of the chain: no new call enters it; then waits until no call is inside it (calls of
// the calling thread itself excepted), so the caller may unload the hook's code right after.
// A call that is inside the hook may still pass calls on through its cell while removal waits.
// Answers 0 when removed, 1 when fn was not installed.
int IFSMgr_RemoveFileSystemApiHook(pIFSFileHookFunc fn);

// The IFS manager's small heap: a block of at least size bytes, or 0 on failure (size 0, no memory,
// injected failure). IFSMgr_RetHeap gives it back; 0 is ignored.
void* IFSMgr_GetHeap(uint32_t size);
void IFSMgr_RetHeap(void* block);

// Converts the elements of a parsed path, starting at first (pp_elements of the path), to an 8-bit
// text in charset (BCS_WANSI: Windows-1251, BCS_OEM: CP866): each element preceded by a backslash,
// so an absolute path keeps its leading backslash; a path with no elements gives "\".
// A character the code page cannot hold becomes "?". out holds max_length bytes: the text is cut to
// max_length - 1 bytes and always ends with a zero byte (max_length 0 writes nothing).
// Answers the text's length in bytes, without the zero byte.
uint32_t UniToBCSPath(unsigned char* out, const PathElement* first, uint32_t max_length, int charset);

// Converts length_bytes bytes of UTF-16 text (length_bytes / 2 characters; no zero needed) to an 8-bit
// text in charset, writing at most max_length bytes and no zero byte. One character gives one byte; a
// character the code page cannot hold becomes "?". Answers the number of bytes written.
uint32_t UniToBCS(unsigned char* out, const uint16_t* uni, uint32_t length_bytes, uint32_t max_length,
                  int charset);

// The local date and time now, packed as DOS date << 16 | DOS time. DOS time: hours << 11 |
// minutes << 5 | seconds / 2; DOS date: (year - 1980) << 9 | month << 5 | day. Dates before 1980
// give 1980-01-01 00:00:00, after 2107 give 2107-12-31 23:59:58.
uint32_t IFSMgr_Get_DOSTime(void);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(PathElement) == 2, "path element header");
static_assert(offsetof(vxd_find_data, file_name) == 44, "find data name offset");
static_assert(offsetof(vxd_search_entry, name) == 30, "search entry name offset");
static_assert(offsetof(ioreq, ir_flags) == 4, "sub-kind byte");
#endif
