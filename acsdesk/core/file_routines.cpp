#include "acsdesk/core/file_routines.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "acsdesk/core/encrypt.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/convert.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/error.h"
#include "platform/rtl/text_file.h"

std::vector<user> globals::user_list;
rtl::StringList globals::question_texts;
rtl::StringList globals::answer_texts;

namespace {

constexpr const char* kUsersFile = "users\\users.lst";
constexpr const char* kQuestionsFile = "users\\questions";
constexpr const char* kAnswersFile = "users\\answers";
constexpr const char* kKeysFile = "keys\\keys.lst";

// The eleven lines of a user block: keyword, the separator after it, and the sets parse_fields
// reads the line with.
struct LineKind {
  const char* keyword;
  const char* after_keyword;
  const char* separators;
  const char* blanks;
};
constexpr std::array<LineKind, 11> kLines = {{
    {"username", ":", ":;", " "},
    {"password", ":", ":;", " "},
    {"role", ":", ":;", " "},
    {"home_path", ":", ":;", " "},
    {"allowed", ":", ",:;", " "},
    {"allowed_files", ":", ",:;", " "},
    {"file1", ":", ",:;", " "},
    {"file2", ":", ",:;", " "},
    {"questions", ":", ",:;", " "},
    {"answers", ":", ",:;", " "},
    {"last_login", "-", "-;", "$"},
}};
enum Line {
  kUsername,
  kPassword,
  kRole,
  kHomePath,
  kAllowed,
  kAllowedFiles,
  kFile1,
  kFile2,
  kQuestions,
  kAnswers,
  kLastLogin
};

bool contains(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

}  // namespace

// The walk, done in one pass over the list rather than by deleting in place (which would cost a
// move of the rest of the list per deletion). A keyword deleted as the very last entry leaves i past
// the end, and the walk's next access reports that position as the list's index error.
rtl::StringList without_keywords(const rtl::StringList& list, std::string_view keyword) {
  const std::vector<std::string>& source = list.items();
  std::vector<std::string> kept;
  kept.reserve(source.size());
  std::size_t next = 0;  // the first source entry not yet placed
  int i = 0;             // the walk's position; equals kept.size() while the walk is in bounds
  for (;;) {
    if (next >= source.size()) rtl::throw_list_index_error(i);
    if (source[next] == keyword) {
      ++next;                                                    // deleted
      if (next < source.size()) kept.push_back(source[next++]);  // moved up, not examined
    } else {
      kept.push_back(source[next++]);
    }
    ++i;
    if (static_cast<std::size_t>(i) == kept.size() + (source.size() - next)) break;
  }
  return rtl::StringList(std::move(kept));
}

namespace {

void read_lines_into(const char* file_name, rtl::StringList& lines) {
  rtl::TextReader file(file_name);
  while (!file.eof()) lines.add(file.read_line());
}

// The message that refuses a value of a line.
std::string refusal(std::string_view value, const LineKind& line) {
  return "недопустимое значение поля " + std::string(line.keyword) + ": '" + std::string(value) + "'";
}

// A value written on a line of the user database must read back as a value of its own: not empty,
// not only blanks, free of the line's separators, quotes and line breaks, and made only of
// characters Windows-1251 holds (any other would be written as "?"). (A blank before a value of
// lines 1 to 10 is dropped on reading but shifts nothing, so it is let through.) The date-time text
// must not start with its line's blank, the dollar sign. Gives the refusal's message, or nothing.
std::string value_error(std::string_view value, const LineKind& line) {
  bool ok = !value.empty() && value.find_first_not_of(line.blanks) != std::string_view::npos;
  if (line.blanks[0] == '$' && !value.empty() && value[0] == '$') ok = false;
  for (char c : value) {
    if (contains(line.separators, c) || c == '\'' || c == '"' || c == '\r' || c == '\n') ok = false;
  }
  if (ok && rtl::ansi_to_utf8(rtl::utf8_to_ansi(value)) != value) ok = false;
  return ok ? std::string() : refusal(value, line);
}

// As value_error, for the values after the first on lines 5 to 10: the keyword's own text would be
// taken for a keyword and deleted; so would the keyword after blanks, which the reader drops before
// comparing.
std::string later_value_error(std::string_view value, const LineKind& line) {
  std::string message = value_error(value, line);
  if (!message.empty()) return message;
  const std::size_t start = value.find_first_not_of(line.blanks);
  if (start != std::string_view::npos && value.substr(start) == line.keyword) {
    return refusal(value, line);
  }
  return {};
}

// A secret is written in stored form: a value already in that form as it is, any other as a new
// hash text, which always reads back.
std::string secret_error(std::string_view value, const LineKind& line, bool later) {
  if (!is_stored_form(value)) return {};
  return later ? later_value_error(value, line) : value_error(value, line);
}

// ---- stored form

constexpr std::string_view kHashPrefix = "ARGONID";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
constexpr std::uint32_t kMinMemoryKib = 8;
constexpr std::uint32_t kMaxMemoryKib = 256 * 1024;
constexpr std::uint32_t kMaxPasses = 32;

struct ParsedHash {
  std::uint32_t memory_kib = 0;
  std::uint32_t passes = 0;
  std::array<unsigned char, kSaltBytes> salt{};
  std::array<unsigned char, kHashBytes> hash{};
};

// Reads a decimal number without sign or leading zero, ended by '.'.
bool take_number(std::string_view& text, char tag, std::uint32_t max, std::uint32_t& value) {
  if (text.size() < 2 || text[0] != tag) return false;
  text.remove_prefix(1);
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos || dot == 0 || (text[0] == '0' && dot > 1)) return false;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + dot, value);
  if (ec != std::errc() || ptr != text.data() + dot || value > max) return false;
  text.remove_prefix(dot + 1);
  return true;
}

