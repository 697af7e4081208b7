#!/usr/bin/python3
"""The installed system: what `cmake --install` (or the Debian package) puts in a scratch root, and
acsifs started from it as its service would start it.

    install_test.py --build BUILD-TREE      installs the build tree into a scratch root
    install_test.py --deb PACKAGE.deb       unpacks the package into a scratch root, and checks
                                            its control data

The scratch root is made in the system's temporary folder, owned by root and writable by nobody
else, so the host's check of the installed module folder (every folder above it up to /) applies
to it as to /usr/lib/acs. Starting acsifs needs root and /dev/fuse; those tests skip, saying why,
without them.
"""

import argparse
import ctypes
import grp
import gzip
import os
import re
import shlex
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = None  # ("build", tree) or ("deb", file), from the command line
ROOT = None  # the scratch root everything is installed in
# Run first in each mount namespace of the test's own: it drops the copies of other drives there.
DROP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "drop_inherited_drives.sh")
KEEP = []  # temporary folders removed at the end

PREFIX = "/usr"  # the installation prefix the tree was configured with (the package's: /usr)


def sysconf():
    """Where settings go under the prefix, as CMake's GNUInstallDirs puts them."""
    return "/etc" if PREFIX == "/usr" else PREFIX + "/etc"


def at(rel):
    """The installed system's absolute path of a file under the prefix."""
    return PREFIX + "/" + rel


def expected():
    """Every file the installation holds, with its mode. Anything more (a test program, a static
    library, a header) or less is a fault of the install rules."""
    files = {
        at("sbin/acsifs"): 0o755,
        at("bin/acsmon"): 0o755,
        at("bin/acsctl"): 0o755,
        at("bin/acsinit"): 0o755,
        at("bin/acsdesk"): 0o755,
        at("lib/acs/acsentry.vxd"): 0o644,
        at("lib/systemd/system/acsifs.service"): 0o644,
        at("lib/sysusers.d/acsdesk.conf"): 0o644,
        at("lib/tmpfiles.d/acsifs.conf"): 0o644,
        sysconf() + "/default/acsifs": 0o644,
        at("share/applications/acsdesk.desktop"): 0o644,
        at("share/icons/hicolor/scalable/apps/acsdesk.svg"): 0o644,
        at("share/polkit-1/actions/org.acs.acsdesk-session.policy"): 0o644,
        at("share/man/man8/acsifs.8.gz"): 0o644,
        at("share/man/man8/acsmon.8.gz"): 0o644,
        at("share/man/man8/acsctl.8.gz"): 0o644,
        at("share/man/man8/acsinit.8.gz"): 0o644,
        at("share/man/man1/acsdesk.1.gz"): 0o644,
        at("share/doc/acs/copyright"): 0o644,
        at("share/doc/acs/changelog.gz"): 0o644,
        at("libexec/acs/acsdesk-session"): 0o755,
        at("libexec/acs/acsdesk-desktop"): 0o755,
        at("libexec/acs/acsifs-removable"): 0o755,
        at("lib/udev/rules.d/70-acsifs-removable.rules"): 0o644,
        at("lib/systemd/system/acsifs-removable@.service"): 0o644,
        sysconf() + "/acs/acsifs.conf": 0o644,
    }
    return {path.lstrip("/"): mode for path, mode in files.items()}


def unit_path():
    return in_root(at("lib/systemd/system/acsifs.service"))


def settings_path():
    return in_root(sysconf() + "/default/acsifs")


def run(argv, **kw):
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.PIPE)
    kw.setdefault("text", True)
    kw.setdefault("timeout", 120)
    return subprocess.run(argv, **kw)


def in_root(path):
    """The place in the scratch root of an absolute path of the installed system."""
    return os.path.join(ROOT, path.lstrip("/"))


def installed_files():
    found = set()
    for folder, dirs, files in os.walk(ROOT):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(folder, d))]:
            found.add(os.path.relpath(os.path.join(folder, name), ROOT))
    return found


def unit_settings(text):
    """The settings of a unit file: {(section, key): [values in order]}."""
    settings, section = {}, None
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        key, _, value = line.partition("=")
        settings.setdefault((section, key.strip()), []).append(value.strip())
    return settings


def environment_file(path):
    """KEY=VALUE lines as systemd reads an EnvironmentFile (blanks, comments, one level of quotes)."""
    values = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            key, _, value = line.partition("=")
            words = shlex.split(value)
            values[key.strip()] = " ".join(words)
    return values


def expand_exec(command, env, specifiers):
    """A unit's command line as systemd expands it: %x specifiers, ${VAR} as one word, $VAR split
    into words at blanks."""
    words = []
    for word in shlex.split(command):
        for letter, value in specifiers.items():
            word = word.replace("%" + letter, value)
        whole = re.fullmatch(r"\$([A-Za-z_][A-Za-z0-9_]*)", word)
        if whole:
            words.extend(env.get(whole.group(1), "").split())
            continue
        words.append(re.sub(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}", lambda m: env.get(m.group(1), ""), word))
    return words


def desktop_entry(path):
    entry, section = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("["):
                section = line
            elif section == "[Desktop Entry]" and "=" in line and not line.startswith("#"):
                key, _, value = line.partition("=")
                entry[key] = value
    return entry


def lsan_options():
    """A sanitizer build's leak check, told what the system's libraries keep at exit."""
    supp = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lsan.supp")
    other = os.environ.get("LSAN_OPTIONS")
    return "suppressions=" + supp + (":" + other if other else "")


def mount_skip_reason():
    if os.geteuid() != 0:
        return "starting acsifs from the installed tree needs root"
    if not os.path.exists("/dev/fuse"):
        return "starting acsifs from the installed tree needs /dev/fuse"
    if not shutil.which("setpriv"):
        return "setpriv (util-linux) is missing"
    return ""


def is_mounted(path):
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == path for line in f)


def scratch_etc_without_the_account(parent):
    """A copy of this machine's /etc in PARENT/etc, with every trace of the account acsdesk taken
    out of its account files, as on a machine where the account was never made."""
    etc = os.path.join(parent, "etc")
    r = run(["cp", "-a", "/etc", etc])
    if r.returncode != 0:
        raise RuntimeError("cannot copy /etc: " + r.stderr)
    for name in ("passwd", "group", "shadow", "gshadow"):
        path = os.path.join(etc, name)
        if os.path.exists(path):
            with open(path) as f:
                lines = [l for l in f if not l.startswith("acsdesk:")]
            with open(path, "w") as f:
                f.writelines(lines)
    return etc


CLONE_NEWNS = 0x00020000


class AccountFromThePackage:
    """This process in a mount namespace of its own, whose /etc is a scratch copy of the machine's
    where the package's own account file alone made the account acsdesk: a test in it sees the
    account as the package makes it, whether or not this machine has one (or half of one). Every
    child inherits the namespace; leaving goes back to the machine's own."""

    def __init__(self):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.home = None
        self.cwd = None

    def enter(self):
        system = tempfile.mkdtemp(prefix="acs-account-")
        KEEP.append(system)
        scratch_etc_without_the_account(system)
        r = run(["systemd-sysusers", "--root=" + system, in_root(at("lib/sysusers.d/acsdesk.conf"))])
        if r.returncode != 0:
            raise RuntimeError("systemd-sysusers: " + r.stderr)
        self.cwd = os.getcwd()
        self.home = os.open("/proc/self/ns/mnt", os.O_RDONLY | os.O_CLOEXEC)
        if self.libc.unshare(CLONE_NEWNS) != 0:
            error = ctypes.get_errno()
            os.close(self.home)
            self.home = None
            raise OSError(error, "unshare: " + os.strerror(error))
        for argv in (["mount", "--make-rprivate", "/"], ["bash", DROP],
                     ["mount", "--bind", os.path.join(system, "etc"), "/etc"]):
            r = run(argv)
            if r.returncode != 0:
                self.leave()
                raise RuntimeError(" ".join(argv) + ": " + r.stderr)

    def leave(self):
        if self.home is None:
            return
        if self.libc.setns(self.home, CLONE_NEWNS) != 0:
            error = ctypes.get_errno()
            raise OSError(error, "setns: " + os.strerror(error))
        os.close(self.home)
        self.home = None
        os.chdir(self.cwd)


