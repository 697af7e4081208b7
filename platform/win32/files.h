// What acsdesk asks the system to do with whole files: delete one, and put one file in the place
// of another. Failures raise rtl::RuntimeError with the input/output error of the system.
#pragma once

#include <string>

namespace win32 {

// Deletes the file at path.
void delete_file(const std::string& path);

// Replaces target by source in one step: whoever opens target sees either the old file or the
// whole new one, never a missing or half-written file, also when the machine stops half-way. The
// new file takes the permission bits of the one it replaces. Both must lie on one file system;
// otherwise, and on any other failure, nothing has changed and both files stay as they were.
void replace_file(const std::string& source, const std::string& target);

}  // namespace win32
