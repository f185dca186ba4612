/*
 * Identifies a file by device and inode number, and rechecks a name against a checked file.
 */
#include "fs/file_identity.h"

#include <fcntl.h>

namespace ota {

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool nameRefersTo(int dirFd, const char* name, const struct stat& checked) {
  struct stat current {};
  // A failed fstatat short-circuits and leaves its errno.
  return ::fstatat(dirFd, name, &current, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(current, checked);
}

}  // namespace ota
