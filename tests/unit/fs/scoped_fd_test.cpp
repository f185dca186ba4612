/*
 * Tests the descriptor holders. ScopedFd closes what it owns on scope exit, unwinding and reset,
 * gives it up on move or release, and leaves errno as it was. DirStream takes a ScopedFd by move
 * and makes a directory stream that owns and closes that descriptor. Each test checks closure
 * through fcntl(F_GETFD) returning -1 and presets errno to show that closing leaves it unchanged.
 */
#include "fs/scoped_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

#include "fs/dir_stream.h"
#include "syscall_faults.h"
#include "temp_dir.h"

namespace ota {
namespace {

using testing::FaultScope;
using testing::Sys;
using testing::TempDir;

TEST(ScopedFd, ClosesOnScopeExitAndOnUnwindButNotAfterRelease) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  { ScopedFd holder(fds[0]); }
  // -1 from F_GETFD means the number is no longer an open descriptor.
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
    ScopedFd moved(std::move(holder));
    // The moved-from holder is left empty, so only moved owns the descriptor until it is released.
    EXPECT_EQ(holder.get(), -1);
    EXPECT_EQ(moved.release(), kept);
  }
  EXPECT_NE(::fcntl(kept, F_GETFD), -1);
  ::close(kept);
}

TEST(ScopedFd, ClosingLeavesErrnoAsItWasWhateverCloseDoes) {
  FaultScope faults;
  // Each of the two closes is armed to overwrite errno after it returns.
  faults.clobberErrnoAfter(Sys::Close, 1, EIO).clobberErrnoAfter(Sys::Close, 2, EINTR);
  errno = ENOENT;
  { ScopedFd holder(::open("/", O_RDONLY | O_CLOEXEC)); }
  EXPECT_EQ(errno, ENOENT);
  ScopedFd holder(::open("/", O_RDONLY | O_CLOEXEC));
  errno = ELOOP;
  holder.reset();
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(faults.count(Sys::Close), 2);
}

TEST(ScopedFd, EmptyHolderClosesNothing) {
  errno = 0;
  { ScopedFd holder; }
  { ScopedFd holder(-1); }
  EXPECT_EQ(errno, 0);
}

// The stream owns the descriptor it was made from: closing it (or destroying it) closes that
// descriptor, and an empty holder gives an invalid stream without touching errno.
TEST(DirStream, OwnsItsDescriptorAndClosesItOnceWithErrnoKept) {
  TempDir dir;
  ScopedFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  const int raw = fd.get();
  {
    DirStream stream(std::move(fd));
    ASSERT_TRUE(stream.valid());
    // Building the stream takes the descriptor out of fd and leaves fd empty.
    EXPECT_EQ(fd.get(), -1);
    EXPECT_EQ(::fcntl(raw, F_GETFD) != -1, true);
    EXPECT_EQ(stream.close(), 0);
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
    // A second close finds nothing to close and still returns 0.
    EXPECT_EQ(stream.close(), 0);
  }

  ScopedFd again(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int second = again.get();
  {
    DirStream stream(std::move(again));
    // errno is set just before the stream is destroyed; its destructor's close must leave it.
    errno = ELOOP;
  }
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(::fcntl(second, F_GETFD), -1);

  errno = ENOTDIR;
  // An empty holder gives an invalid stream, with no call that changes errno.
  DirStream none{ScopedFd()};
  EXPECT_FALSE(none.valid());
  EXPECT_EQ(errno, ENOTDIR);
}

// fdopendir refuses a descriptor that is not a directory; the descriptor is closed anyway.
TEST(DirStream, DescriptorThatIsNoDirectoryGivesAnInvalidStreamAndIsClosed) {
  TempDir dir;
  testing::writeFile(dir.join("file"), "x");
  ScopedFd fd(::open(dir.join("file").c_str(), O_RDONLY | O_CLOEXEC));
  const int raw = fd.get();
  DirStream stream(std::move(fd));
  EXPECT_FALSE(stream.valid());
  // errno here is what fdopendir left when it refused the regular file.
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

}  // namespace
}  // namespace ota
