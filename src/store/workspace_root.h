// The two primitives the store's safety rests on: opening the private workspace root
// without following links, and the exclusive lease that serialises processes using it.
#pragma once

#include <string>

namespace ota {

// Walks the absolute `path` from "/" with O_NOFOLLOW, optionally creating the last
// component (mode 0700), and accepts only a directory owned by the effective uid with
// permission bits exactly 0700. Returns the descriptor (caller owns it) or -1. On failure
// the non-null out-parameters receive the error text, the static operation code and its
// errno, and no descriptor stays open.
int openWorkspaceRoot(const std::string& path, bool create, std::string* error, const char** operation,
                      int* operationErrno);

// Opens or creates ".reclaim.lock" in the workspace root, checks it is a private regular
// file and takes flock(LOCK_EX | LOCK_NB) on it. Returns the locked descriptor (closing it
// releases the lease) or -1, reporting like openWorkspaceRoot.
int acquireLease(int rootFd, std::string* error, const char** operation, int* operationErrno);

}  // namespace ota
