#!/usr/bin/python3
"""Generate API-level stub libraries (libc.so, libm.so, libdl.so) from bionic's symbol maps.

The device build links against stubs that export exactly what the device's C library offers at
its API level, so that a call to anything newer fails at link time (with --no-undefined) instead
of at load time on the device. For each map this writes a C source defining one empty function
or one int per symbol and a version script naming the same symbols; with --link it builds the
shared objects from them.

    gen_stub_libs.py --arch arm --api 19 --out DIR MAP...          # sources and version scripts
    gen_stub_libs.py --arch arm --api 19 --out DIR --link MAP...   # and DIR/lib*.so

Each MAP is named after its library (libc.map.txt -> libc.so).

Which symbols are in the stub of one architecture and API level follows the NDK's stub generator:
- a version block named *_PRIVATE or *_PLATFORM, or tagged platform-only, is left out whole;
- a block or symbol tagged apex, llndk or systemapi belongs to those surfaces, not the NDK;
- arch tags (arm, arm64, x86, x86_64, riscv64) restrict a block or symbol to those arches;
- introduced=N gives the first level, and introduced-<arch>=N overrides it for that arch;
  a block's own introduced tags apply to the block as a whole; codenames (O, P, Tiramisu...)
  stand for their levels; future marks a symbol of no released level;
- var makes a data symbol, weak a weak definition; versioned=N keeps a symbol out of its
  version node below level N (it was unversioned in the libraries of those levels).

Symbol versions are kept, as in the NDK's stubs. Android 4.4's loader reads no DT_VERSYM or
DT_VERNEED (its walk of the dynamic section has no case for them on ARM, and its lookup compares
names only, through DT_HASH), so the version references a program gains from them cost nothing on
the device, and the program links the same way it would against the NDK's stubs. The device's
own libc.so of that release has no versions at all; it needs DT_HASH, hence the SysV table here
and in whatever the device loads.
"""

import argparse
import os
import re
import subprocess
import sys

ARCHES = ("arm", "arm64", "riscv64", "x86", "x86_64")
MODE_TAGS = ("apex", "llndk", "systemapi")
KNOWN_TAGS = ARCHES + MODE_TAGS + ("var", "weak", "platform-only", "future")
FUTURE_API = 10000
# The codenames the maps use for levels that had none yet when they were tagged.
CODENAMES = {
    "G": 9, "I": 14, "J": 16, "J-MR1": 17, "J-MR2": 18, "K": 19, "L": 21, "L-MR1": 22, "M": 23,
    "N": 24, "N-MR1": 25, "O": 26, "O-MR1": 27, "P": 28, "Q": 29, "R": 30, "S": 31, "Sv2": 32,
    "Tiramisu": 33, "current": FUTURE_API,
}
CLANG = "clang-14"
TARGET_TRIPLE = {"arm": "armv7a-linux-androideabi", "arm64": "aarch64-linux-android",
                 "x86": "i686-linux-android", "x86_64": "x86_64-linux-android",
                 "riscv64": "riscv64-linux-android"}


class MapError(Exception):
    pass


class Tagged:
    def __init__(self, name, tags, line_no):
        self.name = name
        self.tags = tags
        self.line_no = line_no

    def has(self, tag):
        return tag in self.tags

    def level(self, key):
        """Value of a key=level tag, or None."""
        return self.tags.get(key)


class Version(Tagged):
    def __init__(self, name, tags, line_no):
        super().__init__(name, tags, line_no)
        self.base = None
        self.symbols = []


def _parse_level(value, line_no):
    if value.isdigit():
        return int(value)
    if value in CODENAMES:
        return CODENAMES[value]
    raise MapError("line %d: unknown API level %r" % (line_no, value))


def _parse_tags(line, line_no):
    """Tags after '#': plain words map to True, key=level pairs to their level."""
    _, hash_sign, comment = line.partition("#")
    tags = {}
    if not hash_sign:
        return tags
    for word in comment.split():
        key, eq, value = word.partition("=")
        if eq:
            # An introduced-<arch> key for an arch that does not exist is kept and never
            # matches (libc.map.txt at ndk-r25c has one introduced-x64_64), as in the NDK.
            if key not in ("introduced", "versioned") and not key.startswith("introduced-"):
                raise MapError("line %d: unknown tag %r" % (line_no, word))
            tags[key] = _parse_level(value, line_no)
        elif word in KNOWN_TAGS:
            tags[word] = True
        else:
            raise MapError("line %d: unknown tag %r" % (line_no, word))
    return tags


