// Capturing a policy-code refusal together with the errno it left, for tests that assert both.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>

#include "open_fd_count.h"

namespace ota::testing {

struct Refusal {
  std::string code;
  int err = 0;
};

// The policy code `call` threw and the errno right after, or "(returned)" and the errno then.
inline Refusal refusalOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::runtime_error& refused) {
    const int refusedErrno = errno;
    return Refusal{refused.what(), refusedErrno};
  }
  const int returnedErrno = errno;
  return Refusal{"(returned)", returnedErrno};
}

// refusalOf with errno primed to `primedErrno` first, so a step that must not set errno shows
// it, and with a check that no descriptor outlived the call.
inline Refusal refusalWithoutLeak(const std::function<void()>& call, int primedErrno) {
  const int before = openFdCount();
  errno = primedErrno;
  const Refusal result = refusalOf(call);
  EXPECT_EQ(openFdCount(), before) << "descriptor leaked by the refusal";
  return result;
}

}  // namespace ota::testing
