// Building and reading parsed paths.
#include "platform/vxd/parsed_path.h"

#include <cstring>

#include "platform/text/text.h"

namespace acs::vxd {
namespace {

// Both header words are 16-bit byte counts; a path is built of 2-byte units, so the longest that
// passes is 65534 bytes.
constexpr std::size_t kMaxPathBytes = 65535;

// The units a parsed path of the names takes (header, elements, ending element); 0 when it is too
// long.
std::size_t units_of(const std::vector<std::u16string>& names) {
  std::size_t units = 2 + 1;
  for (const std::u16string& name : names) {
    if (2 + 2 * name.size() > 0xFFFF) return 0;
    units += 1 + name.size();
  }
  return units * 2 > kMaxPathBytes ? 0 : units;
}

// Writes the parsed path of the names into `units`, which has the room units_of answered.
void write_units(const std::vector<std::u16string>& names, std::size_t total_units, std::uint16_t* units) {
  std::size_t at = 2;
  std::size_t last = PP_HEADER_SIZE;
  for (const std::u16string& name : names) {
    last = at * 2;
    units[at++] = static_cast<std::uint16_t>(2 + 2 * name.size());
    for (char16_t c : name) units[at++] = static_cast<std::uint16_t>(c);
  }
  units[at] = 0;  // ending element
  units[0] = static_cast<std::uint16_t>(total_units * 2);
  units[1] = static_cast<std::uint16_t>(last);
}

}  // namespace

ParsedPathBuilder::ParsedPathBuilder() { set({}); }

bool ParsedPathBuilder::set(const std::vector<std::u16string>& names) {
  const std::size_t n = units_of(names);
  if (n == 0) return false;
  if (n <= kInlineUnits) {
    large_.clear();
    large_.shrink_to_fit();
  } else {
    large_.assign(n, 0);
  }
  write_units(names, n, units());
  return true;
}

bool ParsedPathBuilder::assign_elements(const std::vector<std::u16string>& names) {
  if (!set(names)) {
    set({});
    return false;
  }
  return true;
}

bool ParsedPathBuilder::assign_utf8(std::string_view path, bool upper_case) {
  std::vector<std::u16string> names;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) {
      std::u16string name;
      if (!text::utf8_to_utf16(path.substr(start, end - start), &name)) {
        set({});
        return false;
      }
      if (upper_case) text::upper_latin_in_place(name);
      names.push_back(std::move(name));
    }
    start = end + 1;
  }
  return assign_elements(names);
}

bool write_parsed_path(void* buffer, std::size_t room, const std::vector<std::u16string>& names) {
  const std::size_t n = units_of(names);
  if (buffer == nullptr || n == 0 || n * 2 > room) return false;
  std::vector<std::uint16_t> units(n);
  write_units(names, n, units.data());
  std::memcpy(buffer, units.data(), n * 2);
  return true;
}

bool read_parsed_path(const ParsedPath* path, std::vector<std::u16string>* names) {
  std::size_t count = 0;
  // The names read so far are what *names holds, whatever the answer.
  auto answer = [&](bool ok) {
    names->resize(count);
    return ok;
  };
  if (path == nullptr) return answer(false);
  const std::size_t total = path->pp_totalLength;
  if (total < PP_HEADER_SIZE + 2 || total % 2 != 0) return answer(false);
  const auto* base = reinterpret_cast<const unsigned char*>(path);
  std::size_t at = PP_HEADER_SIZE;
  while (at + 2 <= total) {
    const auto* e = reinterpret_cast<const PathElement*>(base + at);
    if (e->pe_length == 0) return answer(at + 2 == total);
    if (e->pe_length < 2 || e->pe_length % 2 != 0 || at + e->pe_length > total) return answer(false);
    const auto* chars = reinterpret_cast<const char16_t*>(pe_unichars(e));
    if (count < names->size())
      (*names)[count].assign(chars, pe_char_count(e));
    else
      names->emplace_back(chars, pe_char_count(e));
    ++count;
    at += e->pe_length;
  }
  return answer(false);
}

}  // namespace acs::vxd
