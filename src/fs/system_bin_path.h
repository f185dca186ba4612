// Shape policy for a path given on the command line with --stat.
#pragma once

#include <string>

namespace ota {

// True only for a plain, normalised path below "/system/bin/" of at most 512 bytes whose
// components are non-empty, not "." or "..", and made of [A-Za-z0-9_.-]. Pure: no system
// call, no exception, errno untouched.
bool isSafeSystemBinPath(const std::string& path);

}  // namespace ota
