// Built-in sanitizer settings of the program's sanitizer build (PREFLIGHT_SANITIZE). The
// simulated device starts the program with an environment of PATH alone, so ASAN_OPTIONS and
// UBSAN_OPTIONS from the test command never reach it there; settings it needs are compiled in.
// The environment still overrides them where it does reach the program.
//
// These run inside the sanitizer runtime's own start-up, before its shadow memory and its
// interceptors are ready: nothing here may be instrumented (OTA_UNINSTRUMENTED), and only raw
// system calls are made (an intercepted libc call would jump through a null pointer).
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

#define OTA_UNINSTRUMENTED __attribute__((no_sanitize("address", "undefined"), noinline))

namespace {

OTA_UNINSTRUMENTED long rawSyscall(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  return ::syscall(number, a, b, c, d, 0L, 0L);
}

// LeakSanitizer's exit-time check stops the process by attaching to it with ptrace from a
// helper task. The kernel refuses that attach when the process already has a tracer (strace
// in the fault drivers, the simulated device's open hooks) or is not dumpable (execve with an
// effective uid other than the real one, as the device gate's mixed-uid runs do). LeakSanitizer
// then prints a fatal error to standard error and exits 1 without flushing standard output,
// so a correct run would look like a crash. Only in those runs is the check left out.
OTA_UNINSTRUMENTED bool leakCheckCanAttach() {
  if (rawSyscall(SYS_prctl, PR_GET_DUMPABLE) != 1) {
    return false;
  }
  const long fd = rawSyscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/status"), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Without procfs the check cannot list the process's threads either.
    return false;
  }
  char text[4096];
  std::size_t length = 0;
  while (length < sizeof text - 1) {
    const long got =
        rawSyscall(SYS_read, fd, reinterpret_cast<long>(text + length), static_cast<long>(sizeof text - 1 - length));
    if (got <= 0) {
      break;
    }
    length += static_cast<std::size_t>(got);
  }
  rawSyscall(SYS_close, fd);
  text[length] = '\0';

  static const char kField[] = "\nTracerPid:";
  for (const char* p = text; *p != '\0'; ++p) {
    std::size_t i = 0;
    while (kField[i] != '\0' && p[i] == kField[i]) {
      ++i;
    }
    if (kField[i] != '\0') {
      continue;
    }
    const char* value = p + i;
    while (*value == ' ' || *value == '\t') {
      ++value;
    }
    return value[0] == '0' && (value[1] == '\n' || value[1] == '\0');
  }
  return false;
}

}  // namespace

extern "C" {

OTA_UNINSTRUMENTED const char* __asan_default_options() {
  return leakCheckCanAttach() ? "detect_leaks=1" : "detect_leaks=0";
}

OTA_UNINSTRUMENTED const char* __ubsan_default_options() { return "print_stacktrace=1"; }

}  // extern "C"
