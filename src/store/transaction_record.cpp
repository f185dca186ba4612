#include "store/transaction_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "fs/full_io.h"
#include "fs/no_follow_walk.h"
#include "fs/scoped_fd.h"

namespace ota {

namespace {

constexpr off_t kMaxRecordBytes = 4096;
constexpr std::string::size_type kMaxSourcePathBytes = 1024;

bool isLowerHexOfLength(const std::string& value, std::string::size_type length) {
  if (value.size() != length) {
    return false;
  }
  for (const char c : value) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// One line as std::getline on a string stream would extract it: present when at least one
// byte (the LF included) remains, so a last line without LF counts and an empty text does not.
bool nextLine(const std::string& text, std::string::size_type& position, std::string& line) {
  if (position >= text.size()) {
    return false;
  }
  const std::string::size_type lf = text.find('\n', position);
  if (lf == std::string::npos) {
    line.assign(text, position, std::string::npos);
    position = text.size();
  } else {
    line.assign(text, position, lf - position);
    position = lf + 1;
  }
  return true;
}

// Closes the record while keeping the errno the caller is to see.
bool failKeepingErrno(ScopedFd& fd, int savedErrno) {
  fd.reset();
  errno = savedErrno;
  return false;
}

}  // namespace

bool readRecord(int activeFd, std::string& text) {
  // O_NOFOLLOW and O_NONBLOCK: a link or a FIFO planted as "record" can neither be
  // followed nor stall the open; the type test below refuses both.
  ScopedFd fd(::openat(activeFd, "record", O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    return false;
  }

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return failKeepingErrno(fd, errno);
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0600 || st.st_nlink != 1 ||
      st.st_size < 1 || st.st_size > kMaxRecordBytes) {
    return failKeepingErrno(fd, EPERM);
  }

  const auto size = static_cast<std::string::size_type>(st.st_size);
  text.assign(size, '\0');
  const ssize_t got = readFully(fd.get(), &text[0], size);
  if (got < 0) {
    return failKeepingErrno(fd, errno);
  }
  if (static_cast<std::string::size_type>(got) != size) {
    // Shrank since the fstat: what was read is not the record the size promised.
    return failKeepingErrno(fd, EBADMSG);
  }
  return true;
}

bool parseRecord(const std::string& text, std::string& transactionId, std::string& sourcePath,
                 std::string& sourceSha256, std::string& targetSha256, std::string& phase) {
  std::string::size_type position = 0;
  std::string header;
  if (!nextLine(text, position, header) || header != "ota-backup-v1") {
    return false;
  }
  if (!nextLine(text, position, transactionId) || !isValidTransactionId(transactionId)) {
    return false;
  }
  if (!nextLine(text, position, sourcePath) || !isValidSourcePath(sourcePath)) {
    return false;
  }
  if (!nextLine(text, position, sourceSha256) || !isSha256Hex(sourceSha256)) {
    return false;
  }
  if (!nextLine(text, position, targetSha256) || !isSha256Hex(targetSha256)) {
    return false;
  }
  if (!nextLine(text, position, phase) || !isKnownPhase(phase)) {
    return false;
  }
  std::string extra;
  return !nextLine(text, position, extra);
}

std::string formatRecord(const std::string& transactionId, const std::string& sourcePath,
                         const std::string& sourceSha256, const std::string& targetSha256, const std::string& phase) {
  std::string text = "ota-backup-v1\n";
  text += transactionId;
  text += '\n';
  text += sourcePath;
  text += '\n';
  text += sourceSha256;
  text += '\n';
  text += targetSha256;
  text += '\n';
  text += phase;
  text += '\n';
  return text;
}

bool isValidTransactionId(const std::string& value) { return isLowerHexOfLength(value, 32); }

bool isSha256Hex(const std::string& value) { return isLowerHexOfLength(value, 64); }

bool isValidSourcePath(const std::string& value) {
  if (value.size() < 2 || value.size() > kMaxSourcePathBytes || value.front() != '/') {
    return false;
  }
  if (value.find_first_of("\r\n") != std::string::npos) {
    return false;
  }
  std::string::size_type position = 1;
  for (;;) {
    const std::string::size_type slash = value.find('/', position);
    const std::string::size_type length = slash == std::string::npos ? std::string::npos : slash - position;
    if (!isPlainComponent(std::string_view(value).substr(position, length))) {
      return false;
    }
    if (slash == std::string::npos) {
      return true;
    }
    // A trailing "/" leaves an empty last component, refused on the next pass.
    position = slash + 1;
  }
}

bool isKnownPhase(const std::string& value) {
  static const char* const kPhases[] = {
      "prepared",          "backup_ready", "forward_committed", "handoff_requested",
      "recovery_required", "rolled_back",  "aborted",           "completed",
  };
  for (const char* phase : kPhases) {
    if (value == phase) {
      return true;
    }
  }
  return false;
}

}  // namespace ota
