// The stored text of the DOS attributes: the one parse and format every reader and writer uses.
#include "acsifs/backing/dos_attrib.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace acs::ifs;

// Each text goes through parse_dos_attrib and must give the listed word or nullopt. What passes is
// 0x or 0X, then hex digits up to the end or the first zero byte, with a value that fits 32 bits:
// 0x100000000 is refused, not cut down to 0.
TEST(DosAttribText, ParsesWhatWindowsWritesAndNothingElse) {
  struct Case {
    const char* why;
    // Rows with zero bytes pass an explicit length, as a plain literal would end at the first one.
    // Two of them are split into two literals because "\0" followed by a digit would be read as
    // one octal escape.
    std::string text;
    std::optional<std::uint32_t> word;
  } cases[] = {
      {"valid", "0x21", 0x21},
      {"one digit", "0x0", 0x0},
      {"upper-case prefix", "0X27", 0x27},
      {"upper-case digits", "0x2A", 0x2A},
      {"mixed-case digits", "0xaB", 0xAB},
      {"ended by zero bytes", std::string("0x22\0\0", 6), 0x22},
      {"Samba's record after the zero byte", std::string("0x21\0\x04\0\x04\0\x81\x01\0\0", 13), 0x21},
      {"over 0xFF: the whole word", "0x2020", 0x2020},
      {"32 bits", "0xFFFFFFFF", 0xFFFFFFFFu},
      {"leading zeros", "0x00000021", 0x21},
      {"more than 32 bits", "0x100000000", std::nullopt},
      {"without prefix", "21", std::nullopt},
      {"without prefix, three digits", "123", std::nullopt},
      {"empty", "", std::nullopt},
      {"prefix only", "0x", std::nullopt},
      {"garbage", "garbage", std::nullopt},
      {"garbage after the digits", "0x21junk", std::nullopt},
      {"a blank", "0x 21", std::nullopt},
      {"a sign", "0x-1", std::nullopt},
      {"the text ends at a zero byte",
       std::string("0x2\0"
                   "1",
                   5),
       0x2},
      {"a zero byte first",
       std::string("\0"
                   "0x21",
                   5),
       std::nullopt},
      {"decimal prefix", "021", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_dos_attrib(c.text), c.word) << c.why;
}

TEST(DosAttribText, AttributesOfAWordAndFormatRoundTrip) {
  EXPECT_EQ(dos_attributes_of(std::nullopt, false), dosattr::archive) << "a file without a text";
  EXPECT_EQ(dos_attributes_of(std::nullopt, true), 0) << "a folder without a text";
  EXPECT_EQ(dos_attributes_of(0x2A, false), dosattr::hidden | dosattr::archive) << "no volume bit";
  // 0x2007 loses its 0x2000 bit and keeps the low 7, which is 1 + 2 + 4.
  EXPECT_EQ(dos_attributes_of(0x2007, true), dosattr::read_only | dosattr::hidden | dosattr::system);
  EXPECT_EQ(dos_attributes_of(0x10, false), 0) << "the folder bit comes from the entry's kind";
  struct Case {
    std::uint32_t word;
    const char* text;
  } cases[] = {{0, "0x0"}, {0x21, "0x21"}, {0x27, "0x27"}, {0xAB, "0xab"}, {0x2020, "0x2020"}};
  for (const auto& c : cases) {
    EXPECT_EQ(format_dos_attrib(c.word), c.text);
    // The digits are written in lower case and without padding, and must read back as the same
    // word: 0xAB becomes "0xab", then 0xAB again.
    EXPECT_EQ(parse_dos_attrib(format_dos_attrib(c.word)), c.word);
  }
  EXPECT_STREQ(kDosAttribName, "user.DOSATTRIB");
}

}  // namespace
