"""The link to a device through Debian's adb client, and the device shell's rules.

What an Android 4.4 adbd does to a command, and why this module never trusts it: `adb shell`
always exits 0, whatever the command did; its output comes back through a pseudo-terminal, so
"\\n" arrives as "\\r\\n" and standard error is merged into standard output; adb joins its
arguments with spaces and the device's shell parses the result again; a command much over 4,000
bytes is refused. A real device also prints what nobody asked for: bionic complains on standard
error about missing time-zone data, and its loader warns about a program's text relocations. So
every value in a device command is quoted for the device's shell, the command's length is checked
here before adb sees it, every value read back is found between markers of its own (a fresh token
per command, which nothing on the device can know in advance), a step's success is a marker that
only its success prints, and anything whose bytes matter travels as a file (adb push and adb pull
use adb's file protocol, with no terminal in between).
"""

import re
import secrets
import subprocess
import unicodedata
from dataclasses import dataclass
from typing import Dict, List, Optional, Sequence, Set

# adb refuses a shell command of 4,100 bytes ("shell command too long") and carries one of 4,000.
SHELL_COMMAND_LIMIT = 4000

# Seconds an adb call other than the program's run may take before the path counts as broken. Each
# is a shell of a few processes or a transfer of at most the 300 KB program: well under a second on a
# device, a few seconds on an emulated one on a loaded host. A link that stalls (an adbd that stopped
# answering) is found out in a minute.
ADB_TIMEOUT = 60


class PathFailure(Exception):
    """The path to the device failed: one line that says what happened and what to do next."""


class AdbTimeout(PathFailure):
    """An adb call that did not finish: the device, or the link to it, stopped answering."""


def printable(text: str) -> str:
    """Text for a terminal: every control or format character (escape sequences, carriage returns,
    bidirectional overrides) and every byte that was not UTF-8 shown as an escape, so that a value
    from a device can neither move the cursor nor pass for something else."""
    out = []
    for c in text:
        if unicodedata.category(c)[0] == "C":
            code = ord(c)
            if 0xDC80 <= code <= 0xDCFF:  # a byte that was not UTF-8, kept by surrogateescape
                out.append(f"\\x{code - 0xDC00:02x}")
            elif code <= 0xFF:
                out.append(f"\\x{code:02x}")
            else:
                out.append(f"\\u{code:04x}" if code <= 0xFFFF else f"\\U{code:08x}")
        else:
            out.append(c)
    return "".join(out)


def device_text(raw: bytes) -> str:
    """Bytes a device printed, as text whose bytes that are not UTF-8 survive for printable()."""
    return raw.decode("utf-8", "surrogateescape")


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
    return device_text(raw).replace("\r\n", "\n")


def serial_dir_name(serial: str) -> str:
    """The one directory name a serial maps to: letters, digits and '-' stay, every other byte
    (including '_' and '.') becomes _XX. No two serials share a name, and none is '.' or '..'."""
    return "".join(chr(b) if re.fullmatch(rb"[A-Za-z0-9-]", bytes([b])) else f"_{b:02x}"
                   for b in serial.encode("utf-8", "surrogateescape"))


def parse_uid(text: Optional[str]) -> Optional[int]:
    """The real uid from `id`'s output ("uid=2000(shell) gid=..."), or None when there is none."""
    match = re.search(r"(?:^|\n)uid=(\d+)\(", text or "")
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


class Script:
    """One device command built of parts whose output is found by markers, never by position.

    `value(name, command)` prints what `command` writes on standard output (its standard error,
    where a device's warnings go, is dropped) between the lines TOKEN-name-b and TOKEN-name-e;
    `step(name, command)` prints the command's output and errors the same way, and the line
    TOKEN-name-ok only when the command succeeded. The token is fresh for each script."""

    def __init__(self):
        self.token = "opa" + secrets.token_hex(8)

    def _mark(self, name: str, kind: str) -> str:
        return f"echo {self.token}-{name}-{kind}"

    def value(self, name: str, command: str) -> str:
        return f"{self._mark(name, 'b')}; {command} 2>/dev/null; {self._mark(name, 'e')}"

    def step(self, name: str, command: str) -> str:
        return f"{self._mark(name, 'b')}; {{ {command}; }} 2>&1 && {self._mark(name, 'ok')}; {self._mark(name, 'e')}"

    def parse(self, raw: bytes) -> "Found":
        """Every part the output holds: a part that did not run is absent. A marker is a whole line,
        but a warning printed without its line end may stand before a begin marker."""
        marker = re.compile(re.escape(self.token) + r"-([a-z0-9-]+)-(b|e|ok)$")
        values: Dict[str, str] = {}
        ok: Set[str] = set()
        outside: List[str] = []
        current, lines = None, []
        for line in terminal_text(raw).split("\n"):
            found = marker.search(line)
            if found and (found.start() == 0 or found.group(2) == "b"):
                name, kind = found.groups()
                if found.start() > 0:
                    outside.append(line[:found.start()])
                if kind == "b" and current is None and name not in values:
                    current, lines = name, []
                elif kind == "ok" and name == current:
                    ok.add(name)
                elif kind == "e" and name == current:
                    values[name] = "\n".join(lines)
                    current = None
                continue
            (lines if current is not None else outside).append(line)
        return Found(values, ok, "\n".join(part for part in outside if part.strip()))


