#include "gate/kernel_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "base/failure.h"
#include "fs/full_io.h"
#include "fs/scoped_fd.h"
#include "gate/kernel_file_reader.h"

namespace ota {
namespace {

constexpr long kProcSuperMagic = 0x9FA0;
constexpr long kSysfsMagic = 0x62656572;

constexpr std::size_t kChunkBytes = 1024;
constexpr std::size_t kMaxTextBytes = 4096;

struct AllowedKernelFile {
  const char* path;
  std::size_t length;
  long magic;
};

template <std::size_t N>
constexpr AllowedKernelFile allowed(const char (&path)[N], long magic) {
  return AllowedKernelFile{path, N - 1, magic};
}

constexpr AllowedKernelFile kAllowlist[] = {
    allowed("/proc/sys/kernel/random/boot_id", kProcSuperMagic),
    allowed("/sys/class/net/eth0/address", kSysfsMagic),
    allowed("/sys/class/remount/need_remount", kSysfsMagic),
};

const AllowedKernelFile* findAllowed(const char* path) {
  if (path == nullptr) {
    return nullptr;
  }
  const std::size_t length = std::strlen(path);
  for (const AllowedKernelFile& entry : kAllowlist) {
    if (entry.length == length && std::memcmp(entry.path, path, length) == 0) {
      return &entry;
    }
  }
  return nullptr;
}

}  // namespace

void requireKernelFileMetadata(int fileFd, long magic) {
  // Zeroed so that a call that reports success without filling the buffers can never
  // pass for a root-owned regular file on the right file system.
  struct stat st;
  std::memset(&st, 0, sizeof(st));
  struct statfs fs;
  std::memset(&fs, 0, sizeof(fs));

  require(::fstat(fileFd, &st) == 0, "kernel_source_metadata_invalid");
  require((st.st_mode & 0170000) == 0100000, "kernel_source_metadata_invalid");
  require(st.st_uid == 0, "kernel_source_metadata_invalid");
  require(::fstatfs(fileFd, &fs) == 0, "kernel_source_metadata_invalid");
  // f_type is long, int or uint32_t depending on the C library and word size; every magic
  // number here is positive and fits 32 bits, so widening both sides compares values.
  require(static_cast<long long>(fs.f_type) == static_cast<long long>(magic), "kernel_source_metadata_invalid");
}

std::string readKernelText(int fileFd) {
  std::string text;
  char buffer[kChunkBytes];
  for (;;) {
    const ssize_t got = readBounded(fileFd, buffer, sizeof(buffer));
    require(got >= 0, "kernel_read_failed");
    if (got == 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
    require(text.size() <= kMaxTextBytes, "kernel_read_too_large");
  }
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  return text;
}

std::string readKernelFile(const char* path) {
  const AllowedKernelFile* entry = findAllowed(path);
  require(entry != nullptr, "kernel_source_not_allowlisted");

  // Only the last component is protected: the directories above are kernel-provided
  // (procfs, sysfs) and the file system check below rejects anything mounted in their place.
  // O_NONBLOCK keeps a FIFO planted at the path from stalling the open.
  ScopedFd file(::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  require(file.valid(), "kernel_source_open_failed");

  requireKernelFileMetadata(file.get(), entry->magic);
  // procfs and sysfs report a size of 0 or a page size for these files, so the content is
  // read to end of file rather than to the reported size.
  return readKernelText(file.get());
}

}  // namespace ota
