// Feeds arbitrary control calls to the guard driver, loaded in this process with the services linked
// in: every control code, with input of any length and content, and output buffers of any size.
//
// Each input is passed in a buffer exactly as long as it is, so a read past it is caught. Checked:
// an input the device host refuses for its length is refused by the driver too, with the same error
// and no change of state; the guard state after a call is what the code sets; an allowed folder and
// the own program are kept upper-cased as sent; the logging filter's lists and decisions agree with
// a plain reading of the block and a plain matcher.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "acsentry/bounded_text.h"
#include "acsentry/driver.h"
#include "acsifs/device/device_host.h"
#include "acsifs/manager/ifsmgr.h"
#include "common/ctl_codes.h"
#include "platform/vxd/vxd_host.h"

extern "C" DDB _The_DDB;

namespace {

using namespace acsentry;

// The plain models below are the yardstick, not the target: left out of the coverage the fuzzer
// steers by, so that their loops do not drown the driver's own paths.
#define ACS_MODEL __attribute__((no_sanitize("coverage")))

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

std::uint32_t call(std::uint32_t code, const std::vector<std::uint8_t>& input,
                   std::vector<std::uint8_t>& output, std::uint32_t* returned) {
  // Exact-size copies: ASan sees a byte read past the input or written past the output.
  auto* in = input.empty() ? nullptr : new std::uint8_t[input.size()];
  if (in != nullptr) std::memcpy(in, input.data(), input.size());
  DIOCParams p{};
  p.vm = Get_Sys_VM_Handle();
  p.ddb = &_The_DDB;
  p.io_code = code;
  p.in_buffer = in;
  p.in_size = static_cast<std::uint32_t>(input.size());
  p.out_buffer = output.empty() ? nullptr : output.data();
  p.out_size = static_cast<std::uint32_t>(output.size());
  *returned = 0xDEADBEEF;
  p.bytes_returned = returned;
  const std::uint32_t answer = _The_DDB.control_proc(W32_DEVICEIOCONTROL, p.vm, &p);
  delete[] in;
  return answer;
}

struct State {
  std::uint8_t drive, open, lock, logging, timing;
  std::uint32_t allowed;
  std::uint64_t program;
  bool operator==(const State&) const = default;
};

State state() {
  return {protected_drive.load(), open_all.load(), lock_all.load(),       logging_on.load(),
          timing_mode.load(),     allowed_count,   own_program_key.load()};
}

ACS_MODEL std::string upper(std::string s) {
  for (char& c : s) c = upcase_char(c);
  return s;
}

// The matcher as the filter's rules say it, by dynamic programming over pattern and name: "*" is
// any run, a name's "*" also matches the one pattern character right after a star, letters of the
// name are upper-cased, an empty pattern matches nothing.
ACS_MODEL bool plain_match(const std::string& pattern, const std::string& name) {
  if (pattern.empty()) return false;
  const std::size_t P = pattern.size(), N = name.size();
  // can[i][j]: pattern from i matches name from j.
  std::vector<std::vector<char>> can(P + 1, std::vector<char>(N + 1, 0));
  can[P][N] = 1;
  for (std::size_t i = P; i-- > 0;) {
    for (std::size_t j = N + 1; j-- > 0;) {
      if (pattern[i] == '*') {
        can[i][j] = can[i + 1][j] || (j < N && can[i][j + 1]);
      } else if (j < N) {
        const bool after_star = i > 0 && pattern[i - 1] == '*';
        const bool same = pattern[i] == upcase_char(name[j]) || (after_star && name[j] == '*');
        can[i][j] = same && can[i + 1][j + 1];
      }
    }
  }
  return can[0][0];
}

ACS_MODEL std::vector<std::string> plain_list(const std::uint8_t* field) {
  const char* text = reinterpret_cast<const char*>(field);
  const std::string all(text, strnlen(text, kFilterFieldSize));
  std::vector<std::string> list;
  std::size_t at = 0;
  while (at < all.size() && list.size() < kMaxPatterns) {
    std::size_t end = all.find(';', at);
    if (end == std::string::npos) end = all.size();
    if (end > at) list.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return list;
}

ACS_MODEL bool plain_passes(const std::vector<std::string>& include, const std::vector<std::string>& exclude,
                            const std::string& name) {
  for (const auto& p : exclude)
    if (plain_match(p, name)) return false;
  for (const auto& p : include)
    if (plain_match(p, name)) return true;
  return false;
}

// A filter block made of the input's parts between line breaks: four pattern texts, then a name the
// lists are asked about. The two switches come from the first bytes.
void fuzz_filter(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return;
  std::vector<std::string> parts(5);
  std::size_t part = 0;
  for (std::size_t k = 2; k < size; ++k) {
    if (data[k] == '\n' && part < 4)
      ++part;
    else
      parts[part] += static_cast<char>(data[k]);
  }
  std::vector<std::uint8_t> block(kFilterBlockSize, 0);
  for (int f = 0; f < 4; ++f) {
    std::memcpy(block.data() + f * kFilterFieldSize, parts[f].data(),
                std::min<std::size_t>(kFilterFieldSize, parts[f].size()));
  }
  block[1024] = data[0];
  block[1025] = data[1];
  std::vector<std::uint8_t> none;
  std::uint32_t returned = 0;
  check(call(acs::LOG_SET_FILTER, block, none, &returned) == 0, "a whole filter block is taken");
  check(log_reads.load() == data[0] && log_writes.load() == data[1],
        "the switches are the block's last bytes");

  std::vector<std::string> lists[4];
  for (int f = 0; f < 4; ++f) {
    lists[f] = plain_list(block.data() + f * kFilterFieldSize);
    check(filter_lists[f].count == lists[f].size(), "the list holds the field's patterns");
    for (std::size_t k = 0; k < lists[f].size(); ++k)
      check(filter_lists[f].patterns[k] == lists[f][k], "pattern text");
  }
  const std::string name(parts[4].c_str());  // up to a zero byte, as a C text
  check(process_logged(name.c_str()) == plain_passes(lists[0], lists[1], name), "program filter decision");
  check(path_logged(name.c_str()) == plain_passes(lists[2], lists[3], name), "path filter decision");
  if (!lists[0].empty() && name.size() <= 512) {
    check(wild_match(lists[0][0].c_str(), name.c_str()) == plain_match(lists[0][0], name), "wild_match");
  }
}

const std::uint32_t kCodes[] = {
    acs::LOG_CLEAR,
    acs::LOG_READ,
    acs::LOG_STOP,
    acs::LOG_START,
    acs::LOG_SET_FILTER,
    acs::LOG_SET_TIMING,
    acs::GUARD_OPEN_ALL,
    acs::GUARD_LOCK_ALL,
    acs::GUARD_SET_DRIVE,
    acs::GUARD_ALLOW_PATH,
    acs::GUARD_CLEAR_PATHS,
    acs::GUARD_SET_PROGRAM,
    DIOC_OPEN,
};

// One call of a chosen code: the first byte picks it (or takes the next four bytes as any code), the
// next two give the output size, the rest is the input.
void fuzz_call(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return;
  std::size_t at = 0;
  const std::uint8_t pick = data[at++];
  std::uint32_t code = kCodes[pick % std::size(kCodes)];
  if (pick >= 0xF0 && size - at >= 4) {
    std::memcpy(&code, data + at, 4);
    at += 4;
  }
  if (size - at < 2) return;
  std::uint32_t out_size = data[at] | (data[at + 1] << 8);
  at += 2;
  if (code == acs::LOG_READ && (out_size & 1)) out_size = acs::LOG_READ_MIN_OUTPUT + (out_size >> 4);
  const std::vector<std::uint8_t> input(data + at, data + size);
  std::vector<std::uint8_t> output(out_size, 0xEE);

  const State before = state();
  const std::uint32_t host = devhost::check_control_input(code, input);
  std::uint32_t returned = 0;
  const std::uint32_t answer = call(code, input, output, &returned);
  const State after = state();

  if (host != 0) check(answer == host, "the driver refuses what the host refuses, with the same code");
  if (answer == kBadInput) check(after == before, "a refused input changes nothing");
  if (code == acs::LOG_READ) {
    if (answer == 0) check(returned <= out_size, "no more bytes returned than the buffer holds");
  }
  if (answer != 0) return;
  switch (code) {
    case acs::GUARD_OPEN_ALL: check(after.open == 1 && after.lock == 0, "open all"); break;
    case acs::GUARD_LOCK_ALL: check(after.open == 0 && after.lock == 1, "lock all"); break;
    case acs::GUARD_CLEAR_PATHS: check(after.allowed == 0, "no folders left"); break;
    case acs::LOG_START: check(after.logging == 1, "logging on"); break;
    case acs::LOG_STOP: check(after.logging == 0, "logging off"); break;
    case acs::LOG_SET_TIMING: check(after.timing == (input[0] != 0), "timing switch"); break;
    case acs::GUARD_SET_DRIVE:
      check(after.drive == static_cast<std::uint8_t>(upcase_char(static_cast<char>(input[0]))),
            "drive letter");
      break;
    case acs::GUARD_ALLOW_PATH: {
      check(after.open == 0 && after.lock == 0, "list mode");
      const std::string folder(reinterpret_cast<const char*>(input.data()));
      check(after.allowed <= kMaxAllowedFolders, "the list keeps its bound");
      if (after.allowed > before.allowed) {
        check(allowed_folders[after.allowed - 1] == upper(folder), "the folder as sent, upper-cased");
      }
      break;
    }
    case acs::GUARD_SET_PROGRAM: {
      const std::string program(reinterpret_cast<const char*>(input.data()));
      check(program.size() < kProgramRoom && own_program == upper(program),
            "own program as sent, upper-cased");
      check(after.program == pack_program_name(upper(program).c_str()), "own program key");
      break;
    }
    default: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The driver installs its hook into the chain of the file-system manager, which this links in
  // and registers, as the host does.
  acs::ifs::register_hook_chain();
  if (acs::ifs::hook_count() != 0) std::abort();
  if (_The_DDB.control_proc(Sys_Dynamic_Device_Init, Get_Sys_VM_Handle(), nullptr) != 1) std::abort();
  std::vector<std::uint8_t> none;
  std::uint32_t returned = 0;
  if (call(DIOC_OPEN, none, none, &returned) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 4096) return 0;
  // The first byte chooses: a filter block and a name, or a run of single calls split at 0xFE 0xFE.
  if (data[0] & 1) {
    fuzz_filter(data + 1, size - 1);
    free_filters();
    return 0;
  }
  std::size_t start = 1;
  for (std::size_t k = 1; k + 1 < size; ++k) {
    if (data[k] == 0xFE && data[k + 1] == 0xFE) {
      fuzz_call(data + start, k - start);
      start = k + 2;
      ++k;
    }
  }
  if (start < size) fuzz_call(data + start, size - start);
  // What the run left on the driver's heap goes back, so that a run that loses a block shows as a
  // leak (and a run that keeps none needs no leak scan).
  clear_allowed_folders();
  free_filters();
  return 0;
}
