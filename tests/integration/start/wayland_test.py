#!/usr/bin/python3
"""acsdesk on a Wayland display, through the launcher, on a headless weston that runs as the
person (the person's own session), over a real mount with the driver:

  wayland_test.py BUILD CASE

  roads      acsdesk starts as the account on the person's compositor and its main window is
             painted there (a screenshot of the compositor's output, taken as the person, shows
             it): it runs with Qt's wayland platform and no X display, although the launcher
             was given one, which is never opened to the account; the account can connect
             neither to the compositor's socket nor to anything in the person's runtime folder,
             before, while and after acsdesk runs. It ends, leaving nothing of the account's
             behind and the socket as it was, on SIGTERM (status 143), on the compositor's end
             (the display lost), and when the launcher is killed outright.
  refusals   what the launcher refuses on the Wayland road before it runs anything: a name that
             is none, a name without a runtime folder, no socket, a file that is not a socket, a
             link to the socket, a socket of root's or of the account's.
  starter    the desktop entry's starter, run as pkexec runs it, finds the compositor socket of
             the person (PKEXEC_UID) in /run/user/UID and runs acsdesk there, with no X grant;
             so does the main command run through sudo, unless --display names an X display.
             With no compositor there the starter takes the X display, opened to the account
             while acsdesk runs and closed again after.
  command    the main command with --wayland-display runs acsdesk on the Wayland display, with
             the drive locked for the person, and takes it all down on SIGTERM, with no grant
             made on the X display it was also given.

BUILD is a build folder with acsifs, acsentry, acsdesk and acsinit. Needs root, /dev/fuse, weston
with its headless backend, Qt's wayland platform (qt6-wayland) and Xvfb; exits 77 (skipped),
saying why, without them. The launcher is $ACSDESK_SESSION.
"""
import glob
import os
import re
import shutil
import signal
import socket
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import checks  # noqa: E402
from checks import ACCOUNT, PERSON, as_person, as_account, read, run, tail, mounted  # noqa: E402

TITLE = "Защита информации"
WNAME = "wayland-acs"


