#include "base/failure.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ota {

void require(bool condition, const char* code) {
  if (!condition) {
    // Constructing the exception allocates, which may clobber errno; the errno of the
    // failing step is read first and kept both in the refusal and in the global.
    const int saved = errno;
    PolicyRefusal refusal(code, saved);
    errno = saved;
    throw refusal;
  }
}

bool failWithErrno(std::string* error, const char* what) {
  const int saved = errno;
  if (error == nullptr) {
    return false;
  }
  *error = what;
  *error += ": ";
  *error += std::strerror(saved);
  errno = saved;
  return false;
}

bool failBusy(std::string* error, const char* sentence) {
  errno = EBUSY;
  if (error != nullptr) {
    *error = sentence;
    errno = EBUSY;
  }
  return false;
}

}  // namespace ota
