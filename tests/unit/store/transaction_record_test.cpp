/*
 * Tests for the transaction record helpers. formatRecord writes six LF-ended lines: the
 * "ota-backup-v1" header, identity, source path, source digest, target digest and phase.
 * parseRecord accepts only that shape and checks each field with its own validator; these
 * validators are also tested directly. readRecord loads "record" relative to a directory
 * descriptor and refuses anything that is not a 1 to 4096 byte, mode 0600, single-link regular
 * file owned by the caller. FaultScope injects failures, and openFdCount confirms no descriptor is
 * left open on any path.
 */
#include "store/transaction_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "fs/scoped_fd.h"
#include "open_fd_count.h"
#include "syscall_faults.h"
#include "temp_dir.h"

namespace ota {
namespace {

using testing::FaultScope;
using testing::openFdCount;
using testing::Sys;
using testing::TempDir;

// Valid fixed fields: a 32-character identity and two 64-character digests, all lowercase hex.
const std::string kId = "0123456789abcdef0123456789abcdef";
const std::string kSource = "0000000000000000000000000000000000000000000000000000000000000000";
const std::string kTarget = "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff";

// Spells out the format separately from formatRecord, so the tests do not check the formatter
// against itself.
std::string record(const std::string& id, const std::string& path, const std::string& source, const std::string& target,
                   const std::string& phase) {
  return "ota-backup-v1\n" + id + "\n" + path + "\n" + source + "\n" + target + "\n" + phase + "\n";
}

std::string validRecord() { return record(kId, "/system/bin/archivemanager", kSource, kTarget, "aborted"); }

// Inserts a CR before each LF, e.g. "a\nb\n" becomes "a\r\nb\r\n".
std::string withCrLf(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') {
      out += '\r';
    }
    out += c;
  }
  return out;
}

TEST(FormatRecord, WritesTheSixLinesEachEndedByLf) {
  EXPECT_EQ(formatRecord(kId, "/a", kSource, kTarget, "aborted"),
            "ota-backup-v1\n" + kId + "\n/a\n" + kSource + "\n" + kTarget + "\naborted\n");
}

