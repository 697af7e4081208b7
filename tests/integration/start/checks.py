"""What the start tests share: their checks, the processes they start, and their fixtures.

A failure is counted and reported, never ended at, so that one run says every check that failed.
Every process a test starts is started through a Processes stack, which ends it (and what it
started in its own process group) when the stack closes, whatever ended the test; every wait
is a wait for a condition, bounded generously (two minutes unless said otherwise).
"""
import contextlib
import ctypes
import glob
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time

TOP = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
HERE = os.path.join(TOP, "tests", "integration", "start")
sys.path.insert(0, os.path.join(TOP, "scripts"))
from bringup import accounts, programs, state as states  # noqa: E402
from bringup.common import Failure, mounted  # noqa: E402,F401 (mounted: the tests take it from here)
from bringup.service import Service, ServiceError  # noqa: E402
START = os.path.join(TOP, "scripts", "start.sh")
ACCOUNT = "acsdesk"
PERSON = "acsperson"
# The launcher, as the build names it (its path comes from the test's environment).
SESSION = os.environ.get("ACSDESK_SESSION") or os.path.join(TOP, "tools", "acsdesk-session", "acsdesk-session")
# The sample top-level folders of a new drive A:.
SAMPLE_FOLDERS = ["USERS", "USERS/IVANOV", "USERS/PETROV", "PUBLIC", "DOCS", "PROJECTS", "ARCHIVE"]
WAIT = 120.0


def skip(reason):
    print("skipped: " + reason, flush=True)
    sys.exit(77)


def oneline(text):
    """A tool's output as one line, its lines joined with "; "."""
    return "; ".join(text.rstrip("\n").split("\n")) if text else ""


def session_command():
    """The launcher's command: a script is run by bash, a program as it is."""
    with open(SESSION, "rb") as f:
        head = f.read(2)
    return ["bash", SESSION] if head == b"#!" else [SESSION]


def as_person(*command):
    return ["setpriv", "--reuid=" + PERSON, "--regid=" + PERSON, "--clear-groups", "--inh-caps=-all", "--"] + list(command)


def as_account(*command):
    return ["setpriv", "--reuid=" + ACCOUNT, "--regid=" + ACCOUNT, "--init-groups", "--inh-caps=-all", "--"] + list(command)


CONNECT = "import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])"


def run(command, input=None, env=None, timeout=None, cwd=None):
    """Runs a command to its end; gives (status, what it printed on stdout and stderr together).
    A status of 128 + N says signal N ended it."""
    try:
        p = subprocess.run(command, input=input, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           stdin=None if input is not None else subprocess.DEVNULL, env=env,
                           timeout=timeout, cwd=cwd)
    except FileNotFoundError as e:
        return 127, str(e)
    return exit_status(p.returncode), p.stdout.decode(errors="replace")


def output(command, env=None):
    """What a command prints on its standard output (its errors go nowhere), and its status."""
    p = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    return exit_status(p.returncode), p.stdout.decode(errors="replace")


def exit_status(code):
    return 128 - code if code < 0 else code


def succeeds(command, **kw):
    return run(command, **kw)[0] == 0


class Checks:
    """The failures of one run, counted; the end of the run says how many."""

    def __init__(self):
        self.failures = 0
        self.waited = ""

    def fail(self, what):
        print("FAILED: " + what, file=sys.stderr, flush=True)
        self.failures += 1

    def check(self, what, command):
        """The command (a list, or a function giving True or (False, why)) succeeds."""
        if callable(command):
            ok, out = as_result(command())
            if not ok:
                self.fail(what + (" (" + out + ")" if out else ""))
            return ok
        status, out = run(command)
        if status != 0:
            self.fail("%s (status %d%s)" % (what, status, ": " + oneline(out) if out else ""))
        return status == 0

    def wait_for(self, condition, bound=WAIT):
        """Waits, for at most BOUND seconds, until CONDITION holds: a command (a list) that
        succeeds, or a function that gives True (or (True, ...)). When it never does, self.waited
        says how it failed the last time."""
        deadline = time.monotonic() + bound
        pause = 0.02
        while True:
            if callable(condition):
                ok, out = as_result(condition())
                why = out
            else:
                status, out = run(condition)
                ok = status == 0
                out = "\n".join(out.rstrip("\n").split("\n")[-5:]) if out else ""
                why = "%s ended with status %d%s" % (" ".join(condition), status, ": " + oneline(out) if out else "")
            if ok:
                return True
            if time.monotonic() > deadline:
                self.waited = why or "the condition never held"
                return False
            time.sleep(pause)
            pause = min(pause * 2, 0.2)

    def finish(self):
        if self.failures:
            print("%d check(s) failed" % self.failures, file=sys.stderr, flush=True)
            sys.exit(1)
        print("all checks passed", flush=True)
        sys.exit(0)


def as_result(value):
    if isinstance(value, tuple):
        return bool(value[0]), value[1] if len(value) > 1 and value[1] is not None else ""
    return bool(value), ""


