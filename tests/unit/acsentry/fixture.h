// A loaded guard driver in this process, with a scripted file system beneath the hook chain and
// calls made on behalf of programs of chosen names.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "acsentry/driver.h"
#include "acsifs/manager/ifsmgr.h"
#include "common/ctl_codes.h"
#include "platform/vxd/parsed_path.h"
#include "platform/vxd/vxd_host.h"

extern "C" DDB _The_DDB;

namespace drivertest {

// The file system beneath the chain. One instance at a time; what it answers is set per test.
struct ScriptedFs {
  int answer[acs::ifs::kFunctionCount] = {};              // result of each function, 0 by default
  std::atomic<int> calls[acs::ifs::kFunctionCount] = {};  // how often each function reached it
  std::uint16_t next_sfn = 7;                             // number an OPEN or FINDOPEN gives its handle
  std::u16string found_name = u"FILE.TXT";                // what a find fills in
  std::map<std::uint16_t, std::string> handle_paths;      // what ENUMHANDLE answers, by number
  std::atomic<int> enum_calls{0};
  // Answers set by the call into the live request after the call.
  bool set_live_flags = false;
  std::uint8_t live_flags = 0;
  bool set_live_options = false;
  std::uint16_t live_options = 0;
  std::uint32_t live_length = 0;
  std::uint64_t live_aux2 = 0;
  bool set_disk = false;
  // Runs inside every call, as the file system works on it (0: nothing).
  void (*during)() = nullptr;
};

extern ScriptedFs* fs;
extern hndlmisc scripted_misc;
extern hndlfunc scripted_handle_table;

// One call: a request as a program would make it.
struct Call {
  int fn = IFSFN_OPEN;
  int drive = 1;          // A:
  std::string path;       // for named calls, from the drive's root, e.g. "\\DIR\\F.TXT"
  std::string target;     // RENAME target
  std::uint16_t sfn = 7;  // for calls on a handle
  std::uint8_t flags = 0;
  std::uint16_t options = 0;
  std::uint32_t attr = 0;  // ir_length / ir_attr
  std::int64_t pos = 0;
  std::uint64_t aux2 = 0;
  bool with_handle_table = true;
  void* data = nullptr;  // find data or search record; a find buffer is given when 0
};

struct Outcome {
  int result = 0;
  std::uint16_t error = 0;
  bool reached_fs = false;
  ioreq seen{};  // the request as the file system saw it
};

// Makes the call through the IFS manager's chain on the current thread.
Outcome make_call(const Call& call);

// A program: the process the calling thread acts for while the object lives.
class Program {
 public:
  Program(const char* name, std::int32_t pid, bool holds_handle = false);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

 private:
  acs::vxd::ProcessIdentity id_;
  bool holds_;
  acs::vxd::ActingFor* scope_;
};

// Control calls.
std::uint32_t control(std::uint32_t code, const void* in = nullptr, std::uint32_t in_size = 0,
                      void* out = nullptr, std::uint32_t out_size = 0, std::uint32_t* returned = nullptr);
std::uint32_t control_text(std::uint32_t code, const std::string& text);  // text and its zero byte
std::uint32_t control_byte(std::uint32_t code, std::uint8_t byte);

// The 1,026-byte filter block.
std::vector<std::uint8_t> make_filter_block(const std::string& process_include,
                                            const std::string& process_exclude,
                                            const std::string& path_include, const std::string& path_exclude,
                                            bool reads, bool writes);
// Logs every call of every program and path, reads and writes included, with timing off.
void log_everything();

struct Record {
  std::uint32_t sequence;
  std::uint32_t time;
  std::uint32_t zero;
  std::string text;
};
// One LOG_READ, its output walked record by record. ok is false when the walk does not end exactly
// at the returned length.
struct ReadResult {
  std::uint32_t answer = 0;
  std::uint32_t returned = 0;
  std::vector<Record> records;
  bool walk_ok = true;
};
ReadResult read_log();
// Drains the log (LOG_READ until it hands out nothing) and answers every record, oldest first.
std::vector<Record> drain_log();

// The driver loaded for the test and unloaded after it, with every resource it took given back.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  ScriptedFs scripted;
  long heap_before = 0, pages_before = 0, ifs_heap_before = 0, semaphores_before = 0, hooks_before = 0;
};

}  // namespace drivertest
