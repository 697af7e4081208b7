#!/usr/bin/python3
"""A person's whole day with acsdesk, played through the screen.

The program must already run on an X display (with a window manager) as the account acsdesk, in its
data folder, over a mounted drive A: with the real guard driver, and with
QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 so that it is on the accessibility bus. This driver finds its
windows through AT-SPI (pyatspi), types real key events and clicks with xdotool, and checks every
result with other real programs (ls, cat, sh, cmp, getfattr, run as the person at the display) and
with the files of the data folder and of the backing folder. It never calls acsdesk's own code.

The bring-up package (scripts/bringup, `python3 -m bringup day BUILD SHOTS`) brings the system up
and plays the day with it (the test command runs it through ctest, label e2e; the main command's
--tour calls the same). Two ways to call this driver:

  day.py prepare --backing DIR
      Before acsdesk starts: makes the new user's home folder, the two folders it will be allowed,
      a folder it will not be, the three files of its home folder (two to be held, one for the
      writes) and a hidden file in the root (which the guard hides while it is loaded).

  day.py play --display :N --mount DIR --backing DIR --data DIR --shots DIR
              --admin NAME --password-stdin [--person USER] [--socket PATH] [--bench DIR]
              [--desk-pid PID] [--challenge-wait SECONDS]
      Plays the day, steps 1 to 7: the locked start; the administrator's login and grid; a user
      added through the add-user dialog (a bad value refused first) and the logout; the user's
      session (granted and refused folders, the held files, two appends and their one "write"
      line); a challenge answered right and the next one wrong; a second administrator login with
      the dangerous-action report and a file encrypted and decrypted in the RSA window; "Выйти"
      with the administrator's password.
      A PNG of the screen is written to the shots folder at every step. The administrator's
      password is the first line of standard input. --person is the unprivileged account whose
      programs try the drive (default nobody); --socket the host's control socket (the person
      must not reach it); --bench a folder acsdesk may write, for the RSA window's file (default:
      a folder made beside the data folder); --desk-pid acsdesk's process, waited for at the end.
      The challenge is waited for, not timed: --challenge-wait bounds each wait (default 200 s,
      enough for the program's 70 s interval).

Exit status 0 when the day went as it should, 1 at the first step that did not (its reason on
standard error), 2 for bad usage.
"""

import argparse
import os
import pwd
import re
import subprocess
import sys
import time

# The account the day adds, and what it is given.
USER = "petrov"
USER_PASSWORD = "pw12"
HOME = "petrov"
ALLOWED = ("DOCS", "SHARED")
REFUSED = "PRIVATE"
HELD_READ = "held_read.txt"  # Файл 1: Читать only, held read-only
HELD_NONE = "held_none.txt"  # Файл 2: neither box, held with no sharing
FREE = "notes.txt"  # not held: the first of the two appends
FREE_TOO = "plan.txt"  # not held: the second
HIDDEN_FILE = "HIDDEN.TXT"
ANSWERS = ("Мурка", "Тула", "синий")  # for questions 1, 2, 3 (the dialog's defaults)
QUESTION_NUMBERS = (1, 2, 3)

MAIN = "Защита информации"
LOGIN = "Ввод пароля"
ADMIN = "администратор"
ADD_USER = "Добавить пользователя"
USER_WINDOW = "пользователь"
RSA = "Система шифрования RSA"
FAREWELL = "Вы вышли из системы"
FUNCTION_PREFIX = "Введите значение функции от числа "
HIDDEN = 0x02


