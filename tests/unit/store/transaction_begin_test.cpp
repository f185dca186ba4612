/*
 * Tests for OtaBackupStore's begin and setPhase, run against a fresh StoreWorkspace per case.
 * begin checks its preconditions and arguments, then fixes a 32-hex identity read from
 * /dev/urandom. It then creates a private "active" directory, fsyncs the root, opens the new
 * directory and publishes "record" by writing "record.pending", fsyncing it, renaming it and
 * fsyncing the directory. FaultScope fails chosen system calls by their order, so each step's
 * operation code and errno can be checked together with what is left on disk. After a failure, the
 * tests check whether the same object may carry on, or must refuse everything until a new store
 * reopens the workspace.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "root_only_rows.h"
#include "store/ota_backup_store.h"
#include "store_workspace.h"
#include "syscall_faults.h"
#include "temp_dir.h"

namespace ota {
namespace {

using testing::entryExists;
using testing::entryNames;
using testing::entryStat;
using testing::FaultScope;
using testing::kSourceDigest;
using testing::kTargetDigest;
using testing::makeDirectory;
using testing::makeHardLink;
using testing::makeSymlink;
using testing::readFile;
using testing::recordText;
using testing::RootOnlyRows;
using testing::StoreWorkspace;
using testing::Sys;
using testing::writeFile;

using Names = std::vector<std::string>;

// Checks only the characters, so an empty string passes; callers check the length separately.
bool isLowerHex(const std::string& text) { return text.find_first_not_of("0123456789abcdef") == std::string::npos; }

// Builds the expected record from the store's own fields, so a test can compare disk bytes without
// knowing the randomly drawn identity; the phase is supplied by the caller.
std::string expectedRecord(const OtaBackupStore& store, const std::string& phase) {
  return recordText(store.transactionIdentity(), store.transactionSourcePath(), store.transactionSourceSha256(),
                    store.transactionTargetSha256(), phase);
}

TEST(OtaBackupStoreBegin, CreatesAPrivateActiveDirectoryHoldingOnlyThePreparedRecord) {
  StoreWorkspace ws;
  std::string id;
  {
    OtaBackupStore store;
    ASSERT_TRUE(store.open(ws.root, nullptr));
    std::string error;
    // Cleared so the ENOENT seen afterwards comes from begin's own calls and not from setup.
    errno = 0;
    ASSERT_TRUE(store.begin(ws.executable, kSourceDigest, kTargetDigest, &error)) << error;
    // The probe for a leftover "record.pending" is the last call to fail, and normally so.
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(error, "");
    // "none" with errno 0 is what the store reports when no step has failed.
    EXPECT_STREQ(store.lastOperationCode(), "none");
    EXPECT_EQ(store.lastOperationCodeErrno(), 0);
    EXPECT_TRUE(store.transactionExists());
    EXPECT_GE(store.activeDescriptor(), 0);
    EXPECT_EQ(store.transactionPhase(), "prepared");
    EXPECT_EQ(store.transactionSourcePath(), ws.executable);
    EXPECT_EQ(store.transactionSourceSha256(), kSourceDigest);
    EXPECT_EQ(store.transactionTargetSha256(), kTargetDigest);
    // Length is checked here because isLowerHex alone would accept an empty identity.
    EXPECT_EQ(store.transactionIdentity().size(), 32u);
    EXPECT_TRUE(isLowerHex(store.transactionIdentity())) << store.transactionIdentity();

    const struct stat active = entryStat(ws.active);
    EXPECT_TRUE(S_ISDIR(active.st_mode));
    // The 07777 mask drops the file type but keeps the setuid, setgid and sticky bits, so 0700
    // also rules those out.
    EXPECT_EQ(active.st_mode & 07777, 0700u);
    EXPECT_EQ(entryNames(ws.active), Names({"record"}));
    const struct stat record = entryStat(ws.inActive("record"));
    EXPECT_TRUE(S_ISREG(record.st_mode));
    EXPECT_EQ(record.st_mode & 07777, 0600u);
    // A link count of 1 means no other name shares the record's inode.
    EXPECT_EQ(record.st_nlink, 1u);
    EXPECT_EQ(readFile(ws.inActive("record")),
              recordText(store.transactionIdentity(), ws.executable, kSourceDigest, kTargetDigest, "prepared"));

    // Saved before the store goes out of scope, so the second store below can only learn the
    // identity from disk.
    id = store.transactionIdentity();
  }
  // A second store on the same workspace reads back exactly what the first wrote.
  OtaBackupStore store;
  ASSERT_TRUE(store.open(ws.root, nullptr));
  EXPECT_TRUE(store.transactionExists());
  EXPECT_EQ(store.transactionIdentity(), id);
  EXPECT_EQ(store.transactionPhase(), "prepared");
}

// Two separate workspaces, so each begin starts from an empty root and nothing from the first can
// leak into the second.
TEST(OtaBackupStoreBegin, EachTransactionGetsAFreshIdentity) {
  StoreWorkspace first;
  StoreWorkspace second;
  OtaBackupStore a;
  OtaBackupStore b;
  ASSERT_TRUE(a.open(first.root, nullptr));
  ASSERT_TRUE(b.open(second.root, nullptr));
  ASSERT_TRUE(a.begin(first.executable, kSourceDigest, kTargetDigest, nullptr));
  ASSERT_TRUE(b.begin(second.executable, kSourceDigest, kTargetDigest, nullptr));
  EXPECT_NE(a.transactionIdentity(), b.transactionIdentity());
}

// Every row expects the same refusal: errno EBUSY, the precondition text even for bad arguments,
// code "begin_precondition_policy" with errno 0, and no change to identity, transaction or disk.
TEST(OtaBackupStoreBegin, UnmetPreconditionOrBadArgumentIsRefusedBeforeAnythingIsCreated) {
  // A 64-character digest whose letters are uppercase, so only the case rule can reject it.
  const std::string upper = "2684EAE0589FCD51AA023361C41DF2A12E778A99EDCC31F6DE9626ECEA8CBAF4";
  struct Case {
    const char* label;
    bool open;
    bool existingTransaction;
    std::string path;  // empty: the workspace's executable
    std::string sourceSha;
    std::string targetSha;
    bool unsafeActive = false;  // an "active" of mode 0755 that open refuses but keeps open
  };
  const Case cases[] = {
      {"store never opened", false, false, "", kSourceDigest, kTargetDigest},
      {"open loaded a transaction", true, true, "", kSourceDigest, kTargetDigest},
      {"open refused an unsafe active", true, false, "", kSourceDigest, kTargetDigest, true},
      {"relative source path", true, false, "tool", kSourceDigest, kTargetDigest},
      {"source path with trailing slash", true, false, "/system/bin/", kSourceDigest, kTargetDigest},
      {"source path with a .. component", true, false, "/system/../bin/tool", kSourceDigest, kTargetDigest},
      {"uppercase source digest", true, false, "", upper, kTargetDigest},
      {"63-byte target digest", true, false, "", kSourceDigest, kTargetDigest.substr(1)},
      {"empty target digest", true, false, "", kSourceDigest, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StoreWorkspace ws;
    std::string existing;
    // A record already in phase "aborted" is planted before open; open loads it, and begin must
    // still refuse.
    if (c.existingTransaction) {
      makeDirectory(ws.root);
      makeDirectory(ws.active);
      existing = recordText(testing::kSampleTransactionId, ws.executable, kSourceDigest, kTargetDigest, "aborted");
      writeFile(ws.inActive("record"), existing);
    }
    // A 0755 "active" that open reports as a failure (see the assertion below) while the object
    // keeps it.
    if (c.unsafeActive) {
      makeDirectory(ws.root);
      makeDirectory(ws.active, 0755);
    }
    OtaBackupStore store;
    if (c.open) {
      // open is expected to succeed in every row except the unsafe-active one.
      ASSERT_EQ(store.open(ws.root, nullptr), !c.unsafeActive);
    }
    // Empty when nothing was loaded, the loaded identity otherwise; a refused begin must not draw
    // a new one.
    const std::string idBefore = store.transactionIdentity();
    std::string error;
    EXPECT_FALSE(store.begin(c.path.empty() ? ws.executable : c.path, c.sourceSha, c.targetSha, &error));
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(error, "prior OTA recovery must finish first");
    EXPECT_STREQ(store.lastOperationCode(), "begin_precondition_policy");
    EXPECT_EQ(store.lastOperationCodeErrno(), 0);
    EXPECT_EQ(store.transactionIdentity(), idBefore);
    EXPECT_EQ(store.transactionExists(), c.existingTransaction);
    if (c.existingTransaction) {
      EXPECT_EQ(entryNames(ws.active), Names({"record"}));
      EXPECT_EQ(readFile(ws.inActive("record")), existing);
    } else if (c.unsafeActive) {
      // The refused open left the lock file and the empty 0755 directory, and begin touched
      // neither.
      EXPECT_EQ(entryNames(ws.root), Names({".reclaim.lock", "active"}));
      EXPECT_EQ(entryNames(ws.active), Names());
      EXPECT_EQ(entryStat(ws.active).st_mode & 07777, 0755u);
    } else {
      // In the remaining rows begin created nothing, not even "active".
      EXPECT_FALSE(entryExists(ws.active));
    }
  }
}

// The refused call passes the digests swapped, so any overwrite of the first transaction's fields
// or record bytes would show.
TEST(OtaBackupStoreBegin, SecondBeginOnTheSameObjectIsRefusedAndKeepsTheFirstTransaction) {
  StoreWorkspace ws;
  OtaBackupStore store;
  ASSERT_TRUE(store.open(ws.root, nullptr));
  ASSERT_TRUE(store.begin(ws.executable, kSourceDigest, kTargetDigest, nullptr));
  const std::string record = readFile(ws.inActive("record"));
  const std::string id = store.transactionIdentity();
  std::string error;
  EXPECT_FALSE(store.begin(ws.executable, kTargetDigest, kSourceDigest, &error));
  EXPECT_EQ(error, "prior OTA recovery must finish first");
  EXPECT_STREQ(store.lastOperationCode(), "begin_precondition_policy");
  EXPECT_EQ(store.transactionIdentity(), id);
  EXPECT_EQ(store.transactionSourceSha256(), kSourceDigest);
  EXPECT_EQ(readFile(ws.inActive("record")), record);
}

// Failures up to the creation of "active": nothing on disk but, at most, an empty directory
// that a later open clears away.
TEST(OtaBackupStoreBegin, FailureBeforeTheFirstRecordReportsItsStepAndLeavesAtMostAnEmptyActive) {
  // operation and operationErrno are the expected lastOperationCode and its errno; text is the
  // caller-visible error; identityReplaced and activeCreated tell how far begin got.
  struct Case {
    const char* label;
    std::function<void(FaultScope&)> arm;
    const char* operation;
    int operationErrno;
    const char* text;
    bool identityReplaced;
    bool activeCreated;
    // What a second begin on the same object ends with; nullptr: it succeeds. After a failed
    // sync of the new directory the object no longer knows what the disk holds, and after a
    // failed open of it the object can neither fill nor remove the directory it created.
    const char* beginThen;
  };
  // Rows follow the order of begin's steps: the identity draw (open and read of /dev/urandom),
  // then mkdirat, the root fsync and the openat of the new directory.
  const Case cases[] = {
      {"urandom open fails", [](FaultScope& f) { f.failAt(Sys::Open, 1, EACCES, "/dev/urandom"); }, "random_open",
       EACCES, "transaction identity unavailable", false, false, nullptr},
      {"urandom read fails", [](FaultScope& f) { f.failAt(Sys::Read, 1, EIO); }, "random_read", EIO,
       "transaction identity unavailable", false, false, nullptr},
      {"urandom read fails after a partial read",
       [](FaultScope& f) {
         // The first read returns 5 bytes and the next read fails, so a short read followed by an
         // error still ends in "random_read" with EIO.
         f.returnAt(Sys::Read, 1, 5);
         f.failAt(Sys::Read, 2, EIO);
       },
       "random_read", EIO, "transaction identity unavailable", false, false, nullptr},
      {"urandom read returns 0", [](FaultScope& f) { f.returnAt(Sys::Read, 1, 0); }, "random_read", 0,
       "transaction identity unavailable", false, false, nullptr},
      {"mkdirat fails", [](FaultScope& f) { f.failAt(Sys::Mkdirat, 1, ENOSPC, "active"); }, "active_create", ENOSPC,
       "create OTA transaction", true, false, nullptr},
      {"fsync of the root fails", [](FaultScope& f) { f.failAt(Sys::Fsync, 1, EIO); }, "active_parent_fsync", EIO,
       "create OTA transaction", true, true, "store_reopen_required_policy"},
      {"openat of the new active fails", [](FaultScope& f) { f.failAt(Sys::Openat, 1, EACCES, "active"); },
       "new_active_open", EACCES, "open OTA transaction", true, true, "store_reopen_required_policy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StoreWorkspace ws;
    OtaBackupStore store;
    ASSERT_TRUE(store.open(ws.root, nullptr));
    std::string error;
    {
      FaultScope faults;
      c.arm(faults);
      EXPECT_FALSE(store.begin(ws.executable, kSourceDigest, kTargetDigest, &error));
      // Whatever the underlying error, the caller sees EBUSY; the real errno is only in
      // lastOperationCodeErrno.
      EXPECT_EQ(errno, EBUSY);
    }
    EXPECT_EQ(error, c.text);
    EXPECT_STREQ(store.lastOperationCode(), c.operation);
    EXPECT_EQ(store.lastOperationCodeErrno(), c.operationErrno);
    // Even where a directory was created, the object holds no transaction: no descriptor, empty
    // phase and source path.
    EXPECT_FALSE(store.transactionExists());
    EXPECT_EQ(store.activeDescriptor(), -1);
    EXPECT_EQ(store.transactionPhase(), "");
    EXPECT_EQ(store.transactionSourcePath(), "");
    // The identity is fixed before anything is created, so it names even a failed attempt.
    EXPECT_EQ(store.transactionIdentity().size(), c.identityReplaced ? 32u : 0u);
    EXPECT_EQ(entryExists(ws.active), c.activeCreated);
    if (c.activeCreated) {
      EXPECT_EQ(entryNames(ws.active), Names());
    }

    // Only the rows whose follow-up is "store_reopen_required_policy" make cleanup fail; every
    // other row's cleanup succeeds.
    const bool reopenRequired = c.beginThen != nullptr && std::string(c.beginThen) == "store_reopen_required_policy";
    EXPECT_EQ(store.cleanup(&error), !reopenRequired);
    // With beginThen nullptr, nothing was left behind that blocks a second attempt, so the same
    // object can begin again.
    if (c.beginThen == nullptr) {
      EXPECT_TRUE(store.begin(ws.executable, kSourceDigest, kTargetDigest, &error)) << error;
      continue;
    }
    // After a failed root fsync or openat, the second begin is refused with the reopen code and
    // the empty "active" stays as it was.
    EXPECT_FALSE(store.begin(ws.executable, kSourceDigest, kTargetDigest, &error));
    EXPECT_EQ(errno, EBUSY);
    EXPECT_STREQ(store.lastOperationCode(), c.beginThen);
    EXPECT_FALSE(store.transactionExists());
    EXPECT_EQ(entryNames(ws.active), Names());
  }
}

// Two EINTR results, then a real read: three reads in all, and begin succeeds with no failure
// recorded.
TEST(OtaBackupStoreBegin, InterruptedReadsOfTheRandomSourceAreRetried) {
  StoreWorkspace ws;
  OtaBackupStore store;
  ASSERT_TRUE(store.open(ws.root, nullptr));
  std::string error;
  {
    FaultScope faults;
    faults.failAt(Sys::Read, 1, EINTR).failAt(Sys::Read, 2, EINTR);
    ASSERT_TRUE(store.begin(ws.executable, kSourceDigest, kTargetDigest, &error)) << error;
    EXPECT_EQ(faults.count(Sys::Read), 3);
  }
  EXPECT_STREQ(store.lastOperationCode(), "none");
  EXPECT_EQ(store.transactionIdentity().size(), 32u);
}

// A regular file named "active" makes open fail at "active_open"; begin then reaches mkdirat,
// which fails with EEXIST and leaves the file's bytes intact.
TEST(OtaBackupStoreBegin, ExistingActiveThatOpenCouldNotUseMakesCreationFailWithEexist) {
  StoreWorkspace ws;
  makeDirectory(ws.root);
  writeFile(ws.active, "not a directory");
  OtaBackupStore store;
  ASSERT_FALSE(store.open(ws.root, nullptr));
  ASSERT_STREQ(store.lastOperationCode(), "active_open");
  std::string error;
  EXPECT_FALSE(store.begin(ws.executable, kSourceDigest, kTargetDigest, &error));
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(error, "create OTA transaction");
  EXPECT_STREQ(store.lastOperationCode(), "active_create");
  EXPECT_EQ(store.lastOperationCodeErrno(), EEXIST);
  EXPECT_EQ(readFile(ws.active), "not a directory");
}

// Every failure of persisting the first record, seen through begin. errno is EBUSY, the
// error text "persist OTA backup phase", the transaction exists with its old (empty) phase.
TEST(OtaBackupStoreBegin, RecordPersistenceFailureKeepsTheTransactionOpenAndTheRecordUnpublished) {
  // left is what "active" holds afterwards; pendingContent "" means an empty leftover and "full"
  // the whole prepared record.
  struct Case {
    const char* label;
    std::function<void(FaultScope&)> arm;
    const char* operation;
    int operationErrno;
    Names left;
    const char* pendingContent;  // nullptr: not checked
    // nullptr: the same object may retry. Otherwise the write's outcome is uncertain, the
    // object refuses to go on, and a reopened store finds this phase ("" for none).
    const char* reopenFinds;
  };
  // fsync 1 is the root's after creating "active"; 2 the pending file's; 3 the directory's.
  const Case cases[] = {
      {"fstatat of record.pending fails",
       [](FaultScope& f) { f.failAt(Sys::Fstatat, 1, EACCES, "record.pending"); },
       "record_pending_stat",
       EACCES,
       {},
       nullptr,
       nullptr},
      {"exclusive create fails",
       [](FaultScope& f) { f.failAt(Sys::Openat, 1, EDQUOT, "record.pending"); },
       "record_pending_open",
       EDQUOT,
       {},
       nullptr,
       nullptr},
      {"write fails",
       [](FaultScope& f) { f.failAt(Sys::Write, 1, ENOSPC); },
       "record_pending_write",
       ENOSPC,
       {"record.pending"},
       "",
       nullptr},
      {"write returns 0",
       [](FaultScope& f) { f.returnAt(Sys::Write, 1, 0); },
       "record_pending_write",
       0,
       {"record.pending"},
       "",
       nullptr},
      {"fsync of record.pending fails",
       [](FaultScope& f) { f.failAt(Sys::Fsync, 2, EIO); },
       "record_pending_fsync",
       EIO,
       {"record.pending"},
       "full",
       ""},
      {"renameat fails",
       [](FaultScope& f) { f.failAt(Sys::Renameat, 1, EIO, "record.pending"); },
       "record_rename",
       EIO,
       {"record.pending"},
       "full",
       ""},
      {"fsync of active fails",
       [](FaultScope& f) { f.failAt(Sys::Fsync, 3, EIO); },
       "record_directory_fsync",
       EIO,
       {"record"},
       nullptr,
       "prepared"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StoreWorkspace ws;
    // Held by unique_ptr so it can be destroyed in mid-iteration, before a second store opens the
    // same workspace.
    auto owned = std::make_unique<OtaBackupStore>();
    OtaBackupStore& store = *owned;
    ASSERT_TRUE(store.open(ws.root, nullptr));
    std::string error;
    {
      FaultScope faults;
      c.arm(faults);
      EXPECT_FALSE(store.begin(ws.executable, kSourceDigest, kTargetDigest, &error));
      EXPECT_EQ(errno, EBUSY);
    }
    EXPECT_EQ(error, "persist OTA backup phase");
    EXPECT_STREQ(store.lastOperationCode(), c.operation);
    EXPECT_EQ(store.lastOperationCodeErrno(), c.operationErrno);
    EXPECT_TRUE(store.transactionExists());
    EXPECT_GE(store.activeDescriptor(), 0);
    // The phase stays empty because the first record was never confirmed on disk, even though the
    // source path is already set.
    EXPECT_EQ(store.transactionPhase(), "");
    EXPECT_EQ(store.transactionSourcePath(), ws.executable);
    EXPECT_EQ(entryNames(ws.active), c.left);
    const std::string prepared = expectedRecord(store, "prepared");
    if (c.pendingContent != nullptr) {
      EXPECT_EQ(readFile(ws.inActive("record.pending")),
                std::string(c.pendingContent) == "full" ? prepared : c.pendingContent);
    }
    // In the last row the rename succeeded, so "record" holds the full prepared text while the
    // object's phase is still empty.
    if (c.left == Names({"record"})) {
      EXPECT_EQ(readFile(ws.inActive("record")), prepared);
    }

    if (c.reopenFinds != nullptr) {
      // The disk may hold something other than the object believes: every further change
      // is refused, and a reopened store loads what the disk actually holds.
      for (int call = 0; call < 3; ++call) {
        std::string refusal;
        const bool done = call == 0   ? store.setPhase("aborted", &refusal)
                          : call == 1 ? store.cleanup(&refusal)
                                      : store.begin(ws.executable, kSourceDigest, kTargetDigest, &refusal);
        EXPECT_FALSE(done);
        EXPECT_EQ(errno, EBUSY);
        EXPECT_EQ(refusal, "backup store must be reopened after an uncertain write");
        EXPECT_STREQ(store.lastOperationCode(), "store_reopen_required_policy");
        EXPECT_EQ(store.lastOperationCodeErrno(), 0);
      }
      EXPECT_EQ(entryNames(ws.active), c.left);
      // The first store is destroyed before the reopen so the two never hold the workspace at
      // once.
      owned.reset();
      OtaBackupStore reopened;
      ASSERT_TRUE(reopened.open(ws.root, &error)) << error;
      // A reopenFinds of "" means the reopened store sees no transaction: only "record.pending"
      // was there, never "record".
      EXPECT_EQ(reopened.transactionExists(), std::string(c.reopenFinds) != "");
      EXPECT_EQ(reopened.transactionPhase(), c.reopenFinds);
      continue;
    }

    // The same object can retry the write; a conforming leftover is replaced on the way.
    ASSERT_TRUE(store.setPhase("prepared", &error)) << error;
    EXPECT_EQ(store.transactionPhase(), "prepared");
    EXPECT_EQ(entryNames(ws.active), Names({"record"}));
    EXPECT_EQ(readFile(ws.inActive("record")), prepared);
    // Success does not clear the earlier failure.
    EXPECT_STREQ(store.lastOperationCode(), c.operation);
  }
}

// One EINTR, then a successful write: two writes in all, and the record on disk is complete.
TEST(OtaBackupStoreSetPhase, InterruptedWritesAreRetriedAndTheWholeRecordLands) {
  StoreWorkspace ws;
  OtaBackupStore store;
  ASSERT_TRUE(store.open(ws.root, nullptr));
  ASSERT_TRUE(store.begin(ws.executable, kSourceDigest, kTargetDigest, nullptr));
  {
    FaultScope faults;
    faults.failAt(Sys::Write, 1, EINTR);
    ASSERT_TRUE(store.setPhase("backup_ready", nullptr));
    EXPECT_EQ(faults.count(Sys::Write), 2);
  }
  EXPECT_EQ(readFile(ws.inActive("record")), expectedRecord(store, "backup_ready"));
}

// Phases run in an order that is not a lifecycle, starting with "completed" and repeating
// "handoff_requested", so no transition rule is being applied.
TEST(OtaBackupStoreSetPhase, EveryKnownPhaseIsPersistedInAnyOrderIncludingTheCurrentOne) {
  StoreWorkspace ws;
  OtaBackupStore store;
  ASSERT_TRUE(store.open(ws.root, nullptr));
  ASSERT_TRUE(store.begin(ws.executable, kSourceDigest, kTargetDigest, nullptr));
  // The record with an empty phase ends in "<target>\n\n"; dropping the last LF and appending e.g.
  // "aborted\n" gives the expected record.
  const std::string prefix = expectedRecord(store, "");
  const char* phases[] = {"completed",         "prepared",          "aborted",
                          "backup_ready",      "rolled_back",       "forward_committed",
                          "recovery_required", "handoff_requested", "handoff_requested"};
  for (const char* phase : phases) {
    SCOPED_TRACE(phase);
    const ino_t before = entryStat(ws.inActive("record")).st_ino;
    std::string error;
    errno = 0;
    ASSERT_TRUE(store.setPhase(phase, &error)) << error;
    // ENOENT again comes from the probe for a leftover "record.pending".
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(error, "");
    EXPECT_EQ(store.transactionPhase(), phase);
    // Rewritten through a new file even when nothing changes: the rename is the only way in.
    EXPECT_NE(entryStat(ws.inActive("record")).st_ino, before);
    EXPECT_EQ(readFile(ws.inActive("record")), prefix.substr(0, prefix.size() - 1) + phase + "\n");
    EXPECT_EQ(entryNames(ws.active), Names({"record"}));
  }
  EXPECT_STREQ(store.lastOperationCode(), "none");
}

// Before any begin, even the known phase "aborted" is refused with "invalid OTA phase", and no
// "active" is created.
TEST(OtaBackupStoreSetPhase, UnknownPhaseOrMissingTransactionIsRefusedWithoutTouchingTheRecord) {
  StoreWorkspace ws;
  OtaBackupStore store;
  ASSERT_TRUE(store.open(ws.root, nullptr));
  std::string error;
  EXPECT_FALSE(store.setPhase("aborted", &error));
  EXPECT_EQ(error, "invalid OTA phase");
  EXPECT_EQ(errno, EBUSY);
  EXPECT_STREQ(store.lastOperationCode(), "record_phase_policy");
  EXPECT_EQ(store.lastOperationCodeErrno(), 0);
  EXPECT_FALSE(entryExists(ws.active));

  ASSERT_TRUE(store.begin(ws.executable, kSourceDigest, kTargetDigest, nullptr));
  const std::string record = readFile(ws.inActive("record"));
  // Each value differs from a known name only by case, whitespace, CR or LF, or is empty or
  // unknown; the phase and record bytes must stay unchanged.
  for (const std::string phase : {"Aborted", "", "aborted ", "aborted\n", "ABORTED", "unknown", "prepared\r"}) {
    SCOPED_TRACE("[" + phase + "]");
    error.clear();
    EXPECT_FALSE(store.setPhase(phase, &error));
    EXPECT_EQ(error, "invalid OTA phase");
    EXPECT_EQ(errno, EBUSY);
    EXPECT_STREQ(store.lastOperationCode(), "record_phase_policy");
    EXPECT_EQ(store.lastOperationCodeErrno(), 0);
    EXPECT_EQ(store.transactionPhase(), "prepared");
    EXPECT_EQ(readFile(ws.inActive("record")), record);
    EXPECT_EQ(entryNames(ws.active), Names({"record"}));
  }
}

// A leftover is planted after begin; the plain 0600 single-link file is replaced, and every other
// row fails with "record_pending_policy" and leaves the leftover's inode and mode as they were.
TEST(OtaBackupStoreSetPhase, LeftoverPendingRecordIsReplacedOnlyWhenItIsAFileTheStoreCouldHaveWritten) {
  struct Case {
    const char* label;
    std::function<void(const StoreWorkspace&)> plant;
    bool ok;
    // Rows that must chown to another uid need privilege; RootOnlyRows decides whether such a row
    // runs.
    bool needsRoot = false;
  };
  const Case cases[] = {
      {"conforming file", [](const StoreWorkspace& ws) { writeFile(ws.inActive("record.pending"), "torn rec"); }, true},
      {"mode 0644", [](const StoreWorkspace& ws) { writeFile(ws.inActive("record.pending"), "torn rec", 0644); },
       false},
      {"mode 0400", [](const StoreWorkspace& ws) { writeFile(ws.inActive("record.pending"), "torn rec", 0400); },
       false},
      {"second hard link",
       [](const StoreWorkspace& ws) {
         writeFile(ws.inActive("record.pending"), "torn rec");
         makeHardLink(ws.inActive("record.pending"), ws.root + "/elsewhere");
       },
       false},
      {"symbolic link to a conforming file",
       [](const StoreWorkspace& ws) {
         writeFile(ws.root + "/elsewhere", "torn rec");
         // The link is relative to "active" and points at a conforming file in the root; the link
         // itself is still refused.
         makeSymlink("../elsewhere", ws.inActive("record.pending"));
       },
       false},
      {"directory", [](const StoreWorkspace& ws) { makeDirectory(ws.inActive("record.pending")); }, false},
      {"owned by another uid",
       [](const StoreWorkspace& ws) {
         writeFile(ws.inActive("record.pending"), "torn rec");
         ASSERT_EQ(::chown(ws.inActive("record.pending").c_str(), 4321, 4321), 0);
       },
       false, true},
  };
  RootOnlyRows rootRows;
  for (const Case& c : cases) {
    if (!rootRows.runs(c.needsRoot, c.label)) {
      continue;
    }
    SCOPED_TRACE(c.label);
    StoreWorkspace ws;
    OtaBackupStore store;
    ASSERT_TRUE(store.open(ws.root, nullptr));
    ASSERT_TRUE(store.begin(ws.executable, kSourceDigest, kTargetDigest, nullptr));
    const std::string prepared = readFile(ws.inActive("record"));
    c.plant(ws);
    // Taken before setPhase so a refusal can be shown not to have replaced or changed the
    // leftover.
    const struct stat planted = entryStat(ws.inActive("record.pending"));

    std::string error;
    EXPECT_EQ(store.setPhase("aborted", &error), c.ok);
    if (c.ok) {
      EXPECT_EQ(error, "");
      EXPECT_STREQ(store.lastOperationCode(), "none");
      EXPECT_EQ(entryNames(ws.active), Names({"record"}));
      EXPECT_EQ(readFile(ws.inActive("record")), expectedRecord(store, "aborted"));
    } else {
      EXPECT_EQ(error, "persist OTA backup phase");
      EXPECT_EQ(errno, EBUSY);
      EXPECT_STREQ(store.lastOperationCode(), "record_pending_policy");
      EXPECT_EQ(store.lastOperationCodeErrno(), 0);
      EXPECT_EQ(store.transactionPhase(), "prepared");
      EXPECT_EQ(readFile(ws.inActive("record")), prepared);
      const struct stat after = entryStat(ws.inActive("record.pending"));
      EXPECT_EQ(after.st_ino, planted.st_ino);
      EXPECT_EQ(after.st_mode, planted.st_mode);
    }
  }
  // The skip is reported only after every runnable row has been checked.
  if (!rootRows.skipReason().empty()) {
    GTEST_SKIP() << rootRows.skipReason();
  }
}

// A conforming leftover whose unlinkat fails with EROFS makes setPhase fail with
// "record_pending_unlink"; both the record and the leftover keep their bytes.
TEST(OtaBackupStoreSetPhase, FailingRemovalOfALeftoverIsRecordPendingUnlink) {
  StoreWorkspace ws;
  OtaBackupStore store;
  ASSERT_TRUE(store.open(ws.root, nullptr));
  ASSERT_TRUE(store.begin(ws.executable, kSourceDigest, kTargetDigest, nullptr));
  const std::string prepared = readFile(ws.inActive("record"));
  writeFile(ws.inActive("record.pending"), "torn");
  std::string error;
  {
    FaultScope faults;
    faults.failAt(Sys::Unlinkat, 1, EROFS, "record.pending");
    EXPECT_FALSE(store.setPhase("aborted", &error));
    EXPECT_EQ(errno, EBUSY);
  }
  EXPECT_EQ(error, "persist OTA backup phase");
  EXPECT_STREQ(store.lastOperationCode(), "record_pending_unlink");
  EXPECT_EQ(store.lastOperationCodeErrno(), EROFS);
  EXPECT_EQ(store.transactionPhase(), "prepared");
  EXPECT_EQ(readFile(ws.inActive("record")), prepared);
  EXPECT_EQ(readFile(ws.inActive("record.pending")), "torn");
}

}  // namespace
}  // namespace ota
