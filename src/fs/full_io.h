// The program's two read and write loops: every read or write interrupted by a signal (EINTR)
// is repeated, and a write to a non-blocking descriptor that has no room yet (EAGAIN) waits
// for room; every other failure is final.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace ota {

enum class WriteEnd {
  Complete,    // every byte went out
  Failed,      // a write, or the wait for room after EAGAIN, failed; errno is its errno
  NoProgress,  // a write returned 0 bytes; errno is untouched
};

// Writes all `size` bytes, going on after partial writes. On a non-blocking descriptor it
// waits (poll, repeated when interrupted) for as long as the reader takes to make room.
WriteEnd writeFully(int fd, const void* data, std::size_t size);

// One read of at most `size` bytes. Returns its count (0 at end of file), or -1 with the
// read's errno. Streaming loops call it until it returns 0 and check each chunk as it comes.
ssize_t readBounded(int fd, void* buffer, std::size_t size);

// Reads until `size` bytes are in `buffer` or the file ends. Returns the count read (less
// than `size` only at end of file), or -1 with the failing read's errno.
ssize_t readFully(int fd, void* buffer, std::size_t size);

}  // namespace ota
