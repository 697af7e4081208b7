#!/usr/bin/env python3
"""The bring-up's own rules, apart from the programs it starts: the account's definition line, the
mount table's escapes, the state folder and its lock, the signals that end a run.

    bringup_test.py
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "scripts")
sys.path.insert(0, SCRIPTS)
from bringup import accounts, state  # noqa: E402
from bringup.common import Failure, Signals, Stopped, foreground, unescape_mount_field  # noqa: E402


class DefinitionTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.dir)

    def definition(self, text):
        path = os.path.join(self.dir, "acsdesk.sysusers")
        with open(path, "w") as f:
            f.write(text)
        return accounts.Definition(path)

    def test_lines_taken(self):
        cases = [
            ('u acsdesk - "acsdesk, guard of drive A" /var/lib/acsdesk /usr/sbin/nologin\n',
             ("-", "acsdesk, guard of drive A", "/var/lib/acsdesk", "/usr/sbin/nologin")),
            ("# a comment\n\nu acsdesk 990 plain /home/x /bin/false", ("990", "plain", "/home/x", "/bin/false")),
            ('u acsdesk - - /nonexistent /usr/sbin/nologin\n', ("-", "", "/nonexistent", "/usr/sbin/nologin")),
            ('u other - "x" /a /b\nu acsdesk - "y" /c /d\n', ("-", "y", "/c", "/d")),
        ]
        for text, (uid, gecos, home, shell) in cases:
            with self.subTest(text=text):
                d = self.definition(text)
                self.assertEqual((d.id, d.gecos, d.home, d.shell), (uid, gecos, home, shell))

    def test_lines_refused(self):
        for text in ('u acsdesk x1 "c" /a /b\n', 'u acsdesk - "c" relative /b\n', 'u acsdesk - "c" /a sh\n',
                     'u other - "c" /a /b\n', 'g acsdesk -\n', 'u acsdesk - "c" /a\n', ""):
            with self.subTest(text=text):
                with self.assertRaises(Failure) as raised:
                    self.definition(text)
                self.assertIn("does not define the account acsdesk as one line", str(raised.exception))

    def test_no_definition(self):
        with self.assertRaises(Failure) as raised:
            accounts.Definition(os.path.join(self.dir, "none"))
        self.assertIn("the tree is incomplete", str(raised.exception))

    def test_the_trees_own_definition_is_taken(self):
        d = accounts.Definition()
        self.assertEqual(d.home, "/var/lib/acsdesk")


class MountTableTest(unittest.TestCase):
    def test_escapes(self):
        for field, path in ((r"/a\040b", "/a b"), (r"/t\011ab", "/t\tab"), (r"/back\134slash", "/back\\slash"),
                            ("/plain", "/plain"), (r"/half\04", r"/half\04"), (r"/not\999", r"/not\999")):
            self.assertEqual(unescape_mount_field(field), path, field)


@unittest.skipUnless(os.geteuid() == 0, "the state folder must be root's: run as root")
class StateFolderTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        os.chmod(self.dir, 0o755)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_made_when_missing_and_refused_when_others_may_write_or_not_a_folder(self):
        made = os.path.join(self.dir, "new", "state")
        self.assertEqual(state.state_folder(made), made)
        self.assertEqual(os.stat(made).st_mode & 0o777, 0o755)
        open_one = os.path.join(self.dir, "open")
        os.mkdir(open_one)
        os.chmod(open_one, 0o777)
        a_file = os.path.join(self.dir, "file")
        open(a_file, "w").close()
        for path, words in ((open_one, "must belong to root and be writable by root only"),
                            (a_file, "is not a folder")):
            with self.assertRaises(Failure) as raised:
                state.state_folder(path)
            self.assertIn(words, str(raised.exception))

    def test_one_start_at_a_time_and_the_second_names_the_first(self):
        folder = os.path.join(self.dir, "state")
        holder = subprocess.Popen([sys.executable, "-c", """
import sys
sys.path.insert(0, sys.argv[1])
from bringup.state import StateLock
with StateLock(sys.argv[2]):
    print("held", flush=True)
    sys.stdin.read()