def parse_map(text):
    """Returns the version blocks of a symbol map. Lines that are only comments are skipped:
    the maps' licence headers are comments, and a comment never carries tags for what follows."""
    versions = []
    current = None
    in_cpp = False
    exported = True
    for line_no, raw in enumerate(text.splitlines(), 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        code = line.partition("#")[0].strip()
        if current is None:
            m = re.fullmatch(r"([A-Za-z_][A-Za-z0-9_]*)\s*\{", code)
            if not m:
                raise MapError("line %d: expected a version block, got %r" % (line_no, code))
            current = Version(m.group(1), _parse_tags(line, line_no), line_no)
            exported = True
            continue
        if code.startswith("}"):
            if in_cpp:
                in_cpp = False
                continue
            m = re.fullmatch(r"\}\s*([A-Za-z_][A-Za-z0-9_]*)?\s*;", code)
            if not m:
                raise MapError("line %d: a version block ends with '} [BASE];'" % line_no)
            current.base = m.group(1)
            versions.append(current)
            current = None
            continue
        if code.startswith('extern "C++"'):
            in_cpp = True
            continue
        if in_cpp:
            continue
        m = re.fullmatch(r"(global|local)\s*:", code)
        if m:
            exported = m.group(1) == "global"
            continue
        if not exported:
            continue
        m = re.fullmatch(r"([A-Za-z_][A-Za-z0-9_.$]*)\s*;", code)
        if not m:
            raise MapError("line %d: expected 'symbol;', got %r" % (line_no, code))
        current.symbols.append(Tagged(m.group(1), _parse_tags(line, line_no), line_no))
    if current is not None:
        raise MapError("version block %s is not closed" % current.name)
    return versions


def _introduced(item, arch):
    arch_level = item.level("introduced-" + arch)
    return arch_level if arch_level is not None else item.level("introduced")


def _in_ndk_surface(item, arch, api):
    """Rules a block and a symbol share: mode tags, arch restriction, first level."""
    if any(item.has(t) for t in MODE_TAGS):
        return False
    named_arches = [a for a in ARCHES if item.has(a)]
    if named_arches and arch not in named_arches:
        return False
    if item.has("future"):
        return api == FUTURE_API
    first = _introduced(item, arch)
    return first is None or api >= first


def version_in_stub(version, arch, api):
    if version.name.endswith("_PRIVATE") or version.name.endswith("_PLATFORM"):
        return False
    if version.has("platform-only"):
        return False
    return _in_ndk_surface(version, arch, api)


def symbol_in_stub(symbol, arch, api):
    if symbol.has("platform-only"):
        return False
    return _in_ndk_surface(symbol, arch, api)


def _versioned(item, api):
    first_versioned = item.level("versioned")
    return first_versioned is None or api >= first_versioned


def select(versions, arch, api):
    """Returns [(version, [symbols])] of what the stub exports, in map order."""
    chosen = []
    seen = {}
    for version in versions:
        if not version_in_stub(version, arch, api):
            continue
        symbols = [s for s in version.symbols if symbol_in_stub(s, arch, api)]
        for s in symbols:
            if s.name in seen:
                raise MapError("line %d: %s is already exported by %s" % (s.line_no, s.name, seen[s.name]))
            seen[s.name] = version.name
        if symbols:
            chosen.append((version, symbols))
    return chosen


def render(chosen, api):
    """Returns (C source, version script) for the selected symbols."""
    src = ["/* Generated by gen_stub_libs.py: link-time stand-ins, never loaded. */"]
    script = []
    for version, symbols in chosen:
        versioned = [s for s in symbols if _versioned(s, api)] if _versioned(version, api) else []
        for s in symbols:
            weak = "__attribute__((weak)) " if s.has("weak") else ""
            if s.has("var"):
                src.append("%sint %s = 0;" % (weak, s.name))
            else:
                src.append("%svoid %s(void) {}" % (weak, s.name))
        if versioned:
            script.append("%s {" % version.name)
            script.append("  global:")
            script.extend("    %s;" % s.name for s in versioned)
            script.append("}%s;" % (" " + version.base if version.base else ""))
    return "\n".join(src) + "\n", "\n".join(script) + "\n"


def generate(map_path, arch, api, out_dir):
    lib = os.path.basename(map_path).split(".")[0]
    with open(map_path, encoding="utf-8") as f:
        try:
            chosen = select(parse_map(f.read()), arch, api)
        except MapError as e:
            raise MapError("%s: %s" % (map_path, e)) from None
    src, script = render(chosen, api)
    src_path = os.path.join(out_dir, lib + ".stub.c")
    script_path = os.path.join(out_dir, lib + ".stub.map")
    for path, text in ((src_path, src), (script_path, script)):
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    return lib, src_path, script_path, sum(len(symbols) for _, symbols in chosen)


def link(lib, src_path, script_path, arch, api, out_dir):
    so_path = os.path.join(out_dir, lib + ".so")
    # Builtins would otherwise be inlined or warned about: the stubs redefine memcpy and friends
    # with the wrong signatures on purpose, since only the names and kinds reach the symbol table.
    cmd = [CLANG, "--target=%s%d" % (TARGET_TRIPLE[arch], api), "-fuse-ld=lld", "-nostdlib", "-shared",
           "-fno-builtin", "-w", "-O0", "-Wl,-soname," + lib + ".so", "-Wl,--version-script," + script_path,
           "-Wl,--hash-style=both", "-Wl,--no-undefined", "-o", so_path, src_path]
    result = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        raise MapError("linking %s failed:\n%s" % (so_path, result.stdout))
    return so_path


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--arch", required=True, choices=ARCHES)
    parser.add_argument("--api", required=True, type=int)
    parser.add_argument("--out", required=True, help="output directory")
    parser.add_argument("--link", action="store_true", help="also build lib*.so with clang-14 and lld")
    parser.add_argument("maps", nargs="+")
    args = parser.parse_args(argv)
    os.makedirs(args.out, exist_ok=True)
    try:
        for map_path in args.maps:
            lib, src_path, script_path, count = generate(map_path, args.arch, args.api, args.out)
            line = "%s: %d symbols" % (lib, count)
            if args.link:
                line += " -> " + link(lib, src_path, script_path, args.arch, args.api, args.out)
            print(line)
    except MapError as e:
        print("gen_stub_libs.py: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
