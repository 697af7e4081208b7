#include "platform/rtl/string_list.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/rtl/error.h"

namespace {

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const rtl::RuntimeError& e) {
    EXPECT_EQ(e.io_code(), 0);
    return e.what();
  }
  return "no error";
}

TEST(StringList, AddInsertRemoveKeepOrder) {
  rtl::StringList list;
  EXPECT_EQ(list.add("b"), 0);
  EXPECT_EQ(list.add("d"), 1);
  list.insert(0, "a");
  list.insert(2, "c");
  list.insert(4, "e");
  EXPECT_EQ(list, (rtl::StringList{"a", "b", "c", "d", "e"}));
  list.remove_at(1);
  list.remove_at(3);
  EXPECT_EQ(list, (rtl::StringList{"a", "c", "d"}));
  EXPECT_EQ(list.index_of("d"), 2);
  EXPECT_EQ(list.index_of("b"), -1);
  list[0] = "z";
  EXPECT_EQ(list.at(0), "z");
}

TEST(StringList, BadPositionsRaiseTheIndexError) {
  rtl::StringList list{"a", "b"};
  const rtl::StringList& view = list;
  EXPECT_EQ(error_of([&] { (void)view.at(2); }), "List index out of bounds (2)");
  EXPECT_EQ(error_of([&] { (void)list.at(-1); }), "List index out of bounds (-1)");
  EXPECT_EQ(error_of([&] { list.remove_at(2); }), "List index out of bounds (2)");
  EXPECT_EQ(error_of([&] { list.insert(3, "x"); }), "List index out of bounds (3)");
  rtl::StringList empty;
  EXPECT_EQ(error_of([&] { (void)empty[0]; }), "List index out of bounds (0)");
  EXPECT_EQ(list.count(), 2);  // nothing changed by the failed calls
}

}  // namespace
