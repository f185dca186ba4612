/*
 * Hashes a file's content with SHA-256 by reading it through one stack buffer of kBareChunkBytes,
 * returning lowercase hex, or an empty string when the open or any read other than an interrupted
 * one fails.
 */
#include "bare_read_hash.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>

#include "fs/scoped_fd.h"
#include "inspect/hex.h"

namespace ota::bench {

std::string bareReadHashHex(const std::string& path) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return std::string();
  }
  SHA256_CTX context;
  SHA256_Init(&context);
  unsigned char chunk[kBareChunkBytes];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      const int readErrno = errno;
      // An interrupted read transferred no bytes, so it is simply retried.
      if (readErrno == EINTR) {
        continue;
      }
      return std::string();
    }
    if (n == 0) {
      break;
    }
    SHA256_Update(&context, chunk, static_cast<std::size_t>(n));
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, &context);
  return toLowerHex(digest, sizeof digest);
}

}  // namespace ota::bench
