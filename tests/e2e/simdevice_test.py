"""The simulated device itself, driven with stand-in programs (sh, cat, stat, id): what a program
inside it sees, that every knob changes exactly what it says, that runs are deterministic and
that nothing is left behind on the host."""

import base64
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import preflight_e2e  # noqa: F401  (puts tools/simdevice on the path)
import simdevice
from simdevice import OpenHook, SimDevice

SIMDEVICE = os.path.join(os.path.dirname(os.path.abspath(simdevice.__file__)), "simdevice.py")
PROC_MAGIC, SYSFS_MAGIC, TMPFS_MAGIC = "9fa0", "62656572", "1021994"


# Run as `python3 -c CHROOT_TRIAL JAIL REPO`: builds a plain chroot at JAIL (a directory; /usr, /dev and
# the repository bound in, /proc mounted) in a mount namespace of its own whose mounts are shared, builds
# a device in each mode from inside it, prints what each run printed, then whether the namespace's
# mounts changed.
CHROOT_TRIAL = r"""
import os, subprocess, sys
jail, repo = sys.argv[1:3]
sys.path.insert(0, os.path.join(repo, "tools", "simdevice"))
import simdevice as s
s._check(s._libc.unshare(s.CLONE_NEWNS), "unshare")
s._mount(None, "/", None, s.MS_REC | s.MS_PRIVATE)
s._mount(None, "/", None, s.MS_REC | s.MS_SHARED)
for d in ("usr", "dev", "proc", "tmp", repo.lstrip("/")):
    os.makedirs(os.path.join(jail, d))
os.chmod(os.path.join(jail, "tmp"), 0o1777)
for name in ("bin", "sbin", "lib", "lib32", "lib64", "libx32"):
    if os.path.islink("/" + name):
        os.symlink(os.readlink("/" + name), os.path.join(jail, name))
for source, target in (("/usr", "usr"), ("/dev", "dev"), (repo, repo.lstrip("/"))):
    s._mount(source, os.path.join(jail, target), None, s.MS_BIND | s.MS_REC)
s._mount("proc", os.path.join(jail, "proc"), "proc", 0)

def mounts():
    with open("/proc/self/mountinfo") as f:
        return sorted(line.split()[4] for line in f)

before = mounts()
# What run-device.sh runs, from the chroot: the command line's run (whose Android mode would take
# the device build), and a device in Android mode through the module, with a shell. Each line: the
# status, the standard output and the standard error.
commands = (("glibc", [os.path.join(repo, "tools", "simdevice", "simdevice.py"), "run", "/bin/sh", "-c",
                       "echo $(id -u) $(ls -d /data/.tarnwyk*)"]),
            ("android", ["-c", "import sys; sys.path.insert(0, sys.argv[1]); import simdevice\n"
                               "with simdevice.SimDevice(android=True) as d:\n"
                               "    r = d.run(['/bin/sh', '-c', 'echo $(id -u) $(cat /proc/self/uid_map)'])\n"
                               "print(r.status, r.stdout.decode().strip(), repr(r.stderr))",
                         os.path.join(repo, "tools", "simdevice")]))
for mode, arguments in commands:
    done = subprocess.run(["/usr/bin/python3", *arguments], capture_output=True,
                          preexec_fn=lambda: (os.chroot(jail), os.chdir("/")))
    print(f"{mode}: {done.returncode} {done.stdout.decode().strip()} {done.stderr.decode()!r}")
print("mounts of the chroot's namespace:", "unchanged" if mounts() == before else mounts())
"""


def needs_root(cls):
    return unittest.skipUnless(os.geteuid() == 0, "the simulated device needs root")(cls)


def parse_profile(text):
    return dict(re.findall(r'^set\((\w+) "([^"]*)" CACHE STRING "" FORCE\)$', text, re.M))


