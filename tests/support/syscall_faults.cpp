/*
 * Interposes the C library's wrappers for fifteen calls. Each wrapper finds the next definition
 * with dlsym and asks decide() what the live rules say. It then either returns a scripted result
 * without running the call, or runs it and lets finish() run after-hooks and overwrite errno. All
 * bookkeeping lives in one process-wide State that FaultScope's constructor resets and arms and
 * its destructor disarms. A thread-local flag keeps calls made from inside hooks from being
 * counted or matched.
 */
#include "syscall_faults.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <stdio.h>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace ota::testing {

namespace {

// Fail and Return replace the call, Before and After run a hook around the real call, and Clobber
// overwrites errno once the real call is done.
enum class Kind { Fail, Return, Before, After, Clobber };

// seen counts matching calls for this rule alone, so nth is 1-based per rule: with nth 2 the first
// match passes and the second fires, and later ones pass again because seen rises past nth. value
// is the errno for Fail and Clobber and the result for Return.
struct Rule {
  Sys sys;
  Kind kind;
  int nth;
  int seen = 0;
  long value = 0;
  std::function<void()> action;
  std::string name;
  bool anyName = true;
};

// The counters are sized from the last enumerator, so Close must stay last in Sys.
constexpr int kSysCount = static_cast<int>(Sys::Close) + 1;

struct State {
  bool armed = false;
  int counts[kSysCount] = {};
  std::vector<Rule> rules;
  std::vector<FileIdentity> synced;
  std::string hookedName;
};

// A function-local static, built on first use whatever order static initialisation runs in.
State& state() {
  static State s;
  return s;
}

// Hooks may make system calls of their own (appending to the file being read); those must
// pass straight through and not be counted.
thread_local bool inHook = false;

// error -1 (set by Return) means errno is left alone, and clobber 0 means no clobber. afterActions
// point into State::rules, which must not grow while a call is in flight.
struct Decision {
  const char* name = nullptr;
  bool skip = false;
  long result = 0;
  int error = 0;
  int clobber = 0;
  std::vector<std::function<void()>*> afterActions;
};

// Counts the call and walks every rule in order, so several rules can fire on one call; if a Fail
// and a Return both fire, the later rule's values win. Before-hooks run here, with errno saved and
// restored so the real call starts from the caller's errno.
Decision decide(Sys sys, const char* name) {
  Decision d;
  d.name = name;
  State& s = state();
  // Disarmed, or called from a hook: an empty Decision, so the wrapper runs the real call and
  // finish() changes nothing.
  if (!s.armed || inHook) {
    return d;
  }
  ++s.counts[static_cast<int>(sys)];
  for (Rule& rule : s.rules) {
    // A named rule never matches a call made without a name, such as read, write or fstat, which
    // pass nullptr.
    if (rule.sys != sys || (!rule.anyName && (name == nullptr || rule.name != name))) {
      continue;
    }
    if (++rule.seen != rule.nth) {
      continue;
    }
    switch (rule.kind) {
      case Kind::Fail:
        d.skip = true;
        d.result = -1;
        d.error = static_cast<int>(rule.value);
        break;
      case Kind::Return:
        d.skip = true;
        d.result = rule.value;
        d.error = -1;
        break;
      case Kind::Before: {
        const int saved = errno;
        s.hookedName = name != nullptr ? name : "";
        inHook = true;
        rule.action();
        inHook = false;
        errno = saved;
        break;
      }
      case Kind::After:
        d.afterActions.push_back(&rule.action);
        break;
      case Kind::Clobber:
        d.clobber = static_cast<int>(rule.value);
        break;
    }
  }
  return d;
}

// Runs after-hooks with errno saved around them so the real call's errno survives, then applies
// any clobber last. Example: clobberErrnoAfter(Sys::Close, 1, EIO) lets the first close succeed
// and still leaves errno at EIO.
template <typename R>
R finish(const Decision& d, R result) {
  if (!d.afterActions.empty()) {
    const int saved = errno;
    state().hookedName = d.name != nullptr ? d.name : "";
    inHook = true;
    for (auto* action : d.afterActions) {
      (*action)();
    }
    inHook = false;
    errno = saved;
  }
  if (d.clobber != 0) {
    errno = d.clobber;
  }
  return result;
}

// Sets errno only for a positive error, so a Return rule (error -1) leaves errno as the caller had
// it.
template <typename R>
R skipped(const Decision& d) {
  if (d.error > 0) {
    errno = d.error;
  }
  return static_cast<R>(d.result);
}

// RTLD_NEXT finds the next definition after this executable in lookup order, which is the C
// library's own function.
template <typename F>
F realFunction(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// With 64-bit file offsets on a 32-bit C library the headers redirect these calls to
// their *64 symbols; the definitions below take the redirected names automatically, and
// the real functions must be looked up under the same names.
#if defined(__USE_FILE_OFFSET64) && !defined(__LP64__)
#define OTA_LFS(name) name "64"
#else
#define OTA_LFS(name) name
#endif

}  // namespace

// Clears what an earlier scope left and arms only at the end; hookedName is not reset.
FaultScope::FaultScope() {
  State& s = state();
  s.rules.clear();
  for (int& c : s.counts) {
    c = 0;
  }
  s.synced.clear();
  s.armed = true;
}

// Disarms first, so calls from here on pass straight through; counts and synced files stay until
// the next scope resets them.
FaultScope::~FaultScope() {
  State& s = state();
  s.armed = false;
  s.rules.clear();
}

namespace {

// A non-null name makes the rule match only calls given exactly that text. Returning the scope
// lets rules chain, as in clobberErrnoAfter(...).clobberErrnoAfter(...).
FaultScope& addRule(FaultScope& scope, Rule rule, const char* name) {
  if (name != nullptr) {
    rule.name = name;
    rule.anyName = false;
  }
  state().rules.push_back(std::move(rule));
  return scope;
}

}  // namespace

FaultScope& FaultScope::failAt(Sys sys, int nth, int err, const char* name) {
  return addRule(*this, Rule{sys, Kind::Fail, nth, 0, err, {}, {}, true}, name);
}

FaultScope& FaultScope::returnAt(Sys sys, int nth, long result, const char* name) {
  return addRule(*this, Rule{sys, Kind::Return, nth, 0, result, {}, {}, true}, name);
}

FaultScope& FaultScope::before(Sys sys, int nth, std::function<void()> action, const char* name) {
  return addRule(*this, Rule{sys, Kind::Before, nth, 0, 0, std::move(action), {}, true}, name);
}

FaultScope& FaultScope::clobberErrnoAfter(Sys sys, int nth, int err, const char* name) {
  return addRule(*this, Rule{sys, Kind::Clobber, nth, 0, err, {}, {}, true}, name);
}

FaultScope& FaultScope::after(Sys sys, int nth, std::function<void()> action, const char* name) {
  return addRule(*this, Rule{sys, Kind::After, nth, 0, 0, std::move(action), {}, true}, name);
}

std::string FaultScope::hookedName() { return state().hookedName; }

int FaultScope::count(Sys sys) const { return state().counts[static_cast<int>(sys)]; }

std::vector<FileIdentity> FaultScope::syncedFiles() const { return state().synced; }

// Uses lstat, so a link names itself. Compare the result with syncedFiles() to see which inode an
// fsync reached.
FileIdentity fileIdentity(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    throw std::runtime_error("fileIdentity: lstat " + path);
  }
  return {st.st_dev, st.st_ino};
}

