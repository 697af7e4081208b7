/*
 * Packs the filter options into the driver's fixed-size block, and turns pages of raw log bytes
 * into lines of text or JSON. On the way in, each pattern list is checked, converted to the ANSI
 * code page and joined into its own field. On the way out, walk_page cuts a page into records for
 * a visitor, which can hand each to one of the two formatters; these split the text into fields
 * first and convert and escape afterwards. Nothing is kept between calls.
 */
#include "tools/acsmon/log_records.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "common/ctl_codes.h"
#include "platform/rtl/codepage.h"

namespace acsmon {

namespace {

constexpr std::size_t kFieldSize = 256;
constexpr std::size_t kMaxPatterns = 64;

// Copies no terminator, so the caller must pass a field already filled with zeros. The patterns
// a:\x* and b* are stored as A:\X*;B*.
bool put_list(const std::vector<std::string>& patterns, const char* what, std::uint8_t* field,
              std::string* error) {
  if (patterns.size() > kMaxPatterns) {
    *error = std::string("more than 64 patterns for ") + what;
    return false;
  }
  std::string text;
  for (const auto& p : patterns) {
    // The semicolon separates patterns in the field, so one inside a pattern would split it in
    // two.
    if (p.empty() || p.find(';') != std::string::npos) {
      *error = std::string("a pattern for ") + what + " may be neither empty nor hold ';': \"" + p + "\"";
      return false;
    }
    std::string ansi = rtl::utf8_to_ansi(p);
    for (char& c : ansi) {
      // Only the ASCII letters are folded; accented ANSI letters keep their case.
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    if (!text.empty()) text += ';';
    text += ansi;
  }
  // Measured after conversion and with the separators, since those are the bytes stored; at 255
  // bytes one zero is still left to end the text.
  if (text.size() > kFieldSize - 1) {
    *error = std::string("the patterns for ") + what + " take more than 255 bytes";
    return false;
  }
  std::memcpy(field, text.data(), text.size());
  return true;
}

// Little-endian at any alignment: the bytes 78 56 34 12 give 0x12345678.
std::uint32_t get_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

// The block holds four 256-byte text fields at 0, 256, 512 and 768, then one byte each for reads
// and writes. On failure *block is left as it was and *error describes the first bad list.
bool build_filter_block(const std::vector<std::string>& program_include,
                        const std::vector<std::string>& program_exclude,
                        const std::vector<std::string>& path_include,
                        const std::vector<std::string>& path_exclude, bool reads, bool writes,
                        std::vector<std::uint8_t>* block, std::string* error) {
  std::vector<std::uint8_t> b(acs::FILTER_BLOCK_SIZE, 0);
  if (!put_list(program_include, "programs to record", b.data(), error) ||
      !put_list(program_exclude, "programs to leave out", b.data() + 256, error) ||
      !put_list(path_include, "paths to record", b.data() + 512, error) ||
      !put_list(path_exclude, "paths to leave out", b.data() + 768, error))
    return false;
  b[1024] = reads ? 1 : 0;
  b[1025] = writes ? 1 : 0;
  *block = std::move(b);
  return true;
}

// A record is a 12-byte header, its text and a zero byte. Records ahead of a damaged one have
// already been visited when *error is set; on success *error is not touched.
void walk_page(std::span<const std::uint8_t> page, const std::function<void(const Record&)>& visit,
               std::string* error) {
  std::size_t at = 0;
  while (at < page.size()) {
    // The smallest record is the header plus the zero of an empty text. This check also keeps the
    // length given to memchr from wrapping below zero.
    if (page.size() - at < 13) {
      if (error) *error = "a log record is cut short at byte " + std::to_string(at);
      return;
    }
    const std::uint8_t* text = page.data() + at + 12;
    const void* zero = std::memchr(text, 0, page.size() - at - 12);
    if (!zero) {
      if (error) *error = "a log record's text runs past the page at byte " + std::to_string(at);
      return;
    }
    std::size_t n = static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - text);
    Record r;
    r.sequence = get_u32(page.data() + at);
    r.time = get_u32(page.data() + at + 4);
    r.text = std::string_view(reinterpret_cast<const char*>(text), n);
    visit(r);
    // A text of 5 bytes moves on by 18.
    at += 12 + n + 1;
  }
}

// Splits from the end, so extra tabs stay in the program name: with five tabs, the first belongs
// to the program. With fewer than four, the leading slots are filled and the rest stay empty; an
// empty text counts as one field. The views point into the caller's text.
Fields split_fields(std::string_view text) {
  Fields f;
  // The tabs that separate fields: the last four, or all of them when there are fewer.
  std::vector<std::size_t> tabs;
  for (std::size_t at = text.size(); at-- > 0 && tabs.size() < 4;) {
    if (text[at] == '\t') tabs.insert(tabs.begin(), at);
  }
  std::string_view* slots[] = {&f.program, &f.call, &f.path, &f.details, &f.result};
  std::size_t start = 0;
  for (std::size_t i = 0; i <= tabs.size(); ++i) {
    const std::size_t end = i < tabs.size() ? tabs[i] : text.size();
    *slots[i] = text.substr(start, end - start);
    start = end + 1;
  }
  f.count = static_cast<int>(tabs.size()) + 1;
  return f;
}

namespace {

// The time field as the output shows it.
std::string time_text(std::uint32_t time, bool clock_time) {
  char buf[32];
  if (clock_time) {
    // Packed DOS date and time, with seconds in steps of two: 0x00217B0F gives 1980-01-01
    // 15:24:30.
    std::uint32_t date = time >> 16, t = time & 0xFFFF;
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", 1980 + (date >> 9), (date >> 5) & 0xF,
                  date & 0x1F, t >> 11, (t >> 5) & 0x3F, (t & 0x1F) * 2);
  } else {
    std::snprintf(buf, sizeof buf, "%u", time);
  }
  return buf;
}

// The control character a UTF-8 text holds at `at`, or -1: C0 (below 0x20), DEL, and C1 (U+0080
// to U+009F, which terminals also obey; the ANSI code page's unassigned byte arrives as U+0098).
int control_at(std::string_view utf8, std::size_t at, std::size_t* length) {
  // Unsigned, so that bytes from 0x80 up cannot turn negative and be mistaken for the -1 result.
  const auto u = static_cast<unsigned char>(utf8[at]);
  *length = 1;
  if (u < 0x20 || u == 0x7F) return u;
  // UTF-8 writes C1 controls as two bytes: C2 98 yields 0x98 with a length of 2, so the caller
  // skips both.
  if (u == 0xC2 && at + 1 < utf8.size()) {
    const auto next = static_cast<unsigned char>(utf8[at + 1]);
    if (next >= 0x80 && next <= 0x9F) {
      *length = 2;
      return next;
    }
  }
  return -1;
}

// Escaping a tab left inside a field as \x09 keeps the output's own separators unambiguous.
void append_text_field(std::string& line, std::string_view ansi) {
  const std::string text = rtl::ansi_to_utf8(ansi);
  for (std::size_t at = 0; at < text.size();) {
    std::size_t n = 1;
    const int control = control_at(text, at, &n);
    if (control >= 0) {
      char esc[16];
      std::snprintf(esc, sizeof esc, "\\x%02X", static_cast<unsigned>(control) & 0xFFu);
      line += esc;
    } else {
      line += text[at];
    }
    at += n;
  }
}

void append_json_string(std::string& out, std::string_view ansi) {
  const std::string text = rtl::ansi_to_utf8(ansi);
  out += '"';
  for (std::size_t at = 0; at < text.size();) {
    std::size_t n = 1;
    const int control = control_at(text, at, &n);
    const char c = text[at];
    if (control >= 0) {
      char esc[16];
      std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(control) & 0xFFu);
      out += esc;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
    at += n;
  }
  out += '"';
}

}  // namespace

std::string format_record(const Record& record, bool clock_time) {
  std::string line = std::to_string(record.sequence);
  line += '\t';
  line += time_text(record.time, clock_time);
  const Fields f = split_fields(record.text);
  const std::string_view fields[] = {f.program, f.call, f.path, f.details, f.result};
  // Only the fields found are printed, so a text with fewer tabs gives a shorter line. The caller
  // adds the newline.
  for (int i = 0; i < f.count; ++i) {
    line += '\t';
    append_text_field(line, fields[i]);
  }
  return line;
}

// All five text keys appear even when the record has fewer fields; the missing ones are empty
// strings. Ticks are a bare number, the clock time a quoted string.
std::string format_record_json(const Record& record, bool clock_time) {
  std::string out = "{\"sequence\":" + std::to_string(record.sequence) + ",\"time\":";
  if (clock_time) {
    append_json_string(out, time_text(record.time, true));
  } else {
    out += time_text(record.time, false);
  }
  const Fields f = split_fields(record.text);
  const std::pair<const char*, std::string_view> fields[] = {{"program", f.program},
                                                             {"call", f.call},
                                                             {"path", f.path},
                                                             {"details", f.details},
                                                             {"result", f.result}};
  for (const auto& [name, value] : fields) {
    out += ",\"";
    out += name;
    out += "\":";
    append_json_string(out, value);
  }
  out += '}';
  return out;
}

}  // namespace acsmon
