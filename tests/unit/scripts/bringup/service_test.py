#!/usr/bin/env python3
"""The supervision of one service: READY=1 from the child itself ends the wait, a child that dies
first or never says it is reported with its status and its log, and the teardown leaves nothing."""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..",
                                "scripts"))
from bringup.service import Service, ServiceError, describe_status  # noqa: E402

# A fake service: says what its arguments ask on NOTIFY_SOCKET, then does what they ask.
#   say:TEXT       the child sends TEXT
#   grandchild:TEXT  a process of the child's sends TEXT (not the child's own word)
#   print:TEXT     writes TEXT to standard output
#   ignore-term    SIGTERM is ignored from here on
#   exit:N         ends with status N
#   sleep          waits until it is ended
FAKE = r"""
import os, signal, socket, sys, time
def send(text):
    name = os.environ["NOTIFY_SOCKET"]
    address = "\0" + name[1:] if name.startswith("@") else name
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.sendto(text.encode(), address)
for step in sys.argv[1:]:
    what, _, arg = step.partition(":")
    if what == "say":
        send(arg.replace("\\n", "\n"))
    elif what == "grandchild":
        pid = os.fork()
        if pid == 0:
            send(arg)
            os._exit(0)
        os.waitpid(pid, 0)
    elif what == "print":
        print(arg, flush=True)
    elif what == "ignore-term":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    elif what == "exit":
        sys.exit(int(arg))
    elif what == "sleep":
        while True:
            time.sleep(3600)
"""


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def fake(*steps):
    return [sys.executable, "-c", FAKE] + list(steps)


