// Test-only LD_PRELOAD library for the power-cut runs on the ARM machine. The shipped program
// is loaded unchanged; this library interposes the C library's fsync and unlinkat in front of it.
//
// Markers. After each fsync (and each unlinkat and renameat) has returned, one 4096-byte marker block is written with
// O_DIRECT to the data disk itself, past the end of its file system. QEMU's write log records a guest write only after
// the host completed it, and the guest sees it complete only after it was logged, so every write and flush that the
// fsync waited for sits before the marker in the log. The marker therefore says "from this log position on, this sync
// had returned". It carries no flush of its own and lies outside the file system, so it adds no durability the program
// did not ask for and changes no file. Flush counts alone would not do: ext4 issues a flush for some fsyncs and not for
// others (nothing to commit), and the mount adds its own.
//
// Dropped syncs. For the proof that the power-cut check can fail, one chosen sync returns 0
// without running, as if the call had been deleted from the store: the marker is still written
// (the program goes on as if the data were durable, and that is the promise being checked).
//   VM_DROP_SYNC=record-pending   every fsync of ".../active/record.pending"
//   VM_DROP_SYNC=parent-after-removal  the fsync of the private parent after the workspace
//                                 directory was removed
//   VM_DROP_SYNC=parent-after-intent   the fsync of the private parent after the intent
//                                 record's own fsync (a loss ext4 and f2fs hide: the file's fsync
//                                 makes its new directory entry durable too)
//
// Environment: VM_MARKER_DEVICE (the data disk's block device), VM_MARKER_OFFSET (byte offset
// of the first marker block, a multiple of 4096), VM_DROP_SYNC (optional).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t kMarkerBytes = 4096;
constexpr std::size_t kContentLimit = 3072;
constexpr char kWorkspaceName[] = "store-fixture-r3";

int gMarkerCount = 0;
bool gWorkspaceRemoved = false;
bool gIntentSynced = false;
bool gParentSynced = false;

template <typename F>
F realFunction(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

std::string pathOf(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[1024];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

bool endsWith(const std::string& text, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

bool shouldDrop(const std::string& path) {
  const char* rule = std::getenv("VM_DROP_SYNC");
  if (rule == nullptr) {
    return false;
  }
  if (std::strcmp(rule, "record-pending") == 0) {
    return endsWith(path, "/active/record.pending");
  }
  const bool parent = endsWith(path, "/.tarnwyk-velmor417-fullflow-20261016");
  if (std::strcmp(rule, "parent-after-removal") == 0) {
    return gWorkspaceRemoved && parent;
  }
  if (std::strcmp(rule, "parent-after-intent") == 0) {
    return gIntentSynced && !gParentSynced && parent;
  }
  return false;
}

// Up to kContentLimit bytes of a regular file, read after its sync: the record texts the program
// wrote, which the host compares with whatever the store's open later loads.
// The program opens its files write-only, so they are read through a second, read-only open.
std::string contentOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::string();
  }
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const int readFd = ::open(link, O_RDONLY | O_CLOEXEC);
  if (readFd < 0) {
    return std::string();
  }
  std::string content(kContentLimit, '\0');
  const ssize_t n = ::pread(readFd, content.data(), content.size(), 0);
  ::close(readFd);
  content.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return content;
}

// `content`: for fsync the synced file's first bytes, for renameat the target path.
void writeMarker(const char* call, const std::string& path, int result, int resultErrno, bool dropped,
                 const std::string& content) {
  const char* device = std::getenv("VM_MARKER_DEVICE");
  const char* offsetText = std::getenv("VM_MARKER_OFFSET");
  if (device == nullptr || offsetText == nullptr) {
    return;
  }
  void* block = nullptr;
  if (::posix_memalign(&block, kMarkerBytes, kMarkerBytes) != 0) {
    std::abort();
  }
  std::memset(block, 0, kMarkerBytes);
  char* text = static_cast<char*>(block);
  const int head = std::snprintf(
      text, kMarkerBytes, "OTA-VM-MARKER-1\nseq=%d\ncall=%s\nresult=%d\nerrno=%d\ndropped=%d\nsize=%zu\npath=%s\n",
      gMarkerCount, call, result, resultErrno, dropped ? 1 : 0, content.size(), path.c_str());
  if (head < 0 || static_cast<std::size_t>(head) + content.size() > kMarkerBytes) {
    std::abort();
  }
  std::memcpy(text + head, content.data(), content.size());
  const off_t offset = static_cast<off_t>(std::strtoll(offsetText, nullptr, 10)) +
                       static_cast<off_t>(gMarkerCount) * static_cast<off_t>(kMarkerBytes);
  const int fd = ::open(device, O_WRONLY | O_DIRECT | O_CLOEXEC);
  // A marker that cannot be written would leave the host unable to place the program's
  // promises: stop the run loudly instead of letting the check pass on too little.
  if (fd < 0 || ::pwrite(fd, block, kMarkerBytes, offset) != static_cast<ssize_t>(kMarkerBytes)) {
    std::abort();
  }
  ::close(fd);
  std::free(block);
  ++gMarkerCount;
}

}  // namespace

extern "C" {

int fsync(int fd) {
  static auto real = realFunction<int (*)(int)>("fsync");
  const std::string path = pathOf(fd);
  const bool dropped = shouldDrop(path);
  const int result = dropped ? 0 : real(fd);
  const int resultErrno = errno;
  if (endsWith(path, "/store-fixture.intent.v1")) {
    gIntentSynced = true;
  } else if (gIntentSynced && endsWith(path, "/.tarnwyk-velmor417-fullflow-20261016")) {
    gParentSynced = true;
  }
  writeMarker("fsync", path, result, result == 0 ? 0 : resultErrno, dropped, contentOf(fd));
  errno = resultErrno;
  return result;
}

int unlinkat(int dirFd, const char* name, int flags) {
  static auto real = realFunction<int (*)(int, const char*, int)>("unlinkat");
  const int result = real(dirFd, name, flags);
  const int resultErrno = errno;
  if (result == 0 && (flags & AT_REMOVEDIR) != 0 && std::strcmp(name, kWorkspaceName) == 0) {
    gWorkspaceRemoved = true;
  }
  writeMarker("unlinkat", pathOf(dirFd) + "/" + name, result, result == 0 ? 0 : resultErrno, false, std::string());
  errno = resultErrno;
  return result;
}

int renameat(int fromDirFd, const char* from, int toDirFd, const char* to) {
  static auto real = realFunction<int (*)(int, const char*, int, const char*)>("renameat");
  const int result = real(fromDirFd, from, toDirFd, to);
  const int resultErrno = errno;
  writeMarker("renameat", pathOf(fromDirFd) + "/" + from, result, result == 0 ? 0 : resultErrno, false,
              pathOf(toDirFd) + "/" + to);
  errno = resultErrno;
  return result;
}

}  // extern "C"