class Profile(unittest.TestCase):
    def test_profile_matches_the_installed_source_and_is_the_same_for_the_same_options(self):
        with tempfile.TemporaryDirectory() as d:
            texts = {}
            for name, size in (("a", 6144), ("b", 6144), ("c", 100)):
                out = os.path.join(d, name + ".cmake")
                subprocess.run([sys.executable, SIMDEVICE, "profile", out, "--source-size", str(size)], check=True)
                with open(out, encoding="ascii") as f:
                    texts[name] = f.read()
        self.assertEqual(texts["a"], texts["b"])
        self.assertIn('set(PREFLIGHT_SIMULATED_DEVICE ON CACHE BOOL "" FORCE)', texts["a"])
        for name, size in (("a", 6144), ("c", 100)):
            values = parse_profile(texts[name])
            content = simdevice.source_content(size)
            self.assertEqual(values, simdevice.profile_values(size))
            self.assertEqual(values["PREFLIGHT_SOURCE_SIZE"], str(len(content)))
            self.assertEqual(values["PREFLIGHT_SOURCE_SHA256"], preflight_e2e.sha256(content))
            self.assertEqual(values["PREFLIGHT_EXPECTED_BOOT_ID"], simdevice.host_boot_id())
            self.assertEqual(values["PREFLIGHT_EXPECTED_ETH0_MAC"], values["PREFLIGHT_EXPECTED_ETH0_MAC"].lower())
            self.assertEqual(len(set(v for k, v in values.items() if k.endswith("SHA256"))), 4)
        self.assertNotEqual(parse_profile(texts["a"])["PREFLIGHT_SOURCE_SHA256"],
                            parse_profile(texts["c"])["PREFLIGHT_SOURCE_SHA256"])

    def test_source_size_outside_what_the_program_accepts_is_refused(self):
        for size in ("0", "41943040", "-1"):
            with self.subTest(size=size):
                done = subprocess.run([sys.executable, SIMDEVICE, "profile", "/dev/null", "--source-size", size],
                                      capture_output=True)
                self.assertEqual(done.returncode, 2)