class InstalledFiles(unittest.TestCase):
    def test_the_tree_holds_exactly_the_programs_module_and_system_files(self):
        found = installed_files()
        self.assertEqual(sorted(found - set(expected())), [], "installed but not expected")
        self.assertEqual(sorted(set(expected()) - found), [], "expected but not installed")

    def test_every_file_and_folder_is_roots_and_writable_by_root_only(self):
        for rel, mode in sorted(expected().items()):
            with self.subTest(file=rel):
                st = os.lstat(os.path.join(ROOT, rel))
                self.assertTrue(stat.S_ISREG(st.st_mode), "a plain file")
                self.assertEqual(stat.S_IMODE(st.st_mode), mode)
                self.assertEqual((st.st_uid, st.st_gid), (0, 0))
        for folder, dirs, _ in os.walk(ROOT):
            for d in dirs:
                path = os.path.join(folder, d)
                with self.subTest(folder=os.path.relpath(path, ROOT)):
                    st = os.lstat(path)
                    self.assertEqual(stat.S_IMODE(st.st_mode), 0o755)
                    self.assertEqual(st.st_uid, 0)

    def test_the_module_folder_and_every_folder_above_it_pass_the_hosts_trust_rule(self):
        path = os.path.dirname(in_root(at("lib/acs/acsentry.vxd")))
        while True:
            with self.subTest(folder=path):
                st = os.stat(path)
                self.assertEqual(st.st_uid, 0)
                if not st.st_mode & stat.S_ISVTX:
                    self.assertEqual(st.st_mode & (stat.S_IWGRP | stat.S_IWOTH), 0)
            if path == "/":
                break
            path = os.path.dirname(path)


class TheService(unittest.TestCase):
    def setUp(self):
        with open(unit_path()) as f:
            self.settings = unit_settings(f.read())

    def one(self, section, key):
        values = self.settings.get((section, key), [])
        self.assertEqual(len(values), 1, f"{section} {key}: {values}")
        return values[0]

    def test_systemd_reads_the_unit_without_a_complaint(self):
        # The unit as it is, with its programs found in the scratch root.
        folder = tempfile.mkdtemp(prefix="acs-unit-")
        KEEP.append(folder)
        with open(unit_path()) as f:
            text = f.read().replace("ExecStart=/", "ExecStart=" + ROOT + "/")
        copy = os.path.join(folder, "acsifs.service")
        with open(copy, "w") as f:
            f.write(text)
        r = run(["systemd-analyze", "verify", "--man=no", copy])
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))

    def test_it_runs_the_installed_host_in_the_foreground_with_its_socket_group_and_modules(self):
        self.assertEqual(self.one("Service", "Type"), "notify")
        self.assertEqual(self.one("Service", "RuntimeDirectory"), "acsifs")
        self.assertEqual(self.one("Service", "EnvironmentFile"), "-" + sysconf() + "/default/acsifs")
        argv = shlex.split(self.one("Service", "ExecStart"))
        self.assertEqual(argv[0], at("sbin/acsifs"))
        self.assertIn("-f", argv)
        self.assertEqual(argv[argv.index("--socket") + 1], "%t/acsifs/acsifs.sock")
        self.assertEqual(argv[argv.index("--socket-group") + 1], "acsdesk")
        self.assertEqual(argv[argv.index("--modules") + 1], at("lib/acs"))
        self.assertEqual(argv[-2:], ["${ACSIFS_BACKING}", "${ACSIFS_MOUNT}"])
        env = environment_file(settings_path())
        self.assertEqual(sorted(env), ["ACSIFS_BACKING", "ACSIFS_MOUNT", "ACSIFS_OPTIONS"])
        self.assertIn("--allow-other", env["ACSIFS_OPTIONS"].split())

    def test_the_device_socket_link_leads_into_the_runtime_folder(self):
        with open(in_root(at("lib/tmpfiles.d/acsifs.conf"))) as f:
            lines = [l.split() for l in f if l.strip() and not l.startswith("#")]
        self.assertEqual(lines, [["L", "/run/acsifs.sock", "-", "-", "-", "-", "/run/acsifs/acsifs.sock"]])

    def test_no_setting_hides_the_mount_from_the_rest_of_the_machine(self):
        # Each of these gives the service a mount namespace of its own (where drive A: would be
        # mounted out of everyone's sight), takes away the machine's CAP_SYS_ADMIN, or closes
        # /dev/fuse.
        hiding = [
            "ProtectSystem", "ProtectHome", "PrivateTmp", "PrivateDevices", "PrivateMounts",
            "PrivateUsers", "ProtectKernelTunables", "ProtectKernelModules", "ProtectKernelLogs",
            "ProtectControlGroups", "ProtectProc", "ProcSubset", "ProtectHostname", "ProtectClock",
            "ReadOnlyPaths", "ReadWritePaths", "InaccessiblePaths", "TemporaryFileSystem",
            "BindPaths", "BindReadOnlyPaths", "RootDirectory", "RootImage", "MountAPIVFS",
            "DynamicUser", "User",
        ]
        for key in hiding:
            with self.subTest(setting=key):
                self.assertNotIn(("Service", key), self.settings)
        self.assertEqual(self.one("Service", "DevicePolicy"), "closed")
        self.assertEqual(self.one("Service", "DeviceAllow"), "/dev/fuse rw")
        caps = self.one("Service", "CapabilityBoundingSet").split()
        self.assertIn("CAP_SYS_ADMIN", caps)

    def test_a_host_that_dies_is_not_restarted_with_the_drive_open(self):
        self.assertIn(self.settings.get(("Service", "Restart"), ["no"]), (["no"],))

    def test_the_account_is_made_with_its_own_group_and_home(self):
        # systemd-sysusers on a scratch system of its own.
        system = tempfile.mkdtemp(prefix="acs-sysusers-")
        KEEP.append(system)
        os.makedirs(os.path.join(system, "etc"))
        for name in ("passwd", "group", "shadow", "gshadow"):
            open(os.path.join(system, "etc", name), "w").close()
        r = run(["systemd-sysusers", "--root=" + system, in_root(at("lib/sysusers.d/acsdesk.conf"))])
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(system, "etc/passwd")) as f:
            users = [l.rstrip("\n").split(":") for l in f if l.strip()]
        with open(os.path.join(system, "etc/group")) as f:
            groups = [l.rstrip("\n").split(":") for l in f if l.strip()]
        self.assertEqual(len(users), 1, users)
        name, _, uid, gid, _, home, shell = users[0]
        self.assertEqual((name, home, shell), ("acsdesk", "/var/lib/acsdesk", "/usr/sbin/nologin"))
        self.assertLess(int(uid), 1000, "a system account")
        # Its own group, of which it is the only member (as its primary group, no one listed).
        self.assertEqual(groups, [["acsdesk", "x", gid, ""]])


