#include "fs/no_follow_open.h"

#include <fcntl.h>

#include <cerrno>
#include <cstddef>

#include "base/failure.h"
#include "fs/no_follow_walk.h"

namespace ota {

ScopedFd openNoFollow(const std::string& path) {
  require(!path.empty() && path[0] == '/', "absolute_path_required");
  // O_NONBLOCK keeps a FIFO planted at the last component from blocking the open; O_NOCTTY
  // keeps a terminal there from becoming the controlling one. The caller checks the type.
  NoFollowWalk walk = walkNoFollow(path, O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC,
                                   O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, false);
  switch (walk.end) {
    case WalkEnd::Opened:
      return std::move(walk.fd);
    case WalkEnd::RootOpenFailed:
      errno = walk.err;
      require(false, "root_open_failed");
      break;
    case WalkEnd::NothingAfterSlash:
      require(false, "empty_path");
      break;
    case WalkEnd::UnsafeComponent:
      require(false, "unsafe_path");
      break;
    case WalkEnd::CreateFailed:
    case WalkEnd::ComponentOpenFailed:
      errno = walk.err;
      require(false, "nofollow_component_open_failed");
      break;
  }
  return ScopedFd();
}

}  // namespace ota
