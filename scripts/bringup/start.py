"""The main command after its options are parsed (scripts/start.sh parses them and hands over):
refuses what it must before anything is installed or built, installs and builds, prepares the state
folder, mounts drive A:, starts acsdesk on the person's display (or a private one, served by VNC),
and takes it all down however acsdesk ends or SIGINT, SIGTERM or SIGHUP ends the run. Its exit
status is acsdesk's, or 130, 143 or 129 for the signals, or 1 when the host of the drive ended
under acsdesk."""

import argparse
import base64
import os
import select
import socket
import subprocess
import sys

from . import accounts, state as state_mod
from .common import ACCOUNT, TOP, Failure, Signals, Stopped, foreground, have, info, run, say
from .programs import Desk, Drive, PrivateDisplay, Vnc, port_free, require_fuse
from .service import describe_status
from .trust import check_build_folder, check_shots_folder, check_state_folder

ME = "start"


def parse(argv):
    p = argparse.ArgumentParser(prog="bringup start", description="The main command, its options parsed.")
    p.add_argument("--person", default="")
    p.add_argument("--display", default="")
    p.add_argument("--display-given", type=int, default=0)
    p.add_argument("--xauthority", default="")
    p.add_argument("--wayland-display", default="")
    p.add_argument("--wayland-given", type=int, default=0)
    p.add_argument("--state", default="")
    p.add_argument("--admin", default="")
    p.add_argument("--password-stdin", type=int, default=0)
    p.add_argument("--vnc", type=int, default=0)
    p.add_argument("--vnc-port", type=int, default=5901)
    p.add_argument("--vnc-password-file", default="")
    p.add_argument("--tour", default="")
    p.add_argument("--build", default="")
    return p.parse_args(argv)


