"""The end-to-end day and the hostile road, brought up and taken down as the main command brings up
its own; tests/e2e/day.py and tests/e2e/hostile.py play them through the screen.

    python3 -m bringup day [--as NAME] [--person USER] [--challenge-wait SECONDS] BUILD SHOTS
    python3 -m bringup hostile BUILD SHOTS

BUILD holds acsifs, acsentry.vxd, acsinit and acsdesk (the hostile road also acsifs-removable); the
test command's is a tree made with ACS_TEST_CHALLENGE_INTERVAL_MS, whose challenges come within
seconds, and the main command's --tour plays the same day on its Release tree (the driver waits for
each challenge, up to --challenge-wait seconds, default 200). The PNG of each step goes to SHOTS.
As root; without /dev/fuse each is skipped (exit status 77), saying why. Each runs in a session of
its own, on a session bus of its own (dbus-run-session). The day's messages begin with NAME
(default e2e; the main command's tour gives its own).

The day: acsifs as root with --allow-other, the person's owner and group, and a device socket only
the group acsdesk may use; acsdesk as the account acsdesk through the launcher, in a data folder
that account alone owns, on a private display opened to that account alone, with its
accessibility bus (the launcher's --a11y); the person (default: the local account acsperson, made
when missing) runs the programs that try the drive. Nothing is left behind, also when the day fails.
The hostile road: the person is an unprivileged account of its own (acshostile); the road starts
the main command itself, on the state folder and private display made here.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

from . import accounts, state as state_mod
from .common import ACCOUNT, TOP, Failure, foreground, mounted, say, supervised
from .programs import Desk, Drive, PrivateDisplay, _is_char, account_processes, require_fuse

HERE = os.path.join(TOP, "tests", "e2e")
PYTHON = "/usr/bin/python3"


def _outer(command, me, argv):
    """Checks what is needed, then runs COMMAND again in a session of its own, on a bus of its own."""
    if not _is_char("/dev/fuse"):
        print("SKIP: this machine has no /dev/fuse, so drive A: cannot be mounted", flush=True)
        return 77
    if os.geteuid() != 0:
        say(me, "runs as root (it mounts the drive and runs acsdesk as its own account)")
        return 1
    _reexec(command, argv)


def _reexec(command, argv):
    env = dict(os.environ, PYTHONPATH=os.path.join(TOP, "scripts"))
    bus = ["--dbus-daemon=" + os.path.join(HERE, "session-bus")] if command == "day" else []
    sys.stdout.flush()
    sys.stderr.flush()
    os.execvpe("setsid", ["setsid", "--wait", "dbus-run-session"] + bus +
               ["--", PYTHON, "-m", "bringup", command, "--inner"] + argv, env)


def reexec_day(build, shots, me, person, challenge_wait):
    """The main command's tour: the day on BUILD, in place of this process."""
    _reexec("day", ["--as", me, "--person", person, "--challenge-wait", str(challenge_wait), build, shots])


def _session_processes():
    """pid -> (ppid, name) of the processes of this session."""
    sid = os.getsid(0)
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                text = f.read()
            name = text[text.index("(") + 1:text.rindex(")")]
            fields = text.rsplit(")", 1)[1].split()
            if int(fields[3]) == sid and fields[0] != "Z":
                found[int(entry)] = (int(fields[1]), name)
        except (OSError, ValueError, IndexError):
            continue
    return found


def _scratch(prefix):
    """A folder in /tmp whose path acsdesk does not hide (it hides every folder around its working
    folder whose path holds keys, stats or users)."""
    while True:
        path = tempfile.mkdtemp(prefix=prefix, dir="/tmp")
        if any(w in path for w in ("keys", "stats", "users")):
            os.rmdir(path)
            continue
        os.chmod(path, 0o755)
        return path


def _tail(path, lines=50):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return "\n".join(f.read().rstrip("\n").split("\n")[-lines:])
    except OSError:
        return ""


def _shots(folder):
    os.makedirs(folder, exist_ok=True)
    folder = os.path.realpath(folder)
    for name in os.listdir(folder):
        if name.endswith(".png"):
            os.unlink(os.path.join(folder, name))
    return folder


class Run:
    """What a day or a road started, taken down however it ends: acsdesk, the drive, the display, the
    scratch folders."""

    def __init__(self):
        self.desk = self.drive = self.display = None
        self.state_dir = None
        self.scratch = []

    def close(self):
        for step in (lambda: self.desk and self.desk.stop(), lambda: self.drive and self.drive.unmount(),
                     lambda: self.display and self.display.__exit__()):
            try:
                step()
            except Exception as e:
                print("teardown: %s" % e, file=sys.stderr)
        if self.state_dir and os.path.isdir(self.state_dir) and not mounted(os.path.join(self.state_dir, "A")):
            shutil.rmtree(self.state_dir, ignore_errors=True)
        for d in self.scratch:
            shutil.rmtree(d, ignore_errors=True)


def _supervised(me, body):
    """Runs body(run) with SIGINT and SIGTERM ending it (130, 143) and everything taken down."""
    run = Run()
    return supervised(me, lambda: body(run), run.close,
                      ((2, "SIGINT", 130), (15, "SIGTERM", 143)))


def day_main(argv):
    inner = bool(argv) and argv[0] == "--inner"
    rest = argv[1:] if inner else argv
    me = "e2e"
    if len(rest) >= 2 and rest[0] == "--as":
        me = rest[1]
    if not inner:
        return _outer("day", me, rest)
    p = argparse.ArgumentParser(prog="bringup day")
    p.add_argument("--as", dest="me", default="e2e")
    p.add_argument("--person", default="acsperson")
    p.add_argument("--challenge-wait", default="200")
    p.add_argument("build")
    p.add_argument("shots")
    o = p.parse_args(rest)
    return _supervised(o.me, lambda run: _day(run, o))