@needs_root
class Device(unittest.TestCase):
    def device(self, **options):
        dev = SimDevice(**options)
        dev.build()
        self.addCleanup(dev.close)
        return dev

    def sh(self, dev, script, **kwargs):
        result = dev.run(["/bin/sh", "-c", script], **kwargs)
        self.assertEqual((result.status, result.stderr), (0, b""), result)
        return result.stdout.decode()

    def test_guarded_files_build_prop_and_private_parent_are_as_the_profile_expects(self):
        dev = self.device()
        out = self.sh(dev, "cd /system/bin && stat -c '%n %a %u %g %s %h' archivemanager alertmanager "
                           "preinstall.sh /data/.tarnwyk-velmor417-fullflow-20261016 && "
                           "sha256sum archivemanager && cat /system/build.prop")
        size = simdevice.DEFAULT_SOURCE_SIZE
        self.assertEqual(out.splitlines(), [
            f"archivemanager 700 0 0 {size} 1",
            f"alertmanager 755 0 0 {len(simdevice.ALERTMANAGER_CONTENT)} 1",
            f"preinstall.sh 755 0 0 {len(simdevice.PREINSTALL_CONTENT)} 1",
            "/data/.tarnwyk-velmor417-fullflow-20261016 700 0 0 40 2",
            simdevice.profile_values()["PREFLIGHT_SOURCE_SHA256"] + "  archivemanager",
            "# build properties of the simulated velmor417 device",
            "ro.build.version.sdk=19",
            f"ro.product.model={simdevice.MODEL}",
        ])

    def test_android_mode_installs_the_devices_loader_and_libraries_and_its_property_area(self):
        dev = self.device(android=True)
        out = self.sh(dev, "stat -c '%n %a %u %g' /system/bin/linker /system/lib/libc.so /system/lib/libm.so "
                           "/system/lib/libdl.so /dev/__properties__")
        self.assertEqual(out.splitlines(), [
            "/system/bin/linker 755 0 0", "/system/lib/libc.so 644 0 0", "/system/lib/libm.so 644 0 0",
            "/system/lib/libdl.so 644 0 0", "/dev/__properties__ 444 0 0"])
        for path, _ in simdevice.ANDROID_PLATFORM_FILES:
            with open(os.path.join(simdevice.ANDROID_PLATFORM, path.lstrip("/")), "rb") as f:
                self.assertEqual(dev.read_file(path), f.read(), path)

        def area(sdk, model):
            return simdevice.property_area.build([("ro.build.version.sdk", sdk), ("ro.product.model", model)])

        self.assertEqual(dev.read_file(simdevice.PROPERTY_AREA_PATH), area("19", simdevice.MODEL))
        build_prop = dev.read_file(simdevice.BUILD_PROP_PATH)
        # The device build reads its properties only from the area: the setter changes the area there.
        dev.set_device_properties(sdk="21", model="OTHER")
        self.assertEqual(dev.read_file(simdevice.PROPERTY_AREA_PATH), area("21", "OTHER"))
        self.assertEqual(dev.read_file(simdevice.BUILD_PROP_PATH), build_prop)
        dev.set_properties(sdk=None)
        self.assertEqual(dev.read_file(simdevice.PROPERTY_AREA_PATH), simdevice.property_area.build(
            [("ro.product.model", simdevice.MODEL)]))

    def test_android_mode_root_is_root_inside_and_no_one_on_the_host(self):
        dev = self.device(android=True)
        # A file of the host's root, as it is in the device (write_file would give it to the
        # device's root).
        secret = dev.host_path("/data/host-root-only")
        with open(secret, "w") as f:
            f.write("host root only\n")
        os.chmod(secret, 0o600)
        # What any user may read and write on the host: a file everyone reads, in a directory
        # everyone writes to, in the host's /tmp.
        shared = tempfile.mkdtemp(prefix="simdevice-host-")
        self.addCleanup(shutil.rmtree, shared)
        os.chmod(shared, 0o777)
        with open(os.path.join(shared, "readable"), "w") as f:
            f.write("host\n")
        os.chmod(os.path.join(shared, "readable"), 0o644)
        # A directory of the host's open in the test, inheritable, and a process of another device's
        # user namespace (the same ids) whose root is the host's.
        inherited = os.open(shared, os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, inherited)
        os.set_inheritable(inherited, True)
        other = simdevice.DeviceUsers()
        self.addCleanup(other.close)
        reach = f"""
def reach(base, dir_fd=None):
    # What of the host's shared directory a path (or descriptor) base leads to: read, written.
    got = []
    for name, how in (('readable', lambda p, d: open(p, opener=lambda q, f: os.open(q, f, dir_fd=d)).read()),
                      ('written', lambda p, d: os.close(os.open(p, os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=d)))):
        try:
            how(os.path.join(base, name), dir_fd)
            got.append(name)
        except OSError:
            pass
    return got

def through_processes():
    found = []
    for pid in sorted(p for p in os.listdir('/proc') if p.isdigit()):
        for link in ('root', 'cwd'):
            if reach(f'/proc/{{pid}}/{{link}}{shared}'):
                found.append(f'{{pid}} {{link}}')
    return ' '.join(found) or 'nothing'

def climb():
    inside = os.stat('/')
    os.mkdir('/climb')
    os.chroot('/climb')
    for _ in range(64):
        os.chdir('..')
    found = reach('.' + {shared!r})
    return ' '.join(found) or ('the device root' if os.path.samestat(os.stat('.'), inside) else 'elsewhere')

def descriptors():
    return ' '.join(fd for fd in os.listdir('/proc/self/fd') if int(fd) > 2 and reach('.', int(fd))) or 'nothing'
"""
        attempts = [
            ("read a file of the host's root", "open('/data/host-root-only').read()", "EACCES"),
            ("write a file of the host's root", "open('/data/host-root-only', 'a').write('x')", "EACCES"),
            ("reach the host's root directory through procfs", f"open('/proc/{os.getpid()}/root{secret}').read()",
             "EACCES"),
            ("signal a process of the host's root", f"os.kill({os.getpid()}, 0)", "EPERM"),
            # Opened only: writing it would change the host.
            ("open a kernel setting for writing", "open('/proc/sys/kernel/core_pattern', 'r+').close()", "EACCES"),
            # procfs's root and cwd links lead into another process's tree wherever it is mounted:
            # the device's holder, this run, another device's holder.
            ("reach the host's files through a process's root or working directory",
             "outcome = through_processes()", "nothing"),
            ("reach the host's files through an inherited descriptor", "outcome = descriptors()", "nothing"),
            # Root inside may chroot again, and '..' from outside the new root climbs: it ends at
            # the device's root, since the host's tree is not in the device's mount namespace.
            # Last: the run stays in that chroot.
            ("climb out of a chroot", "outcome = climb()", "the device root"),
        ]
        attempt = ("outcome = 'done'\ntry:\n    {}\nexcept OSError as e:\n    outcome = errno.errorcode[e.errno]\n"
                   "print(outcome)")
        script = "\n".join(["import errno, os", reach, "print(os.getuid(), os.geteuid(), os.getegid())",
                            "print(*open('/proc/self/uid_map').read().split())"] +
                           [attempt.format(code) for _, code, _ in attempts])
        result = dev.run(["/usr/bin/python3", "-c", script])
        self.assertEqual((result.status, result.stderr), (0, b""), result)
        lines = result.stdout.decode().splitlines()
        self.assertEqual(lines[:2], ["0 0 0", f"0 {simdevice.DEVICE_ID_BASE} {simdevice.DEVICE_ID_COUNT}"])
        self.assertEqual(dict(zip((name for name, _, _ in attempts), lines[2:])),
                         {name: refusal for name, _, refusal in attempts})
        self.assertEqual(dev.read_file("/data/host-root-only"), b"host root only\n")
        self.assertEqual(os.listdir(shared), ["readable"])

    def test_usr_and_the_program_under_test_are_read_only_binds_in_both_modes(self):
        # In Android mode the device is a mount namespace of its own, made of copies of the
        # device's mounts that receive later ones: a bind made read-only in place, by a remount,
        # would arrive there writable.
        script = "import os; print(*(bool(os.statvfs(p).f_flag & os.ST_RDONLY) for p in ('/usr', '/simdevice/" \
                 "ota-preflight', '/system')))"
        for android in (False, True):
            with self.subTest(android=android), SimDevice(android=android) as dev:
                program = dev.install_program("/usr/bin/true")
                result = dev.run(["/usr/bin/python3", "-c", script])
                self.assertEqual((result.status, result.stdout, result.stderr), (0, b"True True False\n", b""))
                self.assertEqual(dev.run([program]).status, 0)

    def test_a_device_not_in_android_mode_has_no_property_area_and_keeps_build_prop_for_properties(self):
        dev = self.device()
        self.assertFalse(dev.exists(simdevice.PROPERTY_AREA_PATH))
        self.assertFalse(dev.exists("/system/bin/linker"))
        with self.assertRaises(RuntimeError):
            dev.set_properties(sdk="19")
        dev.set_device_properties(sdk="21")
        self.assertIn(b"ro.build.version.sdk=21\n", dev.read_file(simdevice.BUILD_PROP_PATH))

    def test_kernel_files_are_root_owned_files_on_their_file_systems_with_the_chosen_text(self):
        files = [simdevice.BOOT_ID_PATH, simdevice.ETH0_ADDRESS_PATH, simdevice.REMOUNT_FLAG_PATH]
        script = "for f in " + " ".join(files) + "; do stat -L -f -c %t $f; " \
                 "echo $(stat -L -c %u $f) $(test -f $f && echo regular); base64 -w0 $f; echo; done"
        boot = simdevice.host_boot_id().encode() + b"\n"
        mac = simdevice.ETH0_MAC.encode() + b"\n"
        upper = simdevice.ETH0_MAC.upper()
        cases = [
            ("untouched", lambda d: None, {}),
            ("remount 1", lambda d: d.set_remount_flag("1"), {2: (SYSFS_MAGIC, b"1\n")}),
            ("remount space 0", lambda d: d.set_remount_flag(" 0"), {2: (SYSFS_MAGIC, b" 0\n")}),
            ("remount empty", lambda d: d.set_remount_flag(""), {2: (SYSFS_MAGIC, b"")}),
            ("mac in capitals", lambda d: d.set_eth0_address_text(upper), {1: (SYSFS_MAGIC, upper.encode() + b"\n")}),
            ("boot id on tmpfs", lambda d: d.move_to_tmpfs(simdevice.BOOT_ID_PATH), {0: (TMPFS_MAGIC, boot)}),
            ("flag on tmpfs", lambda d: d.move_to_tmpfs(simdevice.REMOUNT_FLAG_PATH, b"0\n"),
             {2: (TMPFS_MAGIC, b"0\n")}),
        ]
        # In Android mode too, where the program is root of a user namespace: there the boot id is
        # a procfs file of that root's, and sysfs gives eth0's files to it.
        for android in (False, True):
            for name, change, changed in cases:
                with self.subTest(name, android=android), SimDevice(android=android) as dev:
                    change(dev)
                    lines = self.sh(dev, script).split("\n")
                    seen = [(lines[i], lines[i + 1], base64.b64decode(lines[i + 2])) for i in range(0, 9, 3)]
                    expected = [(PROC_MAGIC, boot), (SYSFS_MAGIC, mac), (SYSFS_MAGIC, b"0\n")]
                    for index, value in changed.items():
                        expected[index] = value
                    self.assertEqual(seen, [(magic, "0 regular", text) for magic, text in expected])

    def test_changing_boot_id_is_a_root_owned_procfs_file_and_never_this_boots_id(self):
        # Android mode's stand-in holds one id of no boot; the kernel's uuid file a new one per read.
        for android, new_at_each_read in ((False, True), (True, False)):
            with self.subTest(android=android), SimDevice(android=android) as dev:
                dev.use_changing_boot_id()
                path = simdevice.BOOT_ID_PATH
                out = self.sh(dev, f"stat -L -f -c %t {path}; stat -L -c %u {path}; cat {path} {path}").split()
                self.assertEqual(out[:2], [PROC_MAGIC, "0"])
                self.assertNotIn(simdevice.host_boot_id(), out[2:])
                self.assertEqual(out[2] != out[3], new_at_each_read)

    def test_removed_eth0_leaves_no_address_file(self):
        dev = self.device()
        dev.remove_eth0()
        result = dev.run(["/bin/cat", simdevice.ETH0_ADDRESS_PATH])
        self.assertEqual(result.status, 1)
        self.assertIn(b"No such file or directory", result.stderr)

    def test_urandom_can_be_the_device_node_an_empty_file_or_missing(self):
        dev = self.device()
        script = "test -c /dev/urandom && echo char; test -f /dev/urandom && echo file; " \
                 "test -e /dev/urandom || echo missing; head -c 4 /dev/urandom 2>/dev/null | wc -c"
        for state, expected in (("empty", ["file", "0"]), ("missing", ["missing", "0"]), ("device", ["char", "4"])):
            with self.subTest(state):
                dev.set_urandom(state)
                self.assertEqual(self.sh(dev, script).split(), expected)

    def test_run_uses_the_exact_real_effective_and_saved_ids(self):
        dev = self.device()
        for uids in ((0, 0, 0), (1000, 1000, 1000), (0, 1000, 0), (1000, 0, 0)):
            with self.subTest(uids=uids):
                # Not through sh: it would give up an effective id that differs from the real one.
                result = dev.run(["/usr/bin/grep", "-E", "^(Uid|Gid):", "/proc/self/status"], uids=uids)
                out = result.stdout.decode()
                # The saved id becomes the effective one at execve.
                expected = (uids[0], uids[1], uids[1])
                self.assertEqual(out.split(), ["Uid:", *map(str, expected), str(uids[1]),
                                               "Gid:", *map(str, expected), str(uids[1])])

    def test_status_and_both_output_streams_are_passed_through(self):
        dev = self.device()
        result = dev.run(["/bin/sh", "-c", "printf 'a\\nb'; printf e >&2; exit 42"])
        self.assertEqual((result.status, result.stdout, result.stderr), (42, b"a\nb", b"e"))
        result = dev.run(["/bin/sh", "-c", "kill -9 $$"])
        self.assertEqual(result.status, 128 + 9)

    def test_open_hook_runs_its_action_at_the_nth_open_of_that_path_only(self):
        dev = self.device()
        prop = simdevice.BUILD_PROP_PATH
        hook = OpenHook(prop, 2, lambda: dev.set_build_prop(sdk="21"))
        never = OpenHook(prop, 4, lambda: dev.set_build_prop(sdk="22"))
        # One process opening the file three times: a hook follows the traced process only.
        result = dev.run(["/usr/bin/grep", "-h", "sdk", prop, prop, prop], hooks=[hook, never])
        self.assertEqual(result.stdout.decode().split(),
                         ["ro.build.version.sdk=19", "ro.build.version.sdk=21", "ro.build.version.sdk=21"])
        self.assertEqual((hook.fired, hook.seen, never.fired, never.seen), (True, 3, False, 3))

    def test_hooked_run_as_another_user_keeps_its_ids_and_status(self):
        dev = self.device()
        hook = OpenHook("/proc/self/status", 1, lambda: None)
        result = dev.run(["/usr/bin/grep", "^Uid:", "/proc/self/status", "/missing"], uids=(1000, 1000, 1000),
                         hooks=[hook])
        self.assertEqual((result.status, result.stdout.split(), hook.fired),
                         (2, [b"/proc/self/status:Uid:", b"1000", b"1000", b"1000", b"1000"], True))

    def test_teardown_removes_mounts_interfaces_and_directory_also_after_a_failed_build(self):
        host_view = {p: os.path.lexists(p) for p in ("/system", "/data/.tarnwyk-velmor417-fullflow-20261016")}

        built = []

        class Broken(SimDevice):
            def _build_kernel_files(self):
                super()._build_kernel_files()
                built.append(self.tmp)
                raise RuntimeError("build fails half way")

        with SimDevice() as dev:
            built.append(dev.tmp)
            self.assertTrue(os.path.ismount(dev.host_path("/usr")))
        with self.assertRaisesRegex(RuntimeError, "half way"):
            with Broken():
                pass
        self.assertEqual(len(built), 2)
        for tmp in built:
            self.assertEqual(simdevice._mount_points_under(tmp), [])
            self.assertFalse(os.path.exists(tmp))
            links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True, check=True).stdout
            self.assertNotRegex(links, r"eth0|simremount|simmac")
        self.assertEqual({p: os.path.lexists(p) for p in host_view}, host_view)
        # A new device can follow at once.
        with SimDevice() as dev:
            self.assertEqual(dev.read_file(simdevice.SOURCE_PATH), simdevice.source_content())

    def test_a_device_is_built_from_a_plain_chroot_in_both_modes_and_nothing_leaks_out(self):
        # A chroot (a package build's, some CI runners') whose "/" is a directory, not a mount
        # point, inside a mount namespace whose mounts are shared as on a systemd host: a mount the
        # device let out would show there. Both devices run from the same chroot, one after the other.
        repo = os.path.dirname(os.path.dirname(os.path.dirname(SIMDEVICE)))
        jail = tempfile.mkdtemp(prefix="simdevice-chroot-")
        self.addCleanup(shutil.rmtree, jail)
        done = subprocess.run([sys.executable, "-c", CHROOT_TRIAL, jail, repo], capture_output=True, timeout=120)
        self.assertEqual((done.returncode, done.stderr.decode()), (0, ""), done.stdout.decode())
        self.assertEqual(done.stdout.decode().splitlines(), [
            "glibc: 0 0 /data/.tarnwyk-velmor417-fullflow-20261016 ''",
            f"android: 0 0 0 0 {simdevice.DEVICE_ID_BASE} {simdevice.DEVICE_ID_COUNT} b'' ''",
            "mounts of the chroot's namespace: unchanged"])

    def test_command_line_run_says_in_one_line_why_no_device_can_be_built_here(self):
        # Root of a user namespace whose own may make no further user namespace: the kernel
        # refuses the one Android mode runs in.
        refuse = 'echo 0 > /proc/sys/user/max_user_namespaces && exec "$0" "$@"'
        done = subprocess.run(["unshare", "--user", "--map-root-user", "/bin/sh", "-c", refuse, sys.executable,
                               SIMDEVICE, "run", "--android", "/bin/true"], capture_output=True)
        self.assertEqual((done.returncode, done.stdout, done.stderr.decode()), (
            simdevice.CANNOT_RUN_STATUS, b"", "simdevice.py run: no simulated device here: the kernel refused a user "
            "namespace, which Android mode runs in: unshare user namespace: No space left on device\n"))

    def test_command_line_run_builds_a_device_and_passes_the_program_through(self):
        script = "stat -c %s /system/bin/archivemanager; echo $WRAPPED >&2; exit 4"
        for wrapper, err in (([], b"\n"), (["--wrapper", "env WRAPPED=yes"], b"yes\n")):
            with self.subTest(wrapper=wrapper):
                done = subprocess.run([sys.executable, SIMDEVICE, "run", "--source-size", "100", *wrapper, "/bin/sh",
                                       "-c", script], capture_output=True)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (4, b"100\n", err))


if __name__ == "__main__":
    unittest.main()
