#include "fs/full_io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace ota {

namespace {

// Blocks until `fd` can take more bytes, or reports why it will not. An error or hang-up
// condition also ends the wait: the write that follows then fails with the real errno.
bool waitUntilWritable(int fd) {
  struct pollfd entry {};
  entry.fd = fd;
  entry.events = POLLOUT;
  for (;;) {
    if (::poll(&entry, 1, -1) >= 0) {
      return true;
    }
    if (errno != EINTR) {
      return false;
    }
  }
}

}  // namespace

WriteEnd writeFully(int fd, const void* data, std::size_t size) {
  const char* next = static_cast<const char*>(data);
  std::size_t left = size;
  while (left > 0) {
    const ssize_t n = ::write(fd, next, left);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // A descriptor the caller handed over in non-blocking mode (a pipe to an agent that
      // reads it later) refuses what does not fit yet; that is a reader that is slow, not
      // one that is gone, and the rest goes out once there is room.
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitUntilWritable(fd)) {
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
