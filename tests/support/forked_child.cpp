/*
 * Runs a test body in a forked child that writes its report to the write end of a pipe, while the
 * parent drains the read end to end of file, then reaps the child and returns the report text with
 * the raw wait status.
 */
#include "forked_child.h"

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace ota::testing {

void writeReport(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote <= 0) {
      return;
    }
    done += static_cast<std::size_t>(wrote);
  }
}

ChildExit runForked(const std::function<int(int reportFd)>& body) {
  ChildExit outcome;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    outcome.report = "pipe2 failed";
    return outcome;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    int code = 127;
    try {
      code = body(report[1]);
    } catch (...) {
      writeReport(report[1], "the child's body threw");
    }
    ::_exit(code);
  }
  ::close(report[1]);
  if (child < 0) {
    ::close(report[0]);
    outcome.report = "fork failed";
    return outcome;
  }
  // End of file comes only once every write end is closed: the parent closed its copy above, and
  // the child's closes when it exits.
  char buffer[512];
  for (;;) {
    const ssize_t got = ::read(report[0], buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    outcome.report.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(report[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.status = status;
  return outcome;
}

}  // namespace ota::testing