class MainCommand:
    """One run of the main command: what it was given and everything it started, taken down in
    order (acsdesk, the drive and its host, the private display) by close()."""

    def __init__(self, o):
        self.o = o
        self.person = None
        self.build = None
        self.built = False
        self.lock = None
        self.fresh = False
        self.state = None
        self.drive = None
        self.display = None
        self.vnc = None
        self.desk = None

    # What is running, as the signal's line names it.
    def running(self):
        what = []
        if self.desk is not None and self.desk.running():
            what.append("stopping acsdesk")
        if self.drive is not None and self.drive.running:
            what.append("unmounting drive A: and stopping the host")
        if self.display is not None and self.display.xvfb is not None:
            what.append("closing the private display")
        return ", ".join(what)

    def close(self):
        for step in (lambda: self.desk and self.desk.stop(), lambda: self.drive and self.drive.unmount(),
                     lambda: self.vnc and self.vnc.__exit__(), lambda: self.display and self.display.__exit__(),
                     lambda: self.lock and self.lock.release()):
            try:
                step()
            except Exception as e:  # every step is tried, whatever an earlier one did
                say(ME, "the teardown met %s" % e)

    def refuse_early(self):
        """Everything refused before anything is installed or built."""
        o = self.o
        if os.geteuid() != 0:
            raise Failure("needs root (it mounts drive A: and runs acsdesk as the account %s): run it as root or "
                          "with sudo" % ACCOUNT)
        self.private = bool(o.vnc or o.tour)
        if self.private:
            # The private displays are X ones: a Wayland display of the environment is not theirs.
            o.wayland_display = ""
        elif not o.display and not o.wayland_display:
            raise Failure("no display (neither DISPLAY nor WAYLAND_DISPLAY is set): give --wayland-display NAME in "
                          "a Wayland session, or run with --vnc to see acsdesk through VNC on 127.0.0.1, or --tour "
                          "DIR to play a day on a private display with screenshots in DIR")
        # The person: never root, never the account. Through sudo it is whoever ran sudo.
        sudo_user = os.environ.get("SUDO_USER", "")
        if not o.person and sudo_user and sudo_user != "root":
            o.person = sudo_user
        if not o.person:
            if self.private:
                o.person = "acsperson"
                info("start: no person given (plain root, no sudo): the local account acsperson plays the person "
                     "at the private display")
            else:
                raise Failure("run as plain root, with no sudo: give the person at the display with --person USER "
                              "(acsdesk guards the drive against that person's programs)")
        # Checked now (the account acsperson is made later when it is missing).
        if o.person != "acsperson" or not self.private or accounts._user("acsperson") is not None:
            self.person = accounts.Person(o.person)

        if o.build:
            given = o.build
            if not os.path.isdir(given):
                raise Failure("no build folder %s: give a folder the programs were built in (cmake --build DIR), or "
                              "leave --build out to build build/main" % given)
            self.build = os.path.abspath(given)
            if not os.path.isfile(os.path.join(self.build, "CMakeCache.txt")):
                raise Failure("%s is not a build folder (no CMakeCache.txt): give the folder cmake made, or leave "
                              "--build out" % self.build)
            self.built = True
        else:
            self.build = os.path.join(TOP, "build", "main")
        if o.vnc:
            port_free(o.vnc_port)

    def take_state(self):
        """The state folder, one start at a time. Earlier starts kept it in the build folder, where a
        habitual rm -rf build would take the accounts, the keys and the drive's files with it: such a
        state is still used where it is, with a word on how to move it."""
        o = self.o
        state = o.state
        if not state:
            state = "/var/lib/acs-start"
            old = os.path.join(self.build, "state")
            if not os.path.lexists(state) and os.path.isdir(os.path.join(old, "data")):
                state = old
                info("== the state of earlier starts is in %s, inside the build folder (rm -rf build would delete "
                     "it); it is used as it is. To keep it safe, move it while no start runs: mv %s /var/lib/acs-start"
                     % (state, state))
        self.lock = state_mod.StateLock(state)
        # Nothing is put into a state folder that others could swap for one of their own: checked
        # here when the build's tool is there already (a later start), and after the build anyway.
        if os.access(os.path.join(self.build, "tools", "acs-trusted", "acs-trusted"), os.X_OK):
            check_state_folder(self.build, self.lock.state)
        self.lock.__enter__()
        self.fresh = not os.path.lexists(os.path.join(self.lock.state, "data"))

    def find_display(self):
        o = self.o
        sudo_user = os.environ.get("SUDO_USER", "")
        # A Wayland session: the socket is found as the person's clients find it, in the person's
        # runtime folder; through sudo (which passes no WAYLAND_DISPLAY on) the person's compositor
        # is looked for there unless an X display was asked for.
        if not self.private and not o.wayland_display and not o.display_given and sudo_user and o.person == sudo_user:
            o.wayland_display = accounts.wayland_find(o.person) or ""
        # An X display asked for by name is taken over a WAYLAND_DISPLAY of the environment.
        if o.display_given and not o.wayland_given:
            o.wayland_display = ""
        if not self.private and o.wayland_display:
            o.wayland_display = accounts.wayland_find(o.person, o.wayland_display)
        # The person's X display, before the build.
        if not self.private and not o.wayland_display:
            if not have("xhost"):
                raise Failure("no xhost: apt-get install x11-xserver-utils")
            if not o.xauthority and sudo_user:
                try:
                    home = accounts.pwd.getpwnam(o.person).pw_dir
                except KeyError:
                    home = ""
                if home and os.path.isfile(os.path.join(home, ".Xauthority")):
                    o.xauthority = os.path.join(home, ".Xauthority")
            env = dict(os.environ, DISPLAY=o.display, XAUTHORITY=o.xauthority)
            r = run(["xhost"], env=env)
            if r.returncode != 0:
                first = r.stdout.split("\n")[0]
                raise Failure("cannot open the display %s (%s): give the person's X authority file with --xauthority "
                              "FILE, or use --vnc" % (o.display, first))

    def build_tree(self):
        b = self.build
        if not os.path.isfile(os.path.join(b, "CMakeCache.txt")):
            info("== configuring the Release tree (%s); the first build takes some minutes" % b)
            if foreground(["cmake", "-S", TOP, "-B", b, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DACS_BENCH=OFF"],
                          own_group=True, stdout=subprocess.DEVNULL, cwd=TOP) != 0:
                raise Failure("cmake could not configure %s (its reason is above)" % b)
        info("== building acsifs, acsentry, acsdesk and acsinit (%s)" % b)
        if foreground(["cmake", "--build", b, "--target", "acsifs", "acsentry", "acsdesk", "acsinit", "acsdesk-session",
                       "acs-trusted"], own_group=True, cwd=TOP) != 0:
            raise Failure("the build failed (its reason is above; run: cmake --build %s)" % b)

    def people(self):
        require_fuse()
        accounts.Account().ensure()
        if self.o.person == "acsperson" and self.private:
            accounts.person_local("acsperson")
        self.person = accounts.Person(self.o.person)

    def run(self, signals):
        o = self.o
        self.refuse_early()
        if not o.tour:
            self.take_state()
        if not self.built:
            if foreground(["bash", os.path.join(TOP, "scripts", "install-deps.sh")], own_group=True, cwd=TOP) != 0:
                raise Failure("installing the packages failed: see apt-get's reason above, mend it and start again")
        self.find_display()
        if not self.built:
            self.build_tree()
        check_build_folder(self.build)
        if self.lock is not None:
            check_state_folder(self.build, self.lock.state)

        if o.tour:
            try:
                os.makedirs(o.tour, exist_ok=True)
            except OSError:
                raise Failure("cannot make %s" % o.tour)
            tour = os.path.realpath(o.tour)
            check_shots_folder(self.build, tour)
            self.people()
            from . import e2e
            return e2e.reexec_day(self.build, tour, me=ME, person=self.person.name, challenge_wait=200)

        self.people()
        admin = o.admin
        if not os.path.lexists(os.path.join(self.lock.state, "data")) and not admin:
            if o.password_stdin or not sys.stdin.isatty():
                raise Failure("a new data folder needs its administrator: give --admin NAME")
            sys.stderr.write("Administrator of the new data folder (a name): ")
            sys.stderr.flush()
            line = sys.stdin.readline()
            if not line:
                return 1
            admin = line.rstrip("\n")
        self.state = state_mod.prepare(self.build, self.lock.state, admin, bool(o.password_stdin))
        if self.fresh:
            info("== the state of the starts (acsdesk's accounts, keys and event log, drive A:'s files) is kept in "
                 "%s; later starts reuse it (another folder: --state DIR)" % self.state.state)

        self.drive = Drive(self.build, self.state, self.person)
        self.drive.__enter__()
        info("== drive A: is mounted at %s (backing folder %s, socket %s)"
             % (self.state.mount, self.state.backing, self.state.socket))

        display, xauthority = o.display, o.xauthority
        if self.private:
            self.display = PrivateDisplay(self.person)
            self.display.__enter__()
            display, xauthority = self.display.display, self.display.xauthority
            if o.vnc:
                self.serve_vnc()

        if o.wayland_display:
            self.desk = Desk(self.build, self.state, wayland=o.wayland_display)
            shown = "the Wayland display %s" % o.wayland_display
        else:
            self.desk = Desk(self.build, self.state, display, xauthority)
            shown = display
        self.desk.start()
        info("== acsdesk runs on %s as the account %s; drive A: is guarded for %s. End it with Файл → Выйти (an "
             "administrator's password) or Ctrl-C here." % (shown, ACCOUNT, self.person.name))
        status = self.wait_desk()
        if self.desk.reason:
            say(ME, self.desk.reason)
        signals.hold()
        info("== acsdesk ended (status %d): unmounting drive A: and stopping the host" % status)
        self.close()
        if signals.stopped is not None:
            raise signals.stopped
        info("== done")
        return status

    def wait_desk(self):
        """Waits until acsdesk ends; its status. A host that ends first takes drive A: with it for
        good (nothing here starts it again): that is said and ends the run, rather than leaving
        acsdesk guarding a drive that is gone until someone ends it."""
        host = self.drive.host
        while True:
            status = self.desk.wait(0)
            if status is not None:
                return status
            if not self.drive.running:
                code = host.wait()
                raise Failure("acsifs, the host of drive A:, ended while acsdesk ran (%s): drive A: is gone, acsdesk "
                              "is stopped; the host's log: %s" % (describe_status(code),
                                                                  os.path.join(self.state.logs, "acsifs.log")))
            fds = [f for f in (self.desk.proc.ended_fd(), host.ended_fd()) if f is not None]
            select.select(fds, [], [])

    def serve_vnc(self):
        o = self.o
        pwfile = os.path.join(self.display.dir, "vnc.pass")
        fd = os.open(pwfile, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        if o.vnc_password_file:
            try:
                with open(o.vnc_password_file, "rb") as f:
                    line = f.readline()
            except OSError:
                line = b""
            if not line:
                os.close(fd)
                raise Failure("cannot read a password from %s" % o.vnc_password_file)
            os.write(fd, line if line.endswith(b"\n") else line + b"\n")
            shown = "(the first line of %s)" % o.vnc_password_file
        else:
            # VNC passwords count 8 characters: 8 letters and digits out of 48 random bytes.
            text = base64.b64encode(os.urandom(48)).decode()
            shown = "".join(c for c in text if c.isalnum())[:8]
            os.write(fd, (shown + "\n").encode())
        os.close(fd)
        self.vnc = Vnc(self.display, o.vnc_port, pwfile)
        self.vnc.__enter__()
        # The host's name is worked out before anything is printed (it may wait on the resolver),
        # so that the three lines come out in one write.
        r = run(["hostname", "-f"], stderr=subprocess.DEVNULL)
        host = r.stdout.strip() if r.returncode == 0 and r.stdout.strip() else socket.gethostname()
        user = accounts.pwd.getpwuid(os.geteuid()).pw_name
        sys.stdout.write("== acsdesk is served over VNC on 127.0.0.1:%d only, password: %s\n"
                         "   from another machine: ssh -N -L %d:127.0.0.1:%d %s@%s\n"
                         "   then point a VNC viewer at localhost:%d\n"
                         % (o.vnc_port, shown, o.vnc_port, o.vnc_port, user, host, o.vnc_port))
        sys.stdout.flush()


def main(argv):
    o = parse(argv)
    os.umask(0o022)
    run_ = MainCommand(o)
    with Signals() as signals:
        try:
            try:
                return run_.run(signals)
            except Failure as e:
                signals.hold()
                say(ME, str(e))
                return signals.stopped.status if signals.stopped is not None else e.status
            except Stopped as s:
                signals.hold()
                what = run_.running()
                sys.stderr.write("== %s: %s\n" % (s.name, what or "stopped"))
                sys.stderr.flush()
                return s.status
        finally:
            signals.hold()
            run_.close()
