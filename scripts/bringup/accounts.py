"""The accounts of a bring-up: the system account acsdesk runs as (made from its one definition,
packaging/acsdesk.sysusers, when it is missing), and the person at the display, whose programs the
guard watches and who is never root nor acsdesk."""

import grp
import os
import pwd
import re
import stat

from .common import ACCOUNT, TOP, Failure, info, oneline, quoted, run

DEFINITION = os.path.join(TOP, "packaging", "acsdesk.sysusers")

_LINE = re.compile(r'^u\s+(\S+)\s+(\S+)\s+("([^"]*)"|([^\s"]+))\s+(\S+)\s+(\S+)\s*$')


class Definition:
    """The account's line of the definition (sysusers.d's form: u NAME ID "GECOS" HOME SHELL)."""

    def __init__(self, path=DEFINITION, account=ACCOUNT):
        if not os.access(path, os.R_OK):
            raise Failure("no definition of the account %s (%s): the tree is incomplete, check it out again"
                          % (account, path))
        found = None
        with open(path, encoding="utf-8") as f:
            for line in f.read().split("\n"):
                if re.match(r"^\s*(#|$)", line):
                    continue
                m = _LINE.match(line)
                if m and m.group(1) == account:
                    found = m
        if not (found and re.fullmatch(r"-|[0-9]+", found.group(2)) and found.group(6).startswith("/")
                and found.group(7).startswith("/")):
            raise Failure("%s does not define the account %s as one line 'u %s - \"COMMENT\" HOME SHELL': "
                          "mend the line" % (path, account, account))
        self.path = path
        self.id = found.group(2)
        gecos = (found.group(4) or "") + (found.group(5) or "")
        self.gecos = "" if gecos == "-" else gecos
        self.home = found.group(6)
        self.shell = found.group(7)


def _group(name):
    try:
        return grp.getgrnam(name)
    except KeyError:
        return None


def _user(name):
    try:
        return pwd.getpwnam(name)
    except KeyError:
        return None


class Account:
    """The system account acsdesk, made when missing (ensure). uid, gid and home once ensured."""

    def __init__(self, name=ACCOUNT, definition=DEFINITION):
        self.name = name
        self.definition = definition
        self.uid = self.gid = self.home = None

    def ensure(self):
        a = self.name
        d = Definition(self.definition, a)
        made = []
        args = ["--system", "--no-create-home", "--home-dir", d.home, "--shell", d.shell]
        if d.gecos:
            args += ["--comment", d.gecos]
        if d.id != "-":
            args += ["--uid", d.id]

        # The group opens the device socket: nobody but the account may be in it or have it as their
        # own. Checked before anything is made, so that a refusal leaves the machine as it was.
        group = _group(a)
        if group is not None:
            others = [u for u in group.gr_mem if u and u != a]
            if others:
                mend = "; ".join("gpasswd -d %s %s" % (u, a) for u in others)
                raise Failure("the group %s has other members (%s): it opens the guard's socket, take them out (%s)"
                              % (a, " ".join(others), mend))
            own = [p.pw_name for p in pwd.getpwall() if p.pw_gid == group.gr_gid and p.pw_name != a]
            if own:
                raise Failure("accounts other than %s have the group %s as their own (%s): give them another "
                              "group (usermod -g GROUP USER)" % (a, a, " ".join(own)))
            if _user(a) is None:
                # A group without its account: what a start that failed half-way leaves. Completed.
                # (Another start at the same moment may have made it: then it is there.)
                argv = ["useradd"] + args + ["--gid", a, a]
                r = run(argv)
                if r.returncode != 0 and _user(a) is None:
                    raise Failure("useradd could not make the account %s in its group %s: %s (mend that, or make "
                                  "the account by hand: %s)" % (a, a, oneline(r.stdout or "status %d" % r.returncode),
                                                                 quoted(argv)))
                made.append("the account %s in its group %s, which was there without it" % (a, a))
        elif _user(a) is not None:
            raise Failure("the account %s is there without its group %s: groupadd --system %s && usermod -g %s %s"
                          % (a, a, a, a, a))
        else:
            argv = ["useradd"] + args + ["--user-group", a]
            r = run(argv)
            if r.returncode != 0 and _user(a) is None:
                raise Failure("useradd could not make the account %s: %s (mend that, or make the account by hand: %s)"
                              % (a, oneline(r.stdout or "status %d" % r.returncode), quoted(argv)))
            made.append("the system account %s with its group %s" % (a, a))

        user = _user(a)
        group = _group(a)
        self.uid = user.pw_uid
        self.gid = group.gr_gid
        if self.uid == 0:
            raise Failure("the account %s is root (uid 0): give it a uid of its own (userdel %s, and start again)" % (a, a))
        if user.pw_gid != self.gid:
            raise Failure("the account %s does not have the group %s as its own: usermod -g %s %s" % (a, a, a, a))

        # The home: earlier starts made the account with none (/nonexistent). Nothing runs in it
        # (acsdesk gets a private one), so a usermod that cannot do it now (the account runs
        # something) is said and left for a later start.
        self.home = user.pw_dir
        if self.home == "/nonexistent" and d.home != "/nonexistent":
            r = run(["usermod", "--home", d.home, a])
            if r.returncode == 0:
                self.home = d.home
                made.append("the home %s for the account %s, which had none" % (d.home, a))
            else:
                info("== the account %s keeps the home /nonexistent for now (a later start gives it %s): %s"
                     % (a, d.home, oneline(r.stdout)))
        if self.home == d.home and not os.path.lexists(self.home):
            r = run(["install", "-d", "-m", "0700", "-o", a, "-g", a, self.home])
            if r.returncode != 0:
                raise Failure("cannot make the home %s of the account %s: %s" % (self.home, a, oneline(r.stdout)))
        for what in made:
            info("== made %s (as %s defines it; uid %d)" % (what, d.path, self.uid))
        return self


