"""Whether a build folder may be used: its programs run as root and as acsdesk, so whoever could
replace them would act as both. The rule is the host's own (platform/posix/trusted_path), asked
through the build's acs-trusted tool."""

import os
import subprocess

from .common import ACCOUNT, Failure


def check_build_folder(build, account=ACCOUNT):
    tool = os.path.join(build, "tools", "acs-trusted", "acs-trusted")
    if not os.access(tool, os.X_OK):
        raise Failure("no acs-trusted in %s: build it (cmake --build %s --target acs-trusted)" % (build, build))
    r = subprocess.run([tool, build], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True)
    if r.returncode == 0:
        return
    lines = r.stdout.split("\n")
    failed = lines[0] if r.returncode == 1 and lines[0] else build
    if r.returncode == 1 and failed.startswith("/"):
        raise Failure("the folder %s may be changed by others than root, and %s in it holds programs that run as "
                      "root and as %s: put the project where only root may write (e.g. git clone into /opt/acs, "
                      "as root) and start it there" % (failed, build, account))
    raise Failure("cannot check the build folder %s (acs-trusted, status %d): %s"
                  % (build, r.returncode, " ".join(r.stdout.split())))