namespace {

// Notes which file a counted fsync names. The fstat runs as a hook so it is neither counted
// nor matched by a rule; a descriptor fstat refuses is noted as (0, 0).
void noteSyncedFile(int fd) {
  State& s = state();
  if (!s.armed || inHook) {
    return;
  }
  const int saved = errno;
  inHook = true;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    st.st_dev = 0;
    st.st_ino = 0;
  }
  inHook = false;
  errno = saved;
  s.synced.emplace_back(st.st_dev, st.st_ino);
}

}  // namespace

}  // namespace ota::testing

using ota::testing::decide;
using ota::testing::finish;
using ota::testing::noteSyncedFile;
using ota::testing::realFunction;
using ota::testing::skipped;
using ota::testing::Sys;

extern "C" {

// The mode is read from the variadic arguments only when the flags call for one. O_TMPFILE is
// tested as a whole mask because it shares O_DIRECTORY's bit.
int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  static auto real = realFunction<int (*)(const char*, int, ...)>(OTA_LFS("open"));
  const auto d = decide(Sys::Open, path);
  if (d.skip) return skipped<int>(d);
  return finish(d, real(path, flags, mode));
}

int openat(int dirFd, const char* name, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  static auto real = realFunction<int (*)(int, const char*, int, ...)>(OTA_LFS("openat"));
  const auto d = decide(Sys::Openat, name);
  if (d.skip) return skipped<int>(d);
  return finish(d, real(dirFd, name, flags, mode));
}

