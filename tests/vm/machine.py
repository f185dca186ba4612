#!/usr/bin/python3
"""The 32-bit ARM machine: an ARM kernel under qemu-system-arm, with the device inside.

  machine.py profile OUT.cmake
      Writes the CMake profile of a program built for this machine (the simulated device's
      settings, with the machine's boot id).

  machine.py prepare DIR
      Fetches Debian's armhf kernel and busybox-static with `apt-get download`, unpacks them with
      `dpkg-deb -x` under DIR (nothing is installed into the host) and builds DIR/initramfs.cpio
      from busybox, tests/vm/init.sh and the Debian kernel's own modules (depmod -b); checks the
      committed Android kernel against its recorded digest.

As a module, `Machine` boots a kernel with a set of virtio disks and a job: a shell script
that the machine's /init sources from the "payload" disk. What the job leaves in /out comes
back to the host as files. The kernel, the file system of /data with its mount options, and the
userspace the programs run on are parameters of the machine (KERNELS: Debian's armhf kernel, or
Android's own 3.10 emulator kernel; DATA_MOUNTS: ext4 with its defaults or the device's options,
f2fs as a device of that era mounts it; USERSPACES: the ARM build on Debian's armel glibc, or the
device build on Android 4.4.4's own loader and C library). Both kernels boot the same initramfs.

The machine. `qemu-system-arm -M virt,highmem=off -cpu cortex-a15` (without highmem=off the
armmp kernel finds no PCIe disks), no accelerator, one CPU. The only network is
`-nic user,restrict=on` with the profile's MAC: a real virtio eth0 whose sysfs address reads
back that MAC, and restrict=on lets nothing leave the machine. Disks are found inside by their
serial numbers ("payload", "out", "system", "data", "scratch", "slots").
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import shlex
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import time
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Sequence, Tuple

_HERE = os.path.dirname(os.path.abspath(__file__))
_REPO = os.path.abspath(os.path.join(_HERE, "..", ".."))
sys.path.insert(0, os.path.join(_REPO, "tools", "simdevice"))
sys.path.insert(0, os.path.join(_REPO, "tools", "android"))

import property_area  # noqa: E402
import simdevice  # noqa: E402

KERNEL_PACKAGE = "linux-image-armmp"
BUSYBOX_PACKAGE = "busybox-static"
ARCH = "armhf"
# Loaded by /init; crc32c_generic is named because ext4 only soft-depends on a crc32c provider
# and the CPU-specific one needs ARMv8 instructions this CPU lacks.
MODULES = ("crc32c_generic", "virtio_pci", "virtio_blk", "virtio_net", "ext4")
# In the initramfs too, loaded by the jobs that need them: loop devices (one disk holding many
# file systems, tests/vm/state_slots.py) and f2fs for an f2fs /data (FILE_SYSTEMS).
JOB_MODULES = ("loop", "crc32_generic", "f2fs")

# The machine's boot id. The kernel draws a new random boot id at every boot and offers no way
# to set it, while the program has to be built (its expected boot id compiled in) before the
# machine boots, since it travels on the machine's payload disk. So the machine takes the
# build's id: the job writes it into a procfs sysctl file and binds that file over
# /proc/sys/kernel/random/boot_id. The gate still reads a root-owned regular file on procfs,
# with the real procfs magic, through the same path.
BOOT_ID = "6d0c3a5e-41b7-4f29-8e0a-417a5e1b0c3d"

# The armel runtime the ARM build's programs need inside the machine: the cross compiler's C library,
# libstdc++ and libgcc_s (cmake/toolchains/arm-linux-gnueabi.cmake), whose loader and directory the
# programs name; GoogleTest and libcrypto are linked into them statically.
ARMEL_LIBRARY_DIR = "/usr/arm-linux-gnueabi/lib"
ARMEL_LOADER = ARMEL_LIBRARY_DIR + "/ld-linux.so.3"

# Android 4.4.4's loader and C library, as the device's /system carries them: {path under
# /system: (mode, owner uid, gid)}, owners and modes as Android 4.4's file system configuration
# gives them (system/bin root:shell, everything else root:root).
ANDROID_PLATFORM = os.path.join(_REPO, "device-platform", "android-4.4.4-ktu84q", "system")
ANDROID_SYSTEM_FILES = {
    "bin/linker": (0o755, 0, 2000),
    "lib/libc.so": (0o644, 0, 0),
    "lib/libm.so": (0o644, 0, 0),
    "lib/libdl.so": (0o644, 0, 0),
}
# With adbd (`Machine(adbd=...)`): the shell every `adb shell` runs, /system/bin/sh → mksh, and
# toolbox with its libraries (device-platform/android-4.4.4-ktu84q), owned as above.
ANDROID_SHELL_FILES = {
    "bin/mksh": (0o755, 0, 2000),
    "bin/toolbox": (0o755, 0, 2000),
    "lib/libcutils.so": (0o644, 0, 0),
    "lib/liblog.so": (0o644, 0, 0),
    "lib/libusbhost.so": (0o644, 0, 0),
    "lib/libselinux.so": (0o644, 0, 0),
    "lib/libstdc++.so": (0o644, 0, 0),
}
# The links to toolbox that Android 4.4's build installs in /system/bin, those an operator's commands
# use (a name toolbox lacks would answer "no such tool").
TOOLBOX_LINKS = ("cat", "chmod", "chown", "cmp", "date", "dd", "df", "getprop", "grep", "id", "kill", "ln", "ls",
                 "md5", "mkdir", "mount", "mv", "ps", "readlink", "rm", "rmdir", "setprop", "sleep", "sync", "touch",
                 "umount")
# Android 4.4's adbd (device-platform/cm11-ramdisk-falcon): static, started by the machine's init.
ADBD = os.path.join(_REPO, "device-platform", "cm11-ramdisk-falcon", "sbin", "adbd")
# The su programs /system/xbin can hold (`build_system_image(..., su=NAME)`): tests/vm/su.c built
# static with Debian's cross compiler (static_arm_program), installed root:root 06755 as root managers
# install theirs; adbd's PATH holds /system/xbin, so a shell's `su -c CMD` finds it.
SU_PROGRAMS = {
    # Root for real (uid, gid and groups 0). Both print the warning Android 4.4's loader prints at
    # every start of a binary with text relocations, so that root's id and the lack of it are each
    # read through that noise.
    "root": ("-DSU_FULL_ROOT", "-DSU_LINKER_WARNING"),
    # Only the setuid bit: the effective uid 0, the real uid the caller's (2000 from a secure adbd).
    "effective-uid": ("-DSU_LINKER_WARNING",),
}
SU_SOURCE = os.path.join(_HERE, "su.c")
ARM_CC = "arm-linux-gnueabi-gcc"
# The TCP port adbd listens on inside the machine (service.adb.tcp.port); the host reaches it
# through QEMU's user network, from the loopback port `Adbd.host_port`.
ADBD_PORT = 5555


# The kernels the machine boots (`Machine(kernel=...)`), both with the same initramfs and /init.
@dataclass(frozen=True)
class Kernel:
    name: str  # how results name it, with its version
    # QEMU's virtio transport: "pci" (virtio-blk-pci, virtio-net-pci) or "mmio" (virtio-blk-device,
    # virtio-net-device, the transport of a kernel without PCI).
    transport: str
    # Whether `poweroff -f` stops QEMU. A kernel that only halts leaves QEMU running: the host
    # stops it once the guest has printed its last line (`LAST_LINE`).
    powers_off: bool
    file_systems: Tuple[str, ...]  # what /data can be (FILE_SYSTEMS)
    image: str = ""  # the kernel file; empty: the Debian kernel `prepare` unpacked
    # What the kernel reports as every file's "security.selinux", whatever the disk holds; None:
    # the label on disk.
    label: Optional[bytes] = None


# Android's 3.10 emulator kernel, of a later Android generation than the device's; it stands in for
# the device's kernel generation, not its vendor kernel (device-platform/android-goldfish-3.10,
# PROVENANCE.md): ext4, virtio and loop built in, no modules, no f2fs, no devtmpfs.
GOLDFISH_KERNEL = os.path.join(_REPO, "device-platform", "android-goldfish-3.10", "kernel-qemu")
KERNELS = {
    "debian": Kernel("Debian's Linux {version}", "pci", True, ("ext4", "f2fs")),
    # SELinux is built in and always on, and the machine loads no policy (a device loads its own
    # from its boot image): until a policy is loaded the kernel names every file's label by its
    # initial security id, "unlabeled".
    "goldfish": Kernel("Android's Linux 3.10.0+ (goldfish)", "mmio", False, ("ext4",), GOLDFISH_KERNEL,
                       b"unlabeled\0"),
}
# What /init prints just before it powers the machine off, and nothing else prints.
LAST_LINE = "vm-init: power off"
# What a job with adbd prints once adbd runs, and the file whose creation ends such a job (any
# user may create it: a secure adbd's shell runs as uid 2000).
ADBD_LINE = "vm-init: adbd started"
ADBD_STOP = "/run/host/stop"


@dataclass(frozen=True)
class Userspace:
    name: str  # how results name the configuration; empty for the ARM build, the first one
    # Shell text at the start of every job: puts in place what the programs' loader and C
    # library need.
    setup: str


USERSPACES = {
    # The ARM build: dynamically linked against the armel glibc of Debian's cross compiler, whose
    # loader and libraries the payload carries; they go where the programs name them.
    "glibc": Userspace("", r"""
