#include "store/ota_backup_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fs/failure.h"
#include "fs/scoped_fd.h"
#include "store/transaction_record.h"
#include "store/workspace_root.h"

namespace ota {

OtaBackupStore::~OtaBackupStore() {
  // The lease goes after the transaction directory and before the root, so no other process
  // can take the workspace while this object still holds a descriptor inside it.
  const int saved = errno;
  if (activeFd >= 0) {
    ::close(activeFd);
  }
  if (leaseFd >= 0) {
    ::close(leaseFd);
  }
  if (rootFd >= 0) {
    ::close(rootFd);
  }
  errno = saved;
}

bool OtaBackupStore::refuseAfterUncertainWrite(std::string* error) {
  lastOperation = "store_reopen_required_policy";
  lastOperationErrno = 0;
  return failBusy(error, "backup store must be reopened after an uncertain write");
}

bool OtaBackupStore::isPrivateSingleLinkFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 && (st.st_mode & 07777) == 0600;
}

bool OtaBackupStore::open(const std::string& workspaceRoot, std::string* error) {
  lastOperation = "none";
  lastOperationErrno = 0;
  if (rootFd >= 0) {
    lastOperation = "store_already_open_policy";
    lastOperationErrno = 0;
    return failBusy(error, "backup store already open");
  }
  rootPath = workspaceRoot;

  rootFd = openWorkspaceRoot(workspaceRoot, true, error, &lastOperation, &lastOperationErrno);
  if (rootFd < 0) {
    return false;
  }
  // Nothing in the workspace is looked at before the lease is held, so no other process can
  // change what the inspection below decides about.
  leaseFd = acquireLease(rootFd, error, &lastOperation, &lastOperationErrno);
  if (leaseFd < 0) {
    return false;
  }

  activeFd = ::openat(rootFd, "active", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (activeFd < 0) {
    const int openErrno = errno;
    if (openErrno == ENOENT) {
      return true;
    }
    lastOperation = "active_open";
    lastOperationErrno = openErrno;
    return failBusy(error, "unsafe OTA transaction directory");
  }

  struct stat st {};
  if (::fstat(activeFd, &st) != 0) {
    const int statErrno = errno;
    lastOperation = "active_stat";
    lastOperationErrno = statErrno;
    return failBusy(error, "unsafe OTA transaction owner or mode");
  }
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0700 || st.st_uid != ::geteuid()) {
    lastOperation = "active_owner_mode_policy";
    lastOperationErrno = 0;
    return failBusy(error, "unsafe OTA transaction owner or mode");
  }

  std::string text;
  // A record refused for its metadata or for shrinking need not set errno; starting from 0
  // keeps a stale ENOENT from making such a record look absent and its directory removable.
  errno = 0;
  if (!readRecord(activeFd, text)) {
    const int readErrno = errno;
    lastOperation = "active_record_read";
    lastOperationErrno = readErrno;
    if (readErrno == ENOENT && clearStalePending() && isActiveDirectoryEmpty()) {
      // The shell of a transaction whose begin stopped before its first record: nothing in
      // it can need recovery, so it goes, durably, before the store reports itself open.
      ::close(activeFd);
      activeFd = -1;
      if (::unlinkat(rootFd, "active", AT_REMOVEDIR) != 0 || ::fsync(rootFd) != 0) {
        const int removeErrno = errno;
        if (error != nullptr) {
          *error = "remove OTA transaction directory";
        }
        errno = removeErrno;
        return false;
      }
      return true;
    }
    return failBusy(error, "OTA transaction record unavailable");
  }

  if (!parseRecord(text, transactionId, sourcePath, sourceSha256, targetSha256, phase)) {
    lastOperation = "active_record_parse_policy";
    lastOperationErrno = 0;
    return failBusy(error, "OTA transaction record invalid");
  }
  hasTransaction = true;
  return true;
}

bool OtaBackupStore::clearStalePending() {
  struct stat st {};
  if (::fstatat(activeFd, "agent.backup", &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
    return false;
  }
  if (::fstatat(activeFd, "record.pending", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT;
  }
  if (!isPrivateSingleLinkFile(st)) {
    return false;
  }
  if (::unlinkat(activeFd, "record.pending", 0) != 0) {
    return false;
  }
  return ::fsync(activeFd) == 0;
}

bool OtaBackupStore::isActiveDirectoryEmpty() {
  // A second descriptor, so that the scan's position and the stream's close never touch
  // activeFd itself.
  ScopedFd scanFd(::openat(activeFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!scanFd.valid()) {
    return false;
  }
  DIR* stream = ::fdopendir(scanFd.get());
  if (stream == nullptr) {
    return false;
  }
  scanFd.release();
  bool empty = true;
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      empty = errno == 0;
      break;
    }
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  ::closedir(stream);
  return empty;
}

}  // namespace ota
