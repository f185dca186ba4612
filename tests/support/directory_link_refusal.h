// The errno this kernel gives a no-follow directory open of a symbolic link to a directory.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fs/scoped_fd.h"
#include "temp_dir.h"

namespace ota::testing {

// Kernels differ in which of the two flags refuses the link first: older ones (Android's 3.10)
// give ELOOP for O_NOFOLLOW, newer ones ENOTDIR for O_DIRECTORY. The program passes on whichever
// refusal the kernel gives, so tests expect exactly the one measured here. 0 when the open did
// not fail, which no expectation accepts.
inline int directoryLinkRefusal() {
  TempDir dir;
  if (::mkdir(dir.join("directory").c_str(), 0700) != 0 || ::symlink("directory", dir.join("link").c_str()) != 0) {
    return 0;
  }
  const int fd = ::open(dir.join("link").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const int err = errno;
  const ScopedFd opened(fd);
  return fd >= 0 ? 0 : err;
}

}  // namespace ota::testing
