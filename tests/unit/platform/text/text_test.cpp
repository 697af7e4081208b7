// The text rules of the host's layers: strict UTF-8, the case of a to z, and what Windows-1251 and
// CP866 can spell.
#include "platform/text/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace acs::text;

TEST(Utf8, DecodesOnlyTheShortestFormOfAScalarValue) {
  struct Case {
    const char* why;
    std::string bytes;
    bool ok;
    char32_t cp;  // when ok
  } cases[] = {
      {"ASCII", "A", true, U'A'},
      {"zero byte", std::string(1, '\0'), true, 0},
      {"two bytes, lowest", "\xC2\x80", true, 0x80},
      {"Cyrillic A", "\xD0\x90", true, 0x410},
      {"Cyrillic ya", "\xD1\x8F", true, 0x44F},
      {"two bytes, highest", "\xDF\xBF", true, 0x7FF},
      {"three bytes, lowest", "\xE0\xA0\x80", true, 0x800},
      {"euro sign", "\xE2\x82\xAC", true, 0x20AC},
      {"last before the surrogates", "\xED\x9F\xBF", true, 0xD7FF},
      {"first after the surrogates", "\xEE\x80\x80", true, 0xE000},
      {"four bytes, lowest", "\xF0\x90\x80\x80", true, 0x10000},
      {"last scalar value", "\xF4\x8F\xBF\xBF", true, 0x10FFFF},
      {"overlong A (C1 81)", "\xC1\x81", false, 0},
      {"overlong zero (C0 80)", "\xC0\x80", false, 0},
      {"overlong slash (C0 AF)", "\xC0\xAF", false, 0},
      {"overlong in three bytes", "\xE0\x81\x81", false, 0},
      {"overlong 0x7FF in three bytes", "\xE0\x9F\xBF", false, 0},
      {"overlong in four bytes", "\xF0\x80\x81\x81", false, 0},
      {"overlong 0xFFFF in four bytes", "\xF0\x8F\xBF\xBF", false, 0},
      {"high surrogate", "\xED\xA0\x80", false, 0},
      {"low surrogate", "\xED\xBF\xBF", false, 0},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false, 0},
      {"lead F5", "\xF5\x80\x80\x80", false, 0},
      {"byte FF", "\xFF", false, 0},
      {"lone continuation 80", "\x80", false, 0},
      {"lone continuation BF", "\xBF", false, 0},
      {"cut two-byte sequence", "\xD0", false, 0},
      {"cut three-byte sequence", "\xE2\x82", false, 0},
      {"cut four-byte sequence", "\xF0\x9F\x98", false, 0},
      {"continuation replaced by ASCII",
       "\xD0"
       "A",
       false, 0},
      {"third byte not a continuation",
       "\xE2\x82"
       "A",
       false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::size_t i = 0;
    char32_t cp = 0xFFFFFFFF;
    EXPECT_EQ(next_code_point(c.bytes, i, cp), c.ok);
    if (c.ok) {
      EXPECT_EQ(static_cast<std::uint32_t>(cp), static_cast<std::uint32_t>(c.cp));
      EXPECT_EQ(i, c.bytes.size()) << "moved past the whole sequence";
    } else {
      EXPECT_EQ(i, 0u) << "a malformed sequence leaves the position";
    }
    EXPECT_EQ(valid_utf8(c.bytes), c.ok);
    std::u16string wide;
    EXPECT_EQ(utf8_to_utf16(c.bytes, &wide), c.ok);
  }
}

TEST(Utf8, SequencesInsideAText) {
  EXPECT_TRUE(valid_utf8(""));
  EXPECT_TRUE(valid_utf8("a\xD0\xAF\xE4\xB8\xAD\xF0\x9F\x98\x80z"));
  EXPECT_FALSE(valid_utf8("ACSDESK\x80"));
  EXPECT_FALSE(
      valid_utf8("\xC1\x81"
                 "CSDESK"));
  struct Count {
    std::string text;
    std::size_t chars;
  } counts[] = {
      {"", 0},
      {"abc", 3},
      {"\xD0\x9F\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0", 5},
      {"\xF0\x9F\x98\x80", 1},
      {"\xC1\x81"
       "B",
       3},  // each malformed byte is one
      {"\xE2\x82", 2},
  };
  for (const auto& c : counts) EXPECT_EQ(char_count(c.text), c.chars) << c.text;
}