class TheDesktopEntry(unittest.TestCase):
    def setUp(self):
        self.entry = desktop_entry(in_root(at("share/applications/acsdesk.desktop")))

    def test_the_entry_is_valid(self):
        r = run(["desktop-file-validate", in_root(at("share/applications/acsdesk.desktop"))])
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))

    def test_it_starts_the_launcher_through_pkexec_in_the_data_folder_with_no_arguments(self):
        argv = shlex.split(self.entry["Exec"])
        self.assertEqual(argv[0], "pkexec")
        self.assertEqual(len(argv), 2, "the program takes no command line: " + self.entry["Exec"])
        starter = in_root(argv[1])
        self.assertTrue(os.path.isabs(argv[1]) and os.access(starter, os.X_OK), argv[1])
        # It hands on nothing from its caller: the launcher and the program it names are the
        # installed ones, in the data folder, and any argument is refused.
        with open(starter) as f:
            text = f.read()
        launch = re.search(r"^exec (\S+) (.*)$", text.replace("\\\n", ""), re.M)
        self.assertTrue(launch, text)
        self.assertEqual(launch.group(1), at("libexec/acs/acsdesk-session"))
        self.assertEqual(launch.group(2).split()[-2:], ["/var/lib/acsdesk/data", at("bin/acsdesk")])
        for args in (["--account", "root"], ["/tmp"], ["--", "/tmp", "/bin/sh"]):
            with self.subTest(args=args):
                r = run([starter] + args)
                self.assertEqual(r.returncode, 2)
                self.assertIn("takes no arguments", r.stderr)
        self.assertEqual(self.entry["Path"], "/var/lib/acsdesk/data")
        self.assertEqual(self.entry["Terminal"], "false")
        self.assertTrue(os.path.isfile(in_root(at("share/icons/hicolor/scalable/apps/" + self.entry["Icon"] + ".svg"))))

    def test_the_starter_hands_the_launcher_the_display_and_its_own_fixed_arguments(self):
        # A copy of the installed starter whose launcher records what it was given, and whose data
        # folder is a scratch one.
        work = tempfile.mkdtemp(prefix="acs-starter-")
        KEEP.append(work)
        data = os.path.join(work, "data")
        record = os.path.join(work, "argv")
        launcher = os.path.join(work, "launcher")
        with open(launcher, "w") as f:
            f.write('#!/bin/sh\nfor a in "$@"; do printf "%s\\n" "$a"; done > ' + record + "\n")
        os.chmod(launcher, 0o755)
        starter = os.path.join(work, "starter")
        with open(in_root(shlex.split(self.entry["Exec"])[1])) as f:
            text = f.read()
        with open(starter, "w") as f:
            f.write(text.replace(at("libexec/acs/acsdesk-session"), launcher).replace("/var/lib/acsdesk/data", data))
        os.chmod(starter, 0o755)
        base = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "XAUTHORITY")}
        r = run([starter], env=base)
        self.assertEqual(r.returncode, 1)
        self.assertIn("runuser -u acsdesk -- acsinit " + data, r.stderr)
        self.assertFalse(os.path.exists(record), "nothing started without a data folder")
        os.mkdir(data)
        fixed = [data, at("bin/acsdesk")]
        cases = [
            ({"DISPLAY": ":7"}, ["--display", ":7"] + fixed),
            ({"DISPLAY": ":7", "XAUTHORITY": "/home/a b/.Xauthority"},
             ["--display", ":7", "--xauthority", "/home/a b/.Xauthority"] + fixed),
            ({"DISPLAY": ":7", "XAUTHORITY": ""}, ["--display", ":7"] + fixed),
            ({}, ["--display", ""] + fixed),  # the launcher refuses it
        ]
        for env, argv in cases:
            with self.subTest(env=env):
                r = run([starter], env=dict(base, **env))
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(record) as f:
                    self.assertEqual(f.read().splitlines(), argv)
        # The installed launcher itself, reached through the starter, refuses an empty display.
        with open(starter, "w") as f:
            f.write(text.replace(at("libexec/acs/acsdesk-session"), in_root(at("libexec/acs/acsdesk-session")))
                    .replace("/var/lib/acsdesk/data", data))
        if os.geteuid() == 0:
            r = run([starter], env=base)
            self.assertEqual(r.returncode, 1)
            self.assertIn("no display", r.stderr)

    def test_the_polkit_action_is_valid_and_runs_the_entrys_launcher_on_the_display(self):
        policy = in_root(at("share/polkit-1/actions/org.acs.acsdesk-session.policy"))
        r = run(["xmllint", "--noout", "--dtdvalid", "/usr/share/polkit-1/policyconfig-1.dtd", policy])
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(policy) as f:
            text = f.read()
        annotations = dict(re.findall(r'<annotate key="([^"]+)">([^<]*)</annotate>', text))
        self.assertEqual(annotations["org.freedesktop.policykit.exec.path"], shlex.split(self.entry["Exec"])[1])
        self.assertEqual(annotations["org.freedesktop.policykit.exec.allow_gui"], "true")
        defaults = dict(re.findall(r"<(allow_\w+)>([^<]*)</allow_\w+>", text))
        self.assertEqual(defaults, {"allow_any": "no", "allow_inactive": "no", "allow_active": "auth_admin_keep"})

    def test_the_icon_is_a_plain_svg(self):
        icon = in_root(at("share/icons/hicolor/scalable/apps/acsdesk.svg"))
        r = run(["xmllint", "--noout", icon])
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(icon) as f:
            text = f.read()
        self.assertRegex(text, r'<svg xmlns="http://www.w3.org/2000/svg"[^>]* viewBox="0 0 64 64"')
        self.assertNotIn("<script", text)
        self.assertNotIn("href", text, "nothing outside the file")


class TheManualPages(unittest.TestCase):
    def test_each_page_renders_cleanly_and_holds_every_option_of_the_programs_help(self):
        for program, folder in (("acsifs", "sbin"), ("acsmon", "bin"), ("acsctl", "bin"), ("acsinit", "bin")):
            with self.subTest(program=program):
                page = in_root(at(f"share/man/man8/{program}.8.gz"))
                with gzip.open(page, "rt") as f:
                    source = f.read()
                self.assertRegex(source, r'\.TH %s "8"' % program.upper())
                self.assertRegex(source, r"\.SH NAME\n%s \\- \w" % program)
                for section in ("SYNOPSIS", "DESCRIPTION", "FILES", '"SEE ALSO"'):
                    self.assertIn(".SH " + section + "\n", source)
                r = run(["man", "--warnings", "-E", "UTF-8", "-l", page],
                        env=dict(os.environ, MANWIDTH="80", MAN_KEEP_STDERR="1", LC_ALL="C.UTF-8"))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, "")
                shown = re.sub(r".\x08", "", r.stdout)
                helped = run([in_root(at(f"{folder}/{program}")), "--help"])
                self.assertEqual(helped.returncode, 0)
                options = set(re.findall(r"(?<![\w-])--[a-z][a-z-]+", helped.stdout))
                self.assertTrue(options)
                for option in sorted(options):
                    self.assertIn(option, shown)
                # The files it names are the installed ones (the package's paths).
                if PREFIX == "/usr":
                    files = source[source.index(".SH FILES"):].split("\n.SH ")[0]
                    for path in re.findall(r"^\.I (/(?:usr|etc)/\S+)$", files, re.M):
                        self.assertTrue(os.path.exists(in_root(path)), path)


    def test_every_page_renders_cleanly_and_names_only_pages_that_exist(self):
        ours = {"acsifs", "acsmon", "acsctl", "acsinit", "acsdesk"}
        pages = [("acsifs", 8), ("acsmon", 8), ("acsctl", 8), ("acsinit", 8), ("acsdesk", 1)]
        for name, section in pages:
            with self.subTest(page=f"{name}({section})"):
                page = in_root(at(f"share/man/man{section}/{name}.{section}.gz"))
                with gzip.open(page, "rt") as f:
                    source = f.read()
                self.assertRegex(source, r"\.SH NAME\n%s \\- \w" % name)
                r = run(["man", "--warnings", "-E", "UTF-8", "-l", page],
                        env=dict(os.environ, MANWIDTH="80", MAN_KEEP_STDERR="1", LC_ALL="C.UTF-8"))
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                for other, other_section in re.findall(r"^\.BR (\w+) \((\d)\)", source, re.M):
                    if other in ours:
                        self.assertIn((other, int(other_section)), pages)

    def test_each_page_keeps_the_helps_layout_and_names_its_version_and_month(self):
        """What the help lays out in columns stays apart on the page: an item's tag never runs into
        the next column and no filled line keeps a column's gap of blanks; a description opens with
        text, not with a heading made of its first line; every page's title line names the
        version and the month, as help2man's pages do."""
        pages = [("acsifs", 8), ("acsmon", 8), ("acsctl", 8), ("acsinit", 8), ("acsdesk", 1)]
        for name, section in pages:
            with self.subTest(page=f"{name}({section})"):
                with gzip.open(in_root(at(f"share/man/man{section}/{name}.{section}.gz")), "rt") as f:
                    source = f.read()
                filled = True
                for line in source.split("\n"):
                    if line.startswith(".nf"):
                        filled = False
                    elif line.startswith(".fi"):
                        filled = True
                    elif filled and not line.startswith("."):
                        self.assertNotRegex(line, r"\S {2,}\S", "columns run together")
                description = source.split(".SH DESCRIPTION\n", 1)[1]
                self.assertFalse(description.startswith((".SS", ".TP", ".IP")), description[:200])
                title = re.search(r"(?m)^\.TH .*$", source).group(0)
                self.assertRegex(title, r'^\.TH %s "%d" "[A-Z][a-z]+ \d{4}" "%s \d+\.\d+' %
                                 (name.upper(), section, name))

    def test_the_hosts_page_shows_the_mount_and_fstab_lines(self):
        with gzip.open(in_root(at("share/man/man8/acsifs.8.gz")), "rt") as f:
            source = f.read()
        self.assertIn(".SH EXAMPLES\n", source)
        examples = source.split(".SH EXAMPLES\n", 1)[1].split("\n.SH ", 1)[0].replace("\\-", "-")
        self.assertRegex(examples, r"\nmount -t fuse\.acsifs \S+ \S+ ")
        fstab = re.findall(r"^(\S+) +(\S+) +fuse\.acsifs +(\S+) +0 +0$", examples, re.M)
        self.assertEqual(len(fstab), 1, examples)
        self.assertIn("nofail", fstab[0][2].split(","))


