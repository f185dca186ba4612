#include "fs/no_follow_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace ota {

bool isPlainComponent(std::string_view component) {
  return !component.empty() && component != "." && component != "..";
}

NoFollowWalk walkNoFollow(const std::string& absolutePath, int directoryFlags, int lastFlags,
                          bool createLastDirectory) {
  NoFollowWalk walk;
  ScopedFd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) {
    walk.end = WalkEnd::RootOpenFailed;
    walk.err = errno;
    return walk;
  }

  std::string::size_type position = 1;
  for (;;) {
    if (position >= absolutePath.size()) {
      walk.end = WalkEnd::NothingAfterSlash;
      return walk;
    }
    const std::string::size_type slash = absolutePath.find('/', position);
    const bool last = slash == std::string::npos;
    const std::string component = absolutePath.substr(position, last ? std::string::npos : slash - position);
    if (!isPlainComponent(component)) {
      walk.end = WalkEnd::UnsafeComponent;
      return walk;
    }

    if (last && createLastDirectory) {
      // The parent is synced whether the directory is new or not: one left by a run killed
      // between its mkdirat and the sync was never made durable, and everything later synced
      // inside it would be lost with it.
      if ((::mkdirat(current.get(), component.c_str(), 0700) != 0 && errno != EEXIST) || ::fsync(current.get()) != 0) {
        walk.end = WalkEnd::CreateFailed;
        walk.err = errno;
        return walk;
      }
    }

    // Each step is relative to the directory opened by the step before, so a directory moved
    // or replaced after it was opened cannot redirect the walk, and O_NOFOLLOW makes the
    // kernel refuse a link at any component (ELOOP, or ENOTDIR where O_DIRECTORY is checked
    // first) instead of resolving it to somewhere the caller did not name.
    ScopedFd next(::openat(current.get(), component.c_str(), last ? lastFlags : directoryFlags));
    if (!next.valid()) {
      walk.end = WalkEnd::ComponentOpenFailed;
      walk.err = errno;
      return walk;
    }
    if (last) {
      walk.fd = std::move(next);
      return walk;
    }
    current = std::move(next);
    position = slash + 1;
  }
}

}  // namespace ota
