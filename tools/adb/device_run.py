"""The device side of a command: root over adb, and the places on the device where the program is
installed, run and read back, out of the shell user's reach.

On Android 4.4 `/data/local` is root:root 0751 and `/data/local/tmp` is shell:shell 0771. A secure
adbd runs as the shell user (uid 2000), and so does anything else started from `adb shell`: any
such process can rewrite, rename or replace whatever lies in `/data/local/tmp`. Root works in a fresh
directory of its own, `/data/local/ota-preflight-adb.TOKEN`, made with mkdir (which fails on an
existing name) as 0700. A root adbd pushes the binary straight into it. A secure adbd can push only
into `/data/local/tmp`, under a fresh name: root copies that file in, the directory becomes 0711 so
that adbd's user can read a file it names (and list nothing), and the host reads the copy back
(0644) to compare its digest; the pushed file is removed as soon as root has its copy. Root runs its
copy there (0700) and writes the program's output, errors and status there (0644, root's), which adb
pulls directly. The directory's name shares nothing with the pushed file's, so the shell user, which
can watch its own directory, cannot learn where root works.

Each command starts with one shell call that reads the device's values, proves root, removes what
earlier runs left (by name, type and owner) and makes the directory; every later step is one call.
"""

import hashlib
import secrets
import shlex
import tempfile
import time
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple

from build_manifest import sha256_file
from device_link import ADB_TIMEOUT, Device, Found, PathFailure, Script, join, parse_uid, quote

NAME = "ota-preflight-adb"
SHELL_PLACE = "/data/local/tmp"
ROOT_PARENT = "/data/local"
PROGRAM = "ota-preflight"
OUTPUTS = ("stdout", "stderr", "status")
RUN_TIMEOUT = 600

MODEL = "getprop ro.product.model"
SDK = "getprop ro.build.version.sdk"
BOOT_ID = "cat /proc/sys/kernel/random/boot_id"
ETH0_MAC = "cat /sys/class/net/eth0/address"


def _token() -> str:
    return f"{int(time.time())}-{secrets.token_hex(8)}"


