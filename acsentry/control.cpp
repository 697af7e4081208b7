// The control interface: the codes a program sends through DeviceIoControl on the driver's handle,
// and the protection state they set.
//
// Every input is read only within the length its caller passed: a code whose input is missing or
// shorter than what it reads answers kBadInput and changes nothing.
#include <cstring>

#include "acsentry/bounded_text.h"
#include "acsentry/driver.h"
#include "common/ctl_codes.h"

namespace acsentry {

std::atomic<std::uint8_t> protected_drive{'E'};
std::atomic<std::uint8_t> open_all{1};
std::atomic<std::uint8_t> lock_all{0};
std::atomic<std::uint8_t> logging_on{0};
std::atomic<std::uint8_t> timing_mode{1};

char* allowed_folders[kAllowedSlots];
std::uint32_t allowed_count = 0;
reader_gate folder_readers;
std::atomic<bool> folder_change{false};
thread_local std::atomic<std::uint32_t>* folder_pass = nullptr;

void begin_folder_change() {
  folder_change.store(true);
  // A reader holds the folders for one comparison of a path with each of them: a short wait. One
  // that counts in after it sees the change and takes the lock instead.
  folder_readers.wait_for_readers();
}

void end_folder_change() { folder_change.store(false); }
char own_program[kProgramRoom];
std::atomic<std::uint64_t> own_program_key{kNoProgram};

namespace {

const std::uint8_t* input_of(const DIOCParams* params, std::uint32_t at_least) {
  if (params->in_buffer == nullptr || params->in_size < at_least) return nullptr;
  return static_cast<const std::uint8_t*>(params->in_buffer);
}

// The length of the zero-terminated text at the start of the input, when its zero byte lies within
// the first `room` bytes of what was passed; -1 otherwise.
std::int64_t input_text_length(const DIOCParams* params, std::uint32_t room) {
  const std::uint8_t* in = input_of(params, 1);
  if (in == nullptr) return -1;
  const std::uint32_t limit = params->in_size < room ? params->in_size : room;
  const void* zero = std::memchr(in, 0, limit);
  if (zero == nullptr) return -1;
  return static_cast<const std::uint8_t*>(zero) - in;
}

std::uint32_t allow_path(const DIOCParams* params) {
  const std::int64_t length = input_text_length(params, params->in_size);
  if (length < 0) return kBadInput;
  open_all.store(0, std::memory_order_relaxed);
  lock_all.store(0, std::memory_order_relaxed);
  char* folder = heap_copy(static_cast<const char*>(params->in_buffer), static_cast<std::uint32_t>(length));
  if (folder == nullptr) return 0;
  upcase_ascii(folder);
  take(filter_lock);
  if (allowed_count < kMaxAllowedFolders) {
    begin_folder_change();
    allowed_folders[allowed_count++] = folder;
    end_folder_change();
    folder = nullptr;
  }
  give(filter_lock);
  heap_free(folder);  // the list was full
  return 0;
}

std::uint32_t set_program(const DIOCParams* params) {
  // The field holds 263 characters and the zero byte; a longer text is refused rather than cut, so
  // that a cut name can never come to match a program.
  const std::int64_t length = input_text_length(params, kProgramRoom);
  if (length < 0) return kBadInput;
  take(filter_lock);
  std::memcpy(own_program, params->in_buffer, static_cast<std::size_t>(length) + 1);
  upcase_ascii(own_program);
  own_program_key.store(pack_program_name(own_program), std::memory_order_release);
  give(filter_lock);
  return 0;
}

}  // namespace

std::uint64_t pack_program_name(const char* name) {
  const std::uint32_t length = text_length(name, kNameRoom);
  if (length == 0 || length >= kNameRoom) return kNoProgram;
  std::uint64_t key = 0;
  for (std::uint32_t i = 0; i < length; ++i) {
    key |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(name[i])) << (8 * i);
  }
  return key;
}

void clear_allowed_folders() {
  take(filter_lock);
  begin_folder_change();
  for (std::uint32_t i = 0; i < allowed_count; ++i) {
    heap_free(allowed_folders[i]);
    allowed_folders[i] = nullptr;
  }
  allowed_count = 0;
  end_folder_change();
  give(filter_lock);
}

std::uint32_t control(DIOCParams* params) {
  if (params == nullptr || !is_loaded()) return ERROR_INVALID_FUNCTION;
  switch (params->io_code) {
    case DIOC_OPEN: return 0;
    case acs::LOG_CLEAR: return log_clear();
    case acs::LOG_READ: return log_read(params->out_buffer, params->out_size, params->bytes_returned);
    case acs::LOG_STOP: logging_on.store(0, std::memory_order_relaxed); return 0;
    case acs::LOG_START: logging_on.store(1, std::memory_order_relaxed); return 0;
    case acs::LOG_SET_FILTER: {
      const std::uint8_t* in = input_of(params, kFilterBlockSize);
      if (in == nullptr) return kBadInput;
      return set_filter(in);
    }
    case acs::LOG_SET_TIMING: {
      const std::uint8_t* in = input_of(params, 1);
      if (in == nullptr) return kBadInput;
      timing_mode.store(in[0] != 0 ? 1 : 0, std::memory_order_relaxed);
      return 0;
    }
    case acs::GUARD_OPEN_ALL:
      lock_all.store(0, std::memory_order_relaxed);
      open_all.store(1, std::memory_order_relaxed);
      return 0;
    case acs::GUARD_LOCK_ALL:
      open_all.store(0, std::memory_order_relaxed);
      lock_all.store(1, std::memory_order_relaxed);
      return 0;
    case acs::GUARD_SET_DRIVE: {
      const std::uint8_t* in = input_of(params, 1);
      if (in == nullptr) return kBadInput;
      protected_drive.store(static_cast<std::uint8_t>(upcase_char(static_cast<char>(in[0]))),
                            std::memory_order_relaxed);
      return 0;
    }
    case acs::GUARD_ALLOW_PATH: return allow_path(params);
    case acs::GUARD_CLEAR_PATHS: clear_allowed_folders(); return 0;
    case acs::GUARD_SET_PROGRAM: return set_program(params);
    default: return ERROR_INVALID_FUNCTION;
  }
}

}  // namespace acsentry
