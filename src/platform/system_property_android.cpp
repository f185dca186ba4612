#include <sys/system_properties.h>

#include <algorithm>
#include <cstddef>

#include "platform/system_property.h"

namespace ota {

static_assert(PROP_VALUE_MAX == 92, "the property value buffer is the platform's 92 bytes");

std::string readSystemProperty(const char* name) {
  char value[PROP_VALUE_MAX] = {};
  const int length = __system_property_get(name, value);
  if (length < 1) {
    return std::string();
  }
  // The platform never reports more than the buffer holds; the bound keeps a broken
  // property service from making this read past the buffer.
  return std::string(value, std::min(static_cast<std::size_t>(length), sizeof(value)));
}

}  // namespace ota
