// Feeds arbitrary bytes to the readers of the account and key files: parse_fields on the bytes as a
// line, load_users on them as users\users.lst, load_keys on them as keys\keys.lst. Every failure
// must be a run-time error, never a crash or a hang, and what loads with values that keep the value
// rule must survive a save and a reload unchanged.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "acsdesk/core/encrypt.h"
#include "acsdesk/core/file_routines.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/error.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::write_file;

void check(bool condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "invariant broken: %s\n", what);
    abort();
  }
}

void fuzz_parse_fields(const std::string& line) {
  static const char* const kSets[][2] = {{":;", " "}, {",:;", " "}, {"-;", "$"}, {",", " "}};
  for (const auto& set : kSets) {
    const rtl::StringList values = parse_fields(line, set[0], set[1]);
    std::size_t total = 0;
    for (const std::string& v : values) {
      check(!v.empty(), "a value is never empty");
      check(v.find_first_of("\r\n") == std::string::npos, "line breaks end every value");
      check(std::string_view(set[1]).find(v[0]) == std::string_view::npos, "leading blanks are skipped");
      total += v.size();
    }
    check(total <= line.size(), "values come from the line");
  }
}

bool same_user(const user& a, const user& b) {
  return a.username == b.username && a.role == b.role && a.home_path == b.home_path &&
         a.questions == b.questions && a.allowed == b.allowed && a.allowed_files == b.allowed_files &&
         a.file1 == b.file1 && a.file2 == b.file2 && std::fabs(a.last_login - b.last_login) < 1.0 / 86400;
}

void fuzz_load_users(const std::string& bytes) {
  write_file("users/users.lst", bytes);
  try {
    load_users();
  } catch (const rtl::RuntimeError&) {
    return;
  }
  const std::vector<user> loaded = globals::user_list;
  // A hand-made file may hold a value that breaks the value rule (a quote, say): the save writes it
  // as it stands, and the reader need not give it back field for field. Only values that keep the
  // rule are promised to survive unchanged.
  bool every_value_fits = true;
  for (const user& u : loaded) every_value_fits = every_value_fits && user_value_error(u).empty();
  try {
    save_users(loaded, static_cast<int>(loaded.size()) - 1);
  } catch (const rtl::RuntimeError&) {
    check(!every_value_fits, "a save of values that keep the rule is never refused");
    return;
  }
  try {
    load_users();
  } catch (const rtl::RuntimeError& e) {
    if (!every_value_fits) return;
    fprintf(stderr, "reload failed: %s\n", e.what());
    abort();
  }
  if (!every_value_fits) return;
  check(globals::user_list.size() == loaded.size(), "reload keeps the number of accounts");
  for (std::size_t k = 0; k < loaded.size(); ++k) {
    check(same_user(globals::user_list[k], loaded[k]), "reload gives the saved fields");
    check(matches_stored(globals::user_list[k].password, loaded[k].password), "password survives");
    for (int m = 0; m < 3; ++m)
      check(matches_stored(globals::user_list[k].answers[m], loaded[k].answers[m]), "answer survives");
  }
}

void fuzz_load_keys(const std::string& bytes) {
  write_file("keys/keys.lst", bytes);
  try {
    load_keys();
  } catch (const rtl::RuntimeError&) {
    return;
  }
  const std::int64_t o = globals::key_o, c = globals::key_c, n = globals::qq;
  save_keys();
  load_keys();
  check(globals::key_o == o && globals::key_c == c && globals::qq == n, "keys survive a save and a load");
  check(globals::key_date == rtl::encode_date_time(2026, 12, 21, 14, 5, 9), "the key date is the save time");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The current folder for the whole run, removed at the program's end; in memory where there is a
  // memory file system, since the savers sync every file they write.
  static const testing_support::TempDir folder(
      testing_support::TempDir::Enter::yes, "acs-fuzz",
      std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path());
  std::filesystem::create_directory("users");
  std::filesystem::create_directory("keys");
  write_file("users/questions", "q\r\n");
  write_file("users/answers", "a\r\n");
  rtl::set_clock([] { return rtl::encode_date_time(2026, 12, 21, 14, 5, 9); });
  stored_form_cost() = {8, 1};
  return 0;
}

namespace {

// A well-formed file with the fuzzer's bytes in place of one of its lines' values, so that the
// fuzzer reaches the later steps of the readers from its first runs.
std::string templated(const char* const* lines, std::size_t count, const std::string& bytes) {
  if (bytes.empty()) return {};
  const std::size_t which = static_cast<unsigned char>(bytes[0]) % count;
  std::string file;
  for (std::size_t k = 0; k < count; ++k) file += k == which ? bytes.substr(1) + "\r\n" : lines[k];
  return file;
}

const char* const kUserLines[] = {
    "username:\xC8\xE2\xE0\xED\xEE\xE2;\r\n",
    "password:abcd;\r\n",
    "role:user;\r\n",
    "home_path:ivanov;\r\n",
    "allowed:common,_;\r\n",
    "allowed_files:a.txt,_;\r\n",
    "file1:r,_;\r\n",
    "file2:r,w;\r\n",
    "questions:1,2,3;\r\n",
    "answers:x,y,z;\r\n",
    "last_login-21.12.2026 14:05:09;\r\n",
};
const char* const kKeyLines[] = {
    "date-21.12.2026 14:05:09;\r\n",
    "key_o:20029;\r\n",
    "key_c:-1808548329;\r\n",
    "qq:3506012033;\r\n",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  fuzz_parse_fields(bytes);
  fuzz_load_users(bytes);
  fuzz_load_users(templated(kUserLines, std::size(kUserLines), bytes));
  fuzz_load_keys(bytes);
  fuzz_load_keys(templated(kKeyLines, std::size(kKeyLines), bytes));
  return 0;
}