""", SCRIPTS, folder], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(holder.stdout.readline(), "held\n")
            with self.assertRaises(Failure) as raised:
                state.StateLock(folder).__enter__()
            self.assertIn("another start runs on the state folder %s (pid %d)" % (folder, holder.pid),
                          str(raised.exception))
            self.assertIn("kill %d" % holder.pid, str(raised.exception))
        finally:
            holder.stdin.close()
            holder.wait()
            holder.stdout.close()
        # Once the first has ended, the folder is free, and the lock names the new holder.
        with state.StateLock(folder) as lock:
            with open(os.path.join(lock.state, "start.lock")) as f:
                self.assertEqual(f.read(), "%d\n" % os.getpid())

    def test_a_lock_that_is_not_a_file_is_refused(self):
        folder = os.path.join(self.dir, "state")
        os.makedirs(os.path.join(folder, "start.lock"))
        with self.assertRaises(Failure) as raised:
            state.StateLock(folder).__enter__()
        self.assertIn("start.lock is not a file: move it away", str(raised.exception))


class SignalsTest(unittest.TestCase):
    def test_each_signal_ends_the_run_with_its_status_once(self):
        for number, name, status in ((signal.SIGINT, "SIGINT", 130), (signal.SIGTERM, "SIGTERM", 143),
                                     (signal.SIGHUP, "SIGHUP", 129)):
            with self.subTest(name=name):
                with Signals() as signals:
                    with self.assertRaises(Stopped) as raised:
                        os.kill(os.getpid(), number)
                        signal.sigtimedwait([], 0)  # a point where the handler runs
                    self.assertEqual((raised.exception.name, raised.exception.status), (name, status))
                    # A second one while the run is taken down is noted, not raised.
                    os.kill(os.getpid(), signal.SIGTERM)
                    self.assertIs(signals.stopped, raised.exception)

    def test_held_signals_are_noted_and_not_raised(self):
        with Signals() as signals:
            signals.hold()
            os.kill(os.getpid(), signal.SIGTERM)
            self.assertEqual(signals.stopped.status, 143)
        # Afterwards the handlers are as they were.
        self.assertIs(signal.getsignal(signal.SIGTERM), signal.SIG_DFL)


def gone(pid):
    """Whether the process has ended (a zombie not yet reaped by its new parent has)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


class ForegroundTest(unittest.TestCase):
    """A step the run waits for: its status, its input, and what a stop in the middle leaves."""

    def test_status_and_input(self):
        self.assertEqual(foreground([sys.executable, "-c", "import sys; sys.exit(int(sys.stdin.readline()))"],
                                    input=b"7\n"), 7)
        self.assertEqual(foreground(["true"]), 0)

    def test_a_stop_ends_the_step_and_with_its_own_group_what_it_started(self):
        # The step starts a child of its own (a compiler under a build, say), says both pids, and
        # waits; then the run is stopped by SIGTERM.
        step = [sys.executable, "-c", """
import os, subprocess, sys, time
child = subprocess.Popen(["sleep", "3600"])
print(os.getpid(), child.pid, flush=True)
time.sleep(3600)
"""]
        for own_group in (False, True):
            with self.subTest(own_group=own_group):
                read_end, write_end = os.pipe()
                with Signals():
                    with self.assertRaises(Stopped) as raised:
                        # The test sends the stop itself once the step has said its pids.
                        pids = []

                        def watch():
                            with os.fdopen(read_end) as r:
                                pids.extend(int(p) for p in r.readline().split())
                            os.kill(os.getpid(), signal.SIGTERM)
                        t = threading.Thread(target=watch)
                        t.start()
                        try:
                            foreground(step, own_group=own_group, stdout=write_end)
                        finally:
                            os.close(write_end)
                            t.join()
                    self.assertEqual(raised.exception.status, 143)
                step_pid, child_pid = pids
                self.assertTrue(gone(step_pid), "the step outlived the stop")
                if own_group:
                    deadline = time.monotonic() + 120
                    while not gone(child_pid) and time.monotonic() < deadline:
                        time.sleep(0.05)
                    self.assertTrue(gone(child_pid), "what the step started outlived the stop")
                else:
                    os.kill(child_pid, signal.SIGKILL)


if __name__ == "__main__":
    unittest.main()
