// Parsed paths: the layout a hook and UniToBCSPath walk, built and read back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/vxd/parsed_path.h"

namespace {

using acs::vxd::ParsedPathBuilder;

TEST(ParsedPath, LayoutOfATwoElementPath) {
  ParsedPathBuilder p;
  ASSERT_TRUE(p.assign_utf8("\\dir\\File.txt"));
  const auto* u = reinterpret_cast<const std::uint16_t*>(p.get());
  // header 4, DIR 2+6, FILE.TXT 2+16, ending 2
  EXPECT_EQ(u[0], 32);
  EXPECT_EQ(u[1], 12) << "prefix: up to the last element";
  EXPECT_EQ(u[2], 8);
  EXPECT_EQ(u[3], u'D');
  EXPECT_EQ(u[6], 18);
  EXPECT_EQ(u[7], u'F');
  EXPECT_EQ(u[11], u'.');
  EXPECT_EQ(u[15], 0) << "ending element";
  const PathElement* e = pp_elements(p.get());
  ASSERT_EQ(pe_char_count(e), 3u);
  e = pe_next(e);
  ASSERT_EQ(pe_char_count(e), 8u);
  e = pe_next(e);
  EXPECT_EQ(e->pe_length, 0);
  EXPECT_EQ(pe_next(e), nullptr);
}

TEST(ParsedPath, BuildAndReadBack) {
  struct Case {
    const char* text;
    bool upper;
    std::vector<std::u16string> names;
  };
  const Case cases[] = {
      {"", true, {}},
      {"\\", true, {}},
      {"/a//b/", true, {u"A", u"B"}},
      {"Users\\ivanov\\\xD0\xB4\xD0\xBE\xD0\xBA.txt", true, {u"USERS", u"IVANOV", u"\u0434\u043E\u043A.TXT"}},
      {"MiXeD", false, {u"MiXeD"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ParsedPathBuilder p;
    ASSERT_TRUE(p.assign_utf8(c.text, c.upper));
    std::vector<std::u16string> names;
    ASSERT_TRUE(acs::vxd::read_parsed_path(p.get(), &names));
    EXPECT_EQ(names, c.names);
  }
}

// Short paths live in the builder itself and long ones on the heap: both read back whole, a builder
// goes from one to the other and back, and a copy holds a path of its own. A vector read into again
// holds exactly the names of the last path.
TEST(ParsedPath, ShortAndLongPathsInOneBuilderAndItsCopies) {
  std::vector<std::u16string> long_names(200, u"ABC");
  long_names.back() = std::u16string(300, u'Z');
  const std::vector<std::vector<std::u16string>> paths = {
      {u"DIR", u"F.TXT"}, long_names, {}, {std::u16string(316, u'Q')}, {u"A"}, long_names};
  ParsedPathBuilder p;
  std::vector<std::u16string> names = {u"LEFT", u"FROM", u"BEFORE", u"AND", u"MORE", u"THAN", u"ANY"};
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE("path " + std::to_string(i));
    ASSERT_TRUE(p.assign_elements(paths[i]));
    ASSERT_TRUE(acs::vxd::read_parsed_path(p.get(), &names));
    EXPECT_EQ(names, paths[i]);
    const ParsedPathBuilder copy = p;
    ASSERT_TRUE(p.assign_elements({u"CHANGED"}));
    EXPECT_NE(static_cast<const void*>(copy.get()), static_cast<const void*>(p.get()));
    ASSERT_TRUE(acs::vxd::read_parsed_path(copy.get(), &names));
    EXPECT_EQ(names, paths[i]) << "the copy keeps its own path";
  }
}

TEST(ParsedPath, RefusesBadInput) {
  ParsedPathBuilder p;
  EXPECT_FALSE(p.assign_utf8("\\A\xFF"));
  EXPECT_FALSE(p.assign_utf8("\\\xC0\xAF"));  // overlong "/"
  EXPECT_FALSE(
      p.assign_utf8("\\\xC1\x81"
                    "CSDESK"));                   // overlong "A"
  EXPECT_FALSE(p.assign_utf8("\\\xED\xA0\x80"));  // a surrogate
  EXPECT_FALSE(p.assign_utf8("\\A\x80"));         // a lone continuation byte
  EXPECT_FALSE(p.assign_utf8(std::string(40000, 'x')));
  std::vector<std::u16string> names;
  ASSERT_TRUE(acs::vxd::read_parsed_path(p.get(), &names)) << "a refused path leaves the root";
  EXPECT_TRUE(names.empty());

  // An element that runs past the total length.
  alignas(2) std::uint16_t bad[] = {12, 4, 10, u'A', 0};
  EXPECT_FALSE(acs::vxd::read_parsed_path(reinterpret_cast<ParsedPath*>(bad), &names));
  // No ending element.
  alignas(2) std::uint16_t open_end[] = {8, 4, 4, u'A'};
  EXPECT_FALSE(acs::vxd::read_parsed_path(reinterpret_cast<ParsedPath*>(open_end), &names));
}

TEST(ParsedPath, WriteIntoARoomOfItsOwn) {
  alignas(2) unsigned char buf[IFS_NAME_BUFFER_ROOM];
  ASSERT_TRUE(acs::vxd::write_parsed_path(buf, sizeof buf, {u"DIR", u"F.TXT"}));
  std::vector<std::u16string> names;
  ASSERT_TRUE(acs::vxd::read_parsed_path(reinterpret_cast<ParsedPath*>(buf), &names));
  EXPECT_EQ(names, (std::vector<std::u16string>{u"DIR", u"F.TXT"}));
  // 4 + (2 + 2 * 126) + 2 = 260 fits exactly; one more character does not.
  EXPECT_TRUE(acs::vxd::write_parsed_path(buf, sizeof buf, {std::u16string(126, u'X')}));
  EXPECT_FALSE(acs::vxd::write_parsed_path(buf, sizeof buf, {std::u16string(127, u'X')}));
}

}  // namespace
