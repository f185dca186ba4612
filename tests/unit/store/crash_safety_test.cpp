// A store operation cut short at any of its fault points, and the store object abandoned
// there, must leave a workspace that the next store either loads as a complete record,
// clears as a harmless empty shell, or finds without a transaction; the recovered store can
// then always finish the transaction.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "store/ota_backup_store.h"
#include "store_workspace.h"
#include "syscall_faults.h"
#include "temp_dir.h"

namespace ota {
namespace {

using testing::entryExists;
using testing::entryNames;
using testing::FaultScope;
using testing::kSourceContent;
using testing::kSourceDigest;
using testing::kTargetDigest;
using testing::readFile;
using testing::recordText;
using testing::StoreWorkspace;
using testing::Sys;
using testing::writeFile;

using Names = std::vector<std::string>;

enum class Stage { Begin, MarkAborted, Cleanup };

// What the next store object finds.
enum class Found {
  Nothing,     // no "active": open succeeds without a transaction
  EmptyShell,  // "active" without a record, removed by open
  Prepared,    // the complete record of the first write
  Aborted,     // the complete record of the second write
};

struct FaultPoint {
  const char* label;
  Stage stage;
  std::function<void(FaultScope&)> arm;
  Found found;
};

// Fsync ordinals count from the start of the interrupted operation: begin syncs the root,
// then the pending file, then "active"; setPhase the pending file, then "active"; cleanup
// "active" twice, then the root.
const FaultPoint kFaultPoints[] = {
    {"begin: urandom open", Stage::Begin, [](FaultScope& f) { f.failAt(Sys::Open, 1, EACCES, "/dev/urandom"); },
     Found::Nothing},
    {"begin: urandom read", Stage::Begin, [](FaultScope& f) { f.failAt(Sys::Read, 1, EIO); }, Found::Nothing},
    {"begin: mkdirat active", Stage::Begin, [](FaultScope& f) { f.failAt(Sys::Mkdirat, 1, ENOSPC, "active"); },
     Found::Nothing},
    {"begin: fsync root", Stage::Begin, [](FaultScope& f) { f.failAt(Sys::Fsync, 1, EIO); }, Found::EmptyShell},
    {"begin: open new active", Stage::Begin, [](FaultScope& f) { f.failAt(Sys::Openat, 1, EMFILE, "active"); },
     Found::EmptyShell},
    {"begin: stat record.pending", Stage::Begin,
     [](FaultScope& f) { f.failAt(Sys::Fstatat, 1, EIO, "record.pending"); }, Found::EmptyShell},
    {"begin: create record.pending", Stage::Begin,
     [](FaultScope& f) { f.failAt(Sys::Openat, 1, ENOSPC, "record.pending"); }, Found::EmptyShell},
    {"begin: write record.pending", Stage::Begin, [](FaultScope& f) { f.failAt(Sys::Write, 1, ENOSPC); },
     Found::EmptyShell},
    {"begin: write returns 0", Stage::Begin, [](FaultScope& f) { f.returnAt(Sys::Write, 1, 0); }, Found::EmptyShell},
    {"begin: fsync record.pending", Stage::Begin, [](FaultScope& f) { f.failAt(Sys::Fsync, 2, EIO); },
     Found::EmptyShell},
    {"begin: rename", Stage::Begin, [](FaultScope& f) { f.failAt(Sys::Renameat, 1, EIO, "record.pending"); },
     Found::EmptyShell},
    {"begin: fsync active", Stage::Begin, [](FaultScope& f) { f.failAt(Sys::Fsync, 3, EIO); }, Found::Prepared},

    {"mark aborted: stat record.pending", Stage::MarkAborted,
     [](FaultScope& f) { f.failAt(Sys::Fstatat, 1, EIO, "record.pending"); }, Found::Prepared},
    {"mark aborted: create record.pending", Stage::MarkAborted,
     [](FaultScope& f) { f.failAt(Sys::Openat, 1, ENOSPC, "record.pending"); }, Found::Prepared},
    {"mark aborted: write record.pending", Stage::MarkAborted, [](FaultScope& f) { f.failAt(Sys::Write, 1, EIO); },
     Found::Prepared},
    {"mark aborted: fsync record.pending", Stage::MarkAborted, [](FaultScope& f) { f.failAt(Sys::Fsync, 1, EIO); },
     Found::Prepared},
    {"mark aborted: rename", Stage::MarkAborted,
     [](FaultScope& f) { f.failAt(Sys::Renameat, 1, EIO, "record.pending"); }, Found::Prepared},
    {"mark aborted: fsync active", Stage::MarkAborted, [](FaultScope& f) { f.failAt(Sys::Fsync, 2, EIO); },
     Found::Aborted},

    {"cleanup: remove a shadow", Stage::Cleanup,
     [](FaultScope& f) { f.failAt(Sys::Unlinkat, 1, EIO, ".shadow-backup.c0ffee"); }, Found::Aborted},
    {"cleanup: private name for agent.backup", Stage::Cleanup,
     [](FaultScope& f) { f.failAt(Sys::Open, 1, EMFILE, "/dev/urandom"); }, Found::Aborted},
    {"cleanup: move agent.backup to its private name", Stage::Cleanup,
     [](FaultScope& f) { f.failAt(Sys::Renameat, 1, EIO, "agent.backup"); }, Found::Aborted},
    // unlinkat 1 removes the shadow; 2 the backup under its private name, which stays for the
    // next store's sweep.
    {"cleanup: remove agent.backup under its private name", Stage::Cleanup,
     [](FaultScope& f) { f.failAt(Sys::Unlinkat, 2, EIO); }, Found::Aborted},
    {"cleanup: first fsync active", Stage::Cleanup, [](FaultScope& f) { f.failAt(Sys::Fsync, 1, EIO); },
     Found::Aborted},
    {"cleanup: remove record", Stage::Cleanup, [](FaultScope& f) { f.failAt(Sys::Unlinkat, 1, EIO, "record"); },
     Found::Aborted},
    {"cleanup: second fsync active", Stage::Cleanup, [](FaultScope& f) { f.failAt(Sys::Fsync, 2, EIO); },
     Found::EmptyShell},
    {"cleanup: remove active", Stage::Cleanup, [](FaultScope& f) { f.failAt(Sys::Unlinkat, 1, EIO, "active"); },
     Found::EmptyShell},
    {"cleanup: fsync root", Stage::Cleanup, [](FaultScope& f) { f.failAt(Sys::Fsync, 3, EIO); }, Found::Nothing},
};

TEST(OtaBackupStoreCrashSafety, AnInterruptedOperationLeavesOnlyACompleteRecordOrARemovableShell) {
  for (const FaultPoint& point : kFaultPoints) {
    SCOPED_TRACE(point.label);
    StoreWorkspace ws;
    std::string id;
    {
      auto store = std::make_unique<OtaBackupStore>();
      ASSERT_TRUE(store->open(ws.root, nullptr));
      if (point.stage != Stage::Begin) {
        ASSERT_TRUE(store->begin(ws.executable, kSourceDigest, kTargetDigest, nullptr));
        id = store->transactionIdentity();
      }
      if (point.stage == Stage::Cleanup) {
        ASSERT_TRUE(store->setPhase("aborted", nullptr));
        writeFile(ws.inActive("agent.backup"), kSourceContent);
        writeFile(ws.inActive(".shadow-backup.c0ffee"), "x");
      }
      FaultScope faults;
      point.arm(faults);
      bool ok = true;
      switch (point.stage) {
        case Stage::Begin:
          ok = store->begin(ws.executable, kSourceDigest, kTargetDigest, nullptr);
          id = store->transactionIdentity();
          break;
        case Stage::MarkAborted:
          ok = store->setPhase("aborted", nullptr);
          break;
        case Stage::Cleanup:
          ok = store->cleanup(nullptr);
          break;
      }
      ASSERT_FALSE(ok);
      // The object is abandoned here, as a crash would; only its lease goes with it.
    }

    const bool activeBefore = entryExists(ws.active);
    OtaBackupStore next;
    std::string error;
    ASSERT_TRUE(next.open(ws.root, &error)) << error;
    switch (point.found) {
      case Found::Nothing:
        EXPECT_FALSE(activeBefore);
        EXPECT_FALSE(next.transactionExists());
        EXPECT_STREQ(next.lastOperationCode(), "none");
        break;
      case Found::EmptyShell:
        EXPECT_TRUE(activeBefore);
        EXPECT_FALSE(next.transactionExists());
        EXPECT_STREQ(next.lastOperationCode(), "active_record_read");
        EXPECT_EQ(next.lastOperationCodeErrno(), ENOENT);
        break;
      case Found::Prepared:
      case Found::Aborted: {
        const std::string phase = point.found == Found::Prepared ? "prepared" : "aborted";
        ASSERT_TRUE(next.transactionExists());
        EXPECT_EQ(next.transactionIdentity(), id);
        EXPECT_EQ(next.transactionSourcePath(), ws.executable);
        EXPECT_EQ(next.transactionSourceSha256(), kSourceDigest);
        EXPECT_EQ(next.transactionTargetSha256(), kTargetDigest);
        EXPECT_EQ(next.transactionPhase(), phase);
        EXPECT_EQ(readFile(ws.inActive("record")), recordText(id, ws.executable, kSourceDigest, kTargetDigest, phase));
        break;
      }
    }
    if (point.found == Found::Nothing || point.found == Found::EmptyShell) {
      EXPECT_FALSE(entryExists(ws.active));
    }

    // Whatever was found, the recovered store finishes the transaction.
    if (next.transactionExists()) {
      ASSERT_TRUE(next.setPhase("aborted", &error)) << error;
      ASSERT_TRUE(next.cleanup(&error)) << error;
    }
    EXPECT_FALSE(next.transactionExists());
    EXPECT_EQ(entryNames(ws.root), Names({".reclaim.lock"}));
  }
}

// A record that is not complete, whatever produced it, is refused, never loaded and never
// removed as a shell.
TEST(OtaBackupStoreCrashSafety, TornRecordIsRefusedAndKeptForInspection) {
  StoreWorkspace ws;
  std::string full;
  {
    OtaBackupStore store;
    ASSERT_TRUE(store.open(ws.root, nullptr));
    ASSERT_TRUE(store.begin(ws.executable, kSourceDigest, kTargetDigest, nullptr));
    full = readFile(ws.inActive("record"));
  }
  for (const std::string::size_type cut : {std::string::size_type{1}, full.size() / 2, full.size() - 5}) {
    SCOPED_TRACE(cut);
    writeFile(ws.inActive("record"), full.substr(0, cut));
    OtaBackupStore store;
    std::string error;
    EXPECT_FALSE(store.open(ws.root, &error));
    EXPECT_EQ(error, "OTA transaction record invalid");
    EXPECT_STREQ(store.lastOperationCode(), "active_record_parse_policy");
    EXPECT_FALSE(store.transactionExists());
    EXPECT_EQ(entryNames(ws.active), Names({"record"}));
  }
}

}  // namespace
}  // namespace ota
