// The hook's own cost per decided call, and how fast records are appended to the log.
//
// Every call goes through the IFS manager's chain to a file system that answers at once; the
// "no driver" figures are the chain alone, to subtract from the others.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "acsentry/driver.h"
#include "acsifs/manager/ifsmgr.h"
#include "common/ctl_codes.h"
#include "platform/vxd/parsed_path.h"
#include "platform/vxd/vxd_host.h"

extern "C" DDB _The_DDB;

namespace {

int answer_ok(pioreq pir) {
  pir->ir_error = 0;
  return 0;
}

int answer_name(pioreq pir) {
  std::vector<std::u16string> names = {u"OTHER", u"F.TXT"};
  return acs::vxd::write_parsed_path(pir->ir_ppath, IFS_NAME_BUFFER_ROOM, names) ? 0 : ERROR_MORE_DATA;
}

hndlmisc misc = {1, 0, 8, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, answer_name};
hndlfunc table = {answer_ok, answer_ok, &misc};

std::uint32_t control(std::uint32_t code, const void* in = nullptr, std::uint32_t size = 0) {
  std::uint32_t returned = 0;
  DIOCParams p{};
  p.vm = Get_Sys_VM_Handle();
  p.io_code = code;
  p.in_buffer = in;
  p.in_size = size;
  p.bytes_returned = &returned;
  return _The_DDB.control_proc(W32_DEVICEIOCONTROL, p.vm, &p);
}

std::uint32_t control_text(std::uint32_t code, const char* text) {
  return control(code, text, static_cast<std::uint32_t>(std::strlen(text) + 1));
}

enum Setup { kNoDriver, kLocked, kList, kListLogging };

struct Loaded {
  bool loaded = false;
  explicit Loaded(Setup setup) {
    if (setup == kNoDriver) return;
    acs::ifs::register_hook_chain();
    _The_DDB.control_proc(Sys_Dynamic_Device_Init, Get_Sys_VM_Handle(), nullptr);
    loaded = true;
    const std::uint8_t drive = 'A';
    control(acs::GUARD_SET_DRIVE, &drive, 1);
    control_text(acs::GUARD_SET_PROGRAM, "acsdesk");
    if (setup == kLocked) {
      control(acs::GUARD_LOCK_ALL);
    } else {
      control_text(acs::GUARD_ALLOW_PATH, "users\\petrov");
      control_text(acs::GUARD_ALLOW_PATH, "shared");
      control_text(acs::GUARD_ALLOW_PATH, "users\\ivanov");
    }
    if (setup == kListLogging) {
      std::vector<std::uint8_t> block(1026, 0);
      block[0] = block[256 * 2] = '*';
      block[1024] = block[1025] = 1;
      control(acs::LOG_SET_FILTER, block.data(), 1026);
      control(acs::LOG_START);
    }
  }
  ~Loaded() {
    if (loaded) _The_DDB.control_proc(Sys_Dynamic_Device_Exit, Get_Sys_VM_Handle(), nullptr);
  }
};

// A read on a handle whose name is in the table: A:\USERS\IVANOV\F.TXT.
void BM_ReadOnHandle(benchmark::State& state) {
  Loaded driver(static_cast<Setup>(state.range(0)));
  acs::vxd::ActingFor who({4242, 1}, "NOTEPAD");
  if (driver.loaded) acsentry::remember_name(5, "A:\\USERS\\IVANOV\\F.TXT");
  char data[16];
  for (auto _ : state) {
    ifsreq req = acs::ifs::make_request();
    req.ifsir.ir_sfn = 5;
    req.ifsir.ir_length = 16;
    req.ifsir.ir_data = data;
    req.ifs_hndl = &table;
    benchmark::DoNotOptimize(acs::ifs::dispatch(answer_ok, IFSFN_READ, 1, IFSFH_RES_LOCAL, BCS_WANSI, &req));
  }
}

// Attributes by path (what every stat on the drive becomes): the parsed path is converted to a path
// text for every call.
void BM_AttributesByPath(benchmark::State& state) {
  Loaded driver(static_cast<Setup>(state.range(0)));
  acs::vxd::ActingFor who({4243, 1}, "NOTEPAD");
  acs::vxd::ParsedPathBuilder path;
  path.assign_utf8("\\USERS\\IVANOV\\REPORT.TXT");
  for (auto _ : state) {
    ifsreq req = acs::ifs::make_request();
    req.ifsir.ir_ppath = path.get();
    req.ifsir.ir_flags = GET_ATTRIBUTES;
    benchmark::DoNotOptimize(
        acs::ifs::dispatch(answer_ok, IFSFN_FILEATTRIB, 1, IFSFH_RES_LOCAL, BCS_WANSI, &req));
  }
}

// An open and its final close: two decided calls, and the name table's upkeep for the handle.
void BM_OpenAndClose(benchmark::State& state) {
  Loaded driver(static_cast<Setup>(state.range(0)));
  acs::vxd::ActingFor who({4244, 1}, "NOTEPAD");
  acs::vxd::ParsedPathBuilder path;
  path.assign_utf8("\\USERS\\IVANOV\\REPORT.TXT");
  for (auto _ : state) {
    ifsreq req = acs::ifs::make_request();
    req.ifsir.ir_ppath = path.get();
    req.ifsir.ir_flags = ACCESS_READWRITE | SHARE_DENYWRITE;
    req.ifsir.ir_options = ACTION_OPENEXISTING;
    req.ifsir.ir_sfn = 9;
    benchmark::DoNotOptimize(acs::ifs::dispatch(answer_ok, IFSFN_OPEN, 1, IFSFH_RES_LOCAL, BCS_WANSI, &req));
    ifsreq close = acs::ifs::make_request();
    close.ifsir.ir_sfn = 9;
    close.ifsir.ir_flags = CLOSE_FINAL;
    close.ifs_hndl = &table;
    benchmark::DoNotOptimize(
        acs::ifs::dispatch(answer_ok, IFSFN_CLOSE, 1, IFSFH_RES_LOCAL, BCS_WANSI, &close));
  }
  state.SetItemsProcessed(state.iterations() * 2);
}

void setups(benchmark::internal::Benchmark* b) {
  b->ArgNames({"setup"});
  for (int s : {kNoDriver, kLocked, kList, kListLogging}) b->Arg(s);
}

BENCHMARK(BM_ReadOnHandle)->Apply(setups);
BENCHMARK(BM_AttributesByPath)->Apply(setups);
BENCHMARK(BM_OpenAndClose)->Apply(setups);

// The timed part of the thread benchmarks: a stat of one file of the drive, through the hook chain,
// for every iteration of the calling thread.
void stat_through_the_chain(benchmark::State& state) {
  acs::vxd::ParsedPathBuilder path;
  path.assign_utf8("\\USERS\\IVANOV\\REPORT.TXT");
  for (auto _ : state) {
    ifsreq req = acs::ifs::make_request();
    req.ifsir.ir_ppath = path.get();
    req.ifsir.ir_flags = GET_ATTRIBUTES;
    benchmark::DoNotOptimize(
        acs::ifs::dispatch(answer_ok, IFSFN_FILEATTRIB, 1, IFSFH_RES_LOCAL, BCS_WANSI, &req));
  }
  state.SetItemsProcessed(state.iterations());
}

// A stat on the drive with every call logged, from one thread or several at once: the hook's
// decision, the logging filters and the record of each call.
void BM_LoggedAttributesThreads(benchmark::State& state) {
  static Loaded* driver = nullptr;
  static std::atomic<bool> stop{false};
  static std::thread* reader = nullptr;
  if (state.thread_index() == 0) {
    driver = new Loaded(kListLogging);
    stop.store(false);
    reader = new std::thread([] {
      std::vector<std::uint8_t> out(acs::LOG_READ_MIN_OUTPUT);
      while (!stop.load()) {
        std::uint32_t returned = 0;
        DIOCParams p{};
        p.vm = Get_Sys_VM_Handle();
        p.io_code = acs::LOG_READ;
        p.out_buffer = out.data();
        p.out_size = static_cast<std::uint32_t>(out.size());
        p.bytes_returned = &returned;
        _The_DDB.control_proc(W32_DEVICEIOCONTROL, p.vm, &p);
        if (returned == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  acs::vxd::ActingFor who({4300 + state.thread_index(), 1}, "NOTEPAD");
  stat_through_the_chain(state);
  if (state.thread_index() == 0) {
    stop.store(true);
    reader->join();
    delete reader;
    reader = nullptr;
    delete driver;
    driver = nullptr;
  }
}
BENCHMARK(BM_LoggedAttributesThreads)->Threads(1)->Threads(4)->UseRealTime();

// A stat on the drive from several threads at once with the driver as the drive runs it (list
// mode, logging off), or with no driver: what the threads share on every call is the hook chain's
// count of the calls inside each hook, and the driver's reading of its allowed folders.
void BM_AttributesThreads(benchmark::State& state) {
  static Loaded* driver = nullptr;
  if (state.thread_index() == 0) driver = new Loaded(static_cast<Setup>(state.range(0)));
  acs::vxd::ActingFor who({4400 + state.thread_index(), 1}, "NOTEPAD");
  stat_through_the_chain(state);
  if (state.thread_index() == 0) {
    delete driver;
    driver = nullptr;
  }
}
BENCHMARK(BM_AttributesThreads)
    ->ArgNames({"setup"})
    ->Arg(kNoDriver)
    ->Arg(kList)
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();

// Records appended straight to the log, one thread or several.
void BM_AppendRecord(benchmark::State& state) {
  static Loaded* driver = nullptr;
  if (state.thread_index() == 0) {
    driver = new Loaded(kList);
    control(acs::LOG_START);
  }
  std::uint32_t sequence = 0;
  for (auto _ : state) {
    acsentry::add_activity_record(sequence++, 0, "%s\tOpen\t%s\t%s\t%s", "NOTEPAD",
                                  "A:\\USERS\\IVANOV\\REPORT.TXT", "OPENEXISTING READWRITE DENYWRITE ",
                                  "SUCCESS");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete driver;
    driver = nullptr;
  }
}
BENCHMARK(BM_AppendRecord)->Threads(1)->Threads(4)->UseRealTime();

// The same records as the hook makes them, numbered from the driver's one counter, while a reader
// drains the log as acsmon does (a LOG_READ whenever the last one handed something out, else every
// millisecond), so that pages are handed out and added rather than filled again at the limit.
void BM_AppendNumberedRecordWhileRead(benchmark::State& state) {
  static Loaded* driver = nullptr;
  static std::atomic<bool> stop{false};
  static std::thread* reader = nullptr;
  static std::atomic<std::uint64_t> read_bytes{0};
  if (state.thread_index() == 0) {
    driver = new Loaded(kList);
    control(acs::LOG_START);
    stop.store(false);
    read_bytes.store(0);
    reader = new std::thread([] {
      std::vector<std::uint8_t> out(acs::LOG_READ_MIN_OUTPUT);
      while (!stop.load()) {
        std::uint32_t returned = 0;
        DIOCParams p{};
        p.vm = Get_Sys_VM_Handle();
        p.io_code = acs::LOG_READ;
        p.out_buffer = out.data();
        p.out_size = static_cast<std::uint32_t>(out.size());
        p.bytes_returned = &returned;
        _The_DDB.control_proc(W32_DEVICEIOCONTROL, p.vm, &p);
        read_bytes.fetch_add(returned);
        if (returned == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  for (auto _ : state) {
    acsentry::add_activity_record(acsentry::next_sequence.fetch_add(1), 0, "%s\tOpen\t%s\t%s\t%s", "NOTEPAD",
                                  "A:\\USERS\\IVANOV\\REPORT.TXT", "OPENEXISTING READWRITE DENYWRITE ",
                                  "SUCCESS");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    stop.store(true);
    reader->join();
    delete reader;
    reader = nullptr;
    delete driver;
    driver = nullptr;
  }
}
BENCHMARK(BM_AppendNumberedRecordWhileRead)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
