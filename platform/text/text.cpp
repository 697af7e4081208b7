#include "platform/text/text.h"

#include <iconv.h>

#include <mutex>

namespace acs::text {

// ---- UTF-8 ---------------------------------------------------------------------------------------

bool next_code_point(std::string_view s, std::size_t& i, char32_t& cp) {
  // The caller must ensure i < s.size(): the lead byte is read with no check, and a larger i would
  // wrap this subtraction.
  const std::size_t left = s.size() - i;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    ++i;
    return true;
  }
  // The lead byte gives the length and the range of the second byte; that range is what keeps out
  // overlong forms (E0, F0), surrogates (ED) and values past U+10FFFF (F4).
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return false;  // a continuation byte with no lead, C0, C1 or F5 to FF
  }
  // Must come before the reads below, which rely on all n bytes being there.
  if (left < n) return false;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < lo || b1 > hi) return false;
  // The mask strips the length bits of the lead byte, and each later byte adds six bits: D0 96
  // gives 0x10, then 0x10 << 6 | 0x16 = U+0416.
  char32_t v = b0 & (n == 2 ? 0x1Fu : n == 3 ? 0x0Fu : 0x07u);
  v = (v << 6) | (b1 & 0x3Fu);
  for (std::size_t k = 2; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0u) != 0x80u) return false;
    v = (v << 6) | (b & 0x3Fu);
  }
  cp = v;
  i += n;
  return true;
}

bool valid_utf8(std::string_view s) {
  char32_t cp;
  for (std::size_t i = 0; i < s.size();)
    if (!next_code_point(s, i, cp)) return false;
  return true;
}

// After a malformed byte the scan resumes at the very next one, so C0 80 counts as two.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  char32_t cp;
  for (std::size_t i = 0; i < s.size(); ++n)
    if (!next_code_point(s, i, cp)) ++i;
  return n;
}