def person_local(name="acsperson"):
    """Makes, when missing, a local unprivileged account NAME to play the person at the display where
    there is no real one (a VNC display, a tour, a test)."""
    if _user(name) is not None:
        return
    r = run(["useradd", "--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent",
             "--shell", "/usr/sbin/nologin", "--comment", "the person at a private display of acsdesk", name])
    if r.returncode != 0 and _user(name) is None:
        raise Failure("useradd %s failed: make a local account by hand and give it with --person" % name)


class Person:
    """The person at the display: an existing account that is neither root nor acsdesk nor in the
    group acsdesk."""

    def __init__(self, name, account=ACCOUNT):
        user = _user(name)
        if user is None:
            raise Failure("no account %s: give an existing person with --person" % name)
        self.name, self.uid, self.gid, self.home = name, user.pw_uid, user.pw_gid, user.pw_dir
        if self.uid == 0:
            raise Failure("the person must not be root (root reads everything): give the person at the display "
                          "with --person USER")
        try:
            groups = [g.gr_name for g in grp.getgrall() if name in g.gr_mem]
            primary = grp.getgrgid(self.gid).gr_name
        except KeyError:
            raise Failure("cannot read the groups of %s" % name)
        if name == account or account in groups or primary == account:
            raise Failure("the person %s must not be %s nor in its group: give another account with --person"
                          % (name, account))


def _own_socket(path, uid):
    try:
        st = os.lstat(path)
    except OSError:
        return None
    return stat.S_ISSOCK(st.st_mode) and st.st_uid == uid


def wayland_find(person, name=""):
    """The path of the person's Wayland display: NAME when it is a path, else NAME in the person's
    runtime folder /run/user/UID, which must be a socket of the person's. Without NAME, the first
    compositor socket of the person's there (wayland-*), or None."""
    try:
        uid = pwd.getpwnam(person).pw_uid
    except KeyError:
        raise Failure("no account %s: give an existing person with --person" % person)
    runtime = "/run/user/%d" % uid
    if not name:
        try:
            entries = sorted(e for e in os.listdir(runtime) if e.startswith("wayland-"))
        except OSError:
            return None
        for e in entries:
            if _own_socket(os.path.join(runtime, e), uid):
                return os.path.join(runtime, e)
        return None
    if not name.startswith("/"):
        name = runtime + "/" + name
    try:
        st = os.lstat(name)
        is_socket = stat.S_ISSOCK(st.st_mode)
    except OSError:
        is_socket = False
    if not is_socket:
        raise Failure("no Wayland display at %s: is the person's compositor running? Give its socket with "
                      "--wayland-display PATH, or an X display with --display" % name)
    if st.st_uid != uid:
        raise Failure("the Wayland display %s is not %s's: give the socket of the person's own session" % (name, person))
    return name
