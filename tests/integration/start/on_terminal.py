#!/usr/bin/python3
"""Runs a command on a terminal of its own, as a person at a terminal would, and presses Ctrl-C.

  on_terminal.py OUTPUT-FILE WAIT-FOR -- COMMAND...

The command gets a new pseudo-terminal as its controlling terminal (its standard input, output and
error). Once WAIT-FOR shows in what it printed, Ctrl-C is typed on that terminal, so that the
terminal sends SIGINT to its whole foreground process group, as a real one does. Everything the
command printed goes to OUTPUT-FILE. Exit status: the command's own (128 + N when signal N ended
it); 3 when WAIT-FOR never showed within five minutes (the command is then killed).
"""
import os
import pty
import select
import signal
import sys
import time


def main():
    out_path, want = sys.argv[1], sys.argv[2].encode()
    if sys.argv[3] != "--":
        sys.exit("usage: on_terminal.py OUTPUT-FILE WAIT-FOR -- COMMAND...")
    command = sys.argv[4:]
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(command[0], command)
    printed = b""
    pressed = False
    deadline = time.monotonic() + 300
    while True:
        ready, _, _ = select.select([fd], [], [], 0.5)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:  # the terminal's other side has closed: the command has ended
                chunk = b""
            if not chunk:
                break
            printed += chunk
        if not pressed and want in printed:
            os.write(fd, b"\x03")
            pressed = True
        if not pressed and time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            open(out_path, "wb").write(printed)
            sys.exit(3)
    _, status = os.waitpid(pid, 0)
    open(out_path, "wb").write(printed)
    code = os.waitstatus_to_exitcode(status)
    sys.exit(128 - code if code < 0 else code)


if __name__ == "__main__":
    main()
