"""The write log of QEMU's blklogwrites driver (the dm-log-writes format), and disk states
rebuilt from it.

Layout, little-endian, in units of the log's sector size (512 here): sector 0 is the super block
(magic, version, number of entries, sector size); the entries follow from sector 1, each one
header sector (sector, number of sectors, flags, data length) and, for a write, its data in the
next sectors. An entry is logged after the host completed the request, in completion order.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass
from typing import List

MAGIC = 0x6A736677736872
VERSION = 1
FLUSH, FUA, DISCARD, MARK, METADATA = 1, 2, 4, 8, 16
_KNOWN = FLUSH | FUA | DISCARD | MARK | METADATA


@dataclass
class Entry:
    index: int
    offset: int  # byte offset on the disk
    flags: int
    data: bytes  # what was written (empty for a flush)

    @property
    def is_write(self) -> bool:
        return bool(self.data) and not self.flags & DISCARD

    @property
    def is_flush(self) -> bool:
        # A write with FUA is durable by itself when it completes, as if a flush followed it.
        return bool(self.flags & (FLUSH | FUA))


class LogError(Exception):
    pass


def read_log(path: str) -> List[Entry]:
    with open(path, "rb") as f:
        log = f.read()
    if len(log) < 28:
        raise LogError("no super block")
    magic, version, count, sector_size = struct.unpack_from("<QQQI", log, 0)
    if magic != MAGIC or version != VERSION:
        raise LogError(f"not a dm-log-writes log (magic {magic:#x}, version {version})")
    entries = []
    position = sector_size
    for index in range(count):
        if position + 32 > len(log):
            raise LogError(f"entry {index} of {count} lies past the end of the log")
        sector, sectors, flags, data_len = struct.unpack_from("<QQQQ", log, position)
        if flags & ~_KNOWN:
            raise LogError(f"entry {index}: unknown flags {flags:#x}")
        size = sectors * sector_size if not flags & DISCARD else 0
        data = log[position + sector_size:position + sector_size + size]
        if len(data) != size:
            raise LogError(f"entry {index}: data cut short")
        entries.append(Entry(index, sector * sector_size, flags, data))
        position += sector_size + size
    return entries


def apply(image, entries) -> None:
    """Writes the entries' data into an open image file, in the order given."""
    for e in entries:
        if e.is_write:
            image.seek(e.offset)
            image.write(e.data)
