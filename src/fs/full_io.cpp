#include "fs/full_io.h"

#include <unistd.h>

#include <cerrno>

namespace ota {

WriteEnd writeFully(int fd, const void* data, std::size_t size) {
  const char* next = static_cast<const char*>(data);
  std::size_t left = size;
  while (left > 0) {
    const ssize_t n = ::write(fd, next, left);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return WriteEnd::Failed;
    }
    if (n == 0) {
      return WriteEnd::NoProgress;
    }
    next += n;
    left -= static_cast<std::size_t>(n);
  }
  return WriteEnd::Complete;
}

ssize_t readBounded(int fd, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) {
      return n;
    }
  }
}

ssize_t readFully(int fd, void* buffer, std::size_t size) {
  char* next = static_cast<char*>(buffer);
  std::size_t total = 0;
  while (total < size) {
    const ssize_t n = readBounded(fd, next + total, size - total);
    if (n < 0) {
      return -1;
    }
    if (n == 0) {
      break;
    }
    total += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(total);
}

}  // namespace ota
