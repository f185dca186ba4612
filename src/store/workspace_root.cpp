/*
 * Opens the workspace root by walking from "/" without following links and accepts only a
 * directory owned by the effective uid with mode 0700; the lease then opens ".reclaim.lock" inside
 * that root, checks its metadata and takes a non-blocking exclusive flock. acquireLease needs the
 * descriptor openWorkspaceRoot returns. Each failure is reported to the StoreFailure with its own
 * code and errno, and the caller gets an empty ScopedFd.
 */
#include "store/workspace_root.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "fs/no_follow_walk.h"

namespace ota {

ScopedFd openWorkspaceRoot(const std::string& path, bool create, const StoreFailure& failure) {
  // "/" (size 1) and "/srv/ota/" (trailing slash) are refused here, before any component is
  // opened.
  if (path.size() < 2 || path.front() != '/' || path.back() == '/') {
    failure.sentence("root_path_policy", 0, "workspace root must be an absolute directory path", EINVAL);
    return ScopedFd();
  }

  constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  NoFollowWalk walk = walkNoFollow(path, kDirectoryFlags, kDirectoryFlags, create);
  // Only Opened falls through; every other walk end maps to its own failure code and returns
  // empty.
  switch (walk.end) {
    case WalkEnd::Opened:
      break;
    case WalkEnd::RootOpenFailed:
      failure.annotated("root_open", walk.err, "open root");
      return ScopedFd();
    case WalkEnd::NothingAfterSlash:
    case WalkEnd::UnsafeComponent:
      failure.sentence("root_component_policy", 0, "workspace root has an unsafe path component", EINVAL);
      return ScopedFd();
    case WalkEnd::CreateFailed:
      failure.annotated("root_create", walk.err, "create workspace root");
      return ScopedFd();
    case WalkEnd::ComponentOpenFailed:
      failure.annotated("root_component_open", walk.err, "open workspace root component");
      return ScopedFd();
  }

  struct stat st {};
  if (::fstat(walk.fd.get(), &st) != 0) {
    // errno is saved before reset(), because closing the descriptor could overwrite it.
    const int statErrno = errno;
    walk.fd.reset();
    failure.sentence("root_stat", statErrno, "workspace root must be owned by this UID with mode 0700", EACCES);
    return ScopedFd();
  }
  // Permission bits must equal 0700 exactly, so 0750 or 0711 are refused as well.
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0700 || st.st_uid != ::geteuid()) {
    walk.fd.reset();
    failure.sentence("root_owner_mode_policy", 0, "workspace root must be owned by this UID with mode 0700", EACCES);
    return ScopedFd();
  }
  return std::move(walk.fd);
}

ScopedFd acquireLease(int rootFd, const StoreFailure& failure) {
  // No O_EXCL: the lease file outlives every store. O_NONBLOCK keeps a FIFO planted under
  // the name from blocking the open; the type check below then refuses it.
  ScopedFd lease(
      ::openat(rootFd, ".reclaim.lock", O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
  if (!lease.valid()) {
    failure.annotated("lease_open", errno, "open workspace serialization lock");
    return ScopedFd();
  }

  struct stat st {};
  if (::fstat(lease.get(), &st) != 0) {
    const int statErrno = errno;
    lease.reset();
    failure.sentence("lease_stat", statErrno, "unsafe workspace serialization lock", statErrno);
    return ScopedFd();
  }
  // A link count of 1 refuses a lock file that is also reachable under another name.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600 || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    lease.reset();
    failure.sentence("lease_metadata_policy", 0, "unsafe workspace serialization lock", errno);
    return ScopedFd();
  }

  int locked;
  // Only EINTR is retried; with LOCK_NB a lease held by another process fails at once instead of
  // waiting.
  do {
    locked = ::flock(lease.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int flockErrno = errno;
    lease.reset();
    failure.annotated("lease_flock", flockErrno, "lock workspace root");
    return ScopedFd();
  }
  return lease;
}

}  // namespace ota
