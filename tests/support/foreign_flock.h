// A flock held by another process, for tests of the exclusive, non-blocking lease.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace ota::testing {

// Forks a child that opens `path` and holds flock(LOCK_EX) on it until this object is
// destroyed. held() says whether the child reported the lock taken.
class ForeignFlock {
 public:
  explicit ForeignFlock(const std::string& path) {
    int ready[2];
    int release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) {
      return;
    }
    child_ = ::fork();
    if (child_ == 0) {
      // Only async-signal-safe calls in the child of a possibly threaded test process.
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      const char status = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
      (void)!::write(ready[1], &status, 1);
      char ignored;
      (void)!::read(release[0], &ignored, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char status = 'n';
    held_ = child_ > 0 && ::read(ready[0], &status, 1) == 1 && status == 'y';
    ::close(ready[0]);
  }
  ForeignFlock(const ForeignFlock&) = delete;
  ForeignFlock& operator=(const ForeignFlock&) = delete;
  ~ForeignFlock() {
    if (release_ >= 0) {
      ::close(release_);  // end of file wakes the child, which exits and drops the lock
    }
    if (child_ > 0) {
      int status = 0;
      ::waitpid(child_, &status, 0);
    }
  }

  bool held() const { return held_; }

 private:
  pid_t child_ = -1;
  int release_ = -1;
  bool held_ = false;
};

}  // namespace ota::testing