def gone(pid):
    """Whether the process has ended (a zombie that its new parent has not reaped yet has)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


class ServiceTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.log = os.path.join(self.dir.name, "service.log")

    def tearDown(self):
        self.dir.cleanup()

    def test_ready_ends_the_wait_and_leaving_stops_the_child(self):
        # The word as acsifs sends it alone, and among other lines of one message.
        for word in ("READY=1", "STATUS=mounting\\nREADY=1\\nMAINPID=1"):
            with self.subTest(word=word):
                with Service(fake("say:" + word, "sleep"), log=self.log, ready_timeout=120) as s:
                    pid = s.pid
                    self.assertTrue(s.running())
                    self.assertIn("NOTIFY_SOCKET", read("/proc/%d/environ" % pid, "rb").decode())
                self.assertEqual(s.returncode, -signal.SIGTERM)
                self.assertTrue(gone(pid))
                self.assertFalse(s.running())

    def test_ready_then_ended_at_once_still_counts_as_ready(self):
        s = Service(fake("say:READY=1", "exit:0"), ready_timeout=120)
        s.start()
        self.assertEqual(s.wait(120), 0)
        self.assertEqual(s.stop(), 0)

    def test_a_child_that_dies_first_is_reported_with_its_status_and_log(self):
        # Dead before any word, and dead after a word that is not READY=1.
        cases = [
            (["print:cannot mount /x: no such folder", "exit:3"], 3, "status 3"),
            (["say:STATUS=mounting", "print:cannot mount /x: no such folder", "exit:1"], 1, "status 1"),
        ]
        for steps, code, words in cases:
            with self.subTest(steps=steps):
                s = Service(fake(*steps), name="acsifs", log=self.log, ready_timeout=120)
                with self.assertRaises(ServiceError) as raised:
                    s.start()
                self.assertEqual(raised.exception.returncode, code)
                message = str(raised.exception)
                self.assertIn("acsifs ended at start (%s)" % words, message)
                self.assertIn("cannot mount /x: no such folder", message)
                self.assertIn(self.log, message)
                self.assertIn("cannot mount", raised.exception.log_tail)
                self.assertFalse(s.running())
                self.assertEqual(s.stop(), code)

    def test_a_child_killed_by_a_signal_is_named_by_the_signal(self):
        s = Service([sys.executable, "-c", "import os, signal; os.kill(os.getpid(), signal.SIGKILL)"],
                    name="x", ready_timeout=120)
        with self.assertRaises(ServiceError) as raised:
            s.start()
        self.assertEqual(raised.exception.returncode, -signal.SIGKILL)
        self.assertIn("x ended at start (signal SIGKILL)", str(raised.exception))

    def test_a_child_that_never_says_it_times_out_and_is_stopped(self):
        # Other words than READY=1, and READY=1 from a process that is not the child, do not count.
        for steps in (["sleep"], ["say:STATUS=busy", "say:READY=0", "sleep"], ["grandchild:READY=1", "sleep"]):
            with self.subTest(steps=steps):
                s = Service(fake(*steps), name="slow", log=self.log, ready_timeout=2)
                with self.assertRaises(ServiceError) as raised:
                    s.start()
                self.assertIn("slow did not say READY=1 within 2 s", str(raised.exception))
                self.assertIsNone(raised.exception.returncode)
                self.assertTrue(s.running())
                pid = s.pid
                self.assertEqual(s.stop(), -signal.SIGTERM)
                self.assertTrue(gone(pid))

    def test_a_child_deaf_to_sigterm_is_killed_after_the_bound(self):
        with Service(fake("ignore-term", "say:READY=1", "sleep"), stop_timeout=1) as s:
            pid = s.pid
        self.assertEqual(s.returncode, -signal.SIGKILL)
        self.assertTrue(gone(pid))

    def test_a_failure_inside_the_block_still_stops_the_child(self):
        with self.assertRaises(KeyError):
            with Service(fake("say:READY=1", "sleep")) as s:
                pid = s.pid
                raise KeyError("the caller's fault")
        self.assertTrue(gone(pid))
        self.assertEqual(s.returncode, -signal.SIGTERM)

    def test_a_program_that_cannot_run_is_an_error_not_a_crash(self):
        s = Service([os.path.join(self.dir.name, "no-such-program")], name="ghost")
        with self.assertRaises(ServiceError) as raised:
            s.start()
        self.assertIn("ghost could not be started", str(raised.exception))
        self.assertIsNone(s.stop())

    def test_without_notify_start_returns_at_once_and_no_socket_is_named(self):
        env = dict(os.environ, NOTIFY_SOCKET="@someone-else")
        with Service([sys.executable, "-c", "import os,time; print(os.environ.get('NOTIFY_SOCKET'), flush=True); time.sleep(3600)"],
                     notify=False, env=env, log=self.log) as s:
            deadline = time.monotonic() + 120
            while "None" not in read(self.log) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertIn("None", read(self.log))
        self.assertEqual(s.returncode, -signal.SIGTERM)

    def test_the_child_has_a_process_group_of_its_own(self):
        # A Ctrl-C at the terminal reaches the supervisor only, which then stops its children in order.
        with Service(fake("say:READY=1", "sleep")) as s:
            self.assertEqual(os.getpgid(s.pid), s.pid)
            self.assertNotEqual(os.getpgid(s.pid), os.getpgrp())

    def test_the_log_is_appended_to(self):
        with open(self.log, "w") as f:
            f.write("== an earlier start\n")
        s = Service(fake("print:second", "exit:4"), log=self.log)
        with self.assertRaises(ServiceError):
            s.start()
        self.assertEqual(read(self.log), "== an earlier start\nsecond\n")
        self.assertEqual(s.log_tail(1), "second")

    def test_the_child_ends_when_its_supervisor_is_killed(self):
        # A supervisor killed outright (SIGKILL, no teardown) leaves no service behind.
        pidfile = os.path.join(self.dir.name, "pid")
        supervisor = subprocess.Popen([sys.executable, "-c", r"""
import sys, time
sys.path.insert(0, sys.argv[1])
from bringup.service import Service
s = Service(sys.argv[3:], ready_timeout=120)
s.start()
open(sys.argv[2], "w").write(str(s.pid))
time.sleep(3600)
""", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "scripts"), pidfile]
            + fake("say:READY=1", "sleep"))
        try:
            deadline = time.monotonic() + 120
            while not (os.path.exists(pidfile) and os.path.getsize(pidfile)):
                self.assertIsNone(supervisor.poll(), "the supervisor ended")
                self.assertLess(time.monotonic(), deadline, "the service did not come up")
                time.sleep(0.05)
            pid = int(read(pidfile))
            supervisor.kill()
            supervisor.wait()
            deadline = time.monotonic() + 120
            while not gone(pid) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertTrue(gone(pid), "the service outlived its supervisor")
        finally:
            if supervisor.poll() is None:
                supervisor.kill()
                supervisor.wait()

    def test_describe_status(self):
        for code, words in ((0, "status 0"), (143, "status 143"), (-15, "signal SIGTERM"),
                            (None, "still running")):
            self.assertEqual(describe_status(code), words)


if __name__ == "__main__":
    unittest.main()
