#!/usr/bin/env python3
"""A USB stick served as drive A: by acsifs-removable, run as its unit runs it once udev has claimed
the device (here a file system image on a loop device stands for the stick): the drive comes up
guarded, the stick's private mount is root's alone, what is written through the drive is on the
stick after the removal and the stick is clean, a second stick is refused while the first is
served, a removal while a program holds a file gives that program an error, never a hang, and a
stick pulled and plugged in again comes back locked, never served open for a moment.

    removable_test.py BUILD_DIR CASE    CASE: rule, exfat, replug, second, holder, refusals, fat, fusefat

Exit 77: skipped (the reason on standard error). The helper is started as its unit starts it and
waited for until it says READY=1; every other wait is for a condition, bounded, and the clean-up
takes down whatever the case brought up, however it ends.
"""
import contextlib
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(TOP, "scripts"))
from bringup.service import Service, ServiceError  # noqa: E402

NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


class Skip(Exception):
    pass


class Fail(Exception):
    pass


def run(command, input=None, timeout=None):
    """Runs a command to its end: (status, standard output and error together); a program that is
    not there answers 127, as a shell says, and one ended for running past the timeout 124, as
    timeout(1) says."""
    try:
        r = subprocess.run(command, input=input, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           stdin=None if input is not None else subprocess.DEVNULL, timeout=timeout)
    except FileNotFoundError as e:
        return 127, "%s: %s" % (command[0], e.strerror)
    except subprocess.TimeoutExpired as e:
        return 124, (e.stdout or b"").decode("utf-8", "replace") + "\n(ended after %g s)" % timeout
    return r.returncode, r.stdout.decode("utf-8", "replace")


def succeeds(command, **kw):
    return run(command, **kw)[0] == 0


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def wait_for(condition, bound):
    """Waits until the condition holds, at most `bound` seconds; whether it held."""
    deadline = time.monotonic() + bound
    while True:
        if condition():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)


def unescape(field):
    out, i = "", 0
    while i < len(field):
        if field[i] == "\\" and i + 3 < len(field) and all(c in "01234567" for c in field[i + 1:i + 4]):
            out += chr(int(field[i + 1:i + 4], 8))
            i += 4
        else:
            out += field[i]
            i += 1
    return out


def mounts():
    """This process's mounts: (mount point, its options, file system type, source)."""
    found = []
    with open("/proc/self/mountinfo", encoding="utf-8", errors="replace") as f:
        for line in f:
            fields = line.split()
            if "-" not in fields[6:]:
                continue
            sep = fields.index("-", 6)
            found.append((unescape(fields[4]), fields[5], fields[sep + 1], unescape(fields[sep + 2])))
    return found


def mounted_at(path, fuse=False):
    return any(m[0] == path and (not fuse or m[2].startswith("fuse")) for m in mounts())


def mounted_from(device):
    return any(m[3] == device for m in mounts())


