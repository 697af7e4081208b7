// What the windows know of the running session without knowing the main window that runs it:
// whether a user session runs and the role of the session, both kept by the main window's unit,
// and how a window ends the session (the program hands the windows that end one the main window's
// end_session, so no window includes the unit that opens it).
#pragma once

#include <functional>
#include <string>

namespace globals {

// A user session is running (set by begin_session for role "user", cleared by end_session).
extern bool session_active;
// The role of the session that runs, from its "login" line until end_session has locked the
// drive and hidden the folders again (or close_session has ended it); empty while none runs.
extern std::string session_role;

}  // namespace globals

// Ends the session of the role: the session's role, and what to run once the drive is locked.
using SessionEnd = std::function<void(const std::string& role, const std::function<void()>& after_lock)>;
