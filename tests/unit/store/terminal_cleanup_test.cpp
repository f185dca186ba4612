#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
using testing::kEmptyDigest;
using testing::kSourceContent;
using testing::kSourceDigest;
using testing::kTargetContent;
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
using Plant = std::function<void(const StoreWorkspace&)>;

// Opens a fresh store and moves a new transaction for the workspace's executable to `phase`.
void startTransaction(const StoreWorkspace& ws, OtaBackupStore& store, const std::string& phase,
                      const std::string& sourceSha256 = kSourceDigest) {
  ASSERT_TRUE(store.open(ws.root, nullptr));
  ASSERT_TRUE(store.begin(ws.executable, sourceSha256, kTargetDigest, nullptr));
  ASSERT_TRUE(store.setPhase(phase, nullptr));
}

void expectRemoved(const StoreWorkspace& ws, const OtaBackupStore& store) {
  EXPECT_FALSE(store.transactionExists());
  EXPECT_EQ(store.activeDescriptor(), -1);
  EXPECT_FALSE(entryExists(ws.active));
  EXPECT_EQ(entryNames(ws.root), Names({".reclaim.lock"}));
}

// Entry names with the backup's private name (the shadow form, six random letters or digits)
// written as "<private>". Only the backup's removal makes such a name once the sweep is done.
Names withPrivateName(const std::string& directory) {
  Names names = entryNames(directory);
  for (std::string& name : names) {
    if (name.size() == 21 && name.compare(0, 15, ".shadow-backup.") == 0) {
      name = "<private>";
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The path of the one entry in `directory` with a private name; empty when there is none.
std::string privateEntry(const std::string& directory) {
  for (const std::string& name : entryNames(directory)) {
    if (name.size() == 21 && name.compare(0, 15, ".shadow-backup.") == 0) {
      return directory + "/" + name;
    }
  }
  return "";
}

// ".shadow-backup.Ab" followed by four decimal digits of `index`.
std::string shadowName(int index) {
  std::string digits = std::to_string(index);
  return ".shadow-backup.Ab" + std::string(4 - digits.size(), '0') + digits;
}

TEST(OtaBackupStoreCleanup, WithoutATransactionSucceedsAtOnceTouchingNothing) {
  StoreWorkspace ws;
  OtaBackupStore store;
  ASSERT_TRUE(store.open(ws.root, nullptr));
  std::string error = "untouched";
  errno = EXDEV;
  EXPECT_TRUE(store.cleanup(&error));
  EXPECT_EQ(errno, EXDEV);
  EXPECT_EQ(error, "untouched");
  EXPECT_EQ(entryNames(ws.root), Names({".reclaim.lock"}));

  OtaBackupStore never;
  EXPECT_TRUE(never.cleanup(&error));
  EXPECT_EQ(error, "untouched");
}

TEST(OtaBackupStoreCleanup, AbortedTransactionIsRemovedRecordLastAndTheStoreCanBeginAgain) {
  StoreWorkspace ws;
  OtaBackupStore store;
  startTransaction(ws, store, "aborted");
  // A failure recorded earlier stays: cleanup reports only through its result and text.
  ASSERT_FALSE(store.setPhase("bogus", nullptr));
  const std::string id = store.transactionIdentity();

  std::string error;
  errno = 0;
  ASSERT_TRUE(store.cleanup(&error)) << error;
  // The probe for a missing "agent.backup" is the last call to fail.
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(error, "");
  expectRemoved(ws, store);
  EXPECT_STREQ(store.lastOperationCode(), "record_phase_policy");
  EXPECT_EQ(store.transactionIdentity(), id);
  EXPECT_EQ(store.transactionPhase(), "aborted");
  EXPECT_GE(store.rootDescriptor(), 0);
  EXPECT_GE(store.leaseDescriptor(), 0);

  EXPECT_TRUE(store.cleanup(&error));
  ASSERT_TRUE(store.begin(ws.executable, kSourceDigest, kTargetDigest, &error)) << error;
  EXPECT_NE(store.transactionIdentity(), id);
  EXPECT_EQ(entryNames(ws.active), Names({"record"}));
}

TEST(OtaBackupStoreCleanup, NonTerminalPhaseIsRefusedBeforeAnythingIsRead) {
  for (const char* phase :
       {"prepared", "backup_ready", "forward_committed", "handoff_requested", "recovery_required"}) {
    SCOPED_TRACE(phase);
    StoreWorkspace ws;
    OtaBackupStore store;
    startTransaction(ws, store, phase);
    writeFile(ws.inActive("record.pending"), "x");
    writeFile(ws.inActive("unknown"), "x");
    ::unlink(ws.executable.c_str());

    std::string error;
    EXPECT_FALSE(store.cleanup(&error));
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(error, "OTA recovery input still required");
    EXPECT_TRUE(store.transactionExists());
    EXPECT_GE(store.activeDescriptor(), 0);
    EXPECT_STREQ(store.lastOperationCode(), "none");
    EXPECT_EQ(entryNames(ws.active), Names({"record", "record.pending", "unknown"}));
  }
}

TEST(OtaBackupStoreCleanup, ExecutableMustHashToTheDigestThePhaseNames) {
  struct Case {
    const char* label;
    const char* phase;
    Plant prepareExecutable;
    bool ok;
    std::string sourceSha256 = kSourceDigest;
  };
  const Plant target = [](const StoreWorkspace& ws) { writeFile(ws.executable, kTargetContent, 0755); };
  const Plant unchanged = [](const StoreWorkspace&) {};
  const Case cases[] = {
      {"completed, target content", "completed", target, true},
      {"completed, still the source content", "completed", unchanged, false},
      {"rolled_back, source content", "rolled_back", unchanged, true},
      {"rolled_back, target content", "rolled_back", target, false},
      {"aborted, source content", "aborted", unchanged, true},
      {"aborted, target content", "aborted", target, false},
      {"aborted, executable missing", "aborted", [](const StoreWorkspace& ws) { ::unlink(ws.executable.c_str()); },
       false},
      {"aborted, symbolic link to an identical file", "aborted",
       [](const StoreWorkspace& ws) {
         writeFile(ws.dir.join("copy"), kSourceContent, 0755);
         ::unlink(ws.executable.c_str());
         makeSymlink("copy", ws.executable);
       },
       false},
      {"aborted, second hard link", "aborted",
       [](const StoreWorkspace& ws) { makeHardLink(ws.executable, ws.dir.join("link")); }, false},
      {"aborted, a directory", "aborted",
       [](const StoreWorkspace& ws) {
         ::unlink(ws.executable.c_str());
         makeDirectory(ws.executable);
       },
       false},
      {"aborted, empty file against the digest of the empty text", "aborted",
       [](const StoreWorkspace& ws) { writeFile(ws.executable, "", 0755); }, false, kEmptyDigest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StoreWorkspace ws;
    OtaBackupStore store;
    startTransaction(ws, store, c.phase, c.sourceSha256);
    writeFile(ws.inActive("record.pending"), "x");
    c.prepareExecutable(ws);

    std::string error;
    EXPECT_EQ(store.cleanup(&error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(error, "");
      expectRemoved(ws, store);
    } else {
      EXPECT_EQ(errno, EBUSY);
      EXPECT_EQ(error, "OTA terminal executable identity mismatch");
      EXPECT_TRUE(store.transactionExists());
      EXPECT_EQ(entryNames(ws.active), Names({"record", "record.pending"}));
    }
    EXPECT_STREQ(store.lastOperationCode(), "none");
  }
}

TEST(OtaBackupStoreCleanup, OnlyConformingTransientEntriesAreSweptAndAnythingElseRefusesTheWholeCleanup) {
  struct Case {
    const char* label;
    Plant plant;
    bool ok;
    bool needsRoot = false;
  };
  const auto file = [](const char* name, unsigned mode = 0600) {
    return [name, mode](const StoreWorkspace& ws) { writeFile(ws.inActive(name), "x", mode); };
  };
  const Case cases[] = {
      {"conforming record.pending", file("record.pending"), true},
      {"shadow with digits, capitals and small letters", file(".shadow-backup.a1B2c3"), true},
      {"shadow of digits only", file(".shadow-backup.000000"), true},
      {"record.pending with mode 0644", file("record.pending", 0644), false},
      {"shadow with mode 0400", file(".shadow-backup.abcdef", 0400), false},
      {"shadow suffix of five", file(".shadow-backup.a1B2c"), false},
      {"shadow suffix of seven", file(".shadow-backup.a1B2c3d"), false},
      {"shadow suffix with a dash", file(".shadow-backup.a1-2c3"), false},
      {"shadow suffix with an underscore", file(".shadow-backup.a1_2c3"), false},
      {"shadow suffix with a dot", file(".shadow-backup.a1.2c3"), false},
      {"shadow suffix with a byte above 0x7f", file(".shadow-backup.a1B2c\xc3"), false},
      {"other prefix", file(".shadow-backupXa1B2c3"), false},
      {"unknown name", file("notes.txt"), false},
      {"record.pending as a directory", [](const StoreWorkspace& ws) { makeDirectory(ws.inActive("record.pending")); },
       false},
      {"shadow name as a symbolic link",
       [](const StoreWorkspace& ws) {
         writeFile(ws.root + "/target", "x");
         makeSymlink("../target", ws.inActive(".shadow-backup.abc123"));
       },
       false},
      {"shadow with a second hard link",
       [](const StoreWorkspace& ws) {
         writeFile(ws.inActive(".shadow-backup.abc123"), "x");
         makeHardLink(ws.inActive(".shadow-backup.abc123"), ws.root + "/link");
       },
       false},
      {"shadow owned by another uid",
       [](const StoreWorkspace& ws) {
         writeFile(ws.inActive(".shadow-backup.abc123"), "x");
         ASSERT_EQ(::chown(ws.inActive(".shadow-backup.abc123").c_str(), 4321, 4321), 0);
       },
       false, true},
      // Acceptable entries next to one unknown file: nothing at all is removed.
      {"valid entries and one unknown file",
       [](const StoreWorkspace& ws) {
         writeFile(ws.inActive("record.pending"), "x");
         writeFile(ws.inActive(".shadow-backup.AAAAAA"), "x");
         writeFile(ws.inActive(".shadow-backup.zzzzzz"), "x");
         writeFile(ws.inActive("zz-unknown"), "x");
         writeFile(ws.inActive("agent.backup"), "x");
       },
       false},
  };
  RootOnlyRows rootRows;
  for (const Case& c : cases) {
    if (!rootRows.runs(c.needsRoot, c.label)) {
      continue;
    }
    SCOPED_TRACE(c.label);
    StoreWorkspace ws;
    OtaBackupStore store;
    startTransaction(ws, store, "aborted");
    c.plant(ws);
    const Names planted = entryNames(ws.active);

    std::string error;
    EXPECT_EQ(store.cleanup(&error), c.ok) << error;
    if (c.ok) {
      expectRemoved(ws, store);
    } else {
      EXPECT_EQ(errno, EBUSY);
      EXPECT_EQ(error, "OTA transaction contains unknown files");
      EXPECT_TRUE(store.transactionExists());
      EXPECT_EQ(entryNames(ws.active), planted);
    }
  }
  if (!rootRows.skipReason().empty()) {
    GTEST_SKIP() << rootRows.skipReason();
  }
}

TEST(OtaBackupStoreCleanup, AtMostSixtyFourTransientEntriesAreTolerated) {
  struct Case {
    int shadows;
    bool pending;
    bool backup;
    bool ok;
  };
  const Case cases[] = {
      {64, false, false, true},
      {65, false, false, false},
      {63, true, false, true},
      {64, true, false, false},
      // "record" and "agent.backup" are not transient and do not count.
      {64, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.shadows << " shadows, pending " << c.pending << ", backup " << c.backup);
    StoreWorkspace ws;
    OtaBackupStore store;
    startTransaction(ws, store, "aborted");
    for (int i = 0; i < c.shadows; ++i) {
      writeFile(ws.inActive(shadowName(i)), "x");
    }
    if (c.pending) {
      writeFile(ws.inActive("record.pending"), "x");
    }
    if (c.backup) {
      writeFile(ws.inActive("agent.backup"), "x");
    }
    const Names planted = entryNames(ws.active);

    std::string error;
    EXPECT_EQ(store.cleanup(&error), c.ok) << error;
    if (c.ok) {
      expectRemoved(ws, store);
    } else {
      EXPECT_EQ(error, "OTA transaction contains unknown files");
      EXPECT_EQ(entryNames(ws.active), planted);
    }
  }
}

TEST(OtaBackupStoreCleanup, AgentBackupIsCheckedHashedOutsideAbortedAndRemoved) {
  struct Case {
    const char* label;
    const char* phase;
    Plant plant;
    std::function<void(FaultScope&, const StoreWorkspace&)> arm;
    const char* text;  // nullptr: success
    bool needsRoot = false;
    // Entries of the transaction directory after a refusal; the sweep ran to completion
    // before the backup was looked at.
    Names left = {"agent.backup", "record"};
    std::string privateLeft = kSourceContent;  // content under the private name, where there is one
  };
  const std::string truncated = kSourceContent.substr(0, 6);
  const auto backup = [](const std::string& content, unsigned mode = 0600) {
    return [content, mode](const StoreWorkspace& ws) { writeFile(ws.inActive("agent.backup"), content, mode); };
  };
  const Plant target = [](const StoreWorkspace& ws) { writeFile(ws.executable, kTargetContent, 0755); };
  const auto both = [](Plant a, Plant b) {
    return [a, b](const StoreWorkspace& ws) {
      a(ws);
      b(ws);
    };
  };
  const Case cases[] = {
      {"aborted, truncated copy", "aborted", backup(truncated), nullptr, nullptr},
      {"rolled_back, exact copy", "rolled_back", backup(kSourceContent), nullptr, nullptr},
      {"rolled_back, truncated copy", "rolled_back", backup(truncated), nullptr,
       "OTA backup cleanup identity mismatch"},
      {"completed, copy of the source", "completed", both(target, backup(kSourceContent)), nullptr, nullptr},
      {"completed, copy of the target", "completed", both(target, backup(kTargetContent)), nullptr,
       "OTA backup cleanup identity mismatch"},
      {"aborted, mode 0644", "aborted", backup(kSourceContent, 0644), nullptr, "OTA backup cleanup identity mismatch"},
      {"aborted, second hard link", "aborted",
       both(backup(kSourceContent),
            [](const StoreWorkspace& ws) { makeHardLink(ws.inActive("agent.backup"), ws.root + "/link"); }),
       nullptr, "OTA backup cleanup identity mismatch"},
      {"aborted, owned by another uid", "aborted",
       both(backup(kSourceContent),
            [](const StoreWorkspace& ws) { ASSERT_EQ(::chown(ws.inActive("agent.backup").c_str(), 4321, 0), 0); }),
       nullptr, "OTA backup cleanup identity mismatch", true},
      {"rolled_back, symbolic link to an exact copy", "rolled_back",
       [](const StoreWorkspace& ws) {
         writeFile(ws.root + "/copy", kSourceContent);
         makeSymlink("../copy", ws.inActive("agent.backup"));
       },
       nullptr, "OTA backup cleanup identity mismatch"},
      {"aborted, a directory", "aborted", [](const StoreWorkspace& ws) { makeDirectory(ws.inActive("agent.backup")); },
       nullptr, "OTA backup cleanup identity mismatch"},
      {"aborted, no random private name", "aborted", backup(kSourceContent),
       [](FaultScope& f, const StoreWorkspace&) { f.failAt(Sys::Open, 1, EMFILE, "/dev/urandom"); },
       "OTA backup cleanup identity mismatch"},
      // The move would replace whatever stands under the private name, so it must be free.
      // fstatat 1 and 2 check the two transient entries, 3 and 4 the backup's name, and 5 looks
      // for the private name: a file appears there just before.
      {"aborted, the private name is already taken",
       "aborted",
       backup(kSourceContent),
       [](FaultScope& f, const StoreWorkspace& ws) {
         f.before(Sys::Fstatat, 5, [&ws] {
           ASSERT_EQ(FaultScope::hookedName().compare(0, 15, ".shadow-backup."), 0);
           writeFile(ws.inActive(FaultScope::hookedName()), "another file\n");
         });
       },
       "OTA backup cleanup identity mismatch",
       false,
       {"<private>", "agent.backup", "record"},
       "another file\n"},
      {"aborted, the move to the private name fails", "aborted", backup(kSourceContent),
       [](FaultScope& f, const StoreWorkspace&) { f.failAt(Sys::Renameat, 1, EIO, "agent.backup"); },
       "OTA backup cleanup identity mismatch"},
      // unlinkat 1 and 2 remove the transient entries. The proven backup stays under its
      // private name, which a repeated sweep removes.
      {"aborted, the removal under the private name fails",
       "aborted",
       backup(kSourceContent),
       [](FaultScope& f, const StoreWorkspace&) { f.failAt(Sys::Unlinkat, 3, EIO); },
       "OTA backup cleanup identity mismatch",
       false,
       {"<private>", "record"}},
      {"aborted, fstatat fails", "aborted", backup(kSourceContent),
       [](FaultScope& f, const StoreWorkspace&) { f.failAt(Sys::Fstatat, 1, EACCES, "agent.backup"); },
       "inspect OTA backup cleanup"},
  };
  RootOnlyRows rootRows;
  for (const Case& c : cases) {
    if (!rootRows.runs(c.needsRoot, c.label)) {
      continue;
    }
    SCOPED_TRACE(c.label);
    StoreWorkspace ws;
    OtaBackupStore store;
    startTransaction(ws, store, c.phase);
    writeFile(ws.inActive("record.pending"), "x");
    writeFile(ws.inActive(".shadow-backup.Q1w2E3"), "x");
    c.plant(ws);

    std::string error;
    bool ok = false;
    {
      FaultScope faults;
      if (c.arm) {
        c.arm(faults, ws);
      }
      ok = store.cleanup(&error);
      if (!ok) {
        EXPECT_EQ(errno, EBUSY);
      }
    }
    if (c.text == nullptr) {
      EXPECT_TRUE(ok) << error;
      expectRemoved(ws, store);
      continue;
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, c.text);
    EXPECT_TRUE(store.transactionExists());
    if (!entryExists(ws.active)) {
      ADD_FAILURE() << "the transaction directory is gone";
      continue;
    }
    EXPECT_EQ(withPrivateName(ws.active), c.left);
    const std::string moved = privateEntry(ws.active);
    if (!moved.empty()) {
      EXPECT_EQ(readFile(moved), c.privateLeft);
    }
    // Nothing was removed that was not proven: the refusal records no operation. After a
    // failed call the same object finishes the cleanup, the backup under its private name
    // included.
    EXPECT_STREQ(store.lastOperationCode(), "none");
    if (c.arm) {
      EXPECT_TRUE(store.cleanup(&error)) << error;
      expectRemoved(ws, store);
    }
  }
  if (!rootRows.skipReason().empty()) {
    GTEST_SKIP() << rootRows.skipReason();
  }
}

// Failures while removing the record and the directory, the repeat that the same object can
// or cannot make, and the repeat through a new store object, which always finishes.
TEST(OtaBackupStoreCleanup, FailedRemovalKeepsTheRecordUntilEverythingElseIsGone) {
  struct Case {
    const char* label;
    std::function<void(FaultScope&)> arm;
    const char* text;
    bool activeGone;
    Names left;
    const char* sameObjectRepeat;  // nullptr: the repeat on the same object succeeds
  };
  // Inside cleanup, fsync 1 and 2 are of "active", 3 of the root. After a failed sync the
  // same object refuses to go on: only a store reopened from disk may repeat the cleanup.
  const Case cases[] = {
      {"first fsync of active",
       [](FaultScope& f) { f.failAt(Sys::Fsync, 1, EIO); },
       "persist OTA backup removal",
       false,
       {"record"},
       "backup store must be reopened after an uncertain write"},
      {"removal of record",
       [](FaultScope& f) { f.failAt(Sys::Unlinkat, 1, EIO, "record"); },
       "persist OTA backup removal",
       false,
       {"record"},
       nullptr},
      {"second fsync of active",
       [](FaultScope& f) { f.failAt(Sys::Fsync, 2, EIO); },
       "persist OTA backup removal",
       false,
       {},
       "backup store must be reopened after an uncertain write"},
      {"removal of active",
       [](FaultScope& f) { f.failAt(Sys::Unlinkat, 1, EBUSY, "active"); },
       "remove OTA transaction directory",
       false,
       {},
       "OTA transaction contains unknown files"},
      {"fsync of the root",
       [](FaultScope& f) { f.failAt(Sys::Fsync, 3, EIO); },
       "remove OTA transaction directory",
       true,
       {},
       "backup store must be reopened after an uncertain write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StoreWorkspace ws;
    auto store = std::make_unique<OtaBackupStore>();
    startTransaction(ws, *store, "rolled_back");
    writeFile(ws.inActive("record.pending"), "x");
    writeFile(ws.inActive("agent.backup"), kSourceContent);

    std::string error;
    {
      FaultScope faults;
      c.arm(faults);
      EXPECT_FALSE(store->cleanup(&error));
      EXPECT_EQ(errno, EBUSY);
    }
    EXPECT_EQ(error, c.text);
    EXPECT_TRUE(store->transactionExists());
    EXPECT_STREQ(store->lastOperationCode(), "none");
    EXPECT_EQ(!entryExists(ws.active), c.activeGone);
    if (!c.activeGone) {
      EXPECT_EQ(entryNames(ws.active), c.left);
    }
    const bool directoryStep = std::string(c.text) == "remove OTA transaction directory";
    EXPECT_EQ(store->activeDescriptor() >= 0, !directoryStep);

    {
      OtaBackupStore* same = store.get();
      std::string again;
      if (c.sameObjectRepeat == nullptr) {
        EXPECT_TRUE(same->cleanup(&again)) << again;
        expectRemoved(ws, *same);
        continue;
      }
      EXPECT_FALSE(same->cleanup(&again));
      EXPECT_EQ(again, c.sameObjectRepeat);
    }

    store.reset();
    OtaBackupStore fresh;
    ASSERT_TRUE(fresh.open(ws.root, &error)) << error;
    EXPECT_TRUE(fresh.cleanup(&error)) << error;
    expectRemoved(ws, fresh);
  }
}

// Each refusal, repeated through a new store object: refused again while its cause stands,
// finished once the cause is gone, and never anything lost on the way.
TEST(OtaBackupStoreCleanup, RefusalIsRepeatableThroughANewStoreUntilItsCauseIsGone) {
  struct Case {
    const char* label;
    const char* phase;
    Plant plant;
    const char* text;
    Plant fix;
  };
  const Case cases[] = {
      {"executable changed", "aborted",
       [](const StoreWorkspace& ws) { writeFile(ws.executable, kTargetContent, 0755); },
       "OTA terminal executable identity mismatch",
       [](const StoreWorkspace& ws) { writeFile(ws.executable, kSourceContent, 0755); }},
      {"unknown file", "aborted", [](const StoreWorkspace& ws) { writeFile(ws.inActive("stray"), "x"); },
       "OTA transaction contains unknown files",
       [](const StoreWorkspace& ws) { ASSERT_EQ(::unlink(ws.inActive("stray").c_str()), 0); }},
      {"backup differs", "rolled_back", [](const StoreWorkspace& ws) { writeFile(ws.inActive("agent.backup"), "x"); },
       "OTA backup cleanup identity mismatch",
       [](const StoreWorkspace& ws) { writeFile(ws.inActive("agent.backup"), kSourceContent); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StoreWorkspace ws;
    {
      OtaBackupStore store;
      startTransaction(ws, store, c.phase);
      writeFile(ws.inActive("record.pending"), "x");
      c.plant(ws);
      std::string error;
      EXPECT_FALSE(store.cleanup(&error));
      EXPECT_EQ(error, c.text);
    }
    {
      OtaBackupStore store;
      std::string error;
      ASSERT_TRUE(store.open(ws.root, &error)) << error;
      ASSERT_TRUE(store.transactionExists());
      EXPECT_EQ(store.transactionPhase(), c.phase);
      EXPECT_FALSE(store.cleanup(&error));
      EXPECT_EQ(error, c.text);
      EXPECT_TRUE(entryExists(ws.inActive("record")));
    }
    c.fix(ws);
    OtaBackupStore store;
    std::string error;
    ASSERT_TRUE(store.open(ws.root, &error)) << error;
    EXPECT_TRUE(store.cleanup(&error)) << error;
    expectRemoved(ws, store);
  }
}

TEST(OtaBackupStoreCleanup, UnreadableTransactionDirectoryRefusesTheSweep) {
  StoreWorkspace ws;
  OtaBackupStore store;
  startTransaction(ws, store, "aborted");
  std::string error;
  {
    FaultScope faults;
    faults.failAt(Sys::Openat, 1, EMFILE, ".");
    EXPECT_FALSE(store.cleanup(&error));
  }
  EXPECT_EQ(error, "OTA transaction contains unknown files");
  EXPECT_EQ(entryNames(ws.active), Names({"record"}));
}

TEST(OtaBackupStoreCleanup, FailedRemovalInsideTheSweepKeepsWhatWasRemovedAndRefuses) {
  StoreWorkspace ws;
  OtaBackupStore store;
  startTransaction(ws, store, "aborted");
  writeFile(ws.inActive(".shadow-backup.aaaaaa"), "x");
  writeFile(ws.inActive(".shadow-backup.bbbbbb"), "x");
  std::string error;
  {
    FaultScope faults;
    faults.failAt(Sys::Unlinkat, 2, EIO);
    EXPECT_FALSE(store.cleanup(&error));
    EXPECT_EQ(faults.count(Sys::Unlinkat), 2);
  }
  EXPECT_EQ(error, "OTA transaction contains unknown files");
  // One shadow went before the failure, the other stays; the record is untouched.
  const Names left = entryNames(ws.active);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[1], "record");
  EXPECT_TRUE(left[0] == ".shadow-backup.aaaaaa" || left[0] == ".shadow-backup.bbbbbb") << left[0];
}

// The record on disk already says "recovery_required" when the directory sync fails; the
// object still believes "completed". A cleanup on that belief would delete a transaction that
// was just marked as needing recovery.
TEST(OtaBackupStoreCleanup, RefusedAfterAFailedPhaseSyncAndTheNewPhaseStaysOnDisk) {
  StoreWorkspace ws;
  writeFile(ws.executable, kTargetContent, 0755);
  OtaBackupStore store;
  ASSERT_TRUE(store.open(ws.root, nullptr));
  ASSERT_TRUE(store.begin(ws.executable, kSourceDigest, kTargetDigest, nullptr));
  ASSERT_TRUE(store.setPhase("completed", nullptr));
  std::string error;
  {
    FaultScope faults;
    faults.failAt(Sys::Fsync, 2, EIO);  // 1: record.pending, 2: the directory after the rename
    ASSERT_FALSE(store.setPhase("recovery_required", &error));
  }
  ASSERT_STREQ(store.lastOperationCode(), "record_directory_fsync");
  ASSERT_EQ(store.transactionPhase(), "completed");

  error.clear();
  EXPECT_FALSE(store.cleanup(&error));
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(error, "backup store must be reopened after an uncertain write");
  EXPECT_STREQ(store.lastOperationCode(), "store_reopen_required_policy");
  EXPECT_EQ(store.lastOperationCodeErrno(), 0);
  EXPECT_EQ(entryNames(ws.active), std::vector<std::string>({"record"}));
  EXPECT_EQ(readFile(ws.inActive("record")),
            recordText(store.transactionIdentity(), ws.executable, kSourceDigest, kTargetDigest, "recovery_required"));
}

// The workspace root renamed within its parent after open, and a decoy "active/agent.backup"
// with the source's content planted at the old path: the backup that counts is the one in
// the transaction directory the store holds open, and it is corrupt.
TEST(OtaBackupStoreCleanup, BackupIsHashedThroughTheOpenTransactionNotByPath) {
  StoreWorkspace ws;
  OtaBackupStore store;
  ASSERT_TRUE(store.open(ws.root, nullptr));
  ASSERT_TRUE(store.begin(ws.executable, kSourceDigest, kTargetDigest, nullptr));
  ASSERT_TRUE(store.setPhase("rolled_back", nullptr));
  writeFile(ws.inActive("agent.backup"), "corrupt copy\n", 0600);

  const std::string moved = ws.dir.join("ws-moved");
  ASSERT_EQ(::rename(ws.root.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::mkdir(ws.root.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(ws.active.c_str(), 0700), 0);
  writeFile(ws.inActive("agent.backup"), kSourceContent, 0600);

  std::string error;
  EXPECT_FALSE(store.cleanup(&error));
  EXPECT_EQ(error, "OTA backup cleanup identity mismatch");
  EXPECT_TRUE(store.transactionExists());
  EXPECT_EQ(entryNames(moved + "/active"), std::vector<std::string>({"agent.backup", "record"}));
  EXPECT_EQ(readFile(moved + "/active/agent.backup"), "corrupt copy\n");
  EXPECT_EQ(readFile(ws.inActive("agent.backup")), kSourceContent);
}

// The backup that is checked, the one that is hashed and the one that is removed must be the
// same file. Each case defeats one of the guards that keep them the same: the open through the
// transaction directory (the workspace root moved away from its path), the no-follow open and
// the device and inode compared after it (another file, or a link to the backup itself, under
// the name only while it is opened), the name checked again before the move to the private
// name (another file moved in after the hash or the check), the private name checked after the
// move (another file moved in between the re-check and the move), and the link count of the
// held backup after the unlink (the private name given to another file before the unlink).
TEST(OtaBackupStoreCleanup, BackupRemovedIsTheFileThatWasCheckedAndHashed) {
  struct Paths {
    std::string active;
    std::string aside;
    std::string standIn;
  };
  struct Case {
    const char* label;
    const char* phase;
    std::string backup;
    std::string standIn;
    bool moveRoot;
    std::function<void(FaultScope&, const Paths&)> arm;
    bool ok;
    Names left;              // entries of the transaction directory after a refusal
    std::string backupLeft;  // content under "agent.backup" after a refusal, where it is left
    // Where something was removed or moved that is not proven to be the backup, the step that
    // found it; the object then refuses to go on until reopened.
    const char* operation = "none";
    int operationErrno = 0;
    std::string privateLeft{};  // content left under the private name, where there is one
  };
  const std::string truncated = kSourceContent.substr(0, 6);
  const Names withBackup = {"agent.backup", "record"};
  // Puts the backup aside and the stand-in under its name.
  const auto swapInStandIn = [](const Paths& p) {
    ASSERT_EQ(::rename((p.active + "/agent.backup").c_str(), p.aside.c_str()), 0);
    ASSERT_EQ(::rename(p.standIn.c_str(), (p.active + "/agent.backup").c_str()), 0);
  };
  const auto swapInStandInAt = [&](Sys call, int nth, bool before) {
    return [=](FaultScope& f, const Paths& p) {
      if (before) {
        f.before(
            call, nth, [=] { swapInStandIn(p); }, "agent.backup");
      } else {
        f.after(
            call, nth, [=] { swapInStandIn(p); }, "agent.backup");
      }
    };
  };
  // Between the check of the private name and its unlink (the first unlink of these cases):
  // the backup moved away from its private name and the stand-in moved in under it.
  const auto swapPrivateNameBeforeUnlink = [](FaultScope& f, const Paths& p) {
    f.before(Sys::Unlinkat, 1, [=] {
      const std::string privateName = privateEntry(p.active);
      ASSERT_FALSE(privateName.empty());
      ASSERT_EQ(::rename(privateName.c_str(), p.aside.c_str()), 0);
      ASSERT_EQ(::rename(p.standIn.c_str(), privateName.c_str()), 0);
    });
  };
  const Case cases[] = {
      {"root moved after open, a corrupt decoy at its old path",
       "rolled_back",
       kSourceContent,
       "",
       true,
       nullptr,
       true,
       {},
       ""},
      {"exact copy under the name only while it is opened", "rolled_back", truncated, kSourceContent, false,
       [&](FaultScope& f, const Paths& p) {
         f.before(
             Sys::Openat, 1, [=] { swapInStandIn(p); }, "agent.backup");
         f.after(
             Sys::Openat, 1,
             [=] {
               ASSERT_EQ(::rename((p.active + "/agent.backup").c_str(), p.standIn.c_str()), 0);
               ASSERT_EQ(::rename(p.aside.c_str(), (p.active + "/agent.backup").c_str()), 0);
             },
             "agent.backup");
       },
       false, withBackup, truncated},
      // Followed, the link opens the very backup that was checked, so only the refusal to
      // follow it keeps the open from accepting a file reached through a link.
      {"aborted, a symbolic link to the backup itself under the name only while it is opened", "aborted",
       kSourceContent, "", false,
       [](FaultScope& f, const Paths& p) {
         const std::string name = p.active + "/agent.backup";
         f.before(
             Sys::Openat, 1,
             [=] {
               ASSERT_EQ(::rename(name.c_str(), p.aside.c_str()), 0);
               makeSymlink(p.aside, name);
             },
             "agent.backup");
         f.after(
             Sys::Openat, 1,
             [=] {
               ASSERT_EQ(::unlink(name.c_str()), 0);
               ASSERT_EQ(::rename(p.aside.c_str(), name.c_str()), 0);
             },
             "agent.backup");
       },
       false, withBackup, kSourceContent},
      {"another file moved in after the backup was hashed", "rolled_back", kSourceContent, "stand-in\n", false,
       swapInStandInAt(Sys::Openat, 1, false), false, withBackup, "stand-in\n"},
      {"aborted, another file moved in right after the check", "aborted", truncated, "stand-in\n", false,
       swapInStandInAt(Sys::Fstatat, 1, false), false, withBackup, "stand-in\n"},
      // The move takes the stand-in; it goes back under its name, untouched.
      {"another file moved in between the re-check and the move", "rolled_back", kSourceContent, "stand-in\n", false,
       swapInStandInAt(Sys::Renameat, 1, true), false, withBackup, "stand-in\n"},
      {"aborted, another file moved in between the re-check and the move", "aborted", truncated, "stand-in\n", false,
       swapInStandInAt(Sys::Renameat, 1, true), false, withBackup, "stand-in\n"},
      // The stand-in cannot go back: the name was taken again. It stays under the private name,
      // where the next sweep would remove it unproven, and the object refuses to go on.
      {"another file moved in before the move and the name taken again after it",
       "rolled_back",
       kSourceContent,
       "stand-in\n",
       false,
       [&](FaultScope& f, const Paths& p) {
         swapInStandInAt(Sys::Renameat, 1, true)(f, p);
         f.after(
             Sys::Renameat, 1, [=] { writeFile(p.active + "/agent.backup", "late\n"); }, "agent.backup");
       },
       false,
       {"<private>", "agent.backup", "record"},
       "late\n",
       "backup_move_identity_policy",
       0,
       "stand-in\n"},
      // The stand-in is already gone when this is found; the proven backup stays where it was
      // moved, and the name is free.
      {"the private name given to another file between its check and the unlink",
       "rolled_back",
       kSourceContent,
       "stand-in\n",
       false,
       swapPrivateNameBeforeUnlink,
       false,
       {"record"},
       "",
       "backup_unlink_identity_policy"},
      {"aborted, the private name given to another file between its check and the unlink",
       "aborted",
       truncated,
       "stand-in\n",
       false,
       swapPrivateNameBeforeUnlink,
       false,
       {"record"},
       "",
       "backup_unlink_identity_policy"},
      // fstat 1 and 2 hash the executable, 3 compares the opened backup with the checked one.
      {"aborted, the removed backup cannot be looked at after the unlink",
       "aborted",
       kSourceContent,
       "",
       false,
       [](FaultScope& f, const Paths&) { f.failAt(Sys::Fstat, 4, EIO); },
       false,
       {"record"},
       "",
       "backup_unlink_stat",
       EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StoreWorkspace ws;
    OtaBackupStore store;
    startTransaction(ws, store, c.phase);
    writeFile(ws.inActive("agent.backup"), c.backup);
    Paths paths{ws.active, ws.dir.join("aside"), ws.dir.join("stand-in")};
    writeFile(paths.standIn, c.standIn);
    if (c.moveRoot) {
      const std::string moved = ws.dir.join("ws-moved");
      ASSERT_EQ(::rename(ws.root.c_str(), moved.c_str()), 0);
      makeDirectory(ws.root);
      makeDirectory(ws.active);
      writeFile(ws.inActive("agent.backup"), "decoy\n");
      paths.active = moved + "/active";
    }

    std::string error;
    bool ok = false;
    {
      FaultScope faults;
      if (c.arm) {
        c.arm(faults, paths);
      }
      ok = store.cleanup(&error);
    }
    EXPECT_EQ(ok, c.ok) << error;
    if (c.ok) {
      EXPECT_FALSE(store.transactionExists());
      EXPECT_FALSE(entryExists(paths.active));
    } else {
      EXPECT_EQ(errno, EBUSY);
      EXPECT_EQ(error, "OTA backup cleanup identity mismatch");
      EXPECT_TRUE(store.transactionExists());
      EXPECT_STREQ(store.lastOperationCode(), c.operation);
      EXPECT_EQ(store.lastOperationCodeErrno(), c.operationErrno);
      if (!entryExists(paths.active)) {
        ADD_FAILURE() << "the transaction directory is gone";
        continue;
      }
      EXPECT_EQ(withPrivateName(paths.active), c.left);
      if (entryExists(paths.active + "/agent.backup")) {
        EXPECT_EQ(readFile(paths.active + "/agent.backup"), c.backupLeft);
      }
      const std::string privateName = privateEntry(paths.active);
      if (!privateName.empty()) {
        EXPECT_EQ(readFile(privateName), c.privateLeft);
      }
      // The proven backup, where a case moved it away, is never what was removed.
      if (entryExists(paths.aside)) {
        EXPECT_EQ(readFile(paths.aside), c.backup);
      }
      // Outside "aborted" the same object may try again and meets the same refusal; in
      // "aborted" a repeat would remove whatever now passes the metadata check.
      const bool reopenRequired = std::string(c.operation) != "none";
      if (reopenRequired || std::string(c.phase) != "aborted") {
        std::string again;
        EXPECT_FALSE(store.cleanup(&again));
        EXPECT_EQ(again, reopenRequired ? "backup store must be reopened after an uncertain write"
                                        : "OTA backup cleanup identity mismatch");
      }
    }
    if (c.moveRoot) {
      EXPECT_EQ(entryNames(ws.active), Names({"agent.backup"}));
      EXPECT_EQ(readFile(ws.inActive("agent.backup")), "decoy\n");
    }
  }
}

// Whether a new file created in `directory` gets the inode number `freed` had: creates files
// until one does or until more have been made than there can be holes below that number in a
// fresh test directory, and removes them again.
bool newFileTakes(const std::string& directory, const testing::FileIdentity& freed) {
  bool taken = false;
  std::vector<std::string> made;
  for (int i = 0; i < 256 && !taken; ++i) {
    made.push_back(directory + "/probe-" + std::to_string(i));
    writeFile(made.back(), "");
    taken = testing::fileIdentity(made.back()) == freed;
  }
  for (const std::string& path : made) {
    EXPECT_EQ(::unlink(path.c_str()), 0) << path;
  }
  return taken;
}

// The backup deleted and a new file created under its name before the re-check. ext4 hands a
// new file the lowest free inode number of its directory's group: once the backup's number is
// free, a new file takes it, and would pass the re-check of device and inode as the proven
// backup. The store holds the backup open until after the unlink, so its number is not free
// while the stand-in is made. Each row then shows that the number is handed out once the
// cleanup has let go of it: a file system that never reuses a number (tmpfs) cannot reach the
// case, and the rows skip there.
TEST(OtaBackupStoreCleanup, BackupDeletedAndANewFileCreatedUnderItsNameIsNotTakenForIt) {
  struct Case {
    const char* label;
    const char* phase;
  };
  const Case cases[] = {
      {"the hashed backup", "rolled_back"},
      {"aborted, the checked backup", "aborted"},
  };
  std::string unreached;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StoreWorkspace ws;
    OtaBackupStore store;
    startTransaction(ws, store, c.phase);
    const std::string name = ws.inActive("agent.backup");
    writeFile(name, kSourceContent);
    const testing::FileIdentity backup = testing::fileIdentity(name);

    bool takenWhileHeld = false;
    std::string error;
    bool ok = true;
    {
      FaultScope faults;
      // fstatat 1 checks the backup's metadata, 2 is the re-check before the move.
      faults.before(
          Sys::Fstatat, 2,
          [&] {
            ASSERT_EQ(::unlink(name.c_str()), 0);
            std::vector<std::string> candidates;
            for (int i = 0; i < 64 && !takenWhileHeld; ++i) {
              candidates.push_back(ws.inActive("candidate-" + std::to_string(i)));
              writeFile(candidates.back(), "stand-in\n");
              takenWhileHeld = testing::fileIdentity(candidates.back()) == backup;
            }
            ASSERT_EQ(::rename(candidates.back().c_str(), name.c_str()), 0);
            candidates.pop_back();
            for (const std::string& candidate : candidates) {
              ASSERT_EQ(::unlink(candidate.c_str()), 0);
            }
          },
          "agent.backup");
      ok = store.cleanup(&error);
    }
    EXPECT_FALSE(takenWhileHeld) << "a new file took the number of the backup the store holds";
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "OTA backup cleanup identity mismatch");
    EXPECT_STREQ(store.lastOperationCode(), "none");
    if (!entryExists(ws.active)) {
      ADD_FAILURE() << "the transaction directory is gone";
      continue;
    }
    EXPECT_EQ(entryNames(ws.active), Names({"agent.backup", "record"}));
    EXPECT_EQ(readFile(name), "stand-in\n");

    if (!newFileTakes(ws.active, backup)) {
      unreached =
          "this file system gave no new file the number of the deleted backup once it was free, so no "
          "stand-in could take it";
    }
  }
  if (!unreached.empty()) {
    GTEST_SKIP() << unreached;
  }
}

}  // namespace
}  // namespace ota
