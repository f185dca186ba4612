#!/usr/bin/python3
"""Checks that an executable is one Android 4.4's loader (API 19, 32-bit ARM) will load and run.

    check_device_binary.py BINARY --stubs DIR [--platform DIR] [--quiet]

--stubs names the directory of the API-19 stub libraries (libc.so, libm.so, libdl.so) the program
was linked against; --platform that of Android 4.4.4's own libc.so, libm.so and libdl.so (by default
the committed device-platform/android-4.4.4-ktu84q/system/lib). Prints one line per fact checked
and, for a refusal, one line per reason starting with "refused:"; exits 0 when every rule holds, 1
otherwise, 2 when the file cannot be read as ELF at all.

The rules are the 4.4 loader's own: it reads only DT_HASH, refuses DT_RELA, applies only five ARM
relocation types, has no thread-local storage segment and resolves symbols only from the libraries
named by DT_NEEDED. Tags it does not know it skips, so those are allowed only where skipping them
is harmless for this program. Two rules are stricter than that loader, which runs such an
executable: it must be position-independent, and it must have no text relocations.

Every import is looked up twice. In the API-19 stubs, which say what the platform promises from
API 19 on: the program may use nothing a later release added. And in the real 4.4.4 libraries the
binary needs, as that loader resolves it (global or weak definitions of the NEEDED libraries only):
the stubs place some symbols in another library than 4.4.4 has them (15 of the stub libc's live in
the real libm.so), and a link against the stubs cannot see that.
"""

import argparse
import os
import sys

from elftools.common.exceptions import ELFError
from elftools.elf.dynamic import DynamicSection
from elftools.elf.elffile import ELFFile
from elftools.elf.relocation import RelocationSection

LOADER = "/system/bin/linker"
ALLOWED_NEEDED = ("libc.so", "libm.so", "libdl.so")
PLATFORM_LIBRARIES = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                  "device-platform", "android-4.4.4-ktu84q", "system", "lib")

# Tags the 4.4 loader acts on (its dynamic-section switch for ARM).
HANDLED_TAGS = {
    "DT_NULL", "DT_HASH", "DT_STRTAB", "DT_SYMTAB", "DT_PLTREL", "DT_JMPREL", "DT_PLTRELSZ", "DT_REL",
    "DT_RELSZ", "DT_PLTGOT", "DT_DEBUG", "DT_INIT", "DT_FINI", "DT_INIT_ARRAY", "DT_INIT_ARRAYSZ",
    "DT_FINI_ARRAY", "DT_FINI_ARRAYSZ", "DT_PREINIT_ARRAY", "DT_PREINIT_ARRAYSZ", "DT_NEEDED", "DT_FLAGS",
    # Text relocations it does handle: it makes the loadable segments writable, applies the
    # relocations and protects the segments again, noting it only in its debug output. They are
    # refused below all the same: code pages written at every start are no longer shared between
    # processes, stay writable while the relocations run, and the loaders of later releases refuse
    # them; a text relocation in this build would also mean an object compiled without -fPIC.
    "DT_TEXTREL",
}
# Tags it skips, each harmless to skip: sizes it knows anyway (STRSZ, SYMENT, RELENT), a count that
# only speeds up other loaders (RELCOUNT), flags whose effect it has regardless (FLAGS_1: PIE, NOW;
# BIND_NOW: it binds at load time), symbol versions (it resolves by name alone, and the stubs'
# versions are those of the same library), the GNU hash table (DT_HASH is there too) and a soname.
IGNORED_TAGS = {
    "DT_STRSZ", "DT_SYMENT", "DT_RELENT", "DT_RELCOUNT", "DT_FLAGS_1", "DT_BIND_NOW", "DT_VERSYM",
    "DT_VERNEED", "DT_VERNEEDNUM", "DT_VERDEF", "DT_VERDEFNUM", "DT_GNU_HASH", "DT_SONAME",
}
# Relocation types it applies in an executable that is position-independent (R_ARM_COPY only in
# ET_EXEC, everything else "unknown reloc type").
ALLOWED_RELOCATIONS = {
    2: "R_ARM_ABS32", 3: "R_ARM_REL32", 21: "R_ARM_GLOB_DAT", 22: "R_ARM_JUMP_SLOT", 23: "R_ARM_RELATIVE",
}
# An unresolved weak symbol becomes 0 for these; for R_ARM_REL32 the loader fails.
WEAK_ZERO_RELOCATIONS = {2, 21, 22}

