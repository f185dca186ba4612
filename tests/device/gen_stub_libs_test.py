"""The API-19 stub libraries: which symbols of bionic's maps they export for 32-bit ARM, in what
form, and that a program links against them exactly when the device's C library has what it calls."""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "android"))

import gen_stub_libs  # noqa: E402

PLATFORM = os.path.join(ROOT, "device-platform", "bionic-ndk-r25c")
MAPS = {lib: os.path.join(PLATFORM, "maps", lib + ".map.txt") for lib in ("libc", "libm", "libdl")}
TOOLS = ("clang-14", "ld.lld-14", "llvm-readelf-14")


def exported(map_text, arch="arm", api=19):
    """{name: (version, symbol)} of what the stub exports."""
    chosen = gen_stub_libs.select(gen_stub_libs.parse_map(map_text), arch, api)
    return {s.name: (v, s) for v, symbols in chosen for s in symbols}


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class RealMaps(unittest.TestCase):
    """Symbols of the committed ndk-r25c maps whose fate at arm/19 is known from the device."""

    @classmethod
    def setUpClass(cls):
        cls.stubs = {lib: exported(read(path)) for lib, path in MAPS.items()}

    def test_symbols_are_in_or_out_of_the_api_19_arm_stub(self):
        cases = [
            # (library, symbol, in the stub, why)
            ("libc", "fgetxattr", True, "untagged in LIBC"),
            ("libc", "posix_memalign", True, "introduced=17"),
            ("libc", "getauxval", True, "introduced-arm=18, no plain introduced"),
            ("libdl", "dl_unwind_find_exidx", True, "arm only"),
            ("libc", "timegm64", True, "arm x86"),
            ("libc", "__gnu_Unwind_Find_exidx", True, "in LIBC_N, whose block levels name only other arches"),
            ("libc", "posix_fadvise", False, "introduced=21"),
            ("libc", "__fread_chk", False, "introduced=24 inside LIBC_N"),
            ("libc", "stdin", False, "var introduced=23"),
            ("libm", "__aeabi_d2lz", False, "its block is arm platform-only"),
            ("libc", "__set_thread_area", False, "x86 only"),
            ("libc", "___tls_get_addr", False, "x86 only, in LIBC_Q"),
            ("libm", "cacoshl", False, "untagged, in LIBC_O whose block is introduced=O"),
            ("libdl", "__cfi_slowpath", False, "untagged, in LIBC_OMR1 whose block is introduced=27"),
            ("libdl", "android_get_application_target_sdk_version", False, "introduced=24"),
            ("libc", "__system_property_add", False, "LIBC_PLATFORM is private"),
            ("libc", "wait3", False, "arm x86, but in LIBC_PRIVATE"),
            ("libc", "malloc_disable", False, "apex llndk, in LIBC_Q"),
        ]
        for lib, name, expected, why in cases:
            with self.subTest(symbol=name, why=why):
                self.assertEqual(name in self.stubs[lib], expected)

    def test_counts_of_the_three_stubs(self):
        # Pinned so that a change in the rules shows up as a change in size, with the maps fixed.
        self.assertEqual({lib: len(s) for lib, s in self.stubs.items()},
                         {"libc": 911, "libm": 166, "libdl": 6})

    def test_data_symbols_and_unversioned_symbols_are_rendered_as_such(self):
        chosen = gen_stub_libs.select(gen_stub_libs.parse_map(read(MAPS["libc"])), "arm", 19)
        src, script = gen_stub_libs.render(chosen, 19)
        self.assertIn("int __sF = 0;", src.splitlines())
        self.assertIn("void fgetxattr(void) {}", src.splitlines())
        # versioned=24: defined, but outside every version node at 19, as in the
        # libraries of those levels.
        self.assertIn("void __aeabi_memcpy(void) {}", src.splitlines())
        self.assertNotIn("__aeabi_memcpy;", script)
        self.assertNotIn("LIBC_N {", script)
        self.assertIn("    fgetxattr;", script)


