#include "private_mount_child.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "forked_child.h"

namespace ota::testing {
namespace {

// Exit status 0: the body ran; 1: the namespace could not be set up.
int isolateAndRun(int reportFd, const std::function<std::string()>& body) {
  if (::unshare(CLONE_NEWNS) != 0) {
    const int unshareErrno = errno;
    writeReport(reportFd, std::string("unshare(CLONE_NEWNS): ") + std::strerror(unshareErrno));
    return 1;
  }
  // Without this, mounts below a shared "/" would propagate back to the test's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    const int mountErrno = errno;
    writeReport(reportFd, std::string("make / private: ") + std::strerror(mountErrno));
    return 1;
  }
  std::string result;
  try {
    result = body();
  } catch (const std::runtime_error& refused) {
    const int refusedErrno = errno;
    result = refusal(refused.what(), refusedErrno);
  }
  writeReport(reportFd, result);
  return 0;
}

}  // namespace

std::string refusal(const std::string& code, int errnoValue) {
  return "refused " + code + " errno " + std::to_string(errnoValue);
}

ChildOutcome runInPrivateMountNamespace(const std::function<std::string()>& body) {
  ChildOutcome outcome;
  const ChildExit child = runForked([&body](int reportFd) { return isolateAndRun(reportFd, body); });
  if (child.status < 0) {
    outcome.result = child.report;
    return outcome;
  }
  const int status = child.status;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 1) {
    outcome.result = "child could not isolate its mounts: " + child.report;
    return outcome;
  }
  // A crash in the body is a result to compare, not a reason to skip.
  outcome.available = true;
  outcome.result = WIFEXITED(status) && WEXITSTATUS(status) == 0
                       ? child.report
                       : "child ended abnormally, status " + std::to_string(status);
  return outcome;
}

}  // namespace ota::testing
