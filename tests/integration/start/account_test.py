#!/usr/bin/python3
"""The account acsdesk as the main command makes it (the bring-up's account step), on a machine
that never had it and on the partial and odd accounts a machine may hold. Each case runs in a
private mount and process namespace whose /etc is a scratch copy of the machine's without the
account and whose /var/lib and /var/log are empty, so an account on this machine can hide nothing
and the machine's own is never touched:

  account_test.py

Needs root and unshare; exits 77 (skipped) without them.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import checks  # noqa: E402
from checks import run, read  # noqa: E402

DEFINITION = os.path.join(checks.TOP, "packaging", "acsdesk.sysusers")

# The cases: name, status, the words the one line of stderr holds, the account afterwards (made:
# as the definition says; none: no account; kept: /etc as it was).
CASES = [
    ("fresh", 0, [], "made"),
    ("group-only", 0, [], "made"),
    ("old-account", 0, [], "made"),
    ("whole", 0, [], "kept"),
    ("group-with-member", 1, ["other members", "ivan", "gpasswd -d ivan acsdesk"], "none"),
    ("group-of-another", 1, ["ivan", "as their own", "usermod -g"], "none"),
    ("account-without-group", 1, ["without its group", "groupadd --system acsdesk", "usermod -g acsdesk acsdesk"], "kept"),
    ("account-other-group", 1, ["usermod -g acsdesk acsdesk"], "kept"),
    ("account-root", 1, ["uid 0"], "kept"),
    ("etc-read-only", 1, ["useradd could not make", "useradd:"], "none"),
    ("colon-comment", 1, ["useradd could not make", "invalid comment"], "none"),
    ("no-definition", 1, ["does not define the account"], "none"),
]

# What each case finds on its machine before the start (a shell line).
SETUP = {
    "group-only": "groupadd --system acsdesk",
    "group-with-member": "groupadd --system acsdesk && useradd --system -N -g nogroup -G acsdesk ivan",
    "group-of-another": "groupadd --system acsdesk && useradd --system -N -g acsdesk ivan",
    "account-without-group": "useradd --system -N -g nogroup acsdesk",
    "account-other-group": "groupadd --system acsdesk && useradd --system -N -g nogroup acsdesk",
    "account-root": "groupadd --system acsdesk && useradd -o -u 0 -N -g acsdesk acsdesk 2>/dev/null",
    "etc-read-only": "mount -o remount,bind,ro /etc",
}


def free_system_id():
    """A uid no account, group or process has (usermod will not change an account in use)."""
    for i in range(990, 100, -1):
        if run(["getent", "passwd", str(i)])[0] and run(["getent", "group", str(i)])[0] and \
                run(["pgrep", "-U", str(i)])[0]:
            return i
    sys.exit(91)


def one_case(name, etc, out):
    """Inside the case's namespace: sets the machine up as the case says, runs the account step,
    and writes what it found into the folder OUT."""
    # No copy of another test's drive stays in the namespace (it would keep that drive's host waiting).
    if run(["bash", os.path.join(checks.TOP, "tests", "support", "drop_inherited_drives.sh")])[0] != 0:
        sys.exit(90)
    if run(["mount", "--bind", etc, "/etc"])[0] != 0:
        sys.exit(90)
    # useradd notes new accounts in /var/log (lastlog, faillog): the machine's stay as they are.
    for d in ("/var/lib", "/var/log"):
        if run(["mount", "-t", "tmpfs", "-o", "mode=755", "scratch", d])[0] != 0:
            sys.exit(90)
    bringup = checks.Bringup("account")
    definition = ""
    setup = SETUP.get(name)
    if name == "old-account":
        setup = "useradd --system -U -u %d -d /nonexistent -M -s /usr/sbin/nologin -c acsdesk acsdesk" % free_system_id()
    elif name == "whole":
        setup = None
        if bringup.step("account-ensure")[0] != 0:
            sys.exit(91)
    elif name == "colon-comment":
        definition = os.path.join(out, "def")
        with open(definition, "w") as f:
            f.write(read(DEFINITION).replace('"acsdesk, guard of drive A"', '"acsdesk, the guard of drive A:"'))
    elif name == "no-definition":
        definition = os.path.join(out, "def")
        with open(definition, "w") as f:
            f.write("# nothing\ng acsdesk -\n")
    if setup and run(["bash", "-c", setup])[0] != 0:
        sys.exit(91)
    shutil.copy("/etc/passwd", os.path.join(out, "passwd.before"))
    shutil.copy("/etc/group", os.path.join(out, "group.before"))
    args = ["account-ensure", "--vars", os.path.join(out, "vars")] + (["--definition", definition] if definition else [])
    status, _ = bringup.step(*args, stdout=os.path.join(out, "stdout"), stderr=os.path.join(out, "stderr"))
    with open(os.path.join(out, "status"), "w") as f:
        f.write("%d\n" % status)
    for what, command in (("passwd", ["getent", "passwd", "acsdesk"]), ("group", ["getent", "group", "acsdesk"]),
                          ("shadow", ["getent", "shadow", "acsdesk"])):
        got = subprocess.run(command, stdout=subprocess.PIPE).stdout.decode()
        if what == "shadow":
            got = got.split(":")[1] if ":" in got else ""
        with open(os.path.join(out, what), "w") as f:
            f.write(got)
    shutil.copy("/etc/passwd", os.path.join(out, "passwd.after"))
    shutil.copy("/etc/group", os.path.join(out, "group.after"))
    try:
        st = os.stat("/var/lib/acsdesk")
        import grp
        import pwd
        home = "%s:%s %o" % (pwd.getpwuid(st.st_uid).pw_name, grp.getgrgid(st.st_gid).gr_name, st.st_mode & 0o7777)
    except (OSError, KeyError):
        home = "none"
    with open(os.path.join(out, "home"), "w") as f:
        f.write(home)
    # useradd's highest system uid: login.defs' SYS_UID_MAX, 999 when it sets none.
    m = re.search(r"^SYS_UID_MAX\s+(\d+)", read("/etc/login.defs"), re.M)
    with open(os.path.join(out, "sys_uid_max"), "w") as f:
        f.write(m.group(1) if m else "999")
    sys.exit(0)


def diff(a, b):
    return subprocess.run(["diff", a, b], stdout=subprocess.PIPE, stderr=subprocess.STDOUT).stdout.decode()


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--case":
        one_case(*sys.argv[2:])
    os.environ["LC_ALL"] = "C"
    if os.getuid() != 0:
        checks.skip("needs root to make accounts in a scratch /etc")
    if shutil.which("unshare") is None:
        checks.skip("needs unshare (util-linux)")
    namespace = ["unshare", "--mount", "--propagation", "private", "--pid", "--fork", "--mount-proc"]
    if run(namespace + ["true"])[0] != 0:
        checks.skip("cannot make a mount and process namespace here")

    c = checks.Checks()
    work = tempfile.mkdtemp(prefix="acs-account-test.", dir="/tmp")
    try:
        # The machine's /etc without the account, its group or the test's other account, and out
        # of every group's member list too.
        etc0 = os.path.join(work, "etc0")
        subprocess.run(["cp", "-a", "/etc", etc0], check=True)
        for f in ("passwd", "group", "shadow", "gshadow"):
            path = os.path.join(etc0, f)
            if not os.path.isfile(path):
                continue
            lines = [l for l in read(path).splitlines(True) if not l.startswith(("acsdesk:", "ivan:"))]
            if f in ("group", "gshadow"):
                lines = [re.sub(r",$", "", re.sub(r"([:,])(acsdesk|ivan)(,|$)", r"\1\3", l.rstrip("\n"))) + "\n"
                         for l in lines]
            with open(path, "w") as o:
                o.write("".join(lines))
        m = re.search(r'^u acsdesk - "([^"]*)" (\S+) (\S+)$', read(DEFINITION), re.M)
        gecos, home, shell = m.group(1), m.group(2), m.group(3)

        for name, want, words, after in CASES:
            etc, o = os.path.join(work, "etc"), os.path.join(work, "out")
            shutil.rmtree(etc, True)
            shutil.rmtree(o, True)
            subprocess.run(["cp", "-a", etc0, etc], check=True)
            os.mkdir(o)
            # A process namespace of its own too: usermod refuses an account that has processes,
            # and the machine's own acsdesk (another test's, or a person's) must not change what a
            # case finds.
            rc = subprocess.run(namespace + [sys.executable, os.path.abspath(__file__), "--case", name, etc, o]).returncode
            if rc != 0:
                c.fail("%s: the case could not be set up (status %d)" % (name, checks.exit_status(rc)))
                continue
            got = int(read(os.path.join(o, "status")))
            err = read(os.path.join(o, "stderr"))
            if got != want:
                c.fail("%s: status %d, not %d (stderr: %s; stdout: %s)" % (name, got, want, err, read(os.path.join(o, "stdout"))))
            if want == 0:
                if err:
                    c.fail("%s: it said on stderr: %s" % (name, err))
            else:
                lines = len([l for l in err.split("\n") if l])
                if lines != 1:
                    c.fail("%s: %d lines of reason, not one: %s" % (name, lines, err))
                for w in words:
                    if w not in err:
                        c.fail("%s: the reason does not say '%s': %s" % (name, w, err))
            if after == "made":
                passwd = read(os.path.join(o, "passwd")).rstrip("\n").split(":")
                group = read(os.path.join(o, "group")).rstrip("\n").split(":")
                if len(passwd) < 7 or passwd[0] != "acsdesk":
                    c.fail("%s: no account acsdesk was made" % name)
                    continue
                u, _, uid, gid, g, h, s = passwd[:7]
                if len(group) < 4 or group[0] != "acsdesk" or group[2] != gid:
                    c.fail("%s: the account's own group is not acsdesk (%s, gid %s)" % (name, read(os.path.join(o, "group")), gid))
                elif group[3]:
                    c.fail("%s: the group acsdesk has members: %s" % (name, group[3]))
                if not (0 < int(uid) <= int(read(os.path.join(o, "sys_uid_max")))):
                    c.fail("%s: uid %s is not a system account's" % (name, uid))
                if h != home:
                    c.fail("%s: home %s, not %s" % (name, h, home))
                if s != shell:
                    c.fail("%s: shell %s, not %s" % (name, s, shell))
                if name != "old-account" and g != gecos:
                    c.fail("%s: comment '%s', not '%s'" % (name, g, gecos))
                shadow = read(os.path.join(o, "shadow"))
                if not shadow.startswith(("!", "*")):
                    c.fail("%s: the account has a password: %s" % (name, shadow))
                if read(os.path.join(o, "home")) != "acsdesk:acsdesk 700":
                    c.fail("%s: its home folder is %s, not acsdesk:acsdesk 700" % (name, read(os.path.join(o, "home"))))
                if read(os.path.join(o, "vars")).rstrip("\n") != "%s %s %s" % (uid, gid, home):
                    c.fail("%s: ACS_ACCOUNT_UID, _GID, _HOME say %s, not %s %s %s" % (
                        name, read(os.path.join(o, "vars")).rstrip("\n"), uid, gid, home))
            elif after == "none":
                if read(os.path.join(o, "passwd")):
                    c.fail("%s: an account acsdesk was made: %s" % (name, read(os.path.join(o, "passwd"))))
                if read(os.path.join(o, "group.before")) != read(os.path.join(o, "group.after")):
                    c.fail("%s: the groups changed: %s" % (name, diff(os.path.join(o, "group.before"), os.path.join(o, "group.after"))))
            elif after == "kept":
                if read(os.path.join(o, "passwd.before")) != read(os.path.join(o, "passwd.after")) or \
                        read(os.path.join(o, "group.before")) != read(os.path.join(o, "group.after")):
                    c.fail("%s: the accounts changed: %s%s" % (
                        name, diff(os.path.join(o, "passwd.before"), os.path.join(o, "passwd.after")),
                        diff(os.path.join(o, "group.before"), os.path.join(o, "group.after"))))
            if name in ("fresh", "group-only", "old-account") and \
                    not re.search(r"^== made ", read(os.path.join(o, "stdout")), re.M):
                c.fail("%s: it did not say what it made: %s" % (name, read(os.path.join(o, "stdout"))))
            if name == "group-only":
                # The group was kept, with its number.
                before = [l.split(":")[2] for l in read(os.path.join(o, "group.before")).splitlines() if l.startswith("acsdesk:")]
                if read(os.path.join(o, "group")).split(":")[2:3] != before[:1]:
                    c.fail("group-only: the group's number changed")
    finally:
        shutil.rmtree(work, True)
    c.finish()


if __name__ == "__main__":
    main()
