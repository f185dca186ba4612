// Opening an absolute path without ever following a symbolic link.
#pragma once

#include <string>

namespace ota {

// Walks `path` from "/" one component at a time with openat(O_NOFOLLOW) and returns the
// descriptor of the last component, owned by the caller. Throws a policy code
// ("absolute_path_required", "root_open_failed", "empty_path", "unsafe_path",
// "nofollow_component_open_failed") and leaves no descriptor open on refusal.
int openNoFollow(const std::string& path);

}  // namespace ota