EF_ARM_EABIMASK = 0xFF000000
EF_ARM_EABI_VER5 = 0x05000000
DF_TEXTREL = 0x4


def defined_symbols(library_path):
    """The names a library's dynamic symbol table defines with global or weak binding: what the
    4.4 loader's lookup finds in it (it skips local and undefined entries and reads no versions)."""
    with open(library_path, "rb") as stream:
        elf = ELFFile(stream)
        dynsym = elf.get_section_by_name(".dynsym")
        return {sym.name for sym in dynsym.iter_symbols() if sym.name and sym["st_shndx"] != "SHN_UNDEF"
                and sym["st_info"]["bind"] in ("STB_GLOBAL", "STB_WEAK")}


def tag_name(tag):
    """A dynamic tag's name, or its number in hex for one pyelftools does not name."""
    return tag if isinstance(tag, str) else f"{tag:#x}"


def check(path, stubs_dir, platform_dir=PLATFORM_LIBRARIES):
    """Returns (facts, reasons): lines describing what was found, and the reasons for a refusal."""
    facts, reasons = [], []
    with open(path, "rb") as stream:
        elf = ELFFile(stream)
        header = elf.header
        if elf.elfclass != 32 or header["e_machine"] != "EM_ARM":
            reasons.append(f"not a 32-bit ARM ELF file (class {elf.elfclass}, machine {header['e_machine']})")
        if header["e_flags"] & EF_ARM_EABIMASK != EF_ARM_EABI_VER5:
            reasons.append(f"not EABI version 5 (e_flags {header['e_flags']:#x})")
        facts.append(f"ELF{elf.elfclass} {header['e_machine']} e_flags={header['e_flags']:#x} {header['e_type']}")

        segments = {seg["p_type"]: seg for seg in elf.iter_segments()}
        interp = segments.get("PT_INTERP")
        interp_path = interp.get_interp_name() if interp else None
        if header["e_type"] != "ET_DYN" or interp_path is None:
            reasons.append(f"not a position-independent executable (type {header['e_type']}, "
                           f"interpreter {interp_path})")
        elif interp_path != LOADER:
            reasons.append(f"interpreter is {interp_path}, not {LOADER}")
        facts.append(f"interpreter {interp_path}")
        if "PT_TLS" in segments:
            reasons.append("has a PT_TLS segment: the 4.4 loader has no ELF thread-local storage "
                           "(compile with emulated TLS)")
        if "PT_DYNAMIC" not in segments:
            reasons.append("has no PT_DYNAMIC segment")
            return facts, reasons

        dynamic = next(s for s in elf.iter_sections() if isinstance(s, DynamicSection))
        tags = list(dynamic.iter_tags())
        names = [tag_name(tag.entry.d_tag) for tag in tags]
        needed = [tag.needed for tag in tags if tag.entry.d_tag == "DT_NEEDED"]
        facts.append("NEEDED " + " ".join(needed))
        for lib in needed:
            if lib not in ALLOWED_NEEDED:
                reasons.append(f"needs {lib}: the device build may need only {', '.join(ALLOWED_NEEDED)}")
        if "DT_HASH" not in names:
            reasons.append("has no DT_HASH: the 4.4 loader reads no other hash table (link with "
                           "--hash-style=both or sysv)")
        for name in sorted(set(names)):
            if name in HANDLED_TAGS or name in IGNORED_TAGS:
                continue
            reasons.append(f"dynamic tag {name} is one the 4.4 loader does not handle")
        if "DT_TEXTREL" in names:
            reasons.append("has text relocations (DT_TEXTREL)")
        for tag in tags:
            if tag.entry.d_tag == "DT_FLAGS" and tag.entry.d_val & DF_TEXTREL:
                reasons.append("has text relocations (DF_TEXTREL)")
            if tag.entry.d_tag == "DT_PLTREL" and tag.entry.d_val != 17:  # DT_REL
                reasons.append("PLT relocations are not DT_REL")
        facts.append("dynamic tags " + " ".join(sorted(set(names) - {"DT_NULL"})))

        dynsym = elf.get_section_by_name(".dynsym")
        symbols = list(dynsym.iter_symbols()) if dynsym else []
        undefined = {sym.name: sym for sym in symbols if sym.name and sym["st_shndx"] == "SHN_UNDEF"}

        relocation_types = {}
        weak_relocations = {}
        for section in elf.iter_sections():
            if not isinstance(section, RelocationSection):
                continue
            if section.is_RELA():
                reasons.append(f"{section.name} uses RELA relocations, which the 4.4 loader refuses")
            for reloc in section.iter_relocations():
                kind = reloc["r_info_type"]
                relocation_types[kind] = relocation_types.get(kind, 0) + 1
                if reloc["r_info_sym"]:
                    sym = symbols[reloc["r_info_sym"]]
                    if sym.name in undefined and sym["st_info"]["bind"] == "STB_WEAK":
                        weak_relocations.setdefault(sym.name, set()).add(kind)
        for kind, count in sorted(relocation_types.items()):
            if kind not in ALLOWED_RELOCATIONS:
                reasons.append(f"relocation type {kind} ({count}x) is not one the 4.4 loader applies")
        facts.append("relocations " + " ".join(
            f"{ALLOWED_RELOCATIONS.get(kind, kind)}={count}" for kind, count in sorted(relocation_types.items())))

    provided = {}
    for lib in ALLOWED_NEEDED:
        stub = os.path.join(stubs_dir, lib)
        if os.path.exists(stub):
            for name in defined_symbols(stub):
                provided.setdefault(name, lib)
    if not provided:
        reasons.append(f"no API-19 stub libraries found in {stubs_dir}")
    real = {lib: defined_symbols(os.path.join(platform_dir, lib)) for lib in ALLOWED_NEEDED
            if os.path.exists(os.path.join(platform_dir, lib))}
    if len(real) != len(ALLOWED_NEEDED):
        reasons.append(f"Android 4.4.4's {', '.join(ALLOWED_NEEDED)} not all found in {platform_dir}")
    searched = [lib for lib in needed if lib in real]
    resolved = {}  # import: the needed 4.4.4 library the loader finds it in, the first in DT_NEEDED order
    for lib in searched:
        for name in real[lib] & undefined.keys():
            resolved.setdefault(name, lib)
    strong = sorted(name for name, sym in undefined.items() if sym["st_info"]["bind"] != "STB_WEAK")
    weak = sorted(name for name, sym in undefined.items() if sym["st_info"]["bind"] == "STB_WEAK")
    for name in strong:
        if name not in provided:
            reasons.append(f"undefined symbol {name} is not in the API-19 libc, libm or libdl")
        elif provided[name] not in needed:
            reasons.append(f"undefined symbol {name} comes from {provided[name]}, which is not NEEDED")
        if real and name not in resolved:
            elsewhere = [lib for lib in real if name in real[lib]]
            reasons.append(f"undefined symbol {name} is exported by none of Android 4.4.4's "
                           f"{', '.join(searched) or 'libraries'} that the binary needs"
                           + (f" (only by {', '.join(elsewhere)}, which is not NEEDED)" if elsewhere else ""))
    for name in weak:
        if name in resolved:
            continue
        bad = weak_relocations.get(name, set()) - WEAK_ZERO_RELOCATIONS
        if bad:
            reasons.append(f"unresolved weak symbol {name} is used by relocation types {sorted(bad)}, "
                           "for which the 4.4 loader fails instead of using 0")
    facts.append(f"undefined symbols ({len(strong)}): " + " ".join(strong))
    facts.append(f"weak undefined symbols ({len(weak)}): " + " ".join(
        f"{name}{'' if name in resolved else '(unresolved: 0)'}" for name in weak))
    # Where 4.4.4 has an import in another library than the stubs name (the loader finds it there).
    moved = sorted(f"{name}({resolved[name]})" for name in undefined
                   if name in resolved and name in provided and resolved[name] != provided[name])
    facts.append(f"imports Android 4.4.4 resolves from another library than the API-19 stubs ({len(moved)}): "
                 + " ".join(moved))
    return facts, reasons


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary")
    parser.add_argument("--stubs", required=True, help="directory of the API-19 stub libraries")
    parser.add_argument("--platform", default=PLATFORM_LIBRARIES,
                        help="directory of Android 4.4.4's own libc.so, libm.so and libdl.so")
    parser.add_argument("--quiet", action="store_true", help="print only the reasons for a refusal")
    args = parser.parse_args()
    try:
        facts, reasons = check(args.binary, args.stubs, args.platform)
    except (ELFError, OSError) as error:
        print(f"refused: {args.binary}: cannot be read as ELF: {error}")
        return 2
    if not args.quiet:
        for fact in facts:
            print(fact)
    for reason in reasons:
        print(f"refused: {reason}")
    if not reasons:
        print(f"{args.binary}: loadable by Android 4.4's loader (API 19)")
    return 1 if reasons else 0


if __name__ == "__main__":
    sys.exit(main())
