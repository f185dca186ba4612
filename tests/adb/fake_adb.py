#!/usr/bin/python3
"""A stand-in for Debian's adb client and an Android 4.4 device behind it, for the command-flow tests
of tools/adb/ota-preflight-adb: it behaves as that adbd does where the tool must not be fooled.

  - `shell CMD...` joins its arguments with spaces, runs the result in a POSIX shell, merges standard
    error into standard output, turns "\\n" into "\\r\\n" (the pseudo-terminal) and exits 0 whatever
    the command did;
  - `push` widens the file's mode to 0777, as adbd does; `pull` copies bytes unchanged, one file or
    several into a directory;
  - `devices` lists FAKE_ADB_HOME/devices (lines "SERIAL STATE").

Each device is a directory FAKE_ADB_HOME/SERIAL/: `root/` is its file system (a device path such as
/data/local/tmp/x is root/data/local/tmp/x: every absolute path under /data, /system, /proc and /sys
in a command is moved there, and moved back in what the device prints). As on Android 4.4,
/data/local is root's (0751) and /data/local/tmp the shell user's (0771). The test host's files
stand for root's, except that everything in /data/local/tmp belongs to the shell user; a shell of
uid 2000 pushes only there and pulls only what that user may read (its own place, or files of
mode o+r reached through directories of mode o+x). Switches, each a file in the device's
directory:
  `uid`          the uid of adbd's shell;
  `su`           present when the device has `su -c CMD`; holding "keep-uid", an su that runs CMD
                 with its caller's uid (a broken setuid su);
  `noise`        a device that prints bionic's time-zone complaint and the loader's text-relocation
                 warning around every command, and whose id, getprop, ls and su print them too;
  `fail-push`    every push fails; `corrupt-push`: every pushed file arrives with one byte more;
  `vanish-at`    N: the device's Nth call (shell, push or pull) is cut: a shell command runs but
                 its output never arrives, a push or pull does nothing, and the device is gone
                 from then on (`gone` appears) until the test brings it back;
  `tamper`       a process of the shell user that, after every call, overwrites every file named
                 stdout, stderr or status below /data/local/tmp with this switch's content, an
                 empty standard error and status 0;
and `log` receives each command the tool sent.
"""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

HOME = Path(os.environ["FAKE_ADB_HOME"])
TOOLS = Path(__file__).resolve().parent / "fake_device_bin"
TZDATA = b"__bionic_open_tzdata: couldn't find any tzdata when looking for GMT!\r\n"
LOADER = (b"WARNING: linker: /system/xbin/su has text relocations. This is wasting memory and is a security risk. "
          b"Please fix.\r\n")


def devices():
    listed = []
    path = HOME / "devices"
    if path.exists():
        for line in path.read_text().split("\n"):
            if line.strip():
                serial, state = line.split()
                if not (HOME / serial / "gone").exists():
                    listed.append((serial, state))
    return listed


def device_path(device: Path, path: str) -> str:
    return re.sub(r"(?<![\w./-])/(data|system|proc|sys)(?=/|\b)", lambda m: f"{device}/root/{m.group(1)}", path)


def shell_owned(device: Path, host_path: str) -> bool:
    place = device / "root/data/local/tmp"
    return Path(host_path) == place or place in Path(host_path).parents


def readable_by_shell(device: Path, host_path: str) -> bool:
    """What uid 2000 may read: its own place, or o+r through directories of o+x from /data down."""
    if shell_owned(device, host_path):
        return True
    path = Path(host_path)
    for parent in path.parents:
        if parent == device / "root":
            break
        if not os.stat(parent).st_mode & 0o001 and not shell_owned(device, str(parent)):
            return False
    return bool(os.stat(path).st_mode & 0o004)


def fail(message):
    sys.stderr.write(message + "\n")
    sys.exit(1)