mkdir -p /usr/arm-linux-gnueabi
ln -s /payload/lib/arm-linux-gnueabi /usr/arm-linux-gnueabi/lib
"""),
    # The device build, run directly by the kernel with its interpreter /system/bin/linker, which
    # /system carries with libc, libm and libdl (ANDROID_SYSTEM_FILES). That C library maps its
    # properties from /dev/__properties__ at start-up, and only from a file owned by root:root
    # that group and others cannot write; the host wrote the area (property_area.py) and init puts
    # it there, as the device's init does.
    "bionic": Userspace("device build on Android 4.4.4", r"""
cp /payload/__properties__ /dev/__properties__ && chown 0:0 /dev/__properties__ &&
  chmod 0444 /dev/__properties__ || die "cannot write /dev/__properties__"
"""),
}
# The device's properties: in /system/build.prop for the ARM build, from the property service
# on the bionic userspace.
DEVICE_PROPERTIES = {"ro.build.version.sdk": simdevice.SDK, "ro.product.model": simdevice.MODEL}


@dataclass(frozen=True)
class Adbd:
    """adbd in the machine (bionic userspace only). `root`: ro.secure=0, ro.debuggable=1 and
    ro.adb.secure=0, a root shell with no key, as a userdebug build's adbd gives; otherwise
    ro.secure=1 and ro.adb.secure=1, a shell as uid 2000 that only hosts holding a key of
    `adb_keys` (the text of /adb_keys, the hosts' adbkey.pub files) may open. `host_port`: the
    loopback port of the host forwarded to adbd's port, the adb device "127.0.0.1:PORT". (A second
    forward to the same adbd is no second device: this adbd leaves a second connection offline.)"""
    host_port: int
    root: bool = True
    adb_keys: bytes = b""

    def properties(self) -> Dict[str, str]:
        secure = "0" if self.root else "1"
        return {"service.adb.tcp.port": str(ADBD_PORT), "ro.secure": secure, "ro.debuggable": "1",
                "ro.adb.secure": secure}


# Sourced by a job with adbd after DEVICE_SH: `start_adbd` gives adbd what Android's init and
# ueventd would have (device nodes open to all, devpts, the network, /adb_keys) and starts it with
# the clean environment Android's init gives a service; `wait_for_host` waits until the host ends
# the job (ADBD_STOP).
ADBD_SH = r"""
ADBD_STOP=ADBD_STOP_PATH
start_adbd() {
  # busybox mdev leaves nodes 0660, where adbd cannot make its token and stays offline; these are
  # 0666 on a device.
  chmod 0666 /dev/urandom /dev/null /dev/ptmx /dev/tty || die "device nodes"
  mkdir -p /dev/pts
  mount -t devpts -o mode=0620,ptmxmode=0666 devpts /dev/pts || die "devpts"
  ifconfig lo 127.0.0.1 up && ifconfig eth0 10.0.2.15 netmask 255.255.255.0 up &&
    route add default gw 10.0.2.2 || die "network"
  # /data/local as Android 4.4's init makes it: root's, which the shell user may pass through but
  # neither list nor change (0751), holding /data/local/tmp, the shell user's (0771).
  mkdir -p /data/local/tmp && chown 0:0 /data/local && chmod 0751 /data/local &&
    chown 2000:2000 /data/local/tmp && chmod 0771 /data/local/tmp || die "/data/local"
  if [ -f /payload/adb_keys ]; then
    cp /payload/adb_keys /adb_keys && chmod 0644 /adb_keys || die "/adb_keys"
  fi
  mkdir -p -m 0777 "${ADBD_STOP%/*}"
  cp /payload/adbd /sbin/adbd && chmod 0750 /sbin/adbd || die "adbd"
  env -i PATH=/sbin:/system/sbin:/system/bin:/system/xbin LD_LIBRARY_PATH=/system/lib ANDROID_ROOT=/system \
    ANDROID_DATA=/data /sbin/adbd </dev/null >/out/adbd.log 2>&1 &
  echo "ADBD_LINE"
}

