#!/usr/bin/python3
"""Simulated target device for ota-preflight, built out of Linux namespaces.

The program under test only runs on one exact device and one boot of it. This tool builds
that device on a Debian host, as root, without touching the host's own /system, /data,
/proc or /sys:

  simdevice.py profile OUT.cmake [--source-size N]
      Writes the CMake initial-cache profile (`cmake -C OUT.cmake`) whose product settings
      match the simulated device of this boot.

  simdevice.py run [--source-size N] [--android] [--wrapper CMD] BINARY [ARGS...]
      Builds a fresh simulated device, runs BINARY in it with ARGS, copies its standard
      output and standard error unchanged and exits with its status. With --android the
      device is in Android mode (below) and BINARY is the device build.

As a module, `SimDevice` is the device the end-to-end tests drive; every part of it can be
changed before a run (see the methods), and `OpenHook` runs an action at a chosen point of
a run.

How the device is built. The process enters a new mount namespace and a new network
namespace once (`enter_namespaces`) and makes "/" recursively private there, so no mount
made afterwards propagates to the host. Each device is a fresh tmpfs under a private temporary
directory, used as the root of a chroot:

  /usr              read-only bind of the host's /usr; bin, sbin, lib* mirror the host's
                    merged-usr links so dynamically linked programs (and strace, qemu-arm,
                    setpriv) work inside
  /system/bin       archivemanager (0700 root:root, deterministic content matching the
                    profile), alertmanager and preinstall.sh (0755)
  /system/build.prop  ro.build.version.sdk and ro.product.model
  /data             with the private parent directory (0700 root)
  /dev/urandom      bind of the host's device node (and /dev/null)
  /proc             a real procfs
  /sys              a tmpfs holding binds of the namespace's own sysfs: class/net and
                    devices/virtual/net (eth0 is a bridge with the profile's MAC address,
                    created for each device), and class/remount/need_remount, a bind of the
                    `ifalias` file of a helper interface, whose content is the remount flag
  /simdevice/ota-preflight  read-only bind of the program under test

Android mode (`SimDevice(android=True)`), for the program built for the device: /system also
holds Android 4.4.4's loader and C library (bin/linker, lib/libc.so, lib/libm.so, lib/libdl.so,
from device-platform/android-4.4.4-ktu84q), and /dev/__properties__ is the property area that
Android's property service would have written (root:root, 0444), carrying ro.build.version.sdk
and ro.product.model (tools/android/property_area.py). The program runs under qemu-arm, started
inside the device, so that the interpreter the program names (/system/bin/linker) and the
libraries that loader opens are the sandbox's own. /system/build.prop stays as on a device; the
program built for the device never reads it (`set_device_properties` changes what it reads in
either mode). Those files are a third-party build, so Android mode runs nothing as the host's
root: every run is root of the device's user namespace (`DeviceUsers`), whose ids are unprivileged
host ids, and its network namespace is that user namespace's. Nor is the device a chroot there:
it is the root of a mount namespace of its own (pivot_root), in which the host's tree is not
mounted at all; what is mounted into the device from outside, before or during a run, reaches it.
The device's owners are device ids in every method (`mkdir`, `write_file`, `chown`, `stat`,
`listing`); the host sees the mapped ones (`host_id`). The boot id is read there from a procfs
file of the namespace's root, since the kernel's own belongs to the host's root (see DeviceUsers).

Deterministic actions during a run (`OpenHook`). The program is started under ptrace
(PTRACE_TRACEME in the child, then PTRACE_SYSCALL stops at every system call). At the entry
of each open/openat/openat2 the tracer reads the path argument; when it equals a hook's text
for the hook's Nth time, the tracer runs the hook's action while the program is stopped, before
the kernel performs that open, and then resumes it. The program opens guarded files one path
component at a time, so a hook on "archivemanager" fires at each inspection of the source
executable; the kernel files are opened by their full path ("/sys/class/remount/need_remount").
No timing is involved. Only the started process is traced (not its children); under a
wrapper that is the wrapper's process, which suits an emulator such as qemu-arm.
"""

from __future__ import annotations

import argparse
import ctypes
import ctypes.util
import errno
import hashlib
import os
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
from dataclasses import dataclass, field
from typing import Callable, Iterable, Optional, Sequence

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "android"))
import property_area  # noqa: E402

# ---------------------------------------------------------------------------------------------
# The product settings of the simulated device.

MODEL = "VELMOR417_SIMDEVICE"
ETH0_MAC = "02:5e:ad:41:70:17"
SDK = "19"
DEFAULT_SOURCE_SIZE = 6144
MAX_SOURCE_SIZE = 41943039
PRIVATE_PARENT = "/data/.tarnwyk-velmor417-fullflow-20261016"
SOURCE_PATH = "/system/bin/archivemanager"
ALERTMANAGER_PATH = "/system/bin/alertmanager"
PREINSTALL_PATH = "/system/bin/preinstall.sh"
BUILD_PROP_PATH = "/system/build.prop"
BOOT_ID_PATH = "/proc/sys/kernel/random/boot_id"
ETH0_ADDRESS_PATH = "/sys/class/net/eth0/address"
REMOUNT_FLAG_PATH = "/sys/class/remount/need_remount"
PROGRAM_PATH = "/simdevice/ota-preflight"
SELINUX_XATTR = "security.selinux"
PROPERTY_AREA_PATH = "/dev/__properties__"
ANDROID_PLATFORM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "device-platform",
                                "android-4.4.4-ktu84q")
# (device path, mode) of the loader and the C libraries as a device installs them.
ANDROID_PLATFORM_FILES = (("/system/bin/linker", 0o755), ("/system/lib/libc.so", 0o644),
                          ("/system/lib/libm.so", 0o644), ("/system/lib/libdl.so", 0o644))
# Started inside the chroot, so it reads the program's interpreter from the sandbox.
EMULATOR = ("/usr/bin/qemu-arm",)

ALERTMANAGER_CONTENT = (
    b"#!/system/bin/sh\n"
    b"# alertmanager of the simulated velmor417 device\n"
    b'exec /system/bin/archivemanager --alert "$@"\n'
)
PREINSTALL_CONTENT = (
    b"#!/system/bin/sh\n"
    b"# preinstall hook of the simulated velmor417 device\n"
    b"exit 0\n"
)


def _stream(seed: bytes, size: int) -> bytes:
    """`size` bytes of SHA-256 in counter mode over `seed`: fixed for a seed and a size."""
    out = bytearray()
    counter = 0
    while len(out) < size:
        out += hashlib.sha256(seed + counter.to_bytes(8, "big")).digest()
        counter += 1
    return bytes(out[:size])


def _content(header: bytes, seed: bytes, size: int) -> bytes:
    if not 1 <= size <= MAX_SOURCE_SIZE:
        raise ValueError(f"size must be 1 to {MAX_SOURCE_SIZE} bytes, got {size}")
    if size <= len(header):
        return header[:size]
    return header + _stream(seed, size - len(header))


