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
#include "fs/full_io.h"
#include "fs/scoped_fd.h"
#include "store/ota_backup_store.h"
#include "store/stable_file_hash.h"

namespace ota {

namespace {

constexpr int kMaxTransientEntries = 64;

constexpr char kShadowPrefix[] = ".shadow-backup.";
constexpr std::size_t kShadowPrefixLength = sizeof(kShadowPrefix) - 1;
constexpr std::size_t kShadowSuffixLength = 6;

// ".shadow-backup." followed by exactly six ASCII letters or digits.
bool isShadowBackupName(const char* name) {
  if (std::strlen(name) != kShadowPrefixLength + kShadowSuffixLength ||
      std::memcmp(name, kShadowPrefix, kShadowPrefixLength) != 0) {
    return false;
  }
  for (std::size_t i = kShadowPrefixLength; i < kShadowPrefixLength + kShadowSuffixLength; ++i) {
    const char c = name[i];
    const bool alphanumeric = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!alphanumeric) {
      return false;
    }
  }
  return true;
}

// A name of that form from the kernel's random source, so that no other process can know it
// before it appears in the directory.
bool makeShadowBackupName(std::string& name) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  constexpr std::size_t kAlphabetSize = sizeof(kAlphabet) - 1;
  unsigned char bytes[kShadowSuffixLength];
  const ScopedFd randomFd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!randomFd.valid() || readFully(randomFd.get(), bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) {
    return false;
  }
  name = kShadowPrefix;
  for (const unsigned char byte : bytes) {
    name += kAlphabet[byte % kAlphabetSize];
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
  } else if (!removeProvenBackup(st, error)) {
    return false;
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

bool OtaBackupStore::removeProvenBackup(const struct stat& checked, std::string* error) {
  // The proven backup stays open until after the unlink. Closed, its inode number would be
  // free, and ext4 gives a free number to the next new file: a stand-in created under the
  // name would then pass the identity checks below as the proven file.
  if (!isPrivateSingleLinkFile(checked)) {
    return failBusy(error, "OTA backup cleanup identity mismatch");
  }
  const ScopedFd backup = openProvenBackup(checked);
  // A file moved in after the check or the hash is not the one proven: it stays in place,
  // untouched, for examination.
  if (!backup.valid() || !nameRefersTo(activeFd.get(), "agent.backup", checked)) {
    return failBusy(error, "OTA backup cleanup identity mismatch");
  }

  // The unlink goes through a name of the transient form that only this call uses, chosen at
  // random and known to no other process before it appears, not through "agent.backup",
  // which others write. renameat replaces an existing target silently (this kernel has no
  // RENAME_NOREPLACE), so the name must be free first. What the move could still replace is an
  // entry made under that name between the look and the move by a process that guessed it,
  // and a name of that form is one the sweep removes on its metadata alone anyway. A crash
  // after the move leaves the proven backup under the private name for the next sweep.
  std::string privateName;
  struct stat taken {};
  if (!makeShadowBackupName(privateName) ||
      ::fstatat(activeFd.get(), privateName.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT ||
      ::renameat(activeFd.get(), "agent.backup", activeFd.get(), privateName.c_str()) != 0) {
    return failBusy(error, "OTA backup cleanup identity mismatch");
  }
  if (!nameRefersTo(activeFd.get(), privateName.c_str(), checked)) {
    // Another file was moved in under "agent.backup" between the re-check and the move. It
    // goes back under its name if that is still free; only where it cannot does it stay under
    // the private name, where the next sweep would remove it unproven.
    struct stat back {};
    if (::fstatat(activeFd.get(), "agent.backup", &back, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT &&
        ::renameat(activeFd.get(), privateName.c_str(), activeFd.get(), "agent.backup") == 0) {
      return failBusy(error, "OTA backup cleanup identity mismatch");
    }
    reopenRequired = true;
    return failure(error).busy("backup_move_identity_policy", 0, "OTA backup cleanup identity mismatch");
  }
  // A failed unlink leaves the proven backup under the private name, where a repeated sweep
  // removes it.
  if (::unlinkat(activeFd.get(), privateName.c_str(), 0) != 0) {
    return failBusy(error, "OTA backup cleanup identity mismatch");
  }
  // The proven file had one link, so it lost its last one when the name removed was its own.
  // Otherwise what was removed is unknown and, unsynced, may come back after a crash. A count
  // of 0 still cannot rule out one case: a process that reads this directory removes the
  // backup's private name itself and moves another file in under it between the check above
  // and the unlink; no call of this kernel removes a name only if it still names a given inode.
  struct stat removed {};
  if (::fstat(backup.get(), &removed) != 0) {
    const int statErrno = errno;
    reopenRequired = true;
    return failure(error).busy("backup_unlink_stat", statErrno, "OTA backup cleanup identity mismatch");
  }
  if (removed.st_nlink != 0) {
    reopenRequired = true;
    return failure(error).busy("backup_unlink_identity_policy", 0, "OTA backup cleanup identity mismatch");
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
