// Small 8-bit text helpers of the driver: bounded formatting, copying and upper-casing.
//
// Every text the driver keeps or builds is 8-bit and zero-terminated. Nothing here allocates, and
// nothing writes past the room it is given.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace acsentry {

// Formats into out, which has room bytes (room >= 1), and always ends the text with a zero byte.
// Conversions: %s (text; a null pointer prints as nothing), %d and %ld (signed 32-bit), %lld (signed
// 64-bit), %llu (unsigned 64-bit), %x and %X (unsigned 32-bit in lower- or upper-case hexadecimal),
// a zero-padded width such as %02X, and %%. A text that does not fit is cut at room - 1 characters;
// *cut (when given) tells whether that happened. Answers the length written.
std::uint32_t vformat_text(char* out, std::uint32_t room, bool* cut, const char* format, std::va_list args);
std::uint32_t format_text(char* out, std::uint32_t room, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Length of s, looking at no more than limit bytes.
std::uint32_t text_length(const char* s, std::uint32_t limit);

// Copies the text src, cut to fit room - 1 characters, into dst, and ends it with a zero byte.
// Answers the length copied.
std::uint32_t copy_text(char* dst, std::uint32_t room, const char* src);

// Upper-cases the letters a to z of s in place; every other byte stays as it is.
void upcase_ascii(char* s);

inline char upcase_char(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

}  // namespace acsentry
