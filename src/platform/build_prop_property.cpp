#include <cerrno>

#include "platform/build_prop.h"
#include "platform/system_property.h"

namespace ota {

std::string readSystemProperty(const char* name) {
  // The device answers from shared memory without a failing system call, so a rejection
  // that follows a property read reports the errno left before it; opening a missing
  // build.prop here must not leave ENOENT behind instead.
  const int saved = errno;
  std::string value = findBuildProperty(readBuildPropFile("/system/build.prop"), name);
  errno = saved;
  return value;
}

}  // namespace ota