// Only a missing final LF is tolerated; any extra byte, line or LF, a CR, or a different header is
// refused.
TEST(ParseRecord, AcceptsOnlyExactlySixValidLines) {
  const std::string valid = validRecord();
  std::string noFinalLf = valid;
  noFinalLf.pop_back();
  const struct {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"as written", valid, true},
      {"sixth line without LF", noFinalLf, true},
      {"one more LF", valid + "\n", false},
      {"one more byte", valid + "x", false},
      {"one more line", valid + "aborted\n", false},
      {"CR LF line ends", withCrLf(valid), false},
      {"empty text", "", false},
      {"five lines", valid.substr(0, valid.size() - std::strlen("aborted\n")), false},
      {"leading empty line", "\n" + valid, false},
      {"header in another version", "ota-backup-v2" + valid.substr(13), false},
      {"uppercase id", record("0123456789ABCDEF0123456789abcdef", "/a", kSource, kTarget, "aborted"), false},
      {"invalid path", record(kId, "a", kSource, kTarget, "aborted"), false},
      {"uppercase source digest", record(kId, "/a", "F" + kSource.substr(1), kTarget, "aborted"), false},
      {"short target digest", record(kId, "/a", kSource, kTarget.substr(1), "aborted"), false},
      {"unknown phase", record(kId, "/a", kSource, kTarget, "Aborted"), false},
      // Each field checked by its own rule, not by a rule of the same length.
      {"id and path swapped", record("/a", kId, kSource, kTarget, "aborted"), false},
      {"digest in the id line", record(kSource, "/a", kSource, kTarget, "aborted"), false},
      {"empty phase line", record(kId, "/a", kSource, kTarget, ""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id, path, source, target, phase;
    EXPECT_EQ(parseRecord(c.text, id, path, source, target, phase), c.ok);
    if (c.ok) {
      EXPECT_EQ(id, kId);
      EXPECT_EQ(path, "/system/bin/archivemanager");
      EXPECT_EQ(source, kSource);
      EXPECT_EQ(target, kTarget);
      EXPECT_EQ(phase, "aborted");
    }
  }
}

TEST(ParseRecord, RoundTripsEveryPhaseAndKeepsFieldsReadBeforeAFailure) {
  for (const char* phase : {"prepared", "backup_ready", "forward_committed", "handoff_requested", "recovery_required",
                            "rolled_back", "aborted", "completed"}) {
    SCOPED_TRACE(phase);
    std::string id, path, source, target, parsed;
    ASSERT_TRUE(parseRecord(formatRecord(kId, "/a", kSource, kTarget, phase), id, path, source, target, parsed));
    EXPECT_EQ(parsed, phase);
  }

  // The source digest has 65 characters; the identity and path are already assigned when parsing
  // stops, while the target and phase keep "old".
  std::string id, path, source = "old", target = "old", phase = "old";
  EXPECT_FALSE(parseRecord(record(kId, "/a", kSource + "0", kTarget, "aborted"), id, path, source, target, phase));
  EXPECT_EQ(id, kId);
  EXPECT_EQ(path, "/a");
  EXPECT_EQ(target, "old");
  EXPECT_EQ(phase, "old");
}

// Each value goes through both validators: the identity needs exactly 32 and a digest exactly 64
// lowercase hex characters, so neither accepts the other's length.
TEST(RecordValidators, HexFieldsAreExactLengthLowercase) {
  const struct {
    std::string value;
    bool id;
    bool sha;
  } cases[] = {
      {kId, true, false},
      {kId.substr(1), false, false},
      {kId + "a", false, false},
      {"0123456789abcdeF0123456789abcdef", false, false},
      {kSource, false, true},
      {kSource.substr(1), false, false},
      {kSource + "0", false, false},
      {"A" + kTarget.substr(1), false, false},
      {"g" + kTarget.substr(1), false, false},
      {" " + kTarget.substr(1), false, false},
      {std::string(63, 'a') + '\0', false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(isValidTransactionId(c.value), c.id);
    EXPECT_EQ(isSha256Hex(c.value), c.sha);
  }
}

// Accepted bytes include space, 0xff, 0x01 and a "..." component; refused are relative paths,
// empty, "." or ".." components, a trailing slash, CR, LF and more than 1024 bytes.
TEST(RecordValidators, SourcePathIsAbsoluteNormalAndAtMost1024Bytes) {
  // Exactly 1024 bytes, the longest accepted; one more byte is refused.
  const std::string longest = "/" + std::string(1023, 'x');
  const struct {
    std::string value;
    bool ok;
  } cases[] = {
      {"/a", true},
      {"/system/bin/archivemanager", true},
      {"/a b/\xff\x01/...", true},
      {longest, true},
      {longest + "x", false},
      {"/" + std::string(511, 'x') + "/" + std::string(511, 'x'), true},
      {"/", false},
      {"", false},
      {"a", false},
      {"system/bin/x", false},
      {"/a/", false},
      {"/a//b", false},
      {"//a", false},
      {"/.", false},
      {"/..", false},
      {"/a/./b", false},
      {"/a/../b", false},
      {"/a/.", false},
      {"/a/..", false},
      {"/a\rb", false},
      {"/a\nb", false},
  };
  for (const auto& c : cases) {
    // Long values are traced by their size instead of their text.
    SCOPED_TRACE(c.value.size() > 40 ? std::to_string(c.value.size()) + " bytes" : c.value);
    EXPECT_EQ(isValidSourcePath(c.value), c.ok);
  }
}

TEST(RecordValidators, PhaseIsOneOfEightExactNames) {
  for (const char* phase : {"prepared", "backup_ready", "forward_committed", "handoff_requested", "recovery_required",
                            "rolled_back", "aborted", "completed"}) {
    EXPECT_TRUE(isKnownPhase(phase)) << phase;
  }
  const std::string refused[] = {
      "Aborted", "ABORTED", "aborted ", " aborted", "aborted\r", "abort", "", std::string("aborted\0", 8), "none"};
  for (const std::string& phase : refused) {
    EXPECT_FALSE(isKnownPhase(phase)) << phase;
  }
}

// The temporary directory stands in for "active"; readRecord opens "record" relative to this
// descriptor.
class ReadRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    active_ = ScopedFd(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(active_.valid());
  }
  std::string recordPath() const { return dir_.join("record"); }

  TempDir dir_;
  ScopedFd active_;
};

// Sizes 1, the valid record and 4096 bytes are read exactly; starting from "stale" shows the text
// is replaced rather than appended to.
TEST_F(ReadRecord, ReadsTheExactBytesOfARecordOf1To4096Bytes) {
  for (const std::string& content : {validRecord(), std::string("x"), std::string(4096, '\n')}) {
    SCOPED_TRACE(content.size());
    testing::writeFile(recordPath(), content, 0600);
    const int fdsBefore = openFdCount();
    std::string text = "stale";
    ASSERT_TRUE(readRecord(active_.get(), text));
    EXPECT_EQ(text, content);
    EXPECT_EQ(openFdCount(), fdsBefore);
  }
}

// Only a missing record gives ENOENT; every other refusal uses a different errno, so a caller can
// tell absence from an unusable record.
TEST_F(ReadRecord, RefusesUnsafeRecordsWithErrnosThatDoNotMeanAbsent) {
  const struct {
    const char* name;
    void (*plant)(const std::string& record, const std::string& dir);
    int err;
  } cases[] = {
      {"missing", [](const std::string&, const std::string&) {}, ENOENT},
      {"empty", [](const std::string& r, const std::string&) { testing::writeFile(r, "", 0600); }, EPERM},
      {"4097 bytes", [](const std::string& r, const std::string&) { testing::writeFile(r, std::string(4097, 'x')); },
       EPERM},
      {"mode 0644", [](const std::string& r, const std::string&) { testing::writeFile(r, validRecord(), 0644); },
       EPERM},
      {"mode 0400", [](const std::string& r, const std::string&) { testing::writeFile(r, validRecord(), 0400); },
       EPERM},
      {"two hard links",
       [](const std::string& r, const std::string& d) {
         testing::writeFile(r, validRecord());
         ASSERT_EQ(::link(r.c_str(), (d + "/other").c_str()), 0);
       },
       EPERM},
      {"directory", [](const std::string& r, const std::string&) { ASSERT_EQ(::mkdir(r.c_str(), 0700), 0); }, EPERM},
      // O_NONBLOCK: the open of a FIFO with no writer returns at once, the type test refuses it.
      {"FIFO", [](const std::string& r, const std::string&) { ASSERT_EQ(::mkfifo(r.c_str(), 0600), 0); }, EPERM},
      {"link to a valid record",
       [](const std::string& r, const std::string& d) {
         testing::writeFile(d + "/real", validRecord());
         ASSERT_EQ(::symlink((d + "/real").c_str(), r.c_str()), 0);
       },
       ELOOP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScopedFd active(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(active.valid());
    c.plant(dir.join("record"), dir.path());
    const int fdsBefore = openFdCount();
    std::string text;
    errno = 0;
    EXPECT_FALSE(readRecord(active.get(), text));
    EXPECT_EQ(errno, c.err) << std::strerror(errno);
    EXPECT_EQ(openFdCount(), fdsBefore);
  }
}

TEST_F(ReadRecord, RefusesARecordOwnedByAnotherUid) {
  testing::writeFile(recordPath(), validRecord());
  // Handing the file to another uid needs privilege; without it the test is skipped.
  if (::chown(recordPath().c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0) {
    GTEST_SKIP() << "cannot give the record to another uid: " << std::strerror(errno);
  }
  std::string text;
  errno = 0;
  EXPECT_FALSE(readRecord(active_.get(), text));
  EXPECT_EQ(errno, EPERM);
}

// The size comes from the fstat: truncating to 10 bytes before the first read gives EBADMSG, and
// bytes appended later are not read.
TEST_F(ReadRecord, AShrunkenRecordIsRefusedAndAGrownOneReadOnlyToItsFirstSize) {
  const std::string content = validRecord();
  {
    SCOPED_TRACE("truncated between the fstat and the read");
    testing::writeFile(recordPath(), content);
    FaultScope faults;
    // The hook runs just before the first read, after readRecord has taken the file's size.
    faults.before(Sys::Read, 1, [&] { ASSERT_EQ(::truncate(recordPath().c_str(), 10), 0); });
    const int fdsBefore = openFdCount();
    std::string text;
    errno = 0;
    EXPECT_FALSE(readRecord(active_.get(), text));
    EXPECT_EQ(errno, EBADMSG);
    EXPECT_EQ(openFdCount(), fdsBefore);
  }
  {
    SCOPED_TRACE("appended to between the fstat and the read");
    testing::writeFile(recordPath(), content);
    FaultScope faults;
    faults.before(Sys::Read, 1, [&] { testing::writeFile(recordPath(), content + "extra\n"); });
    std::string text;
    ASSERT_TRUE(readRecord(active_.get(), text));
    EXPECT_EQ(text, content);
  }
}

// Two EINTR results are retried (three reads); then the openat, fstat and read failures are each
// reported with their own errno and no leaked descriptor.
TEST_F(ReadRecord, RetriesInterruptedReadsAndReportsOtherFailuresWithTheirErrno) {
  const std::string content = validRecord();
  testing::writeFile(recordPath(), content);
  {
    SCOPED_TRACE("EINTR twice");
    FaultScope faults;
    faults.failAt(Sys::Read, 1, EINTR).failAt(Sys::Read, 2, EINTR);
    std::string text;
    ASSERT_TRUE(readRecord(active_.get(), text));
    EXPECT_EQ(text, content);
    EXPECT_EQ(faults.count(Sys::Read), 3);
  }
  const struct {
    const char* name;
    Sys sys;
    int err;
  } cases[] = {
      {"openat", Sys::Openat, EMFILE},
      {"fstat", Sys::Fstat, EIO},
      {"read", Sys::Read, EIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fdsBefore = openFdCount();
    std::string text;
    errno = 0;
    {
      FaultScope faults;
      faults.failAt(c.sys, 1, c.err);
      EXPECT_FALSE(readRecord(active_.get(), text));
      EXPECT_EQ(errno, c.err);
    }
    EXPECT_EQ(openFdCount(), fdsBefore);
  }
}

}  // namespace
}  // namespace ota