def source_content(size: int = DEFAULT_SOURCE_SIZE) -> bytes:
    """The expected /system/bin/archivemanager of a device with this source size."""
    return _content(b"#!/system/bin/sh\n# velmor417 archivemanager (simulated device)\n",
                    b"simdevice archivemanager v1", size)


def target_content(size: int = DEFAULT_SOURCE_SIZE) -> bytes:
    """The replacement executable the fixture's transaction names (never installed)."""
    return _content(b"#!/system/bin/sh\n# velmor417 archivemanager r3 (simulated device)\n",
                    b"simdevice archivemanager target v1", size)


def host_boot_id() -> str:
    with open(BOOT_ID_PATH, encoding="ascii") as f:
        return f.read().strip()


def profile_values(source_size: int = DEFAULT_SOURCE_SIZE) -> dict:
    """The product settings of a program built for the simulated device of this boot."""
    return {
        "PREFLIGHT_EXPECTED_MODEL": MODEL,
        "PREFLIGHT_EXPECTED_BOOT_ID": host_boot_id(),
        "PREFLIGHT_EXPECTED_ETH0_MAC": ETH0_MAC,
        "PREFLIGHT_SOURCE_SHA256": hashlib.sha256(source_content(source_size)).hexdigest(),
        "PREFLIGHT_SOURCE_SIZE": str(source_size),
        "PREFLIGHT_TARGET_SHA256": hashlib.sha256(target_content(source_size)).hexdigest(),
        "PREFLIGHT_STORE_HEADER_SHA256": hashlib.sha256(b"simdevice store header ota-backup-v1").hexdigest(),
        "PREFLIGHT_WORKSPACE_HEADER_SHA256": hashlib.sha256(b"simdevice workspace header store-fixture-r3").hexdigest(),
    }


def profile_text(source_size: int = DEFAULT_SOURCE_SIZE) -> str:
    lines = [
        "# Product profile of the simulated device (tools/simdevice/simdevice.py profile).",
        "# It carries this host's boot id: a program built with it passes the device gate only on",
        "# the simulated device, and only until the host reboots. FORCE makes a reconfigure of an",
        "# existing build directory take the values of the current boot.",
    ]
    for name, value in profile_values(source_size).items():
        lines.append(f'set({name} "{value}" CACHE STRING "" FORCE)')
    lines.append('set(PREFLIGHT_SIMULATED_DEVICE ON CACHE BOOL "" FORCE)')
    return "\n".join(lines) + "\n"


def write_profile(out_path: str, source_size: int = DEFAULT_SOURCE_SIZE) -> None:
    text = profile_text(source_size)
    directory = os.path.dirname(os.path.abspath(out_path))
    # A configure running at the same time must never read a half-written profile.
    fd, tmp = tempfile.mkstemp(prefix=".simdevice-profile.", dir=directory)
    try:
        with os.fdopen(fd, "w", encoding="ascii") as f:
            f.write(text)
        os.chmod(tmp, 0o644)
        os.replace(tmp, out_path)
    except BaseException:
        os.unlink(tmp)
        raise


# ---------------------------------------------------------------------------------------------
# System calls through ctypes.

_libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
_libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p]
_libc.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]
_libc.unshare.argtypes = [ctypes.c_int]
_libc.setns.argtypes = [ctypes.c_int, ctypes.c_int]
_libc.prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
_libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
_libc.ptrace.restype = ctypes.c_long
_libc.syscall.restype = ctypes.c_long

CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
CLONE_NEWNET = 0x40000000
PR_SET_PDEATHSIG = 1
PR_SET_DUMPABLE = 4
MS_RDONLY = 0x1
MS_NOSUID = 0x2
MS_NODEV = 0x4
MS_NOEXEC = 0x8
MS_REMOUNT = 0x20
MS_BIND = 0x1000
MS_REC = 0x4000
MS_PRIVATE = 0x40000
MS_SHARED = 0x100000
MNT_DETACH = 0x2
# pivot_root has no C library wrapper: its system call number by machine.
_SYS_PIVOT_ROOT = {"x86_64": 155, "aarch64": 41, "i686": 217, "i386": 217, "armv7l": 218, "armv8l": 218}


def _check(result: int, what: str) -> int:
    if result < 0:
        err = ctypes.get_errno()
        raise OSError(err, f"{what}: {os.strerror(err)}")
    return result


def _b(value: Optional[str]) -> Optional[bytes]:
    return None if value is None else os.fsencode(value)


def _mount(source: Optional[str], target: str, fstype: Optional[str], flags: int, data: Optional[str] = None) -> None:
    _check(_libc.mount(_b(source), _b(target), _b(fstype), flags, _b(data)), f"mount {source} on {target}")


def _bind(source: str, target: str, readonly: bool = False) -> None:
    _mount(source, target, None, MS_BIND)
    if readonly:
        # A bind takes the source's flags; read-only needs a second, remounting call.
        _mount(None, target, None, MS_BIND | MS_REMOUNT | MS_RDONLY)


def _umount(target: str, flags: int = 0) -> None:
    _check(_libc.umount2(_b(target), flags), f"umount {target}")


def _pivot_root(new_root: str, put_old: str) -> None:
    machine = os.uname().machine
    if machine not in _SYS_PIVOT_ROOT:
        raise OSError(errno.ENOSYS, f"pivot_root: no system call number known for {machine}")
    _check(_libc.syscall(_SYS_PIVOT_ROOT[machine], _b(new_root), _b(put_old)), f"pivot_root {new_root}")


_namespaces_pid: Optional[int] = None


class CannotRun(Exception):
    """The kernel refuses what the simulated device is made of: no device can be built here."""


def enter_namespaces() -> None:
    """Moves this process into its own mount and network namespaces, once per process.

    After this, mounts and network interfaces made by this process are invisible to the host
    and vanish with the process, even if it is killed before a device is torn down. A chrooted
    process's root becomes its namespace's root (see _root_the_namespace)."""
    global _namespaces_pid
    if _namespaces_pid == os.getpid():
        return
    if os.geteuid() != 0:
        raise PermissionError("the simulated device needs root")
    if _libc.unshare(CLONE_NEWNS | CLONE_NEWNET) < 0:
        err = ctypes.get_errno()
        raise CannotRun(f"the kernel refused new mount and network namespaces: {os.strerror(err)}")
    _root_the_namespace()
    # A new mount namespace starts as a copy whose shared mounts still propagate to the
    # host's; private makes every later mount stay here.
    _mount(None, "/", None, MS_REC | MS_PRIVATE)
    _namespaces_pid = os.getpid()


