// The text rules the host's layers share: strict UTF-8, the case folding of drive names, and the
// question whether the 8-bit code pages of the drive (Windows-1251 for ANSI, CP866 for OEM) can
// spell a character.
//
// One decoder for all of them, so that no two readers of a name disagree on what it says: a text
// is UTF-8 only when every sequence is the shortest form of a Unicode scalar value. Overlong forms
// (C0 80, C1 81, E0 80 80, ...), UTF-16 surrogates (ED A0 80 ...), values past U+10FFFF, bytes F5
// to FF, continuation bytes with no lead and sequences cut short are all malformed.
//
// Case folding is the drive's: only the letters a to z become A to Z, nothing else changes.
//
// The code pages come from iconv: once per code page its 256 bytes are converted to UTF-16 and the
// reverse table kept, so a question costs one table look-up per character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace acs::text {

// ---- UTF-8 ---------------------------------------------------------------------------------------

// Decodes the sequence at s[i]. On success sets cp, moves i past the sequence and answers true; on
// a malformed sequence answers false and leaves i where it was.
bool next_code_point(std::string_view s, std::size_t& i, char32_t& cp);

// True when the whole text is well-formed UTF-8.
bool valid_utf8(std::string_view s);

// Characters of a text, a malformed byte counting as one.
std::size_t char_count(std::string_view s);

// UTF-8 to UTF-16 and back; false (out emptied) on malformed input: a malformed UTF-8 sequence, or
// a lone or reversed surrogate in UTF-16.
bool utf8_to_utf16(std::string_view in, std::u16string* out);
bool utf16_to_utf8(std::u16string_view in, std::string* out);

// ---- case of a to z ------------------------------------------------------------------------------

constexpr char upper_latin(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char16_t upper_latin(char16_t c) {
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}
std::string upper_latin(std::string_view s);
void upper_latin_in_place(std::u16string& s);
// Equal when a to z are taken as A to Z.
bool same_latin_case_folded(std::string_view a, std::string_view b);

// ---- the 8-bit code pages ------------------------------------------------------------------------

enum class CodePage { windows_1251, cp866 };

// The byte of the code page for a UTF-16 code unit (or a code point below U+10000); false when the
// code page has no byte for it. ASCII is itself in both.
bool byte_of(char32_t cp, CodePage page, unsigned char* out);

// True when the text is UTF-8 and Windows-1251 can spell every character of it.
bool fits_cp1251(std::string_view utf8);

// UTF-8 to Windows-1251: a character the code page cannot hold becomes "?", and so does every byte
// of a malformed sequence (an overlong "A" is two question marks, never an "A").
std::string utf8_to_cp1251(std::string_view utf8);

}  // namespace acs::text
