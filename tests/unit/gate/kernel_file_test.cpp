/*
 * Tests the kernel-file readers in three layers. readKernelText reads a descriptor to end of file
 * in chunks, refuses text over 4096 bytes and strips one trailing line feed.
 * requireKernelFileMetadata checks the owner, type and file system of an open descriptor.
 * readKernelFile checks a path against an allowlist, opens it, checks its metadata and reads its
 * text. Each refusal comes back through refusalOf as a code and an errno, and the tests pin which
 * call set that errno or show that a preset ENOTTY was left alone. Some tests need the host's
 * boot_id, root, or a private mount namespace, and skip without them.
 */
#include "gate/kernel_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fs/scoped_fd.h"
#include "gate/kernel_file_reader.h"
#include "open_fd_count.h"
#include "private_mount_child.h"
#include "refusal.h"
#include "syscall_faults.h"
#include "temp_dir.h"

namespace ota {
namespace {

using testing::FaultScope;
using testing::openFdCount;
using testing::Refusal;
using testing::refusalOf;
using testing::Sys;
using testing::TempDir;

constexpr char kBootIdPath[] = "/proc/sys/kernel/random/boot_id";
// The f_type values expected for procfs and sysfs, passed to the metadata check in the cases
// below.
constexpr long kProcMagic = 0x9FA0;
constexpr long kSysfsMagic = 0x62656572;

// Returns the f_type of the file system holding fd, so a case can ask for the one the file really
// lives on.
long fileSystemType(int fd) {
  struct statfs fs {};
  EXPECT_EQ(::fstatfs(fd, &fs), 0);
  return static_cast<long>(fs.f_type);
}

bool hasBootId() { return ::access(kBootIdPath, R_OK) == 0; }

TEST(KernelFileReader, ReturnsTheTextLessExactlyOneTrailingLineFeed) {
  struct Case {
    const char* name;
    std::string content;
    std::string expected;
  };
  // Only the last line feed is removed: "0\n\n" keeps one, "0\r\n" keeps its carriage return, and
  // leading or inner bytes, NUL included, stay. 4096 bytes with no line feed are still accepted.
  const std::vector<Case> cases = {
      {"empty file", "", ""},
      {"zero and line feed", "0\n", "0"},
      {"zero and two line feeds", "0\n\n", "0\n"},
      {"zero alone", "0", "0"},
      {"carriage return stays", "0\r\n", "0\r"},
      {"nothing removed at the front", "\n 0 \n", "\n 0 "},
      {"embedded NUL kept", std::string("a\0b\n", 4), std::string("a\0b", 3)},
      {"exactly 4096 bytes", std::string(4096, 'x'), std::string(4096, 'x')},
      {"4095 bytes and a line feed", std::string(4095, 'x') + "\n", std::string(4095, 'x')},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeFile(dir.join("kernel"), c.content);
    ScopedFd file(::open(dir.join("kernel").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.valid());
    EXPECT_EQ(readKernelText(file.get()), c.expected);
  }
}

TEST(KernelFileReader, RefusesAtTheFirstChunkThatCarriesTheTextPast4096Bytes) {
  struct Case {
    const char* name;
    std::string content;
    off_t offsetAfter;
  };
  // 4097 bytes are refused even when the extra byte is the line feed, because the size check comes
  // before stripping.
  const std::vector<Case> cases = {
      {"4097 bytes", std::string(4097, 'x'), 4097},
      // The cap applies before the trailing line feed is removed.
      {"4096 bytes and a line feed", std::string(4096, 'x') + "\n", 4097},
      // Chunks of 1024: the fifth read crosses the cap and nothing more is read.
      {"one mebibyte", std::string(1 << 20, 'x'), off_t{5 * 1024}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeFile(dir.join("kernel"), c.content);
    ScopedFd file(::open(dir.join("kernel").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.valid());
    FaultScope scope;
    // With 1024-byte chunks, four full reads reach 4096 and the fifth carries the text past the
    // cap. The file offset shows how much was taken: 4097 for the two short files and 5120 for the
    // mebibyte.
    EXPECT_EQ(refusalOf([&] { readKernelText(file.get()); }).code, "kernel_read_too_large");
    EXPECT_EQ(scope.count(Sys::Read), 5);
    EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), c.offsetAfter);
  }
}

TEST(KernelFileReader, RetriesInterruptedReadsAndAppendsShortReadsUntilEndOfFile) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ScopedFd reader(fds[0]);
  ScopedFd writer(fds[1]);
  // The pipe starts with "ab". The rest arrives just before the third read, and the write end is
  // then closed so that a later read sees end of file.
  ASSERT_EQ(::write(writer.get(), "ab", 2), 2);

  FaultScope scope;
  // Read 1 fails with EINTR and is retried. Read 2 returns "ab" and read 3 returns "c\n". Read 4
  // fails with EINTR, and read 5 returns 0 at end of file. That makes five reads, and "abc\n"
  // loses its line feed.
  scope.failAt(Sys::Read, 1, EINTR)
      .before(Sys::Read, 3,
              [&] {
                ASSERT_EQ(::write(writer.get(), "c\n", 2), 2);
                writer.reset();
              })
      .failAt(Sys::Read, 4, EINTR);
  EXPECT_EQ(readKernelText(reader.get()), "abc");
  EXPECT_EQ(scope.count(Sys::Read), 5);
}

TEST(KernelFileReader, EveryReadFailureButEintrIsRefusedWithTheReadsErrno) {
  TempDir dir;
  // 2000 bytes take two 1024-byte chunks, so the second read fails after the first has succeeded.
  testing::writeFile(dir.join("kernel"), std::string(2000, 'x'));
  {
    SCOPED_TRACE("EIO after the first chunk");
    ScopedFd file(::open(dir.join("kernel").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.valid());
    FaultScope scope;
    scope.failAt(Sys::Read, 2, EIO);
    const Refusal r = refusalOf([&] { readKernelText(file.get()); });
    EXPECT_EQ(r.code, "kernel_read_failed");
    EXPECT_EQ(r.err, EIO);
    EXPECT_EQ(scope.count(Sys::Read), 2);
  }
  {
    SCOPED_TRACE("a directory");
    ScopedFd directory(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(directory.valid());
    const Refusal r = refusalOf([&] { readKernelText(directory.get()); });
    EXPECT_EQ(r.code, "kernel_read_failed");
    // read on a directory descriptor fails with EISDIR, which is reported as a read failure.
    EXPECT_EQ(r.err, EISDIR);
  }
  {
    SCOPED_TRACE("an empty non-blocking pipe is not waited for");
    int fds[2];
    // An empty non-blocking pipe with a live writer makes read fail with EAGAIN, which ends the
    // read as a failure instead of a retry.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    ScopedFd reader(fds[0]);
    ScopedFd writer(fds[1]);
    const Refusal r = refusalOf([&] { readKernelText(reader.get()); });
    EXPECT_EQ(r.code, "kernel_read_failed");
    EXPECT_EQ(r.err, EAGAIN);
  }
}

TEST(KernelFileMetadata, RequiresARootOwnedRegularFileOnTheExpectedFileSystem) {
  if (!hasBootId()) {
    GTEST_SKIP() << kBootIdPath << " is not readable here";
  }
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to own one file as root and give another to uid 1000";
  }
  TempDir dir;
  testing::writeFile(dir.join("root-owned"), "0\n");
  testing::writeFile(dir.join("user-owned"), "0\n");
  // Owner uid 1000 and group 0, so only the owner differs from the root-owned file.
  ASSERT_EQ(::chown(dir.join("user-owned").c_str(), 1000, 0), 0);
  ASSERT_EQ(::mkfifo(dir.join("fifo").c_str(), 0600), 0);

  struct Case {
    const char* name;
    std::string path;
    long magic;  // 0: the file system the fixture really lives on
    bool accepted;
    int fstatfsCalls;
  };
  // fstat is judged first: a wrong owner or a non-regular type is refused with no fstatfs call.
  // Only a root-owned regular file has its file system checked, and its f_type must equal the
  // expected value, so the same file is refused when procfs or sysfs is expected.
  const std::vector<Case> cases = {
      {"root-owned regular file on its own file system", dir.join("root-owned"), 0, true, 1},
      {"same file where procfs is expected (tmpfs or ext4 in its place)", dir.join("root-owned"), kProcMagic, false, 1},
      {"same file where sysfs is expected", dir.join("root-owned"), kSysfsMagic, false, 1},
      {"owned by uid 1000", dir.join("user-owned"), 0, false, 0},
      {"directory", dir.path(), 0, false, 0},
      {"FIFO", dir.join("fifo"), 0, false, 0},
      {"the real boot id on procfs", kBootIdPath, kProcMagic, true, 1},
      {"the real boot id where sysfs is expected", kBootIdPath, kSysfsMagic, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // O_NONBLOCK keeps the open of the writerless FIFO from blocking.
    ScopedFd file(::open(c.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(file.valid());
    // A 0 in the row means the file's own file system type is used, so that part of the check
    // matches.
    const long magic = c.magic != 0 ? c.magic : fileSystemType(file.get());
    FaultScope scope;
    errno = ENOTTY;
    const Refusal r = refusalOf([&] { requireKernelFileMetadata(file.get(), magic); });
    // "(returned)" is the code refusalOf reports when the call did not throw.
    EXPECT_EQ(r.code, c.accepted ? "(returned)" : "kernel_source_metadata_invalid");
    // Only a failing call may set errno; a mismatch leaves it alone.
    EXPECT_EQ(r.err, ENOTTY);
    // fstat runs once for every descriptor; fstatfs runs only after the type and owner have
    // passed.
    EXPECT_EQ(scope.count(Sys::Fstat), 1);
    EXPECT_EQ(scope.count(Sys::Fstatfs), c.fstatfsCalls);
  }
}

TEST(KernelFile, RefusesEveryPathOutsideTheAllowlistBeforeOpeningAnything) {
  // Near misses of the paths read elsewhere: another interface, another random file, added or
  // removed characters, changed case, a doubled leading slash, a relative path, a trailing "." and
  // the empty string.
  const std::vector<std::string> paths = {
      "/sys/class/net/eth1/address",      "/proc/sys/kernel/random/uuid",      "/proc/sys/kernel/random/boot_id\n",
      "/proc/sys/kernel/random/boot_id/", "/proc/sys/kernel/random/boot_id ",  "/proc/sys/kernel/random/boot_i",
      "/PROC/sys/kernel/random/boot_id",  "/sys/class/net/ETH0/address",       "//proc/sys/kernel/random/boot_id",
      "proc/sys/kernel/random/boot_id",   "/sys/class/remount/need_remount/.", "",
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE("path \"" + path + "\"");
    FaultScope scope;
    errno = ENOTTY;
    const Refusal r = refusalOf([&] { readKernelFile(path.c_str()); });
    // The allowlist is checked before any open, so errno keeps ENOTTY and neither open nor openat
    // is called.
    EXPECT_EQ(r.code, "kernel_source_not_allowlisted");
    EXPECT_EQ(r.err, ENOTTY);
    EXPECT_EQ(scope.count(Sys::Open), 0);
    EXPECT_EQ(scope.count(Sys::Openat), 0);
  }
}

TEST(KernelFile, ReadsTheRunningKernelsBootIdToEndDespiteItsZeroSize) {
  if (!hasBootId()) {
    GTEST_SKIP() << kBootIdPath << " is not readable here";
  }
  struct stat st {};
  ASSERT_EQ(::stat(kBootIdPath, &st), 0);
  // procfs reports size 0 for this file, so a reader that trusted st_size would read nothing.
  ASSERT_EQ(st.st_size, 0) << "procfs no longer reports size 0; this test would prove less";

  const std::string bootId = readKernelFile(kBootIdPath);
  // A boot id has the 36-character UUID form: lowercase hex digits with hyphens at offsets 8, 13,
  // 18 and 23.
  ASSERT_EQ(bootId.size(), 36u);
  for (std::size_t i = 0; i < bootId.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(bootId[i], '-');
    } else {
      EXPECT_NE(std::string("0123456789abcdef").find(bootId[i]), std::string::npos);
    }
  }
  // The result equals the raw file with its one line feed removed.
  EXPECT_EQ(bootId + "\n", testing::readFile(kBootIdPath));
}

TEST(KernelFile, OpensReadOnlyNonBlockingAndCloseOnExec) {
  if (!hasBootId()) {
    GTEST_SKIP() << kBootIdPath << " is not readable here";
  }
  // open returns the lowest free descriptor; probe which one that is.
  const int expectedFd = ::dup(0);
  ASSERT_GE(expectedFd, 0);
  ::close(expectedFd);

  int descriptorFlags = -1;
  int statusFlags = -1;
  {
    FaultScope scope;
    // The hook runs right after the open returns and before readKernelFile closes the descriptor,
    // so the flags are read from the live descriptor at the probed number.
    scope.after(Sys::Open, 1, [&] {
      descriptorFlags = ::fcntl(expectedFd, F_GETFD);
      statusFlags = ::fcntl(expectedFd, F_GETFL);
    });
    readKernelFile(kBootIdPath);
    EXPECT_EQ(scope.count(Sys::Open), 1);
  }
  ASSERT_NE(descriptorFlags, -1);
  EXPECT_EQ(descriptorFlags & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(statusFlags & O_ACCMODE, O_RDONLY);
  EXPECT_EQ(statusFlags & O_NONBLOCK, O_NONBLOCK);
  // Once readKernelFile returns, that number is closed again.
  EXPECT_EQ(::fcntl(expectedFd, F_GETFD), -1) << "descriptor left open";
}

TEST(KernelFile, EachRefusalCarriesTheFailingCallsErrnoAndClosesTheDescriptor) {
  if (!hasBootId()) {
    GTEST_SKIP() << kBootIdPath << " is not readable here";
  }
  struct Case {
    const char* name;
    std::function<void(FaultScope&)> arm;
    const char* code;
    int err;  // ENOTTY: the errno from before the call, left untouched
  };
  // Failures of open, fstat, fstatfs and read each carry their own errno under the code of their
  // stage. A faked success that fills nothing is still refused, and since no call failed, errno
  // keeps ENOTTY.
  const std::vector<Case> cases = {
      {"open denied", [](FaultScope& s) { s.failAt(Sys::Open, 1, EACCES); }, "kernel_source_open_failed", EACCES},
      {"symbolic link at the last component", [](FaultScope& s) { s.failAt(Sys::Open, 1, ELOOP); },
       "kernel_source_open_failed", ELOOP},
      {"fstat fails", [](FaultScope& s) { s.failAt(Sys::Fstat, 1, EIO); }, "kernel_source_metadata_invalid", EIO},
      {"fstat reports success without filling", [](FaultScope& s) { s.returnAt(Sys::Fstat, 1, 0); },
       "kernel_source_metadata_invalid", ENOTTY},
      {"fstatfs fails", [](FaultScope& s) { s.failAt(Sys::Fstatfs, 1, ENOSYS); }, "kernel_source_metadata_invalid",
       ENOSYS},
      {"fstatfs reports success without filling", [](FaultScope& s) { s.returnAt(Sys::Fstatfs, 1, 0); },
       "kernel_source_metadata_invalid", ENOTTY},
      {"read fails", [](FaultScope& s) { s.failAt(Sys::Read, 1, EIO); }, "kernel_read_failed", EIO},
  };
  // The descriptor count is taken once; after every row it must be back to that number, so no
  // refusal leaks the opened file.
  const int fdsBefore = openFdCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Refusal r;
    {
      FaultScope scope;
      c.arm(scope);
      errno = ENOTTY;
      // The refusal is captured inside the fault scope and compared after the scope ends, so the
      // checks below run unfaulted.
      r = refusalOf([] { readKernelFile(kBootIdPath); });
    }
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(openFdCount(), fdsBefore);
  }
}

TEST(KernelFile, MissingInterfaceIsRefusedAsAnOpenFailureWithEnoent) {
  struct stat st {};
  // Runs only on hosts without this class, where the open fails with ENOENT.
  if (::stat("/sys/class/remount", &st) == 0) {
    GTEST_SKIP() << "this host has /sys/class/remount";
  }
  const Refusal r = refusalOf([] { readKernelFile("/sys/class/remount/need_remount"); });
  EXPECT_EQ(r.code, "kernel_source_open_failed");
  EXPECT_EQ(r.err, ENOENT);
}

// What a planted file under a kernel directory gets, inside a private mount namespace
// where a tmpfs covers /sys/class/net.
TEST(KernelFile, RefusesFilesPlantedOverTheKernelDirectory) {
  struct stat st {};
  // The symlink case needs a real sysfs address file to point at.
  if (::stat("/sys/devices/virtual/net/lo/address", &st) != 0) {
    GTEST_SKIP() << "no sysfs loopback interface to link to";
  }
  // plant builds the file under the fresh eth0 directory and returns 0 on success; on failure
  // errno feeds the setup message.
  const auto inNamespace = [](const std::function<int()>& plant) {
    return testing::runInPrivateMountNamespace([&]() -> std::string {
      if (::mount("tmpfs", "/sys/class/net", "tmpfs", 0, "mode=0755") != 0 ||
          ::mkdir("/sys/class/net/eth0", 0755) != 0 || plant() != 0) {
        return std::string("setup failed: ") + std::strerror(errno);
      }
      // The prefix tells a successful read apart from a refusal string.
      return "returned " + readKernelFile("/sys/class/net/eth0/address");
    });
  };

  {
    SCOPED_TRACE("root-owned regular file on tmpfs");
    const auto outcome = inNamespace([] {
      // O_EXCL makes the plant a new regular file on the tmpfs, with text shaped like a MAC
      // address.
      const int fd = ::open("/sys/class/net/eth0/address", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
      if (fd < 0 || ::write(fd, "02:00:00:00:00:00\n", 18) != 18) {
        return -1;
      }
      return ::close(fd);
    });
    if (!outcome.available) {
      GTEST_SKIP() << outcome.result;
    }
    // The file opens but fails the metadata check because tmpfs is not the expected file system;
    // only the code is compared, whatever errno follows it.
    EXPECT_EQ(outcome.result.rfind("refused kernel_source_metadata_invalid ", 0), 0u) << outcome.result;
  }
  {
    SCOPED_TRACE("symbolic link to a real sysfs address file");
    const auto outcome =
        inNamespace([] { return ::symlink("/sys/devices/virtual/net/lo/address", "/sys/class/net/eth0/address"); });
    ASSERT_TRUE(outcome.available) << outcome.result;
    // The symlink is refused at open with ELOOP, so its real sysfs target is never reached.
    EXPECT_EQ(outcome.result, testing::refusal("kernel_source_open_failed", ELOOP));
  }
}

}  // namespace
}  // namespace ota
