#!/usr/bin/env python3
"""Checks the layers of the source tree against the layout table of README.md.

Each row of the table names one or more folders (in backticks) and, in its last column, what code in
them may call. This script reads every #include of every source file and fails when a file includes
something its folder may not call:

  `folder`          a header of that folder of the tree (a folder's own headers are always allowed)
  any folder        a header of any folder of the tree
  nothing           no header of another folder and no system interface
  Linux             the system's own interfaces: POSIX, Linux and the libraries of the system
                    (libfuse, iconv, dl, pthread), by the headers listed below
  Qt, libsodium, GoogleTest, Google Benchmark
                    the headers of those libraries
  -                 the folder holds no C or C++ sources at all

The C and C++ standard library is open to every folder. A source file outside every folder of the
table, a quoted include that names no file of the tree, a system header this script does not know and
a word of the table it does not know are errors too, so the table and the tree stay in step.

Among the window units of the desktop program (acsdesk/windows: a unit is a header and its source of
one name) no two include each other: a window reaches one that opens it only through what the
program hands it at its creation.

Usage: check-layers.py [ROOT]   (ROOT defaults to the folder above this script). Exit status 0 when
every include is allowed, 1 otherwise, with one line per fault.
"""

import os
import re
import sys

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp")

STANDARD = set("""
algorithm any array atomic barrier bit bitset cassert ccomplex cctype cerrno cfenv cfloat charconv
chrono cinttypes climits clocale cmath codecvt compare complex concepts condition_variable coroutine
csetjmp csignal cstdarg cstddef cstdint cstdio cstdlib cstring ctime cuchar cwchar cwctype deque
exception execution expected filesystem format forward_list fstream functional future
initializer_list iomanip ios iosfwd iostream istream iterator latch limits list locale map memory
memory_resource mutex new numbers numeric optional ostream queue random ranges ratio regex
scoped_allocator semaphore set shared_mutex source_location span sstream stack stdexcept stop_token
streambuf string string_view syncstream system_error thread tuple type_traits typeindex typeinfo
unordered_map unordered_set utility valarray variant vector version
assert.h complex.h ctype.h errno.h fenv.h float.h inttypes.h iso646.h limits.h locale.h math.h
setjmp.h signal.h stdalign.h stdarg.h stdatomic.h stdbool.h stddef.h stdint.h stdio.h stdlib.h
stdnoreturn.h string.h tgmath.h threads.h time.h uchar.h wchar.h wctype.h
""".split())

# The system's interfaces, by header or by folder of headers.
LINUX_HEADERS = set("""
unistd.h fcntl.h dirent.h dlfcn.h iconv.h pthread.h poll.h grp.h pwd.h getopt.h spawn.h sched.h
semaphore.h termios.h syslog.h libgen.h fnmatch.h glob.h ftw.h mntent.h utime.h err.h endian.h
byteswap.h malloc.h execinfo.h langinfo.h nl_types.h strings.h sysexits.h ifaddrs.h netdb.h pty.h
utmp.h
""".split())
LINUX_FOLDERS = ("sys/", "linux/", "asm/", "asm-generic/", "netinet/", "arpa/", "net/", "fuse3/",
                 "bits/")

# The folders whose units may not include each other both ways.
WINDOW_FOLDERS = ("acsdesk/windows",)

WORDS = {"Linux", "Qt", "libsodium", "GoogleTest", "Google Benchmark", "nothing", "any folder", "-"}


class TableError(Exception):
    pass


def read_table(root):
    """The layout table: a list of (folders, allowed) with allowed a set of folders and words."""
    path = os.path.join(root, "README.md")
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    try:
        start = next(i for i, l in enumerate(lines) if l.strip() == "## Layout")
    except StopIteration:
        raise TableError("README.md: no \"## Layout\" section")
    rows = []
    for number, line in enumerate(lines[start + 1:], start + 2):
        if line.startswith("## "):
            break
        if not line.startswith("|"):
            if rows:
                break
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 3:
            raise TableError(f"README.md:{number}: a row of the layout table needs three columns")
        if set(cells[0]) <= set("-: ") or cells[0] == "folder":
            continue  # the header and its rule
        folders = [f.strip("/") for f in re.findall(r"`([^`]+)`", cells[0])]
        if not folders:
            raise TableError(f"README.md:{number}: no folder in backticks in the first column")
        allowed = set()
        last = cells[-1]
        if last in ("", "-"):
            allowed.add("-")
        else:
            for item in (i.strip() for i in last.split(",")):
                m = re.fullmatch(r"`([^`]+)`", item)
                if m:
                    allowed.add(m.group(1).strip("/"))
                elif item in WORDS:
                    allowed.add(item)
                else:
                    raise TableError(f"README.md:{number}: \"{item}\" is neither a folder in backticks "
                                     f"nor one of: {', '.join(sorted(WORDS))}")
        rows.append((folders, allowed))
    if not rows:
        raise TableError("README.md: the Layout section holds no table")
    return rows


