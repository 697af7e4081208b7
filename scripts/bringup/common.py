"""What every step of a bring-up shares: the one-line failure, the signals that end a run, and small
helpers for commands and the mount table."""

import os
import shlex
import signal
import subprocess
import sys

TOP = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
# The system account acsdesk runs as.
ACCOUNT = "acsdesk"


class Failure(Exception):
    """A step that failed: str() is the one line "WHAT failed: HOW TO MEND IT", without the name of
    the command, which the caller puts in front; status is the exit status it asks for."""

    def __init__(self, message, status=1):
        super().__init__(message)
        self.status = status


class Stopped(BaseException):
    """SIGINT, SIGTERM or SIGHUP arrived: the run is taken down and ends with `status`."""

    def __init__(self, name, status):
        super().__init__(name)
        self.name = name
        self.status = status


SIGNALS = ((signal.SIGINT, "SIGINT", 130), (signal.SIGTERM, "SIGTERM", 143), (signal.SIGHUP, "SIGHUP", 129))


class Signals:
    """While active, SIGINT, SIGTERM and SIGHUP raise Stopped once; a further one while the run is
    taken down is noted and ignored, so the teardown runs to its end."""

    def __init__(self, which=SIGNALS):
        self.which = which
        self.stopped = None
        self.holding = False
        self._old = {}

    def _handler(self, signum, _frame):
        for number, name, status in self.which:
            if number == signum and self.stopped is None:
                self.stopped = Stopped(name, status)
                if not self.holding:
                    raise self.stopped

    def __enter__(self):
        for number, _, _ in self.which:
            self._old[number] = signal.signal(number, self._handler)
        return self

    def hold(self):
        """From now on (the teardown) no signal interrupts anything; the first one is still noted."""
        self.holding = True

    def __exit__(self, *exc):
        for number, old in self._old.items():
            signal.signal(number, old)
        return False


def supervised(me, body, close, which=SIGNALS):
    """Runs body() with the signals `which` ending it, a failure said in one line after `me`, and
    close() run in every case with no signal interrupting it; answers the run's exit status."""
    with Signals(which) as signals:
        try:
            try:
                return body()
            except Failure as e:
                signals.hold()
                say(me, str(e))
                return e.status
            except Stopped as s:
                signals.hold()
                return s.status
        finally:
            signals.hold()
            close()


def say(me, text, err=True):
    stream = sys.stderr if err else sys.stdout
    stream.write("%s: %s\n" % (me, text))
    stream.flush()


def info(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def oneline(text):
    """A tool's message as one line (its lines joined with "; ")."""
    return text.rstrip("\n").replace("\n", "; ")


def quoted(argv):
    return " ".join(shlex.quote(a) for a in argv)


def run(argv, **kw):
    """Runs a command in the foreground; its CompletedProcess (text output captured unless asked)."""
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.STDOUT)
    kw.setdefault("text", True)
    kw.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run(argv, **kw)


def foreground(argv, own_group=False, input=None, stop_timeout=60, **kw):
    """Runs a step (an installer, a build, acsinit) and waits for its end; its returncode. When the
    run is stopped meanwhile (a signal), the step is sent SIGTERM (its whole process group with
    own_group: a build's compilers too) and waited for, so that nothing of it is left, before the
    stop goes on. With own_group the step does not get the terminal's signals, only this SIGTERM;
    a step that reads the terminal (acsinit asking a password) stays in this process's group."""
    p = subprocess.Popen(argv, process_group=0 if own_group else None,
                         stdin=subprocess.PIPE if input is not None else kw.pop("stdin", None), **kw)
    try:
        p.communicate(input)
        return p.returncode
    except BaseException:
        try:
            if own_group:
                os.killpg(p.pid, signal.SIGTERM)
            else:
                p.send_signal(signal.SIGTERM)
        except OSError:
            pass
        try:
            p.wait(stop_timeout)
        except subprocess.TimeoutExpired:
            if own_group:
                os.killpg(p.pid, signal.SIGKILL)
            p.kill()
            p.wait()
        raise


def have(program):
    import shutil
    return shutil.which(program) is not None


def unescape_mount_field(field):
    """A field of the mount table, whose blanks and backslashes are written \\ooo."""
    out, i = [], 0
    while i < len(field):
        if field[i] == "\\" and i + 4 <= len(field) and all(c in "01234567" for c in field[i + 1:i + 4]):
            out.append(chr(int(field[i + 1:i + 4], 8)))
            i += 4
        else:
            out.append(field[i])
            i += 1
    return "".join(out)


def mounted(path):
    """Whether PATH is a mount point in the table. A mount whose host has gone answers nothing, not
    even stat, so it is looked up in the table."""
    try:
        with open("/proc/self/mounts", encoding="utf-8", errors="surrogateescape") as f:
            for line in f:
                fields = line.split(" ")
                if len(fields) > 1 and unescape_mount_field(fields[1]) == path:
                    return True
    except OSError:
        pass
    return False


def owner_mode(path):
    st = os.stat(path)
    return st.st_uid, st.st_mode & 0o7777


def exit_status(returncode):
    """A subprocess returncode as the shell gives it: 128 + N when signal N ended the program."""
    return 128 - returncode if returncode < 0 else returncode
