#include "store/ota_backup_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/failure.h"
#include "fs/dir_stream.h"
#include "fs/scoped_fd.h"
#include "store/transaction_record.h"
#include "store/workspace_root.h"

namespace ota {

StoreFailure OtaBackupStore::failure(std::string* error) {
  return StoreFailure(error, &lastOperation, &lastOperationErrno);
}

bool OtaBackupStore::refuseAfterUncertainWrite(std::string* error) {
  return failure(error).busy("store_reopen_required_policy", 0,
                             "backup store must be reopened after an uncertain write");
}

bool OtaBackupStore::isPrivateSingleLinkFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 && (st.st_mode & 07777) == 0600;
}

bool OtaBackupStore::open(const std::string& workspaceRoot, std::string* error) {
  lastOperation = "none";
  lastOperationErrno = 0;
  if (rootFd.valid()) {
    return failure(error).busy("store_already_open_policy", 0, "backup store already open");
  }
  rootPath = workspaceRoot;

  rootFd = openWorkspaceRoot(workspaceRoot, true, failure(error));
  if (!rootFd.valid()) {
    return false;
  }
  // Nothing in the workspace is looked at before the lease is held, so no other process can
  // change what the inspection below decides about.
  leaseFd = acquireLease(rootFd.get(), failure(error));
  if (!leaseFd.valid()) {
    return false;
  }

  activeFd = ScopedFd(::openat(rootFd.get(), "active", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!activeFd.valid()) {
    const int openErrno = errno;
    if (openErrno == ENOENT) {
      return true;
    }
    return failure(error).busy("active_open", openErrno, "unsafe OTA transaction directory");
  }

  struct stat st {};
  if (::fstat(activeFd.get(), &st) != 0) {
    const int statErrno = errno;
    return failure(error).busy("active_stat", statErrno, "unsafe OTA transaction owner or mode");
  }
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0700 || st.st_uid != ::geteuid()) {
    return failure(error).busy("active_owner_mode_policy", 0, "unsafe OTA transaction owner or mode");
  }

  std::string text;
  // A record refused for its metadata or for shrinking need not set errno; starting from 0
  // keeps a stale ENOENT from making such a record look absent and its directory removable.
  errno = 0;
  if (!readRecord(activeFd.get(), text)) {
    const int readErrno = errno;
    failure(nullptr).recordOnly("active_record_read", readErrno);
    if (readErrno == ENOENT && clearStalePending() && isActiveDirectoryEmpty()) {
      // The shell of a transaction whose begin stopped before its first record: nothing in
      // it can need recovery, so it goes, durably, before the store reports itself open.
      // A failure here is reported as the step that failed, with that step's errno, not as
      // the record read the recovery began with.
      activeFd.reset();
      if (::unlinkat(rootFd.get(), "active", AT_REMOVEDIR) != 0) {
        const int removeErrno = errno;
        // The shell stays on disk and this object no longer holds it: a cleanup of this
        // object must not report the workspace free of a transaction directory.
        reopenRequired = true;
        return failure(error).sentence("empty_active_remove", removeErrno, "remove OTA transaction directory",
                                       removeErrno);
      }
      if (::fsync(rootFd.get()) != 0) {
        const int syncErrno = errno;
        // The directory may come back after a crash, so a begin must not build a new record
        // on top of it from this object.
        reopenRequired = true;
        return failure(error).sentence("empty_active_parent_fsync", syncErrno, "remove OTA transaction directory",
                                       syncErrno);
      }
      return true;
    }
    return failBusy(error, "OTA transaction record unavailable");
  }

  if (!parseRecord(text, transactionId, sourcePath, sourceSha256, targetSha256, phase)) {
    return failure(error).busy("active_record_parse_policy", 0, "OTA transaction record invalid");
  }
  hasTransaction = true;
  return true;
}

bool OtaBackupStore::clearStalePending() {
  struct stat st {};
  if (::fstatat(activeFd.get(), "agent.backup", &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
    return false;
  }
  if (::fstatat(activeFd.get(), "record.pending", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT;
  }
  if (!isPrivateSingleLinkFile(st)) {
    return false;
  }
  if (::unlinkat(activeFd.get(), "record.pending", 0) != 0) {
    // The shell stays on disk without a transaction this object could clean up; as after any
    // failed removal of it, a cleanup must not report the workspace free.
    reopenRequired = true;
    return false;
  }
  if (::fsync(activeFd.get()) != 0) {
    const int syncErrno = errno;
    // Whether the pending file is gone after a crash is not known, and the shell stays: a
    // cleanup of this object must not report the workspace free of it.
    reopenRequired = true;
    return failure(nullptr).recordOnly("stale_pending_directory_fsync", syncErrno);
  }
  return true;
}

bool OtaBackupStore::isActiveDirectoryEmpty() {
  DirStream stream(ScopedFd(::openat(activeFd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  if (!stream.valid()) {
    return false;
  }
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      return errno == 0;
    }
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      return false;
    }
  }
}

}  // namespace ota
