"""python3 -m bringup COMMAND ...: start (the main command, its options parsed by scripts/start.sh),
day and hostile (the end-to-end day and the hostile road), demo (the demo's host and monitor), step
(one step of the bring-up at a time, for the start tests)."""

import sys


def main():
    commands = ("start", "day", "hostile", "demo", "step")
    if len(sys.argv) < 2 or sys.argv[1] not in commands:
        sys.stderr.write("usage: python3 -m bringup {%s} ...\n" % ",".join(commands))
        return 2
    command, rest = sys.argv[1], sys.argv[2:]
    if command == "start":
        from .start import main as run
    elif command in ("day", "hostile"):
        from .e2e import day_main, hostile_main
        run = day_main if command == "day" else hostile_main
    elif command == "demo":
        from .demo import main as run
    else:
        from .steps import main as run
    return run(rest)


if __name__ == "__main__":
    sys.exit(main())
