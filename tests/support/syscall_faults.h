// Fault and event injection for unit tests, by interposing the C library's system call
// wrappers in the test executable. The product code runs unchanged: its calls resolve to
// the wrappers here, which pass straight through unless a FaultScope is alive.
//
// Only calls made while a FaultScope is alive are counted. Rules match by call kind and,
// for calls that take a name relative to a directory (openat, fstatat, mkdirat, unlinkat,
// renameat's first name, fgetxattr's attribute) or a path (open), optionally by that text.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace ota::testing {

enum class Sys {
  Open,
  Openat,
  Read,
  Write,
  Fstat,
  Fstatat,
  Fstatfs,
  Fgetxattr,
  Mkdirat,
  Unlinkat,
  Renameat,
  Fsync,
  Flock,
  Poll,
  Close,
};

// Device and inode: which file a descriptor or a name refers to.
using FileIdentity = std::pair<dev_t, ino_t>;

class FaultScope {
 public:
  FaultScope();
  FaultScope(const FaultScope&) = delete;
  FaultScope& operator=(const FaultScope&) = delete;
  ~FaultScope();

  // The nth (1-based) matching call fails with -1 and errno `err` without running.
  FaultScope& failAt(Sys sys, int nth, int err, const char* name = nullptr);
  // The nth matching call returns `result` without running (a write that returns 0).
  FaultScope& returnAt(Sys sys, int nth, long result, const char* name = nullptr);
  // `action` runs right before the nth matching call really runs (act between two reads).
  FaultScope& before(Sys sys, int nth, std::function<void()> action, const char* name = nullptr);
  // The nth matching call really runs, and then errno is set to `err` whatever its result
  // (a close that succeeds but leaves errno changed, as a C library may).
  FaultScope& clobberErrnoAfter(Sys sys, int nth, int err, const char* name = nullptr);
  // `action` runs right after the nth matching call really ran.
  FaultScope& after(Sys sys, int nth, std::function<void()> action, const char* name = nullptr);

  // Inside a hook of before() or after(): the name (or path) the hooked call was given, empty
  // for a call without one. A hook can then act on a name only the code under test knows.
  static std::string hookedName();

  // Calls of this kind seen while the scope was alive (whatever their name).
  int count(Sys sys) const;

  // The file of each fsync seen while the scope was alive (a failed one included), in call
  // order: which inode each sync hit, not just how many ran.
  std::vector<FileIdentity> syncedFiles() const;
};

// Device and inode of `path` itself (a link is not followed); throws when it is missing.
FileIdentity fileIdentity(const std::string& path);

}  // namespace ota::testing
