// Building and reading parsed paths (the layout is in platform/vxd/ifs.h), for hosts and tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/vxd/ifs.h"

namespace acs::vxd {

// Owns one parsed path. 2-byte aligned storage; get() stays valid while the builder lives and is not
// changed. A path of the length a drive's path text can have is kept in the builder itself, so
// that a call's path costs no allocation; a longer one is kept on the heap.
class ParsedPathBuilder {
 public:
  ParsedPathBuilder();  // the root: no elements

  // From a path in UTF-8 with "\" or "/" between names, from the drive's root ("\DIR\FILE.TXT",
  // "DIR/FILE.TXT"; empty names are skipped). With upper_case the letters a to z become A to Z,
  // as the file-system manager spells names. Answers false (and leaves the builder empty, the root)
  // for text that is not strict UTF-8 (platform/text/text.h), or a path longer than 65535 bytes as
  // a parsed path.
  bool assign_utf8(std::string_view path, bool upper_case = true);
  // From UTF-16 element names.
  bool assign_elements(const std::vector<std::u16string>& names);

  ParsedPath* get() { return reinterpret_cast<ParsedPath*>(units()); }
  const ParsedPath* get() const { return reinterpret_cast<const ParsedPath*>(units()); }
  std::uint32_t size_bytes() const { return get()->pp_totalLength; }

 private:
  static constexpr std::size_t kInlineUnits = 320;
  std::uint16_t* units() { return large_.empty() ? small_.data() : large_.data(); }
  const std::uint16_t* units() const { return large_.empty() ? small_.data() : large_.data(); }
  bool set(const std::vector<std::u16string>& names);

  std::array<std::uint16_t, kInlineUnits> small_{};
  std::vector<std::uint16_t> large_;  // empty while the path fits small_
};

// Writes a parsed path of the names into buffer (room bytes, 2-byte aligned). Answers false when it
// does not fit; the enumerate function of a file system uses it to answer a handle's name.
bool write_parsed_path(void* buffer, std::size_t room, const std::vector<std::u16string>& names);

// The element names of a parsed path, UTF-16; false for a malformed one (an element running past
// pp_totalLength, odd lengths, no ending element). The texts *names held are written over, so a
// vector used again needs no new room.
bool read_parsed_path(const ParsedPath* path, std::vector<std::u16string>* names);

}  // namespace acs::vxd
