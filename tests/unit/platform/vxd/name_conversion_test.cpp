// Unicode paths and names to Windows-1251 (and CP866): Cyrillic, what the code page cannot hold, the
// length limit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/vxd/ifs.h"
#include "platform/vxd/parsed_path.h"

namespace {

std::string as_text(const unsigned char* bytes, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(bytes), n);
}

struct PathCase {
  const char* name;
  std::vector<std::u16string> elements;
  std::uint32_t max_length;
  std::string expected;  // bytes in Windows-1251
};

TEST(UniToBCSPath, ConvertsElementsWithLeadingBackslashes) {
  const PathCase cases[] = {
      {"root", {}, 260, "\\"},
      {"plain", {u"DIR", u"FILE.TXT"}, 260, "\\DIR\\FILE.TXT"},
      {"cyrillic",
       {u"\u0414\u041E\u041A", u"\u0444\u0430\u0439\u043B.txt"},
       260,
       "\\\xC4\xCE\xCA\\\xF4\xE0\xE9\xEB.txt"},
      {"yo and no-break space", {u"\u0401\u0451\u00A0"}, 260, "\\\xA8\xB8\xA0"},
      {"unmappable becomes ?", {u"A\u4E2D\u00E9B"}, 260, "\\A??B"},
      {"surrogate pair is two units", {u"X\U0001F600Y"}, 260, "\\X??Y"},
      {"cut inside an element", {u"ABCDEF"}, 5, "\\ABC"},
      {"cut at a backslash", {u"AB", u"CD"}, 4, "\\AB"},
      {"exactly fits", {u"AB", u"CD"}, 7, "\\AB\\CD"},
      {"room for the zero byte only", {u"AB"}, 1, ""},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    acs::vxd::ParsedPathBuilder path;
    ASSERT_TRUE(path.assign_elements(c.elements));
    unsigned char out[300];
    std::memset(out, 0x7E, sizeof out);
    const std::uint32_t n = UniToBCSPath(out, pp_elements(path.get()), c.max_length, BCS_WANSI);
    EXPECT_EQ(as_text(out, n), c.expected);
    EXPECT_EQ(out[n], 0) << "zero byte";
    EXPECT_LT(n, c.max_length);
    EXPECT_EQ(out[c.max_length], 0x7E) << "wrote past the room";
  }
}

TEST(UniToBCSPath, NothingWrittenWithoutRoom) {
  acs::vxd::ParsedPathBuilder path;
  ASSERT_TRUE(path.assign_utf8("\\A"));
  unsigned char out[4] = {0x7E, 0x7E, 0x7E, 0x7E};
  EXPECT_EQ(UniToBCSPath(out, pp_elements(path.get()), 0, BCS_WANSI), 0u);
  EXPECT_EQ(out[0], 0x7E);
  EXPECT_EQ(UniToBCSPath(out, nullptr, 4, BCS_WANSI), 0u);
  EXPECT_EQ(out[0], 0);
}

TEST(UniToBCSPath, OemCodePage) {
  acs::vxd::ParsedPathBuilder path;
  ASSERT_TRUE(path.assign_elements({u"\u0410\u044F"}));
  unsigned char out[16];
  const std::uint32_t n = UniToBCSPath(out, pp_elements(path.get()), sizeof out, BCS_OEM);
  EXPECT_EQ(as_text(out, n), "\\\x80\xEF");
}

TEST(UniToBCS, ConvertsUnitsWithoutZeroByte) {
  const std::u16string name = u"\u041F\u0440\u0438\u0432\u0435\u0442 \u4E16!";
  unsigned char out[32];
  std::memset(out, 0x7E, sizeof out);
  const std::uint32_t n = UniToBCS(out, reinterpret_cast<const std::uint16_t*>(name.data()),
                                   static_cast<std::uint32_t>(name.size() * 2), 260, BCS_WANSI);
  EXPECT_EQ(n, name.size());
  EXPECT_EQ(as_text(out, n), "\xCF\xF0\xE8\xE2\xE5\xF2 ?!");
  EXPECT_EQ(out[n], 0x7E) << "no zero byte is added";
}

TEST(UniToBCS, StopsAtTheOutputLimitAndTheInputLength) {
  const std::u16string name = u"ABCDEFGH";
  const auto* units = reinterpret_cast<const std::uint16_t*>(name.data());
  unsigned char out[16];
  std::memset(out, 0x7E, sizeof out);
  EXPECT_EQ(UniToBCS(out, units, 16, 3, BCS_WANSI), 3u);
  EXPECT_EQ(as_text(out, 4), "ABC\x7E");
  EXPECT_EQ(UniToBCS(out, units, 5, 16, BCS_WANSI), 2u) << "an odd byte count ends at a whole unit";
  EXPECT_EQ(UniToBCS(out, units, 0, 16, BCS_WANSI), 0u);
}

}  // namespace
