#include "store/workspace_root.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fs/failure.h"
#include "fs/scoped_fd.h"

namespace ota {

namespace {

void recordOperation(const char** operation, int* operationErrno, const char* code, int codeErrno) {
  if (operation != nullptr) {
    *operation = code;
  }
  if (operationErrno != nullptr) {
    *operationErrno = codeErrno;
  }
}

void writeSentence(std::string* error, const char* sentence) {
  if (error != nullptr) {
    *error = sentence;
  }
}

}  // namespace

int openWorkspaceRoot(const std::string& path, bool create, std::string* error, const char** operation,
                      int* operationErrno) {
  if (path.size() < 2 || path.front() != '/' || path.back() == '/') {
    recordOperation(operation, operationErrno, "root_path_policy", 0);
    writeSentence(error, "workspace root must be an absolute directory path");
    errno = EINVAL;
    return -1;
  }

  ScopedFd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) {
    const int openErrno = errno;
    recordOperation(operation, operationErrno, "root_open", openErrno);
    failWithErrno(error, "open root");
    errno = openErrno;
    return -1;
  }

  std::string::size_type position = 1;
  for (;;) {
    const std::string::size_type slash = path.find('/', position);
    const bool last = slash == std::string::npos;
    const std::string component = path.substr(position, last ? std::string::npos : slash - position);

    if (component.empty() || component == "." || component == "..") {
      current.reset();
      recordOperation(operation, operationErrno, "root_component_policy", 0);
      writeSentence(error, "workspace root has an unsafe path component");
      errno = EINVAL;
      return -1;
    }

    if (last && create) {
      if (::mkdirat(current.get(), component.c_str(), 0700) != 0) {
        const int mkdirErrno = errno;
        if (mkdirErrno != EEXIST) {
          recordOperation(operation, operationErrno, "root_create", mkdirErrno);
          failWithErrno(error, "create workspace root");
          current.reset();
          errno = mkdirErrno;
          return -1;
        }
      }
      // Everything the store later makes durable lives inside this directory; unless its own
      // entry is synced into the parent, a power loss could take a synced record with it. An
      // existing root is synced too: a run killed between its mkdirat and this sync left an
      // entry that was never made durable.
      if (::fsync(current.get()) != 0) {
        const int syncErrno = errno;
        recordOperation(operation, operationErrno, "root_create", syncErrno);
        failWithErrno(error, "create workspace root");
        current.reset();
        errno = syncErrno;
        return -1;
      }
    }

    // O_NOFOLLOW on every step: a link planted anywhere on the path is refused by the
    // kernel (ELOOP, or ENOTDIR where O_DIRECTORY is checked first) instead of being
    // resolved to somewhere the caller did not name.
    const int next = ::openat(current.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int openErrno = errno;
    current.reset(next);
    if (!current.valid()) {
      errno = openErrno;
      recordOperation(operation, operationErrno, "root_component_open", openErrno);
      failWithErrno(error, "open workspace root component");
      errno = openErrno;
      return -1;
    }

    if (last) {
      break;
    }
    position = slash + 1;
  }

  struct stat st {};
  if (::fstat(current.get(), &st) != 0) {
    const int statErrno = errno;
    current.reset();
    recordOperation(operation, operationErrno, "root_stat", statErrno);
    writeSentence(error, "workspace root must be owned by this UID with mode 0700");
    errno = EACCES;
    return -1;
  }
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0700 || st.st_uid != ::geteuid()) {
    current.reset();
    recordOperation(operation, operationErrno, "root_owner_mode_policy", 0);
    writeSentence(error, "workspace root must be owned by this UID with mode 0700");
    errno = EACCES;
    return -1;
  }
  return current.release();
}

int acquireLease(int rootFd, std::string* error, const char** operation, int* operationErrno) {
  // No O_EXCL: the lease file outlives every store. O_NONBLOCK keeps a FIFO planted under
  // the name from blocking the open; the type check below then refuses it.
  ScopedFd lease(
      ::openat(rootFd, ".reclaim.lock", O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
  if (!lease.valid()) {
    const int openErrno = errno;
    recordOperation(operation, operationErrno, "lease_open", openErrno);
    failWithErrno(error, "open workspace serialization lock");
    errno = openErrno;
    return -1;
  }

  struct stat st {};
  if (::fstat(lease.get(), &st) != 0) {
    const int statErrno = errno;
    lease.reset();
    recordOperation(operation, operationErrno, "lease_stat", statErrno);
    writeSentence(error, "unsafe workspace serialization lock");
    errno = statErrno;
    return -1;
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600 || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    const int unchanged = errno;
    lease.reset();
    recordOperation(operation, operationErrno, "lease_metadata_policy", 0);
    writeSentence(error, "unsafe workspace serialization lock");
    errno = unchanged;
    return -1;
  }

  int locked;
  do {
    locked = ::flock(lease.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int flockErrno = errno;
    recordOperation(operation, operationErrno, "lease_flock", flockErrno);
    failWithErrno(error, "lock workspace root");
    lease.reset();
    errno = flockErrno;
    return -1;
  }
  return lease.release();
}

}  // namespace ota
