// Unicode names to the 8-bit code pages (Windows-1251 for ANSI, CP866 for OEM).
//
// The code pages are the text unit's (platform/text): a table look-up per character on the
// file-system hook's path, not an iconv call.
#include <cstring>

#include "platform/text/text.h"
#include "platform/vxd/ifs.h"

namespace {

inline unsigned char convert_unit(std::uint16_t unit, int charset) {
  if (unit < 0x80) return static_cast<unsigned char>(unit);  // most of a path: no call for it
  unsigned char b;
  const auto page = charset == BCS_OEM ? acs::text::CodePage::cp866 : acs::text::CodePage::windows_1251;
  return acs::text::byte_of(unit, page, &b) ? b : static_cast<unsigned char>('?');
}

}  // namespace

extern "C" uint32_t UniToBCS(unsigned char* out, const uint16_t* uni, uint32_t length_bytes,
                             uint32_t max_length, int charset) {
  if (out == nullptr || uni == nullptr) return 0;
  uint32_t units = length_bytes / 2;
  if (units > max_length) units = max_length;
  for (uint32_t i = 0; i < units; ++i) out[i] = convert_unit(uni[i], charset);
  return units;
}

extern "C" uint32_t UniToBCSPath(unsigned char* out, const PathElement* first, uint32_t max_length,
                                 int charset) {
  if (out == nullptr || max_length == 0) return 0;
  if (first == nullptr) {
    out[0] = 0;
    return 0;
  }
  const uint32_t room = max_length - 1;  // bytes of text; one more for the zero byte
  uint32_t n = 0;
  bool any = false;
  for (const PathElement* e = first; e != nullptr && e->pe_length >= 2 && n < room; e = pe_next(e)) {
    any = true;
    out[n++] = '\\';
    const uint16_t* chars = pe_unichars(e);
    const uint32_t count = pe_char_count(e);
    for (uint32_t i = 0; i < count && n < room; ++i) out[n++] = convert_unit(chars[i], charset);
  }
  if (!any && n < room) out[n++] = '\\';  // the root
  out[n] = 0;
  return n;
}
