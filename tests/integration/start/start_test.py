#!/usr/bin/python3
"""Tests of the main command, scripts/start.sh, on a private X server with no person typing:

  start_test.py BUILD CASE

  run        a start brings up drive A: with acsdesk on the display as the account acsdesk: the
             drive is mounted and locked for the person, who can neither read the data folder
             nor connect to the device socket; SIGTERM takes it all down. A second start keeps
             the state and ends by itself when acsdesk crashes; a third ends when the main
             window is closed, a fourth (as through sudo) on SIGINT. After each: no mount, no
             process, the display closed to the account again.
  vnc        --vnc serves acsdesk's private display on the loopback only, behind VNC's password,
             prints the ssh tunnel to it, and is gone after SIGTERM; a port taken is refused.
  a11y       with ACS_DESK_A11Y=1 root's AT-SPI clients find acsdesk, and its buses end with it.
  launcher   what the launcher refuses before it runs anything: no display or a name that is
             none, no account, a data folder that is not the account's alone, a program someone
             else could replace, a display it cannot open, a caller that is not root.
  refusals   what the command refuses before it starts anything, each with its one-line reason
             and the way to mend it: no display, no person, a person who may not be one, a
             display it cannot open, a new data folder without its administrator, a mount point
             in use and a dead mount.
  terminal   Ctrl-C on the command's own terminal, at the administrator's question and while
             acsdesk runs.
  lock       one start at a time on a state folder.
  killed     a launcher killed outright leaves no grant and no copy of the display's cookie.
  state      the default state folder /var/lib/acs-start, and an earlier start's state in the
             build folder.

BUILD is a build folder with acsifs, acsentry, acsdesk and acsinit. Needs root, /dev/fuse and
Xvfb; exits 77 (skipped) without them. The launcher run directly is $ACSDESK_SESSION.
"""
import glob
import hashlib
import os
import pwd
import random
import re
import shutil
import signal
import socket
import subprocess
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import checks  # noqa: E402
from checks import ACCOUNT, PERSON, as_person, read, run, tail, mounted  # noqa: E402

TITLE = "Защита информации"


