#!/usr/bin/python3
"""Write the property area of Android 4.4 (`/dev/__properties__`) from name=value pairs.

Android 4.4's C library maps this file read-only at start-up and answers `__system_property_get`
from it; without it that C library crashes before `main`. On a device the property service (init)
writes it; here the simulated device and the ARM machine write it with this tool.

    property_area.py OUT NAME=VALUE...

The file is written whole under a temporary name beside OUT and renamed over it, owned by
root:root with mode 0444: the C library ignores an area that is not owned by root:root or that
group or others may write.

The layout is the one Android 4.4.4's C library reads (format version 0xfc6ed0ab):
- a 128-byte header (bytes used, a change serial, the magic, the version, 28 reserved words),
  then the data; every offset below counts from the start of the data and every object starts on
  a 4-byte boundary;
- names are split at '.' into a trie of nodes; a node is its name length (one byte), three
  reserved bytes, four offsets (its property record, the left and right siblings, the first of its
  children) and its name with a terminating zero; the root node, nameless, is at offset 0;
- the children of a node form a binary search tree ordered by name length first and by bytes
  for equal lengths (left is smaller); the reader walks it without balancing, so any valid
  search tree reads the same;
- a property record is a serial whose top byte is the value's length, the value in a fixed
  92-byte field with its terminating zero, then the full name with its terminating zero.

A name holds at most 31 bytes and a value at most 91 (PROP_NAME_MAX 32 and PROP_VALUE_MAX 92
include the terminator); a name has no empty part between dots (the reader gives up on one).
"""

import os
import struct
import sys
from typing import Iterable, Tuple

AREA_MAGIC = 0x504F5250
AREA_VERSION = 0xFC6ED0AB
AREA_BYTES = 128 * 1024
HEADER_BYTES = 4 * 4 + 28 * 4
NAME_MAX = 32
VALUE_MAX = 92
NODE_BYTES = 4 + 4 * 4
RECORD_BYTES = 4 + VALUE_MAX
FILE_MODE = 0o444

# Offsets of a node's fields, from the node's start.
_PROP, _LEFT, _RIGHT, _CHILDREN = 4, 8, 12, 16


class PropertyAreaError(ValueError):
    """A property the area cannot hold, or an area too small for all of them."""


def _align4(n: int) -> int:
    return (n + 3) & ~3


def _check(name: str, value: str) -> Tuple[bytes, bytes]:
    raw_name = name.encode("utf-8")
    raw_value = value.encode("utf-8")
    if not raw_name:
        raise PropertyAreaError("property name is empty")
    if len(raw_name) >= NAME_MAX:
        raise PropertyAreaError(
            f"property name {name!r} is {len(raw_name)} bytes; at most {NAME_MAX - 1} fit "
            f"(PROP_NAME_MAX {NAME_MAX} includes the terminator)")
    if len(raw_value) >= VALUE_MAX:
        raise PropertyAreaError(
            f"value of {name} is {len(raw_value)} bytes; at most {VALUE_MAX - 1} fit "
            f"(PROP_VALUE_MAX {VALUE_MAX} includes the terminator)")
    if b"\0" in raw_name or b"\0" in raw_value:
        raise PropertyAreaError(f"property {name!r} holds a zero byte")
    if b"" in raw_name.split(b"."):
        raise PropertyAreaError(f"property name {name!r} has an empty part between dots")
    return raw_name, raw_value


class _Area:
    def __init__(self) -> None:
        self.data = bytearray(AREA_BYTES - HEADER_BYTES)
        self.used = 0
        self.root = self._new_node(b"")

    def _allocate(self, size: int, what: str) -> int:
        size = _align4(size)
        if self.used + size > len(self.data):
            raise PropertyAreaError(f"the {AREA_BYTES}-byte property area is full at {what}")
        offset = self.used
        self.used += size
        return offset

    def _word(self, offset: int) -> int:
        return struct.unpack_from("<I", self.data, offset)[0]

    def _set_word(self, offset: int, word: int) -> None:
        struct.pack_into("<I", self.data, offset, word)

    def _new_node(self, part: bytes) -> int:
        offset = self._allocate(NODE_BYTES + len(part) + 1, part.decode("utf-8", "replace") or "the root")
        self.data[offset] = len(part)
        self.data[offset + NODE_BYTES:offset + NODE_BYTES + len(part)] = part
        return offset

    def _node_name(self, offset: int) -> bytes:
        length = self.data[offset]
        return bytes(self.data[offset + NODE_BYTES:offset + NODE_BYTES + length])

    def _child(self, parent: int, part: bytes) -> int:
        """The child of `parent` named `part`, added as a leaf of the siblings' search tree."""
        link = parent + _CHILDREN
        key = (len(part), part)
        while self._word(link):
            node = self._word(link)
            name = self._node_name(node)
            if key == (len(name), name):
                return node
            link = node + (_LEFT if key < (len(name), name) else _RIGHT)
        node = self._new_node(part)
        self._set_word(link, node)
        return node

    def add(self, name: bytes, value: bytes) -> None:
        node = self.root
        for part in name.split(b"."):
            node = self._child(node, part)
        if self._word(node + _PROP):
            raise PropertyAreaError(f"property {name.decode('utf-8', 'replace')} is given twice")
        record = self._allocate(RECORD_BYTES + len(name) + 1, name.decode("utf-8", "replace"))
        self._set_word(record, len(value) << 24)
        self.data[record + 4:record + 4 + len(value)] = value
        self.data[record + RECORD_BYTES:record + RECORD_BYTES + len(name)] = name
        self._set_word(node + _PROP, record)


def build(properties: Iterable[Tuple[str, str]]) -> bytes:
    """The bytes of a property area holding `properties` ((name, value) pairs, names unique)."""
    area = _Area()
    count = 0
    for name, value in properties:
        area.add(*_check(name, value))
        count += 1
    # The header's serial counts the changes made to the area; the property service adds one per
    # property it sets.
    header = struct.pack("<4I", area.used, count, AREA_MAGIC, AREA_VERSION) + bytes(28 * 4)
    return header + bytes(area.data)


def write(path: str, properties: Iterable[Tuple[str, str]], owner: int = 0) -> None:
    """Writes the area to `path` (replacing what is there), mode 0444, owned by user and group
    `owner`: root:root (0) unless the reader runs in a user namespace whose root is another id
    outside. Needs root (or CAP_CHOWN) for the owner."""
    content = build(properties)
    temporary = f"{path}.tmp-{os.getpid()}"
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        try:
            view = memoryview(content)
            while view:
                view = view[os.write(fd, view):]
            os.fchown(fd, owner, owner)
            os.fchmod(fd, FILE_MODE)
        finally:
            os.close(fd)
        os.rename(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        raise


def parse_pair(text: str) -> Tuple[str, str]:
    """NAME=VALUE (the value may hold '=' and may be empty) -> (name, value)."""
    name, sep, value = text.partition("=")
    if not sep:
        raise PropertyAreaError(f"{text!r} is not NAME=VALUE")
    return name, value


def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] in (["-h"], ["--help"]):
        print(__doc__)
        return 0
    if not argv:
        print("usage: property_area.py OUT NAME=VALUE...", file=sys.stderr)
        return 2
    try:
        write(argv[0], [parse_pair(text) for text in argv[1:]])
    except PropertyAreaError as e:
        print(f"property_area.py: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        print(f"property_area.py: {argv[0]}: {e.strerror}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
