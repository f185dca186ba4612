#include "fs/no_follow_open.h"

#include <fcntl.h>

#include <cerrno>
#include <cstddef>

#include "fs/failure.h"
#include "fs/scoped_fd.h"

namespace ota {

int openNoFollow(const std::string& path) {
  require(!path.empty() && path[0] == '/', "absolute_path_required");

  ScopedFd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  require(current.valid(), "root_open_failed");

  std::size_t position = 1;
  for (;;) {
    if (position >= path.size()) {
      require(false, "empty_path");
    }
    const std::size_t slash = path.find('/', position);
    const bool last = slash == std::string::npos;
    const std::size_t end = last ? path.size() : slash;
    const std::string component = path.substr(position, end - position);
    if (component.empty() || component == "." || component == "..") {
      require(false, "unsafe_path");
    }

    // Each step is relative to the directory opened by the previous one, so a directory
    // moved or replaced after it was opened cannot redirect the walk, and O_NOFOLLOW makes
    // the kernel refuse a symbolic link at any component instead of following it.
    // O_NONBLOCK keeps a FIFO planted at the last component from blocking the open.
    const int flags = last ? O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC
                           : O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const int next = ::openat(current.get(), component.c_str(), flags);
    const int openErrno = errno;
    current.reset();
    errno = openErrno;
    require(next >= 0, "nofollow_component_open_failed");

    if (last) {
      return next;
    }
    current.reset(next);
    position = slash + 1;
  }
}

}  // namespace ota
