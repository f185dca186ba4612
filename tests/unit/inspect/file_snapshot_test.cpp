/*
 * Tests inspectFile, which opens one path and either returns a FileSnapshot (stat before and
 * after, content digest, security.selinux label length, errno and digest) or throws a refusal with
 * a code and an errno. Each test builds files in a TempDir and calls inspectFile directly, or
 * through refuse, which also checks that no descriptor was left open. FaultScope counts, fails or
 * hooks the read, fstat and fgetxattr calls by their order. That pins which step a refusal comes
 * from, and lets a test change the file between steps: first fstat, then reads, then label
 * queries, then the final fstat. The LabelledFile fixture moves label tests to a file system that
 * can hold long labels and skips when none can be made.
 */
#include "inspect/file_snapshot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "fs/scoped_fd.h"
#include "inspect/hex.h"
#include "inspect/sha256.h"
#include "open_fd_count.h"
#include "refusal.h"
#include "root_only_rows.h"
#include "syscall_faults.h"
#include "temp_dir.h"

namespace ota {
namespace {

using testing::FaultScope;
using testing::openFdCount;
using testing::Refusal;
using testing::refusalWithoutLeak;
using testing::RootOnlyRows;
using testing::Sys;
using testing::TempDir;
using testing::writeFile;

// A refusal whose err is still this value shows that the refusing step left errno alone, as the
// metadata, size and growth checks must.
constexpr int kSentinel = EXDEV;
// The extended attribute that inspectFile reads into selinuxLength, selinuxErrno and
// selinuxSha256, and that LabelledFile writes.
constexpr char kLabel[] = "security.selinux";
// Expected selinuxSha256 for a stored label of zero bytes; it is the same string as the
// empty-input case in the Sha256Hex test.
constexpr char kEmptyDigest[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Runs inspectFile expecting a refusal, with errno primed to kSentinel so a step that must
// not set errno is visible; also proves the descriptor was closed.
Refusal refuse(const std::string& path) {
  // The snapshot is discarded; only the thrown refusal and the descriptor count matter.
  return refusalWithoutLeak([&] { inspectFile(path); }, kSentinel);
}

// 40000 bytes: more than two full read chunks and a partial one.
std::string patternContent() {
  std::string content(40000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) {
    // Byte i is (i*7+3) mod 251, so the pattern repeats every 251 bytes and never exceeds 250; for
    // example i=36 gives 255 mod 251 = 4.
    content[i] = static_cast<char>((i * 7 + 3) % 251);
  }
  return content;
}
// Digest of patternContent(), shared by every test that writes that content.
constexpr char kPatternDigest[] = "59c4516c8412e19369a4a7e7ae1501f55dc93e4c5b100ac11954277076fecf24";

// Used from FaultScope hooks to grow the file while inspectFile is reading it; a failed ASSERT
// here returns only from this helper, though the test is still marked failed.
void appendBytes(const std::string& path, std::size_t count) {
  ScopedFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  const std::string extra(count, 'z');
  ASSERT_EQ(::write(fd.get(), extra.data(), extra.size()), static_cast<ssize_t>(count));
}

// ftruncate on a new, empty file leaves a hole, so even multi-GiB sizes cost no disk and read back
// as zeros; O_EXCL makes the call fail if the path already exists.
void makeSparseFile(const std::string& path, off_t size) {
  ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(::ftruncate(fd.get(), size), 0);
}

// The errno a label size query leaves on this file system for `path`, 0 if it has a label.
int labelQueryErrno(const std::string& path) {
  errno = 0;
  // Queries by path, following links, with a null buffer so only the size is asked for; errno is
  // cleared first and returned only when the call fails.
  return ::getxattr(path.c_str(), kLabel, nullptr, 0) < 0 ? errno : 0;
}

TEST(InspectFile, SnapshotDescribesTheOpenedInodeWithItsContentDigest) {
  TempDir tmp;
  const std::string path = tmp.join("archivemanager");
  writeFile(path, patternContent(), 0755);
  // A label on every file would make the no-label expectations below unreachable.
  if (labelQueryErrno(path) == 0) {
    GTEST_SKIP() << "this file system gives every file a security.selinux label";
  }
  struct stat named {};
  ASSERT_EQ(::lstat(path.c_str(), &named), 0);
  // Taken after lstat so that only descriptors opened by inspectFile can change the count.
  const int before = openFdCount();

  const FileSnapshot first = inspectFile(path);
  EXPECT_EQ(openFdCount(), before);
  EXPECT_EQ(first.path, path);
  EXPECT_EQ(first.sha256, kPatternDigest);
  EXPECT_EQ(first.stat.st_ino, named.st_ino);
  EXPECT_EQ(first.stat.st_dev, named.st_dev);
  EXPECT_EQ(first.stat.st_mode, S_IFREG | 0755);
  EXPECT_EQ(first.stat.st_size, 40000);
  // Nothing touched the file between the first and final fstat, so the two stats must match.
  EXPECT_TRUE(sameStat(first.stat, first.statAfter));
  EXPECT_EQ(first.selinuxLength, -1);
  // With no label the size query fails with ENODATA; the snapshot records it instead of refusing.
  EXPECT_EQ(first.selinuxErrno, ENODATA);
  EXPECT_EQ(first.selinuxSha256, "");

  // A second inspection of the unchanged file must reproduce the digests and the identity fields.
  const FileSnapshot second = inspectFile(path);
  EXPECT_EQ(second.sha256, first.sha256);
  EXPECT_EQ(second.selinuxSha256, first.selinuxSha256);
  EXPECT_TRUE(sameStat(first.stat, second.stat));
}

TEST(InspectFile, AcceptsSizesFromOneByteTo40MiBMinusOne) {
  TempDir tmp;
  writeFile(tmp.join("one"), "x");
  // 41943039 is 40 × 1048576 − 1, the largest size the test name says is accepted; the sparse file
  // is hashed in full as zeros.
  makeSparseFile(tmp.join("largest"), 41943039);
  struct Case {
    const char* name;
    off_t size;
    const char* digest;
  };
  const Case cases[] = {
      {"one", 1, "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881"},
      {"largest", 41943039, "c1a2ae7df86968b452bb613db9ea72ffcb856332291327f7f5901c52ca4abbfe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FileSnapshot snapshot = inspectFile(tmp.join(c.name));
    EXPECT_EQ(snapshot.stat.st_size, c.size);
    EXPECT_EQ(snapshot.sha256, c.digest);
  }
}

TEST(InspectFile, RefusesAnythingButOneRegularFileOfAllowedSize) {
  TempDir tmp;
  writeFile(tmp.join("empty"), "");
  writeFile(tmp.join("linked"), "content");
  // The hard link raises the link count of "linked" to 2, which is refused as metadata;
  // "second-name" itself is never inspected.
  ASSERT_EQ(::link(tmp.join("linked").c_str(), tmp.join("second-name").c_str()), 0);
  ASSERT_EQ(::mkdir(tmp.join("dir").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(tmp.join("fifo").c_str(), 0600), 0);
  // Exactly 40 MiB, one byte past the largest accepted size.
  makeSparseFile(tmp.join("too-large"), 41943040);
  // 4 GiB + 1: a size whose low 32 bits are 1, which a narrowed comparison would take for valid.
  makeSparseFile(tmp.join("past-4-gib"), off_t{4294967297});
  writeFile(tmp.join("target"), "content");
  // Relative target, so the link resolves inside tmp; the row expects the open, not the later
  // metadata check, to refuse it.
  ASSERT_EQ(::symlink("target", tmp.join("link").c_str()), 0);

  struct Case {
    const char* name;
    const char* code;
    int err;
  };
  // Every metadata refusal keeps kSentinel because it comes from a check, not a failed call; only
  // the link row carries the errno of the failed open.
  const Case cases[] = {
      {"empty", "source_metadata_invalid", kSentinel},     {"linked", "source_metadata_invalid", kSentinel},
      {"dir", "source_metadata_invalid", kSentinel},       {"fifo", "source_metadata_invalid", kSentinel},
      {"too-large", "source_metadata_invalid", kSentinel}, {"past-4-gib", "source_metadata_invalid", kSentinel},
      {"link", "nofollow_component_open_failed", ELOOP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh FaultScope per row, so the read count covers only that row's inspection.
    FaultScope faults;
    const Refusal got = refuse(tmp.join(c.name));
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(faults.count(Sys::Read), 0) << "content read before the metadata was judged";
  }
}

TEST(InspectFile, DeviceNodeIsRefusedBeforeAnythingIsRead) {
  TempDir tmp;
  const std::string path = tmp.join("null");
  // Creating device nodes usually needs privilege, so the test skips instead of failing when mknod
  // is refused.
  if (::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "cannot create a character device node here: " << std::strerror(errno);
  }
  FaultScope faults;
  const Refusal got = refuse(path);
  EXPECT_EQ(got.code, "source_metadata_invalid");
  EXPECT_EQ(got.err, kSentinel);
  EXPECT_EQ(faults.count(Sys::Read), 0);
}

TEST(InspectFile, FailedSystemCallsAreRefusedWithTheirErrno) {
  TempDir tmp;
  const std::string path = tmp.join("file");
  writeFile(path, patternContent());
  struct Case {
    const char* label;
    Sys sys;
    int nth;
    const char* code;
  };
  // The same EIO is reported under a different code depending on which call failed: the first
  // fstat judges metadata, the second detects change.
  const Case cases[] = {
      {"first fstat", Sys::Fstat, 1, "source_metadata_invalid"},
      {"first read", Sys::Read, 1, "source_hash_read_failed"},
      {"read in the middle of the file", Sys::Read, 2, "source_hash_read_failed"},
      {"final fstat", Sys::Fstat, 2, "source_changed_during_inspection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FaultScope faults;
    // Only the nth call of that kind fails; every earlier one runs normally.
    faults.failAt(c.sys, c.nth, EIO);
    const Refusal got = refuse(path);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.err, EIO);
  }
}

TEST(InspectFile, InterruptedReadsAreRepeated) {
  TempDir tmp;
  const std::string path = tmp.join("file");
  writeFile(path, patternContent());
  FaultScope faults;
  // Calls 1 and 3 fail with EINTR, so the real reads are calls 2, 4, 5 and 6.
  faults.failAt(Sys::Read, 1, EINTR).failAt(Sys::Read, 3, EINTR);
  EXPECT_EQ(inspectFile(path).sha256, kPatternDigest);
  // 40000 bytes take three reads and one more sees end of file; two were interrupted.
  EXPECT_EQ(faults.count(Sys::Read), 6);
}

TEST(InspectFile, FailedLabelSizeQueryIsRecordedNotRefused) {
  TempDir tmp;
  const std::string path = tmp.join("file");
  writeFile(path, "content");
  FaultScope faults;
  // Only the first fgetxattr, the size query, fails; inspectFile must still return a snapshot.
  faults.failAt(Sys::Fgetxattr, 1, EOPNOTSUPP);
  const FileSnapshot snapshot = inspectFile(path);
  EXPECT_EQ(snapshot.selinuxLength, -1);
  EXPECT_EQ(snapshot.selinuxErrno, EOPNOTSUPP);
  EXPECT_EQ(snapshot.selinuxSha256, "");
  // One call shows the value read is not tried once the size query has failed.
  EXPECT_EQ(faults.count(Sys::Fgetxattr), 1);
}

TEST(InspectFile, ContentThatChangesWhileItIsReadIsRefused) {
  TempDir tmp;
  const std::string path = tmp.join("file");
  struct Case {
    const char* label;
    std::function<void(FaultScope&)> arm;
    const char* code;
  };
  // 20000 bytes: the first read returns 16384, the second the rest, the third end of file.
  const Case cases[] = {
      {"bytes appended before the last chunk is read",
       [&](FaultScope& f) { f.before(Sys::Read, 2, [&] { appendBytes(path, 100); }); }, "source_grew_during_hash"},
      {"truncated to the first chunk before the second read",
       [&](FaultScope& f) { f.before(Sys::Read, 2, [&] { ASSERT_EQ(::truncate(path.c_str(), 16384), 0); }); },
       "source_hash_size_changed"},
      {"bytes appended after end of file was seen",
       [&](FaultScope& f) { f.after(Sys::Read, 3, [&] { appendBytes(path, 1); }); },
       "source_changed_during_inspection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ::unlink(path.c_str());
    writeFile(path, std::string(20000, 'a'));
    // The growth and shrink checks set no errno; a change found by the final comparison
    // reports what the label query left.
    const int expectedErrno =
        std::string(c.code) == "source_changed_during_inspection" ? labelQueryErrno(path) : kSentinel;
    FaultScope faults;
    // Each hook fires around the nth read, so the file changes mid-hash; appending before read 2
    // makes it return more than was expected, truncating makes it hit end of file early, and
    // appending after read 3 is only seen by the final fstat.
    c.arm(faults);
    const Refusal got = refuse(path);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.err, expectedErrno);
  }
}

TEST(InspectFile, IdentityChangedDuringInspectionIsRefusedButReadingIsNot) {
  TempDir tmp;
  const std::string path = tmp.join("file");
  struct Case {
    const char* label;
    std::function<void()> change;
    bool refused;
    bool needsRoot = false;
  };
  const Case cases[] = {
      {"permission bits", [&] { ASSERT_EQ(::chmod(path.c_str(), 0640), 0); }, true},
      {"owner", [&] { ASSERT_EQ(::chown(path.c_str(), 1234, static_cast<gid_t>(-1)), 0); }, true, true},
      {"second hard link", [&] { ASSERT_EQ(::link(path.c_str(), tmp.join("other").c_str()), 0); }, true},
      {"renamed over by another file",
       [&] {
         writeFile(tmp.join("other"), "replacement");
         ASSERT_EQ(::rename(tmp.join("other").c_str(), path.c_str()), 0);
       },
       true},
      {"modification time",
       [&] {
         // The first entry leaves the access time as it is (UTIME_OMIT); the second sets the
         // modification time to 1000 seconds.
         const timespec times[2] = {{0, UTIME_OMIT}, {1000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       },
       true},
      {"read through another descriptor",
       [&] {
         char buffer[64];
         ScopedFd other(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
         ASSERT_GT(::read(other.get(), buffer, sizeof buffer), 0);
       },
       false},
  };
  // Rows marked needsRoot may be declined by rootRows; the rest still run, and the recorded reason
  // turns the whole test into a skip at the end.
  RootOnlyRows rootRows;
  for (const Case& c : cases) {
    if (!rootRows.runs(c.needsRoot, c.label)) {
      continue;
    }
    SCOPED_TRACE(c.label);
    ::unlink(tmp.join("other").c_str());
    ::unlink(path.c_str());
    writeFile(path, "content");
    FaultScope faults;
    // After the content was hashed and before the label is read.
    faults.before(Sys::Fgetxattr, 1, c.change);
    if (c.refused) {
      EXPECT_EQ(refuse(path).code, "source_changed_during_inspection");
    } else {
      // Reading elsewhere changes at most the access time, which sameStat ignores, so this row
      // must still succeed with the original digest.
      EXPECT_EQ(inspectFile(path).sha256, sha256Hex("content"));
    }
  }
  if (!rootRows.skipReason().empty()) {
    GTEST_SKIP() << rootRows.skipReason();
  }
}

TEST(SameStat, ComparesExactlyTheIdentityFields) {
  // Each field gets a distinct value so a change to one cannot be mistaken for another.
  struct stat base {};
  base.st_dev = 1;
  base.st_ino = 2;
  base.st_uid = 3;
  base.st_gid = 4;
  base.st_mode = S_IFREG | 0755;
  base.st_nlink = 1;
  base.st_size = 5;
  base.st_mtim = {6, 7};
  base.st_ctim = {8, 9};
  base.st_atim = {10, 11};
  base.st_rdev = 12;
  base.st_blksize = 4096;
  base.st_blocks = 8;
  struct Case {
    const char* field;
    std::function<void(struct stat&)> change;
    bool same;
  };
  const Case cases[] = {
      {"st_dev", [](struct stat& s) { s.st_dev = 100; }, false},
      {"st_ino", [](struct stat& s) { s.st_ino = 100; }, false},
      {"st_uid", [](struct stat& s) { s.st_uid = 100; }, false},
      {"st_gid", [](struct stat& s) { s.st_gid = 100; }, false},
      {"st_mode", [](struct stat& s) { s.st_mode = S_IFREG | 0750; }, false},
      {"st_nlink", [](struct stat& s) { s.st_nlink = 2; }, false},
      {"st_size", [](struct stat& s) { s.st_size = 100; }, false},
      {"mtime seconds", [](struct stat& s) { s.st_mtim.tv_sec = 100; }, false},
      {"mtime nanoseconds", [](struct stat& s) { s.st_mtim.tv_nsec = 100; }, false},
      {"ctime seconds", [](struct stat& s) { s.st_ctim.tv_sec = 100; }, false},
      {"ctime nanoseconds", [](struct stat& s) { s.st_ctim.tv_nsec = 100; }, false},
      {"atime",
       [](struct stat& s) {
         s.st_atim = {100, 100};
       },
       true},
      {"st_rdev", [](struct stat& s) { s.st_rdev = 100; }, true},
      {"st_blksize", [](struct stat& s) { s.st_blksize = 100; }, true},
      {"st_blocks", [](struct stat& s) { s.st_blocks = 100; }, true},
  };
  // Identity fields are device, inode, owner, group, mode, link count, size and the modification
  // and change times; access time, rdev, blksize and blocks are ignored.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    struct stat changed = base;
    c.change(changed);
    EXPECT_EQ(sameStat(base, changed), c.same);
    // Both argument orders are checked so the comparison must be symmetric.
    EXPECT_EQ(sameStat(changed, base), c.same);
  }
}

// A file on a file system that stores any "security.selinux" value up to the 4097 bytes
// these tests need. tmpfs does as root; ext4 refuses values that do not fit its xattr
// space, so the directory is made under /dev/shm.
class LabelledFile : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* previous = std::getenv("TMPDIR");
    // Copied into a string because setenv may invalidate the pointer getenv returned.
    const std::string saved = previous != nullptr ? previous : "";
    ::setenv("TMPDIR", "/dev/shm", 1);
    // A TempDir that cannot be made is swallowed here so it ends as a skip below, not an error.
    try {
      tmp = std::make_unique<TempDir>();
    } catch (const std::exception&) {
    }
    // TMPDIR is restored before any skip, so later tests see the caller's value.
    if (previous != nullptr) {
      ::setenv("TMPDIR", saved.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    if (!tmp) {
      GTEST_SKIP() << "no private directory could be made under /dev/shm";
    }
    path = tmp->join("file");
    writeFile(path, "content");
    // One byte past the 4096-byte limit the tests expect inspectFile to enforce, so only file
    // systems that can store the refused case run these tests.
    const std::string probe(4097, 'a');
    if (::setxattr(path.c_str(), kLabel, probe.data(), probe.size(), 0) != 0) {
      GTEST_SKIP() << "this file system refuses a 4097-byte security.selinux value: " << std::strerror(errno);
    }
  }

  // A failed ASSERT returns only from setLabel; the test is still marked failed and goes on with
  // the old label.
  void setLabel(const std::string& value) {
    ASSERT_EQ(::setxattr(path.c_str(), kLabel, value.data(), value.size(), 0), 0) << std::strerror(errno);
  }

  // Null when no directory could be made under /dev/shm; SetUp then skips before path is used.
  std::unique_ptr<TempDir> tmp;
  std::string path;
};

TEST_F(LabelledFile, DigestCoversEveryStoredByteOfTheLabel) {
  struct Case {
    const char* label;
    std::string value;
    std::string digest;
  };
  // The row with a trailing NUL is 26 bytes, one more than the text row, and its digest differs,
  // so the stored length and not a C-string length is hashed.
  const Case cases[] = {
      {"empty", "", kEmptyDigest},
      {"text", "u:object_r:system_file:s0", "aa2ebcfcf55eae0204e208c70826328291ef2854064c8c3d2257c93732a5b9ac"},
      {"text with trailing NUL", std::string("u:object_r:system_file:s0", 26),
       "09aa80e98ceb6f4015ce93c916db5b8c834bbc7fe4e30d154e3c6c9b6a950691"},
      {"4096 bytes", std::string(4096, 'a'), "c93eee2d0db02f10acc7460d9576e122dcf8cd53c4bf8dfcae1b3e74ebcfff5a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    setLabel(c.value);
    FaultScope faults;
    const FileSnapshot snapshot = inspectFile(path);
    // The stored length is compared as a 32-bit signed value, the type selinuxLength is checked
    // against here.
    EXPECT_EQ(snapshot.selinuxLength, static_cast<std::int32_t>(c.value.size()));
    EXPECT_EQ(snapshot.selinuxErrno, 0);
    EXPECT_EQ(snapshot.selinuxSha256, c.digest);
    // Two calls: a size query and then the read of the value.
    EXPECT_EQ(faults.count(Sys::Fgetxattr), 2);
  }
}

TEST_F(LabelledFile, LabelLongerThan4096BytesIsRefusedWithErrnoZero) {
  // 4097 bytes, one past the largest label accepted.
  setLabel(std::string(4097, 'a'));
  FaultScope faults;
  const Refusal got = refuse(path);
  EXPECT_EQ(got.code, "security_context_too_large");
  // errno zero marks a refusal decided from the reported size, not from a failed call.
  EXPECT_EQ(got.err, 0);
  // The refusal comes from the size query alone; the value is never read.
  EXPECT_EQ(faults.count(Sys::Fgetxattr), 1);
}

TEST_F(LabelledFile, LabelChangedBetweenTheTwoReadsIsRefused) {
  struct Case {
    const char* label;
    std::string initial;
    std::function<void(FaultScope&)> arm;
    int err;
  };
  // Builds an arm that rewrites the label just before the second fgetxattr, between the size query
  // and the value read.
  const auto relabel = [this](const std::string& value) {
    return [this, value](FaultScope& f) { f.before(Sys::Fgetxattr, 2, [this, value] { setLabel(value); }); };
  };
  // Each row's err is what the second call leaves: a value of a different length read without
  // error gives 0, a value too large for the buffer sized by the first query gives ERANGE, a
  // removed label ENODATA, and an injected failure EIO.
  const Case cases[] = {
      {"shorter label", "abcdefghij", relabel("abc"), 0},
      {"longer label no longer fits", "abc", relabel("abcdefghij"), ERANGE},
      {"empty label gains text", "", relabel("abc"), 0},
      {"label removed", "abc",
       [this](FaultScope& f) {
         f.before(Sys::Fgetxattr, 2, [this] { ASSERT_EQ(::removexattr(path.c_str(), kLabel), 0); });
       },
       ENODATA},
      {"second read fails", "abc", [](FaultScope& f) { f.failAt(Sys::Fgetxattr, 2, EIO); }, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Resets the label each row, since the previous row's hook changed or removed it.
    setLabel(c.initial);
    FaultScope faults;
    c.arm(faults);
    const Refusal got = refuse(path);
    EXPECT_EQ(got.code, "security_context_changed_during_read");
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(faults.count(Sys::Fgetxattr), 2) << "a label mismatch must not be retried";
  }
}

}  // namespace
}  // namespace ota