class StartTest:
    def __init__(self, build, procs):
        self.build = build
        self.procs = procs
        self.c = checks.Checks()
        self.work = checks.mktemp("acs-start-test.")
        procs.callback(shutil.rmtree, self.work, True)
        self.state = os.path.join(self.work, "state")
        self.bringup = checks.Bringup("start_test")
        self.bringup.person()
        self.display = checks.PrivateDisplay(procs, "1024x768")
        # A mount left by a start that could not take it down is not left to the machine.
        procs.callback(self.lazy_unmount)
        # The account's processes before the test, which may name the same display number.
        self.account_before = set(checks.pgrep("-u", ACCOUNT))
        self.start = None
        self.w = lambda name: os.path.join(self.work, name)

    def lazy_unmount(self):
        a = os.path.join(self.state, "A")
        if mounted(a):
            run(["umount", "-l", a])

    # --- what the checks look at ---

    def fail(self, what):
        self.c.fail(what)

    def refused(self, what, command):
        """The command fails with "Permission denied"."""
        status, out = run(command)
        if status == 0:
            self.fail(what + ": it went through")
        elif "Permission denied" not in out:
            self.fail("%s: refused otherwise than with EACCES: %s" % (what, out))

    def window_shown(self):
        """Whether acsdesk's main window is on the display; otherwise says what is there."""
        status, tree = self.display.run(["xwininfo", "-root", "-tree"], utf8=True)
        if status != 0:
            return False, "xwininfo failed (status %d): %s" % (status, tree)
        if '"%s"' % TITLE in tree:
            return True
        names = sorted(set(re.findall(r'^ *0x[0-9a-f]* ("[^"]*")', tree, re.M)))
        return False, 'no window "%s"; the named windows: %s' % (TITLE, " ".join(names))

    def drive_locked(self):
        return run(as_person("cat", os.path.join(self.state, "A", "PUBLIC", "README.TXT")))[0] != 0

    def open_to_account(self):
        return self.display.open_to_account()

    def our_acsdesk(self, state=None):
        return checks.desk_of(os.path.join(state or self.state, "data"))

    def leftovers(self, state=None):
        """What still runs of this test's bring-up (zombies left to a PID 1 that does not reap
        aside). Only processes of this test's mount namespace count: another run of the case
        state, in a namespace of its own, uses the same paths."""
        s = state or self.state
        ns = checks.readlink("/proc/self/ns/mnt")
        left = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            pid = int(entry)
            if checks.readlink("/proc/%d/ns/mnt" % pid) != ns or not checks.alive(pid):
                continue
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    args = f.read().rstrip(b"\0").replace(b"\0", b" ").decode(errors="replace")
            except OSError:
                continue
            if s in args:
                left.append("%d %s" % (pid, args))
        for pid in checks.pgrep("-u", ACCOUNT, "-x", "acsdesk"):
            if checks.readlink("/proc/%d/ns/mnt" % pid) == ns and checks.readlink("/proc/%d/cwd" % pid) == s + "/data":
                left.append("acsdesk %d" % pid)
        return "\n".join(left)

    def account_on_display(self):
        """Processes of the account on this test's display (acsdesk, and what it started, such
        as a session bus of its own that would outlive it)."""
        return checks.account_processes(self.display.display, self.account_before)

    def all_down(self, what, state=None):
        s = state or self.state
        if mounted(os.path.join(s, "A")):
            self.fail(what + ": drive A: is still mounted")
        left = self.leftovers(s)
        if left:
            self.fail("%s: processes remain: %s" % (what, left))
        if self.open_to_account():
            self.fail("%s: the display is still open to acsdesk (%s)" % (what, checks.launcher_records(self.display.display)))
        # What ends with acsdesk is given its time to go.
        if not self.c.wait_for(lambda: not self.account_on_display()):
            self.fail("%s: processes of the account remain on the display: %s" % (what, self.account_on_display()))

    def screenshot(self, name):
        """A screenshot into the build folder, where it can be looked at after the run."""
        shots = os.path.join(self.build, "tests", "integration", "start", "shots")
        os.makedirs(shots, exist_ok=True)
        if shutil.which("import"):
            if self.display.run(["import", "-window", "root", os.path.join(shots, name + ".png")])[0] != 0:
                self.fail("no screenshot " + name)

    # --- the main command ---

    def command(self, *args, person=True, display=True, build=None):
        cmd = ["bash", checks.START, "--build", build or self.build, "--state", self.state]
        if person:
            cmd += ["--person", PERSON]
        if display:
            cmd += ["--display", self.display.display, "--xauthority", self.display.xauthority]
        return cmd + list(args)

    def start_bg(self, *args, env=None, command=None, stdin=None, out="out", err="err"):
        """Starts the main command in the background on the test's display (in a process group
        of its own, as a terminal starts a command), its standard input from STDIN (the file
        work/in by default)."""
        p = self.procs.start(command or self.command(*args), stdin=stdin or self.w("in"),
                             stdout=self.w(out), stderr=self.w(err), env=env)
        self.start = p
        return p

    def write(self, name, text):
        with open(self.w(name), "w") as f:
            f.write(text)

    def expect_end(self, want, what, p=None):
        """Waits (two minutes at most) for the main command and checks its exit status."""
        p = p or self.start
        if p.wait(checks.WAIT) is None:
            self.fail("%s: the main command did not end; stopping it (what runs: %s)" % (
                what, ";".join(self.leftovers().split("\n"))))
            self.screenshot("did-not-end")
            p.send(signal.SIGTERM)
        got = p.wait()
        if got != want:
            self.fail("%s: exit status %d, not %d (stderr: %s; acsdesk: %s)" % (
                what, got, want, tail(self.w("err"), 3), tail(os.path.join(self.state, "log", "acsdesk.log"), 3)))

    def expect_refusal(self, what, words, command):
        """Runs the main command to its end and checks it failed with one line naming every
        word given."""
        # A start that is not refused would run until acsdesk ends: a minute is more than enough.
        with open(self.w("out"), "wb") as o, open(self.w("err"), "wb") as e:
            status = subprocess.run(["timeout", "-s", "TERM", "60"] + command, stdin=subprocess.DEVNULL,
                                    stdout=o, stderr=e).returncode
        if status == 0:
            self.fail(what + ": it succeeded")
            return
        err = read(self.w("err"))
        lines = len([l for l in err.split("\n") if l])
        if lines != 1:
            self.fail("%s: %d lines of reason, not one: %s" % (what, lines, err))
        for w in words:
            if w not in err:
                self.fail("%s: the reason does not say '%s': %s" % (what, w, err))

    def prepare(self, state=None):
        if not self.bringup.state_prepare(self.build, state or self.state):
            self.fail("the state could not be prepared")

    def close_main_window(self):
        """Closes acsdesk's main window as a person would, with Alt+F4 through the window
        manager. On a loaded machine the key can reach the window manager before the window has
        the focus: then acsdesk still runs after a while, and the key is given again. (Whether it
        runs is asked of the process table: a walk of the window tree fails now and then while
        windows come and go.)"""
        gone = lambda: self.our_acsdesk() is None
        for _ in range(10):
            if gone():
                return True
            status, out = checks.output(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % TITLE],
                                        env=dict(self.display.env, LC_ALL="C.UTF-8"))
            wid = out.split("\n")[0].strip() if status == 0 else ""
            if wid:
                if self.display.run(["xdotool", "windowactivate", "--sync", wid])[0] == 0:
                    self.display.run(["xdotool", "key", "--clearmodifiers", "alt+F4"])
            if self.c.wait_for(gone, bound=10):
                return True
        return False

    def shown(self, what):
        if not self.c.wait_for(self.window_shown):
            self.fail("%s (stderr: %s; %s)" % (what, read(self.w("err")), self.c.waited))

    def locked(self, what):
        if not self.c.wait_for(self.drive_locked):
            self.fail("%s (%s)" % (what, self.c.waited))

    def sums(self, *folders, state=None):
        """The checksums of every file below FOLDERS of the state."""
        s = state or self.state
        out = []
        for top in folders:
            for root, dirs, files in os.walk(os.path.join(s, top)):
                dirs.sort()
                for f in files:
                    p = os.path.join(root, f)
                    with open(p, "rb") as fh:
                        out.append("%s  %s" % (hashlib.sha256(fh.read()).hexdigest(), os.path.relpath(p, s)))
        return sorted(out)

    # --- the cases ---

    def case_run(self):
        c = self.c
        # --- first start: a new state ---
        self.write("in", "secret12\n")
        self.start_bg("--admin", "admin", "--password-stdin")
        self.shown("acsdesk's main window did not show")
        self.locked("drive A: was not locked for the person")
        c.check("drive A: is mounted", lambda: mounted(os.path.join(self.state, "A")))
        c.check("acsdesk runs as the account acsdesk", lambda: self.our_acsdesk() is not None)
        c.check("the display is open to acsdesk while it runs", self.open_to_account)
        s = self.state
        self.refused("the person reads a file of drive A:", as_person("cat", s + "/A/PUBLIC/README.TXT"))
        self.refused("the person lists a folder of drive A:", as_person("ls", s + "/A/USERS"))
        self.refused("the person lists the data folder", as_person("ls", s + "/data"))
        self.refused("the person reads users.lst", as_person("cat", s + "/data/users/users.lst"))
        self.refused("the person reads keys.lst", as_person("cat", s + "/data/keys/keys.lst"))
        self.refused("the person connects to the device socket",
                     as_person("/usr/bin/python3", "-c", checks.CONNECT, s + "/run/acsifs.sock"))
        c.check("the account acsdesk connects to the device socket",
                ["setpriv", "--reuid=acsdesk", "--regid=acsdesk", "--init-groups", "/usr/bin/python3", "-c",
                 checks.CONNECT, s + "/run/acsifs.sock"])
        c.check("the data folder is the account's, 0700", lambda: owner_mode(s + "/data") == "acsdesk 700")
        c.check("the backing folder is root's, 0700", lambda: owner_mode(s + "/backing") == "root 700")
        for f in checks.SAMPLE_FOLDERS:
            c.check("the sample folder %s is on the drive" % f, lambda: os.path.isdir(os.path.join(s, "backing", f)))
        self.screenshot("start-first")
        self.start.send(signal.SIGTERM)
        self.expect_end(143, "SIGTERM")
        self.all_down("after SIGTERM")

        # --- second start: the same state, no administrator asked; ended by a crash of acsdesk ---
        with open(s + "/backing/PUBLIC/KEEP.TXT", "w") as f:
            f.write("kept\n")
        before = self.sums("data", "backing")
        self.write("in", "")
        self.start_bg()
        self.shown("second start: acsdesk's main window did not show")
        self.locked("second start: drive A: was not locked for the person")
        if "acsinit" in read(self.w("out")) + read(self.w("err")):
            self.fail("second start: acsinit ran again")
        self.screenshot("start-second")
        pid = self.our_acsdesk()
        if pid is None:
            self.fail("second start: no acsdesk")
        else:
            os.kill(pid, signal.SIGKILL)
        self.expect_end(137, "a crash of acsdesk")
        self.all_down("after a crash of acsdesk")
        after = self.sums("data", "backing")
        if before != after:
            self.fail("the second start changed the state: %s" % listdiff(before, after))

        # --- third start, ended by closing acsdesk's main window through the window manager ---
        self.start_bg()
        if not c.wait_for(self.window_shown):
            self.fail("third start: acsdesk's main window did not show (%s)" % c.waited)
        if not self.close_main_window():
            self.fail("the main window could not be closed with Alt+F4")
        self.expect_end(0, "the main window's close")
        self.all_down("after the main window's close")

        # --- fourth start, as through sudo (the person is who ran it), ended with SIGINT ---
        self.start_bg(command=self.command(person=False), env=dict(os.environ, SUDO_USER=PERSON),
                      stdin=subprocess.DEVNULL)
        self.shown("fourth start: acsdesk's main window did not show")
        c.check("through sudo, drive A: is shown as the person's",
                lambda: owner_mode(s + "/A").split()[0] == PERSON)
        # The line comes after acsdesk was started, maybe after its window showed.
        if not c.wait_for(lambda: "guarded for acsperson" in read(self.w("out"))):
            self.fail("through sudo, the person is not who ran sudo (%s)" % c.waited)
        # To the whole process group, as a terminal's Ctrl-C.
        self.start.send(signal.SIGINT, group=True)
        self.expect_end(130, "SIGINT")
        self.all_down("after SIGINT")

        # --- fifth start, whose host is killed under it: the drive is gone for good, so the run
        # says so and ends rather than leaving acsdesk guarding nothing ---
        self.start_bg()
        self.shown("fifth start: acsdesk's main window did not show")
        hosts = [p for p in checks.pgrep("-f", "acsifs/program/acsifs") if s + "/A" in read("/proc/%d/cmdline" % p)]
        if len(hosts) != 1:
            self.fail("fifth start: not one host of %s/A: %s" % (s, hosts))
        else:
            os.kill(hosts[0], signal.SIGKILL)
        self.expect_end(1, "the host's death")
        err = read(self.w("err"))
        if "acsifs, the host of drive A:, ended while acsdesk ran (signal SIGKILL)" not in err:
            self.fail("the host's death is not said: " + err)
        self.all_down("after the host's death")

    def case_refusals(self):
        w, s, b = self.w, self.state, self.build
        d = ["--display", self.display.display]
        x = ["--xauthority", self.display.xauthority]
        start = ["bash", checks.START]
        base = start + ["--build", b, "--state", s]
        self.expect_refusal("no display", ["no display", "--vnc", "--tour"], base)
        self.expect_refusal("plain root with no person", ["--person"], base + d)
        self.expect_refusal("root as the person", ["must not be root"], base + d + x + ["--person", "root"])
        self.expect_refusal("the account as the person", ["must not be acsdesk"], base + d + x + ["--person", "acsdesk"])
        self.expect_refusal("an unknown person", ["no account", "--person"],
                            base + d + x + ["--person", "no-such-person-here"])
        self.expect_refusal("a display without its cookie", ["cannot open the display", "--xauthority"],
                            base + d + ["--person", PERSON])
        self.expect_refusal("--vnc with --tour", ["--vnc", "--tour"], base + ["--vnc", "--tour", w("tour")])
        # The tour's screenshots are written by root: a folder the person could fill with links
        # (to files of root's, written over) is refused before the day starts.
        os.makedirs(w("tour-open"))
        os.chmod(w("tour-open"), 0o777)
        self.expect_refusal("a tour folder anybody may write", ["the folder %s may be changed" % w("tour-open"), "--tour"],
                            base + ["--tour", w("tour-open")])
        if os.listdir(w("tour-open")):
            self.fail("a refused tour wrote into its folder: " + " ".join(os.listdir(w("tour-open"))))
        self.expect_refusal("a new data folder without its administrator", ["--admin"],
                            base + d + x + ["--person", PERSON, "--password-stdin"])
        os.makedirs(w("open-state"))
        os.chmod(w("open-state"), 0o777)
        self.expect_refusal("a state folder anybody may write", ["writable by root only", "chmod 755"],
                            start + ["--build", b, "--state", w("open-state")] + d + x +
                            ["--person", PERSON, "--admin", "admin", "--password-stdin"])
        if os.path.exists(w("open-state/data")):
            self.fail("a start in a state folder anybody may write made a data folder")
        # A state folder of root's, 0755, in a folder the person could change: the person could
        # swap it for one of their own (a backing folder of theirs, a lock that links elsewhere).
        for name, mode, uid in (("anybody may write", 0o777, 0), ("the person owns", 0o755, pwd.getpwnam(PERSON).pw_uid)):
            above = w("above-%o-%d" % (mode, uid))
            os.makedirs(above + "/state")
            os.chmod(above + "/state", 0o755)
            os.chmod(above, mode)
            os.chown(above, uid, -1)
            self.expect_refusal("a state folder in a folder %s" % name,
                                ["the folder %s may be changed" % above, "--state"],
                                start + ["--build", b, "--state", above + "/state"] + d + x +
                                ["--person", PERSON, "--admin", "admin", "--password-stdin"])
            if os.listdir(above + "/state"):
                self.fail("a start in a state folder in a folder %s put %s in it"
                          % (name, " ".join(os.listdir(above + "/state"))))
        os.makedirs(w("open"))
        os.chmod(w("open"), 0o777)
        os.symlink(b, w("open/build"))
        self.expect_refusal("a build folder in a folder anybody may write", [w("open") + " may be changed", "/opt/acs"],
                            start + ["--build", w("open/build"), "--state", s] + d + x + ["--person", PERSON])
        self.expect_refusal("a build folder that is not there", ["no build folder " + w("no-such-build")],
                            start + ["--build", w("no-such-build"), "--state", s] + d + x + ["--person", PERSON])
        # Without --build the command would install and build first: a bad person is refused before.
        self.expect_refusal("an unknown person, before the build", ["no account no-such-person-here"],
                            start + ["--state", s] + d + x + ["--person", "no-such-person-here"])
        if "== " in read(w("out")):
            self.fail("an unknown person was refused only after: " + read(w("out")))
        self.expect_refusal("a VNC port that is none", ["not a port"], base + ["--vnc", "--vnc-port", "70000"])
        if os.path.exists(s + "/data"):
            self.fail("a refused start left a data folder")

        # A mount point in use, then a dead mount: a bare host of the test's own on the state's A.
        self.prepare()
        os.makedirs(w("other"))
        os.chmod(w("other"), 0o700)
        host = checks.host(self.procs, [os.path.join(b, "acsifs", "program", "acsifs"), "--foreground", "--no-socket",
                                        w("other"), s + "/A"], w("fixture-host.log"))
        if not mounted(s + "/A"):
            self.fail("the fixture host said READY=1 but did not mount")
        self.expect_refusal("a mount point in use", ["in use", "fusermount3 -u"], base + d + x + ["--person", PERSON])
        host.signal(signal.SIGKILL)
        host.wait()
        self.expect_refusal("a dead mount", ["dead mount", "umount -l %s/A" % s], base + d + x + ["--person", PERSON])
        run(["umount", "-l", s + "/A"])
        if self.leftovers():
            self.fail("a refused start left processes: " + self.leftovers())

    def case_vnc(self):
        c, s = self.c, self.state
        # A free port, and a listener of the test's own on another one. The free one is let go
        # before the command binds it: it is picked below the kernel's range of ports for
        # outgoing connections and for bind(0) (the listener's among them), where no other
        # socket is given it in the meantime.
        low = int(read("/proc/sys/net/ipv4/ip_local_port_range").split()[0])
        port = None
        for p in random.sample(range(10000, min(low, 32768)), 200):
            with socket.socket() as probe:
                try:
                    probe.bind(("127.0.0.1", p))
                except OSError:
                    continue
                port = p
                break
        if port is None:
            self.fail("no free port below the ephemeral range")
            return
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        taken = listener.getsockname()[1]
        self.expect_refusal("a VNC port taken", ["port %d" % taken, "is taken", "--vnc-port"],
                            ["bash", checks.START, "--build", self.build, "--state", s, "--vnc", "--vnc-port", str(taken)])
        listener.close()
        if self.leftovers():
            self.fail("a refused VNC start left processes: " + self.leftovers())

        self.prepare()
        self.write("vnc.pass", "vncpass1\n")
        self.start_bg(command=["bash", checks.START, "--build", self.build, "--state", s, "--vnc", "--vnc-port",
                               str(port), "--vnc-password-file", self.w("vnc.pass")], stdin=subprocess.DEVNULL)
        if not c.wait_for(lambda: "127.0.0.1:%d only" % port in read(self.w("out"))):
            self.fail("the VNC server did not say it listens (stderr: %s; %s)" % (read(self.w("err")), c.waited))
        if not c.wait_for(lambda: "ssh -N -L %d:127.0.0.1:%d" % (port, port) in read(self.w("out"))):
            self.fail("the ssh tunnel line is not printed (%s)" % c.waited)
        c.check("the password file is left as it was", lambda: read(self.w("vnc.pass")) == "vncpass1\n")
        # The server speaks RFB on 127.0.0.1 and offers VNC authentication (2) alone.
        security = rfb_security(port)
        if security != "[2]":
            self.fail("the VNC server offers the security types %s, not [2]" % security)
        _, out = run(["ss", "-Hltn", "sport = :%d" % port])
        listeners = sorted(line.split()[3] for line in out.split("\n") if len(line.split()) > 3)
        if any(l.startswith(("0.0.0.0:", "*:", "[::]:")) for l in listeners):
            self.fail("the VNC server listens beyond the loopback: " + " ".join(listeners))
        self.locked("the VNC start did not lock drive A: for the person")
        self.start.send(signal.SIGTERM)
        self.expect_end(143, "SIGTERM to a VNC start")
        self.all_down("after a VNC start")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=10).close()
            self.fail("the VNC server still listens after the end")
        except OSError:
            pass

    def case_a11y(self):
        c = self.c
        # With ACS_DESK_A11Y=1 acsdesk is on an accessibility bus that root's AT-SPI clients find
        # through the display; the buses end with it.
        if run(["/usr/bin/python3", "-c", "import pyatspi"])[0] != 0:
            checks.skip("needs python3-pyatspi")
        self.prepare()
        self.write("in", "")
        self.start_bg(env=dict(os.environ, ACS_DESK_A11Y="1"))
        self.shown("acsdesk's main window did not show")
        on_bus = ["timeout", "20", "/usr/bin/python3", "-c",
                  "import pyatspi, sys\nsys.exit(0 if any(a is not None and a.name == 'acsdesk' "
                  "for a in pyatspi.Registry.getDesktop(0)) else 1)"]
        if not c.wait_for(lambda: self.display.run(on_bus)[0] == 0):
            self.fail("acsdesk is not on the accessibility bus (%s)" % c.waited)
        _, prop = checks.output(["xprop", "-root", "AT_SPI_BUS"], env=self.display.env)
        m = re.search(r'unix:path=([^,"]*)', prop)
        runtime = m.group(1).split("/at-spi/")[0] if m else ""
        if not runtime:
            self.fail("no accessibility bus named on the display")
        self.start.send(signal.SIGTERM)
        self.expect_end(143, "SIGTERM with the accessibility bus")
        self.all_down("after a start with the accessibility bus")
        if runtime:
            _, ps = run(["ps", "-u", ACCOUNT, "-o", "pid=,stat=,args="])
            left = [l for l in ps.split("\n") if len(l.split()) > 1 and not l.split()[1].startswith("Z") and runtime in l]
            if left:
                self.fail("the account's buses remain: " + "\n".join(left))
            c.check("the launcher's private folder is gone", lambda: not os.path.exists(runtime))

    def case_launcher(self):
        c, w, s = self.c, self.w, self.state
        # What the launcher refuses before it runs anything, each with its reason.
        session = checks.session_command()
        self.prepare()
        desk = os.path.join(self.build, "acsdesk", "acsdesk")
        os.makedirs(w("bad/data"))
        os.makedirs(w("open"))
        os.chown(w("bad/data"), checks.uid_of(ACCOUNT), -1)
        os.chmod(w("bad/data"), 0o755)
        os.chmod(w("open"), 0o777)
        shutil.copy(desk, w("open/acsdesk"))
        shutil.copy(desk, w("mine"))
        os.chown(w("mine"), checks.uid_of(PERSON), -1)
        os.makedirs(w("rootdata"))
        os.chmod(w("rootdata"), 0o700)
        # A data folder as it should be, in a folder of root's that the account cannot pass.
        os.makedirs(w("closed/data"))
        os.chown(w("closed/data"), checks.uid_of(ACCOUNT), -1)
        os.chmod(w("closed/data"), 0o700)
        os.chmod(w("closed"), 0o700)
        D = ["--display", self.display.display, "--xauthority", self.display.xauthority]
        data = s + "/data"
        for what, words, args in [
            ("no display", ["no display", "--display"], [data, desk]),
            ("a display name with a command in it", ["not a display name"], ["--display", ":0;touch " + w("x"), data, desk]),
            ("an account that does not exist", ["no account"], D + ["--account", "no-such-account", data, desk]),
            ("no data folder", ["no data folder", "acsinit"], D + [w("none"), desk]),
            ("a data folder others may read", ["0700", "chown"], D + [w("bad/data"), desk]),
            ("a data folder of root's", ["0700", "chown"], D + [w("rootdata"), desk]),
            ("a data folder the account cannot reach", ["cannot reach its data folder " + w("closed/data")],
             D + [w("closed/data"), desk]),
            ("no program", ["no program"], D + [data, w("none/acsdesk")]),
            ("a program the person owns", ["belong to root"], D + [data, w("mine")]),
            ("a program in a folder anybody may write", ["writable by root only"], D + [data, w("open/acsdesk")]),
            ("a display it cannot open", ["cannot open the display", "--xauthority"],
             ["--display", self.display.display, data, desk]),
        ]:
            status, out = run(["timeout", "60"] + session + args)
            if status == 0:
                self.fail("launcher, %s: it ran" % what)
                continue
            for word in words:
                if word not in out:
                    self.fail("launcher, %s: the reason does not say '%s': %s" % (what, word, out))
        c.check("the launcher refuses to run as another user than root",
                lambda: (lambda r: (r[1].rstrip("\n") == "acsdesk-session: must run as root (it runs acsdesk as the "
                                    "account 'acsdesk')", r[1]))(run(as_person(*session, *D, data, desk))))
        if self.open_to_account():
            self.fail("a refused launch left the display open to acsdesk")
        if os.path.lexists(w("x")):
            self.fail("the display name ran a command")

        # A program that cannot show itself: what Qt prints then is read back as its reason. A
        # stand-in prints Qt's own lines and ends as Qt does (abort).
        os.makedirs(w("fake/acsdesk"))
        fake = w("fake/acsdesk/acsdesk")
        for what, printed, words in [
            ("no platform plugin", "This application failed to start because no Qt platform plugin could be initialized.",
             ["platform plugin", "apt-get"]),
            ("a display that refused it", "qt.qpa.xcb: could not connect to display :99", ["connect", "xhost"]),
        ]:
            with open(fake, "w") as f:
                f.write('#!/bin/sh\necho "%s" >&2\nkill -ABRT $$\n' % printed)
            os.chmod(fake, 0o755)
            status, out = self.bringup.desk_reason(self.build, w("fake"), s, self.display.display, self.display.xauthority)
            if status != 134:
                self.fail("%s: status %d, not 134" % (what, status))
            for word in words:
                if word not in out:
                    self.fail("%s: the reason does not say '%s': %s" % (what, word, out))
        if self.open_to_account():
            self.fail("the stand-in left the display open to acsdesk")

    def case_terminal(self):
        # Ctrl-C on the terminal the command runs on (SIGINT to its whole process group): at the
        # question for a new data folder's administrator, and while acsdesk runs. Each ends with
        # status 130 and leaves nothing behind.
        term = os.path.join(checks.HERE, "on_terminal.py")
        for wait_for, what in [("Administrator of the new data folder", "Ctrl-C at the administrator's question"),
                               ("acsdesk runs on", "Ctrl-C while acsdesk runs")]:
            if what == "Ctrl-C while acsdesk runs":
                self.prepare()
            got = self.procs.start(["/usr/bin/python3", term, self.w("term.out"), wait_for, "--"] + self.command(),
                                   stdout=sys.stdout, stderr=sys.stderr).wait()
            if got != 130:
                self.fail("%s: status %d, not 130 (%s)" % (
                    what, got, tail(self.w("term.out"), 3).replace("\r", " ").replace("\n", " ")))
            if what == "Ctrl-C at the administrator's question" and os.path.exists(self.state + "/data"):
                self.fail("Ctrl-C at the administrator's question left a data folder")
            self.all_down("after " + what)

    def case_lock(self):
        c, s = self.c, self.state
        # One start at a time on a state folder: a second one is refused, naming the first, and
        # touches nothing of it; of two started at the same moment, one runs and the other is
        # refused.
        self.prepare()
        self.write("in", "")
        first = self.start_bg()
        self.shown("acsdesk's main window did not show")
        self.locked("drive A: was not locked for the person")
        self.expect_refusal("a second start on the same state folder",
                            ["another start runs on the state folder " + s, "pid %d" % first.pid, "--state DIR"],
                            self.command())
        c.check("the first start still runs", first.running)
        c.check("the first start's drive is still mounted", lambda: mounted(s + "/A"))
        c.check("the first start's drive still answers", ["stat", s + "/A/."])
        c.check("the first start's acsdesk still runs", lambda: self.our_acsdesk() is not None)
        c.check("the first start's drive is still locked for the person", self.drive_locked)
        c.check("the display is still open to the first start's acsdesk", self.open_to_account)
        first.send(signal.SIGTERM)
        self.expect_end(143, "SIGTERM to the first start")
        self.all_down("after a second start on one state folder")

        # Two at the same moment.
        two = {n: self.start_bg(stdin=subprocess.DEVNULL, out="out%d" % n, err="err%d" % n) for n in (1, 2)}
        if not c.wait_for(lambda: not two[1].running() or not two[2].running()):
            self.fail("neither of two starts at once was refused (%s)" % c.waited)
        lost, won = (1, 2) if not two[1].running() else (2, 1)
        got = two[lost].wait()
        if got != 1 or "another start runs on the state folder" not in read(self.w("err%d" % lost)):
            self.fail("of two starts at once, the one that ended did so with status %d: %s" % (
                got, read(self.w("err%d" % lost))))
        if not c.wait_for(self.window_shown):
            self.fail("of two starts at once, the other did not show acsdesk (%s; %s)" % (
                c.waited, read(self.w("err%d" % won))))
        c.check("of two starts at once, the other still runs", two[won].running)
        c.check("of two starts at once, the other's drive is mounted", lambda: mounted(s + "/A"))
        two[won].send(signal.SIGTERM)
        self.expect_end(143, "SIGTERM to the start that ran", two[won])
        self.all_down("after two starts at once")

    def desk_start(self, mount):
        """Starts acsdesk through the launcher as the bring-up starts it, in the background."""
        s = self.state
        return self.procs.start(checks.session_command() + [
            "--display", self.display.display, "--socket", mount.socket, "--log", s + "/log/acsdesk.log",
            "--xauthority", self.display.xauthority, s + "/data", os.path.join(self.build, "acsdesk", "acsdesk")])

    def case_killed(self):
        c = self.c
        # A launcher killed outright leaves neither the display open to the account nor the copy
        # of the display's cookie it made: its guard cleans up, and when the guard was killed
        # with it, the next launcher on the display does.
        self.prepare()
        mount = checks.Mount(self.procs, self.build, self.state)

        def runtime_of(pid):
            """The launcher's private folder, from the launchers' records."""
            for r in glob.glob("/run/acsdesk-session/*.launcher.%d" % pid):
                fields = (read(r).split("\n")[0]).split()
                if len(fields) > 2 and fields[0] == str(pid):
                    return fields[2]
            return None

        def guard_of(pid):
            """The guard, the launcher's child of that name."""
            for child in checks.pgrep("-P", str(pid)):
                if read("/proc/%d/comm" % child).strip() == "acsdesk-guard":
                    return child
            return None

        running = lambda: self.our_acsdesk() is not None
        stopped = lambda: self.our_acsdesk() is None
        closed = lambda: not self.open_to_account()
        desk = self.desk_start(mount)
        if not c.wait_for(running):
            self.fail("acsdesk did not start (%s)" % c.waited)
        runtime = runtime_of(desk.pid)
        if runtime is None:
            self.fail("the launcher left no record of itself")
        c.check("the launcher copied the display's cookie for the account",
                lambda: runtime is not None and os.path.isfile(runtime + "/Xauthority"))
        c.check("the display is open to acsdesk", self.open_to_account)
        desk.send(signal.SIGKILL)
        desk.wait()
        if not c.wait_for(closed):
            self.fail("a killed launcher left the display open to acsdesk")
        if runtime and not c.wait_for(lambda: not os.path.exists(runtime)):
            self.fail("a killed launcher left its private folder with the cookie: " + runtime)
        if not c.wait_for(stopped):
            self.fail("a killed launcher left acsdesk running")
        if not c.wait_for(lambda: not self.account_on_display()):
            self.fail("a killed launcher left processes of the account: " + self.account_on_display())

        # Killed with its guard.
        desk = self.desk_start(mount)
        if not c.wait_for(running):
            self.fail("the second acsdesk did not start (%s)" % c.waited)
        runtime = runtime_of(desk.pid)
        if runtime is None:
            self.fail("the second launcher left no record of itself")
        guard = guard_of(desk.pid)
        if guard is None:
            self.fail("the second launcher has no guard")
        else:
            os.kill(guard, signal.SIGKILL)
        desk.send(signal.SIGKILL)
        desk.wait()
        if not c.wait_for(stopped):
            self.fail("acsdesk outlived its launcher")
        c.check("with its guard killed too, the grant stays until the next launcher", self.open_to_account)
        c.check("with its guard killed too, the private folder stays until the next launcher",
                lambda: runtime is not None and os.path.isdir(runtime))
        desk = self.desk_start(mount)
        if not c.wait_for(running):
            self.fail("the third acsdesk did not start (%s)" % c.waited)
        if runtime and not c.wait_for(lambda: not os.path.exists(runtime)):
            self.fail("the next launcher did not remove the killed one's private folder " + runtime)
        desk.stop()
        if not c.wait_for(closed):
            self.fail("the next launcher did not close the grant the killed one left")
        if not c.wait_for(lambda: not self.account_on_display()):
            self.fail("processes of the account remain: " + self.account_on_display())

        # A grant someone else made is left as it was found.
        self.display.run(["xhost", "+SI:localuser:acsdesk"])
        desk = self.desk_start(mount)
        if not c.wait_for(running):
            self.fail("the fourth acsdesk did not start (%s)" % c.waited)
        desk.stop()
        c.check("a grant made before the launcher is left as found", self.open_to_account)
        self.display.run(["xhost", "-SI:localuser:acsdesk"])
        mount.unmount()
        self.all_down("after the killed launchers")

    def case_state(self):
        c = self.c
        # Without --state, the state folder is /var/lib/acs-start (and the first start says so),
        # not a folder in the build folder; a state an earlier start left in the build folder is
        # used where it is, with the way to move it. In a private mount namespace whose /var/lib
        # and build folder can take new names that the machine never sees.
        # (A state the machine keeps there, a real start's, is left out: the case neither sees
        # nor touches it.)
        if not shadow("/var/lib", leave_out=("acs-start",)):
            print("the private /var/lib could not be made", file=sys.stderr)
            sys.exit(1)
        if os.path.lexists("/var/lib/acs-start"):
            print("/var/lib/acs-start is there in a private /var/lib", file=sys.stderr)
            sys.exit(1)
        self.write("in", "secret12\n")
        d = ["--display", self.display.display, "--xauthority", self.display.xauthority]
        self.start_bg(command=["bash", checks.START, "--build", self.build, "--person", PERSON] + d +
                      ["--admin", "admin", "--password-stdin"])
        self.state = "/var/lib/acs-start"
        self.shown("a start without --state did not show acsdesk")
        c.check("without --state, drive A: is mounted in /var/lib/acs-start", lambda: mounted("/var/lib/acs-start/A"))
        c.check("without --state, the data folder is in /var/lib/acs-start",
                lambda: os.path.isfile("/var/lib/acs-start/data/users/users.lst"))
        c.check("the first start says where the state is", lambda: "kept in /var/lib/acs-start" in read(self.w("out")))
        if os.path.lexists(self.build + "/state"):
            self.fail("a start without --state made %s/state" % self.build)
        self.start.send(signal.SIGTERM)
        self.expect_end(143, "SIGTERM to a start without --state")
        self.all_down("after a start without --state")
        shutil.rmtree("/var/lib/acs-start", True)

        # An earlier start's state in the build folder.
        if not shadow(self.build):
            print("the private build folder could not be made", file=sys.stderr)
            sys.exit(1)
        self.state = self.build + "/state"
        if not self.bringup.state_prepare(self.build, self.state):
            self.fail("the old state could not be prepared")
        before = self.sums("data")
        self.start_bg(command=["bash", checks.START, "--build", self.build, "--person", PERSON] + d,
                      stdin=subprocess.DEVNULL)
        self.shown("a start with an old state did not show acsdesk")
        c.check("an old state in the build folder is used where it is", lambda: mounted(self.state + "/A"))
        c.check("the start says how to move the old state",
                lambda: "mv %s /var/lib/acs-start" % self.state in read(self.w("out")))
        if os.path.lexists("/var/lib/acs-start"):
            self.fail("a start with an old state made /var/lib/acs-start too")
        self.start.send(signal.SIGTERM)
        self.expect_end(143, "SIGTERM to a start with an old state")
        self.all_down("after a start with an old state")
        after = self.sums("data")
        if before != after:
            self.fail("the old state's data changed: " + listdiff(before, after))


