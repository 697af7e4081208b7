#include "platform/rtl/codepage.h"

#include <iconv.h>
#include <cerrno>

#include "platform/rtl/error.h"

namespace rtl {
namespace {

constexpr unsigned char kUnassigned = 0x98;  // the byte Windows-1251 leaves without a character

bool all_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// One iconv descriptor per direction and thread, opened on first use.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {
    if (cd_ == reinterpret_cast<iconv_t>(-1)) {
      throw RuntimeError(std::string("Code page conversion unavailable: ") + from + " to " + to);
    }
  }
  ~Converter() { iconv_close(cd_); }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Converts as much as it can; on return `in` points at the first byte it could not convert
  // (or the end) and the converted bytes were appended to `out`. Returns the errno of the stop,
  // 0 when everything was converted.
  int run(const char*& in, std::size_t& in_left, std::string& out) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char buffer[1024];
    while (in_left > 0) {
      char* src = const_cast<char*>(in);
      char* dst = buffer;
      std::size_t dst_left = sizeof buffer;
      const std::size_t r = iconv(cd_, &src, &in_left, &dst, &dst_left);
      const int err = r == static_cast<std::size_t>(-1) ? errno : 0;
      out.append(buffer, static_cast<std::size_t>(dst - buffer));
      in = src;
      if (err == E2BIG) continue;
      if (err != 0) return err;
    }
    return 0;
  }

 private:
  iconv_t cd_;
};

Converter& to_ansi() {
  thread_local Converter converter("WINDOWS-1251", "UTF-8");
  return converter;
}

Converter& to_utf8() {
  thread_local Converter converter("UTF-8", "WINDOWS-1251");
  return converter;
}

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0 when it is malformed.
std::size_t utf8_sequence_length(std::string_view text) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  std::size_t n;
  char32_t cp;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0Fu;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07u;
  } else
    return 0;
  if (text.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0u) != 0x80u) return 0;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  // Overlong forms, surrogates and values beyond U+10FFFF are malformed.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

}  // namespace

std::string utf8_to_ansi(std::string_view utf8) {
  if (all_ascii(utf8)) return std::string(utf8);
  std::string out;
  out.reserve(utf8.size());
  const char* in = utf8.data();
  std::size_t left = utf8.size();
  while (left > 0) {
    if (to_ansi().run(in, left, out) == 0) break;
    // iconv stopped at a character it cannot convert or at malformed input.
    const std::string_view rest(in, left);
    std::size_t skip = utf8_sequence_length(rest);
    if (skip == 2 && static_cast<unsigned char>(rest[0]) == 0xC2 &&
        static_cast<unsigned char>(rest[1]) == kUnassigned) {
      out.push_back(static_cast<char>(kUnassigned));
    } else {
      out.push_back('?');
      if (skip == 0) skip = 1;
    }
    in += skip;
    left -= skip;
  }
  return out;
}

std::string ansi_to_utf8(std::string_view ansi) {
  if (all_ascii(ansi)) return std::string(ansi);
  std::string out;
  out.reserve(ansi.size() * 2);
  const char* in = ansi.data();
  std::size_t left = ansi.size();
  while (left > 0) {
    if (to_utf8().run(in, left, out) == 0) break;
    // Only the unassigned byte stops the conversion; carry it as U+0098.
    if (static_cast<unsigned char>(*in) == kUnassigned) {
      out += "\xC2\x98";
    } else {
      out.push_back('?');
    }
    ++in;
    --left;
  }
  return out;
}

std::size_t utf8_length(std::string_view utf8) {
  std::size_t count = 0;
  while (!utf8.empty()) {
    const std::size_t n = utf8_sequence_length(utf8);
    utf8.remove_prefix(n == 0 ? 1 : n);
    ++count;
  }
  return count;
}

}  // namespace rtl
