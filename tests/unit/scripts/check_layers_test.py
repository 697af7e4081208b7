"""The layer check on small trees: what it lets through and each fault it must find."""

import importlib.util
import os
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts",
                      "check-layers.py")
module_spec = importlib.util.spec_from_file_location("check_layers", SCRIPT)
check_layers = importlib.util.module_from_spec(module_spec)
module_spec.loader.exec_module(check_layers)

TABLE = """# a tree

## Layout

| folder | what it holds | what it may call |
| --- | --- | --- |
| `common/` | shared codes | nothing |
| `driver/` | the driver | `platform/vxd`, `common` |
| `desk/` | the program | Qt, `desk/windows`, `desk/core`, `platform/win32`, `common` |
| `desk/core/` | its units without a window | `platform/win32`, `common` |
| `desk/windows/` | its windows | Qt, `desk/core`, `platform/win32`, `common` |
| `platform/vxd/` | services | `common`, Linux |
| `platform/win32/` | system calls | `common`, Linux |
| `acsifs/manager/` | the host's chain | `platform/vxd`, `common`, Linux |
| `acsifs/program/` | the host program | `acsifs/manager`, `common`, Linux |
| `tests/` | tests | any folder, GoogleTest, Linux |
| `scripts/` | scripts | - |

## Commands
"""

# The tree every case starts from: it keeps to the table.
BASE = {
    "common/codes.h": "#pragma once\n#include <cstdint>\n",
    "driver/hook.cpp": '#include "driver/hook.h"\n#include "platform/vxd/ifs.h"\n#include "common/codes.h"\n#include <atomic>\n#include <string.h>\n',
    "driver/hook.h": "#pragma once\n",
    "desk/window.cpp": '#include <QWidget>\n#include <QtCore/QString>\n#include "ui_window.h"\n#include "platform/win32/device.h"\n',
    "desk/window.ui": "<ui/>\n",
    "desk/main.cpp": '#include "desk/windows/login.h"\n#include <QApplication>\n',
    "desk/core/accounts.h": '#pragma once\n#include "platform/win32/device.h"\n#include <string>\n',
    "desk/windows/login.h": '#pragma once\n#include <QDialog>\n#include "desk/core/accounts.h"\n',
    "desk/windows/login.cpp": '#include "desk/windows/login.h"\n#include "ui_login.h"\n#include "accounts.h"\n',
    "desk/windows/login.ui": "<ui/>\n",
    "platform/vxd/ifs.h": '#pragma once\n#include "common/codes.h"\n#include <sys/types.h>\n',
    "platform/win32/device.h": '#pragma once\n#include <unistd.h>\n',
    "acsifs/manager/manager.cpp": '#include "acsifs/manager/manager.h"\n#include "platform/vxd/ifs.h"\n#include <fuse3/fuse_lowlevel.h>\n',
    "acsifs/manager/manager.h": "#pragma once\n",
    "acsifs/program/main.cpp": '#include "acsifs/manager/manager.h"\n#include "common/codes.h"\n',
    "tests/hook_test.cpp": '#include <gtest/gtest.h>\n#include "driver/hook.h"\n#include "manager.h"\n',
    "tests/window_test.cpp": '#include "ui_window.h"\n#include "window_test.moc"\n',  # made by the build
    "scripts/run.sh": "#!/bin/sh\n",
    "build/gen/stray.cpp": '#include "acsifs/manager/manager.h"\n',  # a build tree is not looked at
}


def make_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)


