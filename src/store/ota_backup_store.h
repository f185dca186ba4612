// The OTA backup store: a private workspace root holding the lease file and at most one
// transaction directory, "active", with its record.
#pragma once

#include <string>

#include "fs/scoped_fd.h"
#include "store/store_failure.h"

struct stat;

namespace ota {

class OtaBackupStore {
 public:
  OtaBackupStore() = default;
  OtaBackupStore(const OtaBackupStore&) = delete;
  OtaBackupStore& operator=(const OtaBackupStore&) = delete;
  // Destruction closes activeFd, then leaseFd (releasing the lease), then rootFd, by the
  // members' declaration order. Nothing on disk changes.

  // Opens (creating if needed) the workspace root, takes the lease, and loads a valid
  // transaction, removes the empty shell of one that never got a record, or refuses.
  bool open(const std::string& workspaceRoot, std::string* error);
  // Starts a transaction in phase "prepared" with a fresh random identity.
  bool begin(const std::string& sourcePath, const std::string& sourceSha256, const std::string& targetSha256,
             std::string* error);
  // Persists the transaction's record with another phase, atomically and durably.
  bool setPhase(const std::string& phase, std::string* error);
  // Verifies and removes a transaction in a terminal phase; true at once without one.
  bool cleanup(std::string* error);

  // Read-only views of the state, for the fixture's step records and for tests.
  int rootDescriptor() const { return rootFd.get(); }
  int leaseDescriptor() const { return leaseFd.get(); }
  int activeDescriptor() const { return activeFd.get(); }
  bool transactionExists() const { return hasTransaction; }
  const char* lastOperationCode() const { return lastOperation; }
  int lastOperationCodeErrno() const { return lastOperationErrno; }
  const std::string& workspaceRootPath() const { return rootPath; }
  const std::string& transactionIdentity() const { return transactionId; }
  const std::string& transactionSourcePath() const { return sourcePath; }
  const std::string& transactionSourceSha256() const { return sourceSha256; }
  const std::string& transactionTargetSha256() const { return targetSha256; }
  const std::string& transactionPhase() const { return phase; }

 private:
  // Failures of this object's steps go to the caller's text and to lastOperation and its errno.
  StoreFailure failure(std::string* error);
  bool persistRecord(const std::string& text);
  bool clearStalePending();
  bool isActiveDirectoryEmpty();
  bool sweepTransientEntries();
  // "agent.backup" opened through activeFd: the file `checked` describes and, outside
  // "aborted", holding the source's content. Empty when it is not.
  ScopedFd openProvenBackup(const struct stat& checked);
  // Removes "agent.backup", whose metadata `checked` holds, only as the file proven through
  // openProvenBackup; refuses through `error` otherwise.
  bool removeProvenBackup(const struct stat& checked, std::string* error);
  // After a write whose outcome is uncertain (a failed rename or sync of the record, of the
  // transaction directory or of the root, an unlink that removed another file than the one
  // proven, another file moved to the backup's private name and left there), a removal of
  // the empty shell that failed, or a new transaction directory this object cannot reach, the
  // disk may hold something else than this object believes; every further change, cleanup
  // included, is refused until the store is reopened from disk.
  bool refuseAfterUncertainWrite(std::string* error);
  // The metadata every file the store writes or removes inside "active" must have.
  static bool isPrivateSingleLinkFile(const struct stat& st);

  // Declaration order is part of the design: members are destroyed in reverse, so active
  // closes first, then the lease (no other process can take the workspace while this object
  // still holds a descriptor inside it), then the root.
  ScopedFd rootFd;
  ScopedFd leaseFd;
  ScopedFd activeFd;
  bool hasTransaction = false;
  const char* lastOperation = "none";
  int lastOperationErrno = 0;
  std::string rootPath;
  std::string transactionId;
  std::string sourcePath;
  std::string sourceSha256;
  std::string targetSha256;
  std::string phase;
  bool reopenRequired = false;
};

}  // namespace ota
