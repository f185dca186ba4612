// Counting this process's open descriptors, to show that a refusal leaks none.
#pragma once

#include <dirent.h>

namespace ota::testing {

// Entries of /proc/self/fd (the listing's own descriptor included, the same on every call).
inline int openDescriptorCount() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    return -1;
  }
  int count = 0;
  while (::readdir(dir) != nullptr) {
    ++count;
  }
  ::closedir(dir);
  return count;
}

}  // namespace ota::testing
