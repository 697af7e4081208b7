"""The state folder of a start, which holds everything a start needs and a second start reuses:

    STATE/data      acsdesk's data folder (made by acsinit), the account's, 0700
    STATE/backing   the folder drive A: is served from, root's, 0700
    STATE/A         the mount point of drive A:
    STATE/run       the host's device socket (acsifs.sock)
    STATE/log       acsifs.log and acsdesk.log, appended to at every start
    STATE/start.lock  the lock of the start that uses STATE, with its pid
"""

import fcntl
import os
import re
import shutil
import subprocess
import tempfile

from .common import ACCOUNT, Failure, foreground, mounted, owner_mode

# The sample top-level folders of a new drive A: (the README lists them too), and their files.
SAMPLE_FOLDERS = ("USERS", "USERS/IVANOV", "USERS/PETROV", "PUBLIC", "DOCS", "PROJECTS", "ARCHIVE")
SAMPLE_FILES = (("PUBLIC/README.TXT", "For everybody the administrator opens this folder to.\r\n"),
                ("USERS/IVANOV/NOTES.TXT", "Notes of Ivanov.\r\n"),
                ("USERS/PETROV/PLAN.TXT", "Plan of Petrov.\r\n"))


def state_folder(state):
    """Makes the state folder when it is missing and checks it: a folder of root's that nobody else
    may write. Answers its full path."""
    if not os.path.lexists(state):
        try:
            os.makedirs(state, mode=0o755)
        except OSError:
            raise Failure("cannot make the state folder %s" % state)
    if not os.path.isdir(state) or os.path.islink(state):
        raise Failure("the state folder %s is not a folder" % state)
    state = os.path.realpath(state)
    uid, mode = owner_mode(state)
    if uid != 0 or mode & 0o022:
        raise Failure("the state folder %s must belong to root and be writable by root only: chown root: '%s' && "
                      "chmod 755 '%s'" % (state, state, state))
    return state


class StateLock:
    """The lock of a state folder (made when missing), so that one start at a time uses it; held
    until released (or this process ends). A second start is refused, naming the one that holds it.
    The programs a bring-up starts are not given it."""

    def __init__(self, state):
        self.state = state_folder(state)
        self.fd = None

    def __enter__(self):
        lock = os.path.join(self.state, "start.lock")
        if os.path.islink(lock) or (os.path.lexists(lock) and not os.path.isfile(lock)):
            raise Failure("%s is not a file: move it away" % lock)
        # Opened for appending: the holder's pid stays in it until the lock is ours. A link put there
        # in the meantime is not followed.
        try:
            fd = os.open(lock, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW,
                         0o644)
        except OSError:
            raise Failure("cannot open %s" % lock)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            try:
                with open(lock, "rb") as f:
                    holder = re.sub(rb"[^0-9]", b"", f.read(32)).decode()
            except OSError:
                holder = ""
            raise Failure("another start runs on the state folder %s%s: end it first (Ctrl-C there%s), or give "
                          "another folder with --state DIR" % (self.state, " (pid %s)" % holder if holder else "",
                                                              ", or kill %s" % holder if holder else ""))
        os.ftruncate(fd, 0)
        os.write(fd, b"%d\n" % os.getpid())
        self.fd = fd
        return self

    def __exit__(self, *exc):
        self.release()
        return False

    def release(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


class State:
    """The paths of a prepared state folder."""

    def __init__(self, state):
        self.state = state
        self.data = os.path.join(state, "data")
        self.backing = os.path.join(state, "backing")
        self.mount = os.path.join(state, "A")
        self.socket = os.path.join(state, "run", "acsifs.sock")
        self.logs = os.path.join(state, "log")


def prepare(build, state, admin, password_stdin=False, stdin=None, quiet=False, account=ACCOUNT):
    """Makes what is missing of STATE (root's, not writable by others; refused otherwise). A new data
    folder is made by acsinit with the administrator ADMIN, whose password acsinit asks on the
    terminal, or reads from the first line of `stdin` (this process's standard input when None) with
    password_stdin; ADMIN may be "" when the data folder exists. With quiet, what acsinit prints on
    its standard output is dropped. A new backing folder gets the sample
    folders. What exists is kept as it is, except that the data folder is given to the account again
    and the backing folder to root (0700). Answers the State."""
    acsinit = os.path.join(build, "tools", "acsinit", "acsinit")
    if not os.access(acsinit, os.X_OK):
        raise Failure("no acsinit in %s: build it (cmake --build %s)" % (build, build))
    state = state_folder(state)
    for s in ("data", "backing", "A", "run", "log"):
        p = os.path.join(state, s)
        if os.path.islink(p) or (os.path.lexists(p) and not os.path.isdir(p)):
            raise Failure("%s is not a folder: move it away" % p)
    st = State(state)
    for p in (os.path.join(state, "run"), st.logs):
        os.makedirs(p, mode=0o755, exist_ok=True)
        os.chmod(p, 0o755)
    if not mounted(st.mount):
        os.makedirs(st.mount, mode=0o755, exist_ok=True)

    # The data folder: acsinit makes it whole or not at all, and never touches one that exists.
    if not os.path.lexists(st.data):
        if not admin:
            raise Failure("no administrator name for the new data folder: give --admin NAME")
        argv = [acsinit] + (["--password-stdin"] if password_stdin else []) + [st.data, admin]
        old = os.umask(0o077)
        try:
            code = foreground(argv, input=stdin, stdout=subprocess.DEVNULL if quiet else None)
        finally:
            os.umask(old)
        if code != 0:
            raise Failure("acsinit could not make the data folder %s (its reason is above): mend it and start again"
                          % st.data)
    if not os.path.isfile(os.path.join(st.data, "users", "users.lst")):
        raise Failure("%s is not a data folder of acsdesk (no users/users.lst): move it away to make a new one" % st.data)
    r = subprocess.run(["chown", "-R", "-P", "%s:%s" % (account, account), st.data])
    if r.returncode != 0:
        raise Failure("cannot give %s to the account %s" % (st.data, account))
    os.chmod(st.data, 0o700)

    # The backing folder, made whole beside its place and renamed into it.
    if not os.path.lexists(st.backing):
        try:
            fresh = tempfile.mkdtemp(prefix=".backing.", dir=state)
        except OSError:
            raise Failure("cannot make a folder in %s" % state)
        for s in SAMPLE_FOLDERS:
            os.makedirs(os.path.join(fresh, s), mode=0o755, exist_ok=True)
        for rel, text in SAMPLE_FILES:
            with open(os.path.join(fresh, rel), "w", newline="") as f:
                f.write(text)
            os.chmod(os.path.join(fresh, rel), 0o644)
        os.chmod(fresh, 0o700)
        try:
            os.rename(fresh, st.backing)
        except OSError:
            shutil.rmtree(fresh, ignore_errors=True)
            raise Failure("cannot make %s" % st.backing)
    os.chown(st.backing, 0, 0)
    os.chmod(st.backing, 0o700)
    return st