def shadow(folder, leave_out=()):
    """A tmpfs over FOLDER with each of its entries but LEAVE_OUT bound back in (from a descriptor
    of the folder underneath, so that no other path leads to it)."""
    try:
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    except OSError:
        return False
    try:
        if run(["mount", "-t", "tmpfs", "-o", "mode=755", "shadow", folder])[0] != 0:
            return False
        below = "/proc/%d/fd/%d" % (os.getpid(), fd)
        for name in os.listdir(below):
            if name in leave_out:
                continue
            e, target = os.path.join(below, name), os.path.join(folder, name)
            if os.path.islink(e):
                os.symlink(os.readlink(e), target)
                continue
            if os.path.isdir(e):
                os.mkdir(target)
            else:
                open(target, "w").close()
            if run(["mount", "--no-canonicalize", "--bind", e, target])[0] != 0:
                return False
        return True
    finally:
        os.close(fd)


def owner_mode(path):
    import pwd
    st = os.stat(path)
    try:
        owner = pwd.getpwuid(st.st_uid).pw_name
    except KeyError:
        owner = str(st.st_uid)
    return "%s %o" % (owner, st.st_mode & 0o7777)


def listdiff(before, after):
    return "; ".join(["< " + l for l in before if l not in after] + ["> " + l for l in after if l not in before])


