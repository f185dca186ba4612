// The two primitives the store's safety rests on: opening the private workspace root
// without following links, and the exclusive lease that serialises processes using it.
#pragma once

#include <string>

#include "fs/scoped_fd.h"
#include "store/store_failure.h"

namespace ota {

// Walks the absolute `path` from "/" with O_NOFOLLOW, optionally creating the last
// component (mode 0700), and accepts only a directory owned by the effective uid with
// permission bits exactly 0700. Returns its descriptor, or an empty holder after reporting
// the failure to `failure`; no other descriptor stays open.
ScopedFd openWorkspaceRoot(const std::string& path, bool create, const StoreFailure& failure);

// Opens or creates ".reclaim.lock" in the workspace root, checks it is a private regular
// file and takes flock(LOCK_EX | LOCK_NB) on it. Returns the locked descriptor (closing it
// releases the lease), or an empty holder after reporting the failure to `failure`.
ScopedFd acquireLease(int rootFd, const StoreFailure& failure);

}  // namespace ota