template <std::size_t N>
bool take_hex(std::string_view text, std::array<unsigned char, N>& out) {
  if (text.size() != 2 * N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    unsigned value = 0;
    for (std::size_t k = 0; k < 2; ++k) {
      const char c = text[2 * i + k];
      unsigned digit;
      if (c >= '0' && c <= '9')
        digit = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        digit = static_cast<unsigned>(c - 'a' + 10);
      else
        return false;
      value = value * 16 + digit;
    }
    out[i] = static_cast<unsigned char>(value);
  }
  return true;
}

// "ARGONID.m<memory KiB>.t<passes>.<salt hex>.<hash hex>"
bool parse_hash(std::string_view text, ParsedHash& parsed) {
  if (text.substr(0, kHashPrefix.size()) != kHashPrefix) return false;
  text.remove_prefix(kHashPrefix.size());
  if (text.empty() || text[0] != '.') return false;
  text.remove_prefix(1);
  if (!take_number(text, 'm', kMaxMemoryKib, parsed.memory_kib) || parsed.memory_kib < kMinMemoryKib)
    return false;
  if (!take_number(text, 't', kMaxPasses, parsed.passes) || parsed.passes < 1) return false;
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return false;
  return take_hex(text.substr(0, dot), parsed.salt) && take_hex(text.substr(dot + 1), parsed.hash);
}

void init_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw rtl::RuntimeError("Out of memory");
}

std::array<unsigned char, kHashBytes> hash_of(std::string_view value,
                                              const std::array<unsigned char, kSaltBytes>& salt,
                                              std::uint32_t memory_kib, std::uint32_t passes) {
  init_sodium();
  std::array<unsigned char, kHashBytes> out{};
  if (crypto_pwhash(out.data(), out.size(), value.data(), value.size(), salt.data(), passes,
                    static_cast<std::size_t>(memory_kib) * 1024, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    throw rtl::RuntimeError("Out of memory");
  }
  return out;
}

template <std::size_t N>
std::string hex(const std::array<unsigned char, N>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace

rtl::StringList parse_fields(std::string_view line, std::string_view separators, std::string_view blanks) {
  rtl::StringList values;
  const auto ends_value = [&](char c) { return c == '\r' || c == '\n'; };
  char quote = 0;  // the open quote character; the quoted state carries on across values
  std::size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && (contains(blanks, line[pos]) || ends_value(line[pos]))) ++pos;
    const std::size_t start = pos;
    while (pos < line.size() && !ends_value(line[pos]) && (quote != 0 || !contains(separators, line[pos]))) {
      const char c = line[pos];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '\'' || c == '"') {
        quote = c;
      }
      ++pos;
    }
    if (pos > start) values.add(std::string(line.substr(start, pos - start)));
    ++pos;  // over the separator (or past the end)
  }
  return values;
}

