#include "store/stable_file_hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "fs/scoped_fd.h"
#include "inspect/sha256.h"

namespace ota {

namespace {

// 40 MiB, the largest size hashed: one byte more than the file snapshot accepts, so a backup
// of a source at the snapshot's limit is still hashable.
constexpr off_t kLargestHashedSize = 41943040;

bool sameIdentityAndTimes(const struct stat& before, const struct stat& after) {
  return before.st_dev == after.st_dev && before.st_ino == after.st_ino && before.st_size == after.st_size &&
         before.st_mtim.tv_sec == after.st_mtim.tv_sec && before.st_mtim.tv_nsec == after.st_mtim.tv_nsec &&
         before.st_ctim.tv_sec == after.st_ctim.tv_sec && before.st_ctim.tv_nsec == after.st_ctim.tv_nsec;
}

}  // namespace

bool stableFileSha256Hex(const std::string& path, std::string* hexOut) {
  // Only the last component is protected from a link; O_NONBLOCK keeps a FIFO from
  // stalling the open until the type test refuses it.
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  return hexOut != nullptr && fd.valid() && stableDescriptorSha256Hex(fd.get(), hexOut);
}

bool stableDescriptorSha256Hex(int fd, std::string* hexOut) {
  if (hexOut == nullptr) {
    return false;
  }
  struct stat before {};
  if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode) || before.st_nlink != 1 || before.st_size < 1 ||
      before.st_size > kLargestHashedSize) {
    return false;
  }

  std::string digest;
  if (sha256OfFile(fd, static_cast<std::uint64_t>(before.st_size), &digest) != StreamHashEnd::Complete) {
    return false;
  }

  // A writer that rewrote bytes in place without changing the size still moves mtime and
  // ctime; a rename over the path does not matter, the descriptor keeps the inode it read.
  struct stat after {};
  if (::fstat(fd, &after) != 0 || !sameIdentityAndTimes(before, after)) {
    return false;
  }

  *hexOut = digest;
  return true;
}

bool fileMatchesSha256(const std::string& path, const std::string& expectedHex) {
  std::string actual;
  return stableFileSha256Hex(path, &actual) && actual == expectedHex;
}

}  // namespace ota