def alive(pid):
    """Whether PID is still there and no zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def group_lives(pgid):
    """Whether a process of the process group PGID is still there (so that the number is still
    that group's)."""
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[2]) == pgid:
                        return True
            except (OSError, IndexError, ValueError):
                pass
    return False


def _end_with_test():
    # A test killed outright (a timeout's SIGKILL) leaves nothing running: its processes get
    # SIGTERM when it goes.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM, 0, 0, 0)  # PR_SET_PDEATHSIG


class Process:
    """A process of the test's, started in the background (its own process group unless asked
    otherwise), its output to a file or nowhere."""

    def __init__(self, command, stdin=None, stdout=None, stderr=None, env=None, group=True, cwd=None,
                 pass_fds=()):
        self.command = command
        ins = open(stdin, "rb") if isinstance(stdin, str) else subprocess.DEVNULL if stdin is None else stdin
        outs = open(stdout, "wb") if isinstance(stdout, str) else subprocess.DEVNULL if stdout is None else stdout
        errs = subprocess.STDOUT if isinstance(stderr, str) and stderr == stdout else \
            open(stderr, "wb") if isinstance(stderr, str) else subprocess.DEVNULL if stderr is None else stderr
        try:
            self.popen = subprocess.Popen(command, stdin=ins, stdout=outs, stderr=errs, env=env, cwd=cwd,
                                          process_group=0 if group else None, pass_fds=pass_fds,
                                          preexec_fn=_end_with_test)
        finally:
            for f in (ins, outs, errs):
                if hasattr(f, "close") and f not in (stdin, stdout, stderr):
                    f.close()
        self.pid = self.popen.pid
        self.group = group
        self.status = None

    def running(self):
        return self.popen.poll() is None

    def send(self, sig, group=False):
        if self.running():
            try:
                if group and self.group:
                    os.killpg(self.pid, sig)
                else:
                    os.kill(self.pid, sig)
            except ProcessLookupError:
                pass

    def wait(self, bound=None):
        """Its exit status (128 + N when signal N ended it), or None when it still runs after
        BOUND seconds."""
        try:
            code = self.popen.wait(timeout=bound)
        except subprocess.TimeoutExpired:
            return None
        self.status = exit_status(code)
        return self.status

    def stop(self, sig=signal.SIGTERM, bound=60):
        """Ends it: SIGSIG, then after BOUND seconds SIGKILL, to its process group too."""
        if self.running():
            self.send(sig)
            if self.wait(bound) is None:
                self.send(signal.SIGKILL, group=True)
                self.wait()
        if self.group and group_lives(self.pid):
            try:
                os.killpg(self.pid, signal.SIGKILL)  # what it left in its group
            except (ProcessLookupError, PermissionError):
                pass
        return self.wait()


class Processes(contextlib.ExitStack):
    """The processes of a test, ended (in the reverse order of their start) when it closes."""

    def start(self, command, **kw):
        p = Process(command, **kw)
        self.callback(p.stop)
        return p


def read(path, default=""):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return default


def tail(path, n):
    return "\n".join(read(path).rstrip("\n").split("\n")[-n:]) if read(path) else ""


def pgrep(*args):
    status, out = run(["pgrep"] + list(args))
    return [int(p) for p in out.split()] if status == 0 else []


def readlink(path):
    try:
        return os.readlink(path)
    except OSError:
        return None


def uid_of(name):
    return pwd.getpwnam(name).pw_uid


def mktemp(prefix):
    """A scratch folder, 0755 (the account and the person look into it), removed when the
    stack closes."""
    d = tempfile.mkdtemp(prefix=prefix, dir="/tmp")
    os.chmod(d, 0o755)
    return d


