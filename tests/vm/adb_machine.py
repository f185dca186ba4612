#!/usr/bin/python3
"""The ARM machine as an operator reaches a device: Android 4.4's adbd on Android's 3.10 kernel,
driven from the host with Debian's own `adb` client.

    with AdbMachine(work, machine_dir, root=True) as device:
        subprocess.run(["adb", "-s", device.serial, "shell", "id"], env=device.env)

The machine is the device build's (machine.py, userspace "bionic", kernel "goldfish") with adbd
(machine.Adbd): /system with the device's shell and toolbox, /data with the private parent (or
without it), the gate's kernel files as the machine's other jobs have them, and adbd listening on
port 5555 behind a forwarded loopback port of the host: the adb device "127.0.0.1:PORT". Two
devices are two machines sharing one adb environment (`env=`): a second forward to one adbd stays
"offline" in adb.

The host's adb state stays private to `work`: HOME and TMPDIR under it (the server writes
~/.android/adbkey and $TMPDIR/adb.*.log there) and a server port of its own, in `env`, the
environment every adb command of the test gets. The server is killed when the machine ends.

    adb_machine.py MACHINE_DIR WORK
        Boots the machine, checks adb connect, shell, push and pull against it, prints the times.
"""

from __future__ import annotations

import io
import os
import shutil
import socket
import subprocess
import sys
import tarfile
import time
from typing import Dict, List, Optional

import machine

# What the job leaves in /out once the host ended it: every file under /data, with owner, group,
# mode, size and type, and /data/local whole, so that a test sees what a run left on the device
# and reads the files a kept run left there from the device's own disk.
LEFT_LISTING = "data-left.txt"
LEFT_LOCAL = "data-local.tar"

# The racing shell user (tests/vm/shell_racer.c, `AdbMachine(racer=True)`): its control files (written by
# the test through adb: the "passed" line it plants, and its mode), what it counted, and how long it may
# run at most (it also stops when the host ends the job).
RACER_DIR = "/run/racer"
RACER_LINE = RACER_DIR + "/line"
RACER_MODE = RACER_DIR + "/mode"
RACER_LOG = "racer.log"
RACER_SECONDS = 900
RACER_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "shell_racer.c")

JOB = r"""
start_racer() {
  mkdir -p RACER_DIR && chown 2000:2000 RACER_DIR || die "RACER_DIR"
  /payload/shell_racer RACER_LINE RACER_MODE "$ADBD_STOP" RACER_SECONDS RACER_DIR/log PRIVATE_PARENT \
    >/out/racer.stderr 2>&1 &
  racer_pid=$!
}

arrange_device
[ -z "$RACER" ] || start_racer
start_adbd
wait_for_host
if [ -n "$RACER" ]; then
  wait "$racer_pid"
  cp RACER_DIR/log /out/RACER_LOG
fi
find /data -exec stat -c '%n %u %g %a %s %F' {} \; >/out/LEFT_LISTING
tar -cf /out/LEFT_LOCAL -C /data local
""".replace("LEFT_LISTING", LEFT_LISTING).replace("LEFT_LOCAL", LEFT_LOCAL).replace("RACER_LINE", RACER_LINE) \
    .replace("RACER_MODE", RACER_MODE).replace("RACER_SECONDS", str(RACER_SECONDS)) \
    .replace("RACER_DIR", RACER_DIR).replace("RACER_LOG", RACER_LOG) \
    .replace("PRIVATE_PARENT", machine.simdevice.PRIVATE_PARENT)


class StoppedAnswering(RuntimeError):
    """The machine's adbd stopped answering: the host could not end the machine through it.

    Android 4.4's adbd over QEMU's user network now and then wedges for good (about one adb call in a
    thousand, on an idle host too): a push, a pull or a shell waits with nothing in flight either way,
    the daemon polls, and a new connection stays offline. Nothing a command sends causes it, so a test
    may try once more on a fresh machine, saying so."""


