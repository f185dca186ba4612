#!/bin/bash
# Rebuilds this folder from bionic at tag ndk-r25c, or checks the committed files against it.
#
#   device-platform/bionic-ndk-r25c/regenerate.sh BIONIC            # rewrite the folder
#   device-platform/bionic-ndk-r25c/regenerate.sh --check BIONIC    # compare, change nothing
#
# BIONIC is a git directory of platform/bionic (bare or not) that has the tag, or a plain checkout
# of that tag. The files kept are the ones listed in PROVENANCE.md's table: the list is the input,
# sizes, digests and NOTICE are outputs. Headers from libc/include get API guards
# (tools/android/api_guard_headers.py); everything else is copied byte for byte.
set -euo pipefail

#   device-platform/bionic-ndk-r25c/regenerate.sh --full DIR BIONIC
#
# --full writes the whole header tree the NDK's layout would hold (every header of libc/include and
# the kernel headers, guarded the same way) to DIR/usr/include and leaves this folder alone: the
# input of tools/android/survey_sysroot_headers.sh, which finds the headers a build reaches.
mode=write
full_dir=
case ${1:-} in
  --check) mode=check; shift ;;
  --full) mode=full; full_dir=${2:?--full needs a directory}; shift 2 ;;
esac
if [[ $# -ne 1 ]]; then
  echo "usage: $0 [--check | --full DIR] BIONIC_GIT_DIR_OR_CHECKOUT" >&2
  exit 2
fi

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
exec /usr/bin/python3 - "$here" "$1" "$mode" "$full_dir" <<'PYTHON'
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

folder, bionic, mode, full_dir = sys.argv[1:5]
TAG = "ndk-r25c"
COMMIT = "bc2a111fd9a2e718bc4170dd98aa97de7b77a84f"
repo_root = os.path.dirname(os.path.dirname(folder))
guard_tool = os.path.join(repo_root, "tools", "android", "api_guard_headers.py")
MARKER = "<!-- regenerate.sh writes everything below this line -->"
# The scripts of this folder: kept as they are when the folder is rewritten.
SCRIPTS = ("regenerate.sh", "check.sh")

# android/ndk-version.h is written by the NDK's own build, not kept in bionic. libc++'s
# <__support/android/locale_bionic.h> includes it unconditionally, so the sysroot provides one
# naming the NDK release whose sysroot this reproduces (r25c, 25.2.9519653).
NDK_VERSION_H = """#pragma once

/* Written by device-platform/bionic-ndk-r25c/regenerate.sh: the NDK release this sysroot
 * reproduces is r25c (25.2.9519653). Bionic does not carry this file; the NDK's build writes it. */
#define __NDK_MAJOR__ 25
#define __NDK_MINOR__ 2
#define __NDK_BETA__ 0
#define __NDK_BUILD__ 9519653
#define __NDK_CANARY__ 0
"""


def fail(message):
    print("regenerate.sh: " + message, file=sys.stderr)
    sys.exit(1)


def git(*args):
    return subprocess.run(["git", "-C", bionic] + list(args), check=True, stdout=subprocess.PIPE).stdout


use_git = subprocess.run(["git", "-C", bionic, "rev-parse", "--verify", "--quiet", TAG + "^{commit}"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
if use_git.returncode == 0:
    commit = use_git.stdout.decode().strip()
    if commit != COMMIT:
        fail("%s is %s in %s, not %s" % (TAG, commit, bionic, COMMIT))
elif not os.path.isfile(os.path.join(bionic, "libc", "include", "stdio.h")):
    fail("%s is neither a bionic git directory with tag %s nor a bionic checkout" % (bionic, TAG))


def read_bionic(path):
    if use_git.returncode == 0:
        return git("cat-file", "blob", "%s:%s" % (COMMIT, path))
    with open(os.path.join(bionic, path), "rb") as f:
        return f.read()


def exists_in_bionic(path):
    if use_git.returncode == 0:
        return subprocess.run(["git", "-C", bionic, "cat-file", "-e", "%s:%s" % (COMMIT, path)],
                              stderr=subprocess.DEVNULL).returncode == 0
    return os.path.isfile(os.path.join(bionic, path))


def source_of(kept):
    """Where a kept file comes from, following the NDK sysroot's layout."""
    if kept == "usr/include/android/ndk-version.h":
        return None
    if kept.startswith("usr/include/arm-linux-androideabi/asm/"):
        return "libc/kernel/uapi/asm-arm/asm/" + kept[len("usr/include/arm-linux-androideabi/asm/"):]
    if kept.startswith("usr/include/"):
        rest = kept[len("usr/include/"):]
        for base in ("libc/include/", "libc/kernel/uapi/", "libc/kernel/android/uapi/"):
            if exists_in_bionic(base + rest):
                return base + rest
        fail("no bionic file for " + kept)
    if kept.startswith("maps/"):
        name = kept[len("maps/"):]
        return {"libc.map.txt": "libc/libc.map.txt", "libm.map.txt": "libm/libm.map.txt",
                "libdl.map.txt": "libdl/libdl.map.txt"}[name]
    if kept.startswith("crt/"):
        return kept[len("crt/"):]
    fail("unknown kept path " + kept)


def all_headers():
    """Every header of the NDK layout: libc/include, the kernel's uapi trees, asm-arm."""
    sources = ("libc/include", "libc/kernel/uapi", "libc/kernel/android/uapi")
    if use_git.returncode == 0:
        names = git("ls-tree", "-r", "--name-only", COMMIT, "--", *sources).decode().splitlines()
    else:
        names = [os.path.relpath(os.path.join(d, f), bionic) for s in sources
                 for d, _, files in os.walk(os.path.join(bionic, s)) for f in files]
    kept = {"usr/include/android/ndk-version.h"}
    for name in names:
        if not name.endswith(".h"):
            continue
        if name.startswith("libc/kernel/uapi/asm-arm/asm/"):
            kept.add("usr/include/arm-linux-androideabi/asm/" + name[len("libc/kernel/uapi/asm-arm/asm/"):])
        elif name.startswith("libc/kernel/uapi/asm-") and not name.startswith("libc/kernel/uapi/asm-generic/"):
            continue  # another architecture's asm
        else:
            for base in sources:
                if name.startswith(base + "/"):
                    kept.add("usr/include/" + name[len(base) + 1:])
    return sorted(kept)


provenance_path = os.path.join(folder, "PROVENANCE.md")
with open(provenance_path, encoding="utf-8") as f:
    provenance = f.read()
if MARKER not in provenance:
    fail("PROVENANCE.md has no line " + MARKER)
prose = provenance.split(MARKER)[0]
kept_paths = re.findall(r"^\| `([^`]+)` \|", provenance.split(MARKER)[1], flags=re.M)
if mode == "full":
    kept_paths = all_headers()
if not kept_paths:
    fail("PROVENANCE.md lists no kept files")

out = full_dir if mode == "full" else tempfile.mkdtemp(prefix="bionic-ndk-r25c.")
try:
    rows = []
    guarded = []
    for kept in kept_paths:
        source = source_of(kept)
        data = NDK_VERSION_H.encode() if source is None else read_bionic(source)
        target = os.path.join(out, kept)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(data)
        if source is not None and source.startswith("libc/include/"):
            guarded.append(target)
        rows.append((kept, source))
    if guarded:
        if subprocess.run(["/usr/bin/python3", guard_tool, "--min-api", "19"] + guarded,
                          stdout=subprocess.DEVNULL).returncode != 0:
            fail("the API guards could not be applied (above)")
    if mode == "full":
        print("bionic-ndk-r25c: wrote all %d headers to %s" % (len(rows), os.path.join(out, "usr/include")))
        sys.exit(0)

    # NOTICE: the blocks of bionic's NOTICE files that are some kept file's own licence comment;
    # a kept file whose comment is in none of them contributes its comment as it is.
    def words(text):
        return " ".join(text.split())

    def leading_comment(text):
        m = re.match(r"\s*/\*(.*?)\*/", text, flags=re.S)
        if m:
            body = m.group(1)
            return "\n".join(re.sub(r"^\s?\*( |$)", "", line.rstrip()) for line in body.splitlines()).strip("\n")
        lines = []
        for line in text.splitlines():
            if not line.startswith("#"):
                break
            lines.append(line[1:].strip())
        return "\n".join(lines).strip("\n")

    notice_blocks = []
    for notice in ("libc/NOTICE", "libm/NOTICE", "libdl/NOTICE"):
        text = read_bionic(notice).decode("utf-8")
        notice_blocks += [b.strip("\n") for b in re.split(r"\n-{60,}\n", text) if b.strip()]
    chosen = []
    for kept, source in rows:
        if source is None:
            continue
        with open(os.path.join(out, kept), encoding="utf-8", errors="replace") as f:
            comment = leading_comment(f.read())
        if "opyright" not in comment and "automatically generated" not in comment:
            continue
        key = words(comment)
        block = next((b for b in notice_blocks if words(b) == key), comment)
        if block not in chosen:
            chosen.append(block)
    with open(os.path.join(out, "NOTICE"), "w", encoding="utf-8") as f:
        f.write(("\n\n" + "-" * 67 + "\n\n").join(chosen) + "\n")

    table = [MARKER, "", "| Kept file | From bionic (%s) | Bytes | SHA-256 |" % TAG, "|---|---|---|---|"]
    for kept, source in rows:
        with open(os.path.join(out, kept), "rb") as f:
            data = f.read()
        origin = "(written by regenerate.sh)" if source is None else "`%s`%s" % (
            source, " + API guards" if data != read_bionic(source) else "")
        table.append("| `%s` | %s | %d | %s |" % (kept, origin, len(data), hashlib.sha256(data).hexdigest()))
    # NOTICE is recorded too, outside the table (whose rows are the input above), so that
    # check.sh holds the licence text to its digest like every kept file.
    with open(os.path.join(out, "NOTICE"), "rb") as f:
        data = f.read()
    table += ["", "`NOTICE`, written by regenerate.sh: %d bytes, SHA-256 %s" % (len(data), hashlib.sha256(data).hexdigest())]
    with open(os.path.join(out, "PROVENANCE.md"), "w", encoding="utf-8") as f:
        f.write(prose + "\n".join(table) + "\n")
    for name in SCRIPTS:
        shutil.copy(os.path.join(folder, name), os.path.join(out, name))

    if mode == "check":
        result = subprocess.run(["diff", "-r", "-q", folder, out])
        if result.returncode != 0:
            fail("the committed files differ from what %s at %s gives (above)" % (bionic, TAG))
        print("bionic-ndk-r25c: %d kept files match %s at %s" % (len(rows), TAG, COMMIT))
    else:
        for name in os.listdir(folder):
            path = os.path.join(folder, name)
            if name not in SCRIPTS:
                shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
        for name in os.listdir(out):
            if name not in SCRIPTS:
                shutil.move(os.path.join(out, name), os.path.join(folder, name))
        print("bionic-ndk-r25c: wrote %d kept files from %s at %s" % (len(rows), TAG, COMMIT))
finally:
    if mode != "full":
        shutil.rmtree(out)
PYTHON