class Grammar(unittest.TestCase):
    """Tag rules the real maps use rarely or not at all, on a small map."""

    MAP = textwrap.dedent("""\
        # A comment line; tags here apply to nothing.
        LIBX {
          global:
            plain;
            lowered; # introduced=21 introduced-arm=16
            raised; # introduced=16 introduced-arm=21
            other_arch_level; # introduced-x86=9 introduced-arm64=21
            x86_only; # x86
            arm_and_x86; # arm x86 introduced=18
            data; # var
            weak_one; # weak
            someday; # future
            for_apex; # apex
            for_vendor; # llndk
            for_system; # systemapi
            not_ndk; # platform-only
            by_codename; # introduced=K
            after_codename; # introduced=L
          local:
            *;
        };

        LIBX_ARM { # arm introduced=14
          global:
            in_arm_block;
            extern "C++" {
              "cpp_name()";
            };
        } LIBX;

        LIBX_X86 { # x86
          global:
            in_x86_block;
        } LIBX;

        LIBX_LATER { # introduced=P
          global:
            in_later_block;
            also_early; # introduced=9
        } LIBX;

        LIBX_PRIVATE {
          global:
            private_one;
        };
        """)

    def test_tag_rules_for_arm_at_19(self):
        stub = exported(self.MAP)
        expected_in = {"plain", "lowered", "other_arch_level", "arm_and_x86", "data", "weak_one",
                       "by_codename", "in_arm_block"}
        self.assertEqual(set(stub), expected_in)
        self.assertEqual(stub["in_arm_block"][0].name, "LIBX_ARM")

    def test_tag_rules_for_other_arches_and_levels(self):
        self.assertIn("x86_only", exported(self.MAP, arch="x86"))
        self.assertIn("in_x86_block", exported(self.MAP, arch="x86"))
        self.assertNotIn("lowered", exported(self.MAP, api=15))
        self.assertIn("raised", exported(self.MAP, api=21))
        self.assertIn("in_later_block", exported(self.MAP, api=28))
        self.assertNotIn("in_later_block", exported(self.MAP, api=27))
        self.assertIn("someday", exported(self.MAP, api=gen_stub_libs.FUTURE_API))

    def test_weak_and_var_definitions(self):
        src, script = gen_stub_libs.render(
            gen_stub_libs.select(gen_stub_libs.parse_map(self.MAP), "arm", 19), 19)
        self.assertIn("__attribute__((weak)) void weak_one(void) {}", src.splitlines())
        self.assertIn("int data = 0;", src.splitlines())
        self.assertIn("LIBX_ARM {\n  global:\n    in_arm_block;\n} LIBX;", script)

    def test_malformed_maps_are_refused_with_their_line(self):
        cases = [
            ("LIBX {\n  global:\n    f; # introduced=Z9\n};\n", "line 3: unknown API level 'Z9'"),
            ("LIBX {\n  global:\n    f; # wek\n};\n", "line 3: unknown tag 'wek'"),
            ("LIBX {\n  global:\n    f\n};\n", "line 3: expected 'symbol;'"),
            ("LIBX {\n  global:\n    f;\n", "version block LIBX is not closed"),
            ("LIBX {\n    f;\n};\nLIBY {\n    f;\n} LIBX;\n", "line 5: f is already exported by LIBX"),
        ]
        for text, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(gen_stub_libs.MapError) as caught:
                    exported(text)
                self.assertIn(message, str(caught.exception))


@unittest.skipUnless(all(shutil.which(t) for t in TOOLS), "needs " + ", ".join(TOOLS))
class StubLibraries(unittest.TestCase):
    """The shared objects the device program links against."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="stub-libs-")
        result = subprocess.run(
            [sys.executable, os.path.join(ROOT, "tools", "android", "gen_stub_libs.py"), "--arch", "arm",
             "--api", "19", "--out", cls.dir, "--link"] + list(MAPS.values()),
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if result.returncode != 0:
            raise AssertionError(result.stdout)
        cls.report = result.stdout

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def readelf(self, *args):
        return subprocess.run(["llvm-readelf-14"] + list(args), check=True, stdout=subprocess.PIPE,
                              text=True).stdout

    def link(self, source, name):
        """Links a program calling into the stubs; returns (exit status, linker output)."""
        path = os.path.join(self.dir, name + ".c")
        with open(path, "w", encoding="utf-8") as f:
            f.write(source)
        result = subprocess.run(
            ["clang-14", "--target=armv7a-linux-androideabi19", "--sysroot=" + PLATFORM, "-fuse-ld=lld",
             "-nostdlib", "-Wl,-e,main", "-Wl,--no-undefined", "-o", os.path.join(self.dir, name), path,
             "-L" + self.dir, "-lc"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return result.returncode, result.stdout

    def test_each_library_has_its_soname_a_sysv_hash_table_and_the_symbol_count(self):
        for lib, count in (("libc", 911), ("libm", 166), ("libdl", 6)):
            with self.subTest(lib=lib):
                self.assertIn("%s: %d symbols" % (lib, count), self.report)
                dynamic = self.readelf("--dynamic-table", os.path.join(self.dir, lib + ".so"))
                self.assertIn("Library soname: [%s.so]" % lib, dynamic)
                # Android 4.4's loader refuses a library without DT_HASH.
                self.assertRegex(dynamic, r"\(HASH\)")
                self.assertNotIn("(NEEDED)", dynamic)

    def test_symbol_kinds_and_versions_in_the_dynamic_table(self):
        table = self.readelf("--dyn-syms", "--wide", os.path.join(self.dir, "libc.so"))
        rows = {line.split()[-1]: line.split() for line in table.splitlines() if line.strip()[:1].isdigit()}
        self.assertEqual(rows["fgetxattr@@LIBC"][3], "FUNC")
        self.assertEqual(rows["__sF@@LIBC"][3], "OBJECT")
        self.assertEqual(rows["__aeabi_memcpy"][3], "FUNC")
        self.assertNotIn("posix_fadvise@@LIBC", rows)

    def test_a_program_links_exactly_when_libc_19_has_what_it_calls(self):
        status, output = self.link(
            "#include <sys/xattr.h>\n"
            "int main(void) { char v[8]; return (int)fgetxattr(0, \"user.x\", v, sizeof v); }\n",
            "calls_fgetxattr")
        self.assertEqual(status, 0, output)
        # Declared by hand: the API-19 headers hide it, and the link must refuse it anyway.
        status, output = self.link(
            "int posix_fadvise(int, long, long, int);\n"
            "int main(void) { return posix_fadvise(0, 0, 0, 0); }\n",
            "calls_posix_fadvise")
        self.assertNotEqual(status, 0)
        self.assertIn("undefined symbol: posix_fadvise", output)


if __name__ == "__main__":
    unittest.main()