def _root_the_namespace() -> None:
    """In a new mount namespace: if this process is chrooted, makes its root the namespace's root.

    A chroot's "/" need not be a mount point, and only a mount point's propagation can be
    changed: from inside, the copied mounts cannot be made private, and every mount made there
    would reach the host's namespace. Nor does the kernel give a chrooted process a user
    namespace (Android mode). So the process leaves its root for the namespace's ('..' climbs
    from a working directory outside the root, up to the namespace's root, where it stays), makes
    every mount private there, binds the chroot's directory onto itself and makes that mount the
    namespace's root (pivot_root), detaching the rest of the tree, which the chroot never
    showed. The process then sees what it saw, with the working directory it had."""
    cwd = os.getcwd()
    root_fd = os.open("/", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    probe = tempfile.mkdtemp(prefix="simdevice-root-")
    pivoted = False
    try:
        os.chdir("/")
        os.chroot(probe)
        while not os.path.samestat(os.stat("."), os.stat("..")):
            os.chdir("..")
        os.chroot(".")
        os.fchdir(root_fd)
        chroot_at = os.getcwd()
        if chroot_at != "/":
            _mount(None, "/", None, MS_REC | MS_PRIVATE)
            _mount(chroot_at, chroot_at, None, MS_BIND | MS_REC)
            os.chdir(chroot_at)
            _pivot_root(".", ".")
            _umount(".", MNT_DETACH)
            pivoted = True
    finally:
        if not pivoted:
            # Not chrooted, or failed: the root it had, never one outside the chroot.
            os.fchdir(root_fd)
            os.chroot(".")
        os.close(root_fd)
        os.chdir(cwd)
        os.rmdir(probe)


def _mount_points_under(directory: str) -> list:
    """Mount points at or below `directory`, in mount order (children after parents)."""
    prefix = os.path.realpath(directory)
    points = []
    with open("/proc/self/mountinfo", encoding="utf-8", errors="surrogateescape") as f:
        for line in f:
            point = line.split()[4].encode("latin-1", "surrogateescape").decode("unicode_escape")
            if point == prefix or point.startswith(prefix + "/"):
                points.append(point)
    return points


def _ip(*args: str, check: bool = True, users: Optional["DeviceUsers"] = None) -> subprocess.CompletedProcess:
    """Runs `ip` in this process's network namespace, or in that of `users` when given."""
    return subprocess.run(["ip", *args], check=check, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, preexec_fn=None if users is None else users.enter_network)


# ---------------------------------------------------------------------------------------------
# The user namespace of Android mode.

# Device id N is host id DEVICE_ID_BASE + N, for N below DEVICE_ID_COUNT. The range lies far above
# any login or subordinate id a Debian host hands out, so the device's root owns nothing of the host.
# 65534 stays unmapped: inside, it is what every host id outside the range reads as.
DEVICE_ID_BASE = 0x60000000
DEVICE_ID_COUNT = 65534
# The holder sleeps with a one-variable environment of exactly the length of a boot id line (see
# DeviceUsers.set_boot_id).
_HOLDER = ("/usr/bin/sleep", "infinity")
_BOOT_ID_LINE_BYTES = 37


class DeviceUsers:
    """A user namespace in which device id N is host id DEVICE_ID_BASE + N, with a network namespace
    that it owns, both held by a process that sleeps in them as the namespace's root until close().

    Given the `root` of a device (a mount point this process built, in its own private mount
    namespace), the holder also makes the device's mount namespace when seal() is called: a copy of
    this one, owned by the user namespace, whose root is `root` (pivot_root) and from which the rest
    of the tree, the host's, is detached. The holder sleeps there, its standard streams on the
    device's /dev/null. What is mounted or unmounted at or below `root` in this namespace afterwards
    reaches the copy (seal makes those mounts shared; the copy's are their slaves), so the device
    can still be changed from outside, also during a run.

    A program entered there (enter_network, then enter) is root inside, with every capability over
    what the namespace owns, and an unprivileged user outside. The host's tree is not in its mount
    namespace: '..' ends at the device's root, and no chroot, mount or namespace of its own brings
    the tree back. Nor does /proc, whose root, cwd and fd links lead into another process's tree
    wherever that is mounted: they open only for a process it may trace, one of its own user
    namespace (a process of another, such as another device's with the same ids, is one over which
    it holds no capability), and every such process has the device's tree: the holder, the runs
    (enter keeps a run's child from being opened there until its exec, by which its root is the
    device's) and what they start. So it reads or writes no file of the host's but the ones the
    device binds in (the host's /usr read-only, /dev/null, /dev/urandom, the program under test),
    and signals or traces no process of any host user (the processes of another device in Android
    mode share its ids, and only signals reach them). Everything a user namespace cannot do is done
    from outside before the program starts: the mounts (those the device's mount namespace is made
    with are locked in place there; unmounted inside, one made later uncovers only what the device
    holds beneath it), the interfaces of the network namespace, the labels in security.selinux.

    Without `root` (enter_as_root, for a program that needs no device around it) the holder and the
    program keep this process's root: the program reaches the host's tree as an unprivileged user
    does, and nothing of the host's root.

    The kernel's own files read differently inside. Files of sysfs's class/net belong to the root of
    the namespace that owns the network namespace, so eth0's files read as root's. Files of
    /proc/sys belong to the host's root whatever the namespace, and read as owned by 65534 here. The
    holder's /proc/PID/environ is a procfs file that belongs to the namespace's root; set_boot_id
    makes its content a boot id line, to be bound where the device's boot id is read."""

    def __init__(self, root: Optional[str] = None) -> None:
        self.pid = 0
        self.root = root
        self._user_fd = self._net_fd = self._mnt_fd = self._go_fd = self._exec_fd = -1
        ready_r, ready_w = os.pipe()
        go_r, go_w = os.pipe()
        # Closed by a successful exec: end of file means the holder runs.
        exec_r, exec_w = os.pipe2(os.O_CLOEXEC)
        pid = os.fork()
        if pid == 0:  # pragma: no cover (the child)
            try:
                for fd in (ready_r, go_w, exec_r):
                    os.close(fd)
                _check(_libc.unshare(CLONE_NEWUSER), "unshare user namespace")
                os.write(ready_w, b"u")
                # The parent, root outside, writes the id maps: a process cannot map ids other than
                # its own into its own namespace.
                if os.read(go_r, 1) != b"g":
                    os._exit(1)
                _check(_libc.unshare(CLONE_NEWNET), "unshare network namespace")
                os.write(ready_w, b"n")
                if root is not None:
                    if os.read(go_r, 1) != b"s":
                        os._exit(1)
                    _pivot_into(root)
                    null = os.open("/dev/null", os.O_RDWR | os.O_CLOEXEC)
                    for fd in (0, 1, 2):
                        os.dup2(null, fd)
                os.setgroups([0])
                os.setresgid(0, 0, 0)
                os.setresuid(0, 0, 0)
                # Set after the id change, which clears it; the holder never outlives its creator.
                _check(_libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0), "prctl")
                os.execve(_HOLDER[0], list(_HOLDER), {"B": "x" * (_BOOT_ID_LINE_BYTES - 3)})
            except BaseException as e:
                if isinstance(e, OSError) and e.strerror:
                    what = e.strerror if e.filename is None else f"{e.strerror}: {e.filename}"
                else:
                    what = repr(e)
                os.write(exec_w, what.encode())
            os._exit(127)
        self.pid = pid
        for fd in (ready_w, go_r, exec_w):
            os.close(fd)
        self._go_fd, self._exec_fd = go_w, exec_r
        try:
            if os.read(ready_r, 1) != b"u":
                # Refused where user namespaces are turned off, or to a process in a chroot whose
                # root is not its namespace's (enter_namespaces makes it so).
                raise CannotRun("the kernel refused a user namespace, which Android mode runs in: "
                                f"{self._holder_error(self._exec_fd)}")
            for name in ("uid_map", "gid_map"):
                with open(f"/proc/{pid}/{name}", "w", encoding="ascii") as f:
                    f.write(f"0 {DEVICE_ID_BASE} {DEVICE_ID_COUNT}\n")
            os.write(go_w, b"g")
            self._expect(ready_r, b"n")
            self._user_fd = os.open(f"/proc/{pid}/ns/user", os.O_RDONLY | os.O_CLOEXEC)
            self._net_fd = os.open(f"/proc/{pid}/ns/net", os.O_RDONLY | os.O_CLOEXEC)
            if root is None:
                self._wait_for_exec()
        except BaseException:
            self.close()
            raise
        finally:
            os.close(ready_r)

    def _expect(self, ready_fd: int, token: bytes) -> None:
        if os.read(ready_fd, 1) != token:
            raise OSError(f"user namespace holder failed: {self._holder_error(self._exec_fd)}")

    def _wait_for_exec(self) -> None:
        try:
            error = self._holder_error(self._exec_fd)
        finally:
            for fd in (self._go_fd, self._exec_fd):
                os.close(fd)
            self._go_fd = self._exec_fd = -1
        if error:
            raise OSError(f"user namespace holder failed: {error}")

    def seal(self) -> None:
        """Makes the device's mount namespace out of `root` (see the class), once the device holds
        what the holder runs (/usr). Every mount at or below `root` becomes shared, within this
        process's mount namespace, which is private, so that the copy's are its slaves."""
        if self.root is None or self._go_fd < 0:
            raise RuntimeError("only a device's user namespace is sealed, once")
        _mount(None, self.root, None, MS_REC | MS_SHARED)
        os.write(self._go_fd, b"s")
        self._wait_for_exec()
        self._mnt_fd = os.open(f"/proc/{self.pid}/ns/mnt", os.O_RDONLY | os.O_CLOEXEC)

    @staticmethod
    def _holder_error(fd: int) -> str:
        out = b""
        while True:
            chunk = os.read(fd, 4096)
            if not chunk:
                return out.decode(errors="replace")
            out += chunk

    @staticmethod
    def host_id(device_id: int) -> int:
        if not 0 <= device_id < DEVICE_ID_COUNT:
            raise ValueError(f"device id {device_id} is outside the mapped range")
        return DEVICE_ID_BASE + device_id

    @staticmethod
    def device_id(host_id: int) -> int:
        """The id a process inside sees for a host id (65534 for one outside the range)."""
        inside = host_id - DEVICE_ID_BASE
        return inside if 0 <= inside < DEVICE_ID_COUNT else 65534

    @property
    def environ_path(self) -> str:
        return f"/proc/{self.pid}/environ"

    def set_boot_id(self, text: str) -> None:
        """Makes the holder's /proc/PID/environ read exactly `text` + "\n" (36 characters: a
        boot id). procfs reads that file straight from the environment block of the holder's
        memory, whose length the exec fixed at 37 bytes."""
        line = text.encode("ascii") + b"\n"
        with open(f"/proc/{self.pid}/stat", "rb") as f:
            fields = f.read().rsplit(b")", 1)[1].split()
        # Fields 50 and 51 of stat (env_start, env_end); the split starts at field 3.
        start, end = int(fields[47]), int(fields[48])
        if len(line) != end - start or len(line) != _BOOT_ID_LINE_BYTES:
            raise ValueError(f"a boot id line of {len(line)} bytes for an environment of {end - start}")
        with open(f"/proc/{self.pid}/mem", "r+b", buffering=0) as mem:
            mem.seek(start)
            mem.write(line)

    def enter_network(self) -> None:
        """Moves the calling thread into the network namespace (a child about to exec, or a thread
        of the host's root that moves back afterwards)."""
        _check(_libc.setns(self._net_fd, CLONE_NEWNET), "setns network namespace")

    def enter(self) -> None:
        """In a child about to exec, single-threaded and not chrooted, after enter_network (which
        needs the host's privileges): joins the device's mount namespace, if sealed, whose root
        becomes the child's root and working directory, and then the user namespace. The caller
        then takes device ids with setresuid and setresgid."""
        # Until its exec this process holds the host's memory and descriptors of its parent: not
        # dumpable, none of the namespace's processes may open its /proc files (that needs a
        # capability in the host's namespace, which owns this memory). The exec resets it.
        _check(_libc.prctl(PR_SET_DUMPABLE, 0, 0, 0, 0), "prctl")
        if self._mnt_fd >= 0:
            # Before the user namespace: from then on the namespace's processes see this one, and
            # its root is already the device's.
            _check(_libc.setns(self._mnt_fd, CLONE_NEWNS), "setns mount namespace")
        _check(_libc.setns(self._user_fd, CLONE_NEWUSER), "setns user namespace")

    def enter_as_root(self) -> None:
        """In a child about to exec, single-threaded and not chrooted: joins both namespaces as
        the namespace's root, for a program that needs no device around it."""
        self.enter_network()
        self.enter()
        os.setgroups([0])
        os.setresgid(0, 0, 0)
        os.setresuid(0, 0, 0)

    def __enter__(self) -> "DeviceUsers":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def mount_in_network(self, source: str, target: str, fstype: str, flags: int) -> None:
        """Mounts from inside the network namespace (sysfs shows the interfaces of the mounting
        thread's network namespace), then returns this thread to its own."""
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
        try:
            self.enter_network()
            try:
                _mount(source, target, fstype, flags)
            finally:
                _check(_libc.setns(own, CLONE_NEWNET), "setns back")
        finally:
            os.close(own)

    def end_holder(self) -> None:
        """Ends the holder, and with it the device's mount namespace, unless a process of the
        device still runs there; the user and network namespaces stay until close()."""
        for fd in (self._mnt_fd, self._go_fd, self._exec_fd):
            if fd >= 0:
                os.close(fd)
        self._mnt_fd = self._go_fd = self._exec_fd = -1
        if self.pid:
            _kill_quietly(self.pid)
            os.waitpid(self.pid, 0)
            self.pid = 0

    def close(self) -> None:
        self.end_holder()
        for fd in (self._user_fd, self._net_fd):
            if fd >= 0:
                os.close(fd)
        self._user_fd = self._net_fd = -1


