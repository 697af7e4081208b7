/*
 * Implements a list of strings on a vector whose positions are signed ints. The methods that take
 * a position check it against count() before the vector is touched, so a bad one ends in the
 * single function that raises the error and leaves the list unchanged.
 */
#include "platform/rtl/string_list.h"

#include "platform/rtl/error.h"

namespace rtl {

void throw_list_index_error(int index) {
  throw RuntimeError("List index out of bounds (" + std::to_string(index) + ")");
}

const std::string& StringList::at(int index) const {
  if (index < 0 || index >= count()) throw_list_index_error(index);
  return items_[static_cast<std::size_t>(index)];
}

std::string& StringList::at(int index) {
  if (index < 0 || index >= count()) throw_list_index_error(index);
  return items_[static_cast<std::size_t>(index)];
}

int StringList::add(std::string item) {
  items_.push_back(std::move(item));
  return count() - 1;
}

// Unlike at(), this accepts index == count(), which appends: with 3 entries, 3 is valid and 4
// raises.
void StringList::insert(int index, std::string item) {
  if (index < 0 || index > count()) throw_list_index_error(index);
  items_.insert(items_.begin() + index, std::move(item));
}

void StringList::remove_at(int index) {
  if (index < 0 || index >= count()) throw_list_index_error(index);
  items_.erase(items_.begin() + index);
}

// Compares whole strings byte for byte, case included; of duplicates the lowest position wins.
int StringList::index_of(std::string_view item) const {
  for (int i = 0; i < count(); ++i) {
    if (items_[static_cast<std::size_t>(i)] == item) return i;
  }
  return -1;
}

}  // namespace rtl
