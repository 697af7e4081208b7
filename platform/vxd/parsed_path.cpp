// Building and reading parsed paths.
#include "platform/vxd/parsed_path.h"

#include <cstring>

#include "platform/text/text.h"

namespace acs::vxd {
namespace {

// Both header words are 16-bit byte counts; a path is built of 2-byte units, so the longest that
// passes is 65534 bytes.
constexpr std::size_t kMaxPathBytes = 65535;

// The units of a parsed path of the names: header, elements, ending element. False when too long.
bool layout(const std::vector<std::u16string>& names, std::vector<std::uint16_t>* units) {
  units->assign(2, 0);  // header
  std::size_t last = PP_HEADER_SIZE;
  for (const std::u16string& name : names) {
    const std::size_t element_bytes = 2 + 2 * name.size();
    // A false answer here leaves units half built under a zero header, so the caller must reset or
    // drop them.
    if (element_bytes > 0xFFFF) return false;
    // Taken before the push, so it is the byte offset of this name's length word. DIR and FILE.TXT
    // take 8 and 18 bytes at offsets 4 and 12; the ending 0 sits at 30, so the total is 32 and the
    // prefix length 12.
    last = units->size() * 2;
    units->push_back(static_cast<std::uint16_t>(element_bytes));
    units->insert(units->end(), name.begin(), name.end());
  }
  units->push_back(0);  // ending element
  const std::size_t total = units->size() * 2;
  if (total > kMaxPathBytes) return false;
  (*units)[0] = static_cast<std::uint16_t>(total);
  (*units)[1] = static_cast<std::uint16_t>(last);
  return true;
}

}  // namespace

// Stores the units 6, 4, 0, so get() points at a complete root path from the start.
ParsedPathBuilder::ParsedPathBuilder() { layout({}, &storage_); }

bool ParsedPathBuilder::assign_elements(const std::vector<std::u16string>& names) {
  if (!layout(names, &storage_)) {
    layout({}, &storage_);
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
        layout({}, &storage_);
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
  std::vector<std::uint16_t> units;
  // Laid out in a separate vector first, so a failure leaves buffer untouched.
  if (buffer == nullptr || !layout(names, &units) || units.size() * 2 > room) return false;
  std::memcpy(buffer, units.data(), units.size() * 2);
  return true;
}

bool read_parsed_path(const ParsedPath* path, std::vector<std::u16string>* names) {
  names->clear();
  if (path == nullptr) return false;
  const std::size_t total = path->pp_totalLength;
  if (total < PP_HEADER_SIZE + 2 || total % 2 != 0) return false;
  const auto* base = reinterpret_cast<const unsigned char*>(path);
  std::size_t at = PP_HEADER_SIZE;
  while (at + 2 <= total) {
    const auto* e = reinterpret_cast<const PathElement*>(base + at);
    // The ending element must fill the last two bytes of the total; a zero length any earlier is
    // malformed.
    if (e->pe_length == 0) return at + 2 == total;
    if (e->pe_length < 2 || e->pe_length % 2 != 0 || at + e->pe_length > total) return false;
    const std::uint16_t* chars = pe_unichars(e);
    names->emplace_back(reinterpret_cast<const char16_t*>(chars), pe_char_count(e));
    at += e->pe_length;
  }
  // No ending element was found within the total; names keeps the elements read so far.
  return false;
}

}  // namespace acs::vxd