def _pivot_into(root: str) -> None:
    """In the holder, between its network namespace and its device ids: makes the device's mount
    namespace, whose root is `root`, with nothing else of this process's tree mounted."""
    # The temporary directory above the device belongs to the host's root: it is passed while this
    # process still has that root's id.
    os.chdir(root)
    _check(_libc.unshare(CLONE_NEWNS), "unshare mount namespace")
    # The copy belongs to the user namespace, so its mounts are locked in place, and pivot_root
    # refuses to move a locked mount. A bind of the copy of root onto itself is a mount of this
    # namespace's own, unlocked, and, made of a slave, a slave of the same mount.
    _mount(".", ".", None, MS_BIND | MS_REC)
    os.chdir(root)
    # "." as put_old stacks the old root on the new one; detached, it leaves nothing above root.
    _pivot_root(".", ".")
    _umount(".", MNT_DETACH)
    os.chdir("/")


# ---------------------------------------------------------------------------------------------
# ptrace driver.

PTRACE_TRACEME = 0
PTRACE_SYSCALL = 24
PTRACE_SETOPTIONS = 0x4200
PTRACE_GET_SYSCALL_INFO = 0x420E
PTRACE_O_TRACESYSGOOD = 1
PTRACE_O_EXITKILL = 1 << 20
PTRACE_SYSCALL_INFO_ENTRY = 1


