/*
 * Tests openNoFollow, which opens an absolute path by walking its components one at a time without
 * following symbolic links. refuse runs it through refusalWithoutLeak with errno preset to
 * kSentinel, and each case compares the refusal code and errno. A fixture tree of a directory,
 * files, two symlinks and a FIFO covers three kinds of result: syntax refusals, walk failures that
 * carry the failing openat's errno, and success, where the returned descriptor is checked by type,
 * identity and flags. FaultScope counts and hooks open and openat, showing one open of the root,
 * the openats along the walk, and at most two descriptors held at any time.
 */
#include "fs/no_follow_open.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "fs/scoped_fd.h"
#include "open_fd_count.h"
#include "refusal.h"
#include "syscall_faults.h"
#include "temp_dir.h"

namespace ota {
namespace {

using testing::FaultScope;
using testing::openFdCount;
using testing::Refusal;
using testing::refusalWithoutLeak;
using testing::Sys;
using testing::TempDir;
using testing::writeFile;

// errno is set to this before each call; a refusal that must not touch errno leaves it.
constexpr int kSentinel = EXDEV;

// Calls openNoFollow expecting a refusal; also proves no descriptor survived it.
Refusal refuse(const std::string& path) {
  // The holder closes any descriptor that openNoFollow returns, so a case that succeeds by mistake
  // still leaks nothing.
  return refusalWithoutLeak([&] { ScopedFd fd(openNoFollow(path)); }, kSentinel);
}

// Counts the slashes, which equals the number of components in a normalised absolute path;
// "/a/b/c" gives 3.
int componentsIn(const std::string& absolutePath) {
  return static_cast<int>(std::count(absolutePath.begin(), absolutePath.end(), '/'));
}

class NoFollowOpenTree : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(tmp.join("d").c_str(), 0700), 0);
    writeFile(tmp.join("d/f"), "original");
    writeFile(tmp.join("f"), "plain");
    // Both link targets are relative, so link resolves to f and dirlink to d inside the temporary
    // directory.
    ASSERT_EQ(::symlink("f", tmp.join("link").c_str()), 0);
    ASSERT_EQ(::symlink("d", tmp.join("dirlink").c_str()), 0);
    // The FIFO has no writer, so a blocking open of it would not return.
    ASSERT_EQ(::mkfifo(tmp.join("fifo").c_str(), 0600), 0);
  }
  TempDir tmp;
};