class WaylandTest:
    def __init__(self, build, case, procs):
        self.build = build
        self.procs = procs
        self.c = checks.Checks()
        self.work = checks.mktemp("acs-wayland-test.")
        procs.callback(self.remove_work)
        self.state = os.path.join(self.work, "state")
        self.shots = os.path.join(build, "tests", "integration", "start", "shots")
        os.makedirs(self.shots, exist_ok=True)
        self.bringup = checks.Bringup("wayland_test")
        self.bringup.person()
        self.uid, self.gid = checks.person_ids()
        self.display = None
        self.weston = None
        self.launcher = None
        # The person's session: a runtime folder of the person's (0700) with weston's socket in it.
        self.xdg = self.w("xdg")
        if case == "starter":
            # The desktop entry's starter looks in the runtime folder systemd gives the person's session.
            self.xdg = "/run/user/%d" % self.uid
            if not os.path.exists(self.xdg):
                procs.callback(shutil.rmtree, self.xdg, True)
            elif glob.glob(self.xdg + "/wayland-*"):
                checks.skip(self.xdg + " holds a Wayland socket already")
        run(["install", "-d", "-m", "0700", "-o", PERSON, "-g", PERSON, self.xdg])
        self.wsocket = os.path.join(self.xdg, WNAME)
        self.weston_log = self.w("weston.log")
        procs.callback(self.lazy_unmount)
        self.start_weston()
        self.rights_before = self.rights()

    def w(self, name):
        return os.path.join(self.work, name)

    def remove_work(self):
        if os.environ.get("ACS_KEEP"):
            shutil.rmtree("/tmp/acs-wayland-kept", True)
            shutil.copytree(self.work, "/tmp/acs-wayland-kept", symlinks=True)
        shutil.rmtree(self.work, True)

    def lazy_unmount(self):
        a = os.path.join(self.state, "A")
        if mounted(a):
            run(["umount", "-l", a])

    def fail(self, what):
        self.c.fail(what)

    # --- the person's compositor ---

    def start_weston(self):
        with open(self.weston_log, "w"):
            pass
        os.chown(self.weston_log, self.uid, self.gid)
        self.weston = self.procs.start(
            ["setpriv", "--reuid=" + PERSON, "--regid=" + PERSON, "--clear-groups", "--inh-caps=-all", "--",
             "/usr/bin/env", "-i", "XDG_RUNTIME_DIR=" + self.xdg, "HOME=" + self.xdg, "PATH=/usr/bin:/bin", "weston",
             "--backend=headless-backend.so", "--use-pixman", "--socket=" + WNAME, "--width=1280", "--height=1024",
             "--debug", "--no-config", "--idle-time=0", "--logger-scopes=log,proto", "--log=" + self.weston_log],
            stdout=self.w("weston.out"), stderr=self.w("weston.out"))
        up = lambda: os.path.exists(self.wsocket) and "weston-desktop-shell" in read(self.weston_log)
        if checks.wait_ready(self.weston, up):
            return
        if not self.weston.running():
            lines = [l for l in (tail(self.weston_log, 3) + "\n" + tail(self.w("weston.out"), 3)).split("\n") if l]
            checks.skip("weston cannot run here: " + " ".join(lines[-2:]))
        self.fail("weston did not make its socket within two minutes")
        self.c.finish()

    def stop_weston(self):
        if self.weston:
            self.weston.stop()

    def screenshot(self, dest):
        """A screenshot of weston's output, taken as the person, into DEST (weston's --debug lets
        any client of the compositor take one)."""
        d = self.w("shot.%d" % os.getpid())
        shutil.rmtree(d, True)
        run(["install", "-d", "-m", "0700", "-o", PERSON, "-g", PERSON, d])
        try:
            status, _ = run(as_person("/usr/bin/env", "-i", "XDG_RUNTIME_DIR=" + self.xdg, "WAYLAND_DISPLAY=" + WNAME,
                                      "PATH=/usr/bin:/bin", "weston-screenshooter"), cwd=d)
            shots = sorted(glob.glob(d + "/*.png"))
            if status != 0 or not shots:
                return False
            shutil.move(shots[0], dest)
            return True
        finally:
            shutil.rmtree(d, True)

    def titles(self):
        """How often a main window of acsdesk asked for its title on the compositor (its
        protocol, as weston logs it)."""
        with open(self.weston_log, "rb") as f:
            return sum(1 for line in f if ('set_title("%s")' % TITLE).encode() in line)

    def window_titled(self, more_than=0):
        n = self.titles()
        return n > more_than, "%d titles on the compositor" % n

    def painted(self):
        """Whether a screenshot differs from the empty desktop's in a window's worth of pixels
        (the desktop's clock changes a few hundred at most)."""
        if not self.screenshot(self.w("now.png")):
            return False, "no screenshot"
        _, out = run(["compare", "-metric", "AE", self.w("empty.png"), self.w("now.png"), "null:"])
        ae = out.split(" ")[0].strip()
        why = "%s pixels differ from the empty desktop" % ae
        try:
            return round(float(ae)) > 20000, why
        except ValueError:
            return False, why

    # --- the account ---

    def our_acsdesk(self):
        return checks.desk_of(self.state + "/data")

    def account_leftovers(self):
        """What still runs of this test's bring-up as the account, zombies aside."""
        _, ps = run(["ps", "-u", ACCOUNT, "-o", "pid=,stat=,args="])
        left = [l for l in ps.split("\n") if len(l.split()) > 1 and not l.split()[1].startswith("Z")
                and (self.state in l or self.work in l)]
        left += ["acsdesk %d" % pid for pid in checks.pgrep("-u", ACCOUNT, "-x", "acsdesk")
                 if checks.readlink("/proc/%d/cwd" % pid) == self.state + "/data"]
        return "\n".join(left)

    def open_to_account(self):
        if not self.display:
            return False
        status, out = run(["xhost"], env=self.display.env)
        return status == 0 and "localuser:acsdesk" in out

    def rights(self):
        """The rights on the socket and its folder: owners, modes and every extended attribute
        (an access list among them)."""
        return run(["stat", "-c", "%n %U %G %A", self.wsocket, self.xdg])[1] + \
            run(["getfattr", "--absolute-names", "-d", "-m", "-", self.wsocket, self.xdg])[1]

    def account_shut_out(self, what):
        """The account reaches neither the compositor nor the runtime folder."""
        status, out = run(as_account("/usr/bin/python3", "-c", checks.CONNECT, self.wsocket))
        if status == 0:
            self.fail(what + ": the account connects to the compositor's socket")
        elif "Permission denied" not in out:
            self.fail("%s: the account's connection failed otherwise than with EACCES: %s" % (what, out))
        if run(as_account("ls", self.xdg))[0] == 0:
            self.fail(what + ": the account lists the person's runtime folder")
        if self.rights() != self.rights_before:
            self.fail("%s: the rights on the socket changed: %s" % (what, self.rights()))

    def all_down(self, what):
        left = self.account_leftovers()
        if left:
            self.fail("%s: processes of the account remain: %s" % (what, left))
        if self.open_to_account():
            self.fail("%s: the X display is open to acsdesk (%s)" % (what, checks.launcher_records(self.display.display)))
        self.account_shut_out(what)

    # --- the launcher ---

    def desk_start(self, mount, wayland=True, build=None):
        """Starts acsdesk through the launcher as the bring-up starts it, in the background, on
        the person's compositor (with the X display beside it given too)."""
        args = ["--display", self.display.display if self.display else "", "--socket", mount.socket,
                "--log", self.state + "/log/acsdesk.log"]
        if self.display:
            args += ["--xauthority", self.display.xauthority]
        if wayland:
            args += ["--wayland-display", self.wsocket]
        self.launcher = self.procs.start(checks.session_command() + args + [
            self.state + "/data", os.path.join(build or self.build, "acsdesk", "acsdesk")])
        return self.launcher

    def launcher_status(self):
        """Waits until the launcher has ended by itself, and gives its status."""
        if self.launcher.wait(checks.WAIT) is None:
            _, ps = run(["ps", "-u", ACCOUNT, "-o", "pid=,stat=,wchan:20=,args="])
            print("the launcher did not end; what runs of the account: " + ";".join(ps.split("\n")), file=sys.stderr)
            self.launcher.stop()
            return 255
        return self.launcher.status

    def prepare(self):
        if not self.bringup.state_prepare(self.build, self.state):
            self.fail("the state could not be prepared")

    def private_display(self):
        self.display = checks.PrivateDisplay(self.procs, "1024x768")

    # --- the cases ---

    def case_roads(self):
        c = self.c
        # An X display beside it, as a Wayland session has one (Xwayland) for X programs.
        self.private_display()
        self.account_shut_out("before the start")
        if not c.wait_for(lambda: self.screenshot(self.w("empty.png"))):
            self.fail("no screenshot of the empty desktop (%s)" % c.waited)
        self.prepare()
        mount = checks.Mount(self.procs, self.build, self.state)
        log = self.state + "/log/acsdesk.log"

        # --- a start, ended with SIGTERM ---
        desk = self.desk_start(mount)
        if not c.wait_for(self.window_titled):
            self.fail("acsdesk's main window never came to the compositor (%s; acsdesk: %s)" % (c.waited, tail(log, 5)))
        if not c.wait_for(self.painted):
            self.fail("acsdesk's main window was never painted (%s)" % c.waited)
        elif os.path.exists(self.w("now.png")):
            shutil.copy(self.w("now.png"), os.path.join(self.shots, "wayland-main.png"))
        pid = self.our_acsdesk()
        private = None
        if pid is None:
            self.fail("no acsdesk runs as the account in the data folder")
        else:
            environment = read("/proc/%d/environ" % pid).split("\0")
            shown = "\n".join(environment)
            if "QT_QPA_PLATFORM=wayland" not in environment:
                self.fail("acsdesk runs without QT_QPA_PLATFORM=wayland: " + shown)
            if any(e.startswith(("DISPLAY=", "XAUTHORITY=", "WAYLAND_DISPLAY=")) for e in environment):
                self.fail("acsdesk was given a display to connect to itself: " + shown)
            private = next((e[5:] for e in environment if e.startswith("HOME=")), None)
            # Its one connection to the compositor, which sees it as the person's.
            if not re.search(r'client .* rq xdg_toplevel@[0-9]*\.set_title\("%s"\)' % TITLE, read(self.weston_log)):
                self.fail("the compositor's log does not name the window's client")
        if self.open_to_account():
            self.fail("the X display was opened to acsdesk on the Wayland road")
        self.account_shut_out("while acsdesk runs")
        # acsdesk's start hid the drive's top-level folders (it reached the driver).
        status, attributes = checks.output(["getfattr", "--only-values", "-n", "user.DOSATTRIB",
                                            self.state + "/backing/PUBLIC"])
        attributes = attributes.strip() if status == 0 else ""
        try:
            hidden = int(attributes, 0) & 2 == 2
        except ValueError:
            hidden = False
        if not hidden:
            self.fail("acsdesk did not hide the folders of drive A: (PUBLIC has the attributes %s)" % (attributes or "none"))
        if run(as_person("cat", self.state + "/A/PUBLIC/README.TXT"))[0] == 0:
            self.fail("the person reads drive A: while acsdesk runs locked")
        desk.send(signal.SIGTERM)
        status = desk.wait()
        if status != 143:
            self.fail("acsdesk ended with status %d on SIGTERM, not 143 (acsdesk: %s)" % (status, tail(log, 3)))
        self.all_down("after SIGTERM")
        if private and os.path.exists(private):
            self.fail("the launcher's private folder %s remains" % private)
        if not self.weston.running():
            self.fail("the person's compositor ended with acsdesk")

        # --- the launcher killed outright: acsdesk is told to end, and nothing is left to take back ---
        desk = self.desk_start(mount)
        if not c.wait_for(lambda: self.our_acsdesk() is not None):
            self.fail("the second start: no acsdesk (%s)" % c.waited)
        desk.send(signal.SIGKILL)
        desk.wait()
        if not c.wait_for(lambda: self.our_acsdesk() is None):
            self.fail("acsdesk outlived its killed launcher")
        self.all_down("after the launcher was killed")

        # --- the compositor ends under acsdesk: the display is lost ---
        shown = self.titles()
        self.desk_start(mount)
        if not c.wait_for(lambda: self.window_titled(shown)):
            self.fail("the third start: the main window never came (%s)" % c.waited)
        self.stop_weston()
        status = self.launcher_status()
        if status == 0:
            self.fail("acsdesk ended with status 0 when its display was lost")
        if status == 255:
            self.fail("acsdesk did not end when its compositor did")
        if "The Wayland connection broke" not in read(log):
            self.fail("acsdesk's log does not say the display was lost: " + tail(log, 3))
        left = self.account_leftovers()
        if left:
            self.fail("after the display was lost: processes of the account remain: " + left)
        if self.open_to_account():
            self.fail("after the display was lost: the X display is open to acsdesk")

    def case_refusals(self):
        w = self.w
        self.prepare()
        desk = os.path.join(self.build, "acsdesk", "acsdesk")
        data = self.state + "/data"
        open(w("plain"), "w").close()
        os.symlink(self.wsocket, w("link"))
        rootdir = checks.mktemp("acs-wayland-root.")
        self.procs.callback(shutil.rmtree, rootdir, True)
        with socket.socket(socket.AF_UNIX) as s:
            s.bind(rootdir + "/root-0")
        accdir = w("acc")
        run(["install", "-d", "-m", "0700", "-o", ACCOUNT, "-g", ACCOUNT, accdir])
        run(as_account("/usr/bin/python3", "-c", "import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])",
                       accdir + "/acc-0"))
        session = checks.session_command()
        for what, words, args in [
            ("a name with a command in it", ["not a Wayland display name"], ["--wayland-display", "w;touch " + w("x")]),
            ("a name without a runtime folder", ["XDG_RUNTIME_DIR", "path"], ["--wayland-display", WNAME]),
            ("no socket", ["no Wayland display at %s/none" % self.xdg], ["--wayland-display", self.xdg + "/none"]),
            ("a plain file", ["no Wayland display"], ["--wayland-display", w("plain")]),
            ("a link to the socket", ["no Wayland display"], ["--wayland-display", w("link")]),
            ("a socket of root's", ["belongs to root"], ["--wayland-display", rootdir + "/root-0"]),
            ("a socket of the account's", ["belongs to acsdesk"], ["--wayland-display", accdir + "/acc-0"]),
        ]:
            status, out = run(["timeout", "60"] + session + args + [data, desk])
            if status == 0:
                self.fail("launcher, %s: it ran" % what)
                continue
            for word in words:
                if word not in out:
                    self.fail("launcher, %s: the reason does not say '%s': %s" % (what, word, out))
        shutil.rmtree(rootdir, True)
        if os.path.lexists(w("x")):
            self.fail("the display name ran a command")

        # A program that cannot show itself on the Wayland display: what Qt prints then is read
        # back as its reason. A stand-in prints Qt's own lines and ends as Qt does.
        os.makedirs(w("fake/acsdesk"))
        fake = w("fake/acsdesk/acsdesk")
        mount = checks.Mount(self.procs, self.build, self.state)
        for what, printed, ending, words in [
            ("no wayland platform plugin", 'qt.qpa.plugin: Could not find the Qt platform plugin \\"wayland\\" in \\"\\"',
             "kill -ABRT $$", ["qt6-wayland", "apt-get"]),
            ("no compositor to reach", "Failed to create wl_display (No such file or directory)", "exit 1",
             ["compositor", "Wayland"]),
        ]:
            with open(fake, "w") as f:
                f.write('#!/bin/sh\necho "%s" >&2\n%s\n' % (printed, ending))
            os.chmod(fake, 0o755)
            _, out = self.bringup.desk_reason(self.build, w("fake"), self.state, "", "", wayland=self.wsocket)
            for word in words:
                if word not in out:
                    self.fail("%s: the reason does not say '%s': %s" % (what, word, out))
        mount.unmount()
        # The name is found in XDG_RUNTIME_DIR, as Wayland's clients find it.
        _, out = run(["timeout", "60"] + session + ["--wayland-display", "none-0", data, desk],
                     env=dict(os.environ, XDG_RUNTIME_DIR=self.work))
        if "no Wayland display at %s/none-0" % self.work not in out:
            self.fail("a name is not looked up in XDG_RUNTIME_DIR: " + out)
        self.all_down("after the refusals")

    def case_command(self):
        c = self.c
        self.private_display()
        self.prepare()
        main = self.procs.start(["bash", checks.START, "--build", self.build, "--state", self.state, "--person", PERSON,
                                 "--display", self.display.display, "--xauthority", self.display.xauthority,
                                 "--wayland-display", self.wsocket], stdout=self.w("out"), stderr=self.w("err"))
        if not c.wait_for(self.window_titled):
            self.fail("the main command's acsdesk never came to the compositor (stderr: %s; %s)" % (read(self.w("err")), c.waited))
        if not c.wait_for(lambda: "acsdesk runs on the Wayland display " + self.wsocket in read(self.w("out"))):
            self.fail("the main command does not say it runs acsdesk on the Wayland display (%s)" % c.waited)
        c.check("acsdesk runs as the account", lambda: self.our_acsdesk() is not None)
        if run(as_person("cat", self.state + "/A/PUBLIC/README.TXT"))[0] == 0:
            self.fail("the person reads drive A: while acsdesk runs locked")
        if self.open_to_account():
            self.fail("the main command opened the X display to acsdesk on the Wayland road")
        self.account_shut_out("while the main command runs")
        main.send(signal.SIGTERM)
        main.wait(checks.WAIT)
        status = main.stop()
        if status != 143:
            self.fail("the main command ended with status %d, not 143 (stderr: %s)" % (status, tail(self.w("err"), 3)))
        if mounted(self.state + "/A"):
            self.fail("drive A: is still mounted after the main command's end")
        self.all_down("after the main command's end")

    def case_starter(self):
        c = self.c
        # The desktop entry's starter, as the package installs it, run as pkexec runs it.
        self.private_display()
        self.prepare()
        mount = checks.Mount(self.procs, self.build, self.state)
        log = self.state + "/log/acsdesk.log"
        template = read(os.path.join(checks.TOP, "packaging", "acsdesk-desktop.in"))
        with open(self.w("acsdesk-desktop"), "w") as f:
            f.write(template.replace("@ACS_FULL_SESSION_LAUNCHER@", "%s --socket %s --log %s" % (checks.SESSION, mount.socket, log))
                    .replace("@ACS_DATA_FOLDER@", self.state + "/data")
                    .replace("@ACS_FULL_BINDIR@", self.build + "/acsdesk"))

        def run_starter():
            self.launcher = self.procs.start(
                ["/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "DISPLAY=" + self.display.display,
                 "XAUTHORITY=" + self.display.xauthority, "PKEXEC_UID=%d" % self.uid,
                 "LSAN_OPTIONS=" + os.environ["LSAN_OPTIONS"], "sh", self.w("acsdesk-desktop")],
                stdout=self.w("starter.out"), stderr=self.w("starter.out"))
            return self.launcher

        # In a Wayland session: acsdesk on the compositor, the X display left alone.
        starter = run_starter()
        if not c.wait_for(self.window_titled):
            self.fail("the starter's acsdesk never came to the compositor (%s; %s; acsdesk: %s)" % (
                c.waited, read(self.w("starter.out")), tail(log, 3)))
        c.check("acsdesk runs as the account", lambda: self.our_acsdesk() is not None)
        if self.open_to_account():
            self.fail("the starter opened the X display to acsdesk in a Wayland session")
        self.account_shut_out("while the starter's acsdesk runs")
        starter.send(signal.SIGTERM)
        status = starter.wait()
        if status != 143:
            self.fail("the starter's acsdesk ended with status %d on SIGTERM, not 143 (%s)" % (status, read(self.w("starter.out"))))
        self.all_down("after the starter's Wayland road")

        # The main command through sudo (which passes no WAYLAND_DISPLAY on) finds the same
        # socket; given an X display by name, it takes that one.
        mount.unmount()

        def main_command(*args):
            return self.procs.start(["bash", checks.START, "--build", self.build, "--state", self.state] + list(args),
                                    env=dict(os.environ, SUDO_USER=PERSON, DISPLAY=self.display.display,
                                             XAUTHORITY=self.display.xauthority),
                                    stdout=self.w("out"), stderr=self.w("err"))

        def end_main_command(p, what):
            p.send(signal.SIGTERM)
            status = p.wait()
            if status != 143:
                self.fail("%s: the main command ended with status %d, not 143 (stderr: %s)" % (what, status, tail(self.w("err"), 3)))

        shown = self.titles()
        p = main_command()
        if not c.wait_for(lambda: "acsdesk runs on the Wayland display " + self.wsocket in read(self.w("out"))):
            self.fail("through sudo, the main command did not take the person's Wayland display (%s; stderr: %s)" % (
                c.waited, read(self.w("err"))))
        if not c.wait_for(lambda: self.window_titled(shown)):
            self.fail("through sudo, acsdesk never came to the compositor (%s)" % c.waited)
        if self.open_to_account():
            self.fail("through sudo, the main command opened the X display to acsdesk in a Wayland session")
        end_main_command(p, "through sudo")
        self.all_down("after the main command through sudo")
        p = main_command("--display", self.display.display, "--xauthority", self.display.xauthority)
        if not c.wait_for(lambda: "acsdesk runs on %s " % self.display.display in read(self.w("out"))):
            self.fail("with --display, the main command did not take the X display (%s; stderr: %s)" % (
                c.waited, read(self.w("err"))))
        if not c.wait_for(self.open_to_account):
            self.fail("with --display, the X display was not opened to acsdesk (%s)" % c.waited)
        end_main_command(p, "with --display")
        self.all_down("after the main command with --display")
        mount = checks.Mount(self.procs, self.build, self.state)

        # With no compositor of the person's: the X display, opened to the account while acsdesk runs.
        self.stop_weston()
        starter = run_starter()
        if not c.wait_for(self.open_to_account):
            self.fail("without a Wayland session the starter did not open the X display to acsdesk (%s; %s)" % (
                c.waited, read(self.w("starter.out"))))
        if not c.wait_for(lambda: self.our_acsdesk() is not None):
            self.fail("without a Wayland session the starter ran no acsdesk (%s)" % c.waited)
        starter.send(signal.SIGTERM)
        starter.wait()
        if self.open_to_account():
            self.fail("the starter's X road left the display open to acsdesk (%s)" % checks.launcher_records(self.display.display))
        left = self.account_leftovers()
        if left:
            self.fail("after the starter's X road: processes of the account remain: " + left)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: wayland_test.py BUILD CASE")
    build, case = os.path.realpath(sys.argv[1]), sys.argv[2]
    if os.getuid() != 0:
        checks.skip("needs root to mount drive A:")
    if not os.path.exists("/dev/fuse"):
        checks.skip("needs /dev/fuse")
    checks.require_programs("weston", "weston-screenshooter", "compare", "identify", "Xvfb", "xhost", "getfattr", "perl")
    if not glob.glob("/usr/lib/*/qt6/plugins/platforms/libqwayland-generic.so"):
        checks.skip("needs Qt's wayland platform (apt-get install qt6-wayland)")
    if not hasattr(WaylandTest, "case_" + case):
        print("unknown case " + case, file=sys.stderr)
        sys.exit(2)
    os.environ["LC_ALL"] = "C"
    for v in ("SUDO_USER", "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "XDG_RUNTIME_DIR"):
        os.environ.pop(v, None)
    os.umask(0o022)
    # A sanitizer build of acsdesk: what the system's libraries keep at exit is not a fault of
    # ours. (Its stacks are unwound whole, so that a leak inside a plugin Qt has unloaded by then
    # still names the libraries it came through.)
    supp = "suppressions=%s:fast_unwind_on_malloc=0" % os.path.join(checks.HERE, "lsan-wayland.supp")
    os.environ["LSAN_OPTIONS"] = supp + (":" + os.environ["LSAN_OPTIONS"] if os.environ.get("LSAN_OPTIONS") else "")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGINT, signal.default_int_handler)
    with checks.Processes() as procs:
        t = WaylandTest(build, case, procs)
        getattr(t, "case_" + case)()
    t.c.finish()


if __name__ == "__main__":
    main()