class _SyscallEntry(ctypes.Structure):
    _fields_ = [("nr", ctypes.c_uint64), ("args", ctypes.c_uint64 * 6)]


class _SyscallInfo(ctypes.Structure):
    _fields_ = [
        ("op", ctypes.c_uint8),
        ("pad", ctypes.c_uint8 * 3),
        ("arch", ctypes.c_uint32),
        ("instruction_pointer", ctypes.c_uint64),
        ("stack_pointer", ctypes.c_uint64),
        ("entry", _SyscallEntry),
        ("reserved", ctypes.c_uint64 * 4),
    ]


# Per audit architecture of the tracee: syscall number -> index of the path argument, for
# open, openat and openat2.
_OPEN_SYSCALLS = {
    0xC000003E: {2: 0, 257: 1, 437: 1},  # x86_64
    0x40000003: {5: 0, 295: 1, 437: 1},  # i386
    0xC00000B7: {56: 1, 437: 1},  # aarch64
    0x40000028: {5: 0, 322: 1, 437: 1},  # arm (EABI)
}


@dataclass
class OpenHook:
    """Runs `action` when the program is about to make its `nth` open of exactly `path`.

    `path` is compared with the path argument of open/openat/openat2 byte for byte: a
    component ("archivemanager") for the program's component-wise opens, a full path for the
    kernel files. `fired` tells afterwards whether the action ran."""

    path: str
    nth: int
    action: Callable[[], None]
    seen: int = 0
    fired: bool = False


def _read_tracee_string(pid: int, address: int, limit: int = 4096) -> bytes:
    out = bytearray()
    with open(f"/proc/{pid}/mem", "rb", buffering=0) as mem:
        while len(out) < limit:
            # Small reads: a string may end just before an unmapped page.
            chunk_size = 64 - (address + len(out)) % 64
            try:
                mem.seek(address + len(out))
                chunk = mem.read(chunk_size)
            except OSError:
                break
            if not chunk:
                break
            end = chunk.find(b"\0")
            if end >= 0:
                out += chunk[:end]
                return bytes(out)
            out += chunk
    return bytes(out)


def _ptrace(request: int, pid: int, addr: int = 0, data: int = 0) -> int:
    ctypes.set_errno(0)
    result = _libc.ptrace(request, pid, ctypes.c_void_p(addr), ctypes.c_void_p(data))
    if result == -1 and ctypes.get_errno():
        err = ctypes.get_errno()
        raise OSError(err, f"ptrace({request:#x}): {os.strerror(err)}")
    return result


def _trace_until_exit(pid: int, hooks: Sequence[OpenHook]) -> int:
    """Drives a child that called PTRACE_TRACEME and is about to stop after its execve.
    Returns the raw wait status of its end."""
    _, status = os.waitpid(pid, 0)
    if not os.WIFSTOPPED(status):
        return status
    _ptrace(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL)
    info = _SyscallInfo()
    deliver = 0
    while True:
        _ptrace(PTRACE_SYSCALL, pid, 0, deliver)
        _, status = os.waitpid(pid, 0)
        if os.WIFEXITED(status) or os.WIFSIGNALED(status):
            return status
        deliver = 0
        stop = os.WSTOPSIG(status)
        if stop != (signal.SIGTRAP | 0x80):
            deliver = stop  # an ordinary signal: hand it on
            continue
        _ptrace(PTRACE_GET_SYSCALL_INFO, pid, ctypes.sizeof(info), ctypes.addressof(info))
        if info.op != PTRACE_SYSCALL_INFO_ENTRY:
            continue
        arg = _OPEN_SYSCALLS.get(info.arch, {}).get(info.entry.nr)
        if arg is None:
            continue
        path = _read_tracee_string(pid, info.entry.args[arg])
        for hook in hooks:
            if path == os.fsencode(hook.path):
                hook.seen += 1
                if hook.seen == hook.nth:
                    hook.action()
                    hook.fired = True


# ---------------------------------------------------------------------------------------------
# The device.


@dataclass
class RunResult:
    status: int  # exit status, or 128 + signal number
    stdout: bytes
    stderr: bytes
    hooks: list = field(default_factory=list)


ROOT_IDS = (0, 0, 0)
USER_IDS = (1000, 1000, 1000)
# `simdevice.py run`'s status when no device can be built here (CannotRun), a status the program
# under test never exits with.
CANNOT_RUN_STATUS = 125


