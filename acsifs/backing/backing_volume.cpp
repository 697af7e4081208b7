/*
 * Answers the requests made on a mounted drive by turning each into a call on BackingFs and
 * writing the results back into the same request. The Volume constructor fills the table of path
 * calls, and mount hands that table and the Volume to the drive; the Volume comes back in ir_rh.
 * Opens and finds create a VolHandle, enter it in the volume's handle table and leave its address
 * in ir_fh with the functions that serve it, until a final close, a find close or discard deletes
 * it. Fields such as ir_length, ir_options and ir_pos carry both question and answer, so what is
 * needed of the question must be read before the answer is stored.
 */
#include "acsifs/backing/backing_volume.h"

#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "acsifs/backing/ifs_errors.h"
#include "common/path_text.h"
#include "platform/text/text.h"
#include "platform/vxd/parsed_path.h"
#include "platform/vxd/vxd_host.h"

namespace acs::ifs {

namespace {

// What ir_fh points to for an open file or a find.
struct VolHandle {
  // An open sets file and a find sets find, not both. The handle functions test for the one they
  // need and answer invalid_handle for the other kind.
  std::shared_ptr<OpenFile> file;     // an open file
  std::unique_ptr<FindHandle> find;   // or a find
  std::vector<std::u16string> names;  // the parsed path it was opened with, for ENUMHANDLE
};

// The cast relies on mount passing the Volume itself as the drive's context.
Volume* volume_of(pioreq pir) { return static_cast<Volume*>(pir->ir_rh); }
VolHandle* handle_of(pioreq pir) { return static_cast<VolHandle*>(pir->ir_fh); }

// Every function of this file system answers through here: the code in ir_error and as the result.
int answer(pioreq pir, IfsError e) {
  pir->ir_error = static_cast<std::uint16_t>(code(e));
  return code(e);
}

// Folds one UTF-16 unit at a time, so names of different lengths can be told apart before any
// folding.
bool same_folded(const std::vector<std::u16string>& a, const std::vector<std::u16string>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (std::size_t k = 0; k < a[i].size(); ++k)
      if (text::upper_latin(a[i][k]) != text::upper_latin(b[i][k])) return false;
  }
  return true;
}

// The path a call names: the parsed path's elements, spelled as in the case-keeping copy when
// that copy names the same path. Also answers the parsed elements.
IfsError path_of(const ParsedPath* parsed, const ParsedPath* spelled, Path& out,
                 std::vector<std::u16string>* parsed_names = nullptr) {
  if (parsed == nullptr) return err::invalid_parameter;
  // Read into texts the thread keeps from call to call.
  thread_local std::vector<std::u16string> names, kept;
  if (!vxd::read_parsed_path(parsed, &names)) return err::invalid_parameter;
  const std::vector<std::u16string>* use = &names;
  // The case-keeping copy is used only when it can be read and differs in case alone: REPORT.TXT
  // with the copy Report.txt gives Report.txt, while a copy that names something else is ignored
  // and the parsed spelling stands.
  if (spelled != nullptr && vxd::read_parsed_path(spelled, &kept) && same_folded(names, kept)) use = &kept;
  out.resize(use->size());
  for (std::size_t i = 0; i < use->size(); ++i) {
    if (!text::utf16_to_utf8((*use)[i], &out[i])) {
      // A failure halfway leaves an empty list, not a path with some names converted and others
      // blank.
      out.clear();
      return err::invalid_name;
    }
  }
  // Copied, not moved, since the thread uses the text again; it is the parsed spelling even when
  // the case-keeping copy supplied the path.
  if (parsed_names != nullptr) *parsed_names = names;
  return err::ok;
}

std::uint32_t dos_time_of(const timespec& t) {
  std::tm tm{};
  time_t s = t.tv_sec;
  localtime_r(&s, &tm);
  // struct tm counts years from 1900 and months from 0, hence the two corrections; the time is
  // local, as time_of_dos expects on the way back.
  return vxd::pack_dos_time(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

timespec time_of_dos(std::uint32_t dos) {
  std::tm tm{};
  std::uint32_t date = dos >> 16, time = dos & 0xFFFF;
  // DOS counts years from 1980 and struct tm from 1900, hence 80. The value 0x5865528F has date
  // 0x5865 (year 44, month 3, day 5) and time 0x528F (10 hours, 20 minutes, 15 double seconds),
  // which gives 2024-03-05 10:20:30.
  tm.tm_year = static_cast<int>((date >> 9) + 80);
  tm.tm_mon = static_cast<int>(((date >> 5) & 0x0F)) - 1;
  tm.tm_mday = static_cast<int>(date & 0x1F);
  tm.tm_hour = static_cast<int>(time >> 11);
  tm.tm_min = static_cast<int>((time >> 5) & 0x3F);
  tm.tm_sec = static_cast<int>((time & 0x1F) * 2);
  // Lets mktime work out whether daylight saving applies on that date; 0 would declare standard
  // time and move summer times by an hour.
  tm.tm_isdst = -1;
  return timespec{mktime(&tm), 0};
}

// FILETIME: 100-ns units since 1601-01-01.
vxd_file_time file_time_of(const timespec& t) {
  // 11644473600 is the number of seconds from 1601 to 1970. The Unix time 0 becomes
  // 116444736000000000, split below into low word 0xD53E8000 and high word 0x019DB1DE.
  std::uint64_t v = static_cast<std::uint64_t>(t.tv_sec + 11644473600LL) * 10000000ULL +
                    static_cast<std::uint64_t>(t.tv_nsec) / 100;
  return {static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(v >> 32)};
}

IfsError fill_find_data(pioreq pir, const FindEntry& e) {
  auto* fd = static_cast<vxd_find_data*>(pir->ir_data);
  // A request without a buffer succeeds with nothing filled in, the file number included.
  if (fd == nullptr) return err::ok;
  // The zeros also end the file name, which is copied below without a terminator; the length test
  // refuses a name that would leave no room for one.
  std::memset(fd, 0, sizeof *fd);
  // Kept by the thread from one entry to the next: a listing converts a name for every entry.
  thread_local std::u16string name;
  if (!text::utf8_to_utf16(e.name, &name) || name.size() >= acs::kPathTextRoom) return err::invalid_name;
  fd->attributes = e.info.attributes;
  // FileInfo has no creation time, so the time of the last status change stands in for it.
  fd->creation_time = file_time_of(e.info.ctime);
  fd->last_access_time = file_time_of(e.info.atime);
  fd->last_write_time = file_time_of(e.info.mtime);
  fd->size_high = static_cast<std::uint32_t>(e.info.size >> 32);
  fd->size_low = static_cast<std::uint32_t>(e.info.size);
  std::memcpy(fd->file_name, name.data(), name.size() * 2);
  if (std::uint64_t* number = extras_of(pir).number; number != nullptr) *number = e.info.number;
  return err::ok;
}

// Function tables of open files and finds.
int file_read(pioreq pir);
int file_write(pioreq pir);
int file_seek(pioreq pir);
int file_close(pioreq pir);
int file_commit(pioreq pir);
int file_locks(pioreq pir);
int file_info(pioreq pir);
int handle_enum(pioreq pir);
int find_next(pioreq pir);
int find_close(pioreq pir);

// The entries go by position, so a function must stay in its slot; a null slot is a call this kind
// of handle does not serve.
hndlmisc file_misc = {1,          0,       8,       file_seek, file_close, file_commit,
                      file_locks, nullptr, nullptr, file_info, handle_enum};
hndlfunc file_funcs = {file_read, file_write, &file_misc};
hndlmisc find_misc = {1, 0, 8, nullptr, find_close, nullptr, nullptr, nullptr, nullptr, nullptr, handle_enum};
// A find has its find-next function in the slot where an open file has its read.
hndlfunc find_funcs = {find_next, nullptr, &find_misc};

// Gives a new handle its system file number and answers it in the request.
IfsError register_handle(pioreq pir, std::unique_ptr<VolHandle> h, bool is_find) {
  Volume* v = volume_of(pir);
  HandleInfo info;
  // The table gets the bare address while h still owns the object. Ownership passes to the request
  // with release() below, once a number was had, and the address stays the same.
  info.fh = h.get();
  info.rh = v;
  info.funcs = is_find ? &find_funcs : &file_funcs;
  info.drive = v->drive();
  info.is_find = is_find;
  std::uint16_t sfn = v->handles().open(info);
  if (sfn == kNoSfn) {
    // With no number to give, nobody could close the file later, so it is closed here and its
    // share mode and locks go with it. A find needs only the destructor of h.
    if (h->file) v->fs().close(*h->file, true, 0);
    return err::too_many_open;
  }
  pir->ir_sfn = sfn;
  pir->ir_fh = h.release();
  pir->ir_hfunc = info.funcs;
  return err::ok;
}

// The process the call is made for (the one the calling thread acts for): a handle's holder, or
// who asks to move or remove a folder.
ProcessKey calling_process() {
  const vxd::ProcessIdentity who = vxd::current_process();
  return {who.pid, who.start_time};
}

int vol_open(pioreq pir) {
  Volume* v = volume_of(pir);
  Path p;
  std::vector<std::u16string> names;
  if (IfsError e = path_of(pir->ir_ppath, pir->ir_upath, p, &names); failed(e)) return answer(pir, e);
  BackingFs::Opened o;
  int access = pir->ir_flags & ACCESS_MODE_MASK;
  // BackingFs knows reading, writing and both; opening to execute is served as reading.
  if (access == ACCESS_EXECUTE) access = access_read;
  IfsError e =
      v->fs().open(p, access, pir->ir_flags & SHARE_MODE_MASK, pir->ir_options,
                   static_cast<std::uint8_t>(pir->ir_attr), o, extras_of(pir).append, calling_process());
  if (failed(e)) return answer(pir, e);
  // BackingFs tells only whether it created the file, so replacement is worked out from the action
  // asked for. This must come before ir_options is overwritten with the answer: a request to
  // create or replace answers created for a new name and replaced for an existing one.
  bool replaced = (pir->ir_options & 0x0F) == ACTION_REPLACEEXISTING && !o.created;
  auto h = std::make_unique<VolHandle>();
  h->file = o.file;
  h->names = std::move(names);
  // register_handle has already closed the file when it fails, so there is nothing to undo here.
  if (IfsError r = register_handle(pir, std::move(h), false); failed(r)) return answer(pir, r);
  pir->ir_options = static_cast<std::uint16_t>(o.created  ? ACTION_CREATED
                                               : replaced ? ACTION_REPLACED
                                                          : ACTION_OPENED);
  pir->ir_attr = o.info.attributes;
  pir->ir_size = o.info.size;
  if (std::uint64_t* number = extras_of(pir).number; number != nullptr) *number = o.info.number;
  return answer(pir, err::ok);
}

int file_read(pioreq pir) {
  VolHandle* h = handle_of(pir);
  if (h == nullptr || !h->file) return answer(pir, err::invalid_handle);
  // A caller that moves the bytes itself gets the descriptor alone; no data is read, and ir_length
  // stays as asked.
  if (int* source = extras_of(pir).read_source; source != nullptr)
    return answer(pir, volume_of(pir)->fs().read_source(*h->file, *source));
  std::size_t done = 0;
  IfsError e = volume_of(pir)->fs().read(*h->file, static_cast<std::uint64_t>(pir->ir_pos), pir->ir_data,
                                         pir->ir_length, done);
  // Stored on failure too, so the caller sees how much was done and not the length it asked for.
  pir->ir_length = static_cast<std::uint32_t>(done);
  return answer(pir, e);
}

int file_write(pioreq pir) {
  VolHandle* h = handle_of(pir);
  if (h == nullptr || !h->file) return answer(pir, err::invalid_handle);
  std::size_t done = 0;
  auto& fs = volume_of(pir)->fs();
  // A write of length 0 sets the file's end. This is noted now because ir_length is replaced by
  // the count written before the test below.
  bool truncate = pir->ir_length == 0;
  IfsError e =
      fs.write(*h->file, static_cast<std::uint64_t>(pir->ir_pos), pir->ir_data, pir->ir_length, done);
  pir->ir_length = static_cast<std::uint32_t>(done);
  // handle_info reports through e, so when the new state cannot be read the request fails even
  // though the file's end was set.
  if (FileInfo* after = extras_of(pir).truncated; !failed(e) && truncate && after != nullptr) {
    *after = fs.handle_info(*h->file, e);
  }
  return answer(pir, e);
}

int file_seek(pioreq pir) {
  VolHandle* h = handle_of(pir);
  if (h == nullptr || !h->file) return answer(pir, err::invalid_handle);
  // Positions travel with every read and write; a seek only computes one.
  std::int64_t base = 0;
  // Any other ir_flags value counts from the start of the file. From the end of a 1000-byte file,
  // -100 gives 900 and -1001 is refused.
  if (pir->ir_flags == FILE_END) {
    IfsError e = err::ok;
    FileInfo i = volume_of(pir)->fs().handle_info(*h->file, e);
    if (failed(e)) return answer(pir, e);
    base = static_cast<std::int64_t>(i.size);
  }
  if (base + pir->ir_pos < 0) return answer(pir, err::invalid_parameter);
  pir->ir_pos = base + pir->ir_pos;
  return answer(pir, err::ok);
}

int file_close(pioreq pir) {
  VolHandle* h = handle_of(pir);
  if (h == nullptr || !h->file) return answer(pir, err::invalid_handle);
  bool final = pir->ir_flags == CLOSE_FINAL;
  // A close that is not final drops the locks of this lock owner only; the VolHandle stays for the
  // descriptors still using it.
  IfsError e = volume_of(pir)->fs().close(*h->file, final, extras_of(pir).lock_owner);
  // The VolHandle goes whatever close answered, and ir_fh is cleared so that the request does not
  // keep a dangling address.
  if (final) {
    delete h;
    pir->ir_fh = nullptr;
  }
  return answer(pir, e);
}

int file_commit(pioreq pir) {
  VolHandle* h = handle_of(pir);
  if (h == nullptr || !h->file) return answer(pir, err::invalid_handle);
  return answer(pir, volume_of(pir)->fs().commit(*h->file, extras_of(pir).data_only));
}

int file_locks(pioreq pir) {
  VolHandle* h = handle_of(pir);
  if (h == nullptr || !h->file) return answer(pir, err::invalid_handle);
  auto& fs = volume_of(pir)->fs();
  auto pos = static_cast<std::uint64_t>(pir->ir_pos);
  if (pir->ir_flags == UNLOCK_REGION)
    return answer(pir, fs.unlock(*h->file, extras_of(pir).lock_owner, pos, pir->ir_aux2));
  if (pir->ir_flags != LOCK_REGION) return answer(pir, err::invalid_function);
  // An empty function for callers that give no cancel test; BackingFs::lock checks for emptiness
  // before it calls.
  static const std::function<bool()> never;
  const std::function<bool()>* cancel = extras_of(pir).cancelled;
  // With kLockWait this blocks the calling thread until the range is free or the cancel test
  // answers true; without such a test only the lock itself ends the wait.
  return answer(pir, fs.lock(*h->file, extras_of(pir).lock_owner, pos, pir->ir_aux2,
                             (pir->ir_options & kLockShared) != 0, (pir->ir_options & kLockWait) != 0,
                             cancel != nullptr ? *cancel : never));
}

int file_info(pioreq pir) {
  VolHandle* h = handle_of(pir);
  if (h == nullptr || !h->file) return answer(pir, err::invalid_handle);
  auto& fs = volume_of(pir)->fs();
  if (pir->ir_flags == kHandleSetShare) return answer(pir, fs.set_share(*h->file, pir->ir_options));
  if (pir->ir_flags == kHandleTestLock) {
    // Works on copies, as test_lock takes the range in and gives the conflicting one out through
    // the same variables.
    std::uint64_t pos = static_cast<std::uint64_t>(pir->ir_pos), len = pir->ir_aux2;
    bool shared = false;
    bool found = fs.test_lock(*h->file, extras_of(pir).lock_owner, pos, len, shared,
                              (pir->ir_options & kLockShared) != 0);
    // Whether a lock was found is told in ir_attr; the call itself succeeds either way.
    pir->ir_attr = found ? 1 : 0;
    if (found) {
      pir->ir_pos = static_cast<std::int64_t>(pos);
      pir->ir_aux2 = len;
      pir->ir_options = shared ? kLockShared : 0;
    }
    return answer(pir, err::ok);
  }
  return answer(pir, err::invalid_function);
}

int handle_enum(pioreq pir) {
  VolHandle* h = handle_of(pir);
  // Serves files and finds alike, so neither kind is asked for. The names are those given at the
  // open and do not follow a later rename.
  if (h == nullptr) return answer(pir, err::invalid_handle);
  if (pir->ir_flags != ENUMH_GETFILENAME) return answer(pir, err::invalid_function);
  if (pir->ir_ppath == nullptr) return answer(pir, err::invalid_parameter);
  if (!vxd::write_parsed_path(pir->ir_ppath, IFS_NAME_BUFFER_ROOM, h->names))
    return answer(pir, err::more_data);
  return answer(pir, err::ok);
}

int vol_findopen(pioreq pir) {
  Volume* v = volume_of(pir);
  Path p;
  std::vector<std::u16string> names;
  if (IfsError e = path_of(pir->ir_ppath, pir->ir_upath, p, &names); failed(e)) return answer(pir, e);
  if (p.empty()) return answer(pir, err::path_not_found);
  // The last name is the pattern and the rest is the folder: REPORTS\*.TXT looks for *.TXT in
  // REPORTS. The root alone has no last name and was refused above.
  std::string pattern = p.back();
  p.pop_back();
  std::unique_ptr<FindHandle> fh;
  FindEntry first;
  IfsError e = v->fs().find_open(p, pattern, static_cast<std::uint8_t>(pir->ir_attr), fh, first,
                                 extras_of(pir).names_only, extras_of(pir).folder_numbers);
  // Tests the handle and not the code: a find that matches nothing answers 18 but still has a
  // handle, which must be registered so that the caller can close it.
  if (!fh) return answer(pir, e);
  if (!failed(e)) {
    // A first name that cannot be passed on changes the answer, but the find is registered all the
    // same.
    if (IfsError f = fill_find_data(pir, first); failed(f)) e = f;
  }
  auto h = std::make_unique<VolHandle>();
  h->find = std::move(fh);
  h->names = std::move(names);
  if (IfsError r = register_handle(pir, std::move(h), true); failed(r)) return answer(pir, r);
  // May be a failure although ir_fh and ir_sfn are set; the caller then still owes a close.
  return answer(pir, e);
}

int find_next(pioreq pir) {
  VolHandle* h = handle_of(pir);
  if (h == nullptr || !h->find) return answer(pir, err::invalid_handle);
  FindEntry e;
  if (IfsError r = volume_of(pir)->fs().find_next(*h->find, e); failed(r)) return answer(pir, r);
  return answer(pir, fill_find_data(pir, e));
}

int find_close(pioreq pir) {
  VolHandle* h = handle_of(pir);
  if (h == nullptr || !h->find) return answer(pir, err::invalid_handle);
  // Destroying the VolHandle also frees the find it owns; BackingFs keeps no record of finds that
  // would need a call.
  delete h;
  pir->ir_fh = nullptr;
  return answer(pir, err::ok);
}

int vol_delete(pioreq pir) {
  Path p;
  if (IfsError e = path_of(pir->ir_ppath, pir->ir_upath, p); failed(e)) return answer(pir, e);
  return answer(pir, volume_of(pir)->fs().remove(p, extras_of(pir).check_only));
}

int vol_dir(pioreq pir) {
  Path p;
  if (IfsError e = path_of(pir->ir_ppath, pir->ir_upath, p); failed(e)) return answer(pir, e);
  auto& fs = volume_of(pir)->fs();
  switch (pir->ir_flags) {
    case CREATE_DIR: return answer(pir, fs.make_dir(p, extras_of(pir).number));
    // The caller's identity lets a process remove or move a folder despite files it holds itself
    // below it; those held by others refuse it.
    case DELETE_DIR: return answer(pir, fs.remove_dir(p, calling_process()));
    case CHECK_DIR:
    case QUERY_DIR: {
      bool dir = false;
      IfsError e = fs.entry_kind(p, dir);
      // A file where a folder was asked for, and a missing last name, both answer path_not_found;
      // other errors pass unchanged.
      if (!failed(e) && !dir) e = err::path_not_found;
      if (e == err::file_not_found) e = err::path_not_found;
      return answer(pir, e);
    }
    default: return answer(pir, err::invalid_function);
  }
}

int vol_fileattrib(pioreq pir) {
  Path p;
  if (IfsError e = path_of(pir->ir_ppath, pir->ir_upath, p); failed(e)) return answer(pir, e);
  auto& fs = volume_of(pir)->fs();
  auto* block = static_cast<AttribBlock*>(pir->ir_data);
  IfsError e = err::ok;
  // The switch makes the change, if one is asked for. Reads and successful changes then go on to
  // the common part below, which answers the entry's state as it is afterwards.
  switch (pir->ir_flags) {
    case GET_ATTRIBUTES:
    case GET_ATTRIB_COMP_FILESIZE:
    case GET_ATTRIB_MODIFY_DATETIME:
    case GET_ATTRIB_LAST_ACCESS_DATETIME:
    case GET_ATTRIB_CREATION_DATETIME:
    case SET_ATTRIB_CREATION_DATETIME:  // the backing file systems keep no creation time to set
      break;
    case SET_ATTRIBUTES: {
      auto a = static_cast<std::uint8_t>(pir->ir_attr);
      std::uint8_t mask = block != nullptr ? block->set_mask : 0xFF;
      // A partial mask keeps the bits outside it, so the present attributes are needed. With 0x21
      // now, mask 0x01 and new value 0, the result is 0x20.
      if (mask != 0xFF) {
        FileInfo now;
        if (failed(e = fs.get_info(p, now))) break;
        a = static_cast<std::uint8_t>((now.attributes & ~mask) | (a & mask));
      }
      e = fs.set_attributes(p, a);
      break;
    }
    case SET_ATTRIB_MODIFY_DATETIME:
    case SET_ATTRIB_LAST_ACCESS_DATETIME: {
      // UTIME_OMIT marks a time to be left alone and becomes a null pointer for set_times. A block
      // brings both times, whichever of the two calls was made; without one, ir_dostime sets the
      // single time that ir_flags names.
      timespec at{0, UTIME_OMIT}, mt{0, UTIME_OMIT};
      if (block != nullptr) {
        at = block->atime;
        mt = block->mtime;
      } else if (pir->ir_flags == SET_ATTRIB_MODIFY_DATETIME) {
        mt = time_of_dos(pir->ir_dostime);
      } else {
        at = time_of_dos(pir->ir_dostime);
      }
      e = fs.set_times(p, at.tv_nsec == UTIME_OMIT ? nullptr : &at, mt.tv_nsec == UTIME_OMIT ? nullptr : &mt);
      break;
    }
    default: return answer(pir, err::invalid_function);
  }
  if (failed(e)) return answer(pir, e);
  FileInfo i;
  // Asked through an open file, the answer comes from its descriptor and holds even when the path
  // no longer leads to it.
  if (block != nullptr && block->handle != kNoSfn && pir->ir_flags == GET_ATTRIBUTES) {
    HandleInfo info;
    Volume* v = volume_of(pir);
    // The number comes from the caller, so it must belong to an open file of this very volume
    // before info.fh is cast to a VolHandle.
    if (!v->handles().lookup(block->handle, &info) || info.is_find || info.fh == nullptr || info.rh != v)
      return answer(pir, err::invalid_handle);
    auto* h = static_cast<VolHandle*>(info.fh);
    if (!h->file) return answer(pir, err::invalid_handle);
    i = fs.handle_info(*h->file, e);
    if (failed(e)) return answer(pir, e);
  } else if (failed(e = fs.get_info(p, i))) {
    return answer(pir, e);
  }
  pir->ir_attr = i.attributes;
  pir->ir_size = i.size;
  pir->ir_dostime = dos_time_of(pir->ir_flags == GET_ATTRIB_LAST_ACCESS_DATETIME ? i.atime
                                : pir->ir_flags == GET_ATTRIB_CREATION_DATETIME  ? i.ctime
                                                                                 : i.mtime);
  // The block takes the whole FileInfo, with its full-precision times; ir_dostime above carries
  // one time in DOS form.
  if (block != nullptr) {
    block->have_info = true;
    block->info = i;
  }
  return answer(pir, err::ok);
}

int vol_rename(pioreq pir) {
  Path from, to;
  if (IfsError e = path_of(pir->ir_ppath, pir->ir_upath, from); failed(e)) return answer(pir, e);
  // This call reuses the thread's texts, which does no harm to from: it already holds its own
  // converted names.
  if (IfsError e = path_of(pir->ir_ppath2, pir->ir_uaux1, to); failed(e)) return answer(pir, e);
  return answer(pir, volume_of(pir)->fs().rename(from, to, extras_of(pir).replace, calling_process()));
}

int vol_diskinfo(pioreq pir) {
  DiskInfo d;
  if (IfsError e = volume_of(pir)->fs().disk_info(d); failed(e)) return answer(pir, e);
  pir->ir_length = static_cast<std::uint32_t>(d.block_size);
  // The count is held to 32 bits: 5000000000 free blocks answer 0xFFFFFFFF. The full numbers go
  // into the DiskInfo at ir_data when the caller gives one.
  pir->ir_aux2 = d.avail_blocks > 0xFFFFFFFFu ? 0xFFFFFFFFu : d.avail_blocks;
  if (pir->ir_data != nullptr) *static_cast<DiskInfo*>(pir->ir_data) = d;
  return answer(pir, err::ok);
}

int vol_flush(pioreq pir) { return answer(pir, volume_of(pir)->fs().flush_volume()); }

}  // namespace

// Fills the table before mount can hand it out.
Volume::Volume(std::unique_ptr<BackingFs> fs, int drive) : fs_(std::move(fs)), drive_(drive) {
  functions_.by_fn[IFSFN_OPEN] = vol_open;
  functions_.by_fn[IFSFN_FINDOPEN] = vol_findopen;
  functions_.by_fn[IFSFN_DELETE] = vol_delete;
  functions_.by_fn[IFSFN_DIR] = vol_dir;
  functions_.by_fn[IFSFN_FILEATTRIB] = vol_fileattrib;
  functions_.by_fn[IFSFN_RENAME] = vol_rename;
  functions_.by_fn[IFSFN_GETDISKINFO] = vol_diskinfo;
  functions_.by_fn[IFSFN_FLUSH] = vol_flush;
}

// The drive holds the addresses of functions_ and of this object, so it must be unmounted before
// they go.
Volume::~Volume() { unmount(); }

bool Volume::mount() {
  // From here on the Volume must stay at its address until unmount.
  mounted_ = mount_drive(drive_, &functions_, this);
  return mounted_;
}

void Volume::unmount() {
  // The flag makes a second call do nothing, as when the destructor follows an explicit unmount.
  if (mounted_) unmount_drive(drive_);
  mounted_ = false;
}

// Reads through a system file number without a request. A number that is unknown or belongs to a
// find answers false and leaves done untouched.
bool Volume::read_beneath(std::uint16_t sfn, std::uint64_t pos, void* buf, std::size_t len,
                          std::size_t& done) {
  HandleInfo info;
  if (!handles_.lookup(sfn, &info) || info.is_find || info.fh == nullptr) return false;
  auto* h = static_cast<VolHandle*>(info.fh);
  if (!h->file) return false;
  return !failed(fs_->read(*h->file, pos, buf, len, done));
}

void Volume::discard(void* fh) {
  auto* h = static_cast<VolHandle*>(fh);
  if (h == nullptr) return;
  // The final close releases all locks of the handle whoever owns them, so the owner 0 passed here
  // does not matter.
  if (h->file) fs_->close(*h->file, true, 0);
  delete h;
}

}  // namespace acs::ifs