void load_users() {
  std::array<rtl::StringList, 11> lists;
  globals::question_texts = rtl::StringList();
  globals::answer_texts = rtl::StringList();
  {
    rtl::TextReader file(kUsersFile);
    while (!file.eof()) {
      for (std::size_t k = 0; k < kLines.size(); ++k) {
        const rtl::StringList values = parse_fields(file.read_line(), kLines[k].separators, kLines[k].blanks);
        for (const std::string& v : values) lists[k].add(v);
      }
    }
  }
  for (std::size_t k = 0; k < kLines.size(); ++k) {
    lists[k] = without_keywords(lists[k], kLines[k].keyword);
  }

  globals::user_list.resize(static_cast<std::size_t>(lists[kUsername].count()));
  for (int a = 0; a < lists[kUsername].count(); ++a) {
    user& u = globals::user_list[static_cast<std::size_t>(a)];
    u.username = lists[kUsername].at(a);
    u.password = lists[kPassword].at(a);
    u.role = lists[kRole].at(a);
    u.home_path = lists[kHomePath].at(a);
    u.last_login = rtl::str_to_date_time(lists[kLastLogin].at(a));
    for (int m = 0; m < 2; ++m) u.allowed[m] = lists[kAllowed].at(2 * a + m);
    for (int m = 0; m < 2; ++m) u.allowed_files[m] = lists[kAllowedFiles].at(2 * a + m);
    for (int m = 0; m < 2; ++m) u.file1[m] = lists[kFile1].at(2 * a + m);
    for (int m = 0; m < 2; ++m) u.file2[m] = lists[kFile2].at(2 * a + m);
    for (int m = 0; m < 3; ++m) u.questions[m] = rtl::str_to_int(lists[kQuestions].at(3 * a + m));
    for (int m = 0; m < 3; ++m) u.answers[m] = lists[kAnswers].at(3 * a + m);
  }

  read_lines_into(kQuestionsFile, globals::question_texts);
  read_lines_into(kAnswersFile, globals::answer_texts);
}

std::string user_value_error(const user& u) {
  std::string message;
  const auto single = [&](Line line, std::string_view value) {
    if (message.empty()) message = value_error(value, kLines[line]);
  };
  const auto several = [&](Line line, const auto& values) {
    for (std::size_t m = 0; m < values.size() && message.empty(); ++m) {
      message = m == 0 ? value_error(values[m], kLines[line]) : later_value_error(values[m], kLines[line]);
    }
  };
  single(kUsername, u.username);
  if (message.empty()) message = secret_error(u.password, kLines[kPassword], false);
  single(kRole, u.role);
  single(kHomePath, u.home_path);
  several(kAllowed, u.allowed);
  several(kAllowedFiles, u.allowed_files);
  several(kFile1, u.file1);
  several(kFile2, u.file2);
  // Decimal numbers always read back.
  for (std::size_t m = 0; m < u.answers.size() && message.empty(); ++m) {
    message = secret_error(u.answers[m], kLines[kAnswers], m > 0);
  }
  single(kLastLogin, rtl::date_time_to_str(u.last_login));
  return message;
}

void save_users(const std::vector<user>& users, int last_index) {
  if (last_index < -1 || last_index >= static_cast<int>(users.size())) {
    rtl::throw_list_index_error(last_index);
  }
  rtl::FileReplacement file(kUsersFile, rtl::FileReplacement::Existing::required);
  for (int a = 0; a <= last_index; ++a) {
    const user& u = users[static_cast<std::size_t>(a)];
    const auto single = [&](Line line, const std::string& value) {
      file.write_line(std::string(kLines[line].keyword) + kLines[line].after_keyword + value + ";");
    };
    const auto several = [&](Line line, auto values) {
      std::string text = std::string(kLines[line].keyword) + kLines[line].after_keyword;
      for (std::size_t m = 0; m < values.size(); ++m) text += (m == 0 ? "" : ",") + values[m];
      file.write_line(text + ";");
    };
    single(kUsername, u.username);
    single(kPassword, stored_form(u.password));
    single(kRole, u.role);
    single(kHomePath, u.home_path);
    several(kAllowed, u.allowed);
    several(kAllowedFiles, u.allowed_files);
    several(kFile1, u.file1);
    several(kFile2, u.file2);
    several(kQuestions,
            std::array<std::string, 3>{rtl::int_to_str(u.questions[0]), rtl::int_to_str(u.questions[1]),
                                       rtl::int_to_str(u.questions[2])});
    several(kAnswers, std::array<std::string, 3>{stored_form(u.answers[0]), stored_form(u.answers[1]),
                                                 stored_form(u.answers[2])});
    single(kLastLogin, rtl::date_time_to_str(u.last_login));
  }
  file.commit();
}