class StartedFromTheTree(unittest.TestCase):
    """acsifs as its unit starts it: the unit's command line with its settings file, %t in a
    scratch runtime folder, the installed paths in the scratch root, under the unit's bounding set
    of capabilities and with no new privileges. The account acsdesk and its group are the
    package's own, made in a namespace of the test's (this machine's are neither used nor needed)."""

    def setUp(self):
        why = mount_skip_reason()
        if why:
            self.skipTest(why)
        if not shutil.which("systemd-sysusers"):
            self.skipTest("systemd-sysusers is missing")
        self.account = AccountFromThePackage()
        self.account.enter()
        self.addCleanup(self.account.leave)
        self.work = tempfile.mkdtemp(prefix="acs-started-")
        KEEP.append(self.work)
        os.chmod(self.work, 0o755)  # the mount point is reached by another user too
        self.run_dir = os.path.join(self.work, "run")
        self.backing = os.path.join(self.work, "backing")
        self.mnt = os.path.join(self.work, "A")
        os.mkdir(self.backing, 0o700)
        os.mkdir(self.mnt)
        os.mkdir(os.path.join(self.backing, "DOCS"))
        with open(os.path.join(self.backing, "DOCS", "NOTE.TXT"), "w") as f:
            f.write("note\n")
        self.socket = os.path.join(self.run_dir, "acsifs", "acsifs.sock")
        self.host = None

    def tearDown(self):
        if self.host and self.host.poll() is None:
            self.host.terminate()
            try:
                self.host.wait(20)
            except subprocess.TimeoutExpired:
                self.host.kill()
                self.host.wait()
        if hasattr(self, "mnt") and is_mounted(self.mnt):
            run(["umount", "-l", self.mnt])

    def start(self, expect_end=False):
        with open(unit_path()) as f:
            settings = unit_settings(f.read())
        env = environment_file(settings_path())
        env.update(ACSIFS_BACKING=self.backing, ACSIFS_MOUNT=self.mnt)
        argv = expand_exec(settings[("Service", "ExecStart")][0], env, {"t": self.run_dir})
        argv = [in_root(a) if a.startswith(PREFIX + "/") else a for a in argv]
        self.group = "acsdesk"
        # RuntimeDirectory=, as systemd makes it.
        os.makedirs(os.path.dirname(self.socket), mode=0o755)
        caps = settings[("Service", "CapabilityBoundingSet")][0].split()
        bounding = "-all," + ",".join("+" + c[4:].lower() for c in caps)
        prefix = ["setpriv", "--bounding-set=" + bounding, "--inh-caps=-all"]
        self.assertEqual(settings[("Service", "NoNewPrivileges")], ["yes"])
        prefix.append("--no-new-privs")
        # Type=notify: systemd's NOTIFY_SOCKET, where the host says when it is ready.
        notify_path = os.path.join(self.work, "notify")
        if os.path.exists(notify_path):
            os.unlink(notify_path)
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(self.notify.close)
        self.notify.bind(notify_path)
        self.states = []
        self.log = os.path.join(self.work, "acsifs.log")
        with open(self.log, "w") as log:
            self.host = subprocess.Popen(prefix + argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                         env=dict(os.environ, NOTIFY_SOCKET=notify_path))
        if expect_end:
            status = self.host.wait(120)
            self.assertNotIn("READY=1", self.notified(wait=False))
            return status
        deadline = time.monotonic() + 120
        while "READY=1" not in self.notified():
            if self.host.poll() is not None:
                self.fail("acsifs ended: " + self.output())
            self.assertLess(time.monotonic(), deadline, "acsifs never said it was ready: " + self.output())
        # Ready means the drive and its socket are up.
        self.assertTrue(os.path.exists(self.socket), "ready before its socket")
        self.assertTrue(is_mounted(self.mnt), "ready before its mount")

    def notified(self, wait=True):
        """The states the host sent so far, as KEY=VALUE lines (waiting a moment for the next)."""
        self.notify.settimeout(0.2 if wait else 0)
        try:
            while True:
                self.states += self.notify.recv(4096).decode().split("\n")
                self.notify.settimeout(0)
        except (socket.timeout, BlockingIOError):
            pass
        return self.states

    def output(self):
        with open(self.log) as f:
            return f.read()

    def acsctl(self, commands):
        return run([in_root(at("bin/acsctl")), "--socket", self.socket], input=commands)

    def as_nobody(self, argv):
        return run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + argv)

    def stop(self):
        self.host.terminate()
        self.host.wait(120)
        self.assertIn("STOPPING=1", self.notified(wait=False))
        return self.host.returncode

    def test_the_drive_is_served_and_guarded_by_the_installed_driver(self):
        self.start()
        st = os.stat(self.socket)
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o660)
        self.assertEqual(grp.getgrgid(st.st_gid).gr_name, self.group)
        note = os.path.join(self.mnt, "DOCS", "NOTE.TXT")
        # Served for acsdesk, the drive is locked from the start, before acsdesk has run.
        r = self.as_nobody(["cat", note])
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("Permission denied", r.stderr)
        # Only the socket's group (and root) may command the guard.
        callers = [("nobody", ["--reuid=65534", "--regid=65534", "--clear-groups"], 1),
                   ("acsdesk", ["--reuid=acsdesk", "--regid=acsdesk", "--init-groups"], 0)]
        for who, ids, status in callers:
            with self.subTest(caller=who):
                r = run(["setpriv"] + ids + [in_root(at("bin/acsctl")), "--socket", self.socket], input="open\nquit\n")
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                self.assertEqual(r.stdout, "ok\n" if status == 0 else "")
        # Root opens it (and the driver goes with its holder's close).
        r = self.acsctl("open\nquit\n")
        self.assertEqual(r.stdout, "ok\n", r.stderr)
        self.assertEqual(self.as_nobody(["cat", note]).stdout, "note\n")
        # Locked, as acsdesk's start locks it: acsctl, the driver's holder, reads; nobody else does.
        r = self.acsctl(f"start\ncat {note}\n" + "quit\n")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stdout, "ok\nnote\nok\n")
        # The lock outlives acsctl (the host keeps a locked driver): root and another user are refused.
        for who, argv in (("root", ["cat", note]), ("nobody", ["setpriv", "--reuid=65534", "--regid=65534",
                                                                "--clear-groups", "cat", note])):
            with self.subTest(who=who):
                r = run(argv)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn("Permission denied", r.stderr)
        r = self.acsctl("open\nquit\n")
        self.assertEqual(r.stdout, "ok\n", r.stderr)
        self.assertEqual(self.as_nobody(["cat", note]).stdout, "note\n")
        self.assertEqual(self.stop(), 0, self.output())
        self.assertFalse(is_mounted(self.mnt))

    def test_a_module_folder_others_can_change_is_refused(self):
        # Each change makes the installed tree untrusted; the host then never loads the driver, and
        # so it refuses to start, with the reason.
        module = in_root(at("lib/acs/acsentry.vxd"))
        cases = [
            (os.path.dirname(module), 0o775),
            (os.path.dirname(os.path.dirname(module)), 0o757),
            (module, 0o666),
        ]
        for path, mode in cases:
            with self.subTest(path=os.path.relpath(path, ROOT), mode=oct(mode)):
                old = stat.S_IMODE(os.stat(path).st_mode)
                os.chmod(path, mode)
                try:
                    self.assertEqual(self.start(expect_end=True), 1)
                    self.assertIn("cannot load the driver", self.output())
                    self.assertIn("writable by group or others", self.output())
                    self.assertFalse(is_mounted(self.mnt))
                finally:
                    os.chmod(path, old)
                    shutil.rmtree(os.path.join(self.run_dir), ignore_errors=True)


