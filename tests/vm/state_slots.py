"""Many crash states judged in one boot of the ARM machine: each state is one slot of a sparse
disk (serial "slots"), attached in turn as /dev/loop0 at the slot's offset (`losetup -o`) and
mounted as the machine's /data. The kernel that mounts it is the machine's, so a file system that
recovers at mount time (f2fs rolls fsynced files forward) recovers as a device's would.

Two jobs per slot:
  "recover"  mount read-write, list /data (a tar stream: names, types, modes, owners, sizes and
             contents), unmount; the slot then holds the recovered file system.
  "next"     mount, list /data, run the program's `--store-fixture` (as the device would once the
             power came back), list /data again, unmount.
What each slot gave comes back in the Run's files as SLOT/before.tar, SLOT/after.tar and the
program's SLOT/next.{stdout,stderr,status}; SLOT/mount-failed when the mount failed.
"""

from __future__ import annotations

import io
import os
import stat
import tarfile
from typing import Dict, Iterator, Optional, Sequence, Tuple

import machine

BLOCK = 4096
_ZERO = bytes(BLOCK)

SLOTS_SH = r"""
load_modules loop || die "cannot load loop"
slots_disk=$(disk_by_serial slots) || die "no slots disk"
arrange_system
[ "$SLOT_JOB" = recover ] || arrange_kernel_files
for pair in $SLOT_PAIRS; do
  n=${pair%%:*}
  offset=${pair#*:}
  mkdir -p "/out/$n"
  losetup -o "$offset" /dev/loop0 "$slots_disk" || die "cannot attach slot $n"
  if mount_data /dev/loop0; then
    tar -cf "/out/$n/before.tar" -C /data .
    if [ "$SLOT_JOB" = next ]; then
      run_program "$n/next" --store-fixture
      tar -cf "/out/$n/after.tar" -C /data .
    fi
    umount /data || echo "umount failed" >"/out/$n/umount-failed"
  else
    dmesg | tail -20 >"/out/$n/mount-failed"
  fi
  losetup -d /dev/loop0 || die "cannot detach slot $n"
done
# The recovered file systems and the next runs' writes reach the slots disk.
sync
"""


class SlotDisk:
    """A sparse disk of `count` slots of `slot_bytes`, each the disk of one crash state."""

    def __init__(self, path: str, count: int, slot_bytes: int):
        self.path, self.count, self.slot_bytes = path, count, slot_bytes

    def create(self) -> "SlotDisk":
        """The disk file, every slot a hole."""
        with open(self.path, "wb") as f:
            f.truncate(self.count * self.slot_bytes)
        return self

    def offset(self, slot: int) -> int:
        return slot * self.slot_bytes

    def window(self, slot: int) -> "SlotWindow":
        return SlotWindow(self, slot)

    def put(self, slot: int, image: str) -> None:
        """Copies the first slot_bytes of `image` into the slot, leaving zero blocks as holes."""
        with open(image, "rb") as source, self.window(slot) as target:
            for position, block in nonzero_blocks(source, self.slot_bytes):
                target.seek(position)
                target.write(block)

    def take(self, slot: int, image: str) -> None:
        """Copies the slot out into a sparse file `image`."""
        with open(self.path, "rb") as source, open(image, "wb") as target:
            source.seek(self.offset(slot))
            for position, block in nonzero_blocks(source, self.slot_bytes):
                target.seek(position)
                target.write(block)
            target.truncate(self.slot_bytes)


def nonzero_blocks(source, length: int) -> Iterator[Tuple[int, bytes]]:
    """(position, block) of every 4 KiB block that is not zeros among the next `length` bytes of
    the open file `source` (fewer at its end), positions counted from where it stood."""
    position = 0
    while position < length:
        chunk = source.read(min(1 << 20, length - position))
        if not chunk:
            break
        for start in range(0, len(chunk), BLOCK):
            block = chunk[start:start + BLOCK]
            if block != _ZERO[:len(block)]:
                yield position + start, block
        position += len(chunk)


class SlotWindow:
    """One slot of a slot disk as a file to seek and write in (what write_log.apply needs)."""

    def __init__(self, disk: SlotDisk, slot: int):
        self.base, self.size = disk.offset(slot), disk.slot_bytes
        self.file = open(disk.path, "r+b")

    def seek(self, position: int) -> None:
        self.file.seek(self.base + position)

    def write(self, data: bytes) -> None:
        if self.file.tell() + len(data) > self.base + self.size:
            raise ValueError("a write past the end of its slot")
        self.file.write(data)

    def __enter__(self) -> "SlotWindow":
        return self

    def __exit__(self, *exc) -> None:
        self.file.close()