hash_cost& stored_form_cost() {
  static hash_cost cost;
  return cost;
}

bool is_stored_form(std::string_view value) {
  ParsedHash parsed;
  return parse_hash(value, parsed);
}

std::string stored_form(std::string_view value) {
  if (is_stored_form(value)) return std::string(value);
  const hash_cost cost = stored_form_cost();
  const std::uint32_t memory = std::clamp(cost.memory_kib, kMinMemoryKib, kMaxMemoryKib);
  const std::uint32_t passes = std::clamp(cost.passes, 1u, kMaxPasses);
  init_sodium();
  std::array<unsigned char, kSaltBytes> salt{};
  randombytes_buf(salt.data(), salt.size());
  auto hash = hash_of(value, salt, memory, passes);
  std::string text = std::string(kHashPrefix) + ".m" + std::to_string(memory) + ".t" +
                     std::to_string(passes) + "." + hex(salt) + "." + hex(hash);
  sodium_memzero(hash.data(), hash.size());
  return text;
}

bool matches_stored(std::string_view stored, std::string_view typed) {
  ParsedHash parsed;
  if (!parse_hash(stored, parsed)) return stored == typed;
  auto hash = hash_of(typed, parsed.salt, parsed.memory_kib, parsed.passes);
  const bool equal = sodium_memcmp(hash.data(), parsed.hash.data(), hash.size()) == 0;
  sodium_memzero(hash.data(), hash.size());
  return equal;
}

void save_keys() {
  rtl::FileReplacement file(kKeysFile, rtl::FileReplacement::Existing::required);
  file.write_line("date-" + rtl::date_time_to_str(rtl::now()) + ";");
  file.write_line("key_o:" + rtl::int_to_str(globals::key_o) + ";");
  file.write_line("key_c:" + rtl::int_to_str(globals::key_c) + ";");
  file.write_line("qq:" + rtl::int_to_str(globals::qq) + ";");
  file.commit();
}

void load_keys() {
  rtl::TextReader file(kKeysFile);
  parse_keys([&file] { return file.read_line(); });
}

void parse_keys(const std::function<std::string()>& next_line) {
  std::array<rtl::StringList, 4> lines;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    lines[k] = parse_fields(next_line(), k == 0 ? "-;" : ":;", " ");
  }
  for (auto& values : lines) values.remove_at(0);  // the keyword, whatever it says
  globals::qq = rtl::str_to_int64(lines[3].at(0));
  globals::key_o = rtl::str_to_int64(lines[1].at(0));
  globals::key_c = rtl::str_to_int64(lines[2].at(0));
  globals::key_date = rtl::str_to_date_time(lines[0].at(0));
}

void write_time_stamp(std::string_view file_name) {
  rtl::FileReplacement file(file_name, rtl::FileReplacement::Existing::optional);
  file.write_line(rtl::date_time_to_str(rtl::now()));
  file.commit();
}

rtl::TDateTime read_time_stamp(std::string_view file_name) {
  rtl::TextReader file(file_name);
  return rtl::str_to_date_time(file.read_line());
}

namespace {

void copy_lines(const char* from, const char* to) {
  rtl::TextReader source(from);
  rtl::FileReplacement copy(to, rtl::FileReplacement::Existing::optional);
  while (!source.eof()) copy.write_line(source.read_line());
  copy.commit();
}

}  // namespace

void make_admin_copies() {
  copy_lines(kUsersFile, "users\\users_admin.lst");
  copy_lines("stats\\stats.log", "stats\\stats_admin.log");
}
