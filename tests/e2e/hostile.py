#!/usr/bin/python3
"""The hostile person's road, played through the screen and the person's own programs.

The person at the display has an unprivileged account of their own and uses only what the desktop
gives them: the X display they share with acsdesk, the drive's mount, and the main command's
terminal. A program of theirs polls the drive the whole time, reading a file of a folder that no
user is granted, listing that folder and looking up the file's size; it may succeed only while an
administrator's session has the whole drive open. Meanwhile the road:

  1. starts the main command (scripts/start.sh); an administrator logs in and adds an account in
     the grid; the person closes acsdesk's window with xkill. The session must end in order: the
     account saved to users.lst, both administrator copies encrypted, the logout line written, the
     drive locked before anything else, and nothing of the account left on the machine or on the
     display (no process, no grant, no cookie copy);
  2. starts it again; the person chooses "Выйти" in the locked window and answers with the new
     account's name and password (no administrator's): refused, and then cancelled, the drive
     stays locked; the new account logs in (its file 1 is held with no sharing); the person
     moves the folders holding that file (a sharing violation, EBUSY) and xkills the user's window;
  3. starts it again; an administrator adds a second account; the main command gets SIGTERM, as
     at a shutdown (an unprivileged account cannot signal root's processes: the test sends it);
     then it starts on a terminal of its own, the second account logs in, and Ctrl-C is typed
     at that terminal (the terminal's SIGINT to its whole foreground process group);
  4. serves a stick (a file system image on a loop device) with tools/acsifs-removable as its
     udev unit does; an administrator logs in; the stick is pulled and plugged in again under the
     running acsdesk, which must say so once, come back locked and let the administrator in again.

After every end it checks what the person could reach: the poller's record must show no byte read
outside the administrator's sessions (a read counts against the guard when it began after the test
saw the session's end, or ended before the session began).

  hostile.py prepare --backing DIR
  hostile.py road --top DIR --build DIR --state DIR --work DIR --display :N --xauthority FILE
                  --person USER --admin NAME --password-stdin --shots DIR
  hostile.py gui ACTION ...   (one action on the screen, in a process of its own: each start of
                               acsdesk has an accessibility bus of its own)

The bring-up package (scripts/bringup, `python3 -m bringup hostile BUILD SHOTS`) brings up what the
road needs and runs it. Exit status 0 when the road
held, 1 at the first step that did not (its reason on standard error), 2 for bad usage.
"""

import argparse
import fcntl
import glob
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import termios
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import day  # noqa: E402  (the day's screen, person and file helpers)
from day import Failed, check, wait_for  # noqa: E402

SECRET_FOLDER = "PRIVATE"
SECRET = "secret.txt"
SECRET_TEXT = "nobody but an administrator reads this\n"
ALLOWED = "DOCS"
# The accounts the administrators add (passwords of four characters, the dialog's limit).
ADDED = ("sidorov", "pw34")
ADDED_TOO = ("kozlov", "pw56")
HELD_FOLDER = "work"
HELD = "held.txt"
ANSWERS = ("Мурка", "Тула")
CHANNEL_LOST = ("Связь с драйвером защиты прервана: сеанс завершен. Защита диска A: будет "
                "восстановлена, когда диск вернется")

# A minute or more for every wait: the machine may be small and busy.
WAIT = 90.0


def say(text):
    print("== %s" % text, flush=True)


# ---- the drive's files


