"""Single steps of the bring-up, each in a process of its own, for the tests that take them one by
one (the start tests) and must see them as the main command takes them:

    python3 -m bringup step [--as NAME] account-ensure [--definition FILE] [--vars FILE]
        The account acsdesk, made when missing; what was made on standard output. With --vars,
        "UID GID HOME" of the account (as far as they were found) is written to FILE.
    python3 -m bringup step [--as NAME] person USER
        The account acsdesk and the local person USER, made when missing, and USER taken as the
        person (refused when USER may not be one).
    python3 -m bringup step [--as NAME] state-prepare BUILD STATE ADMIN [--password-stdin]
        The state folder STATE prepared with BUILD's acsinit (the password from standard input).
    python3 -m bringup step [--as NAME] desk BUILD DESK-BUILD STATE DISPLAY XAUTHORITY [--wayland SOCKET]
        STATE prepared (its data folder must be there), then DESK-BUILD's acsdesk started through the
        launcher as the main command starts it and waited for; its status is this step's, and what
        the bring-up says of its end (a missing Qt plugin, a display it could not reach) is on
        standard error.

A refusal is one line "NAME: WHAT failed: HOW TO MEND IT" on standard error (NAME defaults to
start) and the status 1.
"""

import argparse
import sys

from . import accounts, state as state_mod
from .common import Failure, Signals, Stopped, say
from .programs import Desk


def main(argv):
    p = argparse.ArgumentParser(prog="bringup step")
    p.add_argument("--as", dest="me", default="start")
    sub = p.add_subparsers(dest="step", required=True)
    a = sub.add_parser("account-ensure")
    a.add_argument("--definition", default=accounts.DEFINITION)
    a.add_argument("--vars")
    q = sub.add_parser("person")
    q.add_argument("user")
    s = sub.add_parser("state-prepare")
    s.add_argument("build")
    s.add_argument("state")
    s.add_argument("admin")
    s.add_argument("--password-stdin", action="store_true")
    d = sub.add_parser("desk")
    for name in ("build", "desk_build", "state", "display", "xauthority"):
        d.add_argument(name)
    d.add_argument("--wayland", default="")
    o = p.parse_args(argv)

    account = None
    desk = None
    with Signals() as signals:
        try:
            try:
                if o.step == "account-ensure":
                    account = accounts.Account(definition=o.definition)
                    account.ensure()
                elif o.step == "person":
                    with open("/dev/null", "w") as quiet:
                        old, sys.stdout = sys.stdout, quiet
                        try:
                            accounts.Account().ensure()
                        finally:
                            sys.stdout = old
                    accounts.person_local(o.user)
                    accounts.Person(o.user)
                elif o.step == "state-prepare":
                    state_mod.prepare(o.build, o.state, o.admin, o.password_stdin, quiet=True)
                else:
                    st = state_mod.prepare(o.build, o.state, "", quiet=True)
                    desk = Desk(o.desk_build, st, o.display, o.xauthority, wayland=o.wayland)
                    desk.start()
                    status = desk.wait()
                    if desk.reason:
                        say(o.me, desk.reason)
                    return status
                return 0
            except Failure as e:
                signals.hold()
                say(o.me, str(e))
                return e.status
            except Stopped as e:
                signals.hold()
                return e.status
        finally:
            signals.hold()
            if desk is not None:
                desk.stop()
            if account is not None and o.vars:
                with open(o.vars, "w") as f:
                    f.write("%s %s %s\n" % tuple("" if v is None else v for v in (account.uid, account.gid, account.home)))
