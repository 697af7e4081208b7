// Feeds arbitrary bytes to the name conversions every layer shares: strict UTF-8 and UTF-16, the
// case of a to z, Windows-1251, and the parsed paths of the file-system manager (built from a UTF-8
// path, read back, and spelt as an 8-bit path the driver logs and matches).
//
// The bytes are taken three ways: as UTF-8 text, as UTF-16 code units, and as a raw parsed path as a
// file system or a caller might hand one over. What converts must convert back to the same text;
// what is malformed is refused, and nothing is read beyond its buffer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/text.h"
#include "platform/vxd/ifs.h"
#include "platform/vxd/parsed_path.h"

namespace {

namespace text = acs::text;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

void check_utf8(std::string_view s) {
  const bool valid = text::valid_utf8(s);
  // Walking the text sequence by sequence agrees with the whole-text answer and the count.
  std::size_t i = 0, chars = 0;
  bool walked = true;
  while (i < s.size()) {
    const std::size_t before = i;
    char32_t cp = 0;
    if (text::next_code_point(s, i, cp)) {
      check(i > before && i - before <= 4, "a sequence is one to four bytes");
      check(cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF), "a scalar value");
    } else {
      check(i == before, "a refused sequence leaves the position");
      walked = false;
      ++i;
    }
    ++chars;
  }
  check(walked == valid, "the walk and valid_utf8 agree");
  check(text::char_count(s) == chars, "char_count counts a malformed byte as one");

  std::u16string wide;
  const bool converted = text::utf8_to_utf16(s, &wide);
  check(converted == valid, "UTF-16 conversion takes exactly the well-formed texts");
  if (converted) {
    std::string back;
    check(text::utf16_to_utf8(wide, &back) && back == s, "UTF-8 to UTF-16 and back");
  } else {
    check(wide.empty(), "a refused conversion leaves nothing");
  }

  const std::string upper = text::upper_latin(s);
  check(upper.size() == s.size(), "case folding keeps the length");
  check(text::same_latin_case_folded(s, upper), "a text and its upper case are the same name");
  for (std::size_t k = 0; k < s.size(); ++k) {
    const bool lower = s[k] >= 'a' && s[k] <= 'z';
    check(upper[k] == (lower ? static_cast<char>(s[k] - 32) : s[k]), "only a to z change");
  }

  const std::string ansi = text::utf8_to_cp1251(s);
  check(ansi.size() == chars, "one Windows-1251 byte per character or malformed byte");
  const bool fits = text::fits_cp1251(s);
  check(!fits || valid, "only UTF-8 fits the code page");
  if (fits && s.find('?') == std::string_view::npos) {
    check(ansi.find('?') == std::string::npos, "a text that fits is spelt without question marks");
  }
}

void check_utf16(std::u16string_view w) {
  std::string narrow;
  if (text::utf16_to_utf8(w, &narrow)) {
    check(text::valid_utf8(narrow), "UTF-16 converts to well-formed UTF-8");
    std::u16string back;
    check(text::utf8_to_utf16(narrow, &back) && back == w, "UTF-16 to UTF-8 and back");
  } else {
    check(narrow.empty(), "a refused conversion leaves nothing");
  }
}

std::string join_utf8(const std::vector<std::u16string>& names) {
  std::string path;
  for (const auto& n : names) {
    std::string part;
    check(text::utf16_to_utf8(n, &part), "element names are well-formed");
    path += '\\';
    path += part;
  }
  return path;
}

void check_parsed_path_of(std::string_view s) {
  acs::vxd::ParsedPathBuilder builder;
  if (!builder.assign_utf8(s)) {
    check(builder.get()->pp_totalLength == PP_HEADER_SIZE + 2, "a refused path leaves the root");
    return;
  }
  check(text::valid_utf8(s), "only UTF-8 builds a path");
  std::vector<std::u16string> names;
  check(acs::vxd::read_parsed_path(builder.get(), &names), "a built path reads back");
  // The names are the path's non-empty parts between separators, upper-cased.
  std::string expected;
  std::size_t at = 0;
  while (at <= s.size()) {
    std::size_t end = s.find_first_of("\\/", at);
    if (end == std::string_view::npos) end = s.size();
    if (end > at) expected += "\\" + text::upper_latin(s.substr(at, end - at));
    at = end + 1;
  }
  check(join_utf8(names) == expected, "the path's names are its parts");

  // Written again into a buffer just large enough, it reads back the same; one byte less does not fit.
  const std::uint32_t size = builder.size_bytes();
  std::vector<std::uint16_t> buffer(size / 2 + 1);
  check(acs::vxd::write_parsed_path(buffer.data(), size, names), "a path fits its own size");
  std::vector<std::u16string> again;
  check(acs::vxd::read_parsed_path(reinterpret_cast<const ParsedPath*>(buffer.data()), &again) &&
            again == names,
        "write and read give the same names");
  check(!acs::vxd::write_parsed_path(buffer.data(), size - 1, names), "a path does not fit in less");

  // The 8-bit path the driver works with, cut to every room it may be given.
  const std::string ansi = text::utf8_to_cp1251(expected.empty() ? "\\" : expected);
  for (std::uint32_t room : {0u, 1u, 2u, 16u, 260u, static_cast<std::uint32_t>(ansi.size() + 1)}) {
    std::vector<unsigned char> out(room + 8, 0xEE);
    const std::uint32_t n = UniToBCSPath(out.data(), pp_elements_c(builder.get()), room, BCS_WANSI);
    for (std::size_t k = room; k < out.size(); ++k) check(out[k] == 0xEE, "nothing written past the room");
    if (room == 0) continue;
    check(n < room && out[n] == 0, "the text ends with its zero byte within the room");
    if (text::fits_cp1251(s)) {
      check(std::string(reinterpret_cast<const char*>(out.data()), n) == ansi.substr(0, room - 1),
            "the 8-bit path is the path in Windows-1251");
    }
  }
}

void check_raw_parsed_path(const std::uint8_t* data, std::size_t size) {
  // A caller's path is 2-byte aligned and exactly as long as it is: ASan sees any read past it.
  if (size < 2) return;
  std::vector<std::uint16_t> copy(size / 2);
  std::memcpy(copy.data(), data, copy.size() * 2);
  auto* path = reinterpret_cast<const ParsedPath*>(copy.data());
  if (copy.size() * 2 < sizeof(ParsedPath) || path->pp_totalLength > copy.size() * 2) return;
  std::vector<std::u16string> names;
  if (!acs::vxd::read_parsed_path(path, &names)) return;
  std::vector<std::uint16_t> again(path->pp_totalLength / 2 + 1);
  check(acs::vxd::write_parsed_path(again.data(), again.size() * 2, names), "names read fit again");
  std::vector<std::u16string> reread;
  check(acs::vxd::read_parsed_path(reinterpret_cast<const ParsedPath*>(again.data()), &reread) &&
            reread == names,
        "a read path writes back the same names");
  std::vector<unsigned char> out(261, 0);
  const std::uint32_t n = UniToBCSPath(out.data(), pp_elements_c(path), 260, BCS_OEM);
  check(n < 260 && out[n] == 0, "an OEM path ends within its room");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  check_utf8(s);
  std::u16string wide(size / 2, u'\0');
  std::memcpy(wide.data(), data, wide.size() * 2);
  check_utf16(wide);
  check_parsed_path_of(s);
  check_raw_parsed_path(data, size);
  return 0;
}
