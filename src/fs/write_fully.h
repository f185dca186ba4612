// Writing a whole byte range to a descriptor.
#pragma once

#include <cstddef>

namespace ota {

// Writes all `size` bytes, continuing after partial writes and repeating a write interrupted
// by a signal (EINTR). False when any byte was not delivered: errno is the failing write's,
// or 0 when a write returned 0 bytes.
bool writeFully(int fd, const void* data, std::size_t size);

}  // namespace ota
