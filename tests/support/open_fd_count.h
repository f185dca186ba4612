// Number of descriptors this process holds, for tests that prove a failing path leaks none.
#pragma once

#include <dirent.h>

#include <cstring>

namespace ota::testing {

// Counts the entries of /proc/self/fd, less the one the scan itself opens. Returns -1 when
// /proc is not mounted, which makes a before/after comparison fail loudly.
inline int openFdCount() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    return -1;
  }
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      ++count;
    }
  }
  ::closedir(dir);
  return count - 1;
}

}  // namespace ota::testing
