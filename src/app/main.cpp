// Entry point: mode selection and the one place where a refused run becomes the
// rejection document.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "app/preflight.h"
#include "app/rejection.h"
#include "base/failure.h"
#include "fs/scoped_fd.h"

namespace {

constexpr int kRejected = 3;

int selectAndRun(int argc, char** argv) {
  if (argc == 1) {
    return ota::runPreflight(false, std::string());
  }
  if (argc == 2 && std::strcmp(argv[1], "--store-fixture") == 0) {
    return ota::runPreflight(true, std::string());
  }
  if (argc == 3 && std::strcmp(argv[1], "--stat") == 0) {
    return ota::runPreflight(false, std::string(argv[2]));
  }
  throw std::runtime_error("usage: [--store-fixture] | --stat /system/bin/path");
}

int reject(const char* message, int savedErrno) noexcept {
  ota::printRejection(message, savedErrno);
  return kRejected;
}

bool isClosed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// Standard input or error closed at start would be handed to the first file the run opens (a
// kernel file, the intent record, a pending record). Each closed one is filled with /dev/null
// first and stays open for the life of the process, like any standard stream. The probe's EBADF
// is not left behind: a rejection that follows no failed call reports the errno the process
// started with. A failed open leaves its own errno for the rejection.
bool fillClosedInputAndError() {
  const int startErrno = errno;
  for (const int fd : {STDIN_FILENO, STDERR_FILENO}) {
    if (!isClosed(fd)) {
      continue;
    }
    ota::ScopedFd opened(::open("/dev/null", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (opened.get() != fd) {
      return false;
    }
    (void)opened.release();
  }
  errno = startErrno;
  return true;
}

int runGuarded(int argc, char** argv) {
  try {
    return selectAndRun(argc, argv);
  } catch (const ota::PolicyRefusal& refusal) {
    return reject(refusal.what(), refusal.errnoAtRefusal());
  } catch (const std::exception& failure) {
    // First thing: the errno the failing step left, before anything here can change it.
    const int savedErrno = errno;
    return reject(failure.what(), savedErrno);
  } catch (...) {
    const int savedErrno = errno;
    return reject("unexpected_exception", savedErrno);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that went away must show as a failed write (EPIPE) that decides the exit status,
  // not as a signal that ends the process with no word at all. A disposition, not a handler.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  (void)::sigaction(SIGPIPE, &ignore, nullptr);

  // Without a standard output the run's one line can reach no one, and the program knows it
  // before any work. It does none: nothing is read, and a --store-fixture run would otherwise
  // spend the private parent's one-shot intent record on a report nobody sees.
  if (isClosed(STDOUT_FILENO)) {
    return kRejected;
  }
  if (!fillClosedInputAndError()) {
    const int savedErrno = errno;
    return reject("standard_descriptors_unavailable", savedErrno);
  }
  return runGuarded(argc, argv);
}