class SimDevice:
    """One fresh simulated device; use as a context manager.

    Paths given to the methods are paths on the device ("/system/bin/archivemanager");
    `host_path` turns one into the path the host sees. Only one device may be active in a
    process at a time (they share the namespace's eth0)."""

    _active: Optional["SimDevice"] = None

    def __init__(self, source_size: int = DEFAULT_SOURCE_SIZE, model: Optional[str] = MODEL,
                 sdk: Optional[str] = SDK, mac: str = ETH0_MAC, remount_flag: str = "0", android: bool = False):
        self.source_size = source_size
        self.android = android
        self.source = source_content(source_size)
        self.initial = dict(model=model, sdk=sdk, mac=mac, remount_flag=remount_flag)
        self.tmp: Optional[str] = None
        self.root = ""
        self._links: list = []
        self._aux_count = 0
        self._users: Optional[DeviceUsers] = None

    # -- life cycle -------------------------------------------------------------------------

    def __enter__(self) -> "SimDevice":
        self.build()
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def build(self) -> None:
        enter_namespaces()
        if SimDevice._active is not None:
            raise RuntimeError("another simulated device is active in this process")
        SimDevice._active = self
        try:
            self._build()
        except BaseException:
            self.close()
            raise

    def _build(self) -> None:
        self.tmp = tempfile.mkdtemp(prefix="simdevice-")
        self.root = os.path.join(self.tmp, "root")
        self._sysfs = os.path.join(self.tmp, "sysfs")
        self._aux = os.path.join(self.tmp, "aux")
        for d in (self.root, self._sysfs, self._aux):
            os.mkdir(d, 0o700)
        if self.android:
            self._users = DeviceUsers(root=self.root)
        _mount("simdevice", self.root, "tmpfs", MS_NOSUID, "mode=0755," + self._owner_options())
        _mount("simdevice-aux", self._aux, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700")
        if self._users is not None:
            self._users.mount_in_network("sysfs", self._sysfs, "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC)
        else:
            _mount("sysfs", self._sysfs, "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC)

        self._add_link("eth0", "address", self.initial["mac"])
        self._add_link("simremount")
        self.set_remount_flag(self.initial["remount_flag"])

        self._build_base()
        self._build_kernel_files()
        self.mkdir("/system", 0o755)
        self.mkdir("/system/bin", 0o755)
        self.write_file(SOURCE_PATH, self.source, 0o700)
        self.write_file(ALERTMANAGER_PATH, ALERTMANAGER_CONTENT, 0o755)
        self.write_file(PREINSTALL_PATH, PREINSTALL_CONTENT, 0o755)
        self.set_build_prop(sdk=self.initial["sdk"], model=self.initial["model"])
        if self.android:
            self.mkdir("/system/lib", 0o755)
            for path, mode in ANDROID_PLATFORM_FILES:
                with open(os.path.join(ANDROID_PLATFORM, path.lstrip("/")), "rb") as f:
                    self.write_file(path, f.read(), mode)
            self.set_properties(sdk=self.initial["sdk"], model=self.initial["model"])
        self.mkdir("/data", 0o771)
        self.mkdir(PRIVATE_PARENT, 0o700)
        if self._users is not None:
            # The device's own mount namespace, where its holder sleeps and its programs run.
            self._users.seal()
            self._users.set_boot_id(host_boot_id())
            # /proc/sys belongs to the host's root, which is no one inside: the boot id is read
            # from a procfs file the namespace's root owns instead (see DeviceUsers).
            self._bind_file(self.host_path(self._users.environ_path), self.host_path(BOOT_ID_PATH))

    def _build_base(self) -> None:
        r = self.root
        os.mkdir(r + "/usr", 0o755)
        self._bind_readonly("/usr", r + "/usr")
        for name in ("bin", "sbin", "lib", "lib32", "lib64", "libx32"):
            host = "/" + name
            if os.path.islink(host):
                os.symlink(os.readlink(host), r + host)
                self._own(r + host)
            elif os.path.isdir(host):  # a host without merged /usr
                os.mkdir(r + host, 0o755)
                self._bind_readonly(host, r + host)
        self.mkdir("/dev", 0o755)
        for node in ("urandom", "null"):
            self._bind_file("/dev/" + node, r + "/dev/" + node)
        self.mkdir("/simdevice", 0o755)

    def _build_kernel_files(self) -> None:
        r = self.root
        os.mkdir(r + "/proc", 0o555)
        _mount("proc", r + "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC)
        os.mkdir(r + "/sys", 0o755)
        _mount("simdevice-sys", r + "/sys", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
               "mode=0755," + self._owner_options())
        # class/net/eth0 is a relative symbolic link to ../../devices/virtual/net/eth0, so the
        # devices directory has to sit at the same place relative to class/net.
        for d in ("class", "class/net", "class/remount", "devices", "devices/virtual", "devices/virtual/net"):
            self.mkdir(f"/sys/{d}", 0o755)
        for d in ("class/net", "devices/virtual/net"):
            _bind(f"{self._sysfs}/{d}", f"{r}/sys/{d}")
        self._bind_file(f"{self._sysfs}/class/net/simremount/ifalias", r + REMOUNT_FLAG_PATH)

    def close(self) -> None:
        """Unmounts everything, deletes the device's interfaces and removes its directory."""
        if SimDevice._active is not self:
            return
        try:
            if self._users is not None:
                # Its mount namespace goes with it, whose copies of the mounts below would
                # otherwise keep them busy.
                self._users.end_holder()
            if self.tmp is not None:
                # Deepest first; a lazy detach only for a mount a stray process still uses.
                for point in reversed(_mount_points_under(self.tmp)):
                    try:
                        _umount(point)
                    except OSError as e:
                        if e.errno == errno.EBUSY:
                            _umount(point, MNT_DETACH)
                        elif e.errno != errno.EINVAL:  # already gone with its parent
                            raise
                left = _mount_points_under(self.tmp)
                if left:
                    # Never delete recursively through a mount (it could be the host's /usr).
                    raise RuntimeError(f"simulated device still has mounts: {left}")
            for name in reversed(self._links):
                _ip("link", "del", name, check=False, users=self._users)
            self._links.clear()
            if self._users is not None:
                self._users.close()
                self._users = None
            if self.tmp is not None:
                shutil.rmtree(self.tmp)
                self.tmp = None
        finally:
            SimDevice._active = None

    # -- paths and files --------------------------------------------------------------------

    def host_path(self, path: str) -> str:
        if not path.startswith("/") or "/../" in path + "/":
            raise ValueError(f"not an absolute device path: {path!r}")
        return self.root + path

    # Owners are device ids throughout: in Android mode the host sees each as the id it maps to.

    def host_id(self, device_id: int) -> int:
        """The host's id for a device user or group id."""
        return device_id if self._users is None else self._users.host_id(device_id)

    def _device_id(self, host_id: int) -> int:
        return host_id if self._users is None else self._users.device_id(host_id)

    def _owner_options(self) -> str:
        return f"uid={self.host_id(0)},gid={self.host_id(0)}"

    def _own(self, host_path: str, uid: int = 0, gid: int = 0) -> None:
        os.chown(host_path, self.host_id(uid), self.host_id(gid), follow_symlinks=False)

    def mkdir(self, path: str, mode: int = 0o755, uid: int = 0, gid: int = 0) -> None:
        p = self.host_path(path)
        os.mkdir(p)
        self._own(p, uid, gid)
        os.chmod(p, mode)

    def write_file(self, path: str, data: bytes, mode: int = 0o644, uid: int = 0, gid: int = 0) -> None:
        """Creates the file, or rewrites it in place (same inode), with exactly these bytes,
        owner and mode."""
        p = self.host_path(path)
        fd = os.open(p, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
            os.fchown(fd, self.host_id(uid), self.host_id(gid))
            os.fchmod(fd, mode)
        finally:
            os.close(fd)

    def read_file(self, path: str) -> bytes:
        with open(self.host_path(path), "rb") as f:
            return f.read()

    def exists(self, path: str) -> bool:
        return os.path.lexists(self.host_path(path))

    def remove(self, path: str) -> None:
        p = self.host_path(path)
        if os.path.isdir(p) and not os.path.islink(p):
            shutil.rmtree(p)
        else:
            os.unlink(p)

    def chmod(self, path: str, mode: int) -> None:
        os.chmod(self.host_path(path), mode)

    def chown(self, path: str, uid: int, gid: int) -> None:
        self._own(self.host_path(path), uid, gid)

    def symlink(self, target: str, path: str) -> None:
        """Puts a symbolic link at `path` (replacing what is there) pointing to `target`."""
        if self.exists(path):
            self.remove(path)
        os.symlink(target, self.host_path(path))
        self._own(self.host_path(path))

    def set_label(self, path: str, value: Optional[bytes]) -> None:
        """Sets the exact bytes of the file's security.selinux attribute; None removes it."""
        p = self.host_path(path)
        if value is None:
            try:
                os.removexattr(p, SELINUX_XATTR, follow_symlinks=False)
            except OSError as e:
                if e.errno != errno.ENODATA:
                    raise
        else:
            os.setxattr(p, SELINUX_XATTR, value, follow_symlinks=False)

    def stat(self, path: str) -> os.stat_result:
        """lstat of a device file, its owner and group as the device sees them."""
        st = os.stat(self.host_path(path), follow_symlinks=False)
        if self._users is None:
            return st
        kind, (fields, named) = st.__reduce__()
        fields = list(fields)
        fields[4], fields[5] = self._device_id(st.st_uid), self._device_id(st.st_gid)
        return kind(fields, named)

    def listing(self, path: str) -> dict:
        """What is below a device directory: relative name -> (kind, mode, uid, gid, content),
        content being the bytes of a regular file, the target of a link, None otherwise."""
        top = self.host_path(path)
        out = {}
        for dirpath, dirnames, filenames in os.walk(top):
            for name in sorted(dirnames + filenames):
                p = os.path.join(dirpath, name)
                st = os.lstat(p)
                content = None
                if stat.S_ISREG(st.st_mode):
                    with open(p, "rb") as f:
                        content = f.read()
                elif stat.S_ISLNK(st.st_mode):
                    content = os.readlink(p)
                kind = "dir" if stat.S_ISDIR(st.st_mode) else "file" if stat.S_ISREG(st.st_mode) else \
                    "link" if stat.S_ISLNK(st.st_mode) else "other"
                out[os.path.relpath(p, top)] = (kind, stat.S_IMODE(st.st_mode), self._device_id(st.st_uid),
                                                self._device_id(st.st_gid), content)
        return out

    # -- system properties ------------------------------------------------------------------

    def set_build_prop(self, sdk: Optional[str] = SDK, model: Optional[str] = MODEL,
                       extra: Iterable[str] = ()) -> None:
        """Rewrites /system/build.prop; a property given as None is left out (unset)."""
        lines = ["# build properties of the simulated velmor417 device"]
        if sdk is not None:
            lines.append(f"ro.build.version.sdk={sdk}")
        if model is not None:
            lines.append(f"ro.product.model={model}")
        lines.extend(extra)
        self.write_file(BUILD_PROP_PATH, ("\n".join(lines) + "\n").encode(), 0o644)

    def set_properties(self, sdk: Optional[str] = SDK, model: Optional[str] = MODEL,
                       extra: Iterable[tuple] = ()) -> None:
        """Android mode: rewrites the property area /dev/__properties__ with these properties
        ((name, value) pairs in `extra`); one given as None is left out (unset). A program that
        is already running keeps the area it mapped at its start."""
        if not self.android:
            raise RuntimeError("only a device in Android mode has a property area")
        pairs = [("ro.build.version.sdk", sdk), ("ro.product.model", model)]
        property_area.write(self.host_path(PROPERTY_AREA_PATH),
                            [(n, v) for n, v in pairs if v is not None] + list(extra), owner=self.host_id(0))

    def set_device_properties(self, sdk: Optional[str] = SDK, model: Optional[str] = MODEL) -> None:
        """Sets the SDK level and model where the program reads them: the property area in
        Android mode (build.prop keeps its values there), /system/build.prop otherwise."""
        if self.android:
            self.set_properties(sdk=sdk, model=model)
        else:
            self.set_build_prop(sdk=sdk, model=model)

    # -- kernel files -----------------------------------------------------------------------

    def _add_link(self, name: str, *options: str) -> None:
        result = _ip("link", "add", name, *options, "type", "bridge", check=False, users=self._users)
        if result.returncode != 0:
            raise OSError(f"ip link add {name}: {result.stderr.decode(errors='replace').strip()}")
        self._links.append(name)

    def _write_alias(self, link: str, text: str) -> None:
        data = text.encode()
        if len(data) > 255 or b"\n" in data:
            raise ValueError("an interface alias holds at most 255 bytes and no line feed")
        # The kernel stores the alias without a final line feed and shows a non-empty one
        # followed by "\n"; writing nothing clears it (the file then reads empty).
        with open(f"{self._sysfs}/class/net/{link}/ifalias", "wb", buffering=0) as f:
            f.write(data or b"\n")

    def set_remount_flag(self, text: str) -> None:
        """The remount flag file then reads `text` + "\\n", or nothing for ""."""
        self._write_alias("simremount", text)

    def set_eth0_address_text(self, text: str) -> None:
        """Makes /sys/class/net/eth0/address read `text` + "\\n" (still a root-owned sysfs
        file), for texts no real MAC address has, such as capital letters."""
        if "simmac" not in self._links:
            self._add_link("simmac")
            self._bind_file(f"{self._sysfs}/class/net/simmac/ifalias", self.host_path(ETH0_ADDRESS_PATH))
        self._write_alias("simmac", text)

    def remove_eth0(self) -> None:
        if self.exists(ETH0_ADDRESS_PATH) and os.path.ismount(self.host_path(ETH0_ADDRESS_PATH)):
            _umount(self.host_path(ETH0_ADDRESS_PATH))
        _ip("link", "del", "eth0", users=self._users)
        self._links.remove("eth0")

    def use_changing_boot_id(self) -> None:
        """Binds procfs's random uuid over the boot id: still a root-owned procfs file, but it
        reads a new value each time, never this boot's id. In Android mode, where no file of
        /proc/sys reads as root's, the boot id's stand-in reads a random id of no boot instead."""
        if self._users is not None:
            self._users.set_boot_id(self.read_file("/proc/sys/kernel/random/uuid").decode().strip())
            return
        self._bind_file(self.host_path("/proc/sys/kernel/random/uuid"), self.host_path(BOOT_ID_PATH))

    def move_to_tmpfs(self, path: str, content: Optional[bytes] = None) -> None:
        """Binds a root-owned tmpfs file over a kernel file: same path, wrong file system.
        Its content is the kernel file's current content unless given."""
        if content is None:
            content = self.read_file(path)
        self._aux_count += 1
        aux = f"{self._aux}/file{self._aux_count}"
        with open(aux, "wb") as f:
            f.write(content)
        self._own(aux)
        os.chmod(aux, 0o444)
        self._bind_file(aux, self.host_path(path))

    def bind_over(self, path: str, source_host_path: str) -> None:
        """Binds any host file (or device file, via host_path) over a device file."""
        self._bind_file(source_host_path, self.host_path(path))

    def set_urandom(self, state: str) -> None:
        """"device": the host's /dev/urandom node (as built); "empty": an empty regular file
        (reads end at once); "missing": no /dev/urandom at all."""
        p = self.host_path("/dev/urandom")
        if os.path.ismount(p):
            _umount(p)
        if state == "device":
            self._bind_file("/dev/urandom", p)
        elif state == "empty":
            self.write_file("/dev/urandom", b"", 0o444)
        elif state == "missing":
            if os.path.lexists(p):
                os.unlink(p)
        else:
            raise ValueError(f"unknown /dev/urandom state {state!r}")

    def unmount(self, path: str) -> None:
        _umount(self.host_path(path))

    def _bind_file(self, source: str, target: str) -> None:
        if not os.path.exists(target):
            with open(target, "wb"):
                pass
        _bind(source, target)

    def _bind_readonly(self, source: str, target: str) -> None:
        """Binds `source` onto `target` (an existing file or directory of its kind), read-only.

        A bind takes its source's flags, but a remount is not propagated: made read-only in
        place, the bind would stay writable in the copy of the device's mount namespace (Android
        mode). So it is made read-only on a staging point of the private aux directory first, and
        that read-only mount is bound onto the target."""
        stage = f"{self._aux}/stage"
        if os.path.isdir(source):
            os.mkdir(stage, 0o700)
        else:
            with open(stage, "wb"):
                pass
        try:
            _bind(source, stage, readonly=True)
            try:
                _bind(stage, target)
            finally:
                _umount(stage)
        finally:
            (os.rmdir if os.path.isdir(stage) else os.unlink)(stage)

    # -- runs -------------------------------------------------------------------------------

    def install_program(self, binary: str) -> str:
        """Makes `binary` (a host path) available in the device; returns its device path."""
        target = self.host_path(PROGRAM_PATH)
        if os.path.ismount(target):
            _umount(target)
        if not os.path.exists(target):
            with open(target, "wb"):
                pass
        self._bind_readonly(os.path.realpath(binary), target)
        return PROGRAM_PATH

    def run(self, argv: Sequence[str], uids: Sequence[int] = ROOT_IDS, gids: Optional[Sequence[int]] = None,
            hooks: Sequence[OpenHook] = (), timeout: float = 120.0, stdout: Optional[int] = None,
            closed_std: Sequence[int] = (), env: Optional[dict] = None) -> RunResult:
        """Runs `argv` (device paths) chrooted in the device with real, effective and saved user
        ids `uids` (group ids `gids`, by default the same numbers) and returns its status and
        output. With hooks the run is traced (see OpenHook). `stdout`: a descriptor to give the
        program as its standard output instead of a capture file (the result's stdout is then
        empty); `closed_std`: the standard descriptors (of 0, 1 and 2) to close before it starts;
        `env`: variables added to the minimal environment. SIGPIPE is at its default action in
        the program."""
        if gids is None:
            gids = uids
        if hooks and not all(h.nth >= 1 for h in hooks):
            raise ValueError("a hook counts opens from 1")
        traced = bool(hooks)
        root = self.root

        users = self._users

        def in_child() -> None:
            if users is not None:
                users.enter_network()
                users.enter()  # the device's mount namespace: its root is the device's
            else:
                os.chroot(root)
            os.chdir("/")
            os.setgroups([] if any(gids) else [0])
            os.setresgid(*gids)
            os.setresuid(*uids)
            for fd in closed_std:
                os.close(fd)
            if traced:
                _check(_libc.ptrace(PTRACE_TRACEME, 0, None, None), "PTRACE_TRACEME")

        environment = {"PATH": "/system/bin:/usr/bin:/usr/sbin", **(env or {})}
        with tempfile.TemporaryFile(dir=self.tmp) as out, tempfile.TemporaryFile(dir=self.tmp) as err:
            proc = subprocess.Popen(list(argv), stdin=subprocess.DEVNULL, stdout=out if stdout is None else stdout,
                                    stderr=err, env=environment, preexec_fn=in_child, close_fds=True,
                                    restore_signals=True)
            if traced:
                watchdog = threading.Timer(timeout, lambda: _kill_quietly(proc.pid))
                watchdog.start()
                try:
                    raw = _trace_until_exit(proc.pid, hooks)
                finally:
                    watchdog.cancel()
                    watchdog.join()
                proc.returncode = os.waitstatus_to_exitcode(raw)
            else:
                try:
                    proc.wait(timeout)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
                    raise
            status = proc.returncode if proc.returncode >= 0 else 128 - proc.returncode
            out.seek(0)
            err.seek(0)
            return RunResult(status, out.read(), err.read(), list(hooks))

    def run_program(self, binary: str, args: Sequence[str] = (), wrapper: Sequence[str] = (),
                    **kwargs) -> RunResult:
        """Installs the program under test and runs it with `args`, optionally under a wrapper
        command (strace, qemu-arm); in Android mode the wrapper runs the emulator, which runs the
        program. Keyword arguments as for `run`. Hooks trace the wrapper's process: they work
        with an emulator that runs the program inside its own process (qemu-arm passes the
        program's opens through with the same path texts), not with a wrapper that traces it
        (strace)."""
        program = self.install_program(binary)
        emulator = list(EMULATOR) if self.android else []
        env = kwargs.get("env") or {}
        if emulator and "LD_PRELOAD" in env:
            # The emulator is a dynamically linked host program itself: a preload meant for the
            # program goes to the guest's environment alone, through qemu's -E.
            env = dict(env)
            emulator += ["-E", "LD_PRELOAD=" + env.pop("LD_PRELOAD")]
            kwargs["env"] = env
        return self.run([*wrapper, *emulator, program, *args], **kwargs)


def _kill_quietly(pid: int) -> None:
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


# ---------------------------------------------------------------------------------------------
# Command line.


def _source_size(text: str) -> int:
    size = int(text)
    if not 1 <= size <= MAX_SOURCE_SIZE:
        raise argparse.ArgumentTypeError(f"must be 1 to {MAX_SOURCE_SIZE}")
    return size


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="simdevice.py", description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("profile", help="write the CMake profile of the simulated device of this boot")
    p.add_argument("out", help="the profile file to write")
    p.add_argument("--source-size", type=_source_size, default=DEFAULT_SOURCE_SIZE,
                   help=f"byte size of the source executable (default {DEFAULT_SOURCE_SIZE})")
    r = sub.add_parser("run", help="run a program on a fresh simulated device")
    r.add_argument("--source-size", type=_source_size, default=DEFAULT_SOURCE_SIZE,
                   help="byte size of the installed source executable; must match the profile")
    r.add_argument("--android", action="store_true",
                   help="Android mode: the device's loader and C library and its property area; BINARY is the "
                        "device build, run under qemu-arm")
    r.add_argument("--wrapper", default="", help='command to run the program under, e.g. "strace -f"')
    r.add_argument("binary", help="the program, a host path")
    r.add_argument("args", nargs=argparse.REMAINDER, help="its arguments")
    ns = parser.parse_args(argv)

    if ns.command == "profile":
        write_profile(ns.out, ns.source_size)
        return 0
    if os.geteuid() != 0:
        print("simdevice.py run: needs root", file=sys.stderr)
        return 1
    try:
        with SimDevice(source_size=ns.source_size, android=ns.android) as device:
            result = device.run_program(ns.binary, ns.args, wrapper=shlex.split(ns.wrapper))
    except CannotRun as e:
        print(f"simdevice.py run: no simulated device here: {e}", file=sys.stderr)
        return CANNOT_RUN_STATUS
    sys.stdout.buffer.write(result.stdout)
    sys.stdout.buffer.flush()
    sys.stderr.buffer.write(result.stderr)
    sys.stderr.buffer.flush()
    return result.status


if __name__ == "__main__":
    sys.exit(main())
