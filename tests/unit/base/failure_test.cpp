/*
 * Tests the refusal helpers. require throws a PolicyRefusal that carries the errno of the moment.
 * failWithErrno and failBusy fill an optional error text and return false. errno ends as the test
 * or the failing call left it, or as EBUSY after failBusy.
 */
#include "base/failure.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "fs/scoped_fd.h"
#include "syscall_faults.h"

namespace ota {
namespace {

using testing::FaultScope;
using testing::Sys;

TEST(Require, TrueConditionDoesNothingAndFalseThrowsTheBareCodeWithErrnoUntouched) {
  errno = ENOTDIR;
  require(true, "unsafe_path");
  EXPECT_EQ(errno, ENOTDIR);
  try {
    require(false, "unsafe_path");
    FAIL() << "require(false) returned";
  } catch (const PolicyRefusal& refusal) {
    EXPECT_STREQ(refusal.what(), "unsafe_path");
    EXPECT_EQ(refusal.errnoAtRefusal(), ENOTDIR);
    EXPECT_EQ(errno, ENOTDIR);
  }
}

// A close between the failing call and the report may change errno even when it succeeds
// (the device's C library is free to); the holders and the refusal keep the failing call's.
TEST(Require, RefusalRaisedWhileHoldersUnwindKeepsTheFailingCallsErrno) {
  // The two open descriptors make unwinding run two closes, which the rules let succeed while
  // leaving EIO and then EBADF in errno.
  const auto refuseWhileHolding = [] {
    ScopedFd first(::open("/", O_RDONLY | O_CLOEXEC));
    ScopedFd second(::open("/", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(first.valid() && second.valid());
    errno = EWOULDBLOCK;
    require(false, "fixture_cleanup_lock_changed_or_busy");
  };
  FaultScope faults;
  faults.clobberErrnoAfter(Sys::Close, 1, EIO).clobberErrnoAfter(Sys::Close, 2, EBADF);
  try {
    refuseWhileHolding();
    FAIL() << "no refusal";
  } catch (const PolicyRefusal& refusal) {
    // Read at once, before anything in the handler can change it.
    const int afterUnwind = errno;
    // Two closes show the clobbering rules fired during unwinding, so the EWOULDBLOCK checks below
    // mean something.
    EXPECT_EQ(faults.count(Sys::Close), 2);
    EXPECT_EQ(refusal.errnoAtRefusal(), EWOULDBLOCK);
    EXPECT_EQ(afterUnwind, EWOULDBLOCK);
  }
}

TEST(FailWithErrno, AnnotatesTheFailingCallsErrnoAndReplacesTheText) {
  std::string error = "previous text";
  // A real failing open sets ENOENT, so the text must come from the call's errno.
  ASSERT_EQ(::open("/nonexistent-ota-test/x", O_RDONLY | O_CLOEXEC), -1);
  EXPECT_FALSE(failWithErrno(&error, "open root"));
  EXPECT_EQ(error, std::string("open root: ") + std::strerror(ENOENT));
  EXPECT_EQ(errno, ENOENT);
}

TEST(FailWithErrno, NullTextLeavesErrnoAsItWas) {
  errno = EROFS;
  EXPECT_FALSE(failWithErrno(nullptr, "open root"));
  EXPECT_EQ(errno, EROFS);
}

TEST(FailBusy, SetsEbusyAndTheSentenceEvenWithoutAText) {
  errno = EIO;
  // Without a text, failBusy still sets errno to EBUSY, replacing the primed EIO.
  EXPECT_FALSE(failBusy(nullptr, "backup store already open"));
  EXPECT_EQ(errno, EBUSY);
  std::string error = "old";
  errno = EIO;
  EXPECT_FALSE(failBusy(&error, "backup store already open"));
  EXPECT_EQ(error, "backup store already open");
  EXPECT_EQ(errno, EBUSY);
}

}  // namespace
}  // namespace ota
