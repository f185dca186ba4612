// Entry point: mode selection and the one place where a refused run becomes the
// rejection document.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "app/preflight.h"
#include "base/failure.h"
#include "fs/full_io.h"
#include "fs/scoped_fd.h"
#include "report/json_writer.h"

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

// The last resort when even the rejection document cannot be built: the only thing that can
// fail while building it is an allocation. Assembled on the stack, written with write(2).
void writeFixedRejection(int savedErrno) noexcept {
  static constexpr char kHead[] = R"({"status":"rejected_or_preserved","error":"std::bad_alloc","errno":)";
  char line[sizeof kHead + 16];
  std::memcpy(line, kHead, sizeof kHead - 1);
  std::size_t length = sizeof kHead - 1;
  long long value = savedErrno;
  if (value < 0) {
    line[length++] = '-';
    value = -value;
  }
  char digits[12];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) {
    line[length++] = digits[--count];
  }
  line[length++] = '}';
  line[length++] = '\n';
  (void)ota::writeFully(STDOUT_FILENO, line, length);
}

// Prints the rejection document and gives the exit status. It cannot throw: the strings are
// written with explicit lengths, and an allocation that fails anyway falls back to the fixed
// line. A line that cannot be delivered is not retried; the status is 3 either way.
int reject(const char* message, int savedErrno) noexcept {
  try {
    ota::JsonBuffer buffer;
    ota::JsonWriter writer(buffer);
    writer.StartObject();
    writer.Key("status");
    writer.String("rejected_or_preserved", static_cast<rapidjson::SizeType>(std::strlen("rejected_or_preserved")));
    writer.Key("error");
    writer.String(message, static_cast<rapidjson::SizeType>(std::strlen(message)));
    writer.Key("errno");
    writer.Int(savedErrno);
    writer.EndObject();
    (void)ota::printDocument(buffer);
  } catch (...) {
    writeFixedRejection(savedErrno);
  }
  return kRejected;
}

// A descriptor among 0, 1 and 2 that is closed at start would be handed to the first file the
// run opens (a kernel file, the intent record, a pending record), and the report would then be
// written into that file. Each closed one is filled with /dev/null first. They stay open for
// the life of the process, like any standard stream.
bool fillClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    ota::ScopedFd opened(::open("/dev/null", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (opened.get() != fd) {
      return false;
    }
    (void)opened.release();
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that went away must show as a failed write (EPIPE) that decides the exit status,
  // not as a signal that ends the process with no word at all. A disposition, not a handler.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  (void)::sigaction(SIGPIPE, &ignore, nullptr);

  if (!fillClosedStandardDescriptors()) {
    const int savedErrno = errno;
    return reject("standard_descriptors_unavailable", savedErrno);
  }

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