wait_for_host() {
  while [ ! -e "$ADBD_STOP" ]; do
    sleep 0.1
  done
}
""".replace("ADBD_LINE", ADBD_LINE).replace("ADBD_STOP_PATH", ADBD_STOP)


def configuration_names(userspace: str = "glibc", kernel: str = "debian") -> List[str]:
    """The userspace and kernel among `userspace` and `kernel` that are not the machine's defaults,
    as the work directories and summaries of a configuration name it."""
    return [n for n, default in ((userspace, "glibc"), (kernel, "debian")) if n != default]


def build_prop(values: Dict[str, str]) -> bytes:
    """build.prop lines holding `values`."""
    return "".join(f"{name}={value}\n" for name, value in values.items()).encode()


def profile_values() -> dict:
    values = simdevice.profile_values()
    values["PREFLIGHT_EXPECTED_BOOT_ID"] = BOOT_ID
    return values


def write_profile(out_path: str) -> None:
    lines = ["# Product profile of the ARM machine (tests/vm/machine.py profile): the simulated",
             "# device's settings with the machine's fixed boot id."]
    for name, value in profile_values().items():
        lines.append(f'set({name} "{value}" CACHE STRING "" FORCE)')
    lines.append('set(PREFLIGHT_VM_DEVICE ON CACHE BOOL "" FORCE)')
    text = "\n".join(lines) + "\n"
    tmp = out_path + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        f.write(text)
    os.replace(tmp, out_path)


# ---------------------------------------------------------------------------------------------
# The kernel and the initramfs.


def _run(cmd: Sequence[str], **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run(list(cmd), check=True, stdin=subprocess.DEVNULL, **kwargs)


def _apt_output(*args: str) -> str:
    return subprocess.run(["apt-cache", *args], check=False, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout


def _ensure_armhf_lists() -> None:
    """armhf package lists, so that `apt-get download` can fetch armhf packages. Adding the
    architecture only lets apt see its packages; nothing of it gets installed."""
    if ARCH not in subprocess.run(["dpkg", "--print-foreign-architectures"], check=True,
                                  stdout=subprocess.PIPE, text=True).stdout.split():
        _run(["dpkg", "--add-architecture", ARCH])
    if "Depends:" not in _apt_output("depends", f"{KERNEL_PACKAGE}:{ARCH}"):
        _run(["apt-get", "update", "-qq"])


def _kernel_package() -> str:
    for line in _apt_output("depends", f"{KERNEL_PACKAGE}:{ARCH}").splitlines():
        line = line.strip()
        if line.startswith("Depends: linux-image-"):
            return line.split()[1].split(":")[0]
    raise RuntimeError(f"apt-cache does not know {KERNEL_PACKAGE}:{ARCH}")


def prepare(directory: str) -> dict:
    """Fetches, unpacks and builds everything under `directory`; returns the machine's facts.
    Done once: a directory that already holds a complete machine is reused."""
    # The committed kernel must be the one its provenance names.
    _run(["bash", os.path.join(os.path.dirname(GOLDFISH_KERNEL), "check.sh")], stdout=subprocess.DEVNULL)
    # So must adbd, which a job may start.
    _run(["bash", os.path.join(os.path.dirname(os.path.dirname(ADBD)), "check.sh")], stdout=subprocess.DEVNULL)
    facts_path = os.path.join(directory, "machine.json")
    initramfs_source = os.path.join(_HERE, "init.sh")
    with open(initramfs_source, "rb") as f:
        init_digest = hashlib.sha256(f.read()).hexdigest()
    if os.path.exists(facts_path):
        with open(facts_path, encoding="utf-8") as f:
            facts = json.load(f)
        if facts.get("init_sha256") == init_digest and facts.get("module_names") == list(MODULES + JOB_MODULES):
            return facts
    os.makedirs(directory, exist_ok=True)
    _ensure_armhf_lists()
    kernel_package = _kernel_package()
    debs = os.path.join(directory, "debs")
    unpacked = os.path.join(directory, "unpacked")
    for d in (debs, unpacked):
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
    # The download runs as root into a build directory the _apt user may not reach; apt's
    # sandbox user is not needed for a plain download.
    _run(["apt-get", "download", "-q", "-o", "APT::Sandbox::User=root",
          f"{kernel_package}:{ARCH}", f"{BUSYBOX_PACKAGE}:{ARCH}"], cwd=debs, stdout=subprocess.DEVNULL)
    for name in sorted(os.listdir(debs)):
        _run(["dpkg-deb", "-x", os.path.join(debs, name), unpacked])
    version = sorted(os.listdir(os.path.join(unpacked, "lib", "modules")))[-1]
    _run(["depmod", "-b", unpacked, version])

    # The modules and everything they depend on, as the kernel's own modules.dep says.
    module_files = []
    for module in MODULES + JOB_MODULES:
        shown = _run(["modprobe", "-d", unpacked, "-S", version, "--show-depends", module],
                     stdout=subprocess.PIPE, text=True).stdout
        for line in shown.splitlines():
            parts = line.split()
            if parts and parts[0] == "insmod" and parts[1] not in module_files:
                module_files.append(parts[1])

    tree = os.path.join(directory, "initramfs")
    shutil.rmtree(tree, ignore_errors=True)
    for d in ("bin", "proc", "dev", "lib/modules/" + version):
        os.makedirs(os.path.join(tree, d))
    shutil.copy2(os.path.join(unpacked, "bin", "busybox"), os.path.join(tree, "bin", "busybox"))
    shutil.copyfile(initramfs_source, os.path.join(tree, "init"))
    os.chmod(os.path.join(tree, "init"), 0o755)
    modules_root = os.path.join(unpacked, "lib", "modules", version)
    for path in module_files:
        relative = os.path.relpath(path, modules_root)
        os.makedirs(os.path.dirname(os.path.join(tree, "lib/modules", version, relative)), exist_ok=True)
        shutil.copy2(path, os.path.join(tree, "lib/modules", version, relative))
    for name in ("modules.order", "modules.builtin", "modules.builtin.modinfo"):
        source = os.path.join(modules_root, name)
        if os.path.exists(source):
            shutil.copy2(source, os.path.join(tree, "lib/modules", version, name))
    _run(["depmod", "-b", tree, version])
    files = _run(["find", ".", "-mindepth", "1"], cwd=tree, stdout=subprocess.PIPE).stdout
    with open(os.path.join(directory, "initramfs.cpio"), "wb") as out:
        subprocess.run(["cpio", "-o", "-H", "newc", "-R", "0:0", "--quiet"], cwd=tree, input=files,
                       stdout=out, check=True)
    shutil.copyfile(os.path.join(unpacked, "boot", f"vmlinuz-{version}"), os.path.join(directory, "vmlinuz"))
    facts = {"kernel_package": kernel_package, "kernel_version": version, "modules": len(module_files),
             "init_sha256": init_digest, "module_names": list(MODULES + JOB_MODULES)}
    with open(facts_path, "w", encoding="utf-8") as f:
        json.dump(facts, f)
    return facts


# ---------------------------------------------------------------------------------------------
# Disk images.


def make_ext4(image: str, source_dir: str, size_mib: int, device_mib: Optional[int] = None,
              label: str = "") -> None:
    """An ext4 file system of `size_mib` built from `source_dir` (owners, modes and extended
    attributes included) without any mount; the image file is `device_mib` long when given, so
    that space past the file system stays free for the power-cut markers."""
    with open(image, "wb") as f:
        f.truncate((device_mib or size_mib) << 20)
    # Inode tables and journal written out now: otherwise the kernel zeroes them in the
    # background after the mount, megabytes of writes that would crowd the power-cut log.
    cmd = ["mkfs.ext4", "-q", "-F", "-b", "4096", "-d", source_dir, "-E",
           "nodiscard,lazy_itable_init=0,lazy_journal_init=0"]
    if label:
        cmd += ["-L", label]
    _run(cmd + [image, f"{size_mib}M"])


def make_f2fs(image: str, source_dir: str, size_mib: int, device_mib: int, label: str = "") -> None:
    """An f2fs file system of `size_mib` filled from `source_dir` (owners and modes kept) by
    sload.f2fs, without any mount; the image file is `device_mib` long."""
    with open(image, "wb") as f:
        f.truncate(device_mib << 20)
    cmd = ["mkfs.f2fs", "-q", "-f", "-t", "0"]
    if label:
        cmd += ["-l", label]
    _run(cmd + [image, str(size_mib << 11)], stdout=subprocess.DEVNULL)
    _run(["sload.f2fs", "-P", "-f", source_dir, image], stdout=subprocess.DEVNULL)


def directory_mib(path: str) -> int:
    total = 0
    for dirpath, _, files in os.walk(path):
        for name in files:
            total += os.lstat(os.path.join(dirpath, name)).st_size
    return total >> 20


def armel_runtime(programs: Sequence[str]) -> Dict[str, str]:
    """The loader and every shared library the programs need, found by their DT_NEEDED entries
    in the cross compiler's armel library directory: {path inside the payload: host path}."""
    wanted, found = list(programs), {"lib/arm-linux-gnueabi/ld-linux.so.3": os.path.realpath(ARMEL_LOADER)}
    seen = set()
    while wanted:
        binary = wanted.pop()
        dynamic = subprocess.run(["arm-linux-gnueabi-readelf", "-d", binary], check=True,
                                 stdout=subprocess.PIPE, text=True).stdout
        for line in dynamic.splitlines():
            if "(NEEDED)" not in line:
                continue
            soname = line.split("[", 1)[1].split("]", 1)[0]
            if soname in seen:
                continue
            seen.add(soname)
            host = os.path.join(ARMEL_LIBRARY_DIR, soname)
            if not os.path.exists(host):
                raise RuntimeError(f"{soname} (needed by {binary}) is not in {ARMEL_LIBRARY_DIR}")
            found[f"lib/arm-linux-gnueabi/{soname}"] = os.path.realpath(host)
            wanted.append(os.path.realpath(host))
    return found


