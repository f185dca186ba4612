/*
 * Exercises openWorkspaceRoot and acquireLease through their result, the three out-parameters a
 * StoreFailure fills, errno and the process's open descriptor count. Most refusals go through
 * expectRefusal, which runs the call once with out-parameters and once with a bare StoreFailure,
 * so each test states its expectation as one Refusal value. FaultScope makes chosen system calls
 * fail and counts them, which lets tests check the order of calls and errno handling without real
 * faults. Lease tests use a fresh TempDir opened as the root descriptor, and a forked LeaseHolder
 * plays another process that holds the lock.
 */
#include "store/workspace_root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "directory_link_refusal.h"
#include "forked_child.h"
#include "fs/scoped_fd.h"
#include "open_fd_count.h"
#include "syscall_faults.h"
#include "temp_dir.h"

namespace ota {
namespace {

using testing::ChildExit;
using testing::directoryLinkRefusal;
using testing::FaultScope;
using testing::openFdCount;
using testing::runForked;
using testing::Sys;
using testing::TempDir;
using testing::writeReport;

// Builds the "<what>: <strerror>" text expected for failures that carry an errno, e.g.
// annotated("open root", EMFILE) gives "open root: " plus the system's message for EMFILE.
std::string annotated(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// What one call reported through its result (the descriptor taken over from its holder), its
// failure channels and errno.
struct Outcome {
  // Stays -1 on a refusal; on success the test owns the descriptor and must close it or wrap it in
  // a ScopedFd.
  int fd = -1;
  // Sentinels: a successful call must leave "untouched" and -1 in place, which the creation and
  // lease success tests check.
  std::string error = "untouched";
  const char* operation = "untouched";
  int operationErrno = -1;
  int errnoAfter = 0;
};

Outcome openRoot(const std::string& path, bool create) {
  Outcome out;
  // Cleared so that errnoAfter shows only what the call itself left behind.
  errno = 0;
  out.fd = openWorkspaceRoot(path, create, StoreFailure(&out.error, &out.operation, &out.operationErrno)).release();
  out.errnoAfter = errno;
  return out;
}

Outcome takeLease(int rootFd) {
  Outcome out;
  errno = EXDEV;  // a sentinel the successful calls before a policy refusal must not disturb
  out.fd = acquireLease(rootFd, StoreFailure(&out.error, &out.operation, &out.operationErrno)).release();
  out.errnoAfter = errno;
  return out;
}

// operationErrno is 0 for policy refusals that come from no failing system call; errnoAfter is
// what the caller sees in errno afterwards.
struct Refusal {
  const char* operation;
  int operationErrno;
  std::string error;
  int errnoAfter;
};

// Checks a refused call, then repeats it with every out-parameter null: the result and
// errno must be the same, and neither run may leave a descriptor open.
template <typename Call>
void expectRefusal(const Refusal& want, Call call) {
  // Counted before both runs, so a descriptor leaked by either run shows up.
  const int fdsBefore = openFdCount();
  Outcome out = call(false);
  EXPECT_EQ(out.fd, -1);
  EXPECT_STREQ(out.operation, want.operation);
  EXPECT_EQ(out.operationErrno, want.operationErrno);
  EXPECT_EQ(out.error, want.error);
  EXPECT_EQ(out.errnoAfter, want.errnoAfter);
  EXPECT_EQ(openFdCount(), fdsBefore);

  // The bare run can only be checked through its result, errno and descriptor count, since a
  // default StoreFailure has nowhere to put the operation or message.
  Outcome bare = call(true);
  EXPECT_EQ(bare.fd, -1);
  EXPECT_EQ(bare.errnoAfter, want.errnoAfter);
  EXPECT_EQ(openFdCount(), fdsBefore);
}

// The bare variant passes a default StoreFailure with no out-parameters, and clears errno just as
// openRoot does.
Outcome openRootMaybeBare(const std::string& path, bool create, bool bare) {
  if (!bare) {
    return openRoot(path, create);
  }
  Outcome out;
  errno = 0;
  out.fd = openWorkspaceRoot(path, create, StoreFailure()).release();
  out.errnoAfter = errno;
  return out;
}

Outcome takeLeaseMaybeBare(int rootFd, bool bare) {
  if (!bare) {
    return takeLease(rootFd);
  }
  Outcome out;
  errno = EXDEV;
  out.fd = acquireLease(rootFd, StoreFailure()).release();
  out.errnoAfter = errno;
  return out;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Shared by the mode and owner cases: a policy refusal reports operationErrno 0 and leaves EACCES
// in errno.
const Refusal kRootModeRefusal{"root_owner_mode_policy", 0, "workspace root must be owned by this UID with mode 0700",
                               EACCES};
// errnoAfter is EXDEV, the value stored before each lease call, so this refusal must leave errno
// exactly as it found it.
const Refusal kLeaseMetadataRefusal{"lease_metadata_policy", 0, "unsafe workspace serialization lock", EXDEV};

TEST(OpenWorkspaceRoot, RefusesUnsafePathShapes) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.join("ws").c_str(), 0700), 0);
  // Shape refusals cover the empty path, "/", relative paths and a trailing slash; component
  // refusals cover empty, "." and ".." components inside an otherwise absolute path.
  const Refusal shape{"root_path_policy", 0, "workspace root must be an absolute directory path", EINVAL};
  const Refusal component{"root_component_policy", 0, "workspace root has an unsafe path component", EINVAL};
  const struct {
    std::string path;
    Refusal want;
  } cases[] = {
      {"", shape},
      {"/", shape},
      {"a", shape},
      {"relative/ws", shape},
      {dir.join("ws/"), shape},
      {dir.path() + "//ws", component},
      {dir.join("./ws"), component},
      {dir.join("ws/../ws"), component},
      {dir.join("ws/."), component},
      {dir.join("ws/.."), component},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Both values of create, so no case reaches mkdirat even when creation is asked for.
    for (const bool create : {false, true}) {
      FaultScope faults;
      expectRefusal(c.want, [&](bool bare) { return openRootMaybeBare(c.path, create, bare); });
      EXPECT_EQ(faults.count(Sys::Mkdirat), 0);
      // Pointer comparison is enough: a shape case copied its operation pointer from shape.
      if (c.want.operation == shape.operation) {
        // Refused on its shape alone: not even "/" was opened.
        EXPECT_EQ(faults.count(Sys::Open), 0);
      }
    }
  }
}

// "/" plus one character is the shortest path that names a directory. The child chroots into a
// fresh directory, so "/a" is made there and never in the host's "/".
TEST(OpenWorkspaceRoot, TwoCharacterPathDirectlyBelowSlashIsAccepted) {
  // chroot needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to chroot into a scratch directory that stands for \"/\"";
  }
  TempDir scratch;
  const ChildExit child = runForked([&scratch](int reportFd) {
    if (::chroot(scratch.path().c_str()) != 0 || ::chdir("/") != 0) {
      writeReport(reportFd, std::string("chroot failed: ") + std::strerror(errno));
      return 1;
    }
    // Created on the first call, reused on the second.
    for (const bool create : {true, false}) {
      const Outcome out = openRoot("/a", create);
      if (out.fd < 0) {
        writeReport(reportFd, std::string(create ? "create: " : "reuse: ") + out.operation + " " + out.error);
        // Returns 0 on an open failure so the report reaches the EXPECT below; only a chroot
        // failure makes the exit status fail the ASSERT.
        return 0;
      }
      ::close(out.fd);
    }
    writeReport(reportFd, "opened");
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status << " " << child.report;
  EXPECT_EQ(child.report, "opened");
  struct stat st {};
  // The directory made as "/a" inside the chroot is checked from outside at its host path.
  ASSERT_EQ(::lstat(scratch.join("a").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(OpenWorkspaceRoot, CreatesOnlyTheMissingLastComponentWithMode0700AndReusesAnExistingOne) {
  TempDir dir;
  const std::string root = dir.join("ws");

  Outcome created = openRoot(root, true);
  ASSERT_GE(created.fd, 0) << created.error;
  ScopedFd createdFd(created.fd);
  EXPECT_EQ(created.error, "untouched");
  EXPECT_STREQ(created.operation, "untouched");
  EXPECT_EQ(created.operationErrno, -1);
  struct stat st {};
  ASSERT_EQ(::fstat(createdFd.get(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Close-on-exec must be the only descriptor flag set, hence the exact comparison.
  EXPECT_EQ(::fcntl(createdFd.get(), F_GETFD), FD_CLOEXEC);

  // The EEXIST of the second mkdirat is no failure: the same directory is opened.
  Outcome reused = openRoot(root, true);
  ASSERT_GE(reused.fd, 0) << reused.error;
  ScopedFd reusedFd(reused.fd);
  struct stat again {};
  ASSERT_EQ(::fstat(reusedFd.get(), &again), 0);
  // The same inode shows that the second call opened the existing directory rather than making
  // another.
  EXPECT_EQ(again.st_ino, st.st_ino);

  Outcome withoutCreate = openRoot(root, false);
  ASSERT_GE(withoutCreate.fd, 0) << withoutCreate.error;
  ::close(withoutCreate.fd);
}

TEST(OpenWorkspaceRoot, MissingComponentsFailWithEnoentAndNothingIsCreated) {
  TempDir dir;
  // Both the errno reported with the operation and errno after the call must be ENOENT, and only a
  // missing last component may ever be created, and only when create is set.
  const Refusal missing{"root_component_open", ENOENT, annotated("open workspace root component", ENOENT), ENOENT};
  {
    SCOPED_TRACE("intermediate missing, create set");
    expectRefusal(missing, [&](bool bare) { return openRootMaybeBare(dir.join("absent/ws"), true, bare); });
    EXPECT_FALSE(exists(dir.join("absent")));
  }
  {
    SCOPED_TRACE("last missing, create not set");
    expectRefusal(missing, [&](bool bare) { return openRootMaybeBare(dir.join("ws"), false, bare); });
    EXPECT_FALSE(exists(dir.join("ws")));
  }
}

TEST(OpenWorkspaceRoot, LinksAndNonDirectoriesOnThePathAreRefusedByTheKernel) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.join("real").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.join("real/ws").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir.join("real").c_str(), dir.join("link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.join("real/ws").c_str(), dir.join("real/wslink").c_str()), 0);
  testing::writeFile(dir.join("file"), "x");
  // The walk must pass on exactly the refusal this kernel gives a link.
  const int linkErr = directoryLinkRefusal();
  ASSERT_TRUE(linkErr == ELOOP || linkErr == ENOTDIR) << std::strerror(linkErr);
  const struct {
    const char* name;
    std::string path;
    bool create;
    int err;
  } cases[] = {
      {"link as last component to a valid 0700 directory", dir.join("real/wslink"), false, linkErr},
      {"link as last component, create set", dir.join("real/wslink"), true, linkErr},
      {"link as intermediate component", dir.join("link/ws"), true, linkErr},
      {"regular file as intermediate component", dir.join("file/ws"), false, ENOTDIR},
      {"regular file as last component", dir.join("file"), true, ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Refusal want{"root_component_open", c.err, annotated("open workspace root component", c.err), c.err};
    expectRefusal(want, [&](bool bare) { return openRootMaybeBare(c.path, c.create, bare); });
  }
}

TEST(OpenWorkspaceRoot, RefusesARootWithAnyOtherModeOrOwner) {
  TempDir dir;
  const std::string root = dir.join("ws");
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  // Extra permission bits, the sticky, setuid and setgid bits, and a missing write bit are each
  // refused, so all 07777 bits must equal 0700; create is set, yet the existing root is never
  // replaced.
  for (const mode_t mode : {0755, 01700, 04700, 02700, 0500}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(root.c_str(), mode), 0);
    expectRefusal(kRootModeRefusal, [&](bool bare) { return openRootMaybeBare(root, true, bare); });
  }

  ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
  // Giving the root away needs privilege; the skip comes after the mode cases, whose results still
  // count.
  if (::chown(root.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0) {
    GTEST_SKIP() << "cannot give the root to another uid: " << std::strerror(errno);
  }
  SCOPED_TRACE("owned by another uid");
  expectRefusal(kRootModeRefusal, [&](bool bare) { return openRootMaybeBare(root, true, bare); });
}

TEST(OpenWorkspaceRoot, ReportsFailingSystemCallsWithTheirErrno) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.join("ws").c_str(), 0700), 0);
  const struct {
    const char* name;
    Sys sys;
    int nth;
    int err;
    const char* match;
    std::string path;
    Refusal want;
  } cases[] = {
      {"open of /",
       Sys::Open,
       1,
       EMFILE,
       "/",
       dir.join("ws"),
       {"root_open", EMFILE, annotated("open root", EMFILE), EMFILE}},
      {"mkdirat other than EEXIST",
       Sys::Mkdirat,
       1,
       ENOSPC,
       nullptr,
       dir.join("new"),
       {"root_create", ENOSPC, annotated("create workspace root", ENOSPC), ENOSPC}},
      // The parent is closed between the failing openat and the report; its errno must survive.
      {"openat of a component",
       Sys::Openat,
       1,
       EACCES,
       "ws",
       dir.join("ws"),
       {"root_component_open", EACCES, annotated("open workspace root component", EACCES), EACCES}},
      {"fstat of the root",
       Sys::Fstat,
       1,
       EIO,
       nullptr,
       dir.join("ws"),
       {"root_stat", EIO, "workspace root must be owned by this UID with mode 0700", EACCES}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRefusal(c.want, [&](bool bare) {
      // Built inside the lambda, so each of the two runs gets fresh counts and its own first
      // failing call.
      FaultScope faults;
      faults.failAt(c.sys, c.nth, c.err, c.match);
      return openRootMaybeBare(c.path, true, bare);
    });
    // No case may leave the directory "new" behind, including the one whose mkdirat failed.
    EXPECT_FALSE(exists(dir.join("new")));
  }
}

class AcquireLease : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temp directory itself serves as the workspace root; lockPath is the name acquireLease is
    // expected to use inside it.
    root_ = ScopedFd(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root_.valid());
  }
  std::string lockPath() const { return dir_.join(".reclaim.lock"); }

  TempDir dir_;
  ScopedFd root_;
};

TEST_F(AcquireLease, CreatesAPrivateEmptyLockFileAndHoldsItUntilClosed) {
  Outcome first = takeLease(root_.get());
  ASSERT_GE(first.fd, 0) << first.error;
  ScopedFd lease(first.fd);
  EXPECT_EQ(first.error, "untouched");
  EXPECT_STREQ(first.operation, "untouched");
  EXPECT_EQ(first.operationErrno, -1);
  EXPECT_EQ(::fcntl(lease.get(), F_GETFD), FD_CLOEXEC);
  struct stat st {};
  ASSERT_EQ(::lstat(lockPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  // flock conflicts between open file descriptions even within one process.
  Outcome second = takeLease(root_.get());
  EXPECT_EQ(second.fd, -1);
  EXPECT_STREQ(second.operation, "lease_flock");

  // Closing the lease descriptor releases its flock, so the third take succeeds.
  lease.reset();
  Outcome third = takeLease(root_.get());
  ASSERT_GE(third.fd, 0) << third.error;
  ::close(third.fd);
}

TEST_F(AcquireLease, RefusesALockFileThatIsNotPrivate) {
  const struct {
    const char* name;
    void (*plant)(const std::string& lock, const std::string& dir);
  } cases[] = {
      {"mode 0644", [](const std::string& lock, const std::string&) { testing::writeFile(lock, "", 0644); }},
      {"mode 0700", [](const std::string& lock, const std::string&) { testing::writeFile(lock, "", 0700); }},
      {"second hard link",
       [](const std::string& lock, const std::string& dir) {
         testing::writeFile(lock, "", 0600);
         ASSERT_EQ(::link(lock.c_str(), (dir + "/other").c_str()), 0);
       }},
      {"FIFO", [](const std::string& lock, const std::string&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case, so a planted entry cannot affect the next case.
    TempDir dir;
    ScopedFd root(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root.valid());
    c.plant(dir.join(".reclaim.lock"), dir.path());
    expectRefusal(kLeaseMetadataRefusal, [&](bool bare) { return takeLeaseMaybeBare(root.get(), bare); });
  }
}

TEST_F(AcquireLease, RefusesALockFileOwnedByAnotherUid) {
  testing::writeFile(lockPath(), "", 0600);
  // Giving the file to another uid needs privilege; skipped otherwise.
  if (::chown(lockPath().c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0) {
    GTEST_SKIP() << "cannot give the lock file to another uid: " << std::strerror(errno);
  }
  expectRefusal(kLeaseMetadataRefusal, [&](bool bare) { return takeLeaseMaybeBare(root_.get(), bare); });
}

TEST_F(AcquireLease, ADirectoryOrALinkUnderTheLockNameFailsAtTheOpen) {
  const struct {
    const char* name;
    void (*plant)(const std::string& lock, const std::string& dir);
    int err;
  } cases[] = {
      {"directory", [](const std::string& lock, const std::string&) { ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0); },
       EISDIR},
      {"link to a valid lock file",
       [](const std::string& lock, const std::string& dir) {
         testing::writeFile(dir + "/real", "", 0600);
         ASSERT_EQ(::symlink((dir + "/real").c_str(), lock.c_str()), 0);
       },
       ELOOP},
      {"dangling link",
       [](const std::string& lock, const std::string& dir) {
         ASSERT_EQ(::symlink((dir + "/nowhere").c_str(), lock.c_str()), 0);
       },
       ELOOP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScopedFd root(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root.valid());
    c.plant(dir.join(".reclaim.lock"), dir.path());
    const Refusal want{"lease_open", c.err, annotated("open workspace serialization lock", c.err), c.err};
    expectRefusal(want, [&](bool bare) { return takeLeaseMaybeBare(root.get(), bare); });
    // A dangling link must not be followed, or opening the lock with creation could make its
    // target.
    EXPECT_FALSE(exists(dir.join("nowhere")));
  }
}

// A child process that takes the lease and keeps it until released; the release and the
// reaping happen on every exit of the test, and the child gives up by itself if forgotten.
class LeaseHolder {
 public:
  // Two pipes: the child writes one byte on ready after its flock, and blocks reading release
  // until the parent closes its end. A pipe or fork failure leaves held_ false.
  explicit LeaseHolder(const std::string& lock) {
    int ready[2];
    int release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) {
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      ::alarm(30);
      // The child's own open gives it a separate open file description, so its flock conflicts
      // with acquireLease in the parent.
      const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      const char ok = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
      (void)::write(ready[1], &ok, 1);
      char ignored;
      (void)::read(release[0], &ignored, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char ok = 'n';
    // True only if the fork succeeded and the child reported 'y'; a child that dies early yields a
    // read of 0 and false.
    held_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
  }
  LeaseHolder(const LeaseHolder&) = delete;
  LeaseHolder& operator=(const LeaseHolder&) = delete;
  ~LeaseHolder() { stop(); }

  bool held() const { return held_; }

  // Closing release_ gives the child EOF, so it exits; waitpid then reaps it. Resetting both to -1
  // lets stop run again harmlessly from the destructor.
  void stop() {
    if (release_ >= 0) {
      ::close(release_);
      release_ = -1;
    }
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

TEST_F(AcquireLease, ALeaseHeldByAnotherProcessFailsAtOnceWithEwouldblock) {
  LeaseHolder holder(lockPath());
  ASSERT_TRUE(holder.held());

  // The lock attempt must not block: a held lease is refused at once with EWOULDBLOCK.
  const Refusal want{"lease_flock", EWOULDBLOCK, annotated("lock workspace root", EWOULDBLOCK), EWOULDBLOCK};
  expectRefusal(want, [&](bool bare) { return takeLeaseMaybeBare(root_.get(), bare); });

  // Once the holder is gone the lease is free again.
  holder.stop();
  Outcome after = takeLease(root_.get());
  ASSERT_GE(after.fd, 0) << after.error;
  ::close(after.fd);
}

TEST_F(AcquireLease, RetriesFlockOnlyWhileItIsInterrupted) {
  {
    FaultScope faults;
    // Two EINTR failures followed by a real flock: three calls in all and a valid lease.
    faults.failAt(Sys::Flock, 1, EINTR).failAt(Sys::Flock, 2, EINTR);
    Outcome out = takeLease(root_.get());
    EXPECT_GE(out.fd, 0) << out.error;
    EXPECT_EQ(faults.count(Sys::Flock), 3);
    ::close(out.fd);
  }
  const Refusal want{"lease_flock", ENOLCK, annotated("lock workspace root", ENOLCK), ENOLCK};
  expectRefusal(want, [&](bool bare) {
    FaultScope faults;
    // EINTR then ENOLCK: the retry stops at the second call and ENOLCK is reported.
    faults.failAt(Sys::Flock, 1, EINTR).failAt(Sys::Flock, 2, ENOLCK);
    Outcome out = takeLeaseMaybeBare(root_.get(), bare);
    EXPECT_EQ(faults.count(Sys::Flock), 2);
    return out;
  });
}

TEST_F(AcquireLease, AFailingFstatIsReportedWithItsErrno) {
  // Unlike root_stat, a failing fstat of the lock keeps its own errno (EIO) in errno while using
  // the metadata policy message.
  const Refusal want{"lease_stat", EIO, "unsafe workspace serialization lock", EIO};
  expectRefusal(want, [&](bool bare) {
    FaultScope faults;
    faults.failAt(Sys::Fstat, 1, EIO);
    return takeLeaseMaybeBare(root_.get(), bare);
  });
}

}  // namespace
}  // namespace ota