def tamper(device: Path) -> None:
    switch = device / "tamper"
    if not switch.exists():
        return
    payload = {"stdout": switch.read_bytes(), "stderr": b"", "status": b"0\n"}
    for path in (device / "root/data/local/tmp").rglob("*"):
        if path.name in payload and path.is_file():
            try:
                path.write_bytes(payload[path.name])
            except PermissionError:
                pass


def cut_now(device: Path) -> bool:
    """Counts the device's calls; True for the one the `vanish-at` switch names."""
    counter = device / "calls"
    calls = int(counter.read_text()) + 1 if counter.exists() else 1
    counter.write_text(str(calls))
    vanish = device / "vanish-at"
    if vanish.exists() and calls == int(vanish.read_text()):
        (device / "gone").touch()
        return True
    return False


def main(argv):
    while argv and argv[0] in ("-P", "-H"):
        argv = argv[2:]
    serial = None
    if argv[:1] == ["-s"]:
        serial, argv = argv[1], argv[2:]
    if argv == ["devices"]:
        sys.stdout.write("List of devices attached\n")
        for s, state in devices():
            sys.stdout.write(f"{s}\t{state}\n")
        sys.stdout.write("\n")
        return 0
    known = dict(devices())
    if serial is None:
        if len(known) != 1:
            fail("adb: more than one device/emulator" if known else "adb: no devices/emulators found")
        serial = next(iter(known))
    if serial not in known:
        fail(f"adb: device '{serial}' not found")
    device = HOME / serial
    with open(device / "log", "a") as log:
        log.write(repr(argv) + "\n")
    try:
        return call(device, argv[0], argv[1:], cut_now(device))
    finally:
        tamper(device)


def call(device: Path, command: str, rest, cut: bool) -> int:
    uid = (device / "uid").read_text().strip()
    if command == "shell":
        line = " ".join(rest)
        if len(line) > 4050:
            fail("error: shell command too long")
        su = device / "su"
        env = {"PATH": f"{TOOLS}:/usr/bin:/bin", "FAKE_DEVICE": str(device), "FAKE_UID": uid,
               "FAKE_SU": (su.read_text().strip() or "root") if su.exists() else "",
               "FAKE_NOISE": "1" if (device / "noise").exists() else ""}
        done = subprocess.run(["sh", "-c", device_path(device, line)], env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd="/")
        if cut:
            return 0
        output = done.stdout.replace(f"{device}/root".encode(), b"").replace(b"\n", b"\r\n")
        if (device / "noise").exists():
            output = TZDATA + output + LOADER
        sys.stdout.buffer.write(output)
        return 0
    if cut:
        fail("adb: error: device offline")
    if command == "push":
        if (device / "fail-push").exists():
            fail(f"adb: error: failed to copy '{rest[0]}' to '{rest[1]}': remote No space left on device")
        target = device_path(device, rest[1])
        if uid != "0" and not shell_owned(device, os.path.dirname(target)):
            fail(f"adb: error: failed to copy '{rest[0]}' to '{rest[1]}': remote Permission denied")
        shutil.copyfile(rest[0], target)
        if (device / "corrupt-push").exists():
            with open(target, "ab") as f:
                f.write(b"\0")
        os.chmod(target, 0o777)
        sys.stdout.write(f"{rest[0]}: 1 file pushed, 0 skipped.\n")
        return 0
    if command == "pull":
        *sources, local = rest
        for remote in sources:
            source = device_path(device, remote)
            if not os.path.isfile(source):
                fail(f"adb: error: failed to stat remote object '{remote}': No such file or directory")
            if uid != "0" and not readable_by_shell(device, source):
                fail(f"adb: error: failed to copy '{remote}' to '{local}': remote open failed: Permission denied")
            target = os.path.join(local, os.path.basename(remote)) if os.path.isdir(local) else local
            shutil.copyfile(source, target)
        sys.stdout.write(f"{len(sources)} files pulled, 0 skipped.\n")
        return 0
    fail(f"fake adb: unknown command {command}")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
