#!/usr/bin/env python3
"""acs-trusted: what passes, what is refused and which entry its first line names, for folders,
files and links on the way, in a tree of the test's own under /tmp (sticky, root's).

    acs_trusted_test.py ACS-TRUSTED-PROGRAM
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TOOL = None
NOBODY = 65534


class AcsTrustedTest(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("the tree must be root's: run as root")
        self.base = tempfile.mkdtemp(prefix="acs-trusted.", dir="/tmp")
        os.chmod(self.base, 0o755)

    def tearDown(self):
        shutil.rmtree(self.base, ignore_errors=True)

    def p(self, *parts):
        return os.path.join(self.base, *parts)

    def folder(self, rel, mode=0o755, owner=0):
        path = self.p(rel)
        os.makedirs(path, exist_ok=True)
        os.chmod(path, mode)
        os.chown(path, owner, owner)
        return path

    def check(self, *args):
        r = subprocess.run([TOOL] + list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return r.returncode, r.stdout.split("\n")

    def test_table(self):
        self.folder("good/build")
        self.folder("open", 0o777)
        self.folder("open/build")
        self.folder("sticky", 0o1777)
        self.folder("sticky/build")
        self.folder("writable", 0o775)
        self.folder("nobodys", 0o755, NOBODY)
        os.symlink(self.p("good/build"), self.p("open/link"))
        os.symlink(self.p("good/build"), self.p("good/link"))
        os.symlink(self.p("good/build"), self.p("sticky/link"))
        os.symlink(self.p("good/build"), self.p("sticky/theirs"))
        os.lchown(self.p("sticky/theirs"), NOBODY, NOBODY)
        os.symlink(self.p("open/build"), self.p("good/to-open"))
        with open(self.p("good/file"), "w") as f:
            f.write("x")
        cases = [
            # (what, arguments, status, the entry the refusal names, words of the reason)
            ("a folder of root's", [self.p("good/build")], 0, None, None),
            ("the same by a path with . and ..", [self.p("good/../good/./build")], 0, None, None),
            ("below a folder anybody may write", [self.p("open/build")], 1, self.p("open"), "writable by group or others"),
            ("below a sticky folder", [self.p("sticky/build")], 0, None, None),
            ("a folder its group may write", [self.p("writable")], 1, self.p("writable"), "writable by group or others"),
            ("a folder of another user's", [self.p("nobodys")], 1, self.p("nobodys"), "is not root's"),
            ("a link of root's in a trusted folder", [self.p("good/link")], 0, None, None),
            ("a link in a folder anybody may write", [self.p("open/link")], 1, self.p("open"),
             "writable by group or others"),
            ("a link of root's in a sticky folder", [self.p("sticky/link")], 0, None, None),
            ("a link of another user's in a sticky folder", [self.p("sticky/theirs")], 1, self.p("sticky/theirs"),
             "is a link that is not root's"),
            ("a link leading below a folder anybody may write", [self.p("good/to-open")], 1, self.p("open"),
             "writable by group or others"),
            ("a file asked for as a file", ["--file", self.p("good/file")], 0, None, None),
            ("a file asked for as a folder", [self.p("good/file")], 1, self.p("good/file"), "is not a folder"),
            ("nothing there", [self.p("good/none")], 1, self.p("good/none"), "cannot inspect"),
        ]
        for what, args, status, failed, words in cases:
            with self.subTest(what):
                code, lines = self.check(*args)
                self.assertEqual(code, status, "%s: %s" % (what, lines))
                if failed is not None:
                    self.assertEqual(lines[0], failed, what)
                    self.assertIn(words, lines[1], what)
                else:
                    self.assertEqual(lines, [""], what)

    def test_a_wrong_command_line(self):
        for args in ([], ["a", "b"]):
            code, lines = self.check(*args)
            self.assertEqual(code, 2, args)
            self.assertIn("Try 'acs-trusted --help'", "\n".join(lines))


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
