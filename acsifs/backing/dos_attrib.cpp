#include "acsifs/backing/dos_attrib.h"

#include <cstdio>

namespace acs::ifs {

std::optional<std::uint32_t> parse_dos_attrib(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return std::nullopt;
  text.remove_prefix(2);
  if (text.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    v = (v << 4) | d;
  }
  return v;
}

std::uint8_t dos_attributes_of(const std::optional<std::uint32_t>& word, bool is_dir) {
  if (!word) return is_dir ? 0 : dosattr::archive;
  return static_cast<std::uint8_t>(*word & dosattr::settable);
}

std::string format_dos_attrib(std::uint32_t word) {
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(word));
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace acs::ifs