def tree_files(root):
    """Every file of the tree, as paths relative to root with "/" separators; build trees and hidden
    folders are left out."""
    out = []
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        dirs[:] = sorted(d for d in dirs
                         if not d.startswith(".") and not (rel == "." and d.startswith("build")))
        for name in files:
            out.append(name if rel == "." else f"{rel}/{name}".replace(os.sep, "/"))
    return out


def folder_of(path, folders):
    """The table folder a file lies in (the longest that holds it), or None."""
    best = None
    for f in folders:
        if path.startswith(f + "/") and (best is None or len(f) > len(best)):
            best = f
    return best


def system_group(header):
    if header in STANDARD:
        return "standard"
    if header.startswith("Q") or header.startswith("qt") or header.startswith("private/q"):
        return "Qt"
    if header == "sodium.h" or header.startswith("sodium/"):
        return "libsodium"
    if header.startswith("gtest/") or header.startswith("gmock/"):
        return "GoogleTest"
    if header.startswith("benchmark/"):
        return "Google Benchmark"
    if header in LINUX_HEADERS or header.startswith(LINUX_FOLDERS):
        return "Linux"
    return None


INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def check(root, window_folders=WINDOW_FOLDERS):
    """The faults of the tree, one text each."""
    rows = read_table(root)
    allowed_of = {}
    for folders, allowed in rows:
        for f in folders:
            allowed_of[f] = allowed
    files = tree_files(root)
    file_set = set(files)
    faults = []
    # Includes between the units of a window folder: (folder, unit, unit) -> where the first one is.
    unit_includes = {}
    for path in files:
        if not path.endswith(SOURCE_SUFFIXES):
            continue
        own = folder_of(path, allowed_of)
        if own is None:
            faults.append(f"{path}: lies in no folder of the layout table")
            continue
        allowed = allowed_of[own]
        if "-" in allowed:
            faults.append(f"{path}: `{own}` holds no sources by the layout table")
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read().split("\n")
        for number, line in enumerate(text, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            quoted = m.group(1) == '"'
            name = m.group(2).strip()
            where = f"{path}:{number}"
            target = resolve(path, name, file_set) if quoted or name in file_set else None
            if target is None and quoted:
                target = generated_from(path, name, file_set)
                if target is None:
                    faults.append(f"{where}: \"{name}\" names no file of the tree (or more than one)")
                    continue
            if target is not None:
                note_unit_include(path, target, where, window_folders, unit_includes)
                other = folder_of(target, allowed_of)
                if other is None:
                    faults.append(f"{where}: {target} lies in no folder of the layout table")
                elif other != own and other not in allowed and "any folder" not in allowed:
                    faults.append(f"{where}: includes {target}, but `{own}` may not call `{other}`")
                continue
            group = system_group(name)
            if group is None:
                faults.append(f"{where}: <{name}> is a header this check does not know; name its "
                              f"group in scripts/check-layers.py")
            elif group != "standard" and group not in allowed:
                faults.append(f"{where}: includes <{name}>, but `{own}` may not call {group}")
    for (folder, unit, other), where in sorted(unit_includes.items()):
        back = unit_includes.get((folder, other, unit))
        if back is not None and unit < other:
            faults.append(f"{where}: the window units `{unit}` and `{other}` of `{folder}` include each other "
                          f"(also at {back})")
    return faults


def unit_of(path):
    """A source file's unit: its folder and its name without the suffix."""
    folder, name = os.path.split(path)
    return folder, os.path.splitext(name)[0]


def note_unit_include(path, target, where, window_folders, unit_includes):
    """Notes an include of one unit of a window folder by another unit of the same folder."""
    folder, unit = unit_of(path)
    target_folder, other = unit_of(target)
    if folder in window_folders and target_folder == folder and other != unit and target.endswith(SOURCE_SUFFIXES):
        unit_includes.setdefault((folder, unit, other), where)


def resolve(path, name, file_set):
    """The tree file a quoted include names: beside the including file, from the root, or else the one
    file whose path ends with the name; None when there is none or more than one."""
    here = os.path.dirname(path)
    beside = os.path.normpath(os.path.join(here, name)).replace(os.sep, "/")
    if beside in file_set:
        return beside
    if name in file_set:
        return name
    matches = [f for f in file_set if f.endswith("/" + name)]
    return matches[0] if len(matches) == 1 else None


def generated_from(path, name, file_set):
    """The tree file a header the build makes comes from: ui_NAME.h from the form NAME.ui, Qt's moc
    output from the including file itself; None for any other name."""
    here = os.path.dirname(path)
    base = os.path.basename(name)
    if base.startswith("ui_") and base.endswith(".h"):
        return resolve(path, base[3:-2] + ".ui", file_set)
    if base.endswith(".moc") or (base.startswith("moc_") and base.endswith(".cpp")):
        return path
    return None


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    try:
        faults = check(root)
    except TableError as e:
        print(f"check-layers: {e}", file=sys.stderr)
        return 1
    for fault in faults:
        print(fault)
    if faults:
        print(f"check-layers: {len(faults)} include(s) break the layout table of README.md",
              file=sys.stderr)
        return 1
    print("check-layers: every include keeps to the layout table of README.md")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