TEST(Utf16, RoundTripsAndRefusesLoneSurrogates) {
  const std::string text = "a\xD0\xAF\xE4\xB8\xAD\xF0\x9F\x98\x80";
  std::u16string wide;
  ASSERT_TRUE(utf8_to_utf16(text, &wide));
  EXPECT_EQ(wide, u"a\u042F\u4E2D\U0001F600");
  std::string back;
  ASSERT_TRUE(utf16_to_utf8(wide, &back));
  EXPECT_EQ(back, text);
  for (const std::u16string& bad : {std::u16string(1, u'\xD800'), std::u16string(1, u'\xDC00'),
                                    std::u16string{u'\xD800', u'A'}, std::u16string{u'\xDC00', u'\xD800'}}) {
    back = "junk";
    EXPECT_FALSE(utf16_to_utf8(bad, &back));
    EXPECT_EQ(back, "") << "nothing half converted";
  }
  wide = u"junk";
  EXPECT_FALSE(utf8_to_utf16("ab\xC0\x80", &wide));
  EXPECT_EQ(wide, u"");
}

// Each conversion is cut to what it wrote, whatever the mix of one- to four-byte characters, and
// whatever the text held before.
TEST(Utf16, ConvertsTextsOfEveryLengthAndMix) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"A", u"A"},
      {std::string(300, 'x'), std::u16string(300, u'x')},
      {"\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2.TXT", u"\u041F\u0420\u0418\u0412\u0415\u0422.TXT"},
      {"\xE4\xB8\xAD\xE4\xB8\xAD", u"\u4E2D\u4E2D"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", u"\U0001F600\U0001F600"},
      {"a\xF0\x9F\x98\x80" "b\xD0\xAF" "c", u"a\U0001F600b\u042Fc"},
  };
  for (const auto& c : cases) {
    std::u16string wide = u"left from before, longer than some of the cases";
    ASSERT_TRUE(utf8_to_utf16(c.utf8, &wide)) << c.utf8;
    EXPECT_EQ(wide, c.utf16) << c.utf8;
    std::string back = "left from before";
    ASSERT_TRUE(utf16_to_utf8(c.utf16, &back)) << c.utf8;
    EXPECT_EQ(back, c.utf8);
  }
}

TEST(LatinCase, OnlyAToZChange) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"abcxyz", "ABCXYZ"},
      {"ABC", "ABC"},
      {"@[`{", "@[`{"},  // the neighbours of A, Z, a and z
      {"a1_b.txt", "A1_B.TXT"},
      {"\xD0\xB0\xD1\x8F", "\xD0\xB0\xD1\x8F"},  // Cyrillic a, ya stay
      {"\xC3\xA9", "\xC3\xA9"},                  // e acute stays
  };
  for (const auto& c : cases) EXPECT_EQ(upper_latin(c.in), c.out) << c.in;
  std::u16string w = u"az\u0430\u00E9Z{";
  upper_latin_in_place(w);
  EXPECT_EQ(w, u"AZ\u0430\u00E9Z{");
  EXPECT_EQ(upper_latin('q'), 'Q');
  EXPECT_EQ(upper_latin(u'q'), u'Q');
  EXPECT_TRUE(same_latin_case_folded("AcsEntry.VxD", "ACSENTRY.VXD"));
  EXPECT_FALSE(same_latin_case_folded("acsentry.vxd", "acsentry.vx"));
  EXPECT_FALSE(same_latin_case_folded("\xD0\xB0", "\xD0\x90")) << "Cyrillic a is not A";
}

