// The signals that tell a program to end (SIGTERM, SIGINT, SIGHUP), turned into readable bytes
// for its event loop: a signal's handler may do almost nothing, so it only writes the signal's
// number into a pipe, and the program reads it from its loop and ends in its own order.
#pragma once

namespace rtl {

// From now on SIGTERM, SIGINT and SIGHUP are caught rather than ending the process; each one
// caught is noted for take_end_signal. Answers the descriptor that becomes readable when a signal
// has been noted (the same descriptor on every call; -1 when the pipe cannot be made, and the
// signals then keep their default action).
int catch_end_signals();

// The number of the next signal noted and not yet taken; 0 when none is waiting.
int take_end_signal();

}  // namespace rtl
