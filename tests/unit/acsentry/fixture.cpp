#include "fixture.h"

#include <cstring>

namespace drivertest {

ScriptedFs* fs = nullptr;

namespace {

thread_local int current_fn = -1;
// What reached the file system from this thread: calls and the request as the last one came.
thread_local int calls_here = 0;
thread_local ioreq last_seen_here{};

int scripted_call(pioreq pir) {
  const int fn = current_fn;
  fs->calls[fn]++;
  calls_here++;
  last_seen_here = *pir;
  if (fn == IFSFN_OPEN || fn == IFSFN_FINDOPEN) {
    pir->ir_sfn = fs->next_sfn;
    pir->ir_hfunc = &scripted_handle_table;
  }
  if (fs->during != nullptr) fs->during();
  const int answer = fs->answer[fn];
  if (answer == 0 && (fn == IFSFN_FINDOPEN || fn == IFSFN_FINDNEXT) && pir->ir_data != nullptr) {
    auto* find = static_cast<vxd_find_data*>(pir->ir_data);
    std::memset(find->file_name, 0, sizeof find->file_name);
    std::memcpy(find->file_name, fs->found_name.data(), fs->found_name.size() * 2);
  }
  if (fs->set_live_flags) pir->ir_flags = fs->live_flags;
  if (fs->set_live_options) pir->ir_options = fs->live_options;
  if (fs->set_disk) {
    pir->ir_length = fs->live_length;
    pir->ir_aux2 = fs->live_aux2;
  }
  pir->ir_error = static_cast<std::uint16_t>(answer);
  return answer;
}

int scripted_enum(pioreq pir) {
  fs->enum_calls++;
  auto it = fs->handle_paths.find(pir->ir_sfn);
  if (pir->ir_flags != ENUMH_GETFILENAME || it == fs->handle_paths.end()) return ERROR_INVALID_FUNCTION;
  acs::vxd::ParsedPathBuilder b;
  b.assign_utf8(it->second);
  std::vector<std::u16string> names;
  acs::vxd::read_parsed_path(b.get(), &names);
  if (!acs::vxd::write_parsed_path(pir->ir_ppath, IFS_NAME_BUFFER_ROOM, names)) return ERROR_MORE_DATA;
  return 0;
}

}  // namespace

hndlmisc scripted_misc = {1,       0,       8,       nullptr, nullptr,      nullptr,
                          nullptr, nullptr, nullptr, nullptr, scripted_enum};
hndlfunc scripted_handle_table = {nullptr, nullptr, &scripted_misc};

Outcome make_call(const Call& call) {
  ifsreq req = acs::ifs::make_request();
  acs::vxd::ParsedPathBuilder path, target;
  vxd_find_data find{};
  req.ifsir.ir_flags = call.flags;
  req.ifsir.ir_options = call.options;
  req.ifsir.ir_attr = call.attr;
  req.ifsir.ir_pos = call.pos;
  req.ifsir.ir_aux2 = call.aux2;
  req.ifsir.ir_sfn = call.sfn;
  req.ifsir.ir_data = call.data != nullptr ? call.data : &find;
  if (!call.path.empty()) {
    path.assign_utf8(call.path);
    req.ifsir.ir_ppath = path.get();
  }
  if (!call.target.empty()) {
    target.assign_utf8(call.target);
    req.ifsir.ir_ppath2 = target.get();
  }
  if (call.with_handle_table) req.ifs_hndl = &scripted_handle_table;
  const int calls_before = calls_here;
  current_fn = call.fn;
  Outcome out;
  out.result = acs::ifs::dispatch(scripted_call, call.fn, call.drive, IFSFH_RES_LOCAL, BCS_WANSI, &req);
  out.error = req.ifsir.ir_error;
  out.reached_fs = calls_here != calls_before;
  out.seen = last_seen_here;
  return out;
}

Program::Program(const char* name, std::int32_t pid, bool holds_handle)
    : id_{pid, 1000u + static_cast<std::uint64_t>(pid)}, holds_(holds_handle) {
  if (holds_) acs::vxd::handle_opened(id_);
  scope_ = new acs::vxd::ActingFor(id_, name);
}

Program::~Program() {
  delete scope_;
  if (holds_) acs::vxd::handle_closed(id_);
}

std::uint32_t control(std::uint32_t code, const void* in, std::uint32_t in_size, void* out,
                      std::uint32_t out_size, std::uint32_t* returned) {
  std::uint32_t dummy = 0xDEADBEEF;
  DIOCParams p{};
  p.vm = Get_Sys_VM_Handle();
  p.ddb = &_The_DDB;
  p.io_code = code;
  p.in_buffer = in;
  p.in_size = in_size;
  p.out_buffer = out;
  p.out_size = out_size;
  p.bytes_returned = returned != nullptr ? returned : &dummy;
  return _The_DDB.control_proc(W32_DEVICEIOCONTROL, p.vm, &p);
}

std::uint32_t control_text(std::uint32_t code, const std::string& text) {
  return control(code, text.c_str(), static_cast<std::uint32_t>(text.size() + 1));
}

std::uint32_t control_byte(std::uint32_t code, std::uint8_t byte) { return control(code, &byte, 1); }

std::vector<std::uint8_t> make_filter_block(const std::string& pi, const std::string& pe,
                                            const std::string& ai, const std::string& ae, bool reads,
                                            bool writes) {
  std::vector<std::uint8_t> block(acs::FILTER_BLOCK_SIZE, 0);
  const std::string* fields[4] = {&pi, &pe, &ai, &ae};
  for (int i = 0; i < 4; ++i)
    std::memcpy(block.data() + 256 * i, fields[i]->data(), std::min<size_t>(256, fields[i]->size()));
  block[1024] = reads ? 1 : 0;
  block[1025] = writes ? 1 : 0;
  return block;
}

void log_everything() {
  auto block = make_filter_block("*", "", "*", "", true, true);
  ASSERT_EQ(control(acs::LOG_SET_FILTER, block.data(), static_cast<std::uint32_t>(block.size())), 0u);
  ASSERT_EQ(control_byte(acs::LOG_SET_TIMING, 0), 0u);
  ASSERT_EQ(control(acs::LOG_START), 0u);
}

ReadResult read_log() {
  static std::vector<std::uint8_t> out(acs::LOG_READ_MIN_OUTPUT);
  ReadResult r;
  r.answer =
      control(acs::LOG_READ, nullptr, 0, out.data(), static_cast<std::uint32_t>(out.size()), &r.returned);
  std::uint32_t at = 0;
  while (at < r.returned) {
    if (r.returned - at < 13) {
      r.walk_ok = false;
      break;
    }
    Record rec;
    std::memcpy(&rec.sequence, out.data() + at, 4);
    std::memcpy(&rec.time, out.data() + at + 4, 4);
    std::memcpy(&rec.zero, out.data() + at + 8, 4);
    const void* zero = std::memchr(out.data() + at + 12, 0, r.returned - at - 12);
    if (zero == nullptr) {
      r.walk_ok = false;
      break;
    }
    const auto* text = reinterpret_cast<const char*>(out.data() + at + 12);
    rec.text.assign(text, static_cast<const char*>(zero) - text);
    at += 13 + static_cast<std::uint32_t>(rec.text.size());
    r.records.push_back(rec);
  }
  if (at != r.returned) r.walk_ok = false;
  return r;
}

std::vector<Record> drain_log() {
  std::vector<Record> all;
  for (int i = 0; i < 16; ++i) {
    ReadResult r = read_log();
    EXPECT_EQ(r.answer, 0u);
    EXPECT_TRUE(r.walk_ok);
    if (r.returned == 0) break;
    all.insert(all.end(), r.records.begin(), r.records.end());
  }
  return all;
}

void DriverTest::SetUp() {
  fs = &scripted;
  heap_before = acs::vxd::outstanding(acs::vxd::Resource::heap);
  pages_before = acs::vxd::outstanding(acs::vxd::Resource::pages);
  ifs_heap_before = acs::vxd::outstanding(acs::vxd::Resource::ifs_heap);
  semaphores_before = acs::vxd::outstanding(acs::vxd::Resource::semaphore);
  hooks_before = acs::vxd::outstanding(acs::vxd::Resource::hook);
  // This program is the driver's host: the driver's hook goes into this program's chain.
  acs::ifs::register_hook_chain();
  ASSERT_EQ(_The_DDB.control_proc(Sys_Dynamic_Device_Init, Get_Sys_VM_Handle(), nullptr), 1u);
  ASSERT_EQ(control(DIOC_OPEN), 0u);
}

void DriverTest::TearDown() {
  acs::vxd::clear_injected_failures();
  EXPECT_EQ(_The_DDB.control_proc(Sys_Dynamic_Device_Exit, Get_Sys_VM_Handle(), nullptr), 1u);
  EXPECT_EQ(acs::vxd::outstanding(acs::vxd::Resource::heap), heap_before);
  EXPECT_EQ(acs::vxd::outstanding(acs::vxd::Resource::pages), pages_before);
  EXPECT_EQ(acs::vxd::outstanding(acs::vxd::Resource::ifs_heap), ifs_heap_before);
  EXPECT_EQ(acs::vxd::outstanding(acs::vxd::Resource::semaphore), semaphores_before);
  EXPECT_EQ(acs::vxd::outstanding(acs::vxd::Resource::hook), hooks_before);
  EXPECT_EQ(acs::ifs::hook_count(), 0);
  fs = nullptr;
}

}  // namespace drivertest
