/*
 * Tests the failure helpers and the descriptor holder. require throws a PolicyRefusal whose what()
 * is the code and which records the errno seen at the moment of refusal. failWithErrno and
 * failBusy fill an optional text and return false. ScopedFd closes its descriptor on scope exit or
 * unwind. Each test presets errno and checks that it comes out as the failing call left it.
 * FaultScope counts closes and overwrites errno after them, which shows that cleanup cannot change
 * what is reported.
 */
#include "fs/failure.h"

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
  // Preset errno so the test can see that require(true) leaves it alone and that the refusal
  // records exactly this value.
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
  // Two live holders mean two closes run while the refusal unwinds, after errno was set for it.
  const auto refuseWhileHolding = [] {
    ScopedFd first(::open("/", O_RDONLY | O_CLOEXEC));
    ScopedFd second(::open("/", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(first.valid() && second.valid());
    errno = EWOULDBLOCK;
    require(false, "fixture_cleanup_lock_changed_or_busy");
  };
  FaultScope faults;
  // Closes are numbered within the scope, so the first and second are the two holders' closes
  // during unwinding; each is armed to leave a different wrong errno behind.
  faults.clobberErrnoAfter(Sys::Close, 1, EIO).clobberErrnoAfter(Sys::Close, 2, EBADF);
  try {
    refuseWhileHolding();
    FAIL() << "no refusal";
  } catch (const PolicyRefusal& refusal) {
    // errno is read first thing in the handler, after both holders have closed, so any change left
    // by the closes would show here.
    const int afterUnwind = errno;
    EXPECT_EQ(faults.count(Sys::Close), 2);
    EXPECT_EQ(refusal.errnoAtRefusal(), EWOULDBLOCK);
    EXPECT_EQ(afterUnwind, EWOULDBLOCK);
  }
}

TEST(FailWithErrno, AnnotatesTheFailingCallsErrnoAndReplacesTheText) {
  std::string error = "previous text";
  // The open fails with ENOENT under a missing directory; failWithErrno must turn that errno into
  // text and also leave it in errno.
  ASSERT_EQ(::open("/nonexistent-ota-test/x", O_RDONLY | O_CLOEXEC), -1);
  EXPECT_FALSE(failWithErrno(&error, "open root"));
  // The earlier text is replaced, not appended to: the label, a colon and a space, then strerror
  // of the live errno.
  EXPECT_EQ(error, std::string("open root: ") + std::strerror(ENOENT));
  EXPECT_EQ(errno, ENOENT);
}

TEST(FailWithErrno, NullTextLeavesErrnoAsItWas) {
  errno = EROFS;
  // With no text to fill, the call still returns false and does not touch errno.
  EXPECT_FALSE(failWithErrno(nullptr, "open root"));
  EXPECT_EQ(errno, EROFS);
}

TEST(FailBusy, SetsEbusyAndTheSentenceEvenWithoutAText) {
  // EIO is preset before each call, so seeing EBUSY afterwards shows that failBusy set errno
  // itself, with or without a text.
  errno = EIO;
  EXPECT_FALSE(failBusy(nullptr, "backup store already open"));
  EXPECT_EQ(errno, EBUSY);
  std::string error = "old";
  errno = EIO;
  EXPECT_FALSE(failBusy(&error, "backup store already open"));
  // The sentence is stored exactly as given, with no errno text after it.
  EXPECT_EQ(error, "backup store already open");
  EXPECT_EQ(errno, EBUSY);
}

TEST(ScopedFd, ClosesOnScopeExitAndOnUnwindButNotAfterRelease) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  { ScopedFd holder(fds[0]); }
  // F_GETFD returning -1 means the number no longer names an open descriptor, so the holder closed
  // it.
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
  try {
    ScopedFd holder(fds[1]);
    throw std::runtime_error("unwind");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);

  const int kept = ::open("/", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(kept, 0);
  {
    ScopedFd holder(kept);
    // Moving leaves the source empty, and release hands the descriptor back without closing it, so
    // neither holder closes it at scope end.
    ScopedFd moved(std::move(holder));
    EXPECT_EQ(holder.get(), -1);
    EXPECT_EQ(moved.release(), kept);
  }
  // Still open after both holders are gone; it is closed by hand on the next line.
  EXPECT_NE(::fcntl(kept, F_GETFD), -1);
  ::close(kept);
}

TEST(ScopedFd, ClosingLeavesErrnoAsItWasWhateverCloseDoes) {
  FaultScope faults;
  // Both closes in this test are armed to overwrite errno after they return; the holder must put
  // back what was there before.
  faults.clobberErrnoAfter(Sys::Close, 1, EIO).clobberErrnoAfter(Sys::Close, 2, EINTR);
  errno = ENOENT;
  { ScopedFd holder(::open("/", O_RDONLY | O_CLOEXEC)); }
  EXPECT_EQ(errno, ENOENT);
  ScopedFd holder(::open("/", O_RDONLY | O_CLOEXEC));
  errno = ELOOP;
  // reset closes in place and must keep errno the same way the destructor does.
  holder.reset();
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(faults.count(Sys::Close), 2);
}

TEST(ScopedFd, EmptyHolderClosesNothing) {
  // Neither a default-constructed holder nor one given -1 may leave a change in errno.
  errno = 0;
  { ScopedFd holder; }
  { ScopedFd holder(-1); }
  EXPECT_EQ(errno, 0);
}

}  // namespace
}  // namespace ota