class Failed(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failed(what)


def wait_for(probe, what, timeout=30.0, interval=0.1):
    """Polls probe until it returns something true; fails with `what` after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = probe()
        except Exception:  # an object that went away while it was looked at: look again
            value = None
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failed("waited %.0f s in vain: %s" % (timeout, what))
        time.sleep(interval)


# ---- the files and folders of the day


def prepare(backing):
    def folder(rel):
        os.makedirs(os.path.join(backing, rel), exist_ok=True)

    def file(rel, text):
        with open(os.path.join(backing, rel), "w") as f:
            f.write(text)

    folder(HOME)
    for name in ALLOWED:
        folder(name)
        file(os.path.join(name, "readme.txt"), "the %s folder\n" % name)
    folder(REFUSED)
    file(os.path.join(REFUSED, "secret.txt"), "not for the user\n")
    file(os.path.join(HOME, HELD_READ), "read me, do not write me\n")
    file(os.path.join(HOME, HELD_NONE), "nobody else may open me\n")
    file(os.path.join(HOME, FREE), "notes\n")
    file(os.path.join(HOME, FREE_TOO), "plan\n")
    file(HIDDEN_FILE, "hidden while the guard is loaded\n")
    # The DOS attributes are the text "0x%x" in the backing file's user.DOSATTRIB.
    os.setxattr(os.path.join(backing, HIDDEN_FILE), "user.DOSATTRIB", b"0x2")


def dos_attributes(path):
    r = subprocess.run(["getfattr", "--only-values", "-n", "user.DOSATTRIB", path], capture_output=True)
    if r.returncode != 0:
        return 0
    return int(r.stdout.decode().strip() or "0", 16)


def read_log(path):
    """The lines of one of the program's text files (Windows-1251, CR LF)."""
    with open(path, "rb") as f:
        data = f.read()
    return [line for line in data.decode("cp1251").split("\r\n") if line]


def users_file_accounts(path):
    """(name, role) of each account of users.lst, in order."""
    names, roles = [], []
    for line in read_log(path):
        m = re.match(r"\s*(username|role):(.*);\s*$", line)
        if m:
            (names if m.group(1) == "username" else roles).append(m.group(2))
    return list(zip(names, roles))


class Person:
    """The unprivileged person at the display: their programs try the drive."""

    def __init__(self, name):
        entry = pwd.getpwnam(name)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid

    def run(self, argv, input_bytes=None):
        # In the C locale the programs' messages ("Device or resource busy") read the same everywhere.
        return subprocess.run(["setpriv", "--reuid=%d" % self.uid, "--regid=%d" % self.gid, "--clear-groups"] + argv,
                              input=input_bytes, capture_output=True, timeout=60, env=dict(os.environ, LC_ALL="C"))

    def ok(self, argv):
        return self.run(argv).returncode == 0

    def cat(self, path):
        return self.run(["cat", path])

    def append(self, path):
        return self.run(["sh", "-c", 'echo x >> "$1"', "sh", path])


# ---- the screen


class Screen:
    def __init__(self, display, shots):
        os.environ["DISPLAY"] = display
        self.shots = shots
        os.makedirs(shots, exist_ok=True)
        # acsdesk's accessibility bus is the one its account's session announces on the display's
        # root window; this process's own session bus (if any) would lead to another.
        if not os.environ.get("AT_SPI_BUS_ADDRESS"):
            def announced():
                out = subprocess.run(["xprop", "-root", "AT_SPI_BUS"], capture_output=True, text=True,
                                     timeout=30).stdout
                m = re.search(r'= "(.*)"', out)
                return m.group(1) if m else None

            os.environ["AT_SPI_BUS_ADDRESS"] = wait_for(announced, "the accessibility bus announced on the display", 60)
        import pyatspi  # Debian's python3-pyatspi

        self.at = pyatspi
        try:
            pyatspi.setCacheLevel(pyatspi.CACHE_NONE)
        except Exception:
            pass

    def shot(self, name, blank=False):
        """A PNG of the whole screen; unless the screen is to be blank, taken again until a window
        that was just mapped has been painted (a screen of one colour)."""
        path = os.path.join(self.shots, name + ".png")

        def taken():
            subprocess.run(["import", "-window", "root", path], check=True, timeout=60)
            colours = subprocess.run(["identify", "-format", "%k", path], capture_output=True, text=True,
                                     timeout=60).stdout.strip()
            return blank or (colours.isdigit() and int(colours) > 1)

        wait_for(taken, "a painted screen for %s.png" % name, 20, 0.2)

    # -- finding

    def app(self):
        for a in self.at.Registry.getDesktop(0):
            if a is not None and a.name == "acsdesk":
                return a
        return None

    def showing(self, obj):
        return obj.getState().contains(self.at.STATE_SHOWING)

    def windows(self):
        a = self.app()
        return [w for w in a if w is not None and self.showing(w)] if a else []

    def window(self, name, timeout=30.0):
        return wait_for(lambda: next((w for w in self.windows() if w.name == name and w.getRoleName() != "alert"),
                                     None), "the window \"%s\" on the screen" % name, timeout)

    def gone(self, name, timeout=30.0):
        wait_for(lambda: all(w.name != name for w in self.windows()), "the window \"%s\" gone" % name, timeout)

    def find_all(self, root, role=None, name=None):
        found = []

        def walk(o):
            for c in o:
                if c is None:
                    continue
                if (role is None or c.getRoleName() == role) and (name is None or c.name == name):
                    found.append(c)
                walk(c)

        walk(root)
        return found

    def find(self, root, role, name, timeout=30.0):
        return wait_for(lambda: next((o for o in self.find_all(root, role, name) if self.showing(o)), None),
                        "%s \"%s\" in \"%s\"" % (role, name, root.name), timeout)

    # -- acting

    def press(self, obj):
        action = obj.queryAction()
        for i in range(action.nActions):
            if action.getName(i) in ("Press", "Toggle"):
                action.doAction(i)
                return
        raise Failed("%s \"%s\" cannot be pressed" % (obj.getRoleName(), obj.name))

    def click(self, obj):
        x, y, w, h = obj.queryComponent().getExtents(self.at.DESKTOP_COORDS)
        subprocess.run(["xdotool", "mousemove", "--sync", str(x + w // 2), str(y + h // 2), "click", "1"],
                       check=True, timeout=30)

    def menu(self, window, top, item):
        """Opens a menu of the window's menu bar and chooses its item with the mouse, as a person does
        (an item whose handler shows a message box keeps an accessibility call waiting)."""
        bar = self.find(window, "menu bar", "")
        entry = self.find(bar, "menu item", top)
        # A click on a window that is not active may only activate it: the menu is opened again.
        for attempt in range(4):
            self.click(entry)
            try:
                chosen = wait_for(lambda: next((o for o in self.find_all(entry, "menu item", item)
                                                if self.showing(o)), None), "", 10)
                break
            except Failed:
                self.keys("Escape")
        else:
            raise Failed("the menu \"%s\" does not open with \"%s\"" % (top, item))
        self.click(chosen)

    def login_dialog(self, item, name, focus_timeout, window_timeout=30.0):
        """Opens the login dialog with the main window's menu item ("Система" → "Вход", or "Файл" →
        "Выйти"), types the name into the field that has the focus and tabs to the password, as a
        person does. Returns the dialog, the name field and the password field, which has the focus."""
        self.menu(self.window(MAIN, window_timeout), *item)
        dialog = self.window(LOGIN)
        name_field = self.find(dialog, "text", "Введите имя:")
        wait_for(lambda: name_field.getState().contains(self.at.STATE_FOCUSED), "the focus in the name field", focus_timeout)
        self.fill(name_field, name)
        password_field = self.find(dialog, "password text", "Введите пароль:")
        self.keys("Tab")
        wait_for(lambda: password_field.getState().contains(self.at.STATE_FOCUSED), "Tab to the password field", focus_timeout)
        return dialog, name_field, password_field

    def keys(self, *names):
        subprocess.run(["xdotool", "key", "--delay", "150"] + list(names), check=True, timeout=60)

    def type(self, text):
        subprocess.run(["xdotool", "type", "--delay", "150", "--", text], check=True, timeout=120)

    def focus(self, field):
        field.queryComponent().grabFocus()
        wait_for(lambda: field.getState().contains(self.at.STATE_FOCUSED), "the focus in \"%s\"" % field.name, 30)

    def focus_window(self, window):
        """Makes the window the active one: the focus into its first button."""
        self.focus(self.find_all(window, "push button")[0])
        wait_for(lambda: window.getState().contains(self.at.STATE_ACTIVE), "\"%s\" active" % window.name, 30)

    def restore(self, title):
        """Restores a minimised window through the window manager."""
        def run(*argv):
            return subprocess.run(["xdotool"] + list(argv), capture_output=True, text=True, timeout=30).stdout

        ids = [i for i in run("search", "--class", "acsdesk").split() if run("getwindowname", i).strip() == title]
        check(ids, "no X window \"%s\"" % title)
        subprocess.run(["xdotool", "windowactivate", ids[-1]], timeout=30)
        wait_for(lambda: any(w.name == title for w in self.windows()), "\"%s\" restored" % title, 30)

    def text(self, field):
        t = field.queryText()
        return t.getText(0, -1)

    def fill(self, field, text, secret=False):
        """Types the text into the field with real key events; a field that did not get every
        character (a key lost between the X server and the program) is emptied and typed again.
        A busy program may take its time over the keys: the field is waited for until it holds the
        text, or until it has held for two seconds what the text cannot grow into (the keys that
        empty it may still be on their way before that)."""
        def typed():
            got = field.queryText().characterCount if secret else self.text(field)
            if got == (len(text) if secret else text):
                return "right"
            if (got < len(text)) if secret else text.startswith(got):
                wrong.clear()
                return None
            if wrong.get("what") != got:
                wrong.update(what=got, since=time.monotonic())
            return "wrong" if time.monotonic() - wrong["since"] > 2 else None

        wrong = {}
        for attempt in range(3):
            wrong.clear()
            self.focus(field)
            self.keys("ctrl+a", "BackSpace")
            self.type(text)
            try:
                if wait_for(typed, "", 15) == "right":
                    return
            except Failed:
                continue
        raise Failed("could not type \"%s\" into \"%s\"" % ("*" * len(text) if secret else text, field.name))

    def alert(self, timeout=30.0):
        """Waits for a message box; answers (caption, text) and leaves it open."""
        box = wait_for(lambda: next((w for w in self.windows() if w.getRoleName() == "alert"), None),
                       "a message box", timeout)
        labels = [o.name for o in self.find_all(box, "label") if o.name]
        text = labels[0] if labels else ""
        caption = "" if box.name == text else box.name
        return box, caption, text

    def dismiss(self, box):
        self.press(self.find(box, "push button", "OK"))
        wait_for(lambda: not any(w.getRoleName() == "alert" for w in self.windows()), "the message box closed", 30)

    def expect_box(self, caption, text, timeout=30.0, shot=None):
        box, got_caption, got_text = self.alert(timeout)
        if shot:
            self.shot(shot)
        check((got_caption, got_text) == (caption, text),
              "expected the message [%s] %s, got [%s] %s" % (caption, text, got_caption, got_text))
        self.dismiss(box)

    def no_box(self):
        check(not any(w.getRoleName() == "alert" for w in self.windows()), "an unexpected message box")


# ---- the day


class Day:
    def __init__(self, args, admin_password):
        self.a = args
        self.admin_password = admin_password
        self.s = Screen(args.display, args.shots)
        self.p = Person(args.person)
        self.started = time.monotonic()
        self.bench = args.bench or os.path.join(os.path.dirname(os.path.abspath(args.data)), "bench")

    def drive(self, *rel):
        return os.path.join(self.a.mount, *rel)

    def backing(self, *rel):
        return os.path.join(self.a.backing, *rel)

    def data(self, *rel):
        return os.path.join(self.a.data, *rel)

    def log(self):
        return read_log(self.data("stats", "stats.log"))

    def expect_locked(self, when):
        for rel in [(HOME, FREE), (ALLOWED[0], "readme.txt"), (REFUSED, "secret.txt")]:
            check(self.p.cat(self.drive(*rel)).returncode != 0, "%s: cat %s passed" % (when, "/".join(rel)))
        for rel in [HOME, ALLOWED[0], REFUSED]:
            check(not self.p.ok(["ls", self.drive(rel)]), "%s: ls %s passed" % (when, rel))
        before = open(self.backing(HOME, FREE), "rb").read()
        check(self.p.append(self.drive(HOME, FREE)).returncode != 0, "%s: an append passed" % when)
        check(open(self.backing(HOME, FREE), "rb").read() == before, "%s: the file changed" % when)

    def expect_hidden(self, hidden, when):
        # Every folder in the root of the drive (all were there when acsdesk started), and the
        # program's own.
        top = [self.backing(n) for n in sorted(os.listdir(self.a.backing)) if os.path.isdir(self.backing(n))]
        folders = top + [self.data(n) for n in ("keys", "stats", "users")]
        for f in folders:
            check(bool(dos_attributes(f) & HIDDEN) == hidden,
                  "%s: %s is %shidden" % (when, f, "not " if hidden else ""))

    def login(self, name, password, shot=None, mistype=None, item=("Система", "Вход")):
        """Answers the login dialog as the menu item opens it: "Вход", or "Выйти", which asks for an
        administrator's name and password before it opens the drive."""
        # The dialog puts the focus into the name field; the person types, tabs to the password,
        # and Enter presses OK.
        dialog, name_field, password_field = self.s.login_dialog(item, name, 10)
        if mistype:
            # A wrong password is refused and logged; the dialog stays with the name, and the
            # password, checked, has left its field.
            lines = len(self.log())
            self.s.fill(password_field, mistype, secret=True)
            self.s.keys("Return")
            self.s.expect_box("ошибка", "Неверное имя или пароль")
            check(self.s.showing(dialog) and self.s.text(name_field) == name, "the login dialog after a refusal")
            check(password_field.queryText().characterCount == 0, "the refused password left in its field")
            new = self.log()[lines:]
            check(len(new) == 1 and new[0].endswith(" Ошибка. Пользователь не прошел регистрацию"),
                  "a refused login logged %s" % new)
            if item[1] == "Выйти":
                self.expect_locked("after a wrong answer to Выйти")
        self.s.fill(password_field, password, secret=True)
        if shot:
            self.s.shot(shot)
        self.s.keys("Return")
        if item[1] == "Вход":
            self.s.gone(LOGIN)

    def step1(self):
        """Start: the drive locked and its folders hidden; the person reaches neither the data
        folder nor the control socket."""
        self.s.window(MAIN, timeout=60)
        self.s.no_box()
        self.s.shot("1-start")
        self.expect_locked("at the start")
        check(not self.p.ok(["ls", self.drive(HOME)]), "ls of the home folder passed")
        self.expect_hidden(True, "at the start")
        for argv in (["ls", self.a.data], ["cat", self.data("users", "users.lst")],
                     ["cat", self.data("keys", "keys.lst")]):
            check(not self.p.ok(argv), "the person ran %s" % " ".join(argv))
        if self.a.socket:
            connect = ["/usr/bin/python3", "-c",
                       "import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])", self.a.socket]
            check(not self.p.ok(connect), "the person connected to the control socket")

    def step2(self):
        """The administrator logs in: the drive is open, the grid shows users.lst."""
        self.login(self.a.admin, self.admin_password, shot="2-login", mistype="wrong-password")
        admin = self.s.window(ADMIN)
        self.s.no_box()
        for rel in [(HOME, FREE), (REFUSED, "secret.txt"), (ALLOWED[1], "readme.txt")]:
            check(self.p.cat(self.drive(*rel)).returncode == 0, "administrator session: cat %s refused" % "/".join(rel))
        check(self.p.ok(["ls", self.drive(REFUSED)]), "administrator session: ls refused")
        self.expect_hidden(False, "in the administrator session")
        accounts = users_file_accounts(self.data("users", "users.lst"))
        check(accounts, "users.lst holds no account")
        self.check_grid(admin, accounts)
        self.s.shot("2-admin-grid")
        return admin

    def grid_cell(self, grid, row, column):
        return grid.queryTable().getAccessibleAt(row, column).name

    def check_grid(self, admin, accounts):
        grid = self.s.find(admin, "table", "Пользователи")
        check(self.grid_cell(grid, 0, 0) == "Имя" and self.grid_cell(grid, 0, 10) == "Тип", "the grid's header")
        for i, (name, role) in enumerate(accounts):
            got = (self.grid_cell(grid, i + 1, 0), self.grid_cell(grid, i + 1, 10))
            check(got == (name, role), "grid row %d shows %s, users.lst holds %s" % (i + 1, got, (name, role)))
        check(self.grid_cell(grid, len(accounts) + 1, 0) == "", "the grid shows more rows than users.lst holds")
        return grid

    def step3(self, admin):
        """An account added through the add-user dialog; a bad value refused; the logout saves it
        and encrypts both copies; the drive is locked again."""
        self.s.press(self.s.find(admin, "push button", "Добавить"))
        dialog = self.s.window(ADD_USER)

        def field(label, role="text"):
            return self.s.find(dialog, role, label)

        self.s.fill(field("Имя"), USER)
        wait_for(lambda: self.s.text(field("Папка")) == HOME, "the home folder following the name", 10)
        self.s.fill(field("Пароль", "password text"), USER_PASSWORD, secret=True)
        # A repetition that differs is refused, and every field stays as it was.
        self.s.fill(field("Повторите пароль", "password text"), "pw13", secret=True)
        for i, answer in enumerate(ANSWERS):
            check(self.s.text(field("Вопрос %d" % (i + 1))) == str(QUESTION_NUMBERS[i]), "question %d's default" % i)
            self.s.fill(field("Ответ %d" % (i + 1)), answer)
        self.s.fill(field("Разрешено 1"), ALLOWED[0])
        self.s.fill(field("Разрешено 2"), ALLOWED[1])
        self.s.fill(field("Файл 1"), HELD_READ)
        self.s.fill(field("Файл 2"), HELD_NONE)
        # Файл 1 keeps Читать only; beside Файл 2 the person clears Читать.
        y2 = field("Файл 2").queryComponent().getExtents(self.s.at.DESKTOP_COORDS)[1]
        boxes = [b for b in self.s.find_all(dialog, "check box") if self.s.showing(b)]

        def beside(box):
            return abs(box.queryComponent().getExtents(self.s.at.DESKTOP_COORDS)[1] - y2) <= 12

        read2 = next(b for b in boxes if b.name == "Читать" and beside(b))
        self.s.focus(read2)
        self.s.keys("space")
        wait_for(lambda: not read2.getState().contains(self.s.at.STATE_CHECKED), "Читать beside Файл 2 cleared", 10)
        for b in boxes:
            expected = b.name == "Читать" and not beside(b)
            check(b.getState().contains(self.s.at.STATE_CHECKED) == expected, "the check box %s" % b.name)
        self.s.shot("3-add-user")
        self.s.focus(field("Ответ 1"))
        self.s.keys("Return")
        self.s.expect_box("ошибка", "пароли не совпадают", shot="3-add-user-refused")
        check(self.s.text(field("Имя")) == USER and self.s.text(field("Разрешено 2")) == ALLOWED[1],
              "a refused entry changed the fields")
        self.s.fill(field("Повторите пароль", "password text"), USER_PASSWORD, secret=True)
        self.s.keys("Return")
        self.s.gone(ADD_USER)
        self.s.no_box()
        grid = self.s.find(admin, "table", "Пользователи")
        accounts = users_file_accounts(self.data("users", "users.lst"))
        row = len(accounts) + 1
        expected = {0: USER, 2: HOME, 3: ",".join(ALLOWED), 4: "%s,%s" % (HELD_READ, HELD_NONE), 5: "r,_", 6: "_,_",
                    7: "1,2,3", 10: "user"}
        for column, text in expected.items():
            check(self.grid_cell(grid, row, column) == text,
                  "the new row's column %d shows \"%s\"" % (column, self.grid_cell(grid, row, column)))
        check(USER not in [n for n, _ in accounts], "users.lst changed before the logout")
        self.s.shot("3-admin-grid-added")

        self.s.menu(admin, "Сеанс", "Выход")
        self.s.expect_box("", FAREWELL)
        self.s.window(MAIN)
        self.s.gone(ADMIN)
        accounts_now = users_file_accounts(self.data("users", "users.lst"))
        check(accounts_now == accounts + [(USER, "user")], "users.lst after the logout: %s" % accounts_now)
        # Both copies are encrypted: neither is its plain file, nor holds a plain record or line.
        for copy, plain, marker in ((self.data("users", "users_admin.lst"), self.data("users", "users.lst"), b"username:"),
                                    (self.data("stats", "stats_admin.log"), self.data("stats", "stats.log"),
                                     "Пользователь".encode("cp1251"))):
            content = open(copy, "rb").read()
            check(content and marker not in content, "%s is not encrypted" % copy)
            check(subprocess.run(["cmp", "-s", copy, plain]).returncode != 0, "%s equals %s" % (copy, plain))
        self.expect_locked("after the logout")
        self.expect_hidden(True, "after the logout")
        self.s.shot("3-logged-out")

    def step4(self):
        """The new user's session: its folders pass, the others are refused, the held files are
        held, and of two appends only the second is logged."""
        self.login(USER, USER_PASSWORD)
        login_line = " Пользователь %s вошел в систему" % USER
        wait_for(lambda: any(l.endswith(login_line) for l in self.log()), "the user's login line", 30)
        names = wait_for(lambda: [(w.getRoleName(), w.name) for w in self.s.app() if w.name == USER_WINDOW],
                         "the user window (windows: %s)" % [(w.getRoleName(), w.name) for w in self.s.app()], 10)
        check(names, "the user window")
        self.session_start = time.monotonic()
        self.s.no_box()
        for rel in [(HOME, FREE), (ALLOWED[0], "readme.txt"), (ALLOWED[1], "readme.txt")]:
            check(self.p.cat(self.drive(*rel)).returncode == 0, "cat %s refused" % "/".join(rel))
        for rel in (HOME,) + ALLOWED:
            check(self.p.ok(["ls", self.drive(rel)]), "ls %s refused" % rel)
        check(self.p.cat(self.drive(REFUSED, "secret.txt")).returncode != 0, "cat of a refused folder passed")
        others = [n for n in sorted(os.listdir(self.a.backing)) if os.path.isdir(self.backing(n))
                  and n.upper() not in [f.upper() for f in (HOME,) + ALLOWED]]
        check(REFUSED in others, "the refused folder")
        for name in others:
            check(not self.p.ok(["ls", self.drive(name)]), "ls of the folder %s, not granted, passed" % name)
        busy = self.p.cat(self.drive(HOME, HELD_NONE))
        check(busy.returncode != 0 and b"busy" in busy.stderr, "cat of the file held with no sharing: %s" % busy.stderr)
        check(self.p.cat(self.drive(HOME, HELD_READ)).stdout == open(self.backing(HOME, HELD_READ), "rb").read(),
              "the read-only held file does not read")
        before = open(self.backing(HOME, HELD_READ), "rb").read()
        check(self.p.append(self.drive(HOME, HELD_READ)).returncode != 0, "the read-only held file took a write")
        check(open(self.backing(HOME, HELD_READ), "rb").read() == before, "the read-only held file changed")
        # The person opens the minimised user window to look at it (the window manager restores it).
        self.s.restore(USER_WINDOW)
        self.s.shot("4-user-session")
        lines_before = self.log()
        write_line = " Пользователь %s совершил запись в файл" % USER
        # Two files: the kernel folds two like changes of one file into one report when the
        # watcher has not read the first before the second comes, as a busy machine may have it.
        check(self.p.append(self.drive(HOME, FREE)).returncode == 0, "the first append refused")
        check(self.p.append(self.drive(HOME, FREE_TOO)).returncode == 0, "the second append refused")
        check(open(self.backing(HOME, FREE), "rb").read() == b"notes\nx\n", "the first append did not reach its file")
        check(open(self.backing(HOME, FREE_TOO), "rb").read() == b"plan\nx\n", "the second append did not reach its file")
        # The watcher's reports are handled in order: once the second append's line is there, the
        # first one's would be before it.
        wait_for(lambda: any(write_line in l for l in self.log()[len(lines_before):]), "the \"write\" line", 30)
        new = [l for l in self.log()[len(lines_before):]]
        writes = [l for l in new if write_line in l]
        check(len(writes) == 1, "%d write lines for two appends: %s" % (len(writes), new))

    def challenge(self, timeout):
        """Waits for the challenge dialog; answers (dialog, label text, reply field)."""
        def posed():
            for w in self.s.windows():
                if w.getRoleName() == "alert":
                    continue
                if self.s.find_all(w, "push button", "Помощь"):
                    return w
            return None

        dialog = wait_for(posed, "a challenge", timeout, 0.25)
        labels = [o.name for o in self.s.find_all(dialog, "label") if o.name and self.s.showing(o)]
        check(labels, "the challenge shows no text")
        fields = [o for o in self.s.find_all(dialog, "text") if self.s.showing(o)]
        check(len(fields) == 1, "the challenge's reply field")
        return dialog, labels[0], fields[0]

    def expected_reply(self, dialog, label):
        if label.startswith(FUNCTION_PREFIX):
            self.s.press(self.s.find(dialog, "push button", "Помощь"))
            box, caption, text = self.s.alert()
            check(caption == "" and re.fullmatch(r"-?\d+", text), "Помощь shows [%s] %s" % (caption, text))
            self.s.dismiss(box)
            return text
        questions = read_log(self.data("users", "questions"))
        for number, answer in zip(QUESTION_NUMBERS, ANSWERS):
            if number < len(questions) and questions[number] == label:
                return answer
        raise Failed("the challenge asks \"%s\", none of the user's questions" % label)

    def step5(self):
        """A challenge answered right; the next one answered wrong ends the session."""
        dialog, label, reply = self.challenge(self.a.challenge_wait)
        self.s.shot("5-challenge")
        answer = self.expected_reply(dialog, label)
        self.s.fill(reply, answer)
        self.s.keys("Return")
        wait_for(lambda: not self.s.showing(dialog), "the challenge closed after the right answer", 30)
        self.s.no_box()
        check(all("не прошел аутентификацию" not in l for l in self.log()), "a right answer was logged as a failure")

        dialog, label, reply = self.challenge(self.a.challenge_wait)
        self.s.fill(reply, "неверно")
        self.s.shot("5-challenge-wrong")
        self.s.keys("Return")
        self.s.expect_box("", FAREWELL)
        self.s.window(MAIN)
        fail = " Ошибка. Пользователь %s не прошел аутентификацию" % USER
        logout = " Пользователь %s вышел из системы" % USER
        log = wait_for(lambda: [l for l in self.log() if logout in l] and self.log(), "the logout line", 30)
        check(fail in log[-2] and logout in log[-1], "the session's end in the log: %s" % log[-3:])
        self.expect_locked("after the failed challenge")
        self.s.shot("5-logged-out")

    def step6(self):
        """A new administrator login: the dangerous-action report holds the day's error lines and
        the log is emptied; a file encrypted to _e in the RSA window decrypts back byte for byte."""
        self.login(self.a.admin, self.admin_password)
        admin = self.s.window(ADMIN)
        self.s.no_box()
        errors = [l for l in self.log() if "Ошибка." in l]
        check(any("не прошел аутентификацию" in l for l in errors), "the failed challenge is not in the log")
        report = self.data("stats", "stats_analyzed.log")
        report_before = open(report, "rb").read() if os.path.exists(report) else None
        self.s.menu(admin, "Действия", "Анализ опасных  действий")
        wait_for(lambda: os.path.getsize(self.data("stats", "stats.log")) == 0 and os.path.exists(report)
                 and open(report, "rb").read() != report_before, "the report made", 30)
        self.s.no_box()
        check(read_log(report) == errors, "the report holds %s, the log's errors were %s" % (read_log(report), errors))
        check(open(self.data("stats", "stats.log"), "rb").read() == b"", "stats.log is not empty")

        self.s.menu(admin, "Действия", "Система шифрования")
        rsa = self.s.window(RSA)
        os.makedirs(self.bench, exist_ok=True)
        original = os.path.join(self.bench, "report.txt")
        with open(original, "wb") as f:
            f.write(os.urandom(3000) + "Отчёт за день\n".encode())
        pw = pwd.getpwnam("acsdesk")
        for path in (self.bench, original):
            os.chown(path, pw.pw_uid, pw.pw_gid)
        # The message 1234 signed, sent and checked with the key set of the login: both sides show
        # the same signature and no mismatch is reported.
        self.s.press(self.s.find(rsa, "push button", "Посчитать"))
        signature = self.s.find(rsa, "text", "Сигнатура")
        wait_for(lambda: re.fullmatch(r"-?\d+", self.s.text(signature)), "the signature shown", 30)
        self.s.press(self.s.find(rsa, "push button", "Передать"))
        received = self.s.find(rsa, "text", "Принятая сигнатура")
        wait_for(lambda: self.s.text(received) == self.s.text(signature), "the signature received", 30)
        # A mismatch would be a message box, which the file operations below would find in their way.
        self.s.press(self.s.find(rsa, "push button", "Проверить"))
        self.s.shot("6-rsa")
        self.file_operation(rsa, "Зашифровать файл", "Файл зашифрован", original, original + "_e", "6-open-file")
        check(subprocess.run(["cmp", "-s", original, original + "_e"]).returncode != 0, "the _e file is the original")
        self.file_operation(rsa, "Дешифровать файл", "Файл дешифрован", original + "_e", original + "_e_d")
        check(subprocess.run(["cmp", original, original + "_e_d"]).returncode == 0, "the decrypted file differs")
        self.s.shot("6-rsa-done")
        return admin, rsa

    def file_operation(self, rsa, button, notice, source, target, shot=None):
        """A file picked in the open-file dialog (Qt's own, in Russian) and worked through; the
        finished operation names the file it wrote. With a shot name, the dialog is shot once the
        file's name is in it."""
        self.s.press(self.s.find(rsa, "push button", button))
        dialog = wait_for(lambda: next((w for w in self.s.windows() if w.getRoleName() == "dialog" and
                                        self.s.find_all(w, "text", "Имя файла:")), None),
                          "the open-file dialog", 30)
        name = next(o for o in self.s.find_all(dialog, "text", "Имя файла:") if self.s.showing(o))
        self.s.fill(name, source)
        if shot:
            self.s.shot(shot)
        self.s.keys("Return")
        wait_for(lambda: not self.s.showing(dialog), "the open-file dialog closed", 30)
        self.s.expect_box("", "%s: %s" % (notice, target), timeout=120)
        check(os.path.exists(target), "%s not written" % target)
        self.s.no_box()

    def step7(self, admin, rsa):
        """The administrator logs out and chooses "Выйти", which asks for an administrator's
        password (a wrong one first): the drive opens, acsdesk ends, the driver is unloaded."""
        # The bench is closed as a person closes a window (Alt+F4 to the window manager); closing
        # it only hides it.
        self.s.focus_window(rsa)
        self.s.keys("alt+F4")
        self.s.gone(RSA)
        self.s.menu(admin, "Сеанс", "Выход")
        self.s.expect_box("", FAREWELL)
        main = self.s.window(MAIN)
        self.expect_locked("after the last logout")
        self.s.shot("7-before-exit")
        # "Выйти" asks who ends the guard; a wrong password is refused and logged, and the drive
        # stays locked until the administrator's answer.
        self.login(self.a.admin, self.admin_password, shot="7-exit-question", mistype="wrong-password",
                   item=("Файл", "Выйти"))
        wait_for(lambda: self.s.app() is None, "acsdesk gone from the screen", 60)
        if self.a.desk_pid:
            wait_for(lambda: not os.path.exists("/proc/%d" % self.a.desk_pid) or
                     open("/proc/%d/stat" % self.a.desk_pid).read().split(") ")[1].startswith("Z"),
                     "acsdesk's process ended", 60)
        # The guard's last state was open, so the drive passes; once the driver is unloaded it no
        # longer hides hidden entries.
        check(self.p.cat(self.drive(REFUSED, "secret.txt")).returncode == 0, "after the exit the drive is refused")
        self.expect_hidden(False, "after the exit")
        wait_for(lambda: HIDDEN_FILE in self.p.run(["ls", "-A", self.a.mount]).stdout.decode().split(),
                 "the driver unloaded (the hidden file listed)", 30)
        self.s.shot("7-exit", blank=True)

    def play(self):
        self.started = time.monotonic()
        steps = [("1 start", self.step1), ("2 administrator", self.step2)]
        admin = None
        for title, fn in steps:
            print("== step %s (at %.0f s)" % (title, time.monotonic() - self.started), flush=True)
            admin = fn()
        print("== step 3 add a user (at %.0f s)" % (time.monotonic() - self.started), flush=True)
        self.step3(admin)
        print("== step 4 the user's session (at %.0f s)" % (time.monotonic() - self.started), flush=True)
        self.step4()
        print("== step 5 challenges (at %.0f s)" % (time.monotonic() - self.started), flush=True)
        self.step5()
        print("== step 6 report and RSA (at %.0f s)" % (time.monotonic() - self.started), flush=True)
        admin, rsa = self.step6()
        print("== step 7 exit (at %.0f s)" % (time.monotonic() - self.started), flush=True)
        self.step7(admin, rsa)
        print("== the day went as it should", flush=True)


def main():
    parser = argparse.ArgumentParser(description="A person's day with acsdesk, through the screen.")
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("prepare")
    p.add_argument("--backing", required=True)
    q = sub.add_parser("play")
    for name in ("--display", "--mount", "--backing", "--data", "--shots", "--admin"):
        q.add_argument(name, required=True)
    q.add_argument("--password-stdin", action="store_true", required=True)
    q.add_argument("--person", default="nobody")
    q.add_argument("--socket")
    q.add_argument("--bench")
    q.add_argument("--desk-pid", type=int)
    q.add_argument("--challenge-wait", type=float, default=200.0)
    args = parser.parse_args()
    if args.command == "prepare":
        prepare(args.backing)
        return 0
    password = sys.stdin.readline().rstrip("\n")
    day = Day(args, password)
    try:
        day.play()
    except Exception as e:
        if not isinstance(e, Failed):
            import traceback

            traceback.print_exc()
        print("day.py: FAILED after %.0f s: %s" % (time.monotonic() - day.started, e), file=sys.stderr)
        try:
            day.s.shot("failure", blank=True)
        except Exception:
            pass
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
