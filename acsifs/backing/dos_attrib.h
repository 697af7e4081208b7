// DOS attributes of an entry on drive A: and their stored text.
//
// Outside a FAT backing folder the attributes live in the extended attribute user.DOSATTRIB as the
// text "0x" and the attribute word in hexadecimal (the form Samba reads and writes, and so what a
// Windows machine leaves on a shared folder). Every reader and writer of that text goes through
// parse_dos_attrib and format_dos_attrib, so a text means the same to all of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace acs::ifs {

namespace dosattr {
inline constexpr std::uint8_t read_only = 0x01;
inline constexpr std::uint8_t hidden = 0x02;
inline constexpr std::uint8_t system = 0x04;
inline constexpr std::uint8_t volume = 0x08;
inline constexpr std::uint8_t directory = 0x10;
inline constexpr std::uint8_t archive = 0x20;
inline constexpr std::uint8_t settable = read_only | hidden | system | archive;
}  // namespace dosattr

// The extended attribute that holds the text, and the list listxattr answers (with its zero byte).
inline constexpr char kDosAttribName[] = "user.DOSATTRIB";

// The attribute word of a stored value: its text up to the first zero byte (Samba stores a binary
// record of its own after it) is "0x" or "0X", then 1 to 8 hexadecimal digits of either case.
// Anything else (no prefix, no digits, other characters, more than 32 bits) is not an attribute
// text: nullopt. Windows keeps attribute words wider than a byte (0x2020 is archive and
// not-indexed), so the word is answered whole and each reader keeps the bits it knows.
std::optional<std::uint32_t> parse_dos_attrib(std::string_view text);

// The attributes an entry has by its stored text (nullopt: it has none, or one that is not an
// attribute text): the settable bits of the word; with no word, archive for a file and nothing for
// a folder, as DOS gives a file that was never backed up.
std::uint8_t dos_attributes_of(const std::optional<std::uint32_t>& word, bool is_dir);

// The text stored for the attribute word: "0x" and lower-case hexadecimal, e.g. "0x21".
std::string format_dos_attrib(std::uint32_t word);

}  // namespace acs::ifs
