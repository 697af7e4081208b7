#!/usr/bin/env python3
"""The udev rule of the removable drive, evaluated against recorded device properties.

The rule is read as udev reads it (one rule a line: match keys with == and !=, assignments with =
and +=, GOTO and LABEL, IMPORT{program}, which really runs the helper's match command with the
device's properties in its environment) for devices whose properties were recorded from real
machines with `udevadm info --attribute-walk` and `udevadm info --query=property`: the rule must
claim a removable USB stick with FAT, exFAT or NTFS and leave fixed disks and the rest alone, and
the settings file must pick the sticks as it says.

    rule_check.py RULE_FILE HELPER INSTALLED_HELPER
"""
import fnmatch
import os
import re
import shlex
import subprocess
import sys
import tempfile

RULE, HELPER, INSTALLED_HELPER = sys.argv[1:4]

TOKEN = re.compile(r'\s*([A-Z_]+)(?:\{([^}]*)\})?\s*(==|!=|\+=|=)\s*"((?:[^"\\]|\\.)*)"\s*(?:,|$)')


def parse(path):
    rules = []
    for number, line in enumerate(open(path, encoding="utf-8"), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        tokens, pos = [], 0
        while pos < len(line):
            m = TOKEN.match(line, pos)
            if not m:
                raise SystemExit(f"{path}:{number}: cannot read the rule at: {line[pos:]}")
            tokens.append(m.groups())
            pos = m.end()
        rules.append((number, tokens))
    return rules


def matches(pattern, value):
    return any(fnmatch.fnmatchcase(value, p) for p in pattern.split("|"))


def evaluate(rules, device, config):
    env = dict(device["env"])
    tags = []
    labels = {}
    for i, (_, tokens) in enumerate(rules):
        for key, _, _, value in tokens:
            if key == "LABEL":
                labels[value] = i
    i = 0
    while i < len(rules):
        number, tokens = rules[i]
        i += 1
        ok = True
        for key, attr, op, value in tokens:
            if op not in ("==", "!="):
                continue
            if key == "ACTION":
                got = [device["action"]]
            elif key == "SUBSYSTEM":
                got = [device["subsystem"]]
            elif key == "KERNEL":
                got = [device["kernel"]]
            elif key == "ENV":
                got = [env.get(attr, "")]
            elif key == "ATTRS":
                got = [a[attr] for a in device["attrs"] if attr in a]
            else:
                raise SystemExit(f"line {number}: the check does not know the match key {key}")
            hit = any(matches(value, g) for g in got)
            if key != "ATTRS" and not got:
                hit = matches(value, "")
            if (op == "==") != hit:
                ok = False
                break
        if not ok:
            continue
        for key, attr, op, value in tokens:
            if op in ("==", "!="):
                continue
            value = value.replace("%k", device["kernel"])
            if key == "LABEL":
                continue
            if key == "GOTO":
                if value not in labels:
                    raise SystemExit(f"line {number}: GOTO to a missing LABEL {value}")
                i = labels[value]
                break
            if key == "ENV":
                env[attr] = (env[attr] + " " + value) if op == "+=" and env.get(attr) else value
            elif key == "TAG":
                tags.append(value)
            elif key == "IMPORT" and attr == "program":
                args = shlex.split(value)
                if args[0] != INSTALLED_HELPER:
                    raise SystemExit(f"line {number}: IMPORT runs {args[0]}, not the helper")
                out = subprocess.run([HELPER, "--config", config] + args[1:], env=dict(device["env"]),
                                     capture_output=True, text=True, timeout=30, check=True).stdout
                for line in out.splitlines():
                    k, _, v = line.partition("=")
                    env[k] = v
            else:
                raise SystemExit(f"line {number}: the check does not know the assignment {key}")
    return env, tags


def claimed(env, tags, kernel):
    unit = f"acsifs-removable@{kernel}.service"
    wants = unit in env.get("SYSTEMD_WANTS", "").split()
    ignore = env.get("UDISKS_IGNORE") == "1"
    if wants != ignore or wants != ("systemd" in tags):
        raise SystemExit(f"{kernel}: the claim is half made: wants={wants} udisks_ignore={ignore} tags={tags}")
    return wants


USB_PARENTS = lambda vendor, product, serial, product_name, removable="1": [
    {"partition": "1", "ro": "0"},
    {"removable": removable, "ro": "0", "size": "60088320"},
    {"vendor": "SanDisk ", "model": "Cruzer Blade    "},
    {},
    {"idVendor": vendor, "idProduct": product, "serial": serial, "product": product_name,
     "removable": "removable"},
]


def stick(kernel, fs, vendor="0781", product="5567", serial="4C530001230212105244", name="Cruzer Blade",
          driver="usb-storage", removable="1", action="add"):
    return {
        "kernel": kernel, "subsystem": "block", "action": action,
        "env": {"DEVPATH": f"/devices/acs-recorded/usb1/1-2/1-2:1.0/host6/block/sdb/{kernel}",
                "DEVNAME": f"/dev/{kernel}", "DEVTYPE": "partition", "SUBSYSTEM": "block",
                "ID_BUS": "usb", "ID_USB_DRIVER": driver, "ID_VENDOR_ID": vendor, "ID_MODEL_ID": product,
                "ID_SERIAL_SHORT": serial, "ID_MODEL": name.replace(" ", "_"),
                "ID_MODEL_ENC": name.replace(" ", "\\x20") + "\\x20\\x20\\x20\\x20",
                "ID_FS_USAGE": "filesystem", "ID_FS_TYPE": fs, "ID_FS_LABEL": "STICK"},
        "attrs": USB_PARENTS(vendor, product, serial, name, removable),
    }


DEVICES = {
    "a FAT stick": (stick("sdb1", "vfat"), True),
    "an exFAT stick on uas": (stick("sdc1", "exfat", "0951", "1666", "E0D55EA574", "DataTraveler 3.0", "uas"), True),
    "an NTFS stick": (stick("sdd1", "ntfs", "090c", "1000", "AA00000000000489", "Flash Disk"), True),
    "a FAT stick, removed": (stick("sdb1", "vfat", action="remove"), False),
    "an ext4 stick": (stick("sdb1", "ext4"), False),
    "a USB hard disk the kernel calls fixed": (stick("sde1", "exfat", "1058", "25a2", "575834", "Elements", "uas", "0"), False),
    "a SATA disk's ext4 partition": ({
        "kernel": "sda2", "subsystem": "block", "action": "add",
        "env": {"DEVTYPE": "partition", "ID_BUS": "ata", "ID_FS_USAGE": "filesystem", "ID_FS_TYPE": "ext4",
                "ID_MODEL": "Samsung_SSD_860"},
        "attrs": [{"partition": "2"}, {"removable": "0"}, {"vendor": "ATA     "}]}, False),
    "a SATA disk's EFI system partition (FAT)": ({
        "kernel": "sda1", "subsystem": "block", "action": "add",
        "env": {"DEVTYPE": "partition", "ID_BUS": "ata", "ID_FS_USAGE": "filesystem", "ID_FS_TYPE": "vfat"},
        "attrs": [{"partition": "1"}, {"removable": "0"}]}, False),
    "an NVMe disk's FAT partition": ({
        "kernel": "nvme0n1p1", "subsystem": "block", "action": "add",
        "env": {"DEVTYPE": "partition", "ID_FS_USAGE": "filesystem", "ID_FS_TYPE": "vfat"},
        "attrs": [{"partition": "1"}, {"removable": "0"}]}, False),
    "a stick's whole disk with its partition table": ({
        "kernel": "sdb", "subsystem": "block", "action": "add",
        "env": {"DEVTYPE": "disk", "ID_BUS": "usb", "ID_USB_DRIVER": "usb-storage", "ID_PART_TABLE_TYPE": "dos"},
        "attrs": [{"removable": "1"}]}, False),
    "a loop device with FAT": ({
        "kernel": "loop3", "subsystem": "block", "action": "add",
        "env": {"DEVTYPE": "disk", "ID_FS_USAGE": "filesystem", "ID_FS_TYPE": "vfat"},
        "attrs": [{"removable": "0"}]}, False),
}

# The settings, and which of the three sticks (FAT 0781:5567, exFAT 0951:1666, NTFS 090c:1000)
# each has guarded.
SETTINGS = [
    ("", {"a FAT stick", "an exFAT stick on uas", "an NTFS stick"}),
    ("guard all\n", {"a FAT stick", "an exFAT stick on uas", "an NTFS stick"}),
    ("guard none\n", set()),
    ("guard id 0951:*\n", {"an exFAT stick on uas"}),
    ('guard id 0781:5567 serial "4C530001230212105244"\n', {"a FAT stick"}),
    ('guard id 0781:5567 serial "OTHER"\n', set()),
    ('guard name "Flash Disk"\nguard id 0951:1666\n', {"an exFAT stick on uas", "an NTFS stick"}),
    ("filesystems exfat\n", {"an exFAT stick on uas"}),
]


def main():
    rules = parse(RULE)
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        config = os.path.join(tmp, "acsifs.conf")
        for text, expected in SETTINGS:
            with open(config, "w") as f:
                f.write(text)
            os.chmod(config, 0o644)
            for what, (device, candidate) in DEVICES.items():
                env, tags = evaluate(rules, device, config)
                want = candidate and what in expected
                if claimed(env, tags, device["kernel"]) != want:
                    failures.append(f"settings {text!r}: {what}: {'not ' if want else ''}claimed, should be "
                                    f"{'' if want else 'not '}claimed")
        # Settings that cannot be trusted claim every candidate all the same (the service then
        # refuses it with the reason): the desktop never mounts a stick because of a broken file.
        with open(config, "w") as f:
            f.write("guard none\n")
        os.chmod(config, 0o666)
        for what, (device, candidate) in DEVICES.items():
            env, tags = evaluate(rules, device, config)
            if claimed(env, tags, device["kernel"]) != candidate:
                failures.append(f"settings writable by others: {what}")
    for f in failures:
        print("FAIL:", f)
    if failures:
        return 1
    print(f"PASS: {len(DEVICES)} devices under {len(SETTINGS) + 1} settings")
    return 0


sys.exit(main())
