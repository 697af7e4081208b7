"""The programs of a bring-up, each a context manager that takes down what it started:

    Drive(build, state, person)        acsifs serving drive A: of the state folder, up once it says
                                       READY=1; unmounted and stopped on leaving
    Desk(build, state, display, ...)   acsdesk through the launcher, as the account acsdesk;
                                       wait() gives its status, stop() ends it
    PrivateDisplay(person, size)       a private X server (Xvfb) with openbox run as the person
    Vnc(display, port, password_file)  x11vnc serving a private display on 127.0.0.1 only
"""

import os
import pwd
import re
import select
import shutil
import socket
import tempfile
import time

from .common import ACCOUNT, Failure, exit_status, have, mounted, run
from .service import Service, ServiceError


def launcher(build):
    """The launcher that runs acsdesk as its account: the one built in the build folder, unless
    ACS_SESSION names another."""
    path = os.environ.get("ACS_SESSION") or os.path.join(build, "tools", "acsdesk-session", "acsdesk-session")
    if not os.access(path, os.X_OK):
        raise Failure("no launcher acsdesk-session in %s: build it (cmake --build %s --target acsdesk-session)" %
                      (build, build))
    return path


def require_fuse():
    if not _is_char("/dev/fuse"):
        raise Failure("no /dev/fuse: load the module (modprobe fuse), or give the container the device "
                      "(docker run --device /dev/fuse --cap-add SYS_ADMIN)")
    if not have("fusermount3"):
        raise Failure("no fusermount3: apt-get install fuse3")


def _is_char(path):
    import stat
    try:
        return stat.S_ISCHR(os.stat(path).st_mode)
    except OSError:
        return False


def _stamp():
    return time.strftime("%Y-%m-%d %H:%M:%S")


