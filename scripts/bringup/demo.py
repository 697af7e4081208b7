"""The demonstration of the guarded drive A: from the command line (scripts/demo.sh builds what it
needs and hands over): a small backing folder served as drive A: with acsifs, a guarded session
played through the driver's device channel with acsctl (which sends exactly the control codes
acsdesk sends), the activity records acsmon read meanwhile, and everything stopped, unmounted and
removed at the end, however the demo ends.

    python3 -m bringup demo BUILD
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from .common import Failure, mounted, run, say, supervised
from .service import Service, ServiceError

ME = "demo"


class Demo:
    def __init__(self, build):
        self.build = build
        self.work = None
        self.host = self.mon = self.ctl = None

    def close(self):
        if self.ctl is not None and self.ctl.poll() is None:
            self.ctl.terminate()
            self.ctl.wait()
        for service, sig in ((self.mon, signal.SIGINT), (self.host, signal.SIGTERM)):
            if service is not None:
                service.stop(sig=sig)
        if self.work:
            mount = os.path.join(self.work, "A")
            # A mount whose host has gone answers nothing, not even stat; it is looked up in the table.
            if mounted(mount) and run(["fusermount3", "-u", mount]).returncode != 0:
                run(["fusermount3", "-u", "-z", mount])
            shutil.rmtree(self.work, ignore_errors=True)

    def ask(self, command):
        """Sends one command to acsctl and shows its answer."""
        self.ctl.stdin.write(command + "\n")
        self.ctl.stdin.flush()
        while True:
            line = self.ctl.stdout.readline()
            if not line:
                break
            line = line.rstrip("\n")
            print("    " + line)
            if line == "ok" or line.startswith("error"):
                break

    def attempt(self, *argv):
        """Runs a program on the drive and shows what it got."""
        print("  $ " + " ".join(argv))
        r = run(list(argv))
        for line in r.stdout.rstrip("\n").split("\n"):
            print("    " + line)
        if r.returncode != 0:
            print("    (refused)")
        sys.stdout.flush()

    def play(self):
        b = self.build
        self.work = tempfile.mkdtemp(prefix="acs-demo.", dir="/tmp")
        os.chmod(self.work, 0o755)
        backing, mount, sock = (os.path.join(self.work, n) for n in ("backing", "A", "device.sock"))
        os.makedirs(mount)
        os.makedirs(backing, mode=0o700)
        os.chmod(backing, 0o700)

        print("== the backing folder of drive A:")
        for rel, text in (("USERS/IVANOV/NOTES.TXT", "Ivanov's notes\n"), ("USERS/PETROV/PLAN.TXT", "Petrov's plan\n"),
                          ("PUBLIC/README.TXT", "For everybody\n")):
            os.makedirs(os.path.dirname(os.path.join(backing, rel)), exist_ok=True)
            with open(os.path.join(backing, rel), "w") as f:
                f.write(text)
        for path in sorted(os.path.relpath(os.path.join(d, n), backing)
                           for d, ds, fs in os.walk(backing) for n in ds + fs):
            print("  A:/" + path)

        print("== starting acsifs: drive A: at %s" % mount, flush=True)
        self.host = Service([os.path.join(b, "acsifs", "program", "acsifs"), "--foreground", "--drive", "A",
                             "--socket", sock, "--open", "--modules", os.path.join(b, "acsentry"), backing, mount],
                            name="acsifs", stdin=subprocess.DEVNULL)
        try:
            self.host.start()
        except ServiceError as e:
            raise Failure("acsifs did not mount the drive (%s)" % e)

        print("== starting acsmon (every program, reads and writes too)", flush=True)
        records = os.path.join(self.work, "acsmon.out")
        self.mon = Service([os.path.join(b, "tools", "acsmon", "acsmon"), "--socket", sock, "--reads", "--writes",
                            "--clear"], name="acsmon", log=records, log_errors=False, notify=False)
        self.mon.start()
        time.sleep(0.5)  # a moment for it to connect before the first call it should see

        self.ctl = subprocess.Popen([os.path.join(b, "tools", "acsctl", "acsctl"), "--socket", sock],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        readme = os.path.join(mount, "PUBLIC", "README.TXT")
        print("\n== start-up, as acsdesk: program name, drive A, locked")
        self.ask("start")
        self.attempt("cat", readme)
        self.attempt("ls", mount)
        print("  the program itself, holding the driver's handle, still reads:")
        self.ask("cat " + readme)

        print("\n== a user logs in: USERS\\IVANOV is granted")
        self.ask("user USERS\\IVANOV")
        self.attempt("cat", os.path.join(mount, "USERS", "IVANOV", "NOTES.TXT"))
        self.attempt("cat", os.path.join(mount, "USERS", "PETROV", "PLAN.TXT"))
        self.attempt("cat", readme)

        print("\n== the user logs out: cleared and locked again")
        self.ask("logout")
        self.attempt("cat", os.path.join(mount, "USERS", "IVANOV", "NOTES.TXT"))

        print("\n== an administrator logs in: everything is open")
        self.ask("admin")
        self.attempt("cat", os.path.join(mount, "USERS", "PETROV", "PLAN.TXT"))

        self.ask("quit")
        self.ctl.stdin.close()
        self.ctl.wait()
        self.ctl = None

        time.sleep(0.5)  # the last records reach acsmon
        self.mon.stop(sig=signal.SIGINT)
        self.mon = None
        print("\n== acsmon's records (sequence, time in ticks, program, call, path, details, result)")
        with open(records, encoding="utf-8", errors="replace") as f:
            for line in f.read().rstrip("\n").split("\n"):
                print("  " + line)
        print("\n== done: stopping acsifs and cleaning up", flush=True)
        return 0


def main(argv):
    if len(argv) != 1:
        print("usage: python3 -m bringup demo BUILD", file=sys.stderr)
        return 2
    demo = Demo(os.path.realpath(argv[0]))
    return supervised(ME, demo.play, demo.close)
