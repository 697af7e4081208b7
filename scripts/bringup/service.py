"""A program started as a service: given a readiness socket of its own, waited for until it says
READY=1, and stopped in order.

The manager's side of the notify protocol, as a service manager speaks it: the child is started
with NOTIFY_SOCKET naming an abstract AF_UNIX datagram socket of this process, and only a datagram
whose sender (by its credentials) is the child itself counts; the wait ends early when the child
dies. acsifs says READY=1 once its drive is mounted and its device socket served.

    from bringup.service import Service, ServiceError

    with Service(["acsifs", "--foreground", ...], name="acsifs", log="/var/log/acsifs.log") as host:
        ...                          # READY=1 came; host.pid is the child's pid
    # left: SIGTERM, up to stop_timeout seconds, SIGKILL, reaped; host.returncode is set

Service(argv, name=None, log=None, env=None, cwd=None, ready_timeout=120, stop_timeout=60,
        notify=True, stdin=DEVNULL, pass_fds=(), user=None, group=None, extra_groups=None,
        log_errors=True)
    argv          the program and its arguments
    name          what messages call it (default: the program's file name)
    log           a file path its standard output and error are appended to (default: inherited);
                  with log_errors=False only its standard output, its errors staying inherited
    env           its environment (default: this process's); NOTIFY_SOCKET is added to it
    notify        False for a program that never says READY=1: start() then returns as soon as it
                  runs, and wait_ready() is not used
    stdin, pass_fds, user, group, extra_groups, cwd: as subprocess.Popen takes them
    The child runs in a process group of its own (a Ctrl-C at the terminal reaches the supervisor,
    which stops its children in order) and is sent SIGTERM when the supervisor dies (the kernel
    sends it when the thread that started the child ends: start services from a thread that
    outlives them, such as the main one).

Methods:
    start()                starts the child (and, with notify, waits as wait_ready does)
    wait_ready(timeout)    waits for READY=1; raises ServiceError when the child dies first (with
                           its status and the tail of its log) or does not say it in time
    running()              whether the child is still there (not reaped)
    wait(timeout=None)     waits for the child to end; its returncode, or None when the timeout
                           passed first
    stop(timeout, sig)     sig (default SIGTERM), up to timeout seconds (default stop_timeout),
                           SIGKILL, reap; answers the returncode; nothing happens for a child
                           already reaped
    signal(sig)            sends a signal to the child while it is there
    log_tail(lines=5)      the last lines of its log (empty without a log)
returncode is as subprocess has it: the exit status, or -N when signal N ended the child.

ServiceError(message, returncode=None, log_tail="") is what the waits raise; str(e) is the one
line to show.
"""

import ctypes
import os
import select
import signal
import socket
import struct
import subprocess
import time

__all__ = ["Service", "ServiceError", "describe_status"]

_PR_SET_PDEATHSIG = 1


class ServiceError(Exception):
    """A service that did not come up: it ended first, or did not say READY=1 in time."""

    def __init__(self, message, returncode=None, log_tail=""):
        super().__init__(message)
        self.returncode = returncode
        self.log_tail = log_tail


def describe_status(returncode):
    """A returncode in words: "status N" or "signal NAME"."""
    if returncode is None:
        return "still running"
    if returncode < 0:
        try:
            return "signal " + signal.Signals(-returncode).name
        except ValueError:
            return "signal %d" % -returncode
    return "status %d" % returncode


def _says_ready(message):
    return b"READY=1" in message.split(b"\n")


def _die_with_parent():
    # The child is told to end when its parent goes (the supervisor killed outright), and is kept
    # from the terminal's signals by a group of its own (Popen's process_group).
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    if os.getppid() == 1:
        os._exit(127)