def _day(run, o):
    me = o.me
    build = os.path.realpath(o.build)
    shots = _shots(o.shots)
    password = "s3cret-day"
    # The processes of this session before the day: whatever is in it at the end besides them was left.
    baseline = set(_session_processes())

    require_fuse()
    accounts.Account().ensure()
    if o.person == "acsperson":
        accounts.person_local("acsperson")
    person = accounts.Person(o.person)

    run.state_dir = _scratch("acs-day.")
    st = state_mod.prepare(build, run.state_dir, "admin", True, stdin=(password + "\n").encode(), quiet=True)
    # The day's folders and files are there before acsdesk starts: it hides what it finds then.
    if subprocess.run([PYTHON, os.path.join(HERE, "day.py"), "prepare", "--backing", st.backing]).returncode != 0:
        return 1
    run.drive = Drive(build, st, person)
    run.drive.__enter__()
    run.display = PrivateDisplay(person, "1280x1024")
    run.display.__enter__()
    display = run.display.display
    # The account's processes before the day, which may name the same display number.
    account_before = set(_account_pids())
    os.environ["DISPLAY"] = display
    os.environ["XAUTHORITY"] = run.display.xauthority
    # acsdesk with a session bus of the account's own carrying its accessibility bus, which the
    # driver finds through the display.
    run.desk = Desk(build, st, display, run.display.xauthority, a11y=True)
    run.desk.start()

    code = foreground([PYTHON, os.path.join(HERE, "day.py"), "play", "--display", display, "--mount", st.mount,
                        "--backing", st.backing, "--data", st.data, "--shots", shots, "--admin", "admin",
                        "--password-stdin", "--person", person.name, "--socket", st.socket,
                        "--desk-pid", str(run.desk.pid), "--bench", os.path.join(run.state_dir, "bench"),
                        "--challenge-wait", o.challenge_wait], input=(password + "\n").encode())
    if code != 0:
        print("---- acsdesk printed:\n" + _tail(os.path.join(st.logs, "acsdesk.log")), flush=True)
        print("---- acsifs printed:\n" + _tail(os.path.join(st.logs, "acsifs.log")), flush=True)
        return code

    # acsdesk has ended by itself ("Выйти"); the clean-up leaves no mount and no process.
    status = run.desk.wait()
    if run.desk.reason:
        say(me, run.desk.reason)
    if status != 0:
        raise Failure("acsdesk ended with status %d" % status)
    run.drive.unmount()
    if mounted(st.mount):
        raise Failure("drive A: is still mounted after the clean-up")
    run.display.__exit__()
    # Nothing of the account's on the day's display outlives acsdesk (a session bus it started by
    # itself would): what ends with it is given a minute to go.
    deadline = time.monotonic() + 60
    left = account_processes(display, account_before)
    while left and time.monotonic() < deadline:
        time.sleep(0.1)
        left = account_processes(display, account_before)
    if left:
        raise Failure("processes of the account %s left after the clean-up: %s" % (ACCOUNT, " ".join(left)))
    me_pid = os.getpid()
    now = _session_processes()
    left = ["%d(%s)" % (pid, name) for pid, (ppid, name) in sorted(now.items())
            if pid not in baseline and pid != me_pid and ppid != me_pid]
    if left:
        raise Failure("processes left after the clean-up: %s" % " ".join(left))
    say(me, "the day passed; its screenshots are in %s" % shots, err=False)
    return 0


def _account_pids():
    import pwd
    try:
        uid = pwd.getpwnam(ACCOUNT).pw_uid
    except KeyError:
        return []
    pids = []
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and os.stat("/proc/" + entry).st_uid == uid:
                pids.append(int(entry))
        except OSError:
            continue
    return pids


def hostile_main(argv):
    inner = bool(argv) and argv[0] == "--inner"
    rest = argv[1:] if inner else argv
    if not inner:
        return _outer("hostile", "hostile", rest)
    if len(rest) != 2:
        print("usage: python3 -m bringup hostile BUILD-FOLDER SHOTS-FOLDER", file=sys.stderr)
        return 2
    return _supervised("hostile", lambda run: _hostile(run, rest[0], rest[1]))


def _hostile(run, build, shots):
    build = os.path.realpath(build)
    shots = _shots(shots)
    password = "s3cret-road"
    require_fuse()
    accounts.Account().ensure()
    accounts.person_local("acshostile")
    person = accounts.Person("acshostile")
    run.state_dir = _scratch("acs-hostile.")
    work = _scratch("acs-hostile-work.")
    run.scratch.append(work)
    st = state_mod.prepare(build, run.state_dir, "admin", True, stdin=(password + "\n").encode(), quiet=True)
    if subprocess.run([PYTHON, os.path.join(HERE, "hostile.py"), "prepare", "--backing", st.backing]).returncode != 0:
        return 1
    run.display = PrivateDisplay(person, "1280x1024")
    run.display.__enter__()
    os.environ["DISPLAY"] = run.display.display
    os.environ["XAUTHORITY"] = run.display.xauthority
    return foreground([PYTHON, os.path.join(HERE, "hostile.py"), "road", "--top", TOP, "--build", build,
                        "--state", run.state_dir, "--work", work, "--display", run.display.display,
                        "--xauthority", run.display.xauthority, "--person", person.name, "--admin", "admin",
                        "--password-stdin", "--shots", shots], input=(password + "\n").encode())
