// A preloaded allocator for end-to-end runs of the real program: counts every malloc, calloc
// and realloc made from the start of main on and fails the chosen ones with ENOMEM, so a run
// can be made to meet an exhausted heap at any of its allocations without a seam in the
// program. Allocations of the loader and of the libraries' start-up come before main and are
// neither counted nor failed: no program could answer a failure there.
//
// Environment (read at the first allocation):
//   OTA_ALLOC_FAIL_FROM=N   every allocation from the Nth on fails (1-based)
//   OTA_ALLOC_FAIL_ONLY=N   only the Nth allocation fails
//   OTA_ALLOC_COUNT_PATH=P  when main returns, the number of allocations seen is written to file P
//
// Nothing here allocates: it forwards to the C library's own entry points and writes its
// count with open and write. The count is written when main returns (the program always returns
// from main): Android 4.4's loader runs no destructor of a preloaded library at exit.
//
// Two C libraries: glibc enters main through __libc_start_main and exports its allocator as
// __libc_malloc and friends; Android's bionic enters main through __libc_init, and the
// allocator behind the preload is the C library's malloc, found with RTLD_NEXT. Android 4.4's
// loader puts a preloaded library after the executable and before its libraries, so the program's
// own calls (libc++'s operator new among them) reach these definitions; the C library's internal
// calls stay inside it and are not counted.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

namespace {

using MainFunction = int (*)(int, char**, char**);

MainFunction programMain = nullptr;
bool armed = false;
long calls = 0;
long failFrom = 0;
long failOnly = 0;
bool configured = false;

long setting(const char* name) {
  const char* text = std::getenv(name);
  return text == nullptr ? 0 : std::strtol(text, nullptr, 10);
}

bool nextFails() {
  if (!armed) {
    return false;
  }
  if (!configured) {
    configured = true;
    failFrom = setting("OTA_ALLOC_FAIL_FROM");
    failOnly = setting("OTA_ALLOC_FAIL_ONLY");
  }
  ++calls;
  const bool fails = (failFrom > 0 && calls >= failFrom) || (failOnly > 0 && calls == failOnly);
  if (fails) {
    errno = ENOMEM;
  }
  return fails;
}

void writeCount() {
  const char* path = std::getenv("OTA_ALLOC_COUNT_PATH");
  if (path == nullptr) {
    return;
  }
  char digits[24];
  std::size_t length = 0;
  long value = calls;
  char reversed[24];
  do {
    reversed[length++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (std::size_t i = 0; i < length; ++i) {
    digits[i] = reversed[length - 1 - i];
  }
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    (void)!::write(fd, digits, length);
    ::close(fd);
  }
}

int armedMain(int argc, char** argv, char** envp) {
  armed = true;
  const int status = programMain(argc, argv, envp);
  writeCount();
  return status;
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

#if defined(__BIONIC__)
using Malloc = void* (*)(std::size_t);
using Calloc = void* (*)(std::size_t, std::size_t);
using Realloc = void* (*)(void*, std::size_t);

// Resolved at first use without a guarded static: the library carries no C++ runtime.
Malloc realMalloc = nullptr;
Calloc realCalloc = nullptr;
Realloc realRealloc = nullptr;

template <typename Function>
Function resolved(Function& slot, const char* name) {
  if (slot == nullptr) {
    slot = next<Function>(name);
  }
  return slot;
}
#endif

}  // namespace

extern "C" {

#if defined(__BIONIC__)

using LibcInit = void (*)(void*, void (*)(), MainFunction, const void*);

// The C library's entry into main, wrapped so that counting starts with main itself.
__attribute__((noreturn)) void __libc_init(void* rawArgs, void (*onExit)(), MainFunction main, const void* structors) {
  programMain = main;
  next<LibcInit>("__libc_init")(rawArgs, onExit, armedMain, structors);
  __builtin_unreachable();
}

void* malloc(std::size_t size) {
  const Malloc real = resolved(realMalloc, "malloc");
  return nextFails() ? nullptr : real(size);
}

void* calloc(std::size_t count, std::size_t size) {
  const Calloc real = resolved(realCalloc, "calloc");
  return nextFails() ? nullptr : real(count, size);
}

void* realloc(void* block, std::size_t size) {
  const Realloc real = resolved(realRealloc, "realloc");
  return nextFails() ? nullptr : real(block, size);
}

#else

void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);

using StartMain = int (*)(MainFunction, int, char**, void (*)(), void (*)(), void (*)(), void*);

// The C library's entry into main, wrapped so that counting starts with main itself.
int __libc_start_main(MainFunction main, int argc, char** argv, void (*init)(), void (*fini)(), void (*loaderFini)(),
                      void* stackEnd) {
  programMain = main;
  return next<StartMain>("__libc_start_main")(armedMain, argc, argv, init, fini, loaderFini, stackEnd);
}

void* malloc(std::size_t size) { return nextFails() ? nullptr : __libc_malloc(size); }

void* calloc(std::size_t count, std::size_t size) { return nextFails() ? nullptr : __libc_calloc(count, size); }

void* realloc(void* block, std::size_t size) { return nextFails() ? nullptr : __libc_realloc(block, size); }

#endif

}  // extern "C"
