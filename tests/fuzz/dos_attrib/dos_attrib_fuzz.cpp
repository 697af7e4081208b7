// Feeds arbitrary stored values of user.DOSATTRIB to the one parser every reader uses, and every
// attribute word to the one formatter every writer uses.
//
// A value parses only in the form it promises ("0x" or "0X", 1 to 8 hexadecimal digits, up to the
// first zero byte); what parses formats to a text that parses to the same word; the attributes an
// entry gets are only the settable bits.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "acsifs/backing/dos_attrib.h"

namespace {

using namespace acs::ifs;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// The form, read plainly.
bool plain_form(std::string_view s) {
  s = s.substr(0, s.find('\0'));
  if (s.size() < 3 || s.size() > 10 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return false;
  for (char c : s.substr(2)) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

void check_word(std::uint32_t word) {
  const std::string text = format_dos_attrib(word);
  check(plain_form(text), "the stored text has the form");
  check(text.substr(0, 2) == "0x", "written with a lower-case prefix");
  for (char c : text.substr(2)) check(!std::isupper(static_cast<unsigned char>(c)), "lower-case digits");
  const auto back = parse_dos_attrib(text);
  check(back && *back == word, "a written word reads back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1024) return 0;
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  const auto word = parse_dos_attrib(s);
  check(word.has_value() == plain_form(s), "only the promised form parses");
  if (word) {
    const std::string_view digits = s.substr(2, s.find('\0') - 2);
    check(*word == std::strtoul(std::string(digits).c_str(), nullptr, 16), "the word is the digits' value");
    check_word(*word);
  }
  for (bool is_dir : {false, true}) {
    const std::uint8_t attributes = dos_attributes_of(word, is_dir);
    check((attributes & ~dosattr::settable) == 0, "only settable bits");
    if (word) check(attributes == (*word & dosattr::settable), "the settable bits of the word");
  }
  if (size >= 4) {
    std::uint32_t any;
    std::memcpy(&any, data, 4);
    check_word(any);
  }
  return 0;
}
