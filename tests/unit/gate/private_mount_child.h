// Runs a piece of a test in a forked child that has its own private mount namespace, so
// that it can mount over kernel directories or chroot into a simulated device without
// anyone else seeing it; every mount disappears when the child exits.
#pragma once

#include <functional>
#include <string>

namespace ota::testing {

struct ChildOutcome {
  // False when the namespace could not be set up (no CAP_SYS_ADMIN, no user namespaces);
  // `result` then says why.
  bool available = false;
  // What `body` returned, or "refused <code> errno <n>" when it threw a runtime_error.
  std::string result;
};

// `body` runs in the child only; it must report through its result (no gtest assertions).
ChildOutcome runInPrivateMountNamespace(const std::function<std::string()>& body);

// Formats a refusal the way runInPrivateMountNamespace reports it.
std::string refusal(const std::string& code, int errnoValue);

}  // namespace ota::testing