# ---------------------------------------------------------------------------------------------
# The device inside the machine.

# Labels of the guarded files, as Android's file contexts give them.
SYSTEM_LABELS = {
    simdevice.SOURCE_PATH: b"u:object_r:system_file:s0",
    simdevice.ALERTMANAGER_PATH: b"u:object_r:system_file:s0",
    simdevice.PREINSTALL_PATH: b"u:object_r:preinstall_exec:s0",
}

@dataclass(frozen=True)
class FileSystem:
    name: str
    size_mib: int  # of /data's file system; 2 MiB past it on the disk hold the power-cut markers
    modules: str  # loaded before /data is mounted (MODULES already has ext4's)


# mkfs.f2fs refuses images under about 52 MiB, and sload.f2fs runs out of blocks below 64.
FILE_SYSTEMS = {
    "ext4": FileSystem("ext4", 24, ""),
    # crc32_generic: f2fs only soft-depends on a crc32 provider, and the CPU-specific one needs
    # ARMv8 instructions this CPU lacks (busybox's modprobe does not read soft dependencies).
    "f2fs": FileSystem("f2fs", 64, "crc32_generic f2fs"),
}


def marker_offset(fs: str) -> int:
    """Where the power-cut markers (tests/vm/sync_marker.cpp) start: past the file system."""
    return FILE_SYSTEMS[fs].size_mib << 20


@dataclass(frozen=True)
class DataMount:
    name: str  # how results name the configuration
    options: str
    fs: str = "ext4"
    # What keeps the file system from writing back on a timer of its own during a power-cut
    # run, so that only the program's syncs make anything durable: mount options added to
    # `options`, and sysfs settings of the mounted file system (/sys/fs/FS/DEVICE/NAME).
    quiet_options: str = ""
    quiet_sysfs: Tuple[Tuple[str, str], ...] = ()


