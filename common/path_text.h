// The room of a path text on the platform: a drive letter, ":" and the path below the drive's root
// (A:\DIR\FILE.TXT), or a name of the find data, each with its zero byte. The guard driver builds
// and remembers its path texts in this room, the file systems hand back handle names and found
// names no longer than it, and the host refuses a path whose text would not fit, so that every
// path the driver decides is the whole path the program named.
#pragma once

#include <cstdint>

namespace acs {

inline constexpr std::uint32_t kPathTextRoom = 260;  // 259 characters and the zero byte

}  // namespace acs