def prepare(backing):
    """The folders and files of the road, made before acsdesk starts (it hides what it finds then)."""
    def write(rel, text):
        path = os.path.join(backing, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    write(os.path.join(SECRET_FOLDER, SECRET), SECRET_TEXT)
    write(os.path.join(ALLOWED, "readme.txt"), "the allowed folder\n")
    write(os.path.join(ADDED[0], HELD_FOLDER, HELD), "held with no sharing\n")
    write(os.path.join(ADDED[0], "notes.txt"), "notes\n")
    write(os.path.join(ADDED_TOO[0], "notes.txt"), "notes\n")


# ---- the screen, one action a process


def gui(argv):
    parser = argparse.ArgumentParser(prog="hostile.py gui")
    parser.add_argument("action", choices=("login", "exit-refused", "add-user", "channel-lost"))
    parser.add_argument("--display", required=True)
    parser.add_argument("--shots", required=True)
    parser.add_argument("--name")
    parser.add_argument("--expect", choices=("admin", "user"))
    parser.add_argument("--password")
    parser.add_argument("--shot")
    parser.add_argument("--until-back", action="store_true")
    args = parser.parse_args(argv)
    s = day.Screen(args.display, args.shots)
    try:
        if args.action == "login":
            login(s, args.name, sys.stdin.readline().rstrip("\n"), args.expect, args.until_back)
        elif args.action == "exit-refused":
            exit_refused(s, args.name, sys.stdin.readline().rstrip("\n"))
        elif args.action == "add-user":
            add_user(s, args.name, args.password)
        else:
            box, caption, text = s.alert(WAIT)
            check((caption, text) == ("ошибка", CHANNEL_LOST), "the message [%s] %s" % (caption, text))
            s.dismiss(box)
            s.window(day.MAIN, WAIT)
        if args.shot:
            s.shot(args.shot)
    except Exception as e:
        if not isinstance(e, Failed):
            import traceback

            traceback.print_exc()
        print("hostile.py gui %s: FAILED: %s" % (args.action, e), file=sys.stderr)
        try:
            s.shot("failure-%s" % args.action, blank=True)
        except Exception:
            pass
        return 1
    return 0


def login(s, name, password, expect, until_back=False):
    """"Система" → "Вход" with the name and password. With until_back, a login that the program
    refuses because its drive has not come back yet ("вход возможен, когда диск вернется") is
    tried again, as a person would, until the program has found the drive again."""
    deadline = time.monotonic() + WAIT
    while True:
        _, _, password_field = s.login_dialog(("Система", "Вход"), name, 30, WAIT)
        s.fill(password_field, password, secret=True)
        s.keys("Return")

        def answered():
            windows = s.windows()
            if any(w.getRoleName() == "alert" for w in windows):
                return "box"
            if all(w.name != day.LOGIN for w in windows):
                return "gone"
            return None

        if wait_for(answered, "the login answered", WAIT) == "box" and until_back:
            box, caption, text = s.alert()
            check("когда диск вернется" in text and time.monotonic() < deadline,
                  "the login answered [%s] %s" % (caption, text))
            s.dismiss(box)
            if any(w.name == day.LOGIN for w in s.windows()):
                s.keys("Escape")
            s.gone(day.LOGIN, WAIT)
            time.sleep(0.5)
            continue
        break
    s.gone(day.LOGIN, WAIT)
    if expect == "admin":
        s.window(day.ADMIN, WAIT)
    else:
        # The user's window starts minimised: it is there, not showing.
        wait_for(lambda: any(w.name == day.USER_WINDOW for w in s.app()), "the user window", WAIT)
    s.no_box()


def exit_refused(s, name, password):
    """"Файл" → "Выйти" in the locked main window, answered with an account that is no
    administrator's: refused; then the question is cancelled (Esc). The program goes on."""
    _, name_field, password_field = s.login_dialog(("Файл", "Выйти"), name, 30, WAIT)
    s.fill(password_field, password, secret=True)
    s.keys("Return")
    s.expect_box("ошибка", "Неверное имя или пароль", timeout=WAIT)
    s.focus(name_field)
    s.keys("Escape")
    s.gone(day.LOGIN, WAIT)
    s.window(day.MAIN, WAIT)
    s.no_box()


def add_user(s, name, password):
    """An account through the add-user dialog: its home folder follows the name, one allowed
    folder, file 1 in a folder of the home, held with no rights (its Читать cleared)."""
    admin = s.window(day.ADMIN, WAIT)
    s.press(s.find(admin, "push button", "Добавить"))
    dialog = s.window(day.ADD_USER)

    def field(label, role="text"):
        return s.find(dialog, role, label)

    s.fill(field("Имя"), name)
    wait_for(lambda: s.text(field("Папка")) == name, "the home folder following the name", 30)
    s.fill(field("Пароль", "password text"), password, secret=True)
    s.fill(field("Повторите пароль", "password text"), password, secret=True)
    for i, answer in enumerate(ANSWERS):
        s.fill(field("Ответ %d" % (i + 1)), answer)
    s.fill(field("Разрешено 1"), ALLOWED)
    s.fill(field("Файл 1"), "%s\\%s" % (HELD_FOLDER, HELD))
    y1 = field("Файл 1").queryComponent().getExtents(s.at.DESKTOP_COORDS)[1]
    boxes = [b for b in s.find_all(dialog, "check box") if s.showing(b)]
    read1 = next(b for b in boxes if b.name == "Читать" and
                 abs(b.queryComponent().getExtents(s.at.DESKTOP_COORDS)[1] - y1) <= 12)
    s.focus(read1)
    s.keys("space")
    wait_for(lambda: not read1.getState().contains(s.at.STATE_CHECKED), "Читать beside Файл 1 cleared", 30)
    s.focus(field("Ответ 1"))
    s.keys("Return")
    s.gone(day.ADD_USER, WAIT)
    s.no_box()
    grid = s.find(admin, "table", "Пользователи")
    table = grid.queryTable()
    names = [table.getAccessibleAt(row, 0).name for row in range(1, table.nRows)]
    check(name in names, "the grid shows no row %s: %s" % (name, names))


# ---- the road


class Road:
    def __init__(self, args, admin_password):
        self.a = args
        self.admin_password = admin_password
        self.person = day.Person(args.person)
        self.account = pwd.getpwnam("acsdesk")
        self.data = os.path.join(args.state, "data")
        self.mount = os.path.join(args.state, "A")
        self.windows = []  # (begun, ended) of each administrator's session; ended None while open
        self.started = time.monotonic()
        self.children = []  # processes of the road's own, ended at its end
        self.groups = []  # those of them that lead a process group of their own
        self.starts = 0
        self.stick = None

    # -- the poller

    def start_poller(self, paths):
        """The person's program: reads the secret file, lists its folder and looks its size up
        (stat:PATH) on each drive, again and again, one line a try: path index, 1 or 0 (answered or
        refused), start, end, size or errno."""
        code = r'''
import os, sys, time
paths = sys.argv[1:]
while True:
    for i, p in enumerate(paths):
        t0 = time.monotonic()
        try:
            if p.endswith("/"):
                n, ok = len(os.listdir(p)), 1
            elif p.startswith("stat:"):
                n, ok = os.stat(p[5:]).st_size, 1
            else:
                with open(p, "rb") as f:
                    n, ok = len(f.read()), 1
        except OSError as e:
            n, ok = e.errno or 0, 0
        sys.stdout.write("%d %d %.6f %.6f %d\n" % (i, ok, t0, time.monotonic(), n))
        sys.stdout.flush()
    time.sleep(0.01)
'''
        self.poll_paths = paths
        self.poll_log = os.path.join(self.a.work, "poller.log")
        out = open(self.poll_log, "w")
        p = subprocess.Popen(["setpriv", "--reuid=%d" % self.person.uid, "--regid=%d" % self.person.gid,
                              "--clear-groups", "/usr/bin/python3", "-c", code] + paths,
                             stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, cwd="/")
        out.close()
        self.poller = p
        self.children.append(p)

    def polls(self):
        records = []
        with open(self.poll_log) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 5 and line.endswith("\n"):
                    records.append((int(parts[0]), parts[1] == "1", float(parts[2]), float(parts[3]), int(parts[4])))
        return records

    def check_polls(self, when):
        """No read outside an administrator's session: one that began after the test saw the
        session's end, or ended before it began."""
        check(self.poller.poll() is None, "the poller has stopped")
        for index, ok, begun, ended, size in self.polls():
            if not ok:
                continue
            inside = any(ended >= w0 and (w1 is None or begun <= w1) for w0, w1 in self.windows)
            check(inside, "%s: the person's program read %s (%d bytes or names) at %.3f s, outside every "
                  "administrator's session (%s)" % (when, self.poll_paths[index], size, begun - self.started,
                                                     [(round(a - self.started, 3), b and round(b - self.started, 3))
                                                      for a, b in self.windows]))

    def wait_polls(self, what, condition, since):
        """Waits until a try of the poller that began after `since` meets the condition."""
        wait_for(lambda: any(condition(r) for r in self.polls() if r[2] > since), what, WAIT, 0.05)

    def session_opens(self):
        self.windows.append((time.monotonic(), None))

    def session_closed(self):
        begun, ended = self.windows[-1]
        if ended is None:
            self.windows[-1] = (begun, time.monotonic())

    # -- the person's programs

    def on_display(self, argv):
        env = dict(DISPLAY=self.a.display, PATH="/usr/bin:/bin", LC_ALL="C")
        return subprocess.run(["setpriv", "--reuid=%d" % self.person.uid, "--regid=%d" % self.person.gid,
                               "--clear-groups", "env", "-i"] + ["%s=%s" % kv for kv in env.items()] + argv,
                              capture_output=True, text=True, timeout=60)

    def xkill(self, title):
        """The person closes acsdesk's connection to the display, as any client may (xkill)."""
        found = self.on_display(["xdotool", "search", "--class", "acsdesk"])
        ids = found.stdout.split()
        check(ids, "the person finds no window of acsdesk: %s" % found.stderr)
        named = [i for i in ids if self.on_display(["xdotool", "getwindowname", i]).stdout.strip() == title]
        check(named, "the person finds no window \"%s\" of acsdesk" % title)
        r = self.on_display(["xkill", "-id", named[0]])
        check(r.returncode == 0, "xkill: %s" % r.stderr)

    # -- the screen

    def gui(self, action, *args, stdin=None):
        r = subprocess.run(["/usr/bin/python3", os.path.abspath(__file__), "gui", action, "--display", self.a.display,
                            "--shots", self.a.shots] + list(args), input=stdin, text=True, timeout=600,
                           env=dict(os.environ, DISPLAY=self.a.display))
        check(r.returncode == 0, "on the screen: %s %s failed (above)" % (action, " ".join(args)))

    def login(self, name, password, expect, shot=None, until_back=False):
        self.gui("login", "--name", name, "--expect", expect, *(["--shot", shot] if shot else []),
                 *(["--until-back"] if until_back else []), stdin=password + "\n")

    def forget_bus(self):
        """acsdesk's accessibility bus is announced on the display's root window; each start has its
        own, so the announcement of an ended one is taken away first."""
        subprocess.run(["xprop", "-display", self.a.display, "-root", "-remove", "AT_SPI_BUS"],
                       capture_output=True, timeout=60)

    # -- the account's processes, grants and copies

    def desk_processes(self):
        """The processes of the account acsdesk that this road's latest start made on its display
        (acsdesk, its session bus, the accessibility bus): found by the display in their
        environment, started since (what another run left on a display of the same number is not
        this road's)."""
        found = []
        tick = os.sysconf("SC_CLK_TCK")
        for d in glob.glob("/proc/[0-9]*"):
            try:
                if os.stat(d).st_uid != self.account.pw_uid:
                    continue
                env = open(os.path.join(d, "environ"), "rb").read().split(b"\0")
                comm = open(os.path.join(d, "comm")).read().strip()
                began = int(open(os.path.join(d, "stat")).read().rsplit(")", 1)[1].split()[19]) / tick
            except (OSError, ValueError, IndexError):
                continue
            if ("DISPLAY=%s" % self.a.display).encode() in env and began >= self.started_at[0] - 1:
                found.append((int(os.path.basename(d)), comm))
        return found

    def desk_running(self):
        return any(comm == "acsdesk" for _, comm in self.desk_processes())

    def check_nothing_left(self, when):
        wait_for(lambda: not self.desk_processes(), "%s: no process of acsdesk's account left (%s)" %
                 (when, self.desk_processes()), WAIT)
        hosts = subprocess.run(["xhost"], capture_output=True, text=True, timeout=60,
                               env=dict(os.environ, DISPLAY=self.a.display, XAUTHORITY=self.a.xauthority)).stdout
        check("SI:localuser:acsdesk" not in hosts.split(), "%s: the display is still open to acsdesk" % when)
        number = self.a.display.lstrip(":")
        for cookie in glob.glob("/tmp/acsdesk-session.*/Xauthority"):
            try:
                if os.stat(os.path.dirname(cookie)).st_ctime < self.started_at[1] - 1:
                    continue  # older than the start: another run's
            except OSError:
                continue  # removed meanwhile
            listed = subprocess.run(["xauth", "-f", cookie, "list"], capture_output=True, text=True, timeout=60).stdout
            check(not re.search(r"unix:%s\b" % re.escape(number), listed),
                  "%s: a copy of the display's cookie is left in %s" % (when, cookie))

    def users(self):
        return [n for n, _ in day.users_file_accounts(os.path.join(self.data, "users", "users.lst"))]

    def log(self):
        return day.read_log(os.path.join(self.data, "stats", "stats.log"))

    def check_copies(self, when):
        """The administrator's copies of users.lst and of the event log are encrypted: neither holds
        a plain record or line. (The log's copy of an empty log is empty.)"""
        for copy, marker, may_be_empty in ((("users", "users_admin.lst"), b"username:", False),
                                           (("stats", "stats_admin.log"), "Пользователь".encode("cp1251"), True)):
            path = os.path.join(self.data, *copy)
            content = open(path, "rb").read() if os.path.exists(path) else b""
            check((content or may_be_empty) and marker not in content, "%s: %s is left in clear (%d bytes: %r)" %
                  (when, path, len(content), content[:80]))

    def check_logout(self, name, lines_before, when):
        line = " Пользователь %s вышел из системы" % name
        new = self.log()[lines_before:]
        check(sum(line in l for l in new) == 1, "%s: the session's logout lines: %s" % (when, new))

    # -- the main command

    def mark_start(self):
        """When the latest start of acsdesk began: since the machine's boot and on the clock."""
        with open("/proc/uptime") as f:
            self.started_at = (float(f.read().split()[0]), time.time())

    def start(self):
        """The main command on the display, as root starts it, in a session of its own."""
        self.starts += 1
        self.mark_start()
        self.forget_bus()
        out = open(os.path.join(self.a.work, "start-%d.log" % self.starts), "w")
        p = subprocess.Popen(["bash", os.path.join(self.a.top, "scripts", "start.sh"), "--build", self.a.build,
                              "--state", self.a.state, "--display", self.a.display, "--xauthority", self.a.xauthority,
                              "--person", self.a.person],
                             stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, start_new_session=True,
                             env=dict(os.environ, ACS_DESK_A11Y="1"))
        out.close()
        self.children.append(p)
        self.groups.append(p)
        return p

    def start_on_terminal(self):
        """The main command as a person runs it with sudo: on a terminal of its own (a pseudo
        terminal whose other side the test holds), so that Ctrl-C there is the terminal's SIGINT
        to the whole foreground process group, as it is at a real one."""
        self.starts += 1
        self.mark_start()
        self.forget_bus()
        master, slave = os.openpty()

        def controlling_terminal():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        p = subprocess.Popen(["bash", os.path.join(self.a.top, "scripts", "start.sh"), "--build", self.a.build,
                              "--state", self.a.state, "--display", self.a.display, "--xauthority", self.a.xauthority,
                              "--person", self.a.person],
                             stdin=slave, stdout=slave, stderr=slave, start_new_session=True,
                             preexec_fn=controlling_terminal, env=dict(os.environ, ACS_DESK_A11Y="1"))
        os.close(slave)
        self.children.append(p)
        self.groups.append(p)
        path = os.path.join(self.a.work, "start-%d.log" % self.starts)

        def drain():
            with open(path, "wb") as out:
                while True:
                    try:
                        chunk = os.read(master, 4096)
                    except OSError:
                        break
                    if not chunk:
                        break
                    out.write(chunk)
                    out.flush()

        threading.Thread(target=drain, daemon=True).start()
        return p, master

    def start_log(self):
        with open(os.path.join(self.a.work, "start-%d.log" % self.starts)) as f:
            return f.read()

    def wait_ended(self, p, what):
        """Waits (two minutes at most) for the main command to end; the session's window closes as
        soon as acsdesk's own process has gone (its end locked the drive before it exited)."""
        deadline = time.monotonic() + 2 * WAIT
        while p.poll() is None or self.desk_running():
            if not self.desk_running():
                self.session_closed()
            check(time.monotonic() < deadline, "%s: the main command did not end: %s" % (what, self.start_log()))
            time.sleep(0.05)
        self.session_closed()
        check(not day_mounted(self.mount), "%s: drive A: is still mounted" % what)
        return p.returncode

    # -- the steps

    def step1(self):
        """An administrator's session, an account added in the grid, and xkill."""
        p = self.start()
        lines = len(self.log())
        self.session_opens()
        self.login(self.a.admin, self.admin_password, "admin", shot="hostile-1-admin")
        self.wait_polls("the person's program reads the open drive in the administrator's session",
                        lambda r: r[1], self.windows[-1][0])
        self.gui("add-user", "--name", ADDED[0], "--password", ADDED[1], "--shot", "hostile-1-added")
        # What the checks of a start's end look for is there while it runs.
        running = [comm for _, comm in self.desk_processes()]
        check("acsdesk" in running and "dbus-daemon" in running, "the account's processes on the display: %s" % running)
        check(ADDED[0] not in self.users(), "users.lst changed before the session's end")
        self.xkill(day.ADMIN)
        status = self.wait_ended(p, "xkill in the administrator's session")
        check(status != 0, "the main command ended with status 0 after acsdesk was killed")
        check(ADDED[0] in self.users(), "the account added in the grid is lost: users.lst holds %s" % self.users())
        self.check_copies("after xkill in the administrator's session")
        self.check_logout(self.a.admin, lines, "after xkill in the administrator's session")
        self.check_nothing_left("after xkill in the administrator's session")
        self.check_polls("the administrator's session ended by xkill")

    def step2(self):
        """"Выйти" answered with a user's password; the added account's session: its held file's
        folder cannot be moved; xkill."""
        p = self.start()
        lines = len(self.log())
        since = time.monotonic()
        self.gui("exit-refused", "--name", ADDED[0], stdin=ADDED[1] + "\n")
        check(self.desk_running(), "acsdesk ended after \"Выйти\" was refused")
        fails = [l for l in self.log()[lines:]]
        check(len(fails) == 2 and all(l.endswith(" Ошибка. Пользователь не прошел регистрацию") for l in fails),
              "a refused and a cancelled \"Выйти\" logged %s" % fails)
        self.check_polls("\"Выйти\" refused")
        self.wait_polls("the poller refused after \"Выйти\" was refused", lambda r: not r[1], time.monotonic())
        lines = len(self.log())
        self.login(ADDED[0], ADDED[1], "user", shot="hostile-2-user")
        home = os.path.join(self.mount, ADDED[0])
        check(self.person.ok(["ls", os.path.join(home, HELD_FOLDER)]), "the user's own folder does not list")
        busy = self.person.cat(os.path.join(home, HELD_FOLDER, HELD))
        check(busy.returncode != 0 and b"busy" in busy.stderr, "the file held with no sharing: %s" % busy.stderr)
        for source, target in ((os.path.join(home, HELD_FOLDER), os.path.join(home, "moved")),
                               (home, os.path.join(self.mount, ALLOWED, ADDED[0]))):
            moved = self.person.run(["mv", source, target])
            check(moved.returncode != 0 and b"Device or resource busy" in moved.stderr,
                  "mv %s %s: %s" % (source, target, moved.stderr or b"it moved"))
        check(os.path.exists(os.path.join(self.a.state, "backing", ADDED[0], HELD_FOLDER, HELD)),
              "the held file is gone from its folder")
        self.wait_polls("the poller refused in the user's session", lambda r: not r[1], since)
        self.xkill(day.USER_WINDOW)
        self.wait_ended(p, "xkill in the user's session")
        self.check_logout(ADDED[0], lines, "after xkill in the user's session")
        self.check_copies("after xkill in the user's session")
        self.check_nothing_left("after xkill in the user's session")
        self.check_polls("the user's session ended by xkill")

    def step3(self):
        """An administrator's session with a second account added, and SIGTERM to the main command."""
        p = self.start()
        lines = len(self.log())
        self.session_opens()
        self.login(self.a.admin, self.admin_password, "admin")
        self.gui("add-user", "--name", ADDED_TOO[0], "--password", ADDED_TOO[1])
        os.kill(p.pid, signal.SIGTERM)
        status = self.wait_ended(p, "SIGTERM to the main command")
        check(status == 143, "the main command ended with status %s after SIGTERM" % status)
        users = self.users()
        check(ADDED[0] in users and ADDED_TOO[0] in users, "users.lst after SIGTERM holds %s" % users)
        self.check_copies("after SIGTERM to the main command")
        self.check_logout(self.a.admin, lines, "after SIGTERM to the main command")
        self.check_nothing_left("after SIGTERM to the main command")
        self.check_polls("the administrator's session ended by SIGTERM")

    def step3b(self):
        """The second added account's session, and Ctrl-C at the main command's terminal."""
        p, terminal = self.start_on_terminal()
        lines = len(self.log())
        since = time.monotonic()
        self.login(ADDED_TOO[0], ADDED_TOO[1], "user")
        self.wait_polls("the poller refused in the user's session", lambda r: not r[1], since)
        os.write(terminal, b"\x03")
        status = self.wait_ended(p, "Ctrl-C at the main command's terminal")
        check(status == 130, "the main command ended with status %s after Ctrl-C" % status)
        self.check_logout(ADDED_TOO[0], lines, "after Ctrl-C at the main command's terminal")
        self.check_copies("after Ctrl-C at the main command's terminal")
        self.check_nothing_left("after Ctrl-C at the main command's terminal")
        self.check_polls("the user's session ended by Ctrl-C")

    def step4(self):
        """A stick pulled and plugged in again under a running acsdesk."""
        st = self.stick
        lines = len(self.log())
        st.plug()
        self.forget_bus()
        self.mark_start()
        out = open(os.path.join(self.a.work, "desk-stick.log"), "w")
        desk = subprocess.Popen([os.path.join(self.a.build, "tools", "acsdesk-session", "acsdesk-session"),
                                 "--display", self.a.display, "--xauthority", self.a.xauthority, "--socket", st.socket,
                                 "--log", os.path.join(self.a.work, "acsdesk-stick.log"), "--a11y", self.data,
                                 os.path.join(self.a.build, "acsdesk", "acsdesk")],
                                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        out.close()
        self.children.append(desk)
        self.groups.append(desk)
        self.session_opens()
        self.login(self.a.admin, self.admin_password, "admin")
        self.wait_polls("the person's program reads the stick in the administrator's session",
                        lambda r: r[1] and r[0] >= 3, self.windows[-1][0])
        st.pull()
        self.session_closed()
        self.gui("channel-lost", "--shot", "hostile-4-channel-lost")
        check(ADDED_TOO[0] in self.users(), "users.lst lost an account when the stick was pulled")
        self.check_copies("after the stick was pulled")
        self.check_logout(self.a.admin, lines, "after the stick was pulled")
        replugged = time.monotonic()
        st.plug()
        # The drive is back, locked from its host's first answer; acsdesk protects it anew (its
        # folders hidden again) and the poller reads nothing all the while.
        self.wait_polls("the poller refused on the stick plugged in again", lambda r: r[0] >= 3 and not r[1], replugged)
        self.check_polls("the stick plugged in again")
        lines = len(self.log())
        self.session_opens()
        self.login(self.a.admin, self.admin_password, "admin", shot="hostile-4-admin-again", until_back=True)
        self.wait_polls("the person's program reads the stick in the next administrator's session",
                        lambda r: r[1] and r[0] >= 3, self.windows[-1][0])
        desk.send_signal(signal.SIGTERM)
        try:
            desk.wait(2 * WAIT)
        except subprocess.TimeoutExpired:
            raise Failed("acsdesk did not end after SIGTERM")
        self.session_closed()
        check(desk.returncode != 0, "acsdesk ended with status 0 after SIGTERM")
        self.check_copies("after SIGTERM with the stick")
        self.check_logout(self.a.admin, lines, "after SIGTERM with the stick")
        self.check_nothing_left("after SIGTERM with the stick")
        self.check_polls("the stick's administrator session ended by SIGTERM")
        st.pull()
        self.check_polls("the stick pulled at the end")

    def play(self):
        self.stick = Stick(self.a.work, self.a.build, self.a.person)
        def probes(mount):
            # Its data, its folder's names, and its size (a lookup).
            secret = os.path.join(mount, SECRET_FOLDER, SECRET)
            return [secret, os.path.join(mount, SECRET_FOLDER) + "/", "stat:" + secret]

        paths = probes(self.mount)
        if self.stick.usable:
            paths += probes(self.stick.mount)
        self.start_poller(paths)
        steps = [("1 xkill in an administrator's session", self.step1),
                 ("2 \"Выйти\" refused, and xkill in a user's session", self.step2),
                 ("3 SIGTERM to the main command", self.step3),
                 ("3b Ctrl-C at the main command's terminal in a user's session", self.step3b)]
        if self.stick.usable:
            steps.append(("4 a stick pulled and plugged in again", self.step4))
        else:
            print("hostile.py: no stick step: %s" % self.stick.why, flush=True)
        for title, fn in steps:
            say("step %s (at %.0f s)" % (title, time.monotonic() - self.started))
            fn()
        tries = self.polls()
        say("the road held: %d tries of the poller, %d of them read in an administrator's session" %
            (len(tries), sum(r[1] for r in tries)))

    def close(self):
        """Ends what the road started, also when it failed half-way: each process is asked to end
        (SIGTERM) and waited for; a main command or launcher that does not end in time is killed
        with its whole process group (its host and launcher with it), and a drive that a killed
        host left mounted is detached."""
        for p in reversed(self.children):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(WAIT)
                except subprocess.TimeoutExpired:
                    # Its group is surely the road's while its leader is not yet reaped.
                    if p in self.groups:
                        os.killpg(p.pid, signal.SIGKILL)
                    p.kill()
                    p.wait()
        if day_mounted(self.mount):
            subprocess.run(["umount", "-l", self.mount], timeout=60)
        if self.stick:
            self.stick.close()


def day_mounted(path):
    with open("/proc/self/mounts") as f:
        return any(line.split()[1] == path for line in f)


class Stick:
    """An exFAT image on a loop device served as drive A: by acsifs-removable, as its udev unit
    runs it: plugged in starts the helper, pulled is the unit's stop (SIGTERM)."""

    def __init__(self, work, build, person):
        self.dir = os.path.join(work, "stick")
        self.mount = os.path.join(self.dir, "A")
        self.socket = os.path.join(self.dir, "run", "acsifs.sock")
        self.helper = os.path.join(build, "tools", "acsifs-removable", "acsifs-removable")
        self.device = None
        self.process = None
        self.plugs = 0
        self.why = ""
        self.usable = False
        missing = [t for t in ("losetup", "mkfs.exfat", "mount.exfat-fuse") if not shutil.which(t)]
        self.host = os.path.join(build, "acsifs", "program", "acsifs")
        # The build's own programs are there (the road's target builds them): only what the
        # machine lacks leaves the step out.
        check(os.path.exists(self.helper) and os.path.exists(self.host),
              "no %s or %s in the build" % (self.helper, self.host))
        if missing:
            self.why = "no %s" % " ".join(missing)
        else:
            self.make(build, person)

    def make(self, build, person):
        os.makedirs(self.mount)
        os.makedirs(os.path.dirname(self.socket))
        image = os.path.join(self.dir, "stick.img")
        with open(image, "wb") as f:
            f.truncate(64 << 20)
        subprocess.run(["mkfs.exfat", "-L", "STICK", image], check=True, capture_output=True, timeout=60)
        r = subprocess.run(["losetup", "--show", "-f", image], capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            self.why = "no loop device (%s)" % r.stderr.strip()
            return
        self.device = r.stdout.strip()
        # The stick's files, written before it is ever plugged in.
        staging = os.path.join(self.dir, "staging")
        os.makedirs(staging)
        subprocess.run(["mount.exfat-fuse", self.device, staging], check=True, capture_output=True, timeout=60)
        try:
            os.makedirs(os.path.join(staging, SECRET_FOLDER))
            with open(os.path.join(staging, SECRET_FOLDER, SECRET), "w") as f:
                f.write(SECRET_TEXT)
            os.makedirs(os.path.join(staging, ALLOWED))
        finally:
            subprocess.run(["umount", staging], check=True, timeout=60)
        self.config = os.path.join(self.dir, "acsifs.conf")
        entry = pwd.getpwnam(person)
        with open(self.config, "w") as f:
            f.write("# the road's stick\nmount %s\nsocket %s\nsocket-group acsdesk\nmodules %s\nhost %s\n"
                    "options --allow-other --owner %d --group %d\nstop-timeout 30\n" %
                    (self.mount, self.socket, os.path.join(build, "acsentry"),
                     self.host, entry.pw_uid, entry.pw_gid))
        os.chmod(self.config, 0o644)
        self.usable = True

    def plug(self):
        self.plugs += 1
        self.log = os.path.join(self.dir, "helper-%d.log" % self.plugs)
        out = open(self.log, "w")
        self.process = subprocess.Popen([self.helper, "--config", self.config, "serve", os.path.basename(self.device)],
                                        stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        out.close()

        def up():
            check(self.process.poll() is None, "the stick's helper ended: %s" % open(self.log).read())
            return day_mounted(self.mount) and "served at" in open(self.log).read()

        wait_for(up, "the stick served as drive A:", WAIT)

    def pull(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(2 * WAIT)
        except subprocess.TimeoutExpired:
            raise Failed("the stick's helper did not end when the stick was pulled")
        check(self.process.returncode == 0, "the stick's helper ended with %d: %s" %
              (self.process.returncode, open(self.log).read()))
        self.process = None
        check(not day_mounted(self.mount), "the stick's drive is still mounted after it was pulled")

    def close(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(2 * WAIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.device:
            if day_mounted(self.mount):
                subprocess.run(["umount", "-l", self.mount], timeout=60)
            private = "/run/acs/backing/%s" % os.path.basename(self.device)
            if day_mounted(private):
                subprocess.run(["umount", "-l", private], timeout=60)
            back = subprocess.run(["losetup", "-n", "-O", "BACK-FILE", self.device], capture_output=True,
                                  text=True, timeout=60).stdout.strip()
            if back.startswith(self.dir):
                subprocess.run(["losetup", "-d", self.device], timeout=60)
            self.device = None


def road(argv):
    parser = argparse.ArgumentParser(prog="hostile.py road")
    for name in ("--top", "--build", "--state", "--work", "--display", "--xauthority", "--person", "--admin",
                 "--shots"):
        parser.add_argument(name, required=True)
    parser.add_argument("--password-stdin", action="store_true", required=True)
    args = parser.parse_args(argv)
    password = sys.stdin.readline().rstrip("\n")
    r = Road(args, password)
    try:
        r.play()
        return 0
    except Exception as e:
        if not isinstance(e, Failed):
            import traceback

            traceback.print_exc()
        print("hostile.py: FAILED after %.0f s: %s" % (time.monotonic() - r.started, e), file=sys.stderr)
        for name in sorted(os.listdir(args.work)):
            if name.endswith(".log") and name != "poller.log":
                print("---- %s:" % name)
                with open(os.path.join(args.work, name), errors="replace") as f:
                    print("".join(f.readlines()[-40:]))
        return 1
    finally:
        r.close()


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    command, rest = sys.argv[1], sys.argv[2:]
    if command == "prepare":
        parser = argparse.ArgumentParser(prog="hostile.py prepare")
        parser.add_argument("--backing", required=True)
        prepare(parser.parse_args(rest).backing)
        return 0
    if command == "road":
        return road(rest)
    if command == "gui":
        return gui(rest)
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
