// Where the host serves its device socket when the path it was given is a symbolic link.
//
// The package links /run/acsifs.sock, where programs look for the socket, to the service's own
// runtime folder, /run/acsifs/acsifs.sock, so a host started by hand, by mount(8) or from an fstab
// line serves the same place the service does. A link is followed only when nobody but root can
// have made or aimed it: the link is root's, in a folder root alone may change (or a sticky one),
// as may every folder above it, and it leads by a plain absolute path into a folder that is root's
// and writable by root alone, as is every folder above it (a sticky folder aside): the trusted-path
// rule of platform/posix/trusted_path.h. When that folder is missing it is made (root's, mode
// 0755) if the folder above it passes the same rule, since the service's runtime folder goes when
// the service stops. Any other link is refused with the reason.
#pragma once

#include <string>

namespace acsifs {

// Sets `served` to the path the socket is to be served at: `path` itself when it is no link (or
// does not exist yet), else the target of a link that passes the rule above. Answers false, with
// a message for the user in `error`, for a link that does not.
bool socket_behind_link(const std::string& path, std::string& served, std::string& error);

}  // namespace acsifs