class Service:
    def __init__(self, argv, name=None, log=None, env=None, cwd=None, ready_timeout=120,
                 stop_timeout=60, notify=True, stdin=subprocess.DEVNULL, pass_fds=(), user=None,
                 group=None, extra_groups=None, log_errors=True):
        self.argv = [str(a) for a in argv]
        self.name = name or os.path.basename(self.argv[0])
        self.log = str(log) if log is not None else None
        self.env = env
        self.cwd = cwd
        self.ready_timeout = ready_timeout
        self.stop_timeout = stop_timeout
        self.notify = notify
        self.stdin = stdin
        self.pass_fds = tuple(pass_fds)
        self.user, self.group, self.extra_groups = user, group, extra_groups
        self.log_errors = log_errors
        self.returncode = None
        self._proc = None
        self._sock = None
        self._pidfd = None

    @property
    def pid(self):
        return self._proc.pid if self._proc else None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def _open_socket(self):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        # An abstract name of the kernel's choosing: nothing in the file system to clean up or race.
        sock.bind(b"")
        return sock

    def start(self):
        if self._proc is not None:
            raise RuntimeError(self.name + " was started already")
        env = dict(os.environ if self.env is None else self.env)
        env.pop("NOTIFY_SOCKET", None)
        if self.notify:
            self._sock = self._open_socket()
            address = self._sock.getsockname()
            env["NOTIFY_SOCKET"] = "@" + address[1:].decode("ascii")
        out = None
        if self.log is not None:
            out = open(self.log, "ab")
        try:
            self._proc = subprocess.Popen(
                self.argv, env=env, cwd=self.cwd, stdin=self.stdin, stdout=out,
                stderr=subprocess.STDOUT if out and self.log_errors else None, pass_fds=self.pass_fds,
                process_group=0, preexec_fn=_die_with_parent, user=self.user, group=self.group,
                extra_groups=self.extra_groups)
        except OSError as e:
            self._close()
            raise ServiceError("%s could not be started: %s" % (self.name, e.strerror or e)) from e
        finally:
            if out is not None:
                out.close()
        self._pidfd = os.pidfd_open(self._proc.pid)
        if self.notify:
            self.wait_ready(self.ready_timeout)
        return self

    def wait_ready(self, timeout=None):
        timeout = self.ready_timeout if timeout is None else timeout
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise ServiceError("%s did not say READY=1 within %g s%s" %
                                   (self.name, timeout, self._log_hint()), None, self.log_tail())
            readable, _, _ = select.select([self._sock, self._pidfd], [], [], left)
            # Every waiting message first: a child that said READY=1 and ended right after was ready.
            if self._sock in readable and self._drain_ready():
                return
            if self._pidfd in readable:
                if self._drain_ready():
                    return
                code = self._reap()
                tail = self.log_tail()
                last = tail.strip().split("\n")[-1] if tail.strip() else ""
                raise ServiceError("%s ended at start (%s)%s%s" %
                                   (self.name, describe_status(code), ": " + last if last else "",
                                    self._log_hint()), code, tail)

    def _drain_ready(self):
        ready = False
        size = socket.CMSG_SPACE(struct.calcsize("iII"))
        while True:
            try:
                data, ancillary, _, _ = self._sock.recvmsg(4096, size, socket.MSG_DONTWAIT)
            except (BlockingIOError, InterruptedError):
                return ready
            sender = None
            for level, kind, payload in ancillary:
                if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                    sender = struct.unpack("iII", payload[:struct.calcsize("iII")])[0]
            if sender == self._proc.pid and _says_ready(data):
                ready = True

    def _log_hint(self):
        return " (its log: %s)" % self.log if self.log else ""

    def log_tail(self, lines=5):
        if not self.log:
            return ""
        try:
            with open(self.log, "rb") as f:
                f.seek(0, os.SEEK_END)
                f.seek(max(0, f.tell() - 8192))
                text = f.read().decode("utf-8", "replace")
        except OSError:
            return ""
        return "\n".join(text.rstrip("\n").split("\n")[-lines:])

    def running(self):
        return self._proc is not None and self.returncode is None and self._proc.poll() is None

    def ended_fd(self):
        """A descriptor that turns readable when the child ends (for a wait on several children),
        or None once it was reaped."""
        return self._pidfd

    def signal(self, sig):
        if self.running():
            self._proc.send_signal(sig)

    def wait(self, timeout=None):
        if self._proc is None:
            return None
        try:
            self._proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        return self._reap()

    def _reap(self):
        self.returncode = self._proc.wait()
        self._close()
        return self.returncode

    def stop(self, timeout=None, sig=None):
        if self._proc is None:
            return None
        if self.returncode is None:
            timeout = self.stop_timeout if timeout is None else timeout
            if self._proc.poll() is None:
                self._proc.send_signal(signal.SIGTERM if sig is None else sig)
                try:
                    self._proc.wait(timeout)
                except subprocess.TimeoutExpired:
                    self._proc.kill()
            self._reap()
        return self.returncode

    def _close(self):
        if self._sock is not None:
            self._sock.close()
            self._sock = None
        if self._pidfd is not None:
            os.close(self._pidfd)
            self._pidfd = None
