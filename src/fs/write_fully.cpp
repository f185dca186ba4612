/*
 * Writes a byte range in a loop, repeating EINTR and resuming after partial writes.
 */
#include "fs/write_fully.h"

#include <unistd.h>

#include <cerrno>

namespace ota {

bool writeFully(int fd, const void* data, std::size_t size) {
  const char* next = static_cast<const char*>(data);
  std::size_t left = size;
  while (left > 0) {
    const ssize_t n = ::write(fd, next, left);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if (n == 0) {
      // errno 0 sets a zero-byte write apart from a real failure.
      errno = 0;
      return false;
    }
    next += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace ota
