// Android system properties. On Android the platform's property service answers; on a
// Linux host the same values come from /system/build.prop (src/platform).
#pragma once

#include <string>

namespace ota {

// The property's value, at most 91 bytes; empty when unset or empty.
std::string readSystemProperty(const char* name);

}  // namespace ota
