"""API guards on bionic's headers: which declarations are hidden below their level on 32-bit ARM,
where the guards go, and what the committed API-19 sysroot then accepts and refuses."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "android"))

import api_guard_headers  # noqa: E402
import gen_stub_libs  # noqa: E402

PLATFORM = os.path.join(ROOT, "device-platform", "bionic-ndk-r25c")
LIBCXX = "/usr/lib/llvm-14/include/c++/v1"


class Guards(unittest.TestCase):
    def test_header_shapes_from_bionic_get_the_guards_the_ndk_gives_them_on_arm32(self):
        # The header as bionic writes it, with the lines guard_text adds marked '+'.
        annotated = textwrap.dedent("""\
              __BEGIN_DECLS
              int old(void) __INTRODUCED_IN(17);
            + #if __ANDROID_API__ >= 21
              int new_a(void) __INTRODUCED_IN(21);
              int new_b(void) __INTRODUCED_IN(21);
            + #endif /* __ANDROID_API__ >= 21 */
              /** A comment between two guarded declarations. */
            + #if __ANDROID_API__ >= 28
              int newer(int __fd,
                        int __flags) __INTRODUCED_IN(28);
            + #endif /* __ANDROID_API__ >= 28 */
              static __inline int wait4_like(struct rusage* r) {
              #if defined(__ANDROID_UNAVAILABLE_SYMBOLS_ARE_WEAK__)
                if (__builtin_available(android 21, *)) {
              #else
                if (r) {
              #endif
                  return 1;
                }
                return 0;
              }
            + #if __ANDROID_API__ >= 23
              int after_body(void) __INTRODUCED_IN(23);
            + #endif /* __ANDROID_API__ >= 23 */
              typedef struct { int x; } pair_t;
              #if defined(__USE_FILE_OFFSET64)
            + #if __ANDROID_API__ >= 24
              int lseek_like(int __fd) __RENAME(lseek64) __INTRODUCED_IN(24);
            + #endif /* __ANDROID_API__ >= 24 */
              #else
            + #if __ANDROID_API__ >= 21
              int lseek_like(int __fd) __INTRODUCED_IN(21);
            + #endif /* __ANDROID_API__ >= 21 */
              #endif
              long double sinl(long double __x) __RENAME_LDBL(sin, 3, 21);
              int fstat64(int __fd, struct stat64* __buf) __RENAME_STAT64(fstat, 3, 21);
            + #if __ANDROID_API__ >= 24
              int prlimit(pid_t __pid) __INTRODUCED_IN_32(24) __INTRODUCED_IN_64(21);
            + #endif /* __ANDROID_API__ >= 24 */
            + #if __ANDROID_API__ >= 21
              int fegetround(void) __INTRODUCED_IN_ARM(21) __INTRODUCED_IN_X86(9);
            + #endif /* __ANDROID_API__ >= 21 */
              int lp64_only(void) __INTRODUCED_IN_64(23);
              float strtof_like(const char*) __INTRODUCED_IN_NO_GUARD_FOR_NDK(21);
              int weak_probe(void) __attribute__((__weak__)) __VERSIONER_NO_GUARD;
            + #if __ANDROID_API__ < 23
              extern int legacy_table[] __REMOVED_IN(23);
            + #endif /* __ANDROID_API__ < 23 */
              #if __ANDROID_API__ >= 21
              int already_guarded(void) __INTRODUCED_IN(21);
              #endif
              #if defined(__cplusplus)
              extern "C++" {
            + #if __ANDROID_API__ >= 24
              char* chrnul(char* __s) __RENAME(chrnul) __INTRODUCED_IN(24);
            + #endif /* __ANDROID_API__ >= 24 */
              }
              #endif
              __END_DECLS
            """).splitlines(keepends=True)
        header = "".join(line[2:] for line in annotated if not line.startswith("+"))
        expected = "".join(line[2:] for line in annotated)
        text, guarded = api_guard_headers.guard_text(header, 19)
        self.assertEqual(text, expected)
        self.assertEqual(guarded, 10)

    def test_declarations_it_cannot_wrap_cleanly_are_refused(self):
        cases = [
            ("int a(void); int b(void) __INTRODUCED_IN(21);\n", "line 1: a guarded declaration shares its line"),
            ("int f(void)\n#if X\n__INTRODUCED_IN(21);\n#else\n;\n#endif\n", "crosses a conditional"),
            ("int f(void) __INTRODUCED_IN(21)\n", "not ended at the end of the file"),
        ]
        for header, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(api_guard_headers.GuardError) as caught:
                    api_guard_headers.guard_text(header, 19)
                self.assertIn(message, str(caught.exception))


@unittest.skipUnless(shutil.which("clang++-14") and os.path.isdir(LIBCXX), "needs clang-14 and libc++-14-dev")
class Api19Sysroot(unittest.TestCase):
    """The committed sysroot, compiled as the device build compiles the program."""

    def compile(self, source, api=19):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "probe.cpp")
            with open(path, "w", encoding="utf-8") as f:
                f.write(source)
            result = subprocess.run(
                ["clang++-14", "--target=armv7a-linux-androideabi%d" % api, "--sysroot=" + PLATFORM,
                 "-nostdinc++", "-isystem", LIBCXX, "-std=c++17", "-DANDROID", "-Wall", "-Wextra", "-Werror",
                 "-fsyntax-only", path],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return result.returncode, result.stdout

    def test_headers_the_program_uses_compile_at_19_without_warnings(self):
        status, output = self.compile(
            "#include <signal.h>\n#include <string>\n#include <vector>\n#include <sys/stat.h>\n"
            "#include <sys/xattr.h>\n#include <sys/system_properties.h>\n"
            "int f(int fd) { char v[4]; sigset_t s; sigemptyset(&s);\n"
            "  return sigaddset(&s, SIGRTMIN) + (int)fgetxattr(fd, \"user.x\", v, sizeof v); }\n")
        self.assertEqual(status, 0, output)

    def test_a_function_introduced_at_21_is_a_compile_error_at_19_only(self):
        source = "#include <fcntl.h>\nint f(int fd) { return posix_fadvise(fd, 0, 0, 0); }\n"
        status, output = self.compile(source, api=19)
        self.assertNotEqual(status, 0)
        self.assertIn("use of undeclared identifier 'posix_fadvise'", output)
        self.assertEqual(self.compile(source, api=21), (0, ""))


@unittest.skipUnless(shutil.which("clang-14"), "needs clang-14")
class HeadersAgreeWithStubs(unittest.TestCase):
    """The kept headers at a level declare what the stub libraries of that level export: a guard
    too loose lets a program compile a call that cannot link, one too tight hides what the device
    has. Compared by the names in clang's AST of every kept public header."""

    # Visible at 19 and in no API-19 stub, each for a reason of bionic's own:
    EXPECTED_UNRESOLVED = {
        # weak redeclarations the legacy signal inlines test before calling
        "__libc_current_sigrtmax", "__libc_current_sigrtmin",
        # linked from crtbegin, not libc.so
        "atexit",
        # __INTRODUCED_IN_NO_GUARD_FOR_NDK: left visible for libc++'s inlines, a link error to use
        "localeconv", "mblen", "mbstowcs", "mbtowc", "towctrans", "wcstombs", "wctomb", "wctrans",
        # declared without a level in sys/mman.h at ndk-r25c, introduced=S in libc.map.txt
        "process_madvise",
    }
    DECL = re.compile(r"^[|`]-(FunctionDecl|VarDecl) 0x[0-9a-f]+ (?:prev 0x[0-9a-f]+ )?<.*?> \S+"
                      r"(?: (?:implicit|used|referenced))* (\w+) '.*?'(.*)$")

    @classmethod
    def setUpClass(cls):
        include = os.path.join(PLATFORM, "usr", "include")
        # The public headers: kernel, asm and bits/ headers are reached through them.
        internal = ("linux", "asm-generic", "arm-linux-androideabi", "bits")
        cls.headers = sorted(
            os.path.relpath(os.path.join(d, f), include) for d, _, files in os.walk(include) for f in files
            if os.path.relpath(d, include).split(os.sep)[0] not in internal)
        cls.stub = set()
        for lib in ("libc", "libm", "libdl"):
            with open(os.path.join(PLATFORM, "maps", lib + ".map.txt"), encoding="utf-8") as f:
                versions = gen_stub_libs.parse_map(f.read())
            cls.stub |= {s.name for _, symbols in gen_stub_libs.select(versions, "arm", 19) for s in symbols}

    def declared(self, api):
        """{name: symbol} of the external functions and variables declared at a level, without a
        body; a declaration renamed with __RENAME resolves to its label."""
        source = "".join("#include <%s>\n" % h for h in self.headers)
        result = subprocess.run(
            ["clang-14", "--target=armv7a-linux-androideabi%d" % api, "--sysroot=" + PLATFORM, "-x", "c",
             "-fsyntax-only", "-Xclang", "-ast-dump", "-"],
            input=source, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        names, defined, current = {}, set(), None
        for line in result.stdout.splitlines():
            m = self.DECL.match(line)
            if m:
                kind, name, rest = m.groups()
                current = name
                if "static" in rest or "inline" in rest or (kind == "VarDecl" and "extern" not in rest):
                    defined.add(name)
                names.setdefault(name, name)
            elif line[:2] in ("|-", "`-"):
                current = None
            elif current:
                label = re.search(r'AsmLabelAttr .* "(.*)"', line)
                if label:
                    names[current] = label.group(1)
                if re.match(r"^[| ] [|`]-CompoundStmt", line):
                    defined.add(current)
        return {n: sym for n, sym in names.items() if n not in defined and not n.startswith("__builtin")
                and not n.startswith("__c11")}

    def test_what_19_declares_is_in_the_api_19_stubs(self):
        unresolved = {n for n, sym in self.declared(19).items() if sym not in self.stub}
        self.assertEqual(unresolved, self.EXPECTED_UNRESOLVED)

    def test_what_19_hides_is_in_no_api_19_stub(self):
        hidden = set(self.declared(33)) - set(self.declared(19))
        self.assertGreater(len(hidden), 100)
        self.assertEqual(hidden & self.stub, set())


@unittest.skipUnless(os.environ.get("OTA_BIONIC_DIR"), "set OTA_BIONIC_DIR to a bionic git directory or checkout")
class Provenance(unittest.TestCase):
    def test_committed_sysroot_is_what_bionic_at_the_tag_gives(self):
        result = subprocess.run([os.path.join(PLATFORM, "regenerate.sh"), "--check", os.environ["OTA_BIONIC_DIR"]],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(result.returncode, 0, result.stdout)


if __name__ == "__main__":
    unittest.main()
