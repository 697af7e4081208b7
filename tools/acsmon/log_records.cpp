#include "tools/acsmon/log_records.h"

#include <cstdio>
#include <cstring>

#include "common/ctl_codes.h"
#include "platform/rtl/codepage.h"

namespace acsmon {

namespace {

constexpr std::size_t kFieldSize = 256;
constexpr std::size_t kMaxPatterns = 64;

bool put_list(const std::vector<std::string>& patterns, const char* what, std::uint8_t* field,
              std::string* error) {
  if (patterns.size() > kMaxPatterns) {
    *error = std::string("more than 64 patterns for ") + what;
    return false;
  }
  std::string text;
  for (const auto& p : patterns) {
    if (p.empty() || p.find(';') != std::string::npos) {
      *error = std::string("a pattern for ") + what + " may be neither empty nor hold ';': \"" + p + "\"";
      return false;
    }
    std::string ansi = rtl::utf8_to_ansi(p);
    for (char& c : ansi) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    if (!text.empty()) text += ';';
    text += ansi;
  }
  if (text.size() > kFieldSize - 1) {
    *error = std::string("the patterns for ") + what + " take more than 255 bytes";
    return false;
  }
  std::memcpy(field, text.data(), text.size());
  return true;
}

std::uint32_t get_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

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

void walk_page(std::span<const std::uint8_t> page, const std::function<void(const Record&)>& visit,
               std::string* error) {
  std::size_t at = 0;
  while (at < page.size()) {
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
    at += 12 + n + 1;
  }
}

std::string format_record(const Record& record, bool clock_time) {
  char head[64];
  if (clock_time) {
    std::uint32_t date = record.time >> 16, time = record.time & 0xFFFF;
    std::snprintf(head, sizeof head, "%u\t%04u-%02u-%02u %02u:%02u:%02u\t", record.sequence,
                  1980 + (date >> 9), (date >> 5) & 0xF, date & 0x1F, time >> 11, (time >> 5) & 0x3F,
                  (time & 0x1F) * 2);
  } else {
    std::snprintf(head, sizeof head, "%u\t%u\t", record.sequence, record.time);
  }
  std::string line = head;
  std::string text = rtl::ansi_to_utf8(record.text);
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", u);
      line += esc;
    } else {
      line += c;
    }
  }
  return line;
}

}  // namespace acsmon