def free_port() -> int:
    """A loopback port nothing listens on now (QEMU or the adb server takes it next)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def private_adb_env(directory: str) -> Dict[str, str]:
    """The environment of an adb client whose state stays under `directory`: HOME and TMPDIR there,
    a server port of its own, and none of the caller's adb settings."""
    home, tmp = os.path.join(directory, "home"), os.path.join(directory, "tmp")
    os.makedirs(home, exist_ok=True)
    os.makedirs(tmp, exist_ok=True)
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("ANDROID_", "ADB_")) and k not in ("HOME", "TMPDIR")}
    env.update(HOME=home, TMPDIR=tmp, ANDROID_ADB_SERVER_PORT=str(free_port()))
    return env


class AdbMachine:
    """A context manager: boots the machine, connects adb to it, and yields itself with `serial`
    ("127.0.0.1:PORT") and `env`. On exit it ends the machine from the host (an
    `adb shell` creates the file its job waits for; the goldfish kernel only halts, and QEMU is
    stopped after its last console line), kills the private adb server, and keeps the machine's
    results in `run` (machine.Run; `left()` reads its listing of /data).

    `root`: a root adbd with no key, or a secure one whose shell is uid 2000 and which accepts the
    host's own adbkey.pub. `model`: ro.product.model (None: the machine's). `boot_id`: the boot id
    the gate reads. `private_parent`: whether /data has the private parent. `connect`: connect adb
    to it (False: the machine runs, but adb lists no device). `env`: another machine's adb
    environment, to share its server (the first machine to end kills that server). `port`: the host's
    loopback port of its adbd (None: a free one), which names the device. `tzdata`: whether /system
    holds time-zone data; without it bionic complains on standard error, and so into adb's output,
    whenever a program formats a time (toolbox's `ls -l`). `su`: the su program in /system/xbin
    (machine.SU_PROGRAMS; None: none). `racer`: a process of the shell user that rewrites what it can
    below /data/local/tmp while the test runs (tests/vm/shell_racer.c; `race` arms it, `racer_counts`
    reads what it did)."""

    def __init__(self, work: str, machine_dir: str, root: bool = True, model: Optional[str] = None,
                 boot_id: str = machine.BOOT_ID, private_parent: bool = True,
                 connect: bool = True, env: Optional[Dict[str, str]] = None, kernel: str = "goldfish",
                 port: Optional[int] = None, tzdata: bool = True, su: Optional[str] = None, racer: bool = False):
        self.work, self.machine_dir = work, machine_dir
        self.root, self.model, self.boot_id = root, model, boot_id
        self.private_parent, self.connect, self.kernel = private_parent, connect, kernel
        self.tzdata, self.su, self.racer = tzdata, su, racer
        os.makedirs(work, exist_ok=True)
        self.env = env or private_adb_env(work)
        self.port = port or free_port()
        self.serial = f"127.0.0.1:{self.port}"
        self.times: Dict[str, float] = {}
        self.started: Optional[machine.Started] = None
        self.run: Optional[machine.Run] = None

    def adb(self, *args: str, timeout: float = 60.0, check: bool = False) -> subprocess.CompletedProcess:
        return subprocess.run(["adb", *args], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=timeout, check=check)

    def __enter__(self) -> "AdbMachine":
        keys = b""
        if not self.root:
            # The host's key, made now so that the device can hold it in /adb_keys before it boots.
            key = os.path.join(self.env["HOME"], ".android", "adbkey")
            os.makedirs(os.path.dirname(key), exist_ok=True)
            if not os.path.exists(key + ".pub"):
                self.adb("keygen", key, check=True)
            with open(key + ".pub", "rb") as f:
                keys = f.read()
        system, data = os.path.join(self.work, "system.img"), os.path.join(self.work, "data.img")
        machine.build_system_image(system, self.work, "bionic", shell=True, tzdata=self.tzdata, su=self.su)
        machine.build_data_image(data, self.work, private_parent=self.private_parent)
        vm = machine.Machine(self.machine_dir, userspace="bionic", kernel=self.kernel,
                             adbd=machine.Adbd(self.port, self.root, keys),
                             properties={"ro.product.model": self.model} if self.model else None)
        payload = {}
        if self.racer:
            payload["shell_racer"] = machine.static_arm_program(RACER_SOURCE, (),
                                                                os.path.join(self.work, "shell_racer"))
        job = (f"BOOT_ID={self.boot_id}\nRACER={'1' if self.racer else ''}\n" + machine.DEVICE_SH + machine.ADBD_SH
               + JOB)
        self.started = vm.start(os.path.join(self.work, "machine"), job, payload,
                                [machine.Disk("system", system, read_only=True),
                                 machine.Disk("data", data, volatile=True)])
        try:
            self._wait_for_adbd()
        except BaseException:
            self._end(stop_from_host=False)
            raise
        return self

    def _wait_for_adbd(self, timeout: float = 120.0) -> None:
        started = self.started
        deadline = time.monotonic() + timeout
        while machine.ADBD_LINE not in started.console_text():
            if started.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the machine did not start adbd:\n" + started.console_text()[-3000:])
            time.sleep(0.05)
        self.times["adbd_started"] = time.monotonic() - started.started_at
        if not self.connect:
            return
        # QEMU accepts on the forwarded port before adbd listens; adb then reports the device
        # offline or fails to connect, so both are tried again until the device answers.
        while True:
            self.adb("connect", self.serial, timeout=20)
            state = self.adb("-s", self.serial, "get-state", timeout=20).stdout.decode().strip()
            if state == "device":
                break
            if time.monotonic() > deadline:
                raise RuntimeError(f"adb never saw {self.serial} as a device (last state {state!r})")
            self.adb("disconnect", self.serial, timeout=20)
            time.sleep(0.2)
        self.times["connected"] = time.monotonic() - started.started_at

    def __exit__(self, exc_type, exc, tb) -> None:
        unanswered = self._end(stop_from_host=True)
        # What went wrong inside the block (a tool's time-out, an assertion on its result) is most likely
        # the wedge itself: it is named, and the wedge is what is raised.
        if unanswered and (exc_type is None or issubclass(exc_type, Exception)):
            within = f"; inside, {exc_type.__name__}: {str(exc).splitlines()[0][:200] if str(exc) else ''}" \
                if exc_type else ""
            raise StoppedAnswering(f"{self.serial} stopped answering adb ({unanswered}): the machine was killed, "
                                   f"and its listing of /data is lost{within}") from exc

    def _end(self, stop_from_host: bool) -> Optional[str]:
        """Ends the machine; returns what did not answer when the host could not stop it through adbd,
        after killing it (a wedged adbd must not leave QEMU and the adb server running)."""
        started = self.started
        stopped = False
        unanswered = None
        if stop_from_host and started.proc.poll() is None:
            try:
                if not self.connect or not self._adb_reaches():
                    self.adb("connect", self.serial, timeout=20)
                # A touch takes well under a second: a wedged adbd is given half a minute, not more.
                done = self.adb("-s", self.serial, "shell", f"touch {machine.ADBD_STOP}", timeout=30)
                stopped = done.returncode == 0
                if not stopped:
                    unanswered = f"adb shell touch {machine.ADBD_STOP}: {done.stderr.decode(errors='replace').strip()}"
            except subprocess.TimeoutExpired as e:
                unanswered = f"{' '.join(e.cmd[1:])} did not finish in {e.timeout:.0f} s"
        if not stopped:
            started.proc.kill()
        self.run = started.finish(timeout=120)
        try:
            self.adb("kill-server", timeout=20)
        except subprocess.TimeoutExpired:
            pass
        return unanswered

    def _adb_reaches(self) -> bool:
        return self.adb("-s", self.serial, "get-state", timeout=20).stdout.decode().strip() == "device"

    def race(self, line: bytes, mode: str = "outputs") -> None:
        """Arms the racer with `line`, the "passed" line it plants, and sets its mode: "outputs" (it swaps
        directories and rewrites outputs) or "binary" (it also replaces every other file it can)."""
        for name, data in ((RACER_LINE, line), (RACER_MODE, mode.encode() + b"\n")):
            local = os.path.join(self.work, os.path.basename(name))
            with open(local, "wb") as f:
                f.write(data)
            done = self.adb("-s", self.serial, "push", local, name)
            if done.returncode != 0:
                raise RuntimeError(f"cannot write {name} on the device: {done.stderr.decode(errors='replace')}")

    def racer_counts(self) -> Dict[str, int]:
        """What the racer counted ({} when it left no count): shell_racer.c names each."""
        text = (self.run.files.get(RACER_LOG, b"") if self.run else b"").decode(errors="replace")
        return {name: int(value) for name, _, value in (line.partition("=") for line in text.splitlines()) if name}

    def left_file(self, path: str) -> Optional[bytes]:
        """The content of a file that /data/local held when the machine ended."""
        data = self.run.files.get(LEFT_LOCAL) if self.run else None
        if data is None:
            return None
        with tarfile.open(fileobj=io.BytesIO(data)) as tar:
            name = os.path.relpath(path, "/data")
            for member in tar.getmembers():
                if os.path.normpath(member.name) == name and member.isfile():
                    return tar.extractfile(member).read()
            return None

    def left(self) -> Dict[str, List[str]]:
        """What /data held when the machine ended: {path: [uid, gid, mode (octal), size, type]}."""
        text = (self.run.files.get(LEFT_LISTING, b"") if self.run else b"").decode(errors="replace")
        result = {}
        for line in text.splitlines():
            path, _, rest = line.partition(" ")
            result[path] = rest.split(" ", 4)
        return result


