/*
 * Checks OtaBackupStore::open on a workspace root: creating a fresh one, taking the lease on
 * .reclaim.lock, and loading or refusing the transaction directory "active" and its record. Each
 * test builds a StoreWorkspace, plants files, links or modes, opens a store and then inspects the
 * error text, errno, lastOperationCode with its errno, the held descriptors and the entries left
 * on disk. FaultScope fails chosen system calls by ordinal, so one specific step of open can be
 * made to fail. After a failed removal of an empty shell, the store must refuse begin and cleanup
 * until a new store reopens the workspace from disk.
 */
#include "store/ota_backup_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foreign_flock.h"
#include "open_fd_count.h"
#include "root_only_rows.h"
#include "store_workspace.h"
#include "syscall_faults.h"
#include "temp_dir.h"

namespace ota {
namespace {

using testing::entryExists;
using testing::entryNames;
using testing::entryStat;
using testing::FaultScope;
using testing::kSampleTransactionId;
using testing::kSourceDigest;
using testing::kTargetDigest;
using testing::makeDirectory;
using testing::makeHardLink;
using testing::makeSymlink;
using testing::recordText;
using testing::RootOnlyRows;
using testing::StoreWorkspace;
using testing::Sys;
using testing::writeFile;

using Names = std::vector<std::string>;

// A workspace root that already exists with its lease file, as an earlier run leaves it.
void prepareRoot(const StoreWorkspace& ws) {
  // The root is made with the helper's default mode, and the lease file is empty with mode 0600.
  makeDirectory(ws.root);
  writeFile(ws.root + "/.reclaim.lock", "", 0600);
}

// Defaults to the backup_ready phase. Tests that need another phase pass it in.
std::string validRecord(const StoreWorkspace& ws, const std::string& phase = "backup_ready") {
  return recordText(kSampleTransactionId, ws.executable, kSourceDigest, kTargetDigest, phase);
}

TEST(OtaBackupStoreOpen, FreshWorkspaceIsCreatedPrivateAndOpensWithoutTransaction) {
  StoreWorkspace ws;
  OtaBackupStore store;
  std::string error;
  errno = 0;
  ASSERT_TRUE(store.open(ws.root, &error)) << error;
  // The probe for a missing "active" is the last call to fail, and its absence is normal.
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(error, "");
  // A successful open with no transaction records the code "none" with errno 0.
  EXPECT_STREQ(store.lastOperationCode(), "none");
  EXPECT_EQ(store.lastOperationCodeErrno(), 0);
  EXPECT_GE(store.rootDescriptor(), 0);
  EXPECT_GE(store.leaseDescriptor(), 0);
  // No transaction means no "active" descriptor is held.
  EXPECT_EQ(store.activeDescriptor(), -1);
  EXPECT_FALSE(store.transactionExists());
  EXPECT_EQ(store.workspaceRootPath(), ws.root);

  const struct stat root = entryStat(ws.root);
  EXPECT_TRUE(S_ISDIR(root.st_mode));
  // The root is created as 0700 and the lease file as an empty 0600 file. They are the only two
  // entries.
  EXPECT_EQ(root.st_mode & 07777, 0700u);
  const struct stat lock = entryStat(ws.root + "/.reclaim.lock");
  EXPECT_TRUE(S_ISREG(lock.st_mode));
  EXPECT_EQ(lock.st_mode & 07777, 0600u);
  EXPECT_EQ(lock.st_size, 0);
  EXPECT_EQ(entryNames(ws.root), Names({".reclaim.lock"}));
}

TEST(OtaBackupStoreOpen, SecondOpenOnTheSameObjectIsRefusedAndKeepsTheStoreAsItWas) {
  StoreWorkspace ws;
  OtaBackupStore store;
  ASSERT_TRUE(store.open(ws.root, nullptr));
  const int root = store.rootDescriptor();
  const int lease = store.leaseDescriptor();

  std::string error;
  // A second open is refused before the new path is touched, so "other" is never created.
  EXPECT_FALSE(store.open(ws.dir.join("other"), &error));
  EXPECT_EQ(error, "backup store already open");
  EXPECT_EQ(errno, EBUSY);
  // Policy codes carry errno 0. The EBUSY is reported through errno only.
  EXPECT_STREQ(store.lastOperationCode(), "store_already_open_policy");
  EXPECT_EQ(store.lastOperationCodeErrno(), 0);
  EXPECT_EQ(store.rootDescriptor(), root);
  EXPECT_EQ(store.leaseDescriptor(), lease);
  EXPECT_EQ(store.workspaceRootPath(), ws.root);
  EXPECT_FALSE(entryExists(ws.dir.join("other")));
}

TEST(OtaBackupStoreOpen, WorkspaceRootFailureIsReportedThroughTheStoreAndALaterOpenStartsClean) {
  StoreWorkspace ws;
  OtaBackupStore store;
  std::string error;
  EXPECT_FALSE(store.open("relative/ws", &error));
  EXPECT_EQ(error, "workspace root must be an absolute directory path");
  EXPECT_EQ(errno, EINVAL);
  EXPECT_STREQ(store.lastOperationCode(), "root_path_policy");
  // The relative path is refused before anything is opened, so neither descriptor is held.
  EXPECT_EQ(store.rootDescriptor(), -1);
  EXPECT_EQ(store.leaseDescriptor(), -1);

  // open starts by forgetting the previous failure.
  ASSERT_TRUE(store.open(ws.root, &error));
  EXPECT_STREQ(store.lastOperationCode(), "none");
  EXPECT_EQ(store.lastOperationCodeErrno(), 0);
}

TEST(OtaBackupStoreOpen, LeaseHeldByAnotherProcessRefusesAndDestroyingTheStoreReleasesItsOwnLease) {
  StoreWorkspace ws;
  prepareRoot(ws);
  {
    // The test relies on held() being true only when this holder got the lock, so the store's
    // flock then fails with EWOULDBLOCK.
    testing::ForeignFlock holder(ws.root + "/.reclaim.lock");
    ASSERT_TRUE(holder.held());
    OtaBackupStore store;
    std::string error;
    EXPECT_FALSE(store.open(ws.root, &error));
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_EQ(error, std::string("lock workspace root: ") + std::strerror(EWOULDBLOCK));
    EXPECT_STREQ(store.lastOperationCode(), "lease_flock");
    EXPECT_EQ(store.lastOperationCodeErrno(), EWOULDBLOCK);
    // The root was already opened when the lock failed, so its descriptor stays open while the
    // lease descriptor is -1.
    EXPECT_GE(store.rootDescriptor(), 0);
    EXPECT_EQ(store.leaseDescriptor(), -1);
    EXPECT_EQ(store.activeDescriptor(), -1);
  }

  auto first = std::make_unique<OtaBackupStore>();
  ASSERT_TRUE(first->open(ws.root, nullptr));
  {
    testing::ForeignFlock holder(ws.root + "/.reclaim.lock");
    // While first is open, the holder cannot take the lock.
    EXPECT_FALSE(holder.held()) << "the open store must hold the lease";
  }
  // Resetting destroys the store, and the next holder must then get the lock.
  first.reset();
  testing::ForeignFlock holder(ws.root + "/.reclaim.lock");
  EXPECT_TRUE(holder.held()) << "destroying the store must release the lease";
}

TEST(OtaBackupStoreOpen, DestroyingALoadedStoreClosesAllThreeDescriptorsAndChangesNothing) {
  StoreWorkspace ws;
  prepareRoot(ws);
  makeDirectory(ws.active);
  writeFile(ws.inActive("record"), validRecord(ws));
  const int before = testing::openFdCount();
  {
    OtaBackupStore store;
    ASSERT_TRUE(store.open(ws.root, nullptr));
    ASSERT_TRUE(store.transactionExists());
    // The three descriptors are the root, the lease file and "active".
    EXPECT_EQ(testing::openFdCount(), before + 3);
  }
  EXPECT_EQ(testing::openFdCount(), before);
  EXPECT_EQ(entryNames(ws.active), Names({"record"}));
  // Destroying a loaded store leaves the record byte for byte as it was.
  EXPECT_EQ(testing::readFile(ws.inActive("record")), validRecord(ws));
}

TEST(OtaBackupStoreOpen, ValidRecordIsLoadedAndStrayEntriesBesideItDoNotMatter) {
  StoreWorkspace ws;
  prepareRoot(ws);
  makeDirectory(ws.active);
  writeFile(ws.inActive("record"), validRecord(ws, "handoff_requested"));
  writeFile(ws.inActive("junk"), "x", 0644);
  writeFile(ws.inActive("record.pending"), "partial", 0644);

  OtaBackupStore store;
  std::string error;
  ASSERT_TRUE(store.open(ws.root, &error)) << error;
  EXPECT_TRUE(store.transactionExists());
  EXPECT_GE(store.activeDescriptor(), 0);
  EXPECT_STREQ(store.lastOperationCode(), "none");
  EXPECT_EQ(store.lastOperationCodeErrno(), 0);
  EXPECT_EQ(store.transactionIdentity(), kSampleTransactionId);
  EXPECT_EQ(store.transactionSourcePath(), ws.executable);
  EXPECT_EQ(store.transactionSourceSha256(), kSourceDigest);
  EXPECT_EQ(store.transactionTargetSha256(), kTargetDigest);
  EXPECT_EQ(store.transactionPhase(), "handoff_requested");
  // Stray entries, including a leftover record.pending, are neither read nor removed when the
  // record itself is valid.
  EXPECT_EQ(entryNames(ws.active), Names({"junk", "record", "record.pending"}));
}

// An "active" entry the store must not trust: refused before anything inside is read.
TEST(OtaBackupStoreOpen, UnsafeActiveEntryIsRefusedWithItsCodeAndLeftInPlace) {
  struct Case {
    const char* label;
    std::function<void(const StoreWorkspace&)> plant;
    const char* operation;
    // Any errno in the list is accepted as the recorded one.
    std::vector<int> operationErrnos;  // the kernel's refusal of a link may be either
    const char* text;
    // Whether the "active" descriptor stays open after the refusal. Links and files fail at open,
    // so none is held; mode and owner checks run after open, so one is.
    bool activeHeld;
    // Only the chown row needs root. RootOnlyRows decides whether such a row runs.
    bool needsRoot = false;
  };
  const Case cases[] = {
      {"symbolic link to a private directory",
       [](const StoreWorkspace& ws) {
         makeDirectory(ws.root + "/elsewhere");
         makeSymlink("elsewhere", ws.active);
       },
       "active_open",
       {ELOOP, ENOTDIR},
       "unsafe OTA transaction directory",
       false},
      {"regular file",
       [](const StoreWorkspace& ws) { writeFile(ws.active, "x"); },
       "active_open",
       {ENOTDIR},
       "unsafe OTA transaction directory",
       false},
      {"mode 0755",
       [](const StoreWorkspace& ws) { makeDirectory(ws.active, 0755); },
       "active_owner_mode_policy",
       {0},
       "unsafe OTA transaction owner or mode",
       true},
      {"set-gid 02700",
       [](const StoreWorkspace& ws) { makeDirectory(ws.active, 02700); },
       "active_owner_mode_policy",
       {0},
       "unsafe OTA transaction owner or mode",
       true},
      {"owned by another uid",
       [](const StoreWorkspace& ws) {
         makeDirectory(ws.active);
         // A uid and gid other than the test's own, so the owner check fails.
         ASSERT_EQ(::chown(ws.active.c_str(), 4321, 4321), 0);
       },
       "active_owner_mode_policy",
       {0},
       "unsafe OTA transaction owner or mode",
       true,
       true},
  };
  RootOnlyRows rootRows;
  for (const Case& c : cases) {
    // Rows that cannot run are skipped here, and the reason is reported once after the loop, so
    // the remaining rows still run.
    if (!rootRows.runs(c.needsRoot, c.label)) {
      continue;
    }
    SCOPED_TRACE(c.label);
    StoreWorkspace ws;
    prepareRoot(ws);
    c.plant(ws);
    // Taken before open so the test can show that open changed neither the entry's inode nor its
    // mode.
    const struct stat planted = entryStat(ws.active);

    OtaBackupStore store;
    std::string error;
    EXPECT_FALSE(store.open(ws.root, &error));
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(error, c.text);
    EXPECT_STREQ(store.lastOperationCode(), c.operation);
    EXPECT_NE(std::find(c.operationErrnos.begin(), c.operationErrnos.end(), store.lastOperationCodeErrno()),
              c.operationErrnos.end())
        << store.lastOperationCodeErrno();
    EXPECT_EQ(store.activeDescriptor() >= 0, c.activeHeld);
    EXPECT_FALSE(store.transactionExists());
    const struct stat after = entryStat(ws.active);
    EXPECT_EQ(after.st_ino, planted.st_ino);
    EXPECT_EQ(after.st_mode, planted.st_mode);
  }
  if (!rootRows.skipReason().empty()) {
    GTEST_SKIP() << rootRows.skipReason();
  }
}

TEST(OtaBackupStoreOpen, FailingStatOfActiveIsActiveStat) {
  StoreWorkspace ws;
  prepareRoot(ws);
  makeDirectory(ws.active);
  OtaBackupStore store;
  std::string error;
  {
    FaultScope faults;
    // openWorkspaceRoot and acquireLease each fstat once before "active" is opened.
    faults.failAt(Sys::Fstat, 3, EIO);
    EXPECT_FALSE(store.open(ws.root, &error));
  }
  EXPECT_EQ(errno, EBUSY);
  // A failed stat gets the same message as the owner and mode policy, but its own code and its own
  // errno.
  EXPECT_EQ(error, "unsafe OTA transaction owner or mode");
  EXPECT_STREQ(store.lastOperationCode(), "active_stat");
  EXPECT_EQ(store.lastOperationCodeErrno(), EIO);
  // The descriptor is already open when the stat fails, so it stays held.
  EXPECT_GE(store.activeDescriptor(), 0);
  EXPECT_TRUE(entryExists(ws.active));
}

// "active" without a readable record: only the empty shell of an interrupted begin may go.
TEST(OtaBackupStoreOpen, ActiveWithoutRecordIsRemovedOnlyWhenItIsAnEmptyShell) {
  struct Case {
    const char* label;
    std::function<void(const StoreWorkspace&)> plant;
    bool ok;
    Names left;  // entries left in "active"; ignored when it must be gone
    bool activeGone;
  };
  const Case cases[] = {
      {"empty", [](const StoreWorkspace&) {}, true, {}, true},
      {"only a conforming record.pending",
       [](const StoreWorkspace& ws) { writeFile(ws.inActive("record.pending"), "ota-backup-v1\npart"); },
       true,
       {},
       true},
      {"record.pending with mode 0644",
       [](const StoreWorkspace& ws) { writeFile(ws.inActive("record.pending"), "x", 0644); },
       false,
       {"record.pending"},
       false},
      {"record.pending with a second link",
       [](const StoreWorkspace& ws) {
         writeFile(ws.inActive("record.pending"), "x");
         makeHardLink(ws.inActive("record.pending"), ws.root + "/pending-link");
       },
       false,
       {"record.pending"},
       false},
      {"record.pending as a symbolic link",
       [](const StoreWorkspace& ws) {
         writeFile(ws.root + "/target", "x");
         makeSymlink("../target", ws.inActive("record.pending"));
       },
       false,
       {"record.pending"},
       false},
      {"record.pending as a directory",
       [](const StoreWorkspace& ws) { makeDirectory(ws.inActive("record.pending")); },
       false,
       {"record.pending"},
       false},
      {"agent.backup",
       [](const StoreWorkspace& ws) { writeFile(ws.inActive("agent.backup"), "x"); },
       false,
       {"agent.backup"},
       false},
      // The backup is looked for first: the pending file beside it must survive.
      {"agent.backup and a conforming record.pending",
       [](const StoreWorkspace& ws) {
         writeFile(ws.inActive("agent.backup"), "x");
         writeFile(ws.inActive("record.pending"), "x");
       },
       false,
       {"agent.backup", "record.pending"},
       false},
      {"agent.backup as a dangling symbolic link",
       [](const StoreWorkspace& ws) { makeSymlink("missing", ws.inActive("agent.backup")); },
       false,
       {"agent.backup"},
       false},
      {"a conforming record.pending and another entry",
       [](const StoreWorkspace& ws) {
         writeFile(ws.inActive("record.pending"), "x");
         writeFile(ws.inActive(".shadow-backup.abc123"), "x");
       },
       false,
       {".shadow-backup.abc123"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StoreWorkspace ws;
    prepareRoot(ws);
    makeDirectory(ws.active);
    c.plant(ws);

    OtaBackupStore store;
    std::string error;
    // Succeeds only when the shell was removed.
    EXPECT_EQ(store.open(ws.root, &error), c.ok) << error;
    // The failed record read is recorded even when the recovery succeeds.
    EXPECT_STREQ(store.lastOperationCode(), "active_record_read");
    EXPECT_EQ(store.lastOperationCodeErrno(), ENOENT);
    EXPECT_FALSE(store.transactionExists());
    if (c.ok) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(store.activeDescriptor(), -1);
    } else {
      // Every refusal keeps the "active" descriptor open and sets errno to EBUSY.
      EXPECT_EQ(error, "OTA transaction record unavailable");
      EXPECT_EQ(errno, EBUSY);
      EXPECT_GE(store.activeDescriptor(), 0);
    }
    // "active" is gone exactly when open succeeded.
    EXPECT_EQ(!entryExists(ws.active), c.activeGone);
    if (!c.activeGone) {
      EXPECT_EQ(entryNames(ws.active), c.left);
    }
  }
}

// A record that exists but cannot be read safely must never be taken for an absent one.
TEST(OtaBackupStoreOpen, UnreadableRecordIsRefusedAndNeverTreatedAsAnEmptyShell) {
  struct Case {
    const char* label;
    std::function<void(const StoreWorkspace&)> plant;
    // The record reader picks the errno for most rows. A symbolic link must give ELOOP.
    int operationErrno;  // -1: any value except ENOENT (left to the record reader)
  };
  const std::string longText(4097, 'a');
  const Case cases[] = {
      {"mode 0644", [](const StoreWorkspace& ws) { writeFile(ws.inActive("record"), validRecord(ws), 0644); }, -1},
      {"empty", [](const StoreWorkspace& ws) { writeFile(ws.inActive("record"), ""); }, -1},
      {"4097 bytes", [&](const StoreWorkspace& ws) { writeFile(ws.inActive("record"), longText); }, -1},
      {"second hard link",
       [](const StoreWorkspace& ws) {
         writeFile(ws.inActive("record"), validRecord(ws));
         makeHardLink(ws.inActive("record"), ws.root + "/record-link");
       },
       -1},
      {"symbolic link to a valid record",
       [](const StoreWorkspace& ws) {
         writeFile(ws.root + "/real-record", validRecord(ws));
         makeSymlink("../real-record", ws.inActive("record"));
       },
       ELOOP},
      {"directory", [](const StoreWorkspace& ws) { makeDirectory(ws.inActive("record")); }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StoreWorkspace ws;
    prepareRoot(ws);
    makeDirectory(ws.active);
    c.plant(ws);
    const Names planted = entryNames(ws.active);

    OtaBackupStore store;
    std::string error;
    EXPECT_FALSE(store.open(ws.root, &error));
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(error, "OTA transaction record unavailable");
    EXPECT_STREQ(store.lastOperationCode(), "active_record_read");
    if (c.operationErrno >= 0) {
      EXPECT_EQ(store.lastOperationCodeErrno(), c.operationErrno);
    } else {
      EXPECT_NE(store.lastOperationCodeErrno(), ENOENT);
    }
    EXPECT_FALSE(store.transactionExists());
    // Nothing is removed: the refused record and its directory stay as they were.
    EXPECT_EQ(entryNames(ws.active), planted);
  }
}

TEST(OtaBackupStoreOpen, AlmostValidRecordIsRefusedAsInvalidWithoutLoadingATransaction) {
  StoreWorkspace tmp;
  const std::string valid = validRecord(tmp);
  std::string crlf = valid;
  // Inserts a CR before every LF. The next search starts at at + 2, past the inserted CR and the
  // LF, so each LF is handled once; "a\nb\n" becomes "a\r\nb\r\n".
  for (std::string::size_type at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) {
    crlf.insert(at, "\r");
  }
  const struct {
    const char* label;
    std::string text;
  } cases[] = {
      {"other header", "ota-backup-v2" + valid.substr(13)},
      {"CR LF line ends", crlf},
      {"extra empty line", valid + "\n"},
      {"uppercase transaction id",
       recordText("0123456789ABCDEF0123456789abcdef", tmp.executable, kSourceDigest, kTargetDigest, "aborted")},
      {"63-byte target digest",
       recordText(kSampleTransactionId, tmp.executable, kSourceDigest, kTargetDigest.substr(1), "aborted")},
      {"relative source path", recordText(kSampleTransactionId, "tool", kSourceDigest, kTargetDigest, "aborted")},
      {"phase in another case",
       recordText(kSampleTransactionId, tmp.executable, kSourceDigest, kTargetDigest, "Aborted")},
      {"five lines", valid.substr(0, valid.rfind("backup_ready"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    StoreWorkspace ws;
    prepareRoot(ws);
    makeDirectory(ws.active);
    writeFile(ws.inActive("record"), c.text);

    OtaBackupStore store;
    std::string error;
    EXPECT_FALSE(store.open(ws.root, &error));
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(error, "OTA transaction record invalid");
    EXPECT_STREQ(store.lastOperationCode(), "active_record_parse_policy");
    EXPECT_EQ(store.lastOperationCodeErrno(), 0);
    EXPECT_FALSE(store.transactionExists());
    // A refused record is kept byte for byte.
    EXPECT_EQ(testing::readFile(ws.inActive("record")), c.text);
  }
}

TEST(OtaBackupStoreOpen, RecordWithoutItsFinalLineFeedIsLoaded) {
  StoreWorkspace ws;
  prepareRoot(ws);
  makeDirectory(ws.active);
  std::string text = validRecord(ws, "completed");
  // Drops the record's last byte, its final line feed.
  text.pop_back();
  writeFile(ws.inActive("record"), text);
  OtaBackupStore store;
  ASSERT_TRUE(store.open(ws.root, nullptr));
  EXPECT_TRUE(store.transactionExists());
  EXPECT_EQ(store.transactionPhase(), "completed");
}

// The removal of an empty shell is the one place open fails with a real errno, and the step
// that failed is the one recorded. Whatever step failed, the shell may still be on disk without
// a transaction this object holds, or (after a failed sync) come back: nothing may be created
// on top of it and cleanup may not report an empty workspace; only a store reopened from disk
// goes on, and it finds the shell again and removes it.
TEST(OtaBackupStoreOpen, FailingRemovalOfAnEmptyShellRecordsTheFailingStepAndRequiresAReopen) {
  struct Case {
    const char* label;
    bool withPending;
    std::function<void(FaultScope&)> arm;
    const char* text;
    int errnoAfter;
    const char* operation;
    int operationErrno;
    bool activeGone;
    bool activeHeld;
  };
  const Case cases[] = {
      {"unlinkat of active fails", false, [](FaultScope& f) { f.failAt(Sys::Unlinkat, 1, EIO, "active"); },
       "remove OTA transaction directory", EIO, "empty_active_remove", EIO, false, false},
      // fsync 1 is the existing root's own sync into its parent.
      {"fsync of the root fails", false, [](FaultScope& f) { f.failAt(Sys::Fsync, 2, EIO); },
       "remove OTA transaction directory", EIO, "empty_active_parent_fsync", EIO, true, false},
      // The pending file goes first and its directory sync fails: the shell is no longer
      // provably empty, so it stays, and whether the pending file is gone is not known.
      {"fsync after removing record.pending fails", true, [](FaultScope& f) { f.failAt(Sys::Fsync, 2, EIO); },
       "OTA transaction record unavailable", EBUSY, "stale_pending_directory_fsync", EIO, false, true},
      // Nothing changed, and the record read is what open reports.
      {"unlinkat of record.pending fails", true,
       [](FaultScope& f) { f.failAt(Sys::Unlinkat, 1, EPERM, "record.pending"); }, "OTA transaction record unavailable",
       EBUSY, "active_record_read", ENOENT, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StoreWorkspace ws;
    prepareRoot(ws);
    makeDirectory(ws.active);
    if (c.withPending) {
      writeFile(ws.inActive("record.pending"), "x");
    }
    auto store = std::make_unique<OtaBackupStore>();
    std::string error;
    {
      FaultScope faults;
      c.arm(faults);
      EXPECT_FALSE(store->open(ws.root, &error));
      // Checked inside the scope, straight after open, before any later call can change errno.
      EXPECT_EQ(errno, c.errnoAfter);
    }
    EXPECT_EQ(error, c.text);
    EXPECT_STREQ(store->lastOperationCode(), c.operation);
    EXPECT_EQ(store->lastOperationCodeErrno(), c.operationErrno);
    EXPECT_EQ(!entryExists(ws.active), c.activeGone);
    EXPECT_EQ(store->activeDescriptor() >= 0, c.activeHeld);
    EXPECT_FALSE(store->transactionExists());

    // Snapshots of the root and of "active", used to show that the refused cleanup and begin
    // create and remove nothing.
    const Names rootBefore = entryNames(ws.root);
    const Names activeBefore = c.activeGone ? Names() : entryNames(ws.active);
    // Without a transaction cleanup would have nothing to do, but the workspace is not free.
    EXPECT_FALSE(store->cleanup(&error));
    EXPECT_EQ(errno, EBUSY);
    // cleanup refuses even though no transaction is loaded, because the shell's state on disk is
    // uncertain.
    EXPECT_EQ(error, "backup store must be reopened after an uncertain write");
    EXPECT_FALSE(store->begin(ws.executable, kSourceDigest, kTargetDigest, &error));
    EXPECT_EQ(errno, EBUSY);
    // begin is refused with the reopen policy code, and no transaction is created on top of the
    // shell.
    EXPECT_STREQ(store->lastOperationCode(), "store_reopen_required_policy");
    EXPECT_FALSE(store->transactionExists());
    EXPECT_EQ(entryNames(ws.root), rootBefore);
    if (!c.activeGone) {
      EXPECT_EQ(entryNames(ws.active), activeBefore);
    }

    // Destroying the store releases its lease, so the reopened store can take it.
    store.reset();
    OtaBackupStore reopened;
    // The new store finds the shell left behind, removes it and opens with no transaction.
    EXPECT_TRUE(reopened.open(ws.root, &error)) << error;
    EXPECT_FALSE(reopened.transactionExists());
    EXPECT_FALSE(entryExists(ws.active));
  }
}

}  // namespace
}  // namespace ota