# How /data is mounted. "default": ext4's own defaults. "device": the options an Android 4.4
# device's fstab gives its ext4 /data. Among them noauto_da_alloc turns off ext4's habit of
# starting writeback of a file's delayed blocks when a rename replaces another file with it, a
# habit that can make up for a missing fsync before the rename. "f2fs": the options of an f2fs
# /data of that era's devices, with the newer kernel's defaults that era lacked turned off
# (inline data and dentries, discard), and the periodic checkpoint that era lacked pushed out
# of the run (cp_interval, seconds).
DATA_MOUNTS = {
    "default": DataMount("ext4, default options", "rw", quiet_options="commit=600"),
    "device": DataMount("ext4, device options", "rw,noatime,nosuid,nodev,barrier=1,data=ordered,noauto_da_alloc",
                        quiet_options="commit=600"),
    "f2fs": DataMount("f2fs, device options",
                      "rw,nosuid,nodev,noatime,nodiratime,inline_xattr,noinline_data,noinline_dentry,nodiscard,"
                      "background_gc=off", fs="f2fs", quiet_sysfs=(("cp_interval", "100000"),)),
}
# Options /proc/mounts may leave out, being ext4's defaults.
_UNLISTED_DEFAULTS = ("barrier=1", "data=ordered")


def data_mount_line(run: "Run") -> List[str]:
    """The fields of /data's line of /proc/mounts that `arrange_device` left in /out (data.mount)."""
    return run.files.get("data.mount", b"").decode(errors="replace").split()


def data_mount_problems(run: "Run", vm: "Machine") -> List[str]:
    """Which of the machine's /data settings the kernel did not apply, from the line of
    /proc/mounts and the sysfs values that `arrange_device` left in /out (data.mount, data.sysfs)."""
    line = data_mount_line(run)
    if len(line) < 4:
        return ["no /proc/mounts line of /data"]
    problems = [] if line[2] == vm.data.fs else [f"/data is {line[2]}, not {vm.data.fs}"]
    applied = set(line[3].split(","))
    problems += [f"/data was mounted without {o} (mounted {line[3]})" for o in vm.data_options.split(",")
                 if o not in applied and o not in _UNLISTED_DEFAULTS]
    found = set(run.files.get("data.sysfs", b"").decode().split())
    problems += [f"/data's sysfs setting {s} did not take" for s in vm.data_sysfs.split() if s not in found]
    return problems


# Sourced by the jobs after /init: `arrange_device` mounts the device's disks (/data as the
# machine's DATA_FS with DATA_OPTIONS, then its DATA_SYSFS settings) and `arrange_kernel_files`
# puts the kernel files the gate reads where the simulated device puts them, each still the
# kernel's own procfs or sysfs file.
DEVICE_SH = r"""
# mount_data DEVICE: /data on DEVICE as the machine's /data is mounted.
mount_data() {
  mount -t "$DATA_FS" -o "$DATA_OPTIONS" "$1" /data || return 1
  local setting
  for setting in $DATA_SYSFS; do
    echo "${setting#*=}" >"/kernel-sys/fs/$DATA_FS/${1##*/}/${setting%%=*}" || return 1
  done
}

arrange_device() {
  arrange_system
  data_disk=$(disk_by_serial data) || die "no data disk"
  mount_data "$data_disk" || die "cannot mount /data"
  grep ' /data ' /proc/mounts >/out/data.mount
  local setting
  for setting in $DATA_SYSFS; do
    echo "${setting%%=*}=$(cat "/kernel-sys/fs/$DATA_FS/${data_disk##*/}/${setting%%=*}")" >>/out/data.sysfs
  done
  arrange_kernel_files
}

# /system read-only, /data's mount point and its file system's modules.
arrange_system() {
  system_disk=$(disk_by_serial system) || die "no system disk"
  mkdir -p /system /data
  mount -t ext4 -o ro "$system_disk" /system || die "cannot mount /system"
  [ -z "$DATA_MODULES" ] || load_modules $DATA_MODULES || die "cannot load $DATA_MODULES"
}

arrange_kernel_files() {
  # The build's boot id (see BOOT_ID in tests/vm/machine.py): a procfs sysctl file holding it,
  # bound over the kernel's boot id file.
  echo "$BOOT_ID" >/proc/sys/kernel/domainname
  mount -o bind /proc/sys/kernel/domainname /proc/sys/kernel/random/boot_id || die "boot id"

  # /sys as on the simulated device: a tmpfs holding the kernel's own class/net and the device
  # directories its links point into, and need_remount, the alias file of the loopback
  # interface (a root-owned sysfs file whose content root can set), holding "0".
  mount -t tmpfs -o mode=0755 sys /sys
  mkdir -p /sys/class/net /sys/devices /sys/class/remount
  mount -o bind /kernel-sys/class/net /sys/class/net
  mount -o bind /kernel-sys/devices /sys/devices
  echo 0 >/kernel-sys/class/net/lo/ifalias
  : >/sys/class/remount/need_remount
  mount -o bind /kernel-sys/class/net/lo/ifalias /sys/class/remount/need_remount || die "need_remount"
}

# run_program NAME ARGS...: the program's output, error output and exit status into /out.
run_program() {
  local name=$1
  shift
  /payload/bin/ota-preflight "$@" >"/out/$name.stdout" 2>"/out/$name.stderr"
  echo $? >"/out/$name.status"
}
"""


def gmt_only_tzdata() -> bytes:
    """Android 4.4's time zone file (/system/usr/share/zoneinfo/tzdata) holding GMT alone. Without
    one the C library writes "couldn't find any tzdata" to standard error whenever a program formats
    a time (toolbox's `ls -l` does), and over adb that lands in every such command's output; with
    one, a zone it lacks ("localtime" on a device with no zone set) stays silent and falls back to
    GMT as on a device. Layout: a 24-byte header (version text, then the offsets of the index, the
    data and the zone table, big-endian), index entries of a 40-byte name, offset, length and raw
    GMT offset, and the zone itself in the TZif format (one type, GMT, no transitions)."""
    tzif = b"TZif" + bytes(16) + struct.pack(">6l", 0, 0, 0, 0, 1, 4) + struct.pack(">lBB", 0, 0, 0) + b"GMT\0"
    index = b"GMT".ljust(40, b"\0") + struct.pack(">3l", 0, len(tzif), 0)
    header_bytes = 24
    data_offset = header_bytes + len(index)
    return (b"tzdata2014b\0" + struct.pack(">3l", header_bytes, data_offset, data_offset + len(tzif))
            + index + tzif)


