#include "store/stable_file_hash.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "fs/scoped_fd.h"
#include "inspect/hex.h"

namespace ota {

namespace {

// One byte more than the file snapshot accepts: a backup of a source at the snapshot's
// limit must still be hashable.
constexpr off_t kMaxHashedBytes = 41943040;
constexpr std::size_t kChunkBytes = 16384;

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
      before.st_size > kMaxHashedBytes) {
    return false;
  }

  SHA256_CTX context;
  SHA256_Init(&context);
  unsigned char chunk[kChunkBytes];
  off_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if (n == 0) {
      break;
    }
    total += n;
    if (total > before.st_size) {
      return false;
    }
    SHA256_Update(&context, chunk, static_cast<std::size_t>(n));
  }
  if (total != before.st_size) {
    return false;
  }

  // A writer that rewrote bytes in place without changing the size still moves mtime and
  // ctime; a rename over the path does not matter, the descriptor keeps the inode it read.
  struct stat after {};
  if (::fstat(fd, &after) != 0 || !sameIdentityAndTimes(before, after)) {
    return false;
  }

  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, &context);
  *hexOut = toLowerHex(digest, sizeof digest);
  return true;
}

bool fileMatchesSha256(const std::string& path, const std::string& expectedHex) {
  std::string actual;
  return stableFileSha256Hex(path, &actual) && actual == expectedHex;
}

}  // namespace ota