# Runs the package's postinst in a mount namespace of its own, over scratch copies of /etc and
# empty /var/lib, /media and /run, so that it makes its account, folders and link there with the
# real tools and nothing of this machine changes. The installed account and link files are found in
# the scratch /run's sysusers.d and tmpfiles.d, where systemd's tools look too. SYSTEMD=no hides systemd-sysusers and
# systemd-tmpfiles, as on a system without systemd. Prints what it made.
CONFIGURE = r"""
set -e
mount --make-rprivate /
bash "$DROP"
mount --bind "$SCRATCH/etc" /etc
mount --bind "$SCRATCH/var-lib" /var/lib
mount --bind "$SCRATCH/media" /media
mount --bind "$SCRATCH/run" /run
if [ "$SYSTEMD" = no ]; then
  for tool in systemd-sysusers systemd-tmpfiles; do
    for dir in /usr/bin /bin /usr/sbin /sbin; do
      if [ -e "$dir/$tool" ] && [ ! -L "$dir/$tool" ]; then mount --bind /dev/null "$dir/$tool"; fi
    done
  done
fi
for run in $RUNS; do
  sh "$POSTINST" configure "" >"$SCRATCH/postinst.$run.log" 2>&1 || { cat "$SCRATCH/postinst.$run.log"; exit 1; }
done
echo "passwd $(getent passwd acsdesk)"
echo "group $(getent group acsdesk)"
for f in /var/lib/acsdesk /var/lib/acsifs /var/lib/acsifs/A /media/A; do
  echo "folder $f $(stat -c '%U:%G %a' "$f")"
done
echo "link $(readlink /run/acsifs.sock)"
"""