def static_arm_program(source: str, defines: Sequence[str], out: str) -> str:
    """A test program for the machine: the C file `source` built with `defines` by Debian's cross
    compiler (scripts/install-arm-deps.sh installs it), static, so that it runs on either userspace
    with no loader or library of its own. Returns `out`."""
    _run([ARM_CC, "-static", "-s", "-O2", "-std=gnu11", "-Wall", "-Wextra", "-Werror", *defines, "-o", out, source])
    return out


def build_system_image(image: str, work: str, userspace: str = "glibc", shell: bool = False,
                       tzdata: bool = True, su: Optional[str] = None) -> None:
    """/system: the three guarded files (with their labels) and build.prop, as the simulated
    device has them; for the bionic userspace also the device's loader and C library, and with
    `shell` the device's shell and toolbox (what adbd runs), with time-zone data unless `tzdata` is
    False (a device without it: see gmt_only_tzdata) and the su of SU_PROGRAMS named `su` in
    /system/xbin (none when None)."""
    if (su or not tzdata) and not shell:
        raise ValueError("su and the time-zone switch belong to a /system with the device's shell")
    tree = tempfile.mkdtemp(prefix="system-", dir=work)
    os.chmod(tree, 0o755)
    os.makedirs(os.path.join(tree, "bin"), 0o755)
    if userspace == "bionic":
        os.makedirs(os.path.join(tree, "lib"), 0o755)
        files = dict(ANDROID_SYSTEM_FILES, **(ANDROID_SHELL_FILES if shell else {}))
        for path, (mode, uid, gid) in files.items():
            host = os.path.join(tree, path)
            shutil.copyfile(os.path.join(ANDROID_PLATFORM, path), host)
            os.chown(host, uid, gid)
            os.chmod(host, mode)
        if shell:
            for name, target in [("sh", "mksh"), *((n, "toolbox") for n in TOOLBOX_LINKS)]:
                os.symlink(target, os.path.join(tree, "bin", name))
                os.lchown(os.path.join(tree, "bin", name), 0, 2000)
            if tzdata:
                zoneinfo = os.path.join(tree, "usr", "share", "zoneinfo")
                os.makedirs(zoneinfo, 0o755)
                with open(os.path.join(zoneinfo, "tzdata"), "wb") as f:
                    f.write(gmt_only_tzdata())
                for d in (zoneinfo, os.path.dirname(zoneinfo), os.path.dirname(os.path.dirname(zoneinfo))):
                    os.chmod(d, 0o755)
            if su:
                xbin = os.path.join(tree, "xbin")
                os.makedirs(xbin, 0o755)
                os.chmod(xbin, 0o755)
                program = static_arm_program(SU_SOURCE, SU_PROGRAMS[su], os.path.join(xbin, "su"))
                os.chown(program, 0, 0)
                os.chmod(program, 0o6755)  # after the chown, which clears the set-id bits
    files = {
        simdevice.SOURCE_PATH: (simdevice.source_content(), 0o700),
        simdevice.ALERTMANAGER_PATH: (simdevice.ALERTMANAGER_CONTENT, 0o755),
        simdevice.PREINSTALL_PATH: (simdevice.PREINSTALL_CONTENT, 0o755),
        simdevice.BUILD_PROP_PATH: (b"# build properties of the ARM machine\n" + build_prop(DEVICE_PROPERTIES), 0o644),
    }
    for path, (content, mode) in files.items():
        host = os.path.join(tree, os.path.relpath(path, "/system"))
        with open(host, "wb") as f:
            f.write(content)
        os.chmod(host, mode)
        if path in SYSTEM_LABELS:
            os.setxattr(host, simdevice.SELINUX_XATTR, SYSTEM_LABELS[path])
    make_ext4(image, tree, 8, label="system")
    shutil.rmtree(tree)


def build_data_image(image: str, work: str, fs: str = "ext4", private_parent: bool = True) -> None:
    """/data with the private parent (0700 root; none without `private_parent`) and nothing else, as
    `fs` (FILE_SYSTEMS), with 2 MiB of the disk past the file system."""
    tree = tempfile.mkdtemp(prefix="data-", dir=work)
    os.chmod(tree, 0o771)
    if private_parent:
        parent = os.path.join(tree, os.path.relpath(simdevice.PRIVATE_PARENT, "/data"))
        os.mkdir(parent)
        os.chmod(parent, 0o700)
    size = FILE_SYSTEMS[fs].size_mib
    if fs == "f2fs":
        make_f2fs(image, tree, size, size + 2, label="data")
    else:
        make_ext4(image, tree, size, size + 2, label="data")
    shutil.rmtree(tree)


@dataclass
class Recovered:
    """A data image after ext4's journal recovery on a copy."""
    clean: bool  # the file system needs no repair beyond the free block and inode totals
    repairs: List[str]  # what e2fsck fixed beyond those totals, or why it failed
    tree: Optional[str]  # the private parent, dumped without mounting; None if it is missing


# Totals ext4 does not keep current in the superblock; e2fsck -f always sets them right after a
# journal recovery, and that is no damage.
_TOLERATED = ("Free blocks count wrong (", "Free inodes count wrong (")