class CheckLayers(unittest.TestCase):
    def faults(self, changes, table=TABLE):
        files = dict(BASE)
        files.update(changes)
        files = {p: t for p, t in files.items() if t is not None}
        files["README.md"] = table
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, files)
            return check_layers.check(root, window_folders=("desk/windows",))

    def test_a_tree_that_keeps_to_the_table_passes(self):
        self.assertEqual(self.faults({}), [])

    def test_each_fault_is_found_at_its_line(self):
        cases = [
            # (what changes, the fault's start, words it must hold)
            # a platform layer reaching back up into the host
            ({"platform/vxd/services.cpp": '#include <cstring>\n#include "acsifs/manager/manager.h"\n'},
             "platform/vxd/services.cpp:2:", "`platform/vxd` may not call `acsifs/manager`"),
            ({"platform/win32/files.cpp": '#include "acsifs/program/main.h"\n', "acsifs/program/main.h": "#pragma once\n"},
             "platform/win32/files.cpp:1:", "`platform/win32` may not call `acsifs/program`"),
            # one part of the host reaching another its row does not name
            ({"acsifs/manager/back.cpp": '#include "acsifs/program/main.h"\n', "acsifs/program/main.h": "#pragma once\n"},
             "acsifs/manager/back.cpp:1:", "`acsifs/manager` may not call `acsifs/program`"),
            ({"driver/log.cpp": '#include "platform/win32/device.h"\n'},
             "driver/log.cpp:1:", "may not call `platform/win32`"),
            ({"desk/files.cpp": "#include <unistd.h>\n"},
             "desk/files.cpp:1:", "may not call Linux"),
            ({"common/more.h": '#include "platform/vxd/ifs.h"\n'},
             "common/more.h:1:", "`common` may not call `platform/vxd`"),
            ({"driver/io.cpp": "  #  include <fcntl.h>\n"},
             "driver/io.cpp:1:", "may not call Linux"),
            ({"platform/vxd/mix.cpp": "#include <QString>\n"},
             "platform/vxd/mix.cpp:1:", "may not call Qt"),
            ({"acsifs/manager/odd.cpp": "#include <somelib/thing.h>\n"},
             "acsifs/manager/odd.cpp:1:", "does not know"),
            ({"driver/lost.cpp": '#include "nowhere.h"\n'},
             "driver/lost.cpp:1:", "names no file"),
            ({"extra/tool.cpp": "#include <cstdio>\n"},
             "extra/tool.cpp:", "no folder of the layout table"),
            ({"scripts/helper.cpp": "int main() {}\n"},
             "scripts/helper.cpp:", "holds no sources"),
            ({"desk/other.cpp": '#include "ui_missing.h"\n'},
             "desk/other.cpp:1:", "names no file"),
            ({"driver/form.cpp": '#include "ui_window.h"\n'},
             "driver/form.cpp:1:", "may not call `desk`"),
            # A unit without a window that includes one, by its path, by its bare name or by its
            # form's generated header: the nested folder keeps its own row, not its parent's.
            ({"desk/core/report.cpp": '#include "desk/windows/login.h"\n'},
             "desk/core/report.cpp:1:", "`desk/core` may not call `desk/windows`"),
            ({"desk/core/report.cpp": '#include <string>\n#include "login.h"\n'},
             "desk/core/report.cpp:2:", "`desk/core` may not call `desk/windows`"),
            ({"desk/core/report.cpp": '#include "ui_login.h"\n'},
             "desk/core/report.cpp:1:", "`desk/core` may not call `desk/windows`"),
            ({"desk/core/accounts.h": '#pragma once\n#include <QString>\n'},
             "desk/core/accounts.h:2:", "may not call Qt"),
        ]
        for change, start, words in cases:
            with self.subTest(start=start):
                faults = self.faults(change)
                self.assertEqual(len(faults), 1, faults)
                self.assertTrue(faults[0].startswith(start), faults[0])
                self.assertIn(words, faults[0])

    def test_window_units_that_include_each_other_are_found(self):
        windows = {
            "desk/windows/admin.h": '#pragma once\n#include <QMainWindow>\n',
            "desk/windows/admin.cpp": '#include "desk/windows/admin.h"\n#include "desk/windows/login.h"\n',
            "desk/windows/add.h": '#pragma once\n#include <QDialog>\n',
            "desk/windows/add.cpp": '#include "desk/windows/add.h"\n',
        }
        cases = [
            # (what changes, the fault's start or None for none, words it must hold)
            # one way only: a window opens another, which is handed what it calls back
            ({}, None, ""),
            # back through the other's source, by path or by bare name, or through its header
            ({"desk/windows/login.cpp": '#include "desk/windows/login.h"\n#include "desk/windows/admin.h"\n'},
             "desk/windows/admin.cpp:2:", "`admin` and `login` of `desk/windows` include each other"),
            ({"desk/windows/login.cpp": '#include "desk/windows/login.h"\n#include "admin.h"\n'},
             "desk/windows/admin.cpp:2:", "(also at desk/windows/login.cpp:2)"),
            ({"desk/windows/login.h": '#pragma once\n#include <QDialog>\n#include "desk/windows/admin.h"\n'},
             "desk/windows/admin.cpp:2:", "(also at desk/windows/login.h:3)"),
            # a pair other than the first
            ({"desk/windows/add.cpp": '#include "desk/windows/add.h"\n#include "desk/windows/admin.h"\n',
              "desk/windows/admin.cpp": '#include "desk/windows/admin.h"\n#include "desk/windows/add.h"\n'},
             "desk/windows/add.cpp:2:", "`add` and `admin`"),
            # a unit's own header, and a form's generated header, are not another unit
            ({"desk/windows/add.cpp": '#include "desk/windows/add.h"\n#include "ui_add.h"\n',
              "desk/windows/add.ui": "<ui/>\n"}, None, ""),
        ]
        for change, start, words in cases:
            with self.subTest(start=start, change=sorted(change)):
                files = dict(windows)
                files.update(change)
                faults = self.faults(files)
                if start is None:
                    self.assertEqual(faults, [])
                    continue
                self.assertEqual(len(faults), 1, faults)
                self.assertTrue(faults[0].startswith(start), faults[0])
                self.assertIn(words, faults[0])

    def test_a_name_two_folders_hold_is_ambiguous(self):
        faults = self.faults({"platform/vxd/manager.h": "#pragma once\n"})
        self.assertEqual(len(faults), 1, faults)
        self.assertTrue(faults[0].startswith("tests/hook_test.cpp:3:"), faults[0])

    def test_a_word_the_check_does_not_know_stops_it(self):
        table = TABLE.replace("`common`, Linux |\n| `platform/win32/`", "`common`, Linx |\n| `platform/win32/`")
        with self.assertRaises(check_layers.TableError) as e:
            self.faults({}, table)
        self.assertIn('"Linx"', str(e.exception))

    def test_a_readme_without_the_table_stops_it(self):
        with self.assertRaises(check_layers.TableError):
            self.faults({}, "# a tree\n\n## Commands\n")


if __name__ == "__main__":
    unittest.main()