def _socket_served(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(path)
        return True
    except OSError:
        return False
    finally:
        s.close()


class Drive:
    """acsifs serving STATE's backing folder at its mount point with BUILD's driver: device socket
    STATE/run/acsifs.sock for the group acsdesk, --allow-other and the person's owner and group. The
    host loads the driver and locks the drive before it answers anything, so the drive is locked
    until acsdesk runs. Refused, saying how to mend it, without /dev/fuse, on a mount point in use,
    a dead mount, or a host that does not come up. A mount found there before is never touched."""

    def __init__(self, build, state, person, account=ACCOUNT, ready_timeout=60):
        self.build, self.state, self.person, self.account = build, state, person, account
        self.ready_timeout = ready_timeout
        self.host = None
        self.ours = False

    def __enter__(self):
        build, st = self.build, self.state
        program = os.path.join(build, "acsifs", "program", "acsifs")
        if not os.access(program, os.X_OK):
            raise Failure("no acsifs in %s: build it (cmake --build %s)" % (build, build))
        if not os.path.isfile(os.path.join(build, "acsentry", "acsentry.vxd")):
            raise Failure("no acsentry.vxd in %s/acsentry: build it (cmake --build %s --target acsentry)" % (build, build))
        require_fuse()
        if mounted(st.mount):
            try:
                os.stat(st.mount + "/.")
                alive = True
            except OSError:
                alive = False
            if alive:
                raise Failure("the mount point %s is in use (another start still runs?): stop it, or fusermount3 -u %s"
                              % (st.mount, st.mount))
            raise Failure("%s is a dead mount (its host has gone): umount -l %s" % (st.mount, st.mount))
        try:
            if os.listdir(st.mount):
                raise Failure("the mount point %s is not empty: move what is in it away" % st.mount)
        except OSError:
            pass
        if os.path.exists(st.socket) and _socket_served(st.socket):
            raise Failure("the device socket %s is served by another host: stop it first" % st.socket)
        try:
            os.unlink(st.socket)
        except FileNotFoundError:
            pass
        log = os.path.join(st.logs, "acsifs.log")
        with open(log, "a") as f:
            f.write("== %s acsifs starts\n" % _stamp())
        self.host = Service([program, "--foreground", "--drive", "A", "--allow-other",
                             "--owner", str(self.person.uid), "--group", str(self.person.gid),
                             "--socket", st.socket, "--socket-group", self.account,
                             "--modules", os.path.join(build, "acsentry"), st.backing, st.mount],
                            name="acsifs", log=log, ready_timeout=self.ready_timeout)
        # The mount point was free when the host started: a mount there from now on is its own (one
        # start at a time holds the state folder).
        self.ours = True
        try:
            self.host.start()
        except ServiceError as e:
            self.__exit__()
            if e.returncode is not None:
                last = [l for l in e.log_tail.split("\n") if l and not l.startswith("== ")]
                raise Failure("acsifs did not start: %s (the whole log: %s)" % (last[-1] if last else "", log))
            raise Failure("acsifs did not mount drive A: within %s (its log: %s)"
                          % ("a minute" if self.ready_timeout == 60 else "%d s" % self.ready_timeout, log))
        if not (mounted(st.mount) and os.path.exists(st.socket)):
            self.__exit__()
            raise Failure("acsifs said it serves, but drive A: is not mounted at %s or its socket %s is not there "
                          "(its log: %s)" % (st.mount, st.socket, log))
        return self

    @property
    def running(self):
        return self.host is not None and self.host.running()

    def __exit__(self, *exc):
        self.unmount()
        return False

    def unmount(self):
        """Stops the host (SIGTERM) and waits for it; unmounts the mount point when the host's mount
        is still there (lazily when it is busy)."""
        if self.host is not None:
            self.host.stop()
            self.host = None
        if self.ours and mounted(self.state.mount):
            m = self.state.mount
            if (run(["fusermount3", "-u", m]).returncode != 0 and run(["umount", m]).returncode != 0):
                run(["umount", "-l", m])
        self.ours = False


# What acsdesk's log says when it could not show itself, and what to say then.
_DESK_REASONS = (
    ('platform plugin "wayland"', "acsdesk found no Qt platform plugin for the Wayland display: apt-get install "
                                  "qt6-wayland; the log: %(log)s"),
    ("Failed to create wl_display", "acsdesk could not connect to the Wayland display: is the person's compositor "
                                    "still there? The log: %(log)s"),
    ("could not connect to display", "acsdesk could not connect to the display: is the X server still there, and "
                                     "open to local users (xhost +SI:localuser:%(account)s)? The log: %(log)s"),
    ("Qt platform plugin", "acsdesk found no Qt platform plugin for the display: apt-get install libqt6gui6 "
                           "libxcb-cursor0 (the xcb plugin and what it loads); the log: %(log)s"),
)


class Desk:
    """acsdesk (BUILD/acsdesk/acsdesk) started through the launcher, as the account, in the data
    folder, on DISPLAY (or with `wayland`, the path of the person's compositor socket, on that Wayland
    display: no X grant then); its output goes to STATE/log/acsdesk.log. QT_LINUX_ACCESSIBILITY_ALWAYS_ON
    is passed on when set; with a11y (by default, when ACS_DESK_A11Y=1 is set) acsdesk gets a session
    bus of the account's own with the accessibility bus on it (the launcher's --a11y). Leaving ends it (SIGTERM to the launcher, which
    passes it on and closes the display to the account again)."""

    def __init__(self, build, state, display="", xauthority="", wayland="", a11y=None, stop_timeout=120):
        self.build, self.state = build, state
        if a11y is None:
            a11y = os.environ.get("ACS_DESK_A11Y", "0") == "1"
        self.display, self.xauthority, self.wayland, self.a11y = display, xauthority, wayland, a11y
        self.stop_timeout = stop_timeout
        self.proc = None
        self.log = os.path.join(state.logs, "acsdesk.log")
        self.reason = None

    def __enter__(self):
        return self.start()

    def start(self):
        program = os.path.join(self.build, "acsdesk", "acsdesk")
        if not os.access(program, os.X_OK):
            raise Failure("no acsdesk in %s: build it (cmake --build %s --target acsdesk)" % (self.build, self.build))
        args = ["--display", self.display, "--socket", self.state.socket, "--log", self.log]
        if self.xauthority:
            args += ["--xauthority", self.xauthority]
        if self.a11y:
            args += ["--a11y"]
        shown = self.display
        if self.wayland:
            args += ["--wayland-display", self.wayland]
            shown = self.wayland
        with open(self.log, "a") as f:
            f.write("== %s acsdesk starts on %s\n" % (_stamp(), shown))
        self.proc = Service([launcher(self.build)] + args + [self.state.data, program], name="acsdesk", notify=False,
                            stop_timeout=self.stop_timeout)
        self.proc.start()
        return self

    @property
    def pid(self):
        return self.proc.pid if self.proc else None

    def running(self):
        return self.proc is not None and self.proc.running()

    def wait(self, timeout=None):
        """Waits until acsdesk ends; its status as the shell gives it (128 + N when signal N ended
        it), or None when the timeout passed first. When acsdesk could not show itself for want of a
        Qt platform plugin or could not reach its display, `reason` says so and how to mend it."""
        if self.proc is None:
            return None
        code = self.proc.wait(timeout)
        if code is None:
            return None
        return self._ended(code)

    def _ended(self, code):
        status = exit_status(code)
        self.reason = None
        if status != 0:
            # What this start printed: the lines after the log's last start line.
            try:
                with open(self.log, encoding="utf-8", errors="replace") as f:
                    lines = f.read().rstrip("\n").split("\n")[-20:]
            except OSError:
                lines = []
            tail = []
            for line in lines:
                if re.match(r"^== .* acsdesk starts on ", line):
                    tail = []
                else:
                    tail.append(line)
            text = "\n".join(tail)
            for needle, message in _DESK_REASONS:
                if needle in text:
                    self.reason = message % {"log": self.log, "account": ACCOUNT}
                    break
        return status

    def stop(self):
        """Ends acsdesk and waits for it; its status. Nothing when it is not running."""
        if self.proc is None or self.proc.returncode is not None:
            return None
        return self._ended(self.proc.stop())

    def __exit__(self, *exc):
        self.stop()
        return False


class PrivateDisplay:
    """A private X server (Xvfb, local socket only, a cookie of its own, no reset when its last client
    goes), opened to the person, with the window manager openbox run as the person. display,
    xauthority (root's cookie file for it) and dir (its private folder) once entered."""

    def __init__(self, person=None, size="1280x800"):
        self.person, self.size = person, size
        self.dir = None
        self.display = self.xauthority = None
        self.xvfb = self.wm = None

    def __enter__(self):
        try:
            self.dir = tempfile.mkdtemp(prefix="acs-display.", dir="/tmp")
        except OSError:
            raise Failure("cannot make a folder in /tmp")
        try:
            self._start()
        except BaseException:
            self.__exit__()
            raise
        return self

    def _start(self):
        os.chmod(self.dir, 0o700)
        try:
            cookie = run(["mcookie"]).stdout.strip()
        except OSError:
            cookie = ""
        if not cookie:
            raise Failure("no mcookie: apt-get install util-linux")
        server = os.path.join(self.dir, "server.auth")
        # The server takes every cookie of its file whatever display it names; clients look theirs up
        # by display, so their file is written once the server has picked its number.
        try:
            ok = run(["xauth", "-q", "-f", server, "add", ":0", ".", cookie]).returncode == 0
        except OSError:
            ok = False
        if not ok:
            raise Failure("no xauth: apt-get install xauth")
        if not have("Xvfb"):
            raise Failure("no Xvfb: apt-get install xvfb")
        rfd, wfd = os.pipe()
        log = os.path.join(self.dir, "xvfb.log")
        self.xvfb = Service(["Xvfb", "-displayfd", str(wfd), "-nolisten", "tcp", "-noreset", "-auth", server,
                             "-screen", "0", self.size + "x24"], name="Xvfb", log=log, notify=False,
                            pass_fds=(wfd,))
        try:
            self.xvfb.start()
        finally:
            os.close(wfd)
        # The server writes its number once it listens, and keeps the pipe open.
        number = b""
        deadline = time.monotonic() + 120
        with os.fdopen(rfd, "rb", buffering=0) as r:
            while not number.endswith(b"\n") and time.monotonic() < deadline:
                ready, _, _ = select.select([r], [], [], deadline - time.monotonic())
                if not ready:
                    break
                chunk = r.read(16)
                if not chunk:
                    break
                number += chunk
        number = number.strip().decode()
        if not number:
            tail = self.xvfb.log_tail(1)
            raise Failure("Xvfb did not start: %s" % tail)
        self.display = ":" + number
        self.xauthority = os.path.join(self.dir, "Xauthority")
        run(["xauth", "-q", "-f", self.xauthority, "add", self.display, ".", cookie])
        if self.person is not None:
            env = dict(os.environ, DISPLAY=self.display, XAUTHORITY=self.xauthority)
            if run(["xhost", "+SI:localuser:" + self.person.name], env=env).returncode != 0:
                raise Failure("cannot open the private display to %s" % self.person.name)
            if have("openbox"):
                home = os.path.join(self.dir, "person")
                os.mkdir(home)
                os.chown(home, self.person.uid, self.person.gid)
                self.wm = Service(["setpriv", "--reuid=%d" % self.person.uid, "--regid=%d" % self.person.gid,
                                   "--init-groups", "--inh-caps=-all", "--no-new-privs", "--", "env", "-i",
                                   "DISPLAY=" + self.display, "HOME=" + home, "PATH=/usr/bin:/bin", "openbox"],
                                  name="openbox", log=os.path.join(self.dir, "openbox.log"), notify=False)
                self.wm.start()

    def __exit__(self, *exc):
        for p in (self.wm, self.xvfb):
            if p is not None:
                p.stop()
        self.wm = self.xvfb = None
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
        self.dir = self.display = self.xauthority = None
        return False


def port_free(port):
    """Refused when something answers on 127.0.0.1:PORT."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(10)
    try:
        s.connect(("127.0.0.1", port))
        taken = True
    except OSError:
        taken = False
    finally:
        s.close()
    if taken:
        raise Failure("the port %d on 127.0.0.1 is taken: pick another with --vnc-port N" % port)


class Vnc:
    """x11vnc serving a private display on 127.0.0.1:PORT only, with the password of the first line
    of PASSWORD-FILE (removed once read). Refused when the port is taken."""

    def __init__(self, display, port, password_file):
        self.display, self.port, self.password_file = display, port, password_file
        self.proc = None

    def __enter__(self):
        if not have("x11vnc"):
            raise Failure("no x11vnc: apt-get install x11vnc")
        port_free(self.port)
        d = self.display.dir
        out = os.path.join(d, "x11vnc.out")
        log = os.path.join(d, "x11vnc.log")
        self.proc = Service(["x11vnc", "-display", self.display.display, "-auth", self.display.xauthority,
                             "-localhost", "-rfbport", str(self.port), "-passwdfile", "rm:" + self.password_file,
                             "-forever", "-shared", "-quiet", "-noxdamage", "-o", log],
                            name="x11vnc", log=out, notify=False)
        self.proc.start()
        # It says PORT=N once it listens.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if _has_line(out, "PORT="):
                return self
            if not self.proc.running():
                self.proc.stop()
                if _mentions(log, out, ("bind", "in use")):
                    raise Failure("the port %d on 127.0.0.1 is taken: pick another with --vnc-port N" % self.port)
                raise Failure("x11vnc did not start: %s" % _last_line(log))
            time.sleep(0.1)
        self.proc.stop()
        raise Failure("x11vnc did not listen on 127.0.0.1:%d within 30 s" % self.port)

    def __exit__(self, *exc):
        if self.proc is not None:
            self.proc.stop()
            self.proc = None
        return False


def _read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def _has_line(path, start):
    return any(l.startswith(start) for l in _read(path).split("\n"))


def _mentions(log, out, words):
    text = (_read(log) + _read(out)).lower()
    return any(w in text for w in words)


def _last_line(path):
    lines = _read(path).rstrip("\n").split("\n")
    return lines[-1] if lines else ""


def account_processes(display, before=(), account=ACCOUNT):
    """"PID(NAME)" of each process of the account whose environment names DISPLAY (what acsdesk, or
    something it started, runs there), zombies and the pids `before` aside (those that were there
    before: a display's number is used again after its server ends)."""
    try:
        uid = pwd.getpwnam(account).pw_uid
    except KeyError:
        return []
    found = []
    want = ("DISPLAY=" + display).encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in before:
            continue
        try:
            if os.stat("/proc/" + entry).st_uid != uid:
                continue
            with open("/proc/%s/stat" % entry) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    continue
            with open("/proc/%s/environ" % entry, "rb") as f:
                if want not in f.read().split(b"\0"):
                    continue
            with open("/proc/%s/comm" % entry) as f:
                found.append("%s(%s)" % (entry, f.read().strip()))
        except (OSError, IndexError):
            continue
    return found