TEST_F(NoFollowOpenTree, RefusalsCarryTheirCodeAndErrnoAndLeaveNoDescriptor) {
  const std::string t = tmp.path();
  struct Case {
    std::string path;
    std::string code;
    std::vector<int> errnos;  // any of these; kSentinel means errno was not touched
  };
  // Syntax refusals come from no failed call, so errno keeps kSentinel, even for those met after
  // some components were already opened. Walk failures carry the errno of the component open that
  // failed, and a directory symlink in the middle of the path may give either ELOOP or ENOTDIR.
  const Case cases[] = {
      {"", "absolute_path_required", {kSentinel}},
      {"system/bin/sh", "absolute_path_required", {kSentinel}},
      {"/", "empty_path", {kSentinel}},
      {t + "/", "empty_path", {kSentinel}},
      {t + "/d/", "empty_path", {kSentinel}},
      {"//system/bin/sh", "unsafe_path", {kSentinel}},
      {t + "/./d/f", "unsafe_path", {kSentinel}},
      {t + "/d/../f", "unsafe_path", {kSentinel}},
      {t + "/d//f", "unsafe_path", {kSentinel}},
      {t + "/link", "nofollow_component_open_failed", {ELOOP}},
      {t + "/dirlink/f", "nofollow_component_open_failed", {ELOOP, ENOTDIR}},
      {t + "/f/x", "nofollow_component_open_failed", {ENOTDIR}},
      {t + "/missing", "nofollow_component_open_failed", {ENOENT}},
      // Components are judged left to right: the missing directory is met before "..".
      {t + "/missing/../f", "nofollow_component_open_failed", {ENOENT}},
      {t + "/missing/", "nofollow_component_open_failed", {ENOENT}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("path \"" + c.path + "\"");
    const Refusal got = refuse(c.path);
    EXPECT_EQ(got.code, c.code);
    // Passes if the refusal's errno is any of the row's accepted values.
    EXPECT_NE(std::find(c.errnos.begin(), c.errnos.end(), got.err), c.errnos.end()) << "errno " << got.err;
  }
}

TEST_F(NoFollowOpenTree, RefusalBeforeAnyComponentOpensNothing) {
  struct Case {
    std::string path;
    int opens;
    int openats;
  };
  // An empty or relative path opens nothing. "/" and "//x" open the root once and then refuse. A
  // trailing slash or a "." under the temporary directory is only met after one openat per
  // component of that directory; for "/tmp/abc" that is 2.
  const Case cases[] = {
      {"", 0, 0},
      {"relative/x", 0, 0},
      {"/", 1, 0},
      {"//x", 1, 0},
      {tmp.path() + "/", 1, componentsIn(tmp.path())},
      {tmp.path() + "/./f", 1, componentsIn(tmp.path())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("path \"" + c.path + "\"");
    FaultScope faults;
    // The codes were checked in the previous test; here only the call counts matter.
    refuse(c.path);
    EXPECT_EQ(faults.count(Sys::Open), c.opens);
    EXPECT_EQ(faults.count(Sys::Openat), c.openats);
  }
}

TEST_F(NoFollowOpenTree, FailedRootOpenIsReportedWithItsErrno) {
  FaultScope faults;
  // The first open is of the root, so failing it ends the walk before any openat.
  faults.failAt(Sys::Open, 1, EMFILE);
  const Refusal got = refuse(tmp.join("f"));
  EXPECT_EQ(got.code, "root_open_failed");
  EXPECT_EQ(got.err, EMFILE);
  EXPECT_EQ(faults.count(Sys::Openat), 0);
}

TEST_F(NoFollowOpenTree, ComponentOpenErrnoSurvivesClosingTheParent) {
  // Root bypasses permission checks, so EACCES on an intermediate directory is injected.
  FaultScope faults;
  // The second openat opens an intermediate directory of the temporary path. The parent descriptor
  // is closed on the way out, and the refusal must still report EACCES.
  faults.failAt(Sys::Openat, 2, EACCES);
  const Refusal got = refuse(tmp.join("d/f"));
  EXPECT_EQ(got.code, "nofollow_component_open_failed");
  EXPECT_EQ(got.err, EACCES);
}

TEST_F(NoFollowOpenTree, ReturnsTheLastComponentOfAnyReadableTypeWithCloexecAndNonblock) {
  struct Case {
    std::string name;
    mode_t type;
  };
  // Regular files at two depths, a directory and a FIFO: the last component may be any of these
  // types.
  const Case cases[] = {{"f", S_IFREG}, {"d/f", S_IFREG}, {"d", S_IFDIR}, {"fifo", S_IFIFO}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = openFdCount();
    // A FIFO without a writer would block a plain open forever; this returns at once.
    ScopedFd fd(openNoFollow(tmp.join(c.name)));
    ASSERT_TRUE(fd.valid());
    // Exactly one more descriptor than before, so every directory opened along the way was closed.
    EXPECT_EQ(openFdCount(), before + 1);
    struct stat opened {};
    struct stat named {};
    ASSERT_EQ(::fstat(fd.get(), &opened), 0);
    ASSERT_EQ(::lstat(tmp.join(c.name).c_str(), &named), 0);
    EXPECT_EQ(opened.st_mode & S_IFMT, c.type);
    // The inode and device match lstat of the name itself, so the descriptor is the named entry
    // and not whatever a link would lead to.
    EXPECT_EQ(opened.st_ino, named.st_ino);
    EXPECT_EQ(opened.st_dev, named.st_dev);
    EXPECT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    // Only the access mode and O_NONBLOCK bits are compared; other status bits are ignored.
    EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDONLY | O_NONBLOCK);
  }
}

TEST_F(NoFollowOpenTree, NeverHoldsMoreThanTwoDescriptors) {
  // Adds a level so that the walk passes through several directories before the file.
  ASSERT_EQ(::mkdir(tmp.join("d/e").c_str(), 0700), 0);
  writeFile(tmp.join("d/e/g"), "deep");
  const std::string path = tmp.join("d/e/g");
  // One openat per component of the deeper path.
  const int openats = componentsIn(path);
  const int baseline = openFdCount();
  std::vector<int> beforeEach;
  std::vector<int> afterEach;
  {
    FaultScope faults;
    for (int n = 1; n <= openats; ++n) {
      // Hooks around every openat record how many descriptors beyond the baseline are open: one
      // before each call (the current parent) and two after it (parent and child).
      faults.before(Sys::Openat, n, [&] { beforeEach.push_back(openFdCount() - baseline); });
      faults.after(Sys::Openat, n, [&] { afterEach.push_back(openFdCount() - baseline); });
    }
    ScopedFd fd(openNoFollow(path));
    EXPECT_EQ(faults.count(Sys::Openat), openats);
  }
  // The parent is closed before the next openat, so the count stays within two whatever the depth.
  EXPECT_EQ(beforeEach, std::vector<int>(openats, 1));
  EXPECT_EQ(afterEach, std::vector<int>(openats, 2));
}

TEST_F(NoFollowOpenTree, DirectoryReplacedAfterItWasOpenedDoesNotRedirectTheWalk) {
  FaultScope faults;
  // Just before the first openat of "f", d is renamed away and a new d holding a planted f is put
  // in its place.
  faults.before(
      Sys::Openat, 1,
      [&] {
        ASSERT_EQ(::rename(tmp.join("d").c_str(), tmp.join("d-moved").c_str()), 0);
        ASSERT_EQ(::mkdir(tmp.join("d").c_str(), 0700), 0);
        writeFile(tmp.join("d/f"), "planted");
      },
      "f");
  // The walk already holds a descriptor for the old d, so the openat of f goes through that one.
  ScopedFd fd(openNoFollow(tmp.join("d/f")));
  char content[16] = {};
  // 8 is the length of "original"; reading "planted" would mean the walk had looked the path up
  // again by name.
  ASSERT_EQ(::pread(fd.get(), content, sizeof content, 0), 8);
  EXPECT_EQ(std::string(content, 8), "original");
}

}  // namespace
}  // namespace ota