def run_slots(vm: machine.Machine, work: str, disk: SlotDisk, job: str, payload: Dict[str, str],
              boot_id: str, system_image: str, slots: Optional[Sequence[int]] = None) -> machine.Run:
    """Boots the machine once for the slots of `disk` (all of them when `slots` is None) with `job`
    ("recover" or "next"); the payload carries the program as bin/ota-preflight."""
    slots = range(disk.count) if slots is None else slots
    pairs = " ".join(f"{n}:{disk.offset(n)}" for n in slots)
    text = f"BOOT_ID={boot_id}\nSLOT_JOB={job}\nSLOT_PAIRS='{pairs}'\n" + machine.DEVICE_SH + SLOTS_SH
    # The timeout only stops a machine that hangs: a slot takes about a second at most.
    return vm.run(work, text, payload, [machine.Disk("system", system_image, read_only=True),
                                        machine.Disk("slots", disk.path, volatile=True)],
                  timeout=120 + 10 * len(slots))


# ---------------------------------------------------------------------------------------------
# What a listing says.

# path inside /data ("" for /data itself): (type, mode, uid, gid, size, content or link target)
Entry = Tuple[str, int, int, int, int, bytes]


def listing(tar_bytes: Optional[bytes]) -> Optional[Dict[str, Entry]]:
    """The entries of a tar stream of /data made by the machine's busybox tar."""
    if tar_bytes is None:
        return None
    entries = {}
    with tarfile.open(fileobj=io.BytesIO(tar_bytes), mode="r:") as tar:
        for m in tar.getmembers():
            path = os.path.normpath(m.name)
            path = "" if path == "." else path
            if m.isfile():
                kind, content = "file", tar.extractfile(m).read()
            elif m.islnk():
                kind, content = "hardlink", os.path.normpath(m.linkname).encode()
            elif m.isdir():
                kind, content = "dir", b""
            elif m.issym():
                kind, content = "symlink", m.linkname.encode()
            else:
                kind, content = f"type {m.type!r}", b""
            entries[path] = (kind, m.mode & 0o7777, m.uid, m.gid, m.size, content)
    return entries


def extract(tar_bytes: bytes, directory: str) -> None:
    """The tar stream as files under `directory`, with owners and modes (hard links as links)."""
    os.makedirs(directory, exist_ok=True)
    with tarfile.open(fileobj=io.BytesIO(tar_bytes), mode="r:") as tar:
        # The machine's own listing of its test disk: nothing to guard against (Python without
        # extraction filters takes every member as it is anyway).
        if hasattr(tarfile, "fully_trusted_filter"):
            tar.extractall(directory, numeric_owner=True, filter="fully_trusted")
        else:
            tar.extractall(directory, numeric_owner=True)
        top = next((m for m in tar.getmembers() if os.path.normpath(m.name) == "."), None)
    # The top directory keeps the mode the listing gives it.
    if top is not None:
        os.chmod(directory, stat.S_IMODE(top.mode))


def outside(entries: Dict[str, Entry], prefix: str) -> Dict[str, Entry]:
    """The entries that are not `prefix` or below it (mtimes are not in a listing)."""
    return {p: e for p, e in entries.items() if p != prefix and not p.startswith(prefix + "/")}


def under(entries: Dict[str, Entry], prefix: str) -> Dict[str, Entry]:
    """The entries below `prefix`, named relative to it."""
    return {p[len(prefix) + 1:]: e for p, e in entries.items() if p.startswith(prefix + "/")}


def slot_bytes(fs: str) -> int:
    return machine.FILE_SYSTEMS[fs].size_mib << 20


def batches(count: int, machines: int, at_most: int) -> Sequence[range]:
    """`count` states split into batches, one boot each, none larger than `at_most`: a multiple of
    `machines` of them, so that the machines at work side by side finish together."""
    if count == 0:
        return []
    waves = -(-count // (at_most * machines))
    size = -(-count // min(machines * waves, count))
    return [range(i, min(i + size, count)) for i in range(0, count, size)]
