// The one walk of an absolute path that never follows a symbolic link, and the one check of a
// path component that every path policy starts from.
#pragma once

#include <string>
#include <string_view>

#include "fs/scoped_fd.h"

namespace ota {

// Non-empty, and neither "." nor "..". Policies with stricter rules add theirs on top.
bool isPlainComponent(std::string_view component);

enum class WalkEnd {
  Opened,               // fd holds the last component
  RootOpenFailed,       // open("/") failed; err is its errno
  NothingAfterSlash,    // the path ends with "/" (or is "/")
  UnsafeComponent,      // a component failed isPlainComponent
  CreateFailed,         // mkdirat (other than EEXIST) or the parent's sync failed; err is its errno
  ComponentOpenFailed,  // openat of a component failed; err is its errno
};

struct NoFollowWalk {
  ScopedFd fd;
  WalkEnd end = WalkEnd::Opened;
  int err = 0;
};

// Opens `absolutePath` (which starts with "/") from "/" one component at a time, each relative
// to the descriptor of the one before, with `directoryFlags` for the directories on the way and
// `lastFlags` for the last component (both should carry O_NOFOLLOW). With `createLastDirectory`
// the last component is first created as a 0700 directory (an existing one is fine) and the
// parent is synced so that its entry is durable. Every descriptor but the result is closed
// before this returns; errno is left to the failing call, and untouched for the policy ends.
NoFollowWalk walkNoFollow(const std::string& absolutePath, int directoryFlags, int lastFlags, bool createLastDirectory);

}  // namespace ota
