// Rows of a table that give a file to another owner need root. Without root such a row is
// left out and the test ends skipped naming it, rather than failing on the chown or passing
// as if the row had run.
#pragma once

#include <unistd.h>

#include <string>

namespace ota::testing {

class RootOnlyRows {
 public:
  // False when the row needs root and this process is not root; the row is then noted.
  bool runs(bool needsRoot, const std::string& row) {
    if (!needsRoot || ::geteuid() == 0) {
      return true;
    }
    leftOut_ += (leftOut_.empty() ? "" : ", ") + row;
    return false;
  }

  // The reason to give GTEST_SKIP() once every other row has run; empty when none was left out.
  std::string skipReason() const {
    return leftOut_.empty() ? "" : "needs root to give a file to another owner; rows left out: " + leftOut_;
  }

 private:
  std::string leftOut_;
};

}  // namespace ota::testing
