// Creating the workspace root must itself be durable: the store syncs everything it puts
// inside the root, which is worth nothing if the root's own entry can vanish on power loss.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "fs/scoped_fd.h"
#include "open_fd_count.h"
#include "store/workspace_root.h"
#include "syscall_faults.h"
#include "temp_dir.h"

namespace ota {
namespace {

using testing::FaultScope;
using testing::FileIdentity;
using testing::fileIdentity;
using testing::openFdCount;
using testing::Sys;
using testing::TempDir;

TEST(WorkspaceRootCreation, NewRootIsSyncedIntoItsParentRightAfterItIsMade) {
  TempDir dir;
  int mkdirsSeenAtSync = -1;
  std::vector<FileIdentity> synced;
  {
    FaultScope faults;
    faults.before(Sys::Fsync, 1, [&] { mkdirsSeenAtSync = faults.count(Sys::Mkdirat); });
    ScopedFd root(openWorkspaceRoot(dir.join("ws"), true, StoreFailure()));
    ASSERT_TRUE(root.valid());
    synced = faults.syncedFiles();
  }
  // The parent holds the new entry; a sync of the new directory itself would not persist it.
  EXPECT_EQ(synced, std::vector<FileIdentity>({fileIdentity(dir.path())}));
  EXPECT_EQ(mkdirsSeenAtSync, 1);
}

// A root left by a run killed between its mkdirat and the sync may never have been made
// durable, so an existing root is synced again whenever creation is asked for.
TEST(WorkspaceRootCreation, ExistingRootIsSyncedWhenCreateIsSetAndNothingIsSyncedWithCreateOff) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.join("ws").c_str(), 0700), 0);
  for (const bool create : {true, false}) {
    SCOPED_TRACE(create ? "create set, root exists" : "create off");
    FaultScope faults;
    ScopedFd root(openWorkspaceRoot(dir.join("ws"), create, StoreFailure()));
    ASSERT_TRUE(root.valid());
    EXPECT_EQ(faults.count(Sys::Fsync), create ? 1 : 0);
  }
}

TEST(WorkspaceRootCreation, FailedSyncOfTheParentIsReportedAsRootCreateAndTheNextOpenReusesTheDirectory) {
  TempDir dir;
  const int fdsBefore = openFdCount();
  std::string error;
  const char* operation = "untouched";
  int operationErrno = -1;
  int result = 0;
  int errnoAfter = 0;
  {
    FaultScope faults;
    faults.failAt(Sys::Fsync, 1, EIO);
    result = openWorkspaceRoot(dir.join("ws"), true, StoreFailure(&error, &operation, &operationErrno)).release();
    errnoAfter = errno;
  }
  EXPECT_EQ(result, -1);
  EXPECT_STREQ(operation, "root_create");
  EXPECT_EQ(operationErrno, EIO);
  EXPECT_EQ(error, std::string("create workspace root: ") + std::strerror(EIO));
  EXPECT_EQ(errnoAfter, EIO);
  EXPECT_EQ(openFdCount(), fdsBefore);

  // The directory stays (it was made); a later open takes it as an existing root.
  struct stat st {};
  ASSERT_EQ(::lstat(dir.join("ws").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ScopedFd again(openWorkspaceRoot(dir.join("ws"), true, StoreFailure()));
  EXPECT_TRUE(again.valid());
}

}  // namespace
}  // namespace ota
