/*
 * Reads a build.prop file into memory and answers one property lookup from its text.
 * readBuildPropFile returns the whole content, or empty on any failure, and findBuildProperty
 * scans that text one line at a time, so a missing or unreadable file reads as every property
 * unset.
 */
#include "platform/build_prop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "fs/full_io.h"
#include "fs/scoped_fd.h"

namespace ota {
namespace {

// Newline is left out of the set because lines are already split on it; stripping "\r" makes a
// CRLF line read like an LF one.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\f\v";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) {
    return std::string_view();
  }
  const std::size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string findBuildProperty(const std::string& text, const char* name) {
  if (name == nullptr || *name == '\0') {
    return std::string();
  }
  const std::string_view wanted(name);
  // The device refuses to change a "ro." property once it is set, so later lines of the
  // same file cannot override the first accepted one.
  const bool readOnly = wanted.substr(0, 3) == "ro.";
  const std::string_view all(text);

  bool found = false;
  std::string value;
  std::size_t lineStart = 0;
  while (lineStart < all.size()) {
    std::size_t lineEnd = all.find('\n', lineStart);
    if (lineEnd == std::string_view::npos) {
      lineEnd = all.size();
    }
    const std::string_view line = trim(all.substr(lineStart, lineEnd - lineStart));
    // On the last line lineEnd equals the size, so this steps past the end and the loop stops; a
    // trailing newline adds no empty final line.
    lineStart = lineEnd + 1;

    if (line.empty() || line.front() == '#') {
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      continue;
    }
    // The key is trimmed separately, so "  ro.a \t= x" matches "ro.a".
    if (trim(line.substr(0, equals)) != wanted) {
      continue;
    }
    const std::string_view candidate = trim(line.substr(equals + 1));
    // A skipped over-long value leaves found unset, so it blocks nothing: "ro.a=<100 bytes>"
    // followed by "ro.a=x" yields "x".
    if (candidate.size() > kMaxPropertyValueBytes || (found && readOnly)) {
      continue;
    }
    value.assign(candidate.data(), candidate.size());
    found = true;
  }
  return value;
}

std::string readBuildPropFile(const char* path) {
  // O_NONBLOCK keeps a FIFO planted at the path from stalling the open; the type check
  // below then refuses it.
  ScopedFd file(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) {
    return std::string();
  }
  struct stat st;
  std::memset(&st, 0, sizeof(st));
  // Anything but a regular file is refused here, before any read.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::string();
  }

  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = readBounded(file.get(), buffer, sizeof(buffer));
    if (got < 0) {
      return std::string();
    }
    if (got == 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
    // Stops as soon as more than 65536 bytes have arrived, without reading the rest of the file.
    if (text.size() > kMaxBuildPropBytes) {
      return std::string();
    }
  }
  return text;
}

}  // namespace ota
