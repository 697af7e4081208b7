// A service's word to its manager: the state messages of a Type=notify service ("READY=1",
// "STOPPING=1", "STATUS=...") sent as one datagram to the socket NOTIFY_SOCKET names, a path or,
// with a leading "@", an abstract name.
#pragma once

#include <string>

namespace acs::posix {

// Sends the state message to the service manager named by NOTIFY_SOCKET. True when none is named
// or the message went; false with the reason in *error (when given) for a name that is no socket
// address or a message that could not be sent.
bool notify_service(const std::string& state, std::string* error = nullptr);

}  // namespace acs::posix