TEST(CodePages, TheCyrillicRangeAndItsNeighbours) {
  struct Case {
    char32_t cp;
    int cp1251;  // -1: none
    int cp866;
  } cases[] = {
      {U'A', 'A', 'A'},     {0x7F, 0x7F, 0x7F}, {0x0410, 0xC0, 0x80},  // А
      {0x042F, 0xDF, 0x9F},                                            // Я
      {0x0430, 0xE0, 0xA0},                                            // а
      {0x044F, 0xFF, 0xEF},                                            // я
      {0x0401, 0xA8, 0xF0},                                            // Ё
      {0x0451, 0xB8, 0xF1},                                            // ё
      {0x0402, 0x80, -1},                                              // Ђ: only in Windows-1251
      {0x045F, 0x9F, -1},                                              // џ
      {0x2116, 0xB9, 0xFC},                                            // №
      {0x20AC, 0x88, -1},                                              // €
      {0x00A0, 0xA0, 0xFF},                                            // no-break space
      {0x0098, -1, -1},                        // the byte Windows-1251 leaves without a character
      {0x03A9, -1, -1},                        // Greek omega
      {0x00E9, -1, -1},                        // é
      {0x4E2D, -1, -1},     {0xD800, -1, -1},  // a surrogate is no character
      {0x1F600, -1, -1},                       // past the code pages' reach
  };
  for (const auto& c : cases) {
    unsigned char b = 0;
    EXPECT_EQ(byte_of(c.cp, CodePage::windows_1251, &b), c.cp1251 >= 0)
        << std::hex << static_cast<std::uint32_t>(c.cp);
    if (c.cp1251 >= 0) {
      EXPECT_EQ(b, c.cp1251) << std::hex << static_cast<std::uint32_t>(c.cp);
    }
    EXPECT_EQ(byte_of(c.cp, CodePage::cp866, &b), c.cp866 >= 0)
        << std::hex << static_cast<std::uint32_t>(c.cp);
    if (c.cp866 >= 0) {
      EXPECT_EQ(b, c.cp866) << std::hex << static_cast<std::uint32_t>(c.cp);
    }
  }
  // Every letter of the Cyrillic range U+0410 to U+044F has its byte, in order, from 0xC0 up.
  for (char32_t cp = 0x410; cp <= 0x44F; ++cp) {
    unsigned char b = 0;
    ASSERT_TRUE(byte_of(cp, CodePage::windows_1251, &b)) << std::hex << static_cast<std::uint32_t>(cp);
    EXPECT_EQ(b, 0xC0 + (cp - 0x410));
  }
}

TEST(CodePages, WhatWindows1251CanSpellAndHowItIsWritten) {
  struct Case {
    const char* why;
    std::string utf8;
    bool fits;
    std::string cp1251;
  } cases[] = {
      {"empty", "", true, ""},
      {"ASCII", "ACSDESK", true, "ACSDESK"},
      {"Cyrillic", "\xD0\xA2\xD0\xB5\xD1\x81\xD1\x82", true, "\xD2\xE5\xF1\xF2"},  // Тест
      {"Yo and yo", "\xD0\x81\xD1\x91", true, "\xA8\xB8"},
      {"euro sign", "\xE2\x82\xAC", true, "\x88"},
      {"a CJK character", "\xE4\xB8\xAD-x", false, "?-x"},
      {"emoji", "a\xF0\x9F\x98\x80", false, "a?"},
      {"overlong A",
       "\xC1\x81"
       "CSDESK",
       false, "??CSDESK"},
      {"overlong in three bytes",
       "\xE0\x81\x81"
       "B",
       false, "???B"},
      {"encoded surrogate", "\xED\xA0\x80", false, "???"},
      {"lone continuation", "A\x80Z", false, "A?Z"},
      {"cut sequence at the end", "AB\xD0", false, "AB?"},
      {"byte FF", "\xFF", false, "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(fits_cp1251(c.utf8), c.fits);
    EXPECT_EQ(utf8_to_cp1251(c.utf8), c.cp1251);
  }
}

}  // namespace
