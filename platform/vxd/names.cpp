// Unicode names to the 8-bit code pages (Windows-1251 for ANSI, CP866 for OEM).
//
// The mapping comes from iconv: once per code page, each of its 256 bytes is converted to UTF-16
// with iconv and the reverse table kept, so converting a path costs a table look-up per character
// on the file-system hook's path, not an iconv call.
#include <iconv.h>

#include <cstring>
#include <mutex>

#include "platform/vxd/ifs.h"
#include "platform/vxd/internal.h"

namespace {

struct ReverseTable {
  unsigned char byte[65536];   // the byte for a code unit; meaningful where mapped is set
  bool mapped[65536];
};

ReverseTable g_tables[2];
std::once_flag g_once[2];

const char* code_page_name(int charset) { return charset == BCS_OEM ? "CP866" : "WINDOWS-1251"; }

void build_table(int charset) {
  ReverseTable& t = g_tables[charset];
  std::memset(&t, 0, sizeof t);
  iconv_t cd = iconv_open("UTF-16LE", code_page_name(charset));
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    // Without iconv's table only ASCII is known.
    for (unsigned u = 0; u < 0x80; ++u) {
      t.byte[u] = static_cast<unsigned char>(u);
      t.mapped[u] = true;
    }
    return;
  }
  for (unsigned b = 0; b < 256; ++b) {
    char in[1] = {static_cast<char>(b)};
    unsigned char out[8];
    char* inp = in;
    char* outp = reinterpret_cast<char*>(out);
    size_t inleft = 1, outleft = sizeof out;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &inp, &inleft, &outp, &outleft) == static_cast<size_t>(-1)) continue;
    if (sizeof out - outleft != 2) continue;  // one byte must give one code unit
    const unsigned unit = out[0] | (out[1] << 8);
    if (!t.mapped[unit]) {
      t.mapped[unit] = true;
      t.byte[unit] = static_cast<unsigned char>(b);
    }
  }
  iconv_close(cd);
}

const ReverseTable& table_for(int charset) {
  const int i = charset == BCS_OEM ? 1 : 0;
  std::call_once(g_once[i], build_table, i);
  return g_tables[i];
}

}  // namespace

namespace acs::vxd::internal {

bool unit_to_byte(std::uint16_t unit, int charset, unsigned char* out) {
  if (unit < 0x80) {  // every code page here keeps ASCII
    *out = static_cast<unsigned char>(unit);
    return true;
  }
  const ReverseTable& t = table_for(charset);
  if (!t.mapped[unit]) return false;
  *out = t.byte[unit];
  return true;
}

}  // namespace acs::vxd::internal

namespace {

inline unsigned char convert_unit(std::uint16_t unit, int charset) {
  unsigned char b;
  return acs::vxd::internal::unit_to_byte(unit, charset, &b) ? b : static_cast<unsigned char>('?');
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