@dataclass
class Found:
    values: Dict[str, str]  # each part's text, without its markers
    ok: Set[str]  # the steps that succeeded
    outside: str  # what was printed outside every part (su's complaint, a shell error)

    def has(self, name: str) -> bool:
        return name in self.values

    def get(self, name: str) -> Optional[str]:
        return self.values.get(name)

    def why(self, name: str) -> str:
        """What a step that did not succeed printed, for its reason."""
        return first_line(self.values.get(name) or self.outside)


@dataclass
class DeviceEntry:
    serial: str
    state: str


def parse_devices(raw: bytes) -> List[DeviceEntry]:
    """`adb devices` output: a header line, then "SERIAL<TAB>STATE" lines."""
    entries = []
    for line in device_text(raw).splitlines():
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

    def call(self, args: Sequence[str], timeout: float = ADB_TIMEOUT) -> subprocess.CompletedProcess:
        try:
            return subprocess.run([self.program, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=timeout, check=False)
        except FileNotFoundError:
            raise PathFailure(f"no adb client at '{self.program}': install Debian's adb package or give --adb PATH")
        except PermissionError:
            raise PathFailure(f"cannot run '{self.program}': give --adb PATH of an executable adb client")
        except subprocess.TimeoutExpired:
            raise AdbTimeout(f"adb {' '.join(args[2:3] or args[:1])} did not finish in {timeout:.0f} s: "
                             "check the device's connection (adb devices)")

    def devices(self) -> List[DeviceEntry]:
        done = self.call(["devices"])
        if done.returncode != 0:
            raise PathFailure("adb devices failed: " + first_line(terminal_text(done.stderr or done.stdout)))
        return parse_devices(done.stdout)

    def device(self, serial: str) -> "Device":
        return Device(self, serial)


class Device:
    """One device, addressed by its serial for every call."""

    def __init__(self, adb: Adb, serial: str):
        self.adb = adb
        self.serial = serial
        # Set once a call did not finish: every later call would wait as long again for nothing.
        self.unanswered: Optional[str] = None

    def _call(self, args: Sequence[str], timeout: float = ADB_TIMEOUT) -> subprocess.CompletedProcess:
        if self.unanswered:
            raise PathFailure(f"not tried: {self.unanswered}")
        try:
            return self.adb.call(["-s", self.serial, *args], timeout)
        except AdbTimeout as e:
            self.unanswered = f"{self.serial} stopped answering ({e})"
            raise

    def _failed(self, what: str, done: subprocess.CompletedProcess) -> PathFailure:
        return PathFailure(f"{what} failed: " + first_line(terminal_text(done.stderr or done.stdout)))

    def shell(self, command: str, timeout: float = ADB_TIMEOUT) -> bytes:
        """Runs a command in the device's shell and returns what the terminal showed. Its exit
        status is not known: adb's is 0 whatever the command did."""
        done = self._call(["shell", check_length(command)], timeout)
        if done.returncode != 0:
            raise self._failed(f"adb shell on {self.serial}", done)
        return done.stdout

    def run(self, script: Script, command: str, timeout: float = ADB_TIMEOUT) -> Found:
        return script.parse(self.shell(command, timeout))

    def push(self, local: str, remote: str) -> None:
        done = self._call(["push", local, remote])
        if done.returncode != 0:
            raise self._failed(f"push of {local} to {self.serial}:{remote}", done)

    def pull(self, remotes: Sequence[str], local_dir: str) -> None:
        """Pulls each file into local_dir under its own name, all in one adb call."""
        done = self._call(["pull", *remotes, local_dir])
        if done.returncode != 0:
            raise self._failed(f"pull of {self.serial}:{' '.join(remotes)}", done)


def first_line(text: str) -> str:
    for line in text.split("\n"):
        line = line.strip()
        if line:
            return line
    return "no output at all: is the device still connected? (adb devices)"