class TheMaintainerScripts(unittest.TestCase):
    """The postinst, run for real in a throwaway mount namespace, with systemd's tools and without."""

    def setUp(self):
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("running the postinst in a namespace of its own needs root and unshare")
        for folder in ("/media", "/var/lib", "/run"):
            if not os.path.isdir(folder):
                self.skipTest(folder + " is missing")
        if SOURCE[0] == "deb":
            control = tempfile.mkdtemp(prefix="acs-control-")
            KEEP.append(control)
            run(["dpkg-deb", "--control", SOURCE[1], control])
            self.postinst = os.path.join(control, "postinst")
        else:
            self.postinst = os.path.join(SOURCE[1], "packaging", "debian", "postinst")

    def configure(self, systemd, runs=1, prepare=None):
        scratch = tempfile.mkdtemp(prefix="acs-postinst-")
        KEEP.append(scratch)
        scratch_etc_without_the_account(scratch)
        for folder in ("var-lib", "media", "run"):
            os.mkdir(os.path.join(scratch, folder), 0o755)
        for kind, name in (("sysusers.d", "acsdesk.conf"), ("tmpfiles.d", "acsifs.conf")):
            os.mkdir(os.path.join(scratch, "run", kind))
            shutil.copy(in_root(at(f"lib/{kind}/{name}")), os.path.join(scratch, "run", kind, name))
        if prepare:
            prepare(scratch)
        env = dict(os.environ, DROP=DROP, SCRATCH=scratch, SYSTEMD=systemd, POSTINST=self.postinst,
                   RUNS=" ".join(str(i) for i in range(runs)))
        r = run(["unshare", "--mount", "sh", "-c", CONFIGURE], env=env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        made = {}
        for line in r.stdout.splitlines():
            kind, _, rest = line.partition(" ")
            made.setdefault(kind, []).append(rest)
        return made, scratch

    def test_configure_makes_the_account_its_home_the_drive_folders_and_the_socket_link(self):
        for systemd in ("yes", "no"):
            for runs in (1, 2):  # an upgrade configures again
                with self.subTest(systemd=systemd, runs=runs):
                    made, _ = self.configure(systemd, runs)
                    user = made["passwd"][0].split(":")
                    self.assertEqual(user[0], "acsdesk", made)
                    self.assertLess(int(user[2]), 1000, "a system account")
                    self.assertEqual(user[5:], ["/var/lib/acsdesk", "/usr/sbin/nologin"])
                    group = made["group"][0].split(":")
                    self.assertEqual(group[0], "acsdesk")
                    self.assertEqual(group[2], user[3], "the account's own group")
                    self.assertEqual(group[3], "", "no other member")
                    self.assertEqual(made["folder"], [
                        "/var/lib/acsdesk acsdesk:acsdesk 700",
                        "/var/lib/acsifs root:root 700",
                        "/var/lib/acsifs/A root:root 700",
                        "/media/A root:root 755",
                    ])
                    self.assertEqual(made["link"], ["/run/acsifs/acsifs.sock"])

    def test_configure_leaves_an_existing_home_and_backing_folder_as_they_are(self):
        def prepare(scratch):
            data = os.path.join(scratch, "var-lib", "acsdesk", "data")
            os.makedirs(data)
            os.chmod(os.path.dirname(data), 0o750)
            with open(os.path.join(data, "users.lst"), "w") as f:
                f.write("kept\n")
            os.makedirs(os.path.join(scratch, "var-lib", "acsifs", "A"), 0o711)
        for systemd in ("yes", "no"):
            with self.subTest(systemd=systemd):
                made, scratch = self.configure(systemd, prepare=prepare)
                self.assertEqual(made["folder"][0], "/var/lib/acsdesk root:root 750")
                self.assertEqual(made["folder"][2], "/var/lib/acsifs/A root:root 711")
                with open(os.path.join(scratch, "var-lib", "acsdesk", "data", "users.lst")) as f:
                    self.assertEqual(f.read(), "kept\n")


# The administrator's road of the README, in a mount namespace of its own over scratch /etc,
# /var/lib, /media and /run: the postinst makes the account and its home, acsinit makes the data
# folder as the account, acsifs runs the unit's command line, and the desktop entry's starter
# (its installed paths in the scratch root) brings acsdesk up on a private X display. Prints what
# it saw; the last lines tell how each part ended.
DESKTOP_DAY = r"""
set -u
mount --make-rprivate /
bash "$DROP" || exit 1
mount --bind "$SCRATCH/etc" /etc
mount --bind "$SCRATCH/var-lib" /var/lib
mount --bind "$SCRATCH/media" /media
mount --bind "$SCRATCH/run" /run
sh "$POSTINST" configure "" >"$SCRATCH/postinst.log" 2>&1 || { echo "postinst failed"; cat "$SCRATCH/postinst.log"; exit 1; }
echo secret1 | runuser -u acsdesk -- "$ACSINIT" --password-stdin /var/lib/acsdesk/data admin >/dev/null ||
  { echo "acsinit failed"; exit 1; }
echo "data $(stat -c '%U %a' /var/lib/acsdesk/data)"
install -d -m 0755 /run/acsifs
mkdir -p "$MOUNT"
$HOST >"$SCRATCH/acsifs.log" 2>&1 &
host=$!
i=0
until [ -S /run/acsifs/acsifs.sock ] && grep -q " $MOUNT " /proc/self/mountinfo; do
  i=$((i + 1)); [ $i -lt 1200 ] || { echo "acsifs did not come up"; cat "$SCRATCH/acsifs.log"; kill $host; exit 1; }
  sleep 0.1
done
# A private display that asks every client for its cookie; the account has none of its own, and
# reaches it only while the launcher lets it.
xvfb=""
for n in $(seq 150 199); do
  { [ -e /tmp/.X$n-lock ] || [ -e /tmp/.X11-unix/X$n ]; } && continue
  rm -f "$SCRATCH/xauth"
  xauth -q -f "$SCRATCH/xauth" add :$n . "$(mcookie)"
  Xvfb :$n -auth "$SCRATCH/xauth" -nolisten tcp >"$SCRATCH/xvfb.log" 2>&1 &
  xvfb=$!
  i=0
  until [ -S /tmp/.X11-unix/X$n ] || ! kill -0 $xvfb 2>/dev/null; do
    i=$((i + 1)); [ $i -lt 1200 ] || break
    sleep 0.1
  done
  if kill -0 $xvfb 2>/dev/null && [ -S /tmp/.X11-unix/X$n ]; then break; fi
  xvfb=""
done
[ -n "$xvfb" ] || { echo "Xvfb did not come up"; kill $host; exit 1; }
export DISPLAY=:$n XAUTHORITY="$SCRATCH/xauth"
account_sees_display() {
  runuser -u acsdesk -- env -u XAUTHORITY xwininfo -root >/dev/null 2>&1 && echo yes || echo no
}
echo "account reaches the display before: $(account_sees_display)"
"$STARTER" >"$SCRATCH/starter.log" 2>&1 &
starter=$!
i=0
while cat "$MOUNT/DOCS/NOTE.TXT" >/dev/null 2>&1; do
  i=$((i + 1)); [ $i -lt 1200 ] || break
  sleep 0.1
done
cat "$MOUNT/DOCS/NOTE.TXT" >/dev/null 2>&1 && echo "drive open" || echo "drive locked"
# The main window, by its caption and its class.
i=0
until LC_ALL=C.UTF-8 xwininfo -root -tree | grep -q '"Защита информации": ("acsdesk" "acsdesk")'; do
  i=$((i + 1)); [ $i -lt 1200 ] || break
  sleep 0.1
done
LC_ALL=C.UTF-8 xwininfo -root -tree | grep '("acsdesk" "acsdesk")' | sed 's/^ *0x[0-9a-f]* /window /; s/:.*//'
# The launcher's children: acsdesk as its account, and beside it only the launcher's own root
# guard (which does its end should it be killed); nothing runs as anyone else.
echo "runs as" $(ps -o user=,comm= --ppid $starter | awk '$2 == "acsdesk"')
echo "runs beside it as others than root:" $(ps -o user=,comm= --ppid $starter | awk '$2 != "acsdesk" && $1 != "root"')
kill -TERM $starter
wait $starter
echo "starter $?"
echo "account reaches the display after: $(account_sees_display)"
kill $xvfb; wait $xvfb
printf 'open\nquit\n' | "$ACSCTL" >/dev/null
kill -TERM $host
wait $host
echo "host $?"
grep -q " $MOUNT " /proc/self/mountinfo && echo "still mounted"
exit 0
"""


class TheDesktopDay(unittest.TestCase):
    """From the package's postinst to acsdesk on a display, as the README has an administrator
    install it: no part of this machine changes."""

    def setUp(self):
        why = mount_skip_reason()
        if why:
            self.skipTest(why)
        for tool in ("unshare", "Xvfb", "xwininfo", "xhost", "runuser"):
            if not shutil.which(tool):
                self.skipTest(tool + " is missing")
        self.work = tempfile.mkdtemp(prefix="acs-pkg-day-")
        KEEP.append(self.work)
        os.chmod(self.work, 0o755)

    def test_the_entry_brings_acsdesk_up_as_its_account_on_the_guarded_drive(self):
        scripts = TheMaintainerScripts("run")
        scripts.setUp()
        scratch = self.work
        scratch_etc_without_the_account(scratch)
        for folder in ("var-lib", "media", "run"):
            os.mkdir(os.path.join(scratch, folder), 0o755)
        for kind, name in (("sysusers.d", "acsdesk.conf"), ("tmpfiles.d", "acsifs.conf")):
            os.mkdir(os.path.join(scratch, "run", kind))
            shutil.copy(in_root(at(f"lib/{kind}/{name}")), os.path.join(scratch, "run", kind, name))
        # The drive's files, in the default backing folder the postinst makes.
        backing = os.path.join(scratch, "var-lib", "acsifs", "A")
        os.makedirs(os.path.join(backing, "DOCS"))
        os.chmod(os.path.dirname(backing), 0o700)
        os.chmod(backing, 0o700)
        with open(os.path.join(backing, "DOCS", "NOTE.TXT"), "w") as f:
            f.write("note\n")
        # The unit's command line with its settings file (the defaults), %t being /run.
        with open(unit_path()) as f:
            settings = unit_settings(f.read())
        env = environment_file(settings_path())
        host = expand_exec(settings[("Service", "ExecStart")][0], env, {"t": "/run"})
        host = [in_root(a) if a.startswith(PREFIX + "/") else a for a in host]
        # The desktop entry's starter, with the launcher and program of the scratch root.
        starter = os.path.join(scratch, "starter")
        with open(in_root(shlex.split(desktop_entry(in_root(at("share/applications/acsdesk.desktop")))["Exec"])[1])) as f:
            text = f.read()
        for path in (at("libexec/acs/acsdesk-session"), at("bin/acsdesk")):
            text = text.replace(path, in_root(path))
        with open(starter, "w") as f:
            f.write(text)
        os.chmod(starter, 0o755)
        r = run(["unshare", "--mount", "sh", "-c", DESKTOP_DAY], timeout=480, env=dict(
            os.environ, DROP=DROP, SCRATCH=scratch, POSTINST=scripts.postinst, ACSINIT=in_root(at("bin/acsinit")),
            ACSCTL=in_root(at("bin/acsctl")), HOST=" ".join(shlex.quote(a) for a in host),
            MOUNT=env["ACSIFS_MOUNT"], STARTER=starter, LSAN_OPTIONS=lsan_options()))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        seen = r.stdout.splitlines()
        logs = ""
        for name in ("starter.log", "acsifs.log"):
            with open(os.path.join(scratch, name), errors="replace") as f:
                logs += f"--- {name}\n" + f.read()
        self.assertEqual(seen[:2], ["data acsdesk 700", "account reaches the display before: no"], r.stdout)
        self.assertIn("drive locked", seen, r.stdout + logs)
        self.assertIn('window "Защита информации"', seen, r.stdout + logs)
        self.assertIn("runs as acsdesk acsdesk", seen, r.stdout + logs)
        self.assertIn("runs beside it as others than root:", seen, r.stdout + logs)
        self.assertEqual(seen[-3:], ["starter 143", "account reaches the display after: no", "host 0"],
                         r.stdout + logs)


README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")


def readme_lines():
    """The README's own command lines for an installed package, as they are written there."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    shown = [l[4:] for l in text.splitlines() if l.startswith("    ") and not l.startswith("     ")]

    def one(pattern):
        found = [l for l in shown if re.fullmatch(pattern, l)]
        if len(found) != 1:
            raise AssertionError(f"the README shows {len(found)} lines like {pattern!r}: {found}")
        return found[0]

    return {
        "install": one(r"sudo apt-get install \./build/package/acs_\*\.deb"),
        "mount": one(r"mount -t fuse\.acsifs \S+ \S+ -o \S+"),
        "fstab": one(r"/\S+\s+/\S+\s+fuse\.acsifs\s+\S+\s+0\s+0"),
        "enable": one(r"sudo systemctl enable --now acsifs"),
        "by_hand": one(r"sudo acsifs -f .*"),
    }


# Outside: a mount and process namespace of the test's own (all it starts ends with it), in which
# an overlay over this machine's root, with scratch /run and /tmp, becomes a root to chroot into.
# Nothing of this machine changes. Inside (README_DAY): a machine on which the package is installed
# by the README's line, and the README's lines run as written, without their sudo (this is root).
README_OUTSIDE = r"""
set -u
bash "$DROP" || exit 1
mount -t tmpfs -o mode=0755 tmpfs "$WORK"
mkdir "$WORK/upper" "$WORK/work" "$WORK/root"
if ! mount -t overlay overlay -o "lowerdir=/,upperdir=$WORK/upper,workdir=$WORK/work" "$WORK/root" 2>"$WORK/overlay.err"; then
  echo "skip: no overlay over / here: $(cat "$WORK/overlay.err")"
  exit 0
fi
R=$WORK/root
mount --rbind /dev "$R/dev"
mount -t proc proc "$R/proc"
mount -t tmpfs -o mode=0755 tmpfs "$R/run"
mount -t tmpfs -o mode=1777 tmpfs "$R/tmp"
mkdir -p "$R/tmp/src/build/package"
cp "$DEB" "$R/tmp/src/build/package/"
cp "$DAY" "$R/tmp/day.sh"
# A child, not exec: the namespace's first process stays outside, so systemctl sees a chroot.
chroot "$R" /bin/sh /tmp/day.sh
echo "day $?"
"""

README_DAY = r"""
set -u
[ "$(stat -f -c %T /)" = overlayfs ] || { echo "not on the overlay"; exit 3; }
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C
unset ACS_DEVICE_SOCKET
step() { echo "$1 $2"; }
# A machine that never had the package, its account or its folders.
dpkg --purge acs >/dev/null 2>&1
for f in passwd group shadow gshadow; do
  [ -f /etc/$f ] && sed -i '/^acsdesk:/d' /etc/$f
done
rm -rf /var/lib/acsdesk /var/lib/acsifs /media/A /etc/systemd/system/multi-user.target.wants/acsifs.service
# A host of ours, waited for: the mount and the socket up, or its end.
wait_up() {
  i=0
  until grep -q " /media/A " /proc/self/mountinfo && [ -S /run/acsifs/acsifs.sock ]; do
    i=$((i + 1)); [ $i -lt 1200 ] || return 1
    sleep 0.1
  done
}
wait_down() {
  i=0
  while grep -q " /media/A " /proc/self/mountinfo || [ -e /run/acsifs/acsifs.sock ]; do
    i=$((i + 1)); [ $i -lt 1200 ] || return 1
    sleep 0.1
  done
}
# What a served drive shows: its mount flags, the socket behind the link, who may command the
# guard through the path programs look at, and a file written through the drive.
served() {
  echo "$1 flags $(awk '$5 == "/media/A" { print $6 }' /proc/self/mountinfo)"
  echo "$1 link $(readlink /run/acsifs.sock)"
  echo "$1 socket $(stat -c '%F %U:%G %a' /run/acsifs/acsifs.sock)"
  echo "$1 acsdesk $(echo open | runuser -u acsdesk -- acsctl 2>&1)"
  echo open | setpriv --reuid=65534 --regid=65534 --clear-groups acsctl >/dev/null 2>&1
  echo "$1 nobody $?"
  echo "$1" > /media/A/NOTE.TXT && echo "$1 file $(cat /var/lib/acsifs/A/NOTE.TXT)"
}

# The package's recommends (pkexec, xhost) are for the desktop entry; this machine takes none,
# so the install fetches nothing and asks nothing.
echo 'APT::Install-Recommends "false";' > /etc/apt/apt.conf.d/99acs-test
cd /tmp/src
eval "$INSTALL_LINE" </dev/null >/tmp/install.log 2>&1
status=$?
step install $status
[ $status -eq 0 ] || { cat /tmp/install.log; exit 1; }
[ -e /run/acsifs ] && step runtime there || step runtime missing

eval "$MOUNT_LINE" >/tmp/mount.log 2>&1
step mount $?
wait_up || { echo "mount did not come up"; cat /tmp/mount.log; }
served served-mount
umount /media/A
step umount $?
wait_down || echo "the mount's host did not end"

echo "$FSTAB_LINE" >> /etc/fstab
mount /media/A >/tmp/fstab.log 2>&1
step fstab $?
wait_up || { echo "fstab did not come up"; cat /tmp/fstab.log; }
served served-fstab
umount /media/A
wait_down || echo "the fstab's host did not end"

eval "exec $BY_HAND_LINE" >/tmp/by-hand.log 2>&1 &
host=$!
wait_up || { echo "by hand did not come up"; cat /tmp/by-hand.log; }
served served-by-hand
kill -TERM $host
wait $host
step by-hand-end $?

# The service's line: without a running systemd the unit is only enabled (systemctl works on the
# files), then the package is removed and purged as apt-get does it.
eval "$ENABLE_LINE" >/tmp/enable.log 2>&1
step enable $?
echo "enable-said $(cat /tmp/enable.log | tr '\n' '|')"
[ -L /etc/systemd/system/multi-user.target.wants/acsifs.service ] && step enabled yes || step enabled no
apt-get remove -y acs </dev/null >/tmp/remove.log 2>&1
step remove $?
# Installed again after a removal: the administrator's enable link is there still, and no mask.
eval "$INSTALL_LINE" </dev/null >/tmp/install-again.log 2>&1
step install-again $?
[ -L /etc/systemd/system/multi-user.target.wants/acsifs.service ] && step enabled-again yes || step enabled-again no
[ -L /etc/systemd/system/acsifs.service ] && step masked "$(readlink /etc/systemd/system/acsifs.service)" || step masked no
apt-get purge -y acs </dev/null >/tmp/purge.log 2>&1
step purge $?
left=$(find /etc/systemd /var/lib/systemd -name 'acsifs*' 2>/dev/null | sort | tr '\n' ' ')
step left "[$left]"
"""


class TheReadmeLines(unittest.TestCase):
    """The README's install, mount, fstab and service lines, run as written on a machine where the
    package is installed by its line: an overlay over this machine, in a namespace of the test's."""

    def setUp(self):
        if SOURCE[0] != "deb":
            self.skipTest("only for a package (--deb)")
        why = mount_skip_reason()
        if why:
            self.skipTest(why)
        for tool in ("unshare", "chroot", "apt-get", "runuser"):
            if not shutil.which(tool):
                self.skipTest(tool + " is missing")
        self.work = tempfile.mkdtemp(prefix="acs-readme-")
        KEEP.append(self.work)

    def test_the_readmes_lines_serve_the_installed_package_and_a_purge_leaves_nothing_enabled(self):
        lines = readme_lines()
        day = os.path.join(self.work, "day.sh")
        with open(day, "w") as f:
            f.write(README_DAY)
        sudo = lambda line: re.sub(r"^sudo ", "", line)
        env = dict(os.environ, DROP=DROP, WORK=os.path.join(self.work, "fs"), DEB=os.path.abspath(SOURCE[1]), DAY=day,
                   INSTALL_LINE=sudo(lines["install"]), MOUNT_LINE=lines["mount"], FSTAB_LINE=lines["fstab"],
                   BY_HAND_LINE=sudo(lines["by_hand"]), ENABLE_LINE=sudo(lines["enable"]))
        os.mkdir(env["WORK"])
        r = run(["unshare", "--mount", "--propagation", "private", "--pid", "--fork", "sh", "-c", README_OUTSIDE],
                env=env, timeout=900)
        seen = r.stdout.splitlines()
        if seen and seen[0].startswith("skip: "):
            self.skipTest(seen[0][6:])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        got = {}
        for line in seen:
            key, _, value = line.partition(" ")
            got.setdefault(key, []).append(value)
        said = r.stdout + r.stderr
        self.assertEqual(got.get("day"), ["0"], said)
        self.assertEqual(got.get("install"), ["0"], said)
        self.assertEqual(got.get("runtime"), ["missing"], said)
        self.assertEqual(got.get("mount"), ["0"], said)
        self.assertEqual(got.get("fstab"), ["0"], said)
        for how in ("served-mount", "served-fstab", "served-by-hand"):
            with self.subTest(line=how):
                shown = {}
                for value in got.get(how, []):
                    what, _, rest = value.partition(" ")
                    shown[what] = rest
                flags = shown.get("flags", "").split(",")
                self.assertIn("nosuid", flags, said)
                self.assertIn("nodev", flags, said)
                self.assertEqual(shown.get("link"), "/run/acsifs/acsifs.sock", said)
                self.assertEqual(shown.get("socket"), "socket root:acsdesk 660", said)
                self.assertEqual(shown.get("acsdesk"), "ok", said)
                self.assertEqual(shown.get("nobody"), "1", said)
                self.assertEqual(shown.get("file"), how, said)
        self.assertEqual(got.get("umount"), ["0"], said)
        self.assertEqual(got.get("by-hand-end"), ["0"], said)
        # Enabled as the line asks; its --now needs a running systemd, which this root has not, and
        # says so (the unit's own start is what the by-hand line ran).
        self.assertIn("Created symlink /etc/systemd/system/multi-user.target.wants/acsifs.service",
                      got.get("enable-said", [""])[0], said)
        self.assertEqual(got.get("enabled"), ["yes"], said)
        self.assertEqual(got.get("remove"), ["0"], said)
        self.assertEqual(got.get("install-again"), ["0"], said)
        self.assertEqual(got.get("enabled-again"), ["yes"], said)
        self.assertEqual(got.get("masked"), ["no"], said)
        self.assertEqual(got.get("purge"), ["0"], said)
        self.assertEqual(got.get("left"), ["[]"], said)


class ThePackage(unittest.TestCase):
    """The Debian package's own data: its control fields, scripts and the owners in its archive."""

    def setUp(self):
        if SOURCE[0] != "deb":
            self.skipTest("only for a package (--deb)")
        self.deb = SOURCE[1]

    def field(self, name):
        return run(["dpkg-deb", "--field", self.deb, name]).stdout.strip()

    def test_its_fields_name_the_libraries_it_needs_and_no_sanitizer(self):
        self.assertEqual(self.field("Package"), "acs")
        self.assertEqual(self.field("Architecture"), run(["dpkg", "--print-architecture"]).stdout.strip())
        depends = [d.strip() for d in self.field("Depends").split(",")]
        names = [re.split(r"[ (]", d)[0] for d in depends]
        for needed in ("libfuse3-3", "libsodium23", "libqt6widgets6", "libc6", "fuse3", "qt6-translations-l10n"):
            with self.subTest(depends=needed):
                self.assertIn(needed, names)
        self.assertIn("adduser", depends)
        for sanitizer in ("libasan", "libubsan", "libtsan"):
            self.assertFalse([n for n in names if n.startswith(sanitizer)], depends)
        self.assertTrue(self.field("Maintainer"))
        self.assertTrue(self.field("Description"))

    def test_its_scripts_are_shell_scripts_that_parse_and_its_settings_file_is_a_conffile(self):
        control = tempfile.mkdtemp(prefix="acs-control-")
        KEEP.append(control)
        self.assertEqual(run(["dpkg-deb", "--control", self.deb, control]).returncode, 0)
        for script in ("postinst", "prerm", "postrm"):
            with self.subTest(script=script):
                path = os.path.join(control, script)
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o755)
                with open(path) as f:
                    self.assertEqual(f.readline(), "#!/bin/sh\n")
                self.assertEqual(run(["sh", "-n", path]).returncode, 0)
                with open(path) as f:
                    self.assertNotIn("@", f.read(), "every setting was filled in")
        with open(os.path.join(control, "conffiles")) as f:
            self.assertEqual(f.read().split(), ["/etc/default/acsifs", "/etc/acs/acsifs.conf"])

    def test_its_programs_and_module_are_stripped_and_the_module_exports_its_descriptor(self):
        for rel, mode in sorted(expected().items()):
            path = os.path.join(ROOT, rel)
            with open(path, "rb") as f:
                if f.read(4) != b"\x7fELF":
                    continue
            with self.subTest(file=rel):
                sections = run(["readelf", "-S", "-W", path]).stdout
                self.assertNotIn(".symtab", sections)
                self.assertNotIn(".debug_info", sections)
        symbols = run(["readelf", "--dyn-syms", "-W", in_root(at("lib/acs/acsentry.vxd"))]).stdout
        exported = [l.split()[-1] for l in symbols.splitlines()
                    if " GLOBAL " in l and " UND " not in l and l.split()[-1] != "Name"]
        self.assertEqual(exported, ["_The_DDB"])

    def elf_files(self):
        found = []
        for rel in sorted(expected()):
            path = os.path.join(ROOT, rel)
            with open(path, "rb") as f:
                if f.read(4) == b"\x7fELF":
                    found.append((rel, path))
        self.assertTrue(found)
        return found

    def test_its_programs_and_module_are_built_with_debians_hardening(self):
        # As dpkg-buildflags' hardening builds them: position-independent, relro with every
        # symbol bound at start (-z relro -z now), the stack protector and the fortified functions
        # of -D_FORTIFY_SOURCE=2 in use, and no compiler's .comment left.
        for rel, path in self.elf_files():
            with self.subTest(file=rel):
                header = run(["readelf", "-h", "-W", path]).stdout
                self.assertRegex(header, r"Type:\s+DYN ")
                self.assertIn("GNU_RELRO", run(["readelf", "-l", "-W", path]).stdout)
                dynamic = "\n".join(l for l in run(["readelf", "-d", "-W", path]).stdout.splitlines()
                                    if "(FLAGS" in l or "(BIND_NOW)" in l)
                self.assertRegex(dynamic, r"\(FLAGS\)\s+.*BIND_NOW|\(BIND_NOW\)|\(FLAGS_1\)\s+.*NOW")
                if not rel.endswith(".vxd"):
                    self.assertRegex(dynamic, r"\(FLAGS_1\)\s+.*PIE", "a position-independent executable")
                symbols = " ".join(l.split()[7].split("@")[0]
                                   for l in run(["readelf", "--dyn-syms", "-W", path]).stdout.splitlines()
                                   if " UND " in l and len(l.split()) > 7)
                self.assertIn("__stack_chk_fail", symbols)
                self.assertRegex(symbols, r"\b__\w+_chk\b(?<!__stack_chk)", "no fortified function in use")
                self.assertNotIn(".comment", run(["readelf", "-S", "-W", path]).stdout)

    def test_lintian_pedantic_finds_nothing_but_what_is_explained_here(self):
        if not shutil.which("lintian"):
            self.skipTest("lintian is not installed")
        r = run(["lintian", "-I", "--pedantic", "--tag-display-limit", "0", self.deb], timeout=600)
        tags = [l for l in r.stdout.splitlines() if l[:2] in ("E:", "W:", "I:", "P:", "X:")]
        explained = {
            # The desktop entry starts acsdesk through pkexec, which is a package of its own that
            # this one recommends (with xhost): the guard itself needs neither.
            "W: acs: desktop-command-not-in-package pkexec [usr/share/applications/acsdesk.desktop]",
            # The service is systemd's (Type=notify, its hardening); without systemd an
            # administrator runs the host's line by hand, as the README says, and no init.d script
            # is shipped.
            "I: acs: package-supports-alternative-init-but-no-init.d-script [usr/lib/systemd/system/acsifs.service]",
        }
        unexplained = []
        for tag in tags:
            if tag in explained:
                continue
            # lintian reads words out of machine code too, and out of the pieces a compiler
            # stores a text in when it copies it in overlapping blocks ("in mem" and "memory
            # otherwise" side by side read as "mememory"): a "spelling error" whose word is in
            # none of the program's own texts (its read-only data) or in none of the sources it
            # was built from is such a run of bytes.
            spelling = re.match(r"I: acs: spelling-error-in-binary (\S+) \S+ \[([^]]+)\]", tag)
            if spelling:
                word = re.compile(r"\b%s\b" % re.escape(spelling.group(1)))
                texts = run(["readelf", "-p", ".rodata", in_root("/" + spelling.group(2))], errors="replace").stdout
                if not word.search(texts) or not any(word.search(t) for t in product_sources()):
                    continue
            unexplained.append(tag)
        self.assertEqual(unexplained, [], r.stdout + r.stderr)

    def test_every_entry_of_its_archive_is_roots(self):
        listing = run(["dpkg-deb", "--contents", self.deb]).stdout.splitlines()
        self.assertTrue(listing)
        for line in listing:
            self.assertEqual(line.split()[1], "root/root", line)


