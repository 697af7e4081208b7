"""The pieces the fair benchmark's programs share (run.py, memory.py, threads.py, and the guard's
bench in bench/device): the Release build, the peer pass-through, a work folder, and a Bench that
starts the servers, loads the driver and stops everything it started, in the reverse order, however
the program ends (an error, Ctrl-C, SIGTERM, SIGHUP, or its own end, which ends every child).

Every program is started as a service (scripts/bringup/service.py): acsifs is waited for by its
own word, READY=1, the other servers by their mount appearing in the mount table, each within a
bound; a server that ends before it serves fails the start with the end of its log.
"""
import contextlib
import ctypes
import os
import pathlib
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts"))
from bringup.service import Service, ServiceError  # noqa: E402

# How long a server may take to serve, and a driver to answer: generous, for a busy machine.
START_BOUND = 120.0


class BenchError(Exception):
    """A step of the bench failed; the message says which and how."""


def need_root():
    if os.geteuid() != 0:
        raise BenchError("run as root (it mounts)")


def loadavg():
    """The machine's load average over 1, 5 and 15 minutes."""
    return " ".join(pathlib.Path("/proc/loadavg").read_text().split()[:3])


def status_kib(pid, field):
    """A field of /proc/PID/status in KiB (VmHWM, VmRSS)."""
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise BenchError(f"no {field} for process {pid}")


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def raise_descriptors():
    """passthrough_hp keeps a descriptor per known entry: the limit goes as high as allowed."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 1048576 if hard == resource.RLIM_INFINITY else min(1048576, hard)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def run(argv, **kw):
    """Runs a command to its end; a failure raises with its status and output."""
    p = subprocess.run([str(a) for a in argv], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)
    if p.returncode != 0:
        raise BenchError(f"{' '.join(str(a) for a in argv)} failed with status {p.returncode}:"
                         f" {p.stderr.strip() or p.stdout.strip()}")
    return p.stdout


class Build:
    """The Release tree with acsifs, the driver, its tools and the bench programs, and passthrough_hp
    built beside them from the copy kept beside the project (ACS_PASSTHROUGH_HP names another)."""

    def __init__(self, targets, default="build/bench-fair"):
        self.dir = (ROOT / os.environ.get("ACS_BENCH_BUILD", default)).resolve()
        jobs = os.environ.get("ACS_BENCH_JOBS", "4")
        run(["cmake", "-S", ROOT, "-B", self.dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"])
        run(["cmake", "--build", self.dir, "-j", jobs, "--target", *targets])
        self.acsifs = self.dir / "acsifs/program/acsifs"
        self.modules = self.dir / "acsentry"
        self.acsctl = self.dir / "tools/acsctl/acsctl"
        self.acsmon = self.dir / "tools/acsmon/acsmon"
        self.load = self.dir / "bench/fair/fair_load"

    def passthrough_hp(self):
        peer = pathlib.Path(os.environ.get("ACS_PASSTHROUGH_HP", ROOT.parent / "shared/peers/passthrough_hp"))
        if not (peer / "passthrough_hp.cc").is_file():
            peer = pathlib.Path("/work/shared/peers/passthrough_hp")
        src = peer / "passthrough_hp.cc"
        if not src.is_file():
            raise BenchError(f"no passthrough_hp source at {peer} (ACS_PASSTHROUGH_HP names its folder)")
        binary = self.dir / "passthrough_hp"
        if not binary.exists() or src.stat().st_mtime > binary.stat().st_mtime:
            flags = run(["pkg-config", "--cflags", "fuse3"]).split()
            libs = run(["pkg-config", "--libs", "fuse3"]).split()
            run(["g++", "-O2", "-std=c++17", "-DHAVE_UTIMENSAT", "-DHAVE_POSIX_FALLOCATE", "-DHAVE_SETXATTR",
                 "-DHAVE_SYS_XATTR_H", *flags, f"-I{peer}", src, "-o", binary, *libs, "-lpthread"])
        return binary


def mounted(path):
    """Whether PATH is the mount point of a line of /proc/self/mountinfo."""
    want = _escape(os.path.realpath(path))
    with open("/proc/self/mountinfo") as table:
        return any(len(f) > 4 and f[4] == want for f in (line.split() for line in table))


def _escape(path):
    """A path as the mount table writes it: blank, tab, newline and backslash in octal."""
    return "".join(f"\\{ord(c):03o}" if c in " \t\n\\" else c for c in path)


def wait_for(what, condition, bound, alive=None):
    """Waits until condition() holds, within BOUND seconds; ALIVE() false ends the wait at once."""
    end = time.monotonic() + bound
    pause = 0.005
    while True:
        if condition():
            return
        if alive is not None and not alive():
            raise BenchError(f"{what}: the process ended first")
        if time.monotonic() > end:
            raise BenchError(f"{what}: not within {bound:.0f} s")
        time.sleep(pause)
        pause = min(pause * 2, 0.1)


class Bench(contextlib.ExitStack):
    """A work folder and everything started in it, stopped and removed when the block ends, the
    last started first; a mount still there after its server ended is taken down."""

    def __init__(self, build):
        super().__init__()
        self.build = build
        base = os.environ.get("ACS_FAIR_DIR", "/var/tmp")
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="acs-fair.", dir=base))
        self.work.chmod(0o755)
        self.callback(shutil.rmtree, self.work, ignore_errors=True)

    def service(self, argv, log, **kw):
        """A program of the bench, started (with notify, once it said READY=1) and stopped at the
        end. Its standard output and error go to LOG."""
        svc = Service(argv, log=log, **kw)
        try:
            svc.start()
        except ServiceError as e:
            raise BenchError(str(e)) from None
        self.callback(svc.stop)
        return svc

    def _unmount_at_end(self, mount):
        def unmount():
            if mounted(mount):
                for argv in (["fusermount3", "-u", mount], ["umount", mount], ["umount", "-l", mount]):
                    if subprocess.run([str(a) for a in argv], stderr=subprocess.DEVNULL).returncode == 0:
                        break
        self.callback(unmount)

    def _mounting_server(self, argv, mount):
        self._unmount_at_end(mount)
        svc = self.service(argv, f"{mount}.log", notify=False)
        try:
            wait_for(f"mounting {mount}", lambda: mounted(mount), START_BOUND, svc.running)
        except BenchError as e:
            raise BenchError(f"{e}: {svc.log_tail()}") from None
        return svc

    def php(self, backing, mount):
        """libfuse's passthrough_hp run strict: no kernel cache, direct I/O, every call reaches it."""
        return self._mounting_server([self.build.passthrough_hp(), "--foreground", "--nocache", "--direct-io",
                                      "--nopassthrough", "--num-threads=16", "--clone-fd", backing, mount], mount)

    def bindfs(self, backing, mount):
        return self._mounting_server(["bindfs", "--multithreaded", "-f", "-o",
                                      "direct_io,entry_timeout=0,attr_timeout=0,negative_timeout=0",
                                      backing, mount], mount)

    def native(self, backing, mount):
        self._unmount_at_end(mount)
        run(["mount", "--bind", backing, mount])

    def acsifs(self, backing, mount, socket, threads=None):
        """acsifs in the foreground with its device socket at SOCKET, open with no driver until one
        is loaded, waited for by its READY=1."""
        argv = [self.build.acsifs, "--foreground", "--open", "--socket", socket, "--modules", self.build.modules]
        if threads:
            argv += ["--threads", str(threads)]
        self._unmount_at_end(mount)
        svc = self.service(argv + [backing, mount], f"{mount}.log", ready_timeout=START_BOUND)
        if not mounted(mount) or not os.path.exists(socket):
            raise BenchError(f"acsifs at {mount} said READY=1 without its mount and socket: {svc.log_tail()}")
        return svc

    def driver(self, socket, mount):
        """The driver loaded over SOCKET by acsctl's open of the device, list mode with A:\\BENCH
        granted; acsctl keeps the handle (and so the driver) while its input stays open, to the end,
        when the input is closed first (an orderly close). The driver must then refuse OUTSIDE.TXT at
        MOUNT (outside the granted folder): it decides."""
        said = pathlib.Path(f"{socket}.ctl")
        read_end, write_end = os.pipe()
        try:
            svc = self.service([self.build.acsctl, "--socket", socket], said, notify=False, stdin=read_end)
        finally:
            os.close(read_end)
        commands = os.fdopen(write_end, "w")

        def close_input():
            with contextlib.suppress(OSError):
                commands.close()
            svc.wait(timeout=60)
        self.callback(close_input)
        commands.write("start\nuser BENCH\n")
        commands.flush()

        # acsctl answers each command with a line: "ok" or "error N".
        def answers():
            return said.read_text().split()
        try:
            wait_for(f"acsctl on {socket}", lambda: len(answers()) >= 2, START_BOUND, svc.running)
        except BenchError as e:
            raise BenchError(f"{e}: {said.read_text().strip()}") from None
        if answers() != ["ok", "ok"]:
            raise BenchError(f"acsctl on {socket} answered: {said.read_text().strip()}")
        try:
            pathlib.Path(mount, "OUTSIDE.TXT").read_bytes()
        except PermissionError:
            return svc
        raise BenchError(f"the driver at {mount} does not decide: OUTSIDE.TXT was read")

    def acsmon(self, socket, output=None):
        """acsmon draining the log of the driver at SOCKET every 20 ms, every call logged; what it
        prints goes to OUTPUT, else beside the socket. It ends on SIGINT, at the end or by stop()."""
        svc = self.service([self.build.acsmon, "--socket", socket, "--reads", "--writes", "--clear",
                            "--interval", "20"], output or f"{socket}.acsmon", notify=False)

        def interrupt():
            svc.signal(signal.SIGINT)
            svc.wait(timeout=60)
        self.callback(interrupt)
        return svc


def ending_signals_raise():
    """SIGTERM and SIGHUP end the program as Ctrl-C does, through every teardown on the way."""
    def handler(signum, _frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, handler)
    signal.signal(signal.SIGHUP, handler)


def main_guard(body):
    """Runs BODY(); a BenchError is one line on standard error and status 1, Ctrl-C status 130."""
    ending_signals_raise()
    try:
        return body()
    except BenchError as e:
        print(f"{pathlib.Path(sys.argv[0]).name}: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
