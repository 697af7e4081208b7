// A list of strings addressed by position, whose every access by a bad position raises the run-time
// error "List index out of bounds (%d)".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rtl {

class StringList {
 public:
  StringList() = default;
  StringList(std::initializer_list<std::string> items) : items_(items) {}
  explicit StringList(std::vector<std::string> items) : items_(std::move(items)) {}

  int count() const noexcept { return static_cast<int>(items_.size()); }
  bool empty() const noexcept { return items_.empty(); }

  // The entry at `index`; a position outside 0 .. count() - 1 raises the index error.
  const std::string& at(int index) const;
  std::string& at(int index);
  const std::string& operator[](int index) const { return at(index); }
  std::string& operator[](int index) { return at(index); }

  // Appends an entry and returns its position.
  int add(std::string item);
  // Inserts before `index` (0 .. count()); other positions raise the index error.
  void insert(int index, std::string item);
  // Deletes the entry at `index`; later entries move up by one.
  void remove_at(int index);
  void clear() noexcept { items_.clear(); }
  // The first position holding exactly `item`, or -1.
  int index_of(std::string_view item) const;

  const std::vector<std::string>& items() const noexcept { return items_; }
  auto begin() const noexcept { return items_.begin(); }
  auto end() const noexcept { return items_.end(); }

  friend bool operator==(const StringList&, const StringList&) = default;

 private:
  std::vector<std::string> items_;
};

// Raises "List index out of bounds (index)".
[[noreturn]] void throw_list_index_error(int index);

}  // namespace rtl