def recover(image: str, copy: str, dump_dir: str, now: Optional[int] = None) -> Recovered:
    """Runs ext4's journal recovery on a copy of `image` (in place when `copy` is `image`) with
    e2fsck, checks the result is a clean file system, and dumps the private parent with debugfs
    rdump (owners and modes kept). `now` (seconds since the epoch) is e2fsck's clock for the
    times it writes into the superblock, so that two states that recover alike give the same
    bytes; it must not be earlier than any time in the image, which e2fsck would take for one in
    the future. None: the host's clock."""
    if copy != image:
        shutil.copyfile(image, copy)
    environment = None if now is None else dict(os.environ, E2FSCK_TIME=str(now))
    first = subprocess.run(["e2fsck", "-f", "-y", copy], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, env=environment)
    repairs = []
    if first.returncode not in (0, 1):
        repairs.append(f"e2fsck exit {first.returncode}")
    lines = first.stdout.splitlines()
    for n, line in enumerate(lines):
        if line.startswith("Fix? yes") or line.endswith("? yes"):
            question = lines[n - 1] if line.startswith("Fix?") and n else line
            if not question.startswith(_TOLERATED):
                repairs.append(question.strip())
    second = subprocess.run(["e2fsck", "-f", "-n", copy], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    if second.returncode != 0:
        repairs.append(f"not clean after recovery: {second.stdout.strip()[-300:]}")
    os.makedirs(dump_dir, exist_ok=True)
    name = os.path.basename(simdevice.PRIVATE_PARENT)
    subprocess.run(["debugfs", "-R", f"rdump /{name} {dump_dir}", copy], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    tree = os.path.join(dump_dir, name)
    return Recovered(not repairs, repairs, tree if os.path.isdir(tree) else None)


def ext4_journal_blocks(image: str) -> List[int]:
    """The blocks of an ext4 image's internal journal (inode 8), its superblock first."""
    shown = subprocess.run(["debugfs", "-R", "blocks <8>", image], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True, check=True).stdout.split()
    if not shown:
        raise RuntimeError(f"debugfs shows no journal in {image}")
    return [int(block) for block in shown]


def f2fs_repairs(image: str) -> List[str]:
    """What fsck.f2fs finds to fix in an f2fs image (checked whole, nothing written); [] when clean."""
    result = subprocess.run(["fsck.f2fs", "-f", "--dry-run", image], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    found = [line.strip() for line in result.stdout.splitlines()
             if any(mark in line for mark in ("[Fail]", "[FIX]", "[ASSERT]"))]
    if result.returncode != 0:
        found.append(f"fsck.f2fs exit {result.returncode}")
    return found


# ---------------------------------------------------------------------------------------------
# Running the machine.


@dataclass
class Disk:
    serial: str
    image: str
    read_only: bool = False
    # The write log of QEMU's blklogwrites driver: every write and flush the guest makes, in
    # the dm-log-writes format, logged after the host completed it.
    log: Optional[str] = None
    # The guest's flushes are not passed on to the host file: for disks that no power cut is
    # judged on, whose host fsyncs would only cost time.
    volatile: bool = False


@dataclass
class Run:
    status: int  # QEMU's exit status
    kernel: str  # how results name the kernel, with its version (Kernel.name)
    console: str
    files: Dict[str, bytes] = field(default_factory=dict)  # what the job left in /out


class Machine:
    """`data`: the file system of /data and its mount options (see DATA_MOUNTS); `quiet`: with
    its quiet settings, as for a power-cut run. `userspace`: what the programs run on (see
    USERSPACES); its /system disk comes from `build_system_image(..., userspace)`. `kernel`: the
    kernel it boots (see KERNELS). `adbd`: adbd in the machine (see Adbd; bionic only, and a
    /system from `build_system_image(..., shell=True)`); the job starts it (ADBD_SH) and `start`
    leaves the machine running for the host. `properties`: values that replace or add to
    DEVICE_PROPERTIES (bionic only)."""

    def __init__(self, directory: str, memory_mib: int = 256, data: DataMount = DATA_MOUNTS["default"],
                 quiet: bool = False, userspace: str = "glibc", kernel: str = "debian",
                 adbd: Optional[Adbd] = None, properties: Optional[Dict[str, str]] = None):
        self.directory = directory
        with open(os.path.join(directory, "machine.json"), encoding="utf-8") as f:
            self.facts = json.load(f)
        self.kernel = KERNELS[kernel]
        self.kernel_name = self.kernel.name.format(version=self.facts["kernel_version"])
        if data.fs not in self.kernel.file_systems:
            raise ValueError(f"{self.kernel_name} has no {data.fs}")
        self.memory_mib = memory_mib
        self.data = data
        self.data_options = data.options + ("," + data.quiet_options if quiet and data.quiet_options else "")
        self.data_sysfs = " ".join(f"{n}={v}" for n, v in data.quiet_sysfs) if quiet else ""
        self.userspace = userspace
        if (adbd or properties) and userspace != "bionic":
            raise ValueError("adbd and properties need the bionic userspace")
        self.adbd = adbd
        self.properties = dict(DEVICE_PROPERTIES, **(adbd.properties() if adbd else {}), **(properties or {}))

    def program_payload(self, program: str, libraries: Optional[Dict[str, str]] = None) -> Dict[str, str]:
        """The payload ({path in the payload: host path}) that runs `program` as `run_program` runs
        it, /payload/bin/ota-preflight, with `libraries` ({name: host path}) in /payload/lib."""
        libraries = libraries or {}
        # The armel runtime for glibc; bionic's loader and libraries are on /system.
        files = armel_runtime([program, *libraries.values()]) if self.userspace == "glibc" else {}
        files["bin/ota-preflight"] = program
        files.update({f"lib/{name}": host for name, host in libraries.items()})
        return files

    def command(self, disks: Sequence[Disk], console: str) -> List[str]:
        # `-nic user,restrict=on,mac=...` spelled as its two halves, so that a PCI card can go
        # without the option ROM that only firmware boots use (Debian ships it in a package of its
        # own, ipxe-qemu).
        pci = self.kernel.transport == "pci"
        net = f"virtio-net-pci,netdev=net0,mac={simdevice.ETH0_MAC},romfile=" if pci else \
            f"virtio-net-device,netdev=net0,mac={simdevice.ETH0_MAC}"
        cmd = [
            "qemu-system-arm", "-M", "virt,highmem=off", "-cpu", "cortex-a15", "-smp", "1",
            "-m", str(self.memory_mib), "-nodefaults", "-no-user-config", "-display", "none",
            "-monitor", "none", "-no-reboot", "-serial", f"file:{console}",
            "-kernel", self.kernel.image or os.path.join(self.directory, "vmlinuz"),
            "-initrd", os.path.join(self.directory, "initramfs.cpio"),
            "-append", "console=ttyAMA0 panic=-1 quiet loglevel=1",
            "-netdev", "user,id=net0,restrict=on"
            + (f",hostfwd=tcp:127.0.0.1:{self.adbd.host_port}-:{ADBD_PORT}" if self.adbd else ""),
            "-device", net,
        ]
        for n, disk in enumerate(disks):
            node = f"disk{n}"
            ro = "on" if disk.read_only else "off"
            if disk.log is None:
                volatile = ",cache.no-flush=on" if disk.volatile else ""
                cmd += ["-blockdev", f"driver=raw,node-name={node},read-only={ro}{volatile},"
                                     f"file.driver=file,file.filename={disk.image}"]
            else:
                with open(disk.log, "wb"):
                    pass
                cmd += ["-blockdev", f"driver=file,node-name={node}-file,filename={disk.image}",
                        "-blockdev", f"driver=file,node-name={node}-log,filename={disk.log}",
                        "-blockdev", f"driver=blklogwrites,node-name={node},file={node}-file,log={node}-log,"
                                     "log-sector-size=512,log-super-update-interval=1"]
            block = "virtio-blk-pci" if pci else "virtio-blk-device"
            cmd += ["-device", f"{block},drive={node},serial={disk.serial},write-cache=on"]
        return cmd

    def run(self, work: str, job: str, payload: Dict[str, str], disks: Sequence[Disk] = (),
            timeout: float = 900.0) -> Run:
        """Boots the machine with `job` (shell text sourced by /init) and the payload files
        ({path in the payload: host path}) on the payload disk, plus `disks`. Returns when the
        machine has powered off. `timeout` only stops a machine that hangs."""
        return self.start(work, job, payload, disks).finish(timeout)

    def start(self, work: str, job: str, payload: Dict[str, str], disks: Sequence[Disk] = ()) -> "Started":
        """Boots the machine as `run` does and returns while it runs: for a job that waits on the
        host (adbd's, ADBD_SH)."""
        os.makedirs(work, exist_ok=True)
        tree = tempfile.mkdtemp(prefix="payload-", dir=work)
        for inside, host in payload.items():
            target = os.path.join(tree, inside)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(host, target)
        if self.userspace == "bionic":
            property_area.write(os.path.join(tree, "__properties__"), self.properties.items())
        if self.adbd:
            shutil.copy2(ADBD, os.path.join(tree, "adbd"))
            if self.adbd.adb_keys:
                with open(os.path.join(tree, "adb_keys"), "wb") as f:
                    f.write(self.adbd.adb_keys)
        with open(os.path.join(tree, "job.sh"), "w", encoding="utf-8") as f:
            f.write(f"DATA_FS={self.data.fs}\nDATA_MODULES={shlex.quote(FILE_SYSTEMS[self.data.fs].modules)}\n"
                    f"DATA_OPTIONS={shlex.quote(self.data_options)}\nDATA_SYSFS={shlex.quote(self.data_sysfs)}\n"
                    + USERSPACES[self.userspace].setup + job)
        payload_image = os.path.join(work, "payload.img")
        make_ext4(payload_image, tree, directory_mib(tree) + directory_mib(tree) // 4 + 16)
        shutil.rmtree(tree)
        out_image = os.path.join(work, "out.img")
        with open(out_image, "wb") as f:
            f.truncate(64 << 20)
        console = os.path.join(work, "console.log")
        if os.path.exists(console):  # the line that ends a run must be this run's
            os.unlink(console)
        all_disks = [Disk("payload", payload_image, read_only=True), Disk("out", out_image), *disks]
        cmd = self.command(all_disks, console)
        with open(os.path.join(work, "qemu-command.txt"), "w", encoding="utf-8") as f:
            f.write(" ".join(cmd) + "\n")
        return Started(self, cmd, console, out_image, payload_image)


class Started:
    """A machine that `Machine.start` booted; `finish` waits until it is off."""

    def __init__(self, vm: Machine, cmd: List[str], console: str, out_image: str, payload_image: str):
        self.vm, self.console, self.out_image, self.payload_image = vm, console, out_image, payload_image
        self.output = tempfile.TemporaryFile()
        self.started_at = time.monotonic()
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self.output, stderr=subprocess.STDOUT)

    def console_text(self) -> str:
        try:
            with open(self.console, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def finish(self, timeout: float = 900.0) -> Run:
        """Waits until the machine is off and returns what it left (Run). `timeout` only stops a
        machine that hangs."""
        status, text = self._wait(timeout)
        files = {}
        try:
            with tarfile.open(self.out_image, "r:") as tar:
                for member in tar.getmembers():
                    if member.isfile():
                        files[os.path.normpath(member.name)] = tar.extractfile(member).read()
        except tarfile.TarError:
            pass
        os.unlink(self.out_image)
        os.unlink(self.payload_image)
        return Run(status, self.vm.kernel_name, text, files)

    def _wait(self, timeout: float) -> Tuple[int, str]:
        """Runs QEMU until the machine is off: QEMU's exit status (0 for a kernel that only halts
        and was stopped after its last line, -1 for a machine that hung) and what QEMU and the
        console printed."""
        proc, console = self.proc, self.console
        with self.output as output:
            deadline = time.monotonic() + timeout
            status = None
            while status is None and time.monotonic() < deadline:
                try:
                    status = proc.wait(timeout=0.05)
                except subprocess.TimeoutExpired:
                    if not self.vm.kernel.powers_off and _printed_last_line(console):
                        proc.terminate()
                        proc.wait()
                        status = 0
            if status is None:
                proc.kill()
                proc.wait()
                status = -1
            output.seek(0)
            text = output.read().decode(errors="replace")
        if status == -1:
            text = f"machine did not power off within {timeout:.0f} s\n" + text
        if os.path.exists(console):  # not when QEMU refused its command line
            with open(console, encoding="utf-8", errors="replace") as f:
                text += f.read()
        return status, text


def _printed_last_line(console: str) -> bool:
    try:
        with open(console, "rb") as f:
            f.seek(0, os.SEEK_END)
            f.seek(max(0, f.tell() - 256))
            return (LAST_LINE + "\n").encode() in f.read().replace(b"\r\n", b"\n")
    except FileNotFoundError:
        return False


def keep_files(run: Run, directory: str) -> None:
    """Writes what a job left in /out under `directory`, for a look after a failure."""
    shutil.rmtree(directory, ignore_errors=True)
    for name, data in run.files.items():
        path = os.path.join(directory, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="machine.py", description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("profile").add_argument("out")
    sub.add_parser("prepare").add_argument("directory")
    ns = parser.parse_args(argv)
    if ns.command == "profile":
        write_profile(ns.out)
    else:
        print(json.dumps(prepare(ns.directory)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