// Both conversions write into room sized for the longest result (one UTF-16 unit per UTF-8 byte,
// three UTF-8 bytes per UTF-16 unit) and cut it to what was written: a name is converted on every
// call and every listed entry, and a character at a time would grow the text each time.
bool utf8_to_utf16(std::string_view in, std::u16string* out) {
  out->resize(in.size());
  char16_t* o = out->data();
  std::size_t n = 0;
  char32_t cp;
  for (std::size_t i = 0; i < in.size();) {
    if (static_cast<unsigned char>(in[i]) < 0x80) {  // the common case: one byte, one unit
      o[n++] = static_cast<char16_t>(in[i++]);
      continue;
    }
    if (!next_code_point(in, i, cp)) {
      out->clear();
      return false;
    }
    if (cp >= 0x10000) {  // four bytes in, two units out
      cp -= 0x10000;
      o[n++] = static_cast<char16_t>(0xD800 + (cp >> 10));
      o[n++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      o[n++] = static_cast<char16_t>(cp);
    }
  }
  out->resize(n);
  return true;
}

bool utf16_to_utf8(std::u16string_view in, std::string* out) {
  out->resize(in.size() * 3);
  char* o = out->data();
  std::size_t n = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char32_t cp = in[i];
    if (cp < 0x80) {
      o[n++] = static_cast<char>(cp);
      continue;
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) {
        out->clear();
        return false;
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00u);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      out->clear();
      return false;
    }
    if (cp < 0x800) {
      o[n++] = static_cast<char>(0xC0 | (cp >> 6));
      o[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      o[n++] = static_cast<char>(0xE0 | (cp >> 12));
      o[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      o[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else {  // two units in, four bytes out
      o[n++] = static_cast<char>(0xF0 | (cp >> 18));
      o[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      o[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      o[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  out->resize(n);
  return true;
}

// ---- case of a to z ------------------------------------------------------------------------------

std::string upper_latin(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = upper_latin(c);
  return r;
}

void upper_latin_in_place(std::u16string& s) {
  for (char16_t& c : s) c = upper_latin(c);
}

// Folding never changes a length, so unequal sizes settle it. Bytes from 0x80 up must match
// exactly, so Cyrillic letters that differ only in case are different.
bool same_latin_case_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (upper_latin(a[i]) != upper_latin(b[i])) return false;
  return true;
}

// ---- the 8-bit code pages ------------------------------------------------------------------------

namespace {

// The byte of each UTF-16 code unit, kNone where the code page has none.
constexpr std::int16_t kNone = -1;
struct ReverseTable {
  std::int16_t byte[0x10000];
};

// Both arrays are indexed by the value of CodePage, so a new code page needs a larger size here
// and its own name in build().
ReverseTable g_tables[2];
std::once_flag g_built[2];

void build(CodePage page) {
  ReverseTable& t = g_tables[static_cast<int>(page)];
  for (auto& b : t.byte) b = kNone;
  for (unsigned u = 0; u < 0x80; ++u) t.byte[u] = static_cast<std::int16_t>(u);
  iconv_t cd = iconv_open("UTF-16LE", page == CodePage::cp866 ? "CP866" : "WINDOWS-1251");
  if (cd == reinterpret_cast<iconv_t>(-1)) return;  // only ASCII is known then
  for (unsigned b = 0x80; b < 0x100; ++b) {
    char in[1] = {static_cast<char>(b)};
    unsigned char out[8];
    char* inp = in;
    char* outp = reinterpret_cast<char*>(out);
    std::size_t inleft = 1, outleft = sizeof out;
    // Puts the converter back in its initial state, so that no byte's result depends on the one
    // before.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &inp, &inleft, &outp, &outleft) == static_cast<std::size_t>(-1)) continue;
    if (sizeof out - outleft != 2) continue;  // one byte must give one code unit
    const unsigned unit = out[0] | (out[1] << 8);
    // When two bytes give the same unit the lower byte stays, and the ASCII entries set above are
    // never replaced.
    if (t.byte[unit] == kNone) t.byte[unit] = static_cast<std::int16_t>(b);
  }
  iconv_close(cd);
}

// The first caller builds the table while others wait. build() returns normally even when
// iconv_open fails, so it is not tried again and that page stays ASCII only.
const ReverseTable& table(CodePage page) {
  const int i = static_cast<int>(page);
  std::call_once(g_built[i], build, page);
  return g_tables[i];
}

}  // namespace

bool byte_of(char32_t cp, CodePage page, unsigned char* out) {
  if (cp < 0x80) {
    *out = static_cast<unsigned char>(cp);
    return true;
  }
  // Keeps the index within the table's 0x10000 entries. On false, *out is left unwritten.
  if (cp > 0xFFFF) return false;
  const std::int16_t b = table(page).byte[cp];
  if (b == kNone) return false;
  *out = static_cast<unsigned char>(b);
  return true;
}

bool fits_cp1251(std::string_view utf8) {
  char32_t cp;
  unsigned char b;
  for (std::size_t i = 0; i < utf8.size();) {
    if (static_cast<unsigned char>(utf8[i]) < 0x80) {
      ++i;
      continue;
    }
    if (!next_code_point(utf8, i, cp) || !byte_of(cp, CodePage::windows_1251, &b)) return false;
  }
  return true;
}

// The output is never longer than the input. A valid four-byte character gives one "?", but the
// same sequence cut to three bytes gives three, since the scan moves on one byte at a time.
std::string utf8_to_cp1251(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  char32_t cp;
  unsigned char b;
  for (std::size_t i = 0; i < utf8.size();) {
    if (!next_code_point(utf8, i, cp)) {
      out.push_back('?');
      ++i;
    } else {
      out.push_back(byte_of(cp, CodePage::windows_1251, &b) ? static_cast<char>(b) : '?');
    }
  }
  return out;
}

}  // namespace acs::text
