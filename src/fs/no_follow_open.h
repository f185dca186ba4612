// Opening an absolute path without ever following a symbolic link.
#pragma once

#include <string>

#include "fs/scoped_fd.h"

namespace ota {

// Walks `path` from "/" one component at a time with openat(O_NOFOLLOW) and returns the
// descriptor of the last component. Throws a policy code
// ("absolute_path_required", "root_open_failed", "empty_path", "unsafe_path",
// "nofollow_component_open_failed") and leaves no descriptor open on refusal.
ScopedFd openNoFollow(const std::string& path);

}  // namespace ota
