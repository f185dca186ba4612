#include "private_mount_child.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ota::testing {
namespace {

void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote <= 0) {
      return;
    }
    done += static_cast<std::size_t>(wrote);
  }
}

// Exit status 0: the body ran; 1: the namespace could not be set up.
[[noreturn]] void runChild(int reportFd, const std::function<std::string()>& body) {
  if (::unshare(CLONE_NEWNS) != 0) {
    const int unshareErrno = errno;
    writeAll(reportFd, std::string("unshare(CLONE_NEWNS): ") + std::strerror(unshareErrno));
    ::_exit(1);
  }
  // Without this, mounts below a shared "/" would propagate back to the test's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    const int mountErrno = errno;
    writeAll(reportFd, std::string("make / private: ") + std::strerror(mountErrno));
    ::_exit(1);
  }
  std::string result;
  try {
    result = body();
  } catch (const std::runtime_error& refused) {
    const int refusedErrno = errno;
    result = refusal(refused.what(), refusedErrno);
  }
  writeAll(reportFd, result);
  ::_exit(0);
}

}  // namespace

std::string refusal(const std::string& code, int errnoValue) {
  return "refused " + code + " errno " + std::to_string(errnoValue);
}

ChildOutcome runInPrivateMountNamespace(const std::function<std::string()>& body) {
  ChildOutcome outcome;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    outcome.result = "pipe2 failed";
    return outcome;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    runChild(report[1], body);
  }
  ::close(report[1]);
  if (child < 0) {
    ::close(report[0]);
    outcome.result = "fork failed";
    return outcome;
  }
  std::string text;
  char buffer[512];
  for (;;) {
    const ssize_t got = ::read(report[0], buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(report[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 1) {
    outcome.result = "child could not isolate its mounts: " + text;
    return outcome;
  }
  // A crash in the body is a result to compare, not a reason to skip.
  outcome.available = true;
  outcome.result =
      WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "child ended abnormally, status " + std::to_string(status);
  return outcome;
}

}  // namespace ota::testing