// read and write carry no name, so only unnamed rules reach them. Every read in the process is
// counted while armed, the test's own included.
ssize_t read(int fd, void* buffer, size_t count) {
  static auto real = realFunction<ssize_t (*)(int, void*, size_t)>("read");
  const auto d = decide(Sys::Read, nullptr);
  if (d.skip) return skipped<ssize_t>(d);
  return finish(d, real(fd, buffer, count));
}

ssize_t write(int fd, const void* buffer, size_t count) {
  static auto real = realFunction<ssize_t (*)(int, const void*, size_t)>("write");
  const auto d = decide(Sys::Write, nullptr);
  if (d.skip) return skipped<ssize_t>(d);
  return finish(d, real(fd, buffer, count));
}

int fstat(int fd, struct stat* st) __THROW {
  static auto real = realFunction<int (*)(int, struct stat*)>(OTA_LFS("fstat"));
  const auto d = decide(Sys::Fstat, nullptr);
  if (d.skip) return skipped<int>(d);
  return finish(d, real(fd, st));
}

int fstatat(int dirFd, const char* name, struct stat* st, int flags) __THROW {
  static auto real = realFunction<int (*)(int, const char*, struct stat*, int)>(OTA_LFS("fstatat"));
  const auto d = decide(Sys::Fstatat, name);
  if (d.skip) return skipped<int>(d);
  return finish(d, real(dirFd, name, st, flags));
}

int fstatfs(int fd, struct statfs* buffer) __THROW {
  static auto real = realFunction<int (*)(int, struct statfs*)>(OTA_LFS("fstatfs"));
  const auto d = decide(Sys::Fstatfs, nullptr);
  if (d.skip) return skipped<int>(d);
  return finish(d, real(fd, buffer));
}

ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) __THROW {
  static auto real = realFunction<ssize_t (*)(int, const char*, void*, size_t)>("fgetxattr");
  const auto d = decide(Sys::Fgetxattr, name);
  if (d.skip) return skipped<ssize_t>(d);
  return finish(d, real(fd, name, value, size));
}

int mkdirat(int dirFd, const char* name, mode_t mode) __THROW {
  static auto real = realFunction<int (*)(int, const char*, mode_t)>("mkdirat");
  const auto d = decide(Sys::Mkdirat, name);
  if (d.skip) return skipped<int>(d);
  return finish(d, real(dirFd, name, mode));
}

int unlinkat(int dirFd, const char* name, int flags) __THROW {
  static auto real = realFunction<int (*)(int, const char*, int)>("unlinkat");
  const auto d = decide(Sys::Unlinkat, name);
  if (d.skip) return skipped<int>(d);
  return finish(d, real(dirFd, name, flags));
}

int renameat(int oldDirFd, const char* oldName, int newDirFd, const char* newName) __THROW {
  static auto real = realFunction<int (*)(int, const char*, int, const char*)>("renameat");
  // Only the old name is matched and handed to hooks; a rule cannot select a call by newName.
  const auto d = decide(Sys::Renameat, oldName);
  if (d.skip) return skipped<int>(d);
  return finish(d, real(oldDirFd, oldName, newDirFd, newName));
}

// The file is noted before decide(), so an fsync that a Fail rule skips is still recorded.
int fsync(int fd) {
  static auto real = realFunction<int (*)(int)>("fsync");
  noteSyncedFile(fd);
  const auto d = decide(Sys::Fsync, nullptr);
  if (d.skip) return skipped<int>(d);
  return finish(d, real(fd));
}

int close(int fd) {
  static auto real = realFunction<int (*)(int)>("close");
  const auto d = decide(Sys::Close, nullptr);
  if (d.skip) return skipped<int>(d);
  return finish(d, real(fd));
}

int flock(int fd, int operation) __THROW {
  static auto real = realFunction<int (*)(int, int)>("flock");
  const auto d = decide(Sys::Flock, nullptr);
  if (d.skip) return skipped<int>(d);
  return finish(d, real(fd, operation));
}

int poll(struct pollfd* fds, nfds_t count, int timeout) {
  static auto real = realFunction<int (*)(struct pollfd*, nfds_t, int)>("poll");
  const auto d = decide(Sys::Poll, nullptr);
  if (d.skip) return skipped<int>(d);
  return finish(d, real(fds, count, timeout));
}

}  // extern "C"