def product_sources():
    """The texts of the sources the installed programs are built from."""
    top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    for folder in ("acsdesk", "acsentry", "acsifs", "common", "platform", "tools"):
        for root, _, files in os.walk(os.path.join(top, folder)):
            for name in files:
                if name.endswith((".cpp", ".h", ".c", ".ui", ".in", ".conf")):
                    with open(os.path.join(root, name), encoding="utf-8", errors="replace") as f:
                        yield f.read()


def main():
    global SOURCE, ROOT, PREFIX
    parser = argparse.ArgumentParser()
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--build")
    group.add_argument("--deb")
    args, rest = parser.parse_known_args()
    os.umask(0o022)
    ROOT = tempfile.mkdtemp(prefix="acs-root-")
    KEEP.append(ROOT)
    try:
        if args.build:
            SOURCE = ("build", args.build)
            with open(os.path.join(args.build, "CMakeCache.txt")) as f:
                PREFIX = re.search(r"^CMAKE_INSTALL_PREFIX:PATH=(.*)$", f.read(), re.M).group(1).rstrip("/")
            r = run(["cmake", "--install", args.build], env=dict(os.environ, DESTDIR=ROOT))
        else:
            SOURCE = ("deb", args.deb)
            r = run(["dpkg-deb", "-x", args.deb, ROOT])
        if r.returncode != 0:
            print(r.stdout + r.stderr, file=sys.stderr)
            return 1
        os.chmod(ROOT, 0o755)
        program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
        return 0 if program.result.wasSuccessful() else 1
    finally:
        for folder in KEEP:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
