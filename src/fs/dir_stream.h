// Owning holder of one directory stream.
#pragma once

#include <dirent.h>

#include <cerrno>

#include "fs/scoped_fd.h"

namespace ota {

// A directory stream made from a descriptor of its own (fdopendir), closed with closedir on
// destruction, on every path including unwinding, with errno left as it was. Listing through a
// second descriptor keeps the position and the lifetime of the directory's main descriptor
// untouched. Move-only.
class DirStream {
 public:
  // Takes `fd` over. When it is empty or fdopendir fails, the stream is invalid and the
  // descriptor is closed; errno is then fdopendir's.
  explicit DirStream(ScopedFd fd) {
    if (fd.valid()) {
      stream_ = ::fdopendir(fd.get());
      if (stream_ != nullptr) {
        (void)fd.release();
      }
    }
  }
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  ~DirStream() {
    const int saved = errno;
    (void)close();
    errno = saved;
  }

  bool valid() const { return stream_ != nullptr; }
  DIR* get() const { return stream_; }

  // Closes the stream now and gives closedir's result (0, or -1 with its errno); 0 when there
  // was nothing to close.
  int close() {
    if (stream_ == nullptr) {
      return 0;
    }
    DIR* const stream = stream_;
    stream_ = nullptr;
    return ::closedir(stream);
  }

 private:
  DIR* stream_ = nullptr;
};

}  // namespace ota
