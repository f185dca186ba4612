#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "base/failure.h"
#include "fs/dir_stream.h"
#include "fs/file_identity.h"
#include "fs/scoped_fd.h"
#include "store/ota_backup_store.h"
#include "store/stable_file_hash.h"

namespace ota {

namespace {

constexpr int kMaxTransientEntries = 64;

// ".shadow-backup." followed by exactly six ASCII letters or digits.
bool isShadowBackupName(const char* name) {
  static constexpr char kPrefix[] = ".shadow-backup.";
  constexpr std::size_t kPrefixLength = sizeof(kPrefix) - 1;
  constexpr std::size_t kSuffixLength = 6;
  if (std::strlen(name) != kPrefixLength + kSuffixLength || std::memcmp(name, kPrefix, kPrefixLength) != 0) {
    return false;
  }
  for (std::size_t i = kPrefixLength; i < kPrefixLength + kSuffixLength; ++i) {
    const char c = name[i];
    const bool alphanumeric = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!alphanumeric) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool OtaBackupStore::cleanup(std::string* error) {
  if (reopenRequired) {
    return refuseAfterUncertainWrite(error);
  }
  if (!hasTransaction) {
    return true;
  }
  if (phase != "completed" && phase != "rolled_back" && phase != "aborted") {
    return failBusy(error, "OTA recovery input still required");
  }
  const std::string& expectedExecutable = phase == "completed" ? targetSha256 : sourceSha256;
  if (!fileMatchesSha256(sourcePath, expectedExecutable)) {
    return failBusy(error, "OTA terminal executable identity mismatch");
  }
  if (!sweepTransientEntries()) {
    return failBusy(error, "OTA transaction contains unknown files");
  }

  struct stat st {};
  if (::fstatat(activeFd.get(), "agent.backup", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) {
      return failBusy(error, "inspect OTA backup cleanup");
    }
  } else {
    // The proven backup stays open until after the unlink. Closed, its inode number would be
    // free, and ext4 gives a free number to the next new file: a stand-in created under the
    // name would then pass the re-check below as the proven file. The re-check right before
    // the unlink leaves a file moved in after the check or the hash in place for examination.
    if (!isPrivateSingleLinkFile(st)) {
      return failBusy(error, "OTA backup cleanup identity mismatch");
    }
    const ScopedFd backup = openProvenBackup(st);
    if (!backup.valid() || !nameRefersTo(activeFd.get(), "agent.backup", st) ||
        ::unlinkat(activeFd.get(), "agent.backup", 0) != 0) {
      return failBusy(error, "OTA backup cleanup identity mismatch");
    }
    // A file moved in between the re-check and the unlink is gone now in its place. The proven
    // file had one link, so it lost its last one exactly when the name removed was its own.
    // Otherwise what was removed is unknown and, unsynced, may come back after a crash.
    struct stat removed {};
    if (::fstat(backup.get(), &removed) != 0 || removed.st_nlink != 0) {
      reopenRequired = true;
      return failBusy(error, "OTA backup cleanup identity mismatch");
    }
  }

  // The record goes last and only after the other removals are durable, so a crash at any
  // point leaves either the record with its terminal phase (cleanup can be repeated) or a
  // directory that open recognises as an empty shell.
  // A failed sync leaves the disk uncertain: the object no longer knows which of these
  // removals a crash would keep.
  if (::fsync(activeFd.get()) != 0) {
    reopenRequired = true;
    return failBusy(error, "persist OTA backup removal");
  }
  if (::unlinkat(activeFd.get(), "record", 0) != 0) {
    return failBusy(error, "persist OTA backup removal");
  }
  if (::fsync(activeFd.get()) != 0) {
    reopenRequired = true;
    return failBusy(error, "persist OTA backup removal");
  }

  activeFd.reset();
  if (::unlinkat(rootFd.get(), "active", AT_REMOVEDIR) != 0) {
    return failBusy(error, "remove OTA transaction directory");
  }
  if (::fsync(rootFd.get()) != 0) {
    reopenRequired = true;
    return failBusy(error, "remove OTA transaction directory");
  }
  hasTransaction = false;
  return true;
}

bool OtaBackupStore::sweepTransientEntries() {
  DirStream stream(ScopedFd(::openat(activeFd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  if (!stream.valid()) {
    return false;
  }

  int counted = 0;
  std::vector<std::string> accepted;
  for (;;) {
    // Reset before every call: only readdir's own failure may leave errno set at the end.
    errno = 0;
    const struct dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      break;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || std::strcmp(name, "record") == 0 ||
        std::strcmp(name, "agent.backup") == 0) {
      continue;
    }
    if (++counted > kMaxTransientEntries) {
      return false;
    }
    if (std::strcmp(name, "record.pending") != 0 && !isShadowBackupName(name)) {
      return false;
    }
    struct stat st {};
    if (::fstatat(activeFd.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !isPrivateSingleLinkFile(st)) {
      return false;
    }
    accepted.emplace_back(name);
  }
  if (errno != 0) {
    return false;
  }

  // Removal starts only after the whole listing passed, so a refused directory is left
  // exactly as it was found.
  for (const std::string& name : accepted) {
    if (::unlinkat(activeFd.get(), name.c_str(), 0) != 0) {
      return false;
    }
  }
  return true;
}

ScopedFd OtaBackupStore::openProvenBackup(const struct stat& checked) {
  // Through activeFd, never by path: the workspace root may have been renamed since it was
  // opened, and a path resolved again from "/" would reach whatever now stands at the old
  // place. The opened file must be the entry whose metadata was just checked.
  ScopedFd backup(::openat(activeFd.get(), "agent.backup", O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  struct stat opened {};
  if (!backup.valid() || ::fstat(backup.get(), &opened) != 0 || !sameFile(opened, checked)) {
    return ScopedFd();
  }
  // In "aborted" the executable was never replaced, so the backup carries nothing that must be
  // proven by its content before it goes; only its identity is held.
  if (phase == "aborted") {
    return backup;
  }
  std::string actual;
  if (!stableDescriptorSha256Hex(backup.get(), &actual) || actual != sourceSha256) {
    return ScopedFd();
  }
  return backup;
}

}  // namespace ota
