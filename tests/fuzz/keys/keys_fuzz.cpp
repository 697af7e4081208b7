// Feeds arbitrary bytes to the reader of keys\keys.lst in memory: the bytes are cut into lines as
// the text file reader cuts them (LF, a CR before it dropped, Windows-1251 to UTF-8, empty lines
// past the end) and given to parse_keys, which load_keys uses on the file. Every failure must be a
// run-time error, never a crash or a hang, and what loads must load again the same from the lines
// save_keys would write for it.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "acsdesk/core/encrypt.h"
#include "acsdesk/core/file_routines.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/convert.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/error.h"

namespace {

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// The lines of a file's bytes, as the text file reader gives them one after the other.
class Lines {
 public:
  explicit Lines(std::string_view bytes) : bytes_(bytes) {}
  std::string operator()() {
    if (pos_ >= bytes_.size()) return {};
    std::size_t lf = bytes_.find('\n', pos_);
    std::size_t end = lf == std::string_view::npos ? bytes_.size() : lf;
    std::size_t next = lf == std::string_view::npos ? bytes_.size() : lf + 1;
    if (lf != std::string_view::npos && end > pos_ && bytes_[end - 1] == '\r') --end;
    std::string line = rtl::ansi_to_utf8(bytes_.substr(pos_, end - pos_));
    pos_ = next;
    return line;
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

void fuzz_keys(std::string_view bytes) {
  Lines lines(bytes);
  try {
    parse_keys(lines);
  } catch (const rtl::RuntimeError&) {
    return;
  }
  const std::int64_t o = globals::key_o, c = globals::key_c, n = globals::qq;
  const rtl::TDateTime date = globals::key_date;
  // The lines save_keys writes, with the date that was read.
  const std::vector<std::string> saved = {
      "date-" + rtl::date_time_to_str(date) + ";",
      "key_o:" + rtl::int_to_str(o) + ";",
      "key_c:" + rtl::int_to_str(c) + ";",
      "qq:" + rtl::int_to_str(n) + ";",
  };
  std::size_t k = 0;
  try {
    parse_keys([&] { return k < saved.size() ? saved[k++] : std::string(); });
  } catch (const rtl::RuntimeError& e) {
    std::fprintf(stderr, "the saved lines do not load: %s\n", e.what());
    std::abort();
  }
  check(globals::key_o == o && globals::key_c == c && globals::qq == n, "the keys load again the same");
  // The date's text holds whole seconds.
  check(std::fabs(globals::key_date - date) < 1.0 / 86400, "the key date loads again the same");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rtl::set_clock([] { return rtl::encode_date_time(2026, 12, 21, 14, 5, 9); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  fuzz_keys(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