class Bringup:
    """The bring-up's steps that the tests take themselves (the account, the person, the state
    folder, the launcher's reasons), each run through the bring-up's own code (python3 -m bringup
    step) in a process of its own."""

    def __init__(self, me):
        self.me = me

    def step(self, *args, input=None, env=None, stdout=None, stderr=None):
        """Runs one step (its name and arguments); gives its status and output (standard output
        and error together, unless both go to the files STDOUT and STDERR)."""
        e = dict(os.environ if env is None else env)
        e["ACS_SESSION"] = SESSION
        e["PYTHONPATH"] = os.path.join(TOP, "scripts")
        argv = ["/usr/bin/python3", "-P", "-m", "bringup", "step", "--as", self.me] + list(args)
        stdin = None if input is not None else subprocess.DEVNULL
        if stdout is not None:
            with open(stdout, "wb") as o, open(stderr, "wb") as r:
                p = subprocess.run(argv, input=input, stdout=o, stderr=r, stdin=stdin, env=e)
            return exit_status(p.returncode), ""
        p = subprocess.run(argv, input=input, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=stdin, env=e)
        return exit_status(p.returncode), p.stdout.decode(errors="replace")

    def person(self):
        """The account acsdesk and the local person acsperson, made when missing."""
        status, out = self.step("person", PERSON)
        if status != 0:
            sys.stderr.write(out)
            print("%s: the bring-up's step failed (status %d): person %s" % (self.me, status, PERSON),
                  file=sys.stderr, flush=True)
            sys.exit(1)

    def state_prepare(self, build, state, password="secret12"):
        """A state folder with a data folder whose administrator is admin."""
        return self.step("state-prepare", build, state, "admin", "--password-stdin",
                         input=(password + "\n").encode())[0] == 0

    def desk_reason(self, build, desk_build, state, display, xauthority, wayland=""):
        """Starts DESK_BUILD's acsdesk through the launcher on the drive of STATE (prepared with
        BUILD) as the bring-up starts it, waits for its end and gives its status and what the
        bring-up said of it."""
        args = ["desk", build, desk_build, state, display, xauthority] + (["--wayland", wayland] if wayland else [])
        e = dict(os.environ, ACS_SESSION=SESSION, PYTHONPATH=os.path.join(TOP, "scripts"))
        p = subprocess.run(["/usr/bin/python3", "-P", "-m", "bringup", "step", "--as", self.me] + args,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=e)
        return exit_status(p.returncode), p.stderr.decode(errors="replace")


def person_ids():
    p = pwd.getpwnam(PERSON)
    return p.pw_uid, p.pw_gid


def bringup_step(me, step, *args, **kw):
    """Runs a step of the bring-up; a step that fails ends the test, saying why."""
    try:
        return step(*args, **kw)
    except Failure as e:
        print("%s: %s" % (me, e), file=sys.stderr, flush=True)
        sys.exit(1)


class PrivateDisplay:
    """The bring-up's private X server, opened to the person, with openbox run as the person;
    ended when the stack closes."""

    def __init__(self, procs, size="1024x768"):
        d = programs.PrivateDisplay(accounts.Person(PERSON), size)
        bringup_step("display", procs.enter_context, d)
        self.display, self.xauthority = d.display, d.xauthority
        self.env = dict(os.environ, DISPLAY=self.display, XAUTHORITY=self.xauthority)

    def run(self, command, utf8=False):
        env = dict(self.env, LC_ALL="C.UTF-8") if utf8 else self.env
        return run(command, env=env)

    def open_to_account(self):
        """Whether the display lets the account in."""
        status, out = run(["xhost"], env=self.env)
        return status == 0 and ("SI:localuser:" + ACCOUNT) in out.split("\n")


def launcher_records(display):
    """What the launchers of this machine note of the display DISPLAY (their records and the
    mark of a grant they made), to say why a grant was left."""
    key = display.split(".")[0].replace("/", "_")
    out = []
    for path in sorted(glob.glob("/run/acsdesk-session/%s.*" % glob.escape(key))):
        fields = read(path).split()
        state = ""
        if fields and fields[0].isdigit():
            state = " (running)" if alive(int(fields[0])) else " (gone)"
        out.append(os.path.basename(path) + state)
    return "launchers' records: " + (", ".join(out) or "none")


def account_processes(display, before):
    """ "PID(NAME)" of each process of the account whose environment names DISPLAY, zombies and
    the pids BEFORE aside."""
    return " ".join(programs.account_processes(display, before))


def desk_of(data):
    """The pid of the acsdesk of the account that runs in the data folder DATA, or None."""
    for pid in pgrep("-u", ACCOUNT, "-x", "acsdesk"):
        if readlink("/proc/%d/cwd" % pid) == data:
            return pid
    return None


class Mount:
    """The bring-up's drive A: of STATE served by BUILD's acsifs (up once it said READY=1);
    stopped and unmounted when the stack closes."""

    def __init__(self, procs, build, state):
        self.drive = programs.Drive(build, states.State(state), accounts.Person(PERSON))
        bringup_step("mount", procs.enter_context, self.drive)
        self.point = self.drive.state.mount
        self.socket = self.drive.state.socket

    def unmount(self):
        self.drive.unmount()


def host(procs, argv, log):
    """Starts acsifs (ARGV) in the background, its output appended to LOG, and waits for its
    READY=1; it is stopped when the stack PROCS closes. A host that ends first or never says it
    ends the test, saying why."""
    h = Service(argv, name="acsifs", log=log)
    procs.callback(h.stop)
    try:
        h.start()
    except ServiceError as e:
        print(str(e), file=sys.stderr, flush=True)
        sys.exit(1)
    return h


def wait_ready(process, served, bound=WAIT):
    """Waits until PROCESS (a program that says nothing when it is ready) serves (SERVED gives
    True), or ends. True when it serves."""
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        if served():
            return True
        if not process.running():
            process.wait()
            return False
        time.sleep(0.05)
    return served()


def require_programs(*names):
    for p in names:
        if shutil.which(p) is None:
            skip("needs %s (bash scripts/install-deps.sh)" % p)
