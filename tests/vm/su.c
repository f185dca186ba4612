/* The su of the ARM machine's /system/xbin (tests/vm/machine.py SU_PROGRAMS): built by the tests with
 * Debian's cross compiler, static, and installed setuid root, so that `su -c CMD` from a secure adbd's
 * shell (uid 2000) runs CMD as root the way root managers' su programs do.
 *
 *   SU_FULL_ROOT       root for real: groups, gid and every uid become 0 before the shell starts.
 *                      Without it only the setuid bit acts: the real uid stays the caller's and the
 *                      effective uid is 0, and the shell runs with -p so that mksh keeps that
 *                      effective uid instead of dropping to the real one.
 *   SU_LINKER_WARNING  first writes to standard error what Android 4.4's loader writes at every start
 *                      of a binary with text relocations; over adb's pseudo-terminal it lands in front
 *                      of the command's output. */
#include <grp.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
#ifdef SU_LINKER_WARNING
  static const char kWarning[] =
      "WARNING: linker: su has text relocations. This is wasting memory and is a security risk. Please fix.\n";
  if (write(2, kWarning, sizeof kWarning - 1) < 0) return 1;
#endif
  if (argc != 3 || strcmp(argv[1], "-c") != 0) {
    fputs("usage: su -c COMMAND\n", stderr);
    return 1;
  }
#ifdef SU_FULL_ROOT
  if (setgroups(0, NULL) != 0 || setgid(0) != 0 || setuid(0) != 0) {
    perror("su");
    return 1;
  }
  execl("/system/bin/sh", "sh", "-c", argv[2], (char *)NULL);
#else
  execl("/system/bin/sh", "sh", "-p", "-c", argv[2], (char *)NULL);
#endif
  perror("su: /system/bin/sh");
  return 127;
}
