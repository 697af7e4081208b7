#include "acsentry/bounded_text.h"

#include <cstring>

namespace acsentry {

namespace {

struct sink {
  char* out;
  std::uint32_t room;  // including the zero byte
  std::uint32_t used;
  bool cut;

  void put(char c) {
    if (used + 1 < room) {
      out[used++] = c;
    } else {
      cut = true;
    }
  }
  // A whole text at once: as much of it as there is room for, found and copied in one go.
  void put_text(const char* text) {
    const std::uint32_t left = used + 1 < room ? room - 1 - used : 0;
    const std::size_t n = strnlen(text, std::size_t{left} + 1);
    if (n > left) {
      cut = true;
      std::memcpy(out + used, text, left);
      used += left;
      return;
    }
    std::memcpy(out + used, text, n);
    used += static_cast<std::uint32_t>(n);
  }
};

void put_unsigned(sink& s, std::uint64_t value, unsigned base, bool upper, unsigned width, char pad) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char tmp[24];
  unsigned n = 0;
  do {
    tmp[n++] = digits[value % base];
    value /= base;
  } while (value != 0);
  while (width > n) {
    s.put(pad);
    --width;
  }
  while (n > 0) s.put(tmp[--n]);
}

void put_signed(sink& s, std::int64_t value, unsigned width, char pad) {
  std::uint64_t magnitude = static_cast<std::uint64_t>(value);
  if (value < 0) {
    s.put('-');
    magnitude = 0 - magnitude;
    if (width > 0) --width;
  }
  put_unsigned(s, magnitude, 10, false, width, pad);
}

}  // namespace

std::uint32_t vformat_text(char* out, std::uint32_t room, bool* cut, const char* format, std::va_list args) {
  sink s{out, room, 0, false};
  for (const char* f = format; *f != '\0'; ++f) {
    if (*f != '%') {
      s.put(*f);
      continue;
    }
    ++f;
    if (*f == '%') {
      s.put('%');
      continue;
    }
    char pad = ' ';
    if (*f == '0') {
      pad = '0';
      ++f;
    }
    unsigned width = 0;
    while (*f >= '0' && *f <= '9') width = width * 10 + static_cast<unsigned>(*f++ - '0');
    unsigned longs = 0;
    while (*f == 'l') {
      ++longs;
      ++f;
    }
    switch (*f) {
      case 's': {
        const char* text = va_arg(args, const char*);
        if (text != nullptr) s.put_text(text);
        break;
      }
      case 'd':
        if (longs >= 2) {
          put_signed(s, va_arg(args, long long), width, pad);
        } else {
          put_signed(s, va_arg(args, int), width, pad);
        }
        break;
      case 'u':
        if (longs >= 2) {
          put_unsigned(s, va_arg(args, unsigned long long), 10, false, width, pad);
        } else {
          put_unsigned(s, va_arg(args, unsigned), 10, false, width, pad);
        }
        break;
      case 'x':
      case 'X': put_unsigned(s, va_arg(args, unsigned), 16, *f == 'X', width, pad); break;
      case '\0':
        --f;  // a lone % at the end prints nothing
        break;
      default:
        s.put('%');
        s.put(*f);
        break;
    }
  }
  if (room > 0) out[s.used] = '\0';
  if (cut != nullptr) *cut = s.cut;
  return s.used;
}

std::uint32_t format_text(char* out, std::uint32_t room, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::uint32_t n = vformat_text(out, room, nullptr, format, args);
  va_end(args);
  return n;
}

std::uint32_t text_length(const char* s, std::uint32_t limit) {
  // memchr looks at many bytes a step, and never past the limit.
  const void* end = std::memchr(s, '\0', limit);
  return end != nullptr ? static_cast<std::uint32_t>(static_cast<const char*>(end) - s) : limit;
}

std::uint32_t copy_text(char* dst, std::uint32_t room, const char* src) {
  if (room == 0) return 0;
  const std::uint32_t n = text_length(src, room - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
  return n;
}

void upcase_ascii(char* s) {
  for (; *s != '\0'; ++s) *s = upcase_char(*s);
}

}  // namespace acsentry
