// How acsifs lives as a service: a daemon whose parent returns only once the child has said whether
// the drive is up. (Its word to a service manager in the foreground is platform/posix/service_notify.h.)
#pragma once


namespace acsifs {

// Forks the daemon. In the parent it waits for the child's word and answers the exit status the
// parent is to end with (0 once the drive is up; the child has written its reason otherwise). In
// the child it answers -1 with the descriptor to report through in *report; the child has left
// the terminal's session but keeps standard error until detach().
int fork_daemon(int* report);
// The child's start-up has ended with this exit status: the parent ends with it.
void report_start(int report, int status);
// Leaves the start-up folder for / and the terminal for /dev/null.
bool detach();

}  // namespace acsifs
