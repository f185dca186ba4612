#!/usr/bin/python3
"""The same commit and profile give the same device binary in any build directory, so that an
operator can check a pushed binary against the commit and profile it came from.

    reproducible_build_test.py --binary BIN --build-dir BUILD_DIR --source REPO [NAME=VALUE...]

BIN is the program of this build tree, built by scripts/build-device.sh with BUILD_DIR (whose
runtime and libcrypto it linked) and the product settings NAME=VALUE. The test
  1. looks for the paths of the checkout, of BUILD_DIR and of its runtime in the bytes of the program
     and of every runtime archive and object it links: a path there (a __FILE__ of libc++abi's abort
     message, of BoringSSL's error records) differs with the directory, and so would the program;
  2. builds the program again with the same profile and runtime in a build tree of another path and
     length, and compares the two programs byte for byte.
The runtime is reused, not rebuilt (about 3 minutes on 8 cores): step 1 is what proves the runtime
carries no directory, and step 2 the program.
"""

import argparse
import hashlib
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

ARGS = None


def runtime_files(runtime: Path):
    files = sorted((runtime / "lib").glob("*.a")) + sorted((runtime / "lib").glob("*.o"))
    files += sorted((runtime / "resource-dir" / "lib" / "linux").glob("*.a"))
    # lib/libc++.a is a linker script naming the two real archives.
    return [f for f in files if f.stat().st_size > 64]


def path_hits(data: bytes, paths):
    hits = set()
    for path in paths:
        needle = os.fsencode(path)
        at = data.find(needle)
        if at >= 0:
            end = at
            while end < len(data) and 32 <= data[end] < 127:
                end += 1
            hits.add(data[at:end].decode("ascii", "replace"))
    return sorted(hits)


class ReproducibleDeviceBuild(unittest.TestCase):
    maxDiff = None

    def test_no_build_or_checkout_path_enters_the_program_or_its_runtime(self):
        build_dir = Path(ARGS.build_dir).resolve()
        runtime = build_dir / "android-runtime"
        paths = sorted({str(build_dir) + "/", str(Path(ARGS.source).resolve()) + "/", str(runtime.resolve()) + "/"})
        files = [Path(ARGS.binary)] + runtime_files(runtime)
        self.assertGreater(len(files), 5)
        found = {}
        for f in files:
            hits = path_hits(f.read_bytes(), paths)
            if hits:
                found[str(f)] = hits
        self.assertEqual(found, {}, "absolute paths in the device build's bytes")

    def test_a_build_in_another_directory_gives_the_same_bytes(self):
        with tempfile.TemporaryDirectory(prefix="ota-preflight-reproducible.") as tmp:
            profile = Path(tmp) / "profile.cmake"
            profile.write_text("".join(f'set({name} "{value}" CACHE STRING "" FORCE)\n'
                                       for name, value in (s.split("=", 1) for s in ARGS.settings)))
            out = Path(tmp) / "a" / "build" / "directory" / "of" / "another" / "length"
            env = dict(os.environ, BUILD_DIR=ARGS.build_dir, DEVICE_BUILD_DIR=str(out),
                       PREFLIGHT_PROFILE=str(profile), JOBS=os.environ.get("JOBS", "4"))
            done = subprocess.run(["bash", str(Path(ARGS.source) / "scripts" / "build-device.sh")], env=env,
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True, check=False)
            self.assertEqual(done.returncode, 0, done.stdout[-3000:] + done.stderr[-3000:])
            first, second = Path(ARGS.binary).read_bytes(), (out / "ota-preflight").read_bytes()
            if first != second:
                at = next((i for i, (a, b) in enumerate(zip(first, second)) if a != b), min(len(first), len(second)))
                self.fail(f"{ARGS.binary} ({len(first)} bytes, sha256 {hashlib.sha256(first).hexdigest()}) and "
                          f"{out}/ota-preflight ({len(second)} bytes, sha256 {hashlib.sha256(second).hexdigest()}) "
                          f"differ first at offset {at}: {first[at:at + 48]!r} / {second[at:at + 48]!r}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("settings", nargs="*")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])
