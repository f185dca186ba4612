"""The link to a device through Debian's adb client, and the device shell's rules.

What an Android 4.4 adbd does to a command, and why this module never trusts it: `adb shell`
always exits 0, whatever the command did; its output comes back through a pseudo-terminal, so
"\\n" arrives as "\\r\\n" and standard error is merged into standard output; adb joins its
arguments with spaces and the device's shell parses the result again; a command much over 4,000
bytes is refused. So every value in a device command is quoted for the device's shell, the
command's length is checked here before adb sees it, a command's success is learned from a marker
that only its last step prints, and anything whose bytes matter travels as a file (adb push and
adb pull use adb's file protocol, with no terminal in between).
"""

import re
import secrets
import subprocess
from dataclasses import dataclass
from typing import List, Optional, Sequence

# adb refuses a shell command of 4,100 bytes ("shell command too long") and carries one of 4,000.
SHELL_COMMAND_LIMIT = 4000

# Seconds an adb call may take before the path counts as broken. A device run of the program takes
# about a second on the device; a push of the 200 KB program well under that over TCP.
ADB_TIMEOUT = 120


class PathFailure(Exception):
    """The path to the device failed: one line that says what happened and what to do next."""


def quote(value: str) -> str:
    """Quotes one value for the device's shell (mksh, or any POSIX shell): single quotes keep
    every byte literal, and a single quote inside is closed, escaped and reopened."""
    if value and re.fullmatch(r"[A-Za-z0-9_./:=@%+-]+", value):
        return value
    return "'" + value.replace("'", "'\\''") + "'"


def join(words: Sequence[str]) -> str:
    return " ".join(quote(w) for w in words)


def check_length(command: str) -> str:
    size = len(command.encode("utf-8"))
    if size > SHELL_COMMAND_LIMIT:
        raise PathFailure(f"device command of {size} bytes is over adb's limit of {SHELL_COMMAND_LIMIT}: "
                          "use shorter paths")
    return command


def terminal_text(raw: bytes) -> str:
    """The text a command printed, as the pseudo-terminal returned it: "\\r\\n" back to "\\n"."""
    return raw.decode("utf-8", "replace").replace("\r\n", "\n")


def single_value(raw: bytes) -> str:
    """The one line a command such as getprop or cat printed, without its line end. A lone "\\r"
    left inside is kept, so that a value the device really holds with one is refused by the form
    checks instead of being silently cleaned."""
    text = terminal_text(raw)
    if text.endswith("\n"):
        text = text[:-1]
    return text


def parse_uid(raw: bytes) -> Optional[int]:
    """The uid from `id`'s output ("uid=2000(shell) gid=..."), or None when there is none."""
    match = re.search(r"(?:^|\n)uid=(\d+)", terminal_text(raw))
    return int(match.group(1)) if match else None


def parse_ls_long(line: str):
    """(mode, owner, group) from one line of `ls -ld`, or (None, None, None). Android's toolbox prints
    "MODE OWNER GROUP DATE TIME NAME"; busybox, toybox and coreutils put a link count after the mode."""
    fields = line.split()
    if len(fields) < 4 or not re.fullmatch(r"[-dlcbps][-rwxsStT]{9}", fields[0]):
        return None, None, None
    if fields[1].isdigit() and len(fields) >= 5:
        return fields[0], fields[2], fields[3]
    return fields[0], fields[1], fields[2]


@dataclass
class DeviceEntry:
    serial: str
    state: str


def parse_devices(raw: bytes) -> List[DeviceEntry]:
    """`adb devices` output: a header line, then "SERIAL<TAB>STATE" lines."""
    entries = []
    for line in raw.decode("utf-8", "replace").splitlines():
        if "\t" not in line or line.startswith(("List of devices", "*")):
            continue
        serial, state = line.split("\t", 1)
        entries.append(DeviceEntry(serial.strip(), state.strip()))
    return entries


STATE_ADVICE = {
    "unauthorized": "accept this computer's key on the device (or give the device the host's adbkey.pub)",
    "offline": "reconnect it (adb reconnect) or restart adbd on the device",
    "no permissions": "check the USB permissions of this user",
    "authorizing": "wait a moment and try again",
}


class Adb:
    """Debian's adb client, run with argument lists; the server is whichever the environment
    names (ADB_SERVER_SOCKET, ANDROID_ADB_SERVER_PORT), as for adb itself."""

    def __init__(self, program: str = "adb"):
        self.program = program

    def _call(self, args: Sequence[str], timeout: float = ADB_TIMEOUT) -> subprocess.CompletedProcess:
        try:
            return subprocess.run([self.program, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=timeout, check=False)
        except FileNotFoundError:
            raise PathFailure(f"no adb client at '{self.program}': install Debian's adb package or give --adb PATH")
        except PermissionError:
            raise PathFailure(f"cannot run '{self.program}': give --adb PATH of an executable adb client")
        except subprocess.TimeoutExpired:
            raise PathFailure(f"adb {' '.join(args[:3])} did not finish in {timeout:.0f} s: "
                              "check the device's connection (adb devices)")

    def devices(self) -> List[DeviceEntry]:
        done = self._call(["devices"])
        if done.returncode != 0:
            raise PathFailure("adb devices failed: " + _first_line(done.stderr or done.stdout))
        return parse_devices(done.stdout)

    def device(self, serial: str) -> "Device":
        return Device(self, serial)


class Device:
    """One device, addressed by its serial for every call."""

    def __init__(self, adb: Adb, serial: str):
        self.adb = adb
        self.serial = serial

    def shell(self, command: str, timeout: float = ADB_TIMEOUT) -> bytes:
        """Runs a command in the device's shell and returns what the terminal showed. Its exit
        status is not known: adb's is 0 whatever the command did."""
        done = self.adb._call(["-s", self.serial, "shell", check_length(command)], timeout)
        if done.returncode != 0:
            raise PathFailure(f"adb shell on {self.serial} failed: " + _first_line(done.stderr or done.stdout))
        return done.stdout

    def push(self, local: str, remote: str) -> None:
        done = self.adb._call(["-s", self.serial, "push", local, remote])
        if done.returncode != 0:
            raise PathFailure(f"push of {local} to {self.serial}:{remote} failed: "
                              + _first_line(done.stderr or done.stdout))

    def pull(self, remote: str, local: str) -> None:
        done = self.adb._call(["-s", self.serial, "pull", remote, local])
        if done.returncode != 0:
            raise PathFailure(f"pull of {self.serial}:{remote} failed: " + _first_line(done.stderr or done.stdout))

    def checked(self, command: str, what: str, wrap=None, timeout: float = ADB_TIMEOUT) -> str:
        """Runs `command` (steps joined with &&), through `wrap` when given (the root wrapper), and
        proves it succeeded: a fresh marker is printed only after its last step, inside the wrapper,
        so a missing marker is a failure whatever adb's or su's own status says. Returns the text
        printed before the marker."""
        marker = "ota-preflight-adb-ok-" + secrets.token_hex(8)
        inner = f"{command} && echo {marker}"
        text = terminal_text(self.shell(wrap(inner) if wrap else inner, timeout))
        lines = text.rstrip("\n").split("\n")
        if lines[-1] != marker:
            raise PathFailure(f"{what} failed on {self.serial}: {_first_line(text.encode())}")
        return "\n".join(lines[:-1])


def _first_line(raw: bytes) -> str:
    for line in terminal_text(raw).splitlines():
        line = line.strip()
        if line:
            return line
    return "no message"
