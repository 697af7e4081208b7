"""Whether a build folder or a state folder may be used: the build's programs run as root and as
acsdesk, so whoever could replace them would act as both; the state folder holds the accounts, the
keys and the drive's files. The rule is the host's own (platform/posix/trusted_path), asked
through the build's acs-trusted tool."""

import os
import subprocess

from .common import ACCOUNT, Failure


def _ask(build, path):
    """None when PATH passes the rule; else (status, the entry that failed, acs-trusted's output)."""
    tool = os.path.join(build, "tools", "acs-trusted", "acs-trusted")
    if not os.access(tool, os.X_OK):
        raise Failure("no acs-trusted in %s: build it (cmake --build %s --target acs-trusted)" % (build, build))
    r = subprocess.run([tool, path], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True)
    if r.returncode == 0:
        return None
    lines = r.stdout.split("\n")
    failed = lines[0] if r.returncode == 1 and lines[0] else path
    return r.returncode, failed, r.stdout


def _require(build, path, what, refusal):
    """Fails unless PATH passes the rule: with refusal(the entry that failed) when a folder on the
    way may be changed by others than root, else saying that `what` could not be checked."""
    refused = _ask(build, path)
    if refused is None:
        return
    status, failed, out = refused
    if status == 1 and failed.startswith("/"):
        raise Failure(refusal(failed))
    raise Failure("cannot check %s %s (acs-trusted, status %d): %s" % (what, path, status, " ".join(out.split())))


def check_build_folder(build, account=ACCOUNT):
    _require(build, build, "the build folder", lambda failed:
             "the folder %s may be changed by others than root, and %s in it holds programs that run as "
             "root and as %s: put the project where only root may write (e.g. git clone into /opt/acs, "
             "as root) and start it there" % (failed, build, account))


def check_state_folder(build, state):
    """The state folder by the same rule: whoever could change a folder above it could put a backing
    folder, a data folder or a lock of their own in its place, and the drive would be served from
    their files or root would write where they point."""
    _require(build, state, "the state folder", lambda failed:
             "the folder %s may be changed by others than root, and the state folder %s in it holds "
             "acsdesk's accounts and keys and the files of drive A:: give a state folder where only root "
             "may write (the default /var/lib/acs-start, or --state DIR)" % (failed, state))


def check_shots_folder(build, folder):
    """The tour's screenshots are written by root: into a folder that others could change, a link
    put there in their place would have root write over the file it names."""
    _require(build, folder, "the folder", lambda failed:
             "the folder %s may be changed by others than root, and the tour writes its screenshots into "
             "%s as root: give --tour a folder only root may write (e.g. /root/acs-tour)" % (failed, folder))
