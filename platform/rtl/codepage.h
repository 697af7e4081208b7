// Code page conversion between the UTF-8 text used inside acsdesk and the workstation's ANSI code
// page, Windows-1251, used in its data files and in every text that crosses to the driver.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rtl {

// UTF-8 to Windows-1251. A character the code page cannot hold, and every byte of malformed UTF-8,
// becomes "?".
std::string utf8_to_ansi(std::string_view utf8);

// Windows-1251 to UTF-8. Every byte has a character, so a text survives the round trip
// ansi -> utf8 -> ansi unchanged (the one unassigned byte, 0x98, is carried as U+0098).
std::string ansi_to_utf8(std::string_view ansi);

// The number of characters of a UTF-8 text (a malformed byte counts as one character).
std::size_t utf8_length(std::string_view utf8);

}  // namespace rtl
