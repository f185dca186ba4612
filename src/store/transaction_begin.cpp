#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "fs/failure.h"
#include "fs/scoped_fd.h"
#include "inspect/hex.h"
#include "store/ota_backup_store.h"
#include "store/transaction_record.h"

namespace ota {

namespace {

constexpr std::size_t kTransactionIdBytes = 16;

}  // namespace

bool OtaBackupStore::begin(const std::string& newSourcePath, const std::string& newSourceSha256,
                           const std::string& newTargetSha256, std::string* error) {
  if (reopenRequired) {
    return refuseAfterUncertainWrite(error);
  }
  if (rootFd < 0 || leaseFd < 0 || hasTransaction || activeFd >= 0 || !isValidSourcePath(newSourcePath) ||
      !isSha256Hex(newSourceSha256) || !isSha256Hex(newTargetSha256)) {
    lastOperation = "begin_precondition_policy";
    lastOperationErrno = 0;
    return failBusy(error, "prior OTA recovery must finish first");
  }

  ScopedFd randomFd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!randomFd.valid()) {
    const int openErrno = errno;
    lastOperation = "random_open";
    lastOperationErrno = openErrno;
    return failBusy(error, "transaction identity unavailable");
  }
  unsigned char bytes[kTransactionIdBytes];
  std::size_t received = 0;
  while (received < kTransactionIdBytes) {
    const ssize_t n = ::read(randomFd.get(), bytes + received, kTransactionIdBytes - received);
    if (n < 0) {
      const int readErrno = errno;
      if (readErrno == EINTR) {
        continue;
      }
      lastOperation = "random_read";
      lastOperationErrno = readErrno;
      return failBusy(error, "transaction identity unavailable");
    }
    if (n == 0) {
      lastOperation = "random_read";
      lastOperationErrno = 0;
      return failBusy(error, "transaction identity unavailable");
    }
    received += static_cast<std::size_t>(n);
  }
  transactionId = toLowerHex(bytes, kTransactionIdBytes);

  // An "active" that already exists belongs to a transaction this object did not load; it is
  // never adopted.
  if (::mkdirat(rootFd, "active", 0700) != 0) {
    const int mkdirErrno = errno;
    lastOperation = "active_create";
    lastOperationErrno = mkdirErrno;
    return failBusy(error, "create OTA transaction");
  }
  // The directory entry must be durable before a record inside it can be; otherwise a crash
  // could keep the record's data and lose the directory that names it.
  if (::fsync(rootFd) != 0) {
    const int syncErrno = errno;
    reopenRequired = true;
    lastOperation = "active_parent_fsync";
    lastOperationErrno = syncErrno;
    return failBusy(error, "create OTA transaction");
  }
  activeFd = ::openat(rootFd, "active", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (activeFd < 0) {
    const int openErrno = errno;
    lastOperation = "new_active_open";
    lastOperationErrno = openErrno;
    return failBusy(error, "open OTA transaction");
  }

  sourcePath = newSourcePath;
  sourceSha256 = newSourceSha256;
  targetSha256 = newTargetSha256;
  hasTransaction = true;
  return setPhase("prepared", error);
}

bool OtaBackupStore::setPhase(const std::string& newPhase, std::string* error) {
  if (reopenRequired) {
    return refuseAfterUncertainWrite(error);
  }
  if (!hasTransaction || !isKnownPhase(newPhase)) {
    lastOperation = "record_phase_policy";
    lastOperationErrno = 0;
    return failBusy(error, "invalid OTA phase");
  }
  const std::string text = formatRecord(transactionId, sourcePath, sourceSha256, targetSha256, newPhase);
  if (!persistRecord(text)) {
    return failBusy(error, "persist OTA backup phase");
  }
  phase = newPhase;
  return true;
}

bool OtaBackupStore::persistRecord(const std::string& text) {
  struct stat st {};
  if (::fstatat(activeFd, "record.pending", &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // Only a file this store could have written is removed; anything else under that name
    // was put there by someone else and is left for inspection.
    if (!isPrivateSingleLinkFile(st)) {
      lastOperation = "record_pending_policy";
      lastOperationErrno = 0;
      return false;
    }
    // No directory sync: if this removal is lost in a crash, the next write removes the
    // leftover again.
    if (::unlinkat(activeFd, "record.pending", 0) != 0) {
      const int unlinkErrno = errno;
      lastOperation = "record_pending_unlink";
      lastOperationErrno = unlinkErrno;
      return false;
    }
  } else {
    const int statErrno = errno;
    if (statErrno != ENOENT) {
      lastOperation = "record_pending_stat";
      lastOperationErrno = statErrno;
      return false;
    }
  }

  // O_EXCL: the bytes go into a file this call created, never through a planted link or into
  // a file someone else still holds open.
  ScopedFd pendingFd(::openat(activeFd, "record.pending", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!pendingFd.valid()) {
    const int openErrno = errno;
    lastOperation = "record_pending_open";
    lastOperationErrno = openErrno;
    return false;
  }
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(pendingFd.get(), text.data() + written, text.size() - written);
    if (n < 0) {
      const int writeErrno = errno;
      if (writeErrno == EINTR) {
        continue;
      }
      lastOperation = "record_pending_write";
      lastOperationErrno = writeErrno;
      return false;
    }
    if (n == 0) {
      lastOperation = "record_pending_write";
      lastOperationErrno = 0;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  // The content must be on disk before the rename can make it the record; a rename that
  // outlives its data would leave an empty or torn "record" after a crash.
  if (::fsync(pendingFd.get()) != 0) {
    const int syncErrno = errno;
    // From here the old record may already be replaced, or a failed sync may have dropped
    // pages that a second sync would not bring back.
    reopenRequired = true;
    lastOperation = "record_pending_fsync";
    lastOperationErrno = syncErrno;
    return false;
  }
  if (::renameat(activeFd, "record.pending", activeFd, "record") != 0) {
    const int renameErrno = errno;
    reopenRequired = true;
    lastOperation = "record_rename";
    lastOperationErrno = renameErrno;
    return false;
  }
  if (::fsync(activeFd) != 0) {
    const int syncErrno = errno;
    reopenRequired = true;
    lastOperation = "record_directory_fsync";
    lastOperationErrno = syncErrno;
    return false;
  }
  return true;
}

}  // namespace ota