class Workspace:
    """One command's places on the device and what is known of them, so that a failure can say
    what it left where."""

    def __init__(self, device: Device, su: str):
        self.device = device
        self.serial = device.serial
        try:
            self.su_words = shlex.split(su)
        except ValueError:
            raise PathFailure(f"--su '{su}' is not a command prefix")
        if not self.su_words:
            raise PathFailure("--su is empty: give the command that runs 'PREFIX CMD' as root, such as 'su -c'")
        self.su = su
        self.dir = f"{ROOT_PARENT}/{NAME}.{_token()}"
        self.pushed = f"{SHELL_PLACE}/{NAME}.{_token()}"
        # None: nothing there; "maybe": asked for but not confirmed; "made": there.
        self.dir_state: Optional[str] = None
        self.push_state: Optional[str] = None
        self.through_su = False
        self.pushed_md5: Optional[str] = None  # a push straight into root's directory, by a root adbd
        self.ran = False
        self.removed: List[str] = []  # what earlier runs had left
        self._local = tempfile.TemporaryDirectory(prefix="ota-preflight-adb.")
        self.local = Path(self._local.name)

    def close(self) -> None:
        self._local.cleanup()

    # --- Root ---------------------------------------------------------------------------------

    def as_root(self, inner: str) -> str:
        return f"{join(self.su_words)} {quote(inner)}" if self.through_su else inner

    def _root_call(self, script: Script, inner: str, timeout: float = ADB_TIMEOUT) -> Found:
        # A file root makes stays its own until a step opens it to reading on purpose.
        return self.device.run(script, self.as_root("umask 077; " + inner), timeout)

    def start(self, reads: Dict[str, str], gate: Optional[Dict[str, str]] = None, make_dir: bool = True,
              root_steps: Sequence[Tuple[str, str]] = ()) -> Found:
        """One call: adbd's uid and the values `reads` names (each by its own markers); then, when each
        of `gate`'s values is as given, as root (in a subshell when adbd's shell is root, else through
        su): root's uid, the removal of earlier runs' leftovers, root's directory (`make_dir`) and
        `root_steps`. A value the gate names is read once, by the gate, and printed only when the gate
        fails: when it passes, the value is the gate's."""
        gate = gate or {}
        s = Script()
        # Every process costs tens of milliseconds on a device (more on an emulated one): each id is
        # run once and kept, and root's steps run in a subshell, not a new shell, when adbd is root.
        outer = ["I=$(id 2>/dev/null)", s.value("shellid", 'echo "$I"')]
        outer += [s.value(name, command) for name, command in reads.items() if name not in gate]
        root = ["I=$(id 2>/dev/null)", s.value("rootid", 'echo "$I"'), 'case "$I" in "uid=0("*) ;; *) exit 0 ;; esac',
                "umask 077"]
        then = [s.value("gate", "true")]
        if make_dir:
            d = quote(self.dir)
            # Only root can make an entry in /data/local: one of this name that root owns is a
            # directory an earlier run made. rm -r there cannot be led elsewhere by the shell user.
            root.append(s.value("removed", f'for d in {ROOT_PARENT}/{NAME}.*; do if [ -d "$d" ] && [ ! -L "$d" ] '
                                           f'&& [ -O "$d" ]; then rm -r "$d" && echo "$d"; fi; done'))
            # 0700 (umask 077) until a later step opens it to passing through, once nothing in it can
            # be written by another user.
            root.append(s.step("dir", f"mkdir {d}"))
            # A pushed file that adbd's user owns, of this command's name, is an earlier run's;
            # adbd's user removes it (a name in its own directory: nothing to follow).
            then.append(s.value("tmpremoved", f'for f in {SHELL_PLACE}/{NAME}.*; do if [ -f "$f" ] && [ ! -L "$f" ] '
                                              f'&& [ -O "$f" ]; then rm -f "$f" && echo "$f"; fi; done'))
        root += [s.step(name, command) for name, command in root_steps]
        then.append(f"R={quote('; '.join(root))}")
        then.append(f'case "$I" in "uid=0("*) ( eval "$R" ) ;; *) {join(self.su_words)} "$R" ;; esac')
        if gate:
            test = " && ".join(f'[ "$({reads[name]} 2>/dev/null)" = {quote(value)} ]' for name, value in gate.items())
            again = "; ".join(s.value(name, reads[name]) for name in gate)
            outer.append(f"if {test}; then {'; '.join(then)}; else {again}; fi")
        else:
            outer += then
        outer.append(s.value("end", "true"))
        if make_dir:
            self.dir_state = "maybe"
        found = self.device.run(s, "; ".join(outer))
        if found.has("gate"):
            found.values.update(gate)
        shell_uid = parse_uid(found.get("shellid"))
        self.through_su = shell_uid != 0
        self.removed = [line for name in ("removed", "tmpremoved") for line in (found.get(name) or "").split("\n")
                        if line]
        if make_dir:
            if "dir" in found.ok:
                self.dir_state = "made"
            elif found.has("end") and not found.has("dir"):
                self.dir_state = None
        return found

    def require_root(self, found: Found) -> None:
        shell_uid = parse_uid(found.get("shellid"))
        if shell_uid is None:
            raise PathFailure(f"cannot read adbd's uid on {self.serial} (id printed nothing): {found.why('shellid')}")
        root_uid = parse_uid(found.get("rootid"))
        if root_uid == 0:
            return
        if shell_uid == 0:
            raise PathFailure(f"adbd's shell on {self.serial} is root, but a root shell it started "
                              f"{'gives uid ' + str(root_uid) if root_uid is not None else 'did not run'}")
        shown = "no uid" if root_uid is None else f"uid {root_uid}"
        raise PathFailure(f"no root on {self.serial}: adb shell runs as uid {shell_uid} and '{self.su}' gives {shown}: "
                          "use a root adbd (ro.secure=0, adb root) or an su that runs 'su -c CMD' (--su)")

    def require_dir(self, found: Found) -> None:
        if self.dir_state != "made":
            raise PathFailure(f"creating root's directory {self.dir} failed on {self.serial}: {found.why('dir')}")

    # --- The program --------------------------------------------------------------------------

    def install(self, binary: Path, digest: str) -> None:
        """Puts the binary into root's directory so that root runs only the bytes that were built.
        A root adbd pushes it there itself: nobody else reaches a 0700 directory of root's, and the
        run step compares its MD5 with the build's first (only against a damaged transfer: no other
        user could have written it). A secure adbd can push only into the shell user's place, where
        that user may replace the file: root copies it into its directory and the host compares the
        copy's SHA-256, read back, with `digest` before anything runs."""
        program = f"{self.dir}/{PROGRAM}"
        if not self.through_su:
            self.device.push(str(binary), program)
            with open(binary, "rb") as f:
                self.pushed_md5 = hashlib.md5(f.read(), usedforsecurity=False).hexdigest()
            return
        self.push_state = "maybe"
        self.device.push(str(binary), self.pushed)
        self.push_state = "made"
        copy, pushed, d = quote(program), quote(self.pushed), quote(self.dir)
        s = Script()
        # The copy is 0644 so that adbd's user can read it back; the directory becomes 0711 (passing
        # through to a named file, no listing) only once nothing in it is writable by another user.
        found = self._root_call(s, s.step("install", f"[ -f {pushed} ] && [ ! -L {pushed} ] && "
                                                     f"(umask 022; cat {pushed} > {copy}) && chmod 0711 {d}")
                                + "; " + s.step("unpushed", f"rm -f {pushed}"))
        if "unpushed" in found.ok:
            self.push_state = None
        if "install" not in found.ok:
            raise PathFailure(f"copying the pushed binary into root's directory failed on {self.serial}: "
                              f"{found.why('install')}")
        self.device.pull([program], str(self.local))
        copied, _ = sha256_file(self.local / PROGRAM)
        if copied != digest:
            raise PathFailure(f"the binary root copied on {self.serial} has sha256 {copied}, not {digest}: the push "
                              "failed or something replaced the pushed file; run again")

    def run(self, args: Sequence[str], timeout: float = RUN_TIMEOUT) -> Dict[str, bytes]:
        """Runs the installed program as root with standard input at /dev/null, its standard output,
        standard error and exit status each into a file of root's directory, and pulls the three."""
        program = f"{self.dir}/{PROGRAM}"
        files = {name: quote(f"{self.dir}/{name}") for name in OUTPUTS}
        s = Script()
        first = []
        if self.pushed_md5:
            expected = f"{self.pushed_md5}  {program}"
            first = [f"M=$(md5 {quote(program)} 2>/dev/null)", s.value("md5", 'echo "$M"')]
            checks = [f'[ "$M" = {quote(expected)} ]', f"chmod 0700 {quote(program)}", f"chmod 0711 {quote(self.dir)}"]
        else:
            checks = [f"chmod 0700 {quote(program)}"]
        self.ran = True
        # The program keeps root's umask (077); its three files are made 0644 by the shell around it, so
        # that a secure adbd may pull them, and only root can write them.
        found = self._root_call(s, "; ".join(first + [s.step("run", " && ".join(checks) + " && { umask 022; "
                                                              f"( umask 077; exec {join([program, *args])} ) "
                                                              f"</dev/null >{files['stdout']} 2>{files['stderr']}; "
                                                              f"echo $? >{files['status']}; }}")]), timeout)
        if self.pushed_md5 and found.has("md5") and found.get("md5") != expected:
            read = (found.get("md5") or "").split(" ")[0] or "nothing"
            raise PathFailure(f"the binary pushed into root's directory on {self.serial} has md5 {read}, not "
                              f"{self.pushed_md5}: the push failed; run again")
        if "run" not in found.ok:
            raise PathFailure(f"running the program as root failed on {self.serial}: {found.why('run')}")
        self.device.pull([f"{self.dir}/{name}" for name in OUTPUTS], str(self.local))
        return {name: (self.local / name).read_bytes() for name in OUTPUTS}

    def fetch(self, name: str) -> bytes:
        """A file root copied into its directory (a root step of start)."""
        self.device.pull([f"{self.dir}/{name}"], str(self.local))
        return (self.local / name).read_bytes()

    # --- Removal ------------------------------------------------------------------------------

    def remove(self) -> None:
        """Removes what this command put on the device; a PathFailure says what stayed."""
        steps = []
        s = Script()
        if self.dir_state:
            steps.append(s.step("rmdir", f"rm -rf {quote(self.dir)}"))
        if self.push_state:
            steps.append(s.step("rmpushed", f"rm -f {quote(self.pushed)}"))
        if not steps:
            return
        try:
            found = self._root_call(s, "; ".join(steps))
        except PathFailure as e:
            raise PathFailure(f"removing what this run put on {self.serial} failed ({e})")
        if "rmdir" in found.ok:
            self.dir_state = None
        if "rmpushed" in found.ok:
            self.push_state = None
        if self.dir_state or self.push_state:
            raise PathFailure(f"removing what this run put on {self.serial} failed: "
                              f"{found.why('rmdir' if self.dir_state else 'rmpushed')}")

    def left(self) -> str:
        """What stays on the device, for a reason: empty when nothing does."""
        parts = []
        if self.dir_state:
            what = "root's directory, with the program and its output" if self.ran else "root's directory"
            parts.append(f"{self.dir} ({what}{', if it was made' if self.dir_state == 'maybe' else ''})")
        if self.push_state:
            parts.append(f"{self.pushed} (the pushed binary{', if the push began' if self.push_state == 'maybe' else ''})")
        return " and ".join(parts)

    def abandon(self, keep: bool = False) -> str:
        """After a failure: removes what this command put on the device (unless `keep`) and returns
        what the reason must add about what stayed."""
        if not keep:
            try:
                self.remove()
            except PathFailure:
                pass
        left = self.left()
        if not left:
            return ""
        if keep:
            return f"; kept on {self.serial}: {left}"
        return f"; left on {self.serial}: {left}: the next run on it removes them"

