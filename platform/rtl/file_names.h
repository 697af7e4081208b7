// The names of acsdesk's files as the program spells them, and the files they stand for.
//
// The program names its files relative to the working folder with a backslash between folders, as
// on the workstation ("users\users.lst", "keys\keys.lst"), sometimes with a slash
// ("users/users_admin.lst"); names picked in a file dialog are absolute paths of this machine.
// Every file the run time opens, as text or as a binary stream, is found through native_path, so
// each spelling reaches the same file whichever kind of file it is opened as.
#pragma once

#include <string>
#include <string_view>

namespace rtl {

// The path of this machine for a file name of the program: in a relative name every backslash
// becomes a slash; an absolute path (beginning with "/") is used as it is, since a backslash is an
// ordinary character of a name there.
std::string native_path(std::string_view name);

// The path of the file that `path` finally stands for: while its last name is a symbolic link, the
// link's target takes its place (a relative target is read from the link's own folder). The folders
// on the way are left as they are. A path whose last name is no link, or does not exist, is answered
// unchanged; so is a link that names a missing file (the file it would create). More than 40 links
// in a row raise the input/output error of a link loop.
std::string final_path(const std::string& path);

}  // namespace rtl
