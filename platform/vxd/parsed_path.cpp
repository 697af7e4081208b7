// Building and reading parsed paths.
#include "platform/vxd/parsed_path.h"

#include <cstring>

namespace acs::vxd {
namespace {

constexpr std::size_t kMaxPathBytes = 65535;

// The units of a parsed path of the names: header, elements, ending element. False when too long.
bool layout(const std::vector<std::u16string>& names, std::vector<std::uint16_t>* units) {
  units->assign(2, 0);  // header
  std::size_t last = PP_HEADER_SIZE;
  for (const std::u16string& name : names) {
    const std::size_t element_bytes = 2 + 2 * name.size();
    if (element_bytes > 0xFFFF) return false;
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

bool utf8_to_utf16(std::string_view in, std::u16string* out) {
  out->clear();
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    std::uint32_t cp;
    int extra;
    if (c < 0x80) {
      cp = c;
      extra = 0;
    } else if ((c & 0xE0) == 0xC0 && c >= 0xC2) {
      cp = c & 0x1F;
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      extra = 2;
    } else if ((c & 0xF8) == 0xF0 && c <= 0xF4) {
      cp = c & 0x07;
      extra = 3;
    } else {
      return false;
    }
    if (i + static_cast<std::size_t>(extra) >= in.size() && extra > 0) return false;
    for (int k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(in[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values beyond Unicode are not UTF-8.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += 1 + extra;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(cp));
    }
  }
  return true;
}

bool utf16_to_utf8(std::u16string_view in, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    std::uint32_t cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return false;
    }
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return true;
}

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
      if (!utf8_to_utf16(path.substr(start, end - start), &name)) {
        layout({}, &storage_);
        return false;
      }
      if (upper_case) {
        for (char16_t& ch : name) {
          if (ch >= u'a' && ch <= u'z') ch = static_cast<char16_t>(ch - 32);
        }
      }
      names.push_back(std::move(name));
    }
    start = end + 1;
  }
  return assign_elements(names);
}

bool write_parsed_path(void* buffer, std::size_t room, const std::vector<std::u16string>& names) {
  std::vector<std::uint16_t> units;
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
    if (e->pe_length == 0) return at + 2 == total;
    if (e->pe_length < 2 || e->pe_length % 2 != 0 || at + e->pe_length > total) return false;
    const std::uint16_t* chars = pe_unichars(e);
    names->emplace_back(reinterpret_cast<const char16_t*>(chars), pe_char_count(e));
    at += e->pe_length;
  }
  return false;
}

}  // namespace acs::vxd
