#include "platform/rtl/codepage.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* utf8;
  const char* ansi;
};

TEST(Codepage, ConvertsBetweenUtf8AndWindows1251) {
  const Case cases[] = {
      {"petrov", "petrov"},
      {"Ошибка.", "\xCE\xF8\xE8\xE1\xEA\xE0."},
      {"Ёжик ёлка", "\xA8\xE6\xE8\xEA \xB8\xEB\xEA\xE0"},
      {"№5 €",
       "\xB9"
       "5 \x88"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rtl::utf8_to_ansi(c.utf8), c.ansi) << c.utf8;
    EXPECT_EQ(rtl::ansi_to_utf8(c.ansi), c.utf8) << c.utf8;
  }
}

TEST(Codepage, CharactersTheCodePageCannotHoldBecomeQuestionMarks) {
  const Case cases[] = {
      {"a\xE6\x97\xA5"
       "b",
       "a?b"},                        // a CJK character
      {"x\xF0\x9F\x98\x80y", "x?y"},  // an emoji (four bytes, one character)
      {"\xC3\xA9t\xC3\xA9", "?t?"},   // Latin e with acute is not in the code page
      {"ok\xFF", "ok?"},              // a byte that is never UTF-8
      {"\xD0", "?"},                  // a sequence cut off at the end
      {"\xC0\xAF", "??"},             // an overlong form
      {"\xED\xA0\x80", "???"},        // a surrogate
      {"Я\xE6\x97\xA5Я", "\xDF?\xDF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rtl::utf8_to_ansi(c.utf8), c.ansi) << c.utf8;
  }
}

TEST(Codepage, EveryByteSurvivesTheRoundTrip) {
  std::string all;
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string utf8 = rtl::ansi_to_utf8(all);
  EXPECT_EQ(rtl::utf8_length(utf8), all.size());
  EXPECT_EQ(rtl::utf8_to_ansi(utf8), all);
}

TEST(Codepage, CountsCharactersNotBytes) {
  EXPECT_EQ(rtl::utf8_length("abcd"), 4u);
  EXPECT_EQ(rtl::utf8_length("пароль"), 6u);
  EXPECT_EQ(rtl::utf8_length("\xF0\x9F\x98\x80"), 1u);
  EXPECT_EQ(rtl::utf8_length("a\xFF"
                             "b"),
            3u);
  EXPECT_EQ(rtl::utf8_length(""), 0u);
}

}  // namespace
