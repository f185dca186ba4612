#!/usr/bin/python3
"""A stand-in for Debian's adb client and an Android 4.4 device behind it, for the command-flow tests
of tools/adb/ota-preflight-adb: it behaves as that adbd does where the tool must not be fooled.

  - `shell CMD...` joins its arguments with spaces, runs the result in a POSIX shell, merges standard
    error into standard output, turns "\\n" into "\\r\\n" (the pseudo-terminal) and exits 0 whatever
    the command did;
  - `push` widens the file's mode to 0777, as adbd does; `pull` copies bytes unchanged;
  - `devices` lists FAKE_ADB_HOME/devices (lines "SERIAL STATE").

Each device is a directory FAKE_ADB_HOME/SERIAL/: `root/` is its file system (a device path such as
/data/local/tmp/x is root/data/local/tmp/x: every absolute path under /data, /system, /proc and /sys
in a command is moved there), `props` its properties (NAME=VALUE), `uid` the uid of adbd's shell,
`su` present when `su -c CMD` gives root, `fail-push` present to make every push fail,
`corrupt-push` to make every pushed file arrive with one byte more, and `log` receives each command
the tool sent.
"""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

HOME = Path(os.environ["FAKE_ADB_HOME"])
TOOLS = Path(__file__).resolve().parent / "fake_device_bin"


def devices():
    listed = []
    path = HOME / "devices"
    if path.exists():
        for line in path.read_text().split("\n"):
            if line.strip():
                serial, state = line.split()
                listed.append((serial, state))
    return listed


def device_path(device: Path, path: str) -> str:
    return re.sub(r"(?<![\w./-])/(data|system|proc|sys)(?=/|\b)", lambda m: f"{device}/root/{m.group(1)}", path)


def fail(message):
    sys.stderr.write(message + "\n")
    sys.exit(1)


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
    command, rest = argv[0], argv[1:]
    if command == "shell":
        line = " ".join(rest)
        if len(line) > 4050:
            fail("error: shell command too long")
        env = {"PATH": f"{TOOLS}:/usr/bin:/bin", "FAKE_DEVICE": str(device),
               "FAKE_UID": (device / "uid").read_text().strip(), "FAKE_SU": "1" if (device / "su").exists() else ""}
        done = subprocess.run(["sh", "-c", device_path(device, line)], env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd="/")
        sys.stdout.buffer.write(done.stdout.replace(b"\n", b"\r\n"))
        return 0
    if command == "push":
        if (device / "fail-push").exists():
            fail(f"adb: error: failed to copy '{rest[0]}' to '{rest[1]}': remote No space left on device")
        target = device_path(device, rest[1])
        shutil.copyfile(rest[0], target)
        if (device / "corrupt-push").exists():
            with open(target, "ab") as f:
                f.write(b"\0")
        os.chmod(target, 0o777)
        sys.stdout.write(f"{rest[0]}: 1 file pushed, 0 skipped.\n")
        return 0
    if command == "pull":
        source = device_path(device, rest[0])
        if not os.path.isfile(source):
            fail(f"adb: error: failed to stat remote object '{rest[0]}': No such file or directory")
        shutil.copyfile(source, rest[1])
        sys.stdout.write(f"{rest[0]}: 1 file pulled, 0 skipped.\n")
        return 0
    fail(f"fake adb: unknown command {argv}")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
