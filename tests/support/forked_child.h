// Runs a piece of a test in a forked child, so that what it does to the process (a chroot, a
// mount namespace, an alarm, a call that might never return) cannot reach the test itself.
#pragma once

#include <functional>
#include <string>

namespace ota::testing {

struct ChildExit {
  // As waitpid reports it; -1 when the child could not be started (`report` says why).
  int status = -1;
  // Everything the child wrote to its report descriptor.
  std::string report;
};

// `body` runs in the child only, with a descriptor to write its report to, and its result is
// the child's exit status (127 when it throws). It must report through that descriptor, never through gtest
// assertions; the child ends with _exit, so nothing of the test's process runs again there.
ChildExit runForked(const std::function<int(int reportFd)>& body);

// Writes all of `text` to `fd` (a report descriptor); gives up quietly on a failed write.
void writeReport(int fd, const std::string& text);

}  // namespace ota::testing