class Test:
    def __init__(self, build, case):
        self.build = build
        self.case = case
        self.helper = os.path.join(build, "tools", "acsifs-removable", "acsifs-removable")
        self.acsctl = os.path.join(build, "tools", "acsctl", "acsctl")
        self.loops = []
        self.stack = contextlib.ExitStack()
        self.T = None

    # --- the set-up and its end ---

    def prerequisites(self):
        if os.geteuid() != 0:
            raise Skip("needs root (loop devices, mounts)")
        if not os.path.exists("/dev/fuse") or not stat.S_ISCHR(os.stat("/dev/fuse").st_mode):
            raise Skip("needs /dev/fuse")
        for tool in ("losetup", "mkfs.exfat", "fsck.exfat", "mount.exfat-fuse", "blkid", "setpriv"):
            if not shutil.which(tool):
                raise Skip("needs %s (scripts/install-deps.sh installs it)" % tool)
        if not succeeds(["losetup", "-f"]):
            raise Skip("no free loop device")

    def set_up(self):
        self.T = tempfile.mkdtemp(prefix="acs_removable.", dir="/tmp")
        os.chmod(self.T, 0o755)
        self.stack.callback(self.clean_up)
        self.conf = self.w("acsifs.conf")
        with open(self.conf, "w") as f:
            f.write("# the test's settings\n"
                    "mount %s\nsocket %s\nsocket-group root\nmodules %s\nhost %s\noptions --allow-other\n"
                    "stop-timeout 5\n" % (self.w("A"), self.w("run", "acsifs.sock"), os.path.join(self.build, "acsentry"),
                                          os.path.join(self.build, "acsifs", "program", "acsifs")))
        os.chmod(self.conf, 0o644)

    def w(self, *names):
        return os.path.join(self.T, *names)

    def clean_up(self):
        # (The helpers and the test's other processes were ended first: they were entered later.)
        # Whatever a failed case left: the drive, the images' mounts, and the private mounts of
        # this test's own sticks (not those of a stick the machine serves, nor of another run's).
        ours = set("/run/acs/backing/" + os.path.basename(l) for l in self.loops)
        for point in sorted((m[0] for m in mounts() if m[0].startswith(self.T + "/") or m[0] in ours), reverse=True):
            run(["umount", "-l", point])
        # Only the loop devices still on this test's images: a number given back may be another's now.
        for l in dict.fromkeys(self.loops):
            status, back = run(["losetup", "-n", "-O", "BACK-FILE", l])
            if status == 0 and back.strip().startswith(self.T + "/"):
                with contextlib.suppress(OSError):
                    os.rmdir("/run/acs/backing/" + os.path.basename(l))
                run(["losetup", "-d", l])
        shutil.rmtree(self.T, ignore_errors=True)

    def fail(self, what):
        raise Fail(what)

    def check(self, condition, what):
        if not condition:
            self.fail(what)

    # --- sticks, the helper, the drive ---

    def losetup(self, image, read_only=False):
        status, out = run(["losetup"] + (["-r"] if read_only else []) + ["--show", "-f", image])
        self.check(status == 0, "losetup %s: %s" % (image, out.strip()))
        dev = out.strip()
        self.loops.append(dev)
        return dev

    def make_stick(self, name, fs):
        """A stick: a 64 MB image with the file system on a loop device."""
        image = self.w(name + ".img")
        with open(image, "wb") as f:
            f.truncate(64 << 20)
        mkfs = {"exfat": ["mkfs.exfat", "-L", "STICK"], "vfat": ["mkfs.vfat", "-n", "STICK"]}[fs]
        status, out = run(mkfs + [image])
        self.check(status == 0, "%s: %s" % (mkfs[0], out))
        return self.losetup(image)

    def start_helper(self, name, dev):
        """Runs the helper for the device as its unit does, until it says READY=1 (two minutes at
        most); its journal lines go to helper-NAME.log. The drive is then mounted and served."""
        log = self.w("helper-%s.log" % name)
        open(log, "w").close()
        helper = Service([self.helper, "--config", self.conf, "serve", os.path.basename(dev)], name="acsifs-removable",
                         log=log, ready_timeout=120, stop_timeout=30)
        self.stack.callback(helper.stop)
        try:
            helper.start()
        except ServiceError as e:
            self.fail("the helper did not serve the drive: %s" % e)
        self.check(mounted_at(self.w("A"), fuse=True), "the helper said it serves, but drive A: is not mounted")
        self.check("served at" in read(log), "the helper's journal does not say where it serves the drive")
        return helper

    def remove_stick(self, helper):
        """Removes the stick as systemd does when the device goes: SIGTERM to the unit's process."""
        helper.signal(signal.SIGTERM)
        status = helper.wait(120)
        self.check(status is not None, "the helper did not end within 120 s of the removal")
        self.check(status == 0, "the helper ended with %s" % status)

    def no_mounts_left(self, dev):
        name = os.path.basename(dev)
        self.check(not mounted_at(self.w("A")), "drive A: is still mounted")
        self.check(not mounted_at("/run/acs/backing/" + name), "the private mount is left")
        self.check(not os.path.lexists("/run/acs/backing/" + name), "/run/acs/backing/%s is left" % name)

    def ctl(self, *lines):
        status, _ = run([self.acsctl, "-s", self.w("run", "acsifs.sock")], input=("\n".join(lines) + "\n").encode())
        return status == 0

    def look_into(self, image):
        """Mounts an image read-only with exfat-fuse (the stick after its removal) at T/check."""
        os.makedirs(self.w("check"), exist_ok=True)
        dev = self.losetup(image, read_only=True)
        self.check(succeeds(["mount.exfat-fuse", "-o", "ro", dev, self.w("check")]),
                   "cannot mount %s to look into it" % image)

    def detach(self, dev):
        run(["losetup", "-d", dev])

    def start_process(self, command, out):
        """A process of the test's own (in a group of its own), ended with the test."""
        with open(out, "wb") as f:
            p = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT,
                                 start_new_session=True)

        def end():
            if p.poll() is None:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(p.pid, signal.SIGKILL)
            p.wait()
        self.stack.callback(end)
        return p

    def writes(self, path, text, mode="w"):
        """Whether writing the text to the path succeeds."""
        try:
            with open(path, mode, encoding="utf-8") as f:
                f.write(text)
            return True
        except OSError:
            return False

    def attributes(self, path):
        r = subprocess.run(["getfattr", "--only-values", "-n", "user.DOSATTRIB", path], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return r.stdout.decode("utf-8", "replace").rstrip("\n") if r.returncode == 0 else "(%s)" % r.stderr.decode().strip()

    # --- the cases ---

    def case_exfat(self):
        dev = self.make_stick("one", "exfat")
        name = os.path.basename(dev)
        helper = self.start_helper("one", dev)
        log = self.w("helper-one.log")
        text = read(log)
        self.check("mounted privately at /run/acs/backing/%s with exfat-fuse" % name in text or
                   "with the kernel's exfat" in text, "the journal does not say which exFAT driver")
        self.check("kept in memory until the stick is removed" in text, "the journal does not say what exFAT keeps")

        # The private mount: root's, 0700, mounted nosuid,nodev,noexec; nobody else gets in.
        priv = "/run/acs/backing/" + name
        for path in ("/run/acs/backing", priv):
            st = os.stat(path)
            self.check(st.st_uid == 0 and stat.S_IMODE(st.st_mode) == 0o700, "%s is not root's 0700" % path)
        options = [m[1] for m in mounts() if m[0] == priv]
        self.check(options, "no private mount at " + priv)
        for o in ("nosuid", "nodev", "noexec"):
            self.check(o in options[-1].split(","), "the private mount lacks %s (%s)" % (o, options[-1]))
        self.check(not succeeds(NOBODY + ["ls", priv]), "an unprivileged user lists the private mount")
        self.check(not succeeds(NOBODY + ["cat", priv + "/NOTES.TXT"]), "an unprivileged user reads the private mount")

        # Guarded: opened, files go onto the stick; locked, ls and cat are refused.
        A = self.w("A")
        self.check(self.ctl("drive A", "open"), "acsctl open")
        self.check(succeeds(["mkdir", A + "/DOCS"]), "mkdir through the drive")
        self.check(self.writes(A + "/DOCS/NOTES.TXT", "written through drive A:\n"), "write through the drive")
        self.check(self.ctl("drive A", "lock"), "acsctl lock")
        status, out = run(["ls", A + "/DOCS"])
        self.check(status != 0, "ls in the locked drive succeeded")
        self.check("Permission denied" in out, "ls in the locked drive: " + out)
        self.check(not succeeds(["cat", A + "/DOCS/NOTES.TXT"]), "cat in the locked drive succeeded")
        self.check(not succeeds(["ls", "-l", A]), "ls -l of the locked drive succeeded")
        self.check(self.ctl("open"), "acsctl open")
        with open(self.w("data.bin"), "wb") as f:
            f.write(os.urandom(300000))
        self.check(succeeds(["cp", self.w("data.bin"), A + "/DATA.BIN"]), "copy through the drive")
        self.check(self.writes(A + "/Письмо.txt", "Привет\n"), "a Cyrillic name through the drive")
        self.check(succeeds(["setfattr", "-n", "user.DOSATTRIB", "-v", '"0x23"', A + "/DOCS/NOTES.TXT"]),
                   "setting attributes through the drive")
        attributes = self.attributes(A + "/DOCS/NOTES.TXT")
        self.check(attributes == "0x23", "the attributes set through the drive do not read back: " + attributes)
        self.check(not self.writes(A + "/DOCS/NOTES.TXT", "more\n", "a"), "a read-only file took a write")

        self.remove_stick(helper)
        self.no_mounts_left(dev)
        self.check("drive A: unmounted" in read(log), "the journal does not say the drive is unmounted")
        self.detach(dev)
        status, out = run(["fsck.exfat", "-n", self.w("one.img")])
        self.check(status == 0, "fsck.exfat -n: " + out)
        self.look_into(self.w("one.img"))
        check = self.w("check")
        self.check(read(check + "/DOCS/NOTES.TXT") == "written through drive A:\n", "the file is not on the stick")
        self.check(succeeds(["cmp", "-s", self.w("data.bin"), check + "/DATA.BIN"]), "the copied data differ on the stick")
        self.check(read(check + "/Письмо.txt") == "Привет\n", "the Cyrillic name is not on the stick")
        run(["umount", check])

        # exFAT kept the attributes in memory only: plugged in again, the file is archive alone.
        dev = self.losetup(self.w("one.img"))
        helper = self.start_helper("one", dev)
        self.check(self.ctl("drive A", "open"), "acsctl open")
        attributes = self.attributes(A + "/DOCS/NOTES.TXT")
        self.check(attributes == "0x20", "the attributes outlived the removal: " + attributes)
        self.check(self.writes(A + "/DOCS/NOTES.TXT", "more\n", "a"), "the file is read-only still")
        self.remove_stick(helper)
        self.no_mounts_left(dev)

    def case_second(self):
        one = self.make_stick("one", "exfat")
        two = self.make_stick("two", "exfat")
        helper = self.start_helper("one", one)
        A = self.w("A")
        self.check(self.ctl("open"), "acsctl open")
        self.check(self.writes(A + "/FIRST.TXT", "first\n"), "write to the first stick")
        log = self.w("helper-two.log")
        status, out = run([self.helper, "--config", self.conf, "serve", os.path.basename(two)], timeout=120)
        with open(log, "w") as f:
            f.write(out)
        self.check(status == 0, "the refusal of the second stick ended with %s" % status)
        self.check("%s: left unmounted: drive A: is already served from %s" % (os.path.basename(two), os.path.basename(one))
                   in read(log), "no journal line says why the second stick is left")
        self.check(not os.path.lexists("/run/acs/backing/" + os.path.basename(two)), "the second stick got a private folder")
        self.check(not mounted_from(two), "the second stick is mounted")
        # The first is unharmed.
        self.check(read(A + "/FIRST.TXT") == "first\n", "the first stick's file after the refusal")
        self.check(self.writes(A + "/FIRST.TXT", "again\n", "a"), "the first stick no longer takes writes")
        self.remove_stick(helper)
        self.no_mounts_left(one)
        self.detach(one)
        self.check(succeeds(["fsck.exfat", "-n", self.w("one.img")]), "the first stick is not clean")
        self.look_into(self.w("one.img"))
        self.check(read(self.w("check", "FIRST.TXT")) == "first\nagain\n", "the first stick lost a write")
        run(["umount", self.w("check")])

    def case_replug(self):
        # Pulled and plugged in again, the stick comes back locked, as the host that serves it
        # starts: a program of another user polling a file of the drive in a loop all the while
        # never reads a byte of it, until the guard opens the drive.
        dev = self.make_stick("one", "exfat")
        helper = self.start_helper("one", dev)
        A = self.w("A")
        self.check(not self.writes(A + "/PROBE.TXT", "probe\n"), "a fresh stick is served open")
        self.check(self.ctl("open"), "acsctl open")
        self.check(self.writes(A + "/NOTE.TXT", "the stick's note\n"), "write through the drive")
        self.check(self.ctl("drive A", "lock"), "acsctl lock")
        out = self.w("poller.out")
        poller = self.start_process(NOBODY + ["sh", "-c", 'while :; do cat "$1" 2>&1; sleep 0.01; done', "poller",
                                              A + "/NOTE.TXT"], out)

        def lines():
            return read(out).count("\n")

        def seen_after(line, text):
            """The text appears in the poller's output after that many lines (a minute at most)."""
            return wait_for(lambda: text in "\n".join(read(out).split("\n")[line:]), 60)

        def last():
            return "\n".join(read(out).rstrip("\n").split("\n")[-3:])

        self.check(seen_after(0, "Permission denied"), "the poller does not reach the locked drive: " + last())
        self.remove_stick(helper)
        self.no_mounts_left(dev)
        self.check(seen_after(lines(), "No such file"), "the poller did not see the stick go")
        self.detach(dev)
        dev = self.losetup(self.w("one.img"))
        seen = lines()
        helper = self.start_helper("one", dev)
        self.check(seen_after(seen, "Permission denied"), "the poller does not reach the plugged-in stick: " + last())
        self.check("is loaded and locked for acsdesk on drive A" in read(self.w("helper-one.log")),
                   "the host's journal does not say it locked the drive at its start")
        self.check("the stick's note" not in read(out), "the poller read the stick's file")
        self.check(not succeeds(["cat", A + "/NOTE.TXT"]), "root read the plugged-in stick's file")
        # Opened, the poller reads: it was polling the drive all along.
        self.check(self.ctl("open"), "acsctl open")
        self.check(seen_after(0, "the stick's note"), "the poller never read the opened drive")
        os.killpg(poller.pid, signal.SIGKILL)
        self.remove_stick(helper)
        self.no_mounts_left(dev)

    def case_holder(self):
        dev = self.make_stick("one", "exfat")
        helper = self.start_helper("one", dev)
        A = self.w("A")
        self.check(self.ctl("open"), "acsctl open")
        self.check(self.writes(A + "/HELD.TXT", "held\n"), "write")
        # A program holds the file open across the removal, then reads and writes it again.
        go = self.w("go")
        os.mkfifo(go)
        out = self.w("holder.out")
        holder = self.start_process([sys.executable, "-c", """
import os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
print("open", flush=True)
with open(sys.argv[2]) as go:
    go.read()
for what, call in (("read", lambda: os.pread(fd, 10, 0)), ("write", lambda: os.pwrite(fd, b"x", 0))):
    try:
        call()
        print(what, "succeeded", flush=True)
    except OSError as e:
        print(what, "failed", e.errno, flush=True)
""", A + "/HELD.TXT", go], out)
        self.check(wait_for(lambda: "open" in read(out) or holder.poll() is not None, 60) and "open" in read(out),
                   "the holder did not open the file: " + read(out))
        self.remove_stick(helper)
        self.no_mounts_left(dev)
        # (The holder waits with the pipe open for reading; a holder that has gone is no reader.)
        def tell():
            try:
                fd = os.open(go, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:
                return False
            os.write(fd, b"go\n")
            os.close(fd)
            return True
        self.check(wait_for(lambda: holder.poll() is not None or tell(), 60),
                   "the holder was never ready to be told to go on: " + read(out))
        try:
            holder.wait(120)
        except subprocess.TimeoutExpired:
            self.fail("the holder hangs after the removal")
        self.check("read failed" in read(out), "the holder's read after the removal: " + read(out))
        self.check("write failed" in read(out), "the holder's write after the removal: " + read(out))
        self.detach(dev)
        self.check(succeeds(["fsck.exfat", "-n", self.w("one.img")]), "the stick is not clean after a removal with a holder")

    @staticmethod
    def kernel_has_vfat():
        return "vfat" in read("/proc/filesystems").split()

    def case_fat(self):
        if not self.kernel_has_vfat():
            run(["modprobe", "-q", "vfat"])
        if not self.kernel_has_vfat():
            raise Skip("the kernel has no vfat: FAT's own attribute bits are reached only through it (fusefat keeps none)")
        if not shutil.which("mattrib"):
            raise Skip("needs mattrib (mtools)")
        dev = self.make_stick("one", "vfat")
        helper = self.start_helper("one", dev)
        self.check("with the kernel's vfat" in read(self.w("helper-one.log")), "not served with the kernel's vfat")
        A = self.w("A")
        self.check(self.ctl("open"), "acsctl open")
        self.check(self.writes(A + "/RO.TXT", "a\n") and self.writes(A + "/HID.TXT", "b\n") and
                   succeeds(["mkdir", A + "/SYSDIR"]), "writes")
        for value, path, what in (("0x21", "RO.TXT", "read-only"), ("0x22", "HID.TXT", "hidden"),
                                  ("0x06", "SYSDIR", "hidden and system")):
            self.check(succeeds(["setfattr", "-n", "user.DOSATTRIB", "-v", '"%s"' % value, A + "/" + path]),
                       what + " through the drive")
        self.remove_stick(helper)
        self.no_mounts_left(dev)
        self.detach(dev)
        self.check(succeeds(["fsck.fat", "-n", self.w("one.img")]), "fsck.fat -n")
        # mattrib prints the letters of the set bits in columns before the name: "  A    R     ::/RO.TXT".
        status, out = run(["mattrib", "-i", self.w("one.img"), "::/RO.TXT", "::/HID.TXT", "::/SYSDIR"])
        attrs = []
        for line in out.splitlines():
            words = line.split()
            if words:
                attrs.append(words[-1].replace("::/", "", 1) + " " + "".join(words[:-1]))
        self.check(attrs == ["RO.TXT AR", "HID.TXT AH", "SYSDIR SH"], "mattrib reads: %s" % "\n".join(attrs))

    def case_fusefat(self):
        if self.kernel_has_vfat():
            raise Skip("the kernel has vfat: the stick is not served through fusefat")
        if not shutil.which("fusefat"):
            raise Skip("needs fusefat")
        if not shutil.which("mcopy"):
            raise Skip("needs mcopy (mtools)")
        image = self.w("one.img")
        with open(image, "wb") as f:
            f.truncate(64 << 20)
        self.check(succeeds(["mkfs.vfat", "-n", "STICK", image]), "mkfs.vfat")
        with open(self.w("note.txt"), "w") as f:
            f.write("from Windows\n")
        self.check(succeeds(["mcopy", "-i", image, self.w("note.txt"), "::/NOTE.TXT"]), "mcopy")
        dev = self.losetup(image)
        with open(image, "rb") as f:
            before = f.read()
        helper = self.start_helper("one", dev)
        self.check("with fusefat (FUSE; the kernel has no vfat), read-only" in read(self.w("helper-one.log")),
                   "the journal does not say the stick is read-only through fusefat")
        A = self.w("A")
        self.check(self.ctl("open"), "acsctl open")
        self.check(read(A + "/NOTE.TXT") == "from Windows\n", "the stick's file through the drive")
        self.check(not self.writes(A + "/NEW.TXT", "x\n"), "fusefat took a write")
        self.remove_stick(helper)
        self.no_mounts_left(dev)
        self.detach(dev)
        with open(image, "rb") as f:
            self.check(f.read() == before, "the stick changed while served read-only")

    def case_rule(self):
        rule = os.path.join(self.build, "tools", "acsifs-removable", "70-acsifs-removable.rules")
        installed = ""
        for line in read(rule).splitlines():
            if line.startswith('IMPORT{program}="') and line.endswith(' match"'):
                installed = line[len('IMPORT{program}="'):-len(' match"')]
        status, out = run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "rule_check.py"),
                           rule, self.helper, installed])
        self.check(status == 0, "the rule against the recorded devices: " + out)
        # systemd reads the unit the rule starts without a complaint (its program the build's).
        if shutil.which("systemd-analyze"):
            os.mkdir(self.w("units"))
            unit = self.w("units", "acsifs-removable@loop0.service")
            lines = [("ExecStart=" + self.helper + line[line.index(" "):] if " " in line else "ExecStart=" + self.helper)
                     if line.startswith("ExecStart=") else line
                     for line in read(os.path.join(self.build, "tools", "acsifs-removable",
                                                   "acsifs-removable@.service")).split("\n")]
            with open(unit, "w") as f:
                f.write("\n".join(lines))
            status, out = run(["systemd-analyze", "verify", "--man=no", unit], timeout=60)
            self.check(status == 0 and out.strip() == "", "systemd-analyze verify: " + out)
        # udev itself reads the rule without a complaint, and leaves a loop device (a fixed disk) alone.
        if not shutil.which("udevadm"):
            raise Skip("the rule checked, but udevadm is missing for udev's own reading")
        dev = self.make_stick("one", "vfat")
        status, out = run(["unshare", "-m", "bash", "-c", """
          set -e
          bash "$3"
          mkdir -p /etc/udev/rules.d
          mount -t tmpfs -o mode=0755 none /etc/udev/rules.d
          cp "$1" /etc/udev/rules.d/
          timeout 60 udevadm test --action=add "/sys/class/block/$2" 2>&1
        """, "_", rule, os.path.basename(dev), os.path.join(TOP, "tests", "support", "drop_inherited_drives.sh")],
            timeout=120)
        self.check(status == 0, "udevadm test: " + "\n".join(out.splitlines()[-5:]))
        self.check("Reading rules file: /etc/udev/rules.d/70-acsifs-removable.rules" in out, "udevadm did not read the rule")
        complaints = [l for l in out.splitlines() if "70-acsifs-removable.rules:" in l and
                      any(w in l.lower() for w in ("invalid", "error", "unknown", "ignor"))]
        self.check(not complaints, "udevadm complains: " + "\n".join(complaints))
        self.check(not any(l.startswith("UDISKS_IGNORE=1") or (l.startswith("SYSTEMD_WANTS=") and "acsifs-removable" in l)
                           for l in out.splitlines()), "the rule claimed a loop device")

    def case_refusals(self):
        # Each refusal leaves the stick unmounted, says why, and leaves nothing behind.
        dev = self.make_stick("one", "exfat")
        name = os.path.basename(dev)

        def refused(what, expected, text, *args):
            status, out = run([self.helper] + list(args), timeout=60)
            self.check(status == expected, "%s: exit status %s, not %s: %s" % (what, status, expected, out))
            self.check(text in out, "%s: the journal does not say '%s': %s" % (what, text, out))
            self.check(not mounted_at(self.w("A")), what + ": drive A: is mounted")
            self.check(not mounted_from(dev), what + ": the stick is mounted")
            self.check(not os.path.lexists("/run/acs/backing/" + name), "%s: /run/acs/backing/%s is left" % (what, name))

        # Settings others could change name a program run as root: nothing is served from them.
        shutil.copy(self.conf, self.w("open.conf"))
        os.chmod(self.w("open.conf"), 0o666)
        refused("settings others may write", 1, "must be owned by root and writable by nobody else",
                "--config", self.w("open.conf"), "serve", name)
        with open(self.w("bad.conf"), "w") as f:
            f.write("guard all\nmountpoint /x\n")
        refused("a wrong setting", 1, "line 2: unknown setting: mountpoint", "--config", self.w("bad.conf"), "serve", name)
        # A device name from outside never becomes a path of its own choosing.
        refused("a device name with a path in it", 2, "not a device name: ../" + name,
                "--config", self.conf, "serve", "../" + name)
        refused("a name that is no block device", 1, "/dev/null is not a block device", "--config", self.conf, "serve", "null")
        # A file system the settings leave out, and none at all.
        settings = read(self.conf)
        with open(self.conf, "w") as f:
            f.write(settings + "filesystems vfat\n")
        refused("exFAT left out by the settings", 0, "its file system (exfat) is not one the drive is served from",
                "--config", self.conf, "serve", name)
        with open(self.conf, "w") as f:
            f.write(settings)
        blank = self.w("blank.img")
        with open(blank, "wb") as f:
            f.truncate(8 << 20)
        bdev = self.losetup(blank)
        refused("a stick without a file system", 0, "its file system (none found)",
                "--config", self.conf, "serve", os.path.basename(bdev))
        # A private folder that something is mounted on already (a helper that was killed): named,
        # with the command that clears it, and left as it is.
        priv = "/run/acs/backing/" + name
        os.makedirs(priv, mode=0o700, exist_ok=True)
        self.check(succeeds(["mount", "-t", "tmpfs", "-o", "mode=0700", "stale", priv]), "cannot mount a stale tmpfs")
        status, out = run([self.helper, "--config", self.conf, "serve", name], timeout=60)
        self.check(status == 1, "a stale private mount: exit status %s" % status)
        self.check("clear it with: umount -l " + priv in out, "a stale private mount: " + out)
        self.check(any(m[0] == priv and m[2] == "tmpfs" for m in mounts()), "the stale mount was touched")
        run(["umount", priv])
        os.rmdir(priv)

    def main(self):
        cases = {"rule", "exfat", "replug", "second", "holder", "refusals", "fat", "fusefat"}
        if self.case not in cases:
            print("unknown case " + self.case, file=sys.stderr)
            return 2
        try:
            with self.stack:
                self.prerequisites()
                self.set_up()
                try:
                    getattr(self, "case_" + self.case)()
                except Fail as e:
                    # Said with the helpers' journals before the clean-up removes them.
                    print("FAIL: %s" % e, file=sys.stderr)
                    self.print_logs()
                    return 1
        except Skip as e:
            print("SKIP: %s" % e, file=sys.stderr)
            return 77
        except Fail as e:  # (in the set-up)
            print("FAIL: %s" % e, file=sys.stderr)
            return 1
        print("PASS: " + self.case)
        return 0

    def print_logs(self):
        for f in sorted(os.listdir(self.T)):
            if f.startswith("helper") and f.endswith(".log"):
                print("--- " + self.w(f), file=sys.stderr)
                print(read(self.w(f)), file=sys.stderr, end="")


def on_signal(number, frame):
    raise SystemExit(1)


if __name__ == "__main__":
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, on_signal)
    sys.exit(Test(os.path.abspath(sys.argv[1]), sys.argv[2]).main())