def rfb_security(port):
    """The security types an RFB server on 127.0.0.1:PORT offers a 3.8 client, or what failed."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            def take(n):
                b = b""
                while len(b) < n:
                    chunk = s.recv(n - len(b))
                    if not chunk:
                        raise OSError("the server closed the connection")
                    b += chunk
                return b
            take(12)
            s.sendall(b"RFB 003.008\n")
            return str(list(take(take(1)[0])))
    except OSError as e:
        return str(e)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: start_test.py BUILD CASE")
    build, case = os.path.realpath(sys.argv[1]), sys.argv[2]
    if os.getuid() != 0:
        checks.skip("needs root to mount drive A:")
    if not os.path.exists("/dev/fuse"):
        checks.skip("needs /dev/fuse")
    checks.require_programs("Xvfb", "xwininfo", "xdotool", "openbox")
    if not hasattr(StartTest, "case_" + case):
        print("unknown case " + case, file=sys.stderr)
        sys.exit(2)
    # The case state runs in a private mount namespace of its own.
    if case == "state" and not os.environ.get("ACS_START_TEST_NAMESPACE"):
        if shutil.which("unshare") is None:
            checks.skip("needs unshare")
        os.environ["ACS_START_TEST_NAMESPACE"] = "1"
        os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable,
                              os.path.abspath(__file__)] + sys.argv[1:])
    # The namespace keeps no copy of another test's drive, which would keep that drive's host waiting.
    if os.environ.get("ACS_START_TEST_NAMESPACE"):
        if run(["bash", os.path.join(checks.TOP, "tests", "support", "drop_inherited_drives.sh")])[0] != 0:
            sys.exit(1)
    os.environ["LC_ALL"] = "C"
    for v in ("SUDO_USER", "DISPLAY", "XAUTHORITY"):
        os.environ.pop(v, None)
    os.umask(0o022)
    # A sanitizer build of acsdesk: what the system's libraries keep at exit is not a fault of ours.
    supp = "suppressions=" + os.path.join(checks.HERE, "lsan.supp")
    os.environ["LSAN_OPTIONS"] = supp + (":" + os.environ["LSAN_OPTIONS"] if os.environ.get("LSAN_OPTIONS") else "")
    # SIGTERM ends the test through its teardown; the commands it starts get SIGINT and SIGTERM
    # as their own (a signal this process catches is the default again in a program it runs).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGINT, signal.default_int_handler)
    with checks.Processes() as procs:
        t = StartTest(build, procs)
        getattr(t, "case_" + case)()
    t.c.finish()


if __name__ == "__main__":
    main()
