#include "inspect/file_snapshot.h"

#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "base/failure.h"
#include "fs/no_follow_open.h"
#include "fs/scoped_fd.h"
#include "inspect/sha256.h"

namespace ota {

namespace {

// 40 MiB: the first size refused. The largest file inspected is one byte less.
constexpr off_t kFirstRefusedSize = 41943040;
constexpr ssize_t kMaxLabelLength = 4096;
constexpr char kLabelAttribute[] = "security.selinux";

// `expectedSize` is the size checked at open, already known to be below the limit.
void hashContent(int fileFd, std::uint64_t expectedSize, FileSnapshot& snapshot) {
  switch (sha256OfFile(fileFd, expectedSize, &snapshot.sha256)) {
    case StreamHashEnd::Complete:
      return;
    case StreamHashEnd::ReadFailed:
      require(false, "source_hash_read_failed");
      break;
    case StreamHashEnd::Grew:
      require(false, "source_grew_during_hash");
      break;
    case StreamHashEnd::SizeChanged:
      require(false, "source_hash_size_changed");
      break;
  }
}

// The label is read twice, size then content; a writer relabelling the file in between
// shows up as a length mismatch and is refused rather than retried.
void hashLabel(int fileFd, FileSnapshot& snapshot) {
  errno = 0;
  const ssize_t length = ::fgetxattr(fileFd, kLabelAttribute, nullptr, 0);
  if (length < 0) {
    snapshot.selinuxErrno = errno;
    snapshot.selinuxLength = -1;
    return;
  }
  snapshot.selinuxErrno = 0;
  require(length <= kMaxLabelLength, "security_context_too_large");
  snapshot.selinuxLength = static_cast<std::int32_t>(length);

  std::string label(static_cast<std::size_t>(length), '\0');
  errno = 0;
  const ssize_t again =
      ::fgetxattr(fileFd, kLabelAttribute, length == 0 ? nullptr : &label[0], static_cast<std::size_t>(length));
  require(again == length, "security_context_changed_during_read");
  snapshot.selinuxSha256 = sha256Hex(label);
}

}  // namespace

FileSnapshot inspectFile(const std::string& path) {
  FileSnapshot snapshot;
  snapshot.path = path;

  ScopedFd file(openNoFollow(path));

  const int statResult = ::fstat(file.get(), &snapshot.stat);
  require(statResult == 0, "source_metadata_invalid");
  require((snapshot.stat.st_mode & S_IFMT) == S_IFREG, "source_metadata_invalid");
  require(snapshot.stat.st_nlink == 1, "source_metadata_invalid");
  require(snapshot.stat.st_size > 0 && snapshot.stat.st_size < kFirstRefusedSize, "source_metadata_invalid");

  hashContent(file.get(), static_cast<std::uint64_t>(snapshot.stat.st_size), snapshot);
  hashLabel(file.get(), snapshot);

  // Catches a replacement, relink, chmod, chown, or an append after end of file: every
  // such change moves at least the status-change time with its nanoseconds.
  const int afterResult = ::fstat(file.get(), &snapshot.statAfter);
  require(afterResult == 0 && sameStat(snapshot.stat, snapshot.statAfter), "source_changed_during_inspection");
  return snapshot;
}

bool sameStat(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_uid == b.st_uid && a.st_gid == b.st_gid &&
         a.st_mode == b.st_mode && a.st_nlink == b.st_nlink && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace ota