def smoke(machine_dir: str, work: str) -> int:
    """adb connect, shell, push and pull against the machine, with the time each took."""
    shutil.rmtree(work, ignore_errors=True)
    blob = os.path.join(work, "blob")
    os.makedirs(work)
    with open(blob, "wb") as f:
        f.write(os.urandom(200 * 1024))
    os.chmod(blob, 0o644)
    t0 = time.monotonic()
    with AdbMachine(work, machine_dir) as device:
        print(f"adbd started {device.times['adbd_started']:.1f} s, connected {device.times['connected']:.1f} s "
              f"after QEMU started ({time.monotonic() - t0:.1f} s with the disk images)")
        serial = device.serial
        for args in (["shell", "id"], ["shell", "getprop ro.product.model"], ["push", blob, "/data/local/tmp/blob"],
                     ["shell", "ls -l /data/local/tmp/blob"],
                     ["pull", "/data/local/tmp/blob", blob + ".back"],
                     ["shell", "exit 3"]):
            t = time.monotonic()
            result = device.adb("-s", serial, *args)
            print(f"adb {' '.join(args)}: exit {result.returncode} in {time.monotonic() - t:.2f} s: "
                  f"{(result.stdout + result.stderr).decode(errors='replace').strip()[:200]!r}")
        with open(blob, "rb") as a, open(blob + ".back", "rb") as b:
            print("pulled bytes identical:", a.read() == b.read())
        t = time.monotonic()
    print(f"stopped in {time.monotonic() - t:.1f} s; QEMU status {device.run.status}; "
          f"{len(device.left())} paths under /data")
    print(f"whole cycle {time.monotonic() - t0:.1f} s")
    print("private state:", sorted(os.listdir(os.path.join(work, "home"))), sorted(os.listdir(os.path.join(work, "tmp"))))
    return 0


if __name__ == "__main__":
    sys.exit(smoke(sys.argv[1], sys.argv[2]))
