#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "base/failure.h"
#include "fs/full_io.h"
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
  if (!rootFd.valid() || !leaseFd.valid() || hasTransaction || activeFd.valid() || !isValidSourcePath(newSourcePath) ||
      !isSha256Hex(newSourceSha256) || !isSha256Hex(newTargetSha256)) {
    return failure(error).busy("begin_precondition_policy", 0, "prior OTA recovery must finish first");
  }

  ScopedFd randomFd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!randomFd.valid()) {
    const int openErrno = errno;
    return failure(error).busy("random_open", openErrno, "transaction identity unavailable");
  }
  unsigned char bytes[kTransactionIdBytes];
  const ssize_t got = readFully(randomFd.get(), bytes, kTransactionIdBytes);
  if (got < 0) {
    return failure(error).busy("random_read", errno, "transaction identity unavailable");
  }
  if (static_cast<std::size_t>(got) != kTransactionIdBytes) {
    return failure(error).busy("random_read", 0, "transaction identity unavailable");
  }
  transactionId = toLowerHex(bytes, kTransactionIdBytes);

  // An "active" that already exists belongs to a transaction this object did not load; it is
  // never adopted.
  if (::mkdirat(rootFd.get(), "active", 0700) != 0) {
    const int mkdirErrno = errno;
    return failure(error).busy("active_create", mkdirErrno, "create OTA transaction");
  }
  // The directory entry must be durable before a record inside it can be; otherwise a crash
  // could keep the record's data and lose the directory that names it.
  if (::fsync(rootFd.get()) != 0) {
    const int syncErrno = errno;
    reopenRequired = true;
    return failure(error).busy("active_parent_fsync", syncErrno, "create OTA transaction");
  }
  activeFd = ScopedFd(::openat(rootFd.get(), "active", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!activeFd.valid()) {
    const int openErrno = errno;
    // The directory just created is durable, and this object holds no descriptor to fill or
    // remove it with; only an open from disk can prove it an empty shell and remove it. Until
    // then a cleanup must not report the workspace free of a transaction directory.
    reopenRequired = true;
    return failure(error).busy("new_active_open", openErrno, "open OTA transaction");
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
    return failure(error).busy("record_phase_policy", 0, "invalid OTA phase");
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
  if (::fstatat(activeFd.get(), "record.pending", &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // Only a file this store could have written is removed; anything else under that name
    // was put there by someone else and is left for inspection.
    if (!isPrivateSingleLinkFile(st)) {
      return failure(nullptr).recordOnly("record_pending_policy", 0);
    }
    // No directory sync: if this removal is lost in a crash, the next write removes the
    // leftover again.
    if (::unlinkat(activeFd.get(), "record.pending", 0) != 0) {
      const int unlinkErrno = errno;
      return failure(nullptr).recordOnly("record_pending_unlink", unlinkErrno);
    }
  } else {
    const int statErrno = errno;
    if (statErrno != ENOENT) {
      return failure(nullptr).recordOnly("record_pending_stat", statErrno);
    }
  }

  // O_EXCL: the bytes go into a file this call created, never through a planted link or into
  // a file someone else still holds open.
  ScopedFd pendingFd(
      ::openat(activeFd.get(), "record.pending", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!pendingFd.valid()) {
    const int openErrno = errno;
    return failure(nullptr).recordOnly("record_pending_open", openErrno);
  }
  switch (writeFully(pendingFd.get(), text.data(), text.size())) {
    case WriteEnd::Complete:
      break;
    case WriteEnd::Failed:
      return failure(nullptr).recordOnly("record_pending_write", errno);
    case WriteEnd::NoProgress:
      return failure(nullptr).recordOnly("record_pending_write", 0);
  }
  // The content must be on disk before the rename can make it the record; a rename that
  // outlives its data would leave an empty or torn "record" after a crash.
  if (::fsync(pendingFd.get()) != 0) {
    const int syncErrno = errno;
    // From here the old record may already be replaced, or a failed sync may have dropped
    // pages that a second sync would not bring back.
    reopenRequired = true;
    return failure(nullptr).recordOnly("record_pending_fsync", syncErrno);
  }
  if (::renameat(activeFd.get(), "record.pending", activeFd.get(), "record") != 0) {
    const int renameErrno = errno;
    reopenRequired = true;
    return failure(nullptr).recordOnly("record_rename", renameErrno);
  }
  if (::fsync(activeFd.get()) != 0) {
    const int syncErrno = errno;
    reopenRequired = true;
    return failure(nullptr).recordOnly("record_directory_fsync", syncErrno);
  }
  return true;
}

}  // namespace ota
