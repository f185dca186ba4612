/*
 * Tests stableFileSha256Hex and fileMatchesSha256 against real files in a temporary directory.
 * Fault hooks either fail chosen syscalls or change the file between the first and second read.
 * Every refusal must leave the caller's output string as it was, and several tests also check that
 * no descriptor stays open. Hashing is expected to succeed only for a non-empty, single-link
 * regular file of at most 40 MiB that is not shrunk, rewritten, grown or relinked while it is
 * read.
 */
#include "store/stable_file_hash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <string>

#include "open_fd_count.h"
#include "syscall_faults.h"
#include "temp_dir.h"

namespace ota {
namespace {

using testing::FaultScope;
using testing::openFdCount;
using testing::Sys;
using testing::TempDir;

// SHA-256 of "abc" and of 40 MiB of zero bytes.
const char kAbcSha256[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const char kZeros40MiBSha256[] = "80a3721188e40218b08b26776bc53bdae81e4784fff71d71450a197319cba113";
// 40 × 1024 × 1024 = 41943040 bytes, the largest size the hash accepts.
constexpr off_t k40MiB = 41943040;

// Extends an empty file with truncate, so it reads back as zeros without those bytes being
// written; this keeps the 40 MiB case cheap and makes it match the all-zero digest.
void makeSparse(const std::string& path, off_t size) {
  testing::writeFile(path, "");
  ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

// Every write in the tests below lands after the first fstat of the hash; give the file an
// old modification time first, so that the change shows even on a coarse clock.
void ageModificationTime(const std::string& path) {
  // The first entry keeps the access time (UTIME_OMIT); the second sets the modification time to a
  // fixed second long past, with zero nanoseconds.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {946684800, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(StableFileSha256Hex, HashesTheContentAsLowercaseHex) {
  TempDir dir;
  testing::writeFile(dir.join("f"), "abc");
  // Prefilled so the test shows that the output is replaced, not appended to.
  std::string hex = "stale";
  ASSERT_TRUE(stableFileSha256Hex(dir.join("f"), &hex));
  EXPECT_EQ(hex, kAbcSha256);
}

TEST(StableFileSha256Hex, AcceptsExactly40MiBAndNotOneByteMore) {
  TempDir dir;
  makeSparse(dir.join("max"), k40MiB);
  std::string hex;
  ASSERT_TRUE(stableFileSha256Hex(dir.join("max"), &hex));
  EXPECT_EQ(hex, kZeros40MiBSha256);

  // One byte over the limit must be refused, and the output must stay as it was.
  makeSparse(dir.join("over"), k40MiB + 1);
  hex = "untouched";
  EXPECT_FALSE(stableFileSha256Hex(dir.join("over"), &hex));
  EXPECT_EQ(hex, "untouched");
}

TEST(StableFileSha256Hex, RefusesWhatIsNotASingleLinkNonEmptyRegularFile) {
  TempDir dir;
  testing::writeFile(dir.join("empty"), "");
  testing::writeFile(dir.join("real"), "abc");
  ASSERT_EQ(::symlink(dir.join("real").c_str(), dir.join("link").c_str()), 0);
  testing::writeFile(dir.join("linked"), "abc");
  ASSERT_EQ(::link(dir.join("linked").c_str(), dir.join("linked2").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.join("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.join("dir").c_str(), 0700), 0);
  // "missing" is never created, so its open fails outright. For every name the descriptor count
  // must match the count before the call, so each refusal path closes what it opened.
  for (const char* name : {"empty", "link", "linked", "fifo", "dir", "missing"}) {
    SCOPED_TRACE(name);
    const int fdsBefore = openFdCount();
    std::string hex = "untouched";
    EXPECT_FALSE(stableFileSha256Hex(dir.join(name), &hex));
    EXPECT_EQ(hex, "untouched");
    EXPECT_EQ(openFdCount(), fdsBefore);
  }
  // A null output pointer makes even a valid file fail.
  EXPECT_FALSE(stableFileSha256Hex(dir.join("real"), nullptr));
}

TEST(StableFileSha256Hex, RefusesAFileThatChangesWhileItIsRead) {
  // Two chunks, so that the change can land between the first read and the second.
  const std::string content(20000, 'a');
  const struct {
    const char* name;
    void (*change)(const std::string& path);
  } cases[] = {
      {"shrank", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 100), 0); }},
      {"rewritten in the part already hashed",
       [](const std::string& p) {
         const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "b", 1, 0), 1);
         ::close(fd);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.join("f");
    testing::writeFile(path, content);
    ageModificationTime(path);
    std::string hex = "untouched";
    {
      FaultScope faults;
      // The hook runs just before the second read, after the first chunk is hashed. A read count
      // of at least 2 confirms that the change landed mid-hash.
      faults.before(Sys::Read, 2, [&] { c.change(path); });
      EXPECT_FALSE(stableFileSha256Hex(path, &hex));
      EXPECT_GE(faults.count(Sys::Read), 2);
    }
    EXPECT_EQ(hex, "untouched");
  }
}

TEST(StableFileSha256Hex, StopsReadingAsSoonAsTheFileHasGrownPastItsSize) {
  TempDir dir;
  const std::string path = dir.join("f");
  testing::writeFile(path, std::string(20000, 'a'));
  std::string hex = "untouched";
  FaultScope faults;
  // Appends 100000 bytes before the second read, so the file now holds 120000 bytes against the
  // 20000 seen at open.
  faults.before(Sys::Read, 2, [&] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string more(100000, 'a');
    ASSERT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    ::close(fd);
  });
  EXPECT_FALSE(stableFileSha256Hex(path, &hex));
  // The second chunk already passes the size seen at open; nothing more is read.
  EXPECT_EQ(faults.count(Sys::Read), 2);
  EXPECT_EQ(hex, "untouched");
}

TEST(StableFileSha256Hex, RefusesAFileWhoseStatusChangedWhileItWasRead) {
  // A link added and removed again leaves content, size, mtime and link count as they were;
  // only the status-change time tells. Wait until the coarse clock has moved past creation.
  TempDir dir;
  const std::string path = dir.join("f");
  testing::writeFile(path, std::string(20000, 'a'));
  // 50 ms, so the status-change time set by the link and unlink differs from the one at creation.
  const struct timespec pause = {0, 50 * 1000 * 1000};
  ::nanosleep(&pause, nullptr);
  std::string hex = "untouched";
  FaultScope faults;
  faults.before(Sys::Read, 2, [&] {
    ASSERT_EQ(::link(path.c_str(), dir.join("g").c_str()), 0);
    ASSERT_EQ(::unlink(dir.join("g").c_str()), 0);
  });
  EXPECT_FALSE(stableFileSha256Hex(path, &hex));
  EXPECT_EQ(hex, "untouched");
}

TEST(StableFileSha256Hex, RetriesInterruptedReadsAndFailsOnOtherErrors) {
  TempDir dir;
  testing::writeFile(dir.join("f"), "abc");
  {
    FaultScope faults;
    // The first two reads each fail with EINTR; both must be retried and still yield the digest of
    // "abc".
    faults.failAt(Sys::Read, 1, EINTR).failAt(Sys::Read, 2, EINTR);
    std::string hex;
    ASSERT_TRUE(stableFileSha256Hex(dir.join("f"), &hex));
    EXPECT_EQ(hex, kAbcSha256);
  }
  // Each row fails the nth call of one syscall with an error that is not retried. For example,
  // "second fstat" fails after the read, while the file is still open, and that descriptor must
  // still be closed.
  const struct {
    const char* name;
    Sys sys;
    int nth;
    int err;
  } cases[] = {
      {"open", Sys::Open, 1, EMFILE},
      {"first fstat", Sys::Fstat, 1, EIO},
      {"read", Sys::Read, 1, EIO},
      {"second fstat", Sys::Fstat, 2, EIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fdsBefore = openFdCount();
    std::string hex = "untouched";
    {
      FaultScope faults;
      faults.failAt(c.sys, c.nth, c.err);
      EXPECT_FALSE(stableFileSha256Hex(dir.join("f"), &hex));
    }
    EXPECT_EQ(hex, "untouched");
    EXPECT_EQ(openFdCount(), fdsBefore);
  }
}

TEST(FileMatchesSha256, ComparesTheHexTextByteForByte) {
  TempDir dir;
  testing::writeFile(dir.join("f"), "abc");
  std::string upper = kAbcSha256;
  for (char& ch : upper) {
    // The cast to unsigned char keeps toupper defined for bytes above 0x7f.
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  // The comparison is exact text equality. Case, a 63-character prefix and a trailing LF all fail.
  // An empty expected digest also fails for a missing file, so a hash that could not be computed
  // never matches.
  const struct {
    const char* name;
    std::string path;
    std::string expected;
    bool ok;
  } cases[] = {
      {"same digest", dir.join("f"), kAbcSha256, true},
      {"uppercase digest", dir.join("f"), upper, false},
      {"digest prefix", dir.join("f"), std::string(kAbcSha256).substr(0, 63), false},
      {"digest with a trailing LF", dir.join("f"), std::string(kAbcSha256) + "\n", false},
      {"other digest", dir.join("f"), kZeros40MiBSha256, false},
      {"empty digest of a missing file", dir.join("missing"), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fileMatchesSha256(c.path, c.expected), c.ok);
  }
}

}  // namespace
}  // namespace ota
